#include "DSN.h"

#include "net/URLPolicy.h"

namespace platform::crash {

std::optional<DSN> DSN::parse(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.userName().isEmpty() || url.host().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return std::nullopt;
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString project = path.mid(slash + 1);
    if (project.isEmpty())
        return std::nullopt;
    for (const QChar c : project)
        if (!c.isLetterOrNumber() || c.unicode() > 0x7f)
            return std::nullopt;

    DSN dsn;
    dsn.publicKey = url.userName();
    dsn.projectID = project;
    QUrl endpoint;
    endpoint.setScheme(url.scheme());
    endpoint.setHost(url.host());
    endpoint.setPort(url.port());
    endpoint.setPath(path.left(slash) + QStringLiteral("/api/") + project + QStringLiteral("/envelope/"));
    dsn.envelopeURL = endpoint;
    // The key travels with every event: only where the net layer lets requests go.
    if (!net::isAllowedURL(endpoint))
        return std::nullopt;
    return dsn;
}

} // namespace platform::crash
