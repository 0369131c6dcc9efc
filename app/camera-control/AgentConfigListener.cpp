/*
 * Accepts the agent's connections on a local socket and cuts the byte stream into lines, each of
 * them one JSON configuration. start() finds a usable path, falling back to the runtime folder,
 * and sets up a timer that binds the socket again if its file is no longer ours. A peer must
 * belong to the same user and pass the agent check before it is served. Complete lines go to the
 * handler's queue, where they are parsed, checked and passed to handleConfig. Destruction undoes
 * this in order: keeper, listener, handler.
 */
#include "AgentConfigListener.h"

#include "SharedProtocol.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "ipc/SocketPath.h"
#include "ipc/StreamListener.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstring>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AgentConfigListener"));

// Gives number and text together, for example "13 (Permission denied)".
QString errnoText(int error)
{
    return QStringLiteral("%1 (%2)").arg(error).arg(QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

// Looks whether the socket file is still ours; outlives the listener on the handler's queue.
struct AgentConfigListener::Keeper
{
    // Guards listener and timer, as keep() runs on the handler's queue while start() and the
    // destructor run on their caller's thread.
    std::mutex mutex;
    platform::StreamListener* listener = nullptr; // none once the listener goes
    platform::TimerHandle timer;

    // Holds the lock for the whole check, so the destructor cannot take the listener away during
    // bindAgain. A failed attempt is not logged; the next tick simply tries again.
    void keep()
    {
        std::lock_guard lock(mutex);
        if (!listener || listener->isStillBound())
            return;
        platform::StreamListener::Failure failure;
        if (listener->bindAgain(&failure))
            logger.notice(
                QStringLiteral("Listening for agent connections at %1 again").arg(listener->path()));
    }
};

// Only wires things up; nothing listens before start(). The callbacks hold a bare this, so the
// destructor must stop the listener while the other members still exist.
AgentConfigListener::AgentConfigListener(AgentConfigHandler::Services services, PeerCheck isAgent,
                                         platform::Clock& clock, std::optional<QString> socketPath)
    : m_socketPath(socketPath.value_or(defaultSocketPath())), m_isAgent(std::move(isAgent)),
      m_handler(std::make_unique<AgentConfigHandler>(std::move(services), clock)),
      m_listener(std::make_unique<platform::StreamListener>(
          QStringLiteral("com.kestrelon.app.AgentConfigListener.socket")))
{
    m_listener->acceptPeer = [this](const platform::PeerCredentials& peer) { return acceptPeer(peer); };
    m_listener->serve = [this](platform::StreamConnection& connection) {
        logger.notice(QStringLiteral("Agent connected"));
        readLoop(connection);
        logger.notice(QStringLiteral("Agent disconnected"));
    };
    m_listener->onAcceptError = [](int error, bool retrying) {
        logger.error(QStringLiteral("accept() failed: %1%2")
                         .arg(errnoText(error), retrying ? QStringLiteral(" — retrying") : QString()));
    };
}

AgentConfigListener::~AgentConfigListener()
{
    // The keeper is cut off first, since a tick after stop() could otherwise bind the socket
    // again. Clearing the pointer covers a tick that is already under way. There is no keeper if
    // start() never succeeded.
    if (m_keeper) {
        std::lock_guard lock(m_keeper->mutex);
        m_keeper->timer.cancel();
        m_keeper->listener = nullptr;
    }
    m_listener->stop();
    // Goes before the handler, because a connection being read passes its lines to m_handler.
    m_listener.reset();
    m_handler.reset();
}

QString AgentConfigListener::fallbackSocketPath()
{
    return platform::paths::runtimeDirectory() + QLatin1Char('/') +
           QString::fromLatin1(kestrelonFallbackSocketFileName);
}

std::optional<QString> AgentConfigListener::containerSocketPath()
{
    const auto container = kestrelonAppGroupContainerURL();
    if (!container)
        return std::nullopt;
    return *container + QLatin1Char('/') + QString::fromLatin1(kestrelonSocketFileName);
}

QString AgentConfigListener::defaultSocketPath()
{
    if (const std::optional<QString> path = containerSocketPath()) {
        // The length is counted in bytes of the encoded name, not in characters: an "é" takes two
        // bytes in UTF-8.
        if (platform::fitsSocketPath(*path, platform::maxQtClientSocketPathBytes))
            return *path;
        // Any home folder over 26 bytes long gets here: the runtime folder is the usual place.
        logger.notice(
            QStringLiteral("The agent socket goes to the runtime folder: the container's path is %1 "
                           "bytes, the agent dials at most %2")
                .arg(QFile::encodeName(*path).size())
                .arg(platform::maxQtClientSocketPathBytes));
    }
    return fallbackSocketPath();
}

void AgentConfigListener::start()
{
    platform::StreamListener::Failure failure;
    QString path = m_socketPath;
    // The agent's configuration goes to no other program: one listening at our name is kept aside.
    const platform::OwnListenerCheck isOwn = [](const platform::PeerCredentials& listener) {
        return listener.runsOwnExecutable();
    };
    bool listening = m_listener->listen(path, 1, &failure, isOwn);
    // Only an unusable path or folder leads to the fallback. A failed socket, bind or listen step
    // is final, so a name held by another program does not move the listener elsewhere.
    if (!listening && (failure.step == platform::StreamListener::Failure::Step::path ||
                       failure.step == platform::StreamListener::Failure::Step::folder)) {
        logger.error(QStringLiteral("Cannot use %1: %2 — falling back to %3")
                         .arg(path, failure.detail, fallbackSocketPath()));
        path = fallbackSocketPath();
        listening = m_listener->listen(path, 1, &failure, isOwn);
    }
    if (!listening) {
        using Step = platform::StreamListener::Failure::Step;
        QString why;
        switch (failure.step) {
        case Step::path:
        case Step::folder:
            why = QStringLiteral("Cannot use %1: %2").arg(path, failure.detail);
            break;
        case Step::socket:
            why = QStringLiteral("socket() failed: %1").arg(errnoText(failure.errorNumber));
            break;
        case Step::bind:
            // The listener's own explanation is preferred here; the system's error text stands in
            // when there is none.
            why = QStringLiteral("bind() failed at %1: %2")
                      .arg(path, failure.detail.isEmpty() ? errnoText(failure.errorNumber) : failure.detail);
            break;
        case Step::listen:
            why = QStringLiteral("listen() failed: %1").arg(errnoText(failure.errorNumber));
            break;
        }
        logger.error(why);
        // failure() may be read from another thread, hence the lock. After this return m_running
        // stays false and no keeper exists.
        std::lock_guard lock(m_failureMutex);
        m_failure = why;
        return;
    }
    // From here on this is the path really in use, which can be the fallback instead of the one
    // given to the constructor.
    m_socketPath = path;
    m_running = true;
    logger.notice(QStringLiteral("Listening for agent connections at %1").arg(path));
    m_listener->start();
    m_keeper = std::make_shared<Keeper>();
    m_keeper->listener = m_listener.get();
    std::lock_guard lock(m_keeper->mutex);
    // The block shares ownership of the Keeper, so a tick that outlasts this object still finds
    // it, with a null listener, and does nothing.
    m_keeper->timer = m_handler->queue().repeating(keepInterval, [keeper = m_keeper] { keeper->keep(); });
}

bool AgentConfigListener::isRunning() const
{
    return m_running.load();
}

QString AgentConfigListener::failure() const
{
    std::lock_guard lock(m_failureMutex);
    return m_failure;
}

bool AgentConfigListener::acceptPeer(const platform::PeerCredentials& peer)
{
    // A lambda, so the text is put together only for a peer that is refused.
    const auto describe = [&peer] {
        return QStringLiteral("uid %1 pid %2 (%3)")
            .arg(qint64(peer.uid))
            .arg(qint64(peer.pid))
            .arg(peer.executable.isEmpty() ? QStringLiteral("unknown executable") : peer.executable);
    };
    // Comes first, so m_isAgent is never asked about another user's process.
    if (!peer.isSameUser()) {
        logger.error(QStringLiteral("Rejected agent connection from another user: %1").arg(describe()));
        return false;
    }
    // With no check set, every peer is refused.
    if (!m_isAgent || !m_isAgent(peer)) {
        logger.error(QStringLiteral("Rejected agent connection from a process that is not the agent: %1")
                         .arg(describe()));
        return false;
    }
    return true;
}

// Reads until the connection ends and hands on each complete line. Reads need not fall on line
// ends: after the chunks {"a" and :1}⏎{ (⏎ being the line feed), handleLine gets {"a":1} and "{"
// waits in pending for the next chunk.
void AgentConfigListener::readLoop(platform::StreamConnection& connection)
{
    QByteArray pending;
    bool skipping = false; // inside a line already over the limit, up to its line feed
    char buffer[readBufferBytes];
    for (;;) {
        const qint64 n = connection.read(buffer, sizeof(buffer));
        // End of stream and a read error end the loop alike.
        if (n <= 0)
            break;
        qsizetype start = 0;
        for (;;) {
            const char* from = buffer + start;
            // When the chunk ends with a line feed, start equals n: the search covers zero bytes,
            // finds nothing and leads to the next read.
            const void* found = std::memchr(from, '\n', std::size_t(n - start));
            const qsizetype end = found ? qsizetype(static_cast<const char*>(found) - buffer) : qsizetype(n);
            if (!skipping) {
                pending.append(from, end - start);
                // Checked after every append, so pending grows past the limit by at most one read
                // buffer. A line of exactly maxLineBytes is still accepted.
                if (pending.size() > maxLineBytes) {
                    logger.error(
                        QStringLiteral("Dropped an agent line longer than %1 bytes").arg(maxLineBytes));
                    pending.clear();
                    pending.squeeze();
                    skipping = true;
                }
            }
            if (!found)
                break;
            // Empty lines are ignored. The exchange hands the bytes over and leaves pending empty
            // for the next line.
            if (!skipping && !pending.isEmpty())
                handleLine(std::exchange(pending, QByteArray()));
            // The line feed of an overlong line ends the skipping, so the line after it is read
            // normally and the connection stays open.
            skipping = false;
            start = end + 1;
        }
    }
    // Pending is empty while an overlong line is being skipped, so a disconnect at that point logs
    // no second message.
    if (!pending.isEmpty())
        logger.error(QStringLiteral("Dropped %1 bytes of an unfinished line when the agent disconnected")
                         .arg(pending.size()));
}

void AgentConfigListener::handleLine(QByteArray line)
{
    // The block holds the handler, not the listener: the handler's queue runs what is left of its
    // blocks while the handler is destroyed, after the listener has already let go of it.
    AgentConfigHandler* handler = m_handler.get();
    handler->queue().async([handler, line = std::move(line)] { processConfig(*handler, line); });
}

// Already runs on the handler's queue, and handleConfig queues the result once more. Lines are
// parsed in order and their results are queued in order, so configurations still take effect as
// they arrived.
void AgentConfigListener::processConfig(AgentConfigHandler& handler, const QByteArray& data)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // After a failed parse the document is null and gives an empty object, so these reads need no
    // earlier check; the test below rejects the result.
    const QJsonObject config = document.object();
    const QJsonValue widgets = config.value(QStringLiteral("widgets"));
    bool valid = error.error == QJsonParseError::NoError && document.isObject() && !config.isEmpty() &&
                 widgets.isArray();
    if (valid) {
        // Each element has to be an object, which is also what editWidgets needs to fill in live
        // content. An empty array passes and publishes a configuration without widgets.
        for (const QJsonValue& widget : widgets.toArray())
            valid = valid && widget.isObject();
    }
    if (!valid) {
        logger.error(QStringLiteral("Failed to parse agent config as JSON object"));
        return;
    }
    qsizetype enabled = 0;
    const QJsonArray list = widgets.toArray();
    // Only a JSON true counts; 1 or "true" does not. The count is for the log, and disabled
    // widgets are passed on too.
    for (const QJsonValue& widget : list)
        enabled += widget.toObject().value(QStringLiteral("enabled")) == QJsonValue(true) ? 1 : 0;
    logger.info(QStringLiteral("Received config: %1 enabled widgets (of %2)").arg(enabled).arg(list.size()));
    handler.handleConfig(config);
}
