/*
 * Derives the sign-in, token, profile and Graph addresses from two origins, which current() reads
 * from the bundle information or takes from built-in defaults. The address methods compute their
 * result on each call, so changing an origin field changes the addresses that follow from it.
 */
#include "MSGraphConfiguration.h"

#include "core/BundleInfo.h"

namespace {

QUrl origin(const QString& configured, const QString& fallback)
{
    QUrl url(configured.trimmed().isEmpty() ? fallback : configured.trimmed());
    url.setPath(QString());
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

// The base is left without a trailing slash, so path must start with one.
QString joined(const QUrl& base, const QString& path)
{
    return base.toString(QUrl::RemovePath | QUrl::StripTrailingSlash) + path;
}

} // namespace

QUrl MSGraphConfiguration::authorizeURL() const
{
    return QUrl(joined(authority, QStringLiteral("/common/oauth2/v2.0/authorize")));
}

QUrl MSGraphConfiguration::tokenURL() const
{
    return QUrl(joined(authority, QStringLiteral("/common/oauth2/v2.0/token")));
}

QUrl MSGraphConfiguration::profileURL() const
{
    return QUrl(joined(graph, QStringLiteral("/v1.0/me")));
}

QString MSGraphConfiguration::graphBase() const
{
    return joined(graph, QStringLiteral("/v1.0"));
}

MSGraphConfiguration MSGraphConfiguration::current()
{
    const platform::BundleInfo& info = platform::BundleInfo::main();
    MSGraphConfiguration c;
    c.authority = origin(info.string(QStringLiteral("KestrelonMSAuthorityURL")),
                         QStringLiteral("https://login.microsoftonline.com"));
    c.graph = origin(info.string(QStringLiteral("KestrelonMSGraphURL")),
                     QStringLiteral("https://graph.microsoft.com"));
    // Trimmed so that a setting of blanks counts as no client id and signInAvailable() answers
    // false.
    c.clientID = info.string(QStringLiteral("KestrelonMSClientID")).trimmed();
    return c;
}
