// The agent socket over a real socket, with the stand-in agent and foreign peers as clients.
#include "AgentConfigListener.h"
#include "PrivateWidgetRouting.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "ipc/Server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <linux/sockios.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

QByteArray document(const QString& id, const QString& target = QStringLiteral("public"))
{
    const QJsonObject widget{{"id", id},
                             {"kind", "test_card"},
                             {"name", id},
                             {"enabled", true},
                             {"position", QJsonObject{{"x", 0.1}, {"y", 0.1}}},
                             {"size", QJsonObject{{"width", 0.2}, {"height", 0.1}}},
                             {"render_target", target}};
    return QJsonDocument(QJsonObject{{"widgets", QJsonArray{widget}}}).toJson(QJsonDocument::Compact);
}

// The stand-in agent, started by the test (so the listener must be told its pid).
class Agent
{
public:
    Agent(const QString& configFile, const QString& program = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRELON_AGENT_CONFIG"), configFile);
        env.insert(QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"), QStringLiteral("600000"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(program.isEmpty()
                            ? paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-agent")
                            : program,
                        {});
        m_process.waitForStarted();
    }
    ~Agent() { kill(); }
    qint64 pid() const { return m_process.processId(); }
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

class RecordingHUD : public PrivateWidgetRouting
{
public:
    void update(const std::vector<WidgetInfo>&, HudLayout) override {}
};

} // namespace

class AgentConfigListenerTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_home;
    RecordingHUD m_hud;
    std::mutex m_mutex;
    QStringList m_lines; // AgentConfigListener log lines
    QList<QByteArray> m_published;
    std::atomic<qint64> m_agentPID{0};

    QStringList lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    int count(const QString& text)
    {
        const QStringList all = lines();
        return int(std::count_if(all.begin(), all.end(), [&](const QString& l) { return l.contains(text); }));
    }
    QList<QByteArray> published()
    {
        std::lock_guard lock(m_mutex);
        return m_published;
    }
    QStringList publishedIDs()
    {
        QStringList ids;
        for (const QByteArray& bytes : published())
            for (const QJsonValue& w : QJsonDocument::fromJson(bytes).object().value("widgets").toArray())
                ids << w.toObject().value("id").toString();
        return ids;
    }
    std::unique_ptr<AgentConfigListener> makeListener()
    {
        AgentConfigHandler::Services services;
        services.publish = [this](const QByteArray& json) {
            std::lock_guard lock(m_mutex);
            m_published << json;
            return true;
        };
        services.hud = &m_hud;
        return std::make_unique<AgentConfigListener>(
            std::move(services),
            [this](const PeerCredentials& peer) { return peer.pid == m_agentPID.load(); });
    }
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_home->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }
    void useHome(const QString& dataHome)
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home->filePath(QStringLiteral("run"))));
    }

