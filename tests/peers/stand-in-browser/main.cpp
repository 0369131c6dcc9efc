// A stand-in for the user's web browser in sign-in tests. Opens the given http URL on a loopback
// peer, and when the page redirects to kestrelon://, hands that link to the application the way
// the desktop does: by starting `$KESTRELON_URL_HANDLER <url>`.
//   stand-in-browser URL            follows the redirect
//   KESTRELON_BROWSER_FORGE_STATE=1 replaces the state of the redirect before handing it over
#include <QCoreApplication>
#include <QProcess>
#include <QUrl>
#include <QUrlQuery>
#include <cstdio>
#include <httplib.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 64;
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    if (url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1"))
        return 65;
    httplib::Client client(url.host().toStdString(), url.port(80));
    const auto res = client.Get(
        url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toStdString());
    if (!res || res->status != 302)
        return 2;
    QUrl callback(QString::fromStdString(res->get_header_value("Location")));
    if (qEnvironmentVariableIntValue("KESTRELON_BROWSER_FORGE_STATE") == 1) {
        QUrlQuery query(callback);
        query.removeAllQueryItems(QStringLiteral("state"));
        query.addQueryItem(QStringLiteral("state"), QStringLiteral("forged"));
        callback.setQuery(query);
    }
    const QString handler = qEnvironmentVariable("KESTRELON_URL_HANDLER");
    if (handler.isEmpty())
        return 3;
    return QProcess::execute(handler, {callback.toString(QUrl::FullyEncoded)});
}
