#pragma once

#include <QString>
#include <QVariant>

// Where the service's backend lives.
class AppEnvironment
{
public:
    // "KestrelonBackendURL" from the bundle information, else the built-in default. Scheme and
    // host without a trailing slash; callers append paths beginning with "/". Any thread.
    static QString backendURL();

    static QString backendURL(const QVariant& configured); // the rule applied to one value
    static const QString defaultBackendURL;
};
