#pragma once

#include "DSN.h"
#include "Event.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
class SerialQueue;
namespace net {
class HTTPClient;
}
} // namespace platform

namespace platform::crash {

// What the reporter's scope holds and the initial-scope hook may change.
struct Scope
{
    QMap<QString, QString> tags;
    std::optional<User> user;
};

struct ReporterOptions
{
    QString dsn;
    QString environment;
    QString releaseName;
    QString dist;
    bool attachStacktrace = true;
    double tracesSampleRate = 0; // no performance tracing is sent either way
    // Runs on every event before it leaves the process; none drops the event.
    std::function<std::optional<Event>(Event)> beforeSend;
    std::function<void(Scope&)> initialScope;
    int maxBreadcrumbs = 100;
};

// A small client of the DSN-based error-tracking protocol: events in envelopes over https,
// with breadcrumbs, a user and tags from its scope. Sends go out on its own queue; flush waits
// for them. Any thread.
class Reporter
{
public:
    Reporter();
    ~Reporter();

    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // False, with nothing started, when the DSN is not a usable https reporting address.
    bool start(ReporterOptions options);
    // Flushes (2 s at most), then drops the scope; later calls do nothing until start().
    void close();
    bool isRunning() const;

    void addBreadcrumb(Breadcrumb crumb);
    // The scope's breadcrumbs, oldest first.
    std::vector<Breadcrumb> breadcrumbs() const;
    void setUser(std::optional<User> user);
    void setTag(const QString& key, const QString& value);

    // Fills in the scope and options, runs before-send, and queues the envelope. Returns the
    // event id, or none when the reporter is off or before-send dropped it. onSettled runs once
    // the send is over: true when the server took the event for good (accepted, or refused it
    // as it will every time), false when it may take it later (offline, busy, failing).
    // An event of an earlier run (a crash from the spool) brings its own trail:
    // ScopeBreadcrumbs::omit leaves this run's out.
    enum class ScopeBreadcrumbs { add, omit };
    std::optional<QString> capture(Event event, std::function<void(bool settled)> onSettled = {},
                                   ScopeBreadcrumbs scopeBreadcrumbs = ScopeBreadcrumbs::add);

    // Waits until everything captured so far was answered or `timeout` passed; true when done.
    bool flush(std::chrono::milliseconds timeout);

    // The envelope the protocol carries: header line, item header, the event.
    static QByteArray envelope(const Event& event, const DSN& dsn, const QDateTime& sentAt);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_running = false;
    ReporterOptions m_options;
    std::optional<DSN> m_dsn;
    Scope m_scope;
    std::deque<Breadcrumb> m_breadcrumbs;
    int m_inFlight = 0;
    std::unique_ptr<SerialQueue> m_queue;
    std::unique_ptr<net::HTTPClient> m_client;
};

} // namespace platform::crash
