/*
 * Decides which URLs may be requested and cuts a URL down for logging. The loopback permission is
 * one process-wide atomic, set by a call or else read from the environment at the first query.
 */
#include "URLPolicy.h"

#include <QHostAddress>
#include <atomic>

namespace platform::net {

namespace {

std::atomic<int>& loopbackState()
{
    // -1: not yet read from the environment.
    static std::atomic<int> state{-1};
    return state;
}

} // namespace

void setLoopbackHTTPAllowed(bool allowed)
{
    loopbackState().store(allowed ? 1 : 0);
}

bool isLoopbackHTTPAllowed()
{
    int state = loopbackState().load();
    if (state < 0) {
        state = qgetenv("KESTRELON_TEST_ALLOW_LOOPBACK_HTTP") == "1" ? 1 : 0;
        int expected = -1;
        // Stores only if the state is still -1: a value another thread set meanwhile wins, and the
        // reload picks it up.
        loopbackState().compare_exchange_strong(expected, state);
        state = loopbackState().load();
    }
    return state == 1;
}

bool isAllowedURL(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return true;
    if (scheme == u"http" && isLoopbackHTTPAllowed()) {
        const QString host = url.host();
        return host == u"localhost" || QHostAddress(host).isLoopback();
    }
    return false;
}

QString redactedURL(const QUrl& url)
{
    if (!url.isValid())
        return QStringLiteral("<invalid url>");
    QString text = url.scheme() + QStringLiteral("://") + url.host();
    if (url.port() != -1)
        text += QLatin1Char(':') + QString::number(url.port());
    return text;
}

} // namespace platform::net
