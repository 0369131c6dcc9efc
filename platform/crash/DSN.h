#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace platform::crash {

// A reporting address of the form https://KEY@HOST[:PORT][/PATH]/PROJECT.
struct DSN
{
    QString publicKey;
    QString projectID;
    QUrl envelopeURL; // <scheme>://<host>[:port][/path]/api/<project>/envelope/

    // None when the text is no such address, or when it would send over plain http to
    // anything but a loopback host allowed for tests.
    static std::optional<DSN> parse(const QString& text);
};

} // namespace platform::crash
