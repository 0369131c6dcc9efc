#pragma once

#include "core/Clock.h"

#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// Stands in for the system's web-authentication sheet: the user's browser opens the authorize
// URL, and the redirect to our own URL scheme reaches the running instance, which hands it
// here. One sign-in waits at a time. A callback is taken only while a sign-in waits, only at
// the expected address, and only with the "state" value this sign-in sent; anything else is
// ignored (and logged once), so a forged link can neither finish nor end a sign-in.
class WebAuthSession
{
public:
    enum class Outcome { callback, cancelled, timedOut, browserUnavailable };
    using Completion = std::function<void(Outcome outcome, const QUrl& callback)>;

    // Main thread. The completion runs once, on the main thread.
    static std::shared_ptr<WebAuthSession> start(const QUrl& authorizeURL, const QUrl& callbackURL,
                                                 const QString& state, std::chrono::milliseconds timeout,
                                                 Completion completion, Clock& clock = Clock::system());
    // Main thread: a kestrelon:// URL that arrived; true when it completed the waiting sign-in.
    static bool handleCallback(const QUrl& url);
    static bool isWaiting();

    void cancel(); // completes with cancelled

    struct Private;
    explicit WebAuthSession(std::unique_ptr<Private> d);
    ~WebAuthSession();

private:
    std::unique_ptr<Private> d;
};

} // namespace platform