private slots:
    void init()
    {
        // Short enough that the container's socket path fits a socket address.
        m_home = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kl-XXXXXX"));
        QVERIFY(m_home->isValid());
        QDir(m_home->path()).mkpath(QStringLiteral("run"));
        ::chmod(QFile::encodeName(m_home->filePath(QStringLiteral("run"))).constData(), 0700);
        useHome(m_home->filePath(QStringLiteral("d")));
        {
            std::lock_guard lock(m_mutex);
            m_lines.clear();
            m_published.clear();
        }
        m_agentPID = 0;
        Logger::setTestSink([this](const LogEntry& entry) {
            if (entry.category != u"AgentConfigListener")
                return;
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }
    void cleanup()
    {
        Logger::setTestSink(nullptr);
        m_home.reset();
    }

    void framesLinesAndDropsWhatIsNotAConfiguration()
    {
        auto listener = makeListener();
        listener->start();
        QVERIFY(listener->isRunning());
        QVERIFY(listener->socketPath().contains(QStringLiteral("group-containers")));

        const QByteArray huge = "{\"widgets\":[],\"pad\":\"" + QByteArray(10 * 1024 * 1024, 'x') + "\"}";
        const QByteArray stream = "not json\n" + QByteArray("[1,2]\n") + "{\"widgets\":[1]}\n" + "{}\n" +
                                  huge + "\n\n\n" + document("first") + "\r\n" + document("second") + "\n" +
                                  QByteArray("{\"widgets\":[");
        Agent agent(writeFile(QStringLiteral("stream"), stream));
        m_agentPID = agent.pid();

        QTRY_COMPARE_WITH_TIMEOUT(publishedIDs(), (QStringList{"first", "second"}), 10000);
        QCOMPARE(count(QStringLiteral("Failed to parse agent config as JSON object")), 4);
        QCOMPARE(count(QStringLiteral("Dropped an agent line longer than")), 1);
        QCOMPARE(count(QStringLiteral("Received config: 1 enabled widgets (of 1)")), 2);

        agent.kill(); // the half line is still pending
        QTRY_COMPARE(count(QStringLiteral("Agent disconnected")), 1);
        QCOMPARE(count(QStringLiteral("Dropped 12 bytes of an unfinished line")), 1);

        // The next agent is served as before.
        Agent next(writeFile(QStringLiteral("next"), document("third") + "\n"));
        m_agentPID = next.pid();
        QTRY_COMPARE_WITH_TIMEOUT(publishedIDs().value(2), QStringLiteral("third"), 10000);
    }

    void servesOnlyTheSupervisedAgent()
    {
        auto listener = makeListener();
        listener->start();
        QVERIFY(listener->isRunning());

        // Another program of this user: closed unread, one line per connection.
        {
            const QByteArray path = QFile::encodeName(listener->socketPath());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            const QByteArray line = document("intruder") + "\n";
            // The listener may have closed already: then the write fails, which is fine.
            [[maybe_unused]] const ssize_t sent =
                ::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL);
            char byte;
            // Closed by the listener; unread bytes make it a reset rather than an end of stream.
            const ssize_t got = ::read(fd, &byte, 1);
            QVERIFY(got == 0 || (got < 0 && errno == ECONNRESET));
            ::close(fd);
        }
        QTRY_COMPARE(count(QStringLiteral("not the agent: uid %1 pid %2").arg(::geteuid()).arg(::getpid())),
                     1);

        // Another user.
        QProcess foreign;
        foreign.setProcessChannelMode(QProcess::ForwardedChannels);
        foreign.start(QStringLiteral(FOREIGN_USER_PEER), {listener->socketPath()});
        QVERIFY(foreign.waitForFinished(10000));
        if (foreign.exitCode() != 77) {
            QCOMPARE(foreign.exitCode(), 0);
            QTRY_COMPARE(count(QStringLiteral("Rejected agent connection from another user: uid 65534")), 1);
        } else {
            qInfo("cannot switch users here: the other-user case is not exercised");
        }

        // The stand-in agent under another path is another program too.
        const QString copy = m_home->filePath(QStringLiteral("kestrelon-agent"));
        QVERIFY(
            QFile::copy(paths::applicationExecutableDirectory() + QStringLiteral("/kestrelon-agent"), copy));
        QFile(copy).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        const QString config = writeFile(QStringLiteral("config"), document("real") + "\n");
        Agent impostor(config, copy);
        QTRY_VERIFY(count(QStringLiteral("pid %1 (").arg(impostor.pid())) >= 1);
        impostor.kill();

        Agent agent(config);
        m_agentPID = agent.pid();
        QTRY_COMPARE_WITH_TIMEOUT(publishedIDs(), QStringList{"real"}, 10000);
        QCOMPARE(count(QStringLiteral("Agent connected")), 1);
    }

    // What is at the socket's name: a socket its owner left is replaced, anything else is kept
    // aside, and one another process listens on is left alone (this listener does not run).
    void socketIsPrivateAndClearsItsName_data()
    {
        QTest::addColumn<QString>("found");
        QTest::newRow("a file") << "file";
        QTest::newRow("a socket its owner left") << "stale socket";
        QTest::newRow("a socket another process listens on") << "live socket";
    }
    void socketIsPrivateAndClearsItsName()
    {
        QFETCH(QString, found);
        const QString container =
            m_home->filePath(QStringLiteral("d/group-containers/QX4TMW7RZ2.com.kestrelon.app"));
        QVERIFY(QDir().mkpath(container));
        ::chmod(QFile::encodeName(container).constData(), 0700);
        const QString path = container + QStringLiteral("/kestrelon-agent.sock");
        const QByteArray name = QFile::encodeName(path);
        platform::UniqueFd other;
        if (found == "file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            other = platform::listenOnSocket(path, 1);
            QVERIFY(other.isValid());
            if (found == "stale socket")
                other.reset();
        }
        struct stat planted
        {
        };
        QCOMPARE(::lstat(name.constData(), &planted), 0);

        auto listener = makeListener();
        QCOMPARE(listener->socketPath(), path);
        listener->start();
        struct stat st
        {
        };
        if (found == "live socket") {
            QVERIFY(!listener->isRunning());
            QVERIFY2(listener->failure().contains(QStringLiteral("another process listens")),
                     qPrintable(listener->failure()));
            listener.reset();
            QCOMPARE(::lstat(name.constData(), &st), 0);
            QCOMPARE(st.st_ino, planted.st_ino);
            QVERIFY(platform::someoneListensOn(path));
            return;
        }
        QVERIFY(listener->isRunning());
        QCOMPARE(::lstat(name.constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        if (found == "file") {
            struct stat kept
            {
            };
            QCOMPARE(::lstat(QFile::encodeName(container + QStringLiteral("/kestrelon-agent.unusable.sock")).constData(),
                             &kept),
                     0);
            QCOMPARE(kept.st_ino, planted.st_ino);
        }

        Agent agent(writeFile(QStringLiteral("config"), document("fresh") + "\n"));
        m_agentPID = agent.pid();
        QTRY_COMPARE_WITH_TIMEOUT(publishedIDs(), QStringList{"fresh"}, 10000);
    }

    // Any home folder over 26 bytes long puts the container's socket past what every client can
    // dial (Qt's QLocalSocket refuses 107 bytes, which the kernel would take): the runtime folder
    // takes it, also one of 80 bytes, and nothing is logged as an error.
    void pathTooLongForASocketFallsBackToTheRuntimeFolder_data()
    {
        QTest::addColumn<int>("homeBytes");
        QTest::addColumn<int>("runtimeBytes"); // 0: the test's short one
        QTest::newRow("home of 27 bytes") << 27 << 0;
        QTest::newRow("home of 57 bytes") << 57 << 0;
        QTest::newRow("home of 120 bytes, runtime folder of 80") << 120 << 80;
    }
    void pathTooLongForASocketFallsBackToTheRuntimeFolder()
    {
        QFETCH(int, homeBytes);
        QFETCH(int, runtimeBytes);
        const auto folderOfLength = [this](int bytes) {
            const QString path = m_home->path() + QLatin1Char('/') +
                                 QString(bytes - int(QFile::encodeName(m_home->path()).size()) - 1, u'n');
            QDir().mkpath(path);
            ::chmod(QFile::encodeName(path).constData(), 0700);
            return path;
        };
        useHome(folderOfLength(homeBytes) + QStringLiteral("/.local/share"));
        const QString runtime =
            runtimeBytes ? folderOfLength(runtimeBytes) : m_home->filePath(QStringLiteral("run"));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        auto listener = makeListener();
        QCOMPARE(listener->socketPath(), AgentConfigListener::fallbackSocketPath());
        QVERIFY(listener->socketPath().startsWith(runtime + QStringLiteral("/kestrelon/")));
        listener->start();
        QVERIFY2(listener->isRunning(), qPrintable(listener->failure()));
        QCOMPARE(QFileInfo(QFileInfo(listener->socketPath()).absolutePath()).permissions() & 0x0077, 0);
        QCOMPARE(count(QStringLiteral("The agent socket goes to the runtime folder")), 1);
        QCOMPARE(count(QStringLiteral("too long")), 0);

        Agent agent(writeFile(QStringLiteral("config"), document("fallback") + "\n"));
        m_agentPID = agent.pid();
        QTRY_COMPARE_WITH_TIMEOUT(publishedIDs(), QStringList{"fallback"}, 10000);
    }

    // A line read just before the quit still waits on the handler's queue when the listener goes.
    void aLineQueuedAtTheQuitNeverReachesAGoneHandler()
    {
        auto listener = makeListener();
        listener->start();
        QVERIFY(listener->isRunning());
        m_agentPID = ::getpid();
        std::atomic<bool> release{false};
        listener->handler().queue().async([&release] {
            while (!release.load())
                std::this_thread::sleep_for(1ms);
        });
        const QByteArray path = QFile::encodeName(listener->socketPath());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const QByteArray line = document("late") + "\n";
        QCOMPARE(::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL), line.size());
        // Nothing left in flight: the listener has read the whole line.
        QTRY_VERIFY([fd] {
            int unread = -1;
            return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
        }());

        // Released once the teardown waits on the queue, so the line runs during the teardown.
        std::thread releaser([&release] {
            std::this_thread::sleep_for(200ms);
            release = true;
        });
        listener.reset();
        releaser.join();
        ::close(fd);
        QCOMPARE(count(QStringLiteral("Received config: 1 enabled widgets (of 1)")), 1);
    }

    void runningOutOfDescriptorsDoesNotStopAccepting()
    {
        auto listener = makeListener();
        listener->start();
        QVERIFY(listener->isRunning());
        m_agentPID = ::getpid();
        const QByteArray path = QFile::encodeName(listener->socketPath());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        const auto connectAndSend = [&](int fd, const QByteArray& line) {
            return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                   ::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL) == line.size();
        };
        // One full round first, so every thread the process needs already runs.
        const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(connectAndSend(first, document("before-shortage") + "\n"));
        QTRY_COMPARE(publishedIDs(), QStringList{"before-shortage"});
        ::close(first);
        QTRY_COMPARE(count(QStringLiteral("Agent disconnected")), 1);

        rlimit original{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
        std::vector<int> fillers;
        int client = -1;
        {
            const int probe = ::dup(0);
            rlimit low = original;
            low.rlim_cur = rlim_t(probe + 32);
            ::close(probe);
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
            for (int fd; (fd = ::dup(0)) >= 0;)
                fillers.push_back(fd);
            ::close(fillers.back()); // one left: the client's
            fillers.pop_back();
            client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        QVERIFY(client >= 0);
        QVERIFY(connectAndSend(client, document("after-shortage") + "\n"));
        // No event processing while the process has no descriptor to spare.
        for (int i = 0; i < 500 && count(QStringLiteral("accept() failed: %1").arg(EMFILE)) == 0; ++i)
            ::usleep(10000);
        QVERIFY(count(QStringLiteral("accept() failed: %1").arg(EMFILE)) >= 1);
        QVERIFY(
            lines().filter(QStringLiteral("accept() failed")).first().contains(QStringLiteral("retrying")));

        for (int fd : fillers)
            ::close(fd);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
        QTRY_COMPARE(publishedIDs(), (QStringList{"before-shortage", "after-shortage"}));
        ::close(client);
    }
};

QTEST_GUILESS_MAIN(AgentConfigListenerTest)
#include "tst_agent_config_listener.moc"
