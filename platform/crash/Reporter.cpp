#include "Reporter.h"

#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "net/HTTPClient.h"
#include "net/URLPolicy.h"

#include <QJsonDocument>
#include <QUuid>

namespace platform::crash {

namespace {

const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("Reporter"));
constexpr std::chrono::milliseconds kSendTimeout{15000};

} // namespace

Reporter::Reporter() = default;

Reporter::~Reporter()
{
    close();
    // The client goes on its queue after the sends already posted there, so no answer
    // arrives for a gone reporter.
    if (m_queue)
        m_queue->sync([this] { m_client.reset(); });
    m_queue.reset();
}

bool Reporter::start(ReporterOptions options)
{
    const std::optional<DSN> dsn = DSN::parse(options.dsn);
    if (!dsn) {
        logger.error(QStringLiteral("not a usable reporting address; nothing will be sent"));
        return false;
    }
    std::lock_guard lock(m_mutex);
    if (!m_queue) {
        m_queue = std::make_unique<SerialQueue>(QStringLiteral("com.kestrelon.app.Reporter"));
        m_client = std::make_unique<net::HTTPClient>(*m_queue);
    }
    m_dsn = dsn;
    m_scope = Scope{};
    if (options.initialScope)
        options.initialScope(m_scope);
    m_breadcrumbs.clear();
    m_options = std::move(options);
    m_running = true;
    return true;
}

void Reporter::close()
{
    if (!isRunning())
        return;
    flush(std::chrono::milliseconds(2000));
    std::lock_guard lock(m_mutex);
    m_running = false;
    m_scope = Scope{};
    m_breadcrumbs.clear();
}

bool Reporter::isRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

void Reporter::addBreadcrumb(Breadcrumb crumb)
{
    std::lock_guard lock(m_mutex);
    if (!m_running)
        return;
    if (!crumb.timestamp.isValid())
        crumb.timestamp = QDateTime::currentDateTimeUtc();
    m_breadcrumbs.push_back(std::move(crumb));
    while (int(m_breadcrumbs.size()) > std::max(0, m_options.maxBreadcrumbs))
        m_breadcrumbs.pop_front();
}

std::vector<Breadcrumb> Reporter::breadcrumbs() const
{
    std::lock_guard lock(m_mutex);
    return {m_breadcrumbs.begin(), m_breadcrumbs.end()};
}

void Reporter::setUser(std::optional<User> user)
{
    std::lock_guard lock(m_mutex);
    if (m_running)
        m_scope.user = std::move(user);
}

void Reporter::setTag(const QString& key, const QString& value)
{
    std::lock_guard lock(m_mutex);
    if (m_running)
        m_scope.tags.insert(key, value);
}

std::optional<QString> Reporter::capture(Event event, std::function<void(bool settled)> onSettled,
                                         ScopeBreadcrumbs scopeBreadcrumbs)
{
    std::function<std::optional<Event>(Event)> beforeSend;
    DSN dsn;
    {
        std::lock_guard lock(m_mutex);
        if (!m_running || !m_dsn)
            return std::nullopt;
        dsn = *m_dsn;
        beforeSend = m_options.beforeSend;
        if (event.eventID.isEmpty())
            event.eventID = QUuid::createUuid().toString(QUuid::Id128);
        if (!event.timestamp.isValid())
            event.timestamp = QDateTime::currentDateTimeUtc();
        for (auto it = m_scope.tags.cbegin(); it != m_scope.tags.cend(); ++it)
            if (!event.tags.contains(it.key()))
                event.tags.insert(it.key(), it.value());
        if (!event.user)
            event.user = m_scope.user;
        if (scopeBreadcrumbs == ScopeBreadcrumbs::add)
            event.breadcrumbs.insert(event.breadcrumbs.begin(), m_breadcrumbs.begin(), m_breadcrumbs.end());
        if (event.release.isEmpty())
            event.release = m_options.releaseName;
        if (event.dist.isEmpty())
            event.dist = m_options.dist;
        if (event.environment.isEmpty())
            event.environment = m_options.environment;
        if (!m_options.attachStacktrace)
            event.frames.clear();
    }
    // The hook runs outside the lock: it may be slow and must not call back into a held lock.
    if (beforeSend) {
        std::optional<Event> changed = beforeSend(std::move(event));
        if (!changed)
            return std::nullopt;
        event = std::move(*changed);
    }
    const QString eventID = event.eventID;

    net::HTTPRequest request;
    request.method = "POST";
    request.url = dsn.envelopeURL;
    request.timeout = kSendTimeout;
    request.maxResponseBytes = 64 * 1024;
    request.headers.append(
        std::pair<QByteArray, QByteArray>("Content-Type", "application/x-sentry-envelope"));
    const QByteArray auth =
        QStringLiteral("Sentry sentry_version=7, sentry_client=kestrelon/1, sentry_key=%1")
            .arg(dsn.publicKey)
            .toUtf8();
    request.headers.append(std::pair<QByteArray, QByteArray>("X-Sentry-Auth", auth));
    request.body = envelope(event, dsn, QDateTime::currentDateTimeUtc());

    std::unique_lock lock(m_mutex);
    if (!m_client)
        return std::nullopt;
    ++m_inFlight;
    net::HTTPClient* client = m_client.get();
    lock.unlock();
    client->queue().async(
        [this, client, request = std::move(request), onSettled = std::move(onSettled)]() mutable {
            client->send(std::move(request), [this, onSettled](const net::HTTPResponse& response) {
                if (!response.succeeded())
                    logger.error(QStringLiteral("event not accepted: status %1 %2")
                                     .arg(response.status)
                                     .arg(response.errorString));
                // Before the in-flight count drops, so flush() returns with it done.
                if (onSettled) {
                    const bool answered = response.error == net::HTTPError::None;
                    onSettled(answered && response.status >= 200 && response.status < 500 &&
                              response.status != 408 && response.status != 429);
                }
                std::lock_guard done(m_mutex);
                --m_inFlight;
                m_idle.notify_all();
            });
        });
    return eventID;
}

bool Reporter::flush(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [this] { return m_inFlight == 0; });
}

QByteArray Reporter::envelope(const Event& event, const DSN&, const QDateTime& sentAt)
{
    const QByteArray payload = QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact);
    const QJsonObject header{{QStringLiteral("event_id"), event.eventID},
                             {QStringLiteral("sent_at"), sentAt.toString(Qt::ISODateWithMs)}};
    const QJsonObject item{{QStringLiteral("type"), QStringLiteral("event")},
                           {QStringLiteral("length"), qint64(payload.size())},
                           {QStringLiteral("content_type"), QStringLiteral("application/json")}};
    return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n' +
           QJsonDocument(item).toJson(QJsonDocument::Compact) + '\n' + payload + '\n';
}

} // namespace platform::crash
