#pragma once

#include <QString>
#include <QVariant>
#include <optional>

// Where the service's backend lives, and which release this build is.
class AppEnvironment
{
public:
    // "KestrelonBackendURL" from the bundle information, else the built-in default. Scheme and
    // host without a trailing slash; callers append paths beginning with "/". Any thread.
    static QString backendURL();

    static QString backendURL(const QVariant& configured); // the rule applied to one value
    static const QString defaultBackendURL;

    // The release phase a "0.minor.patch" version names ("Private Beta", "Public Beta",
    // "Release Candidate", "Beta"); none for other versions.
    static std::optional<QString> releasePhase(const QString& shortVersion);
};
