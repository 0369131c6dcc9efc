#include "WebAuthSession.h"

#include "DesktopOpener.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"

#include <QCryptographicHash>
#include <QUrlQuery>
#include <utility>

namespace platform {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("WebAuthSession"));
    return logger;
}

// The session waiting for its callback; main thread only. Held here until it completes.
std::shared_ptr<WebAuthSession> g_waiting;

bool sameEndpoint(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.path() == b.path();
}

bool equalInConstantTime(const QByteArray& a, const QByteArray& b)
{
    // Compare digests so that neither length nor content leaks through timing.
    const QByteArray da = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray db = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < da.size(); ++i)
        diff |= static_cast<unsigned char>(da.at(i) ^ db.at(i));
    return diff == 0;
}

} // namespace

struct WebAuthSession::Private
{
    QUrl callbackURL;
    QByteArray state;
    Completion completion;
    TimerHandle timeout;
    bool done = false;

    void finish(Outcome outcome, const QUrl& url)
    {
        if (done)
            return;
        done = true;
        timeout.cancel();
        Completion c = std::move(completion);
        if (c)
            c(outcome, url);
    }
};

WebAuthSession::WebAuthSession(std::unique_ptr<Private> p) : d(std::move(p)) {}
WebAuthSession::~WebAuthSession() = default;

std::shared_ptr<WebAuthSession> WebAuthSession::start(const QUrl& authorizeURL, const QUrl& callbackURL,
                                                      const QString& state, std::chrono::milliseconds timeout,
                                                      Completion completion, Clock& clock)
{
    if (auto previous = g_waiting)
        previous->cancel(); // a new sign-in replaces one the user abandoned
    auto p = std::make_unique<Private>();
    p->callbackURL = callbackURL;
    p->state = state.toUtf8();
    p->completion = std::move(completion);
    auto session = std::make_shared<WebAuthSession>(std::move(p));
    g_waiting = session;

    std::weak_ptr<WebAuthSession> weak = session;
    session->d->timeout = MainQueue::asyncAfter(
        timeout,
        [weak] {
            if (auto s = weak.lock()) {
                log().notice(QStringLiteral("sign-in timed out waiting for the browser"));
                if (g_waiting == s)
                    g_waiting.reset();
                s->d->finish(Outcome::timedOut, {});
            }
        },
        clock);

    const auto browserUnavailable = [weak] {
        const auto s = weak.lock();
        if (!s || s->d->done)
            return;
        log().error(QStringLiteral("could not open the browser for the sign-in"));
        if (g_waiting == s)
            g_waiting.reset();
        s->d->finish(Outcome::browserUnavailable, {});
    };
    // The opener may find no browser only after it started.
    if (!openWithDesktop(authorizeURL, browserUnavailable))
        browserUnavailable();
    return session;
}

bool WebAuthSession::handleCallback(const QUrl& url)
{
    auto session = g_waiting;
    if (!session || session->d->done) {
        log().notice(QStringLiteral("sign-in callback ignored: no sign-in is waiting"));
        return false;
    }
    if (!sameEndpoint(url, session->d->callbackURL)) {
        log().notice(QStringLiteral("sign-in callback ignored: not the expected address"));
        return false;
    }
    const QString state = QUrlQuery(url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    if (state.isEmpty() || !equalInConstantTime(state.toUtf8(), session->d->state)) {
        log().notice(QStringLiteral("sign-in callback ignored: state does not match the waiting sign-in"));
        return false;
    }
    g_waiting.reset();
    session->d->finish(Outcome::callback, url);
    return true;
}

bool WebAuthSession::isWaiting()
{
    return g_waiting && !g_waiting->d->done;
}

void WebAuthSession::cancel()
{
    // The completion may start the next sign-in: keep this one alive until it has run.
    std::shared_ptr<WebAuthSession> keep;
    if (g_waiting.get() == this)
        keep = std::exchange(g_waiting, nullptr);
    d->finish(Outcome::cancelled, {});
}

} // namespace platform
