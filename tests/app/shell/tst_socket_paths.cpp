// Every socket the programs make, under a runtime folder of 80 bytes and a home folder of 57 (the
// container's agent socket does not fit there): each real listener listens where its dialler
// looks. Past the limit, the diagnostic names each socket that cannot listen and why.
#include "AgentConfigListener.h"
#include "AppDelegate.h"
#include "DiagnosticChecks.h"
#include "ExtensionStatusController.h"
#include "LaunchedDelegate.h"
#include "MLSupervisor.h"
#include "SharedProtocol.h"
#include "SingleInstance.h"
#include "camera-device/CameraDeviceClient.h"
#include "camera-device/CameraExtensionProvider.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"
#include "ipc/Server.h"
#include "services/LaunchAgent.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

namespace {

// On Linux the path field of a socket address holds 108 bytes, one of which goes to the closing
// zero byte.
constexpr qsizetype kLongestSocketPath = 107;

// A new folder whose path is exactly `bytes` long.
QString folderOfLength(const QString& parent, qsizetype bytes)
{
    const qsizetype room = bytes - QFile::encodeName(parent).size() - 1;
    if (room < 1)
        return {};
    const QString path = parent + QLatin1Char('/') + QString(room, u'r');
    return QDir().mkpath(path) &&
                   QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
               ? path
               : QString();
}

// Counts bytes as the file system sees them, not characters. An empty path does not fit, so a
// lookup that found no path fails the check too.
bool fits(const QString& path)
{
    const qsizetype bytes = QFile::encodeName(path).size();
    return bytes > 0 && bytes <= kLongestSocketPath;
}

} // namespace

// The folders and the environment are set once in initTestCase, before any program starts, because
// each child inherits them and must work out the same paths as the test. A row then starts or
// builds one listener and dials it or asks for its path; cleanup() stops the children before the
// next row.
class SocketPathsTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_base{QStringLiteral("/tmp/ksock-XXXXXX")};
    QString m_home;
    QString m_runtime;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    // Guards m_lines, which the log sink may fill from another thread while a test reads it.
    std::mutex m_mutex;
    // Gathers for the whole run and is not cleared between rows.
    QStringList m_lines;

    // The process belongs to m_processes, so the returned pointer holds until cleanup(). Starting
    // is asynchronous: callers wait for the start, then retry the dial until the program listens.
    QProcess* start(const QString& program)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(QStringLiteral(STAGE_LIBEXEC "/") + program, {});
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    // Reaches this process and the children started afterwards; one already running keeps the
    // folder it was given.
    void useRuntimeFolder(const QString& folder)
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
        m_runtime = folder;
    }

    QStringList lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_base.isValid());
        m_home = folderOfLength(m_base.path(), 57);
        QVERIFY(!m_home.isEmpty());
        qputenv("HOME", QFile::encodeName(m_home));
        // With these unset, the XDG defaults lie under HOME, so the 57-byte folder decides the
        // length of those paths.
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            qunsetenv(variable);
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
        const QString runtime = folderOfLength(m_base.path(), 80);
        QVERIFY(!runtime.isEmpty());
        useRuntimeFolder(runtime);
        // The sink captures this object, so cleanupTestCase() has to take it out again before the
        // object goes.
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }

    // Runs after each row. A child gets ten seconds to end by itself before it is killed, so that
    // no listener of one row is left to answer the next.
    void cleanup()
    {
        for (auto& process : m_processes) {
            process->terminate();
            if (!process->waitForFinished(10000))
                process->kill();
        }
        m_processes.clear();
    }

    void cleanupTestCase()
    {
        platform::Logger::setTestSink(nullptr);
        // Written now, while the folders are there, not when the process ends after their removal.
        platform::UserDefaults::standard().sync();
        platform::SerialQueue::stopAll();
    }

    void everySocketListensUnderAnEightyByteRuntimeFolder_data()
    {
        QTest::addColumn<QString>("socket");
        // These names also choose the branch in the test, by whole name, prefix or suffix. A name
        // that matches none runs as the hand-over case.
        for (const char* socket : {"camera", "inset capture service", "desk capture service", "speech model",
                                   "language model", "agent", "hand-over"})
            QTest::newRow(socket) << QString::fromLatin1(socket);
    }
    void everySocketListensUnderAnEightyByteRuntimeFolder()
    {
        QFETCH(QString, socket);
        // The premise of each row: it fails here if another test left a different runtime folder
        // behind.
        QCOMPARE(QFile::encodeName(qEnvironmentVariable("XDG_RUNTIME_DIR")).size(), 80);
        if (socket == QLatin1String("camera")) {
            QProcess* camera = start(QStringLiteral("kestrelon-camera-extension"));
            QVERIFY(camera->waitForStarted(10000));
            std::unique_ptr<platform::CameraDeviceClient> client;
            // The whole expression is evaluated again on each try, so the assignment keeps the
            // first connection that succeeds.
            QTRY_VERIFY_WITH_TIMEOUT((client = platform::CameraDeviceClient::connectToDevice(
                                          QStringLiteral("kestrelon"))) != nullptr,
                                     20000);
            QVERIFY(client->describe().has_value());
            for (const auto& device : platform::CameraDeviceClient::devices())
                QVERIFY2(fits(device.socketPath), qPrintable(device.socketPath));
        } else if (socket.endsWith(QLatin1String("capture service"))) {
            const bool inset = socket.startsWith(QLatin1String("inset"));
            // Worked out here from the service's name alone; the child is not told the path. A
            // connection therefore shows that both sides arrive at the same one.
            const QString path = platform::serviceSocketPath(
                QString::fromLatin1(inset ? kestrelonPiPModeXPCServiceName : kestrelonDeskModeXPCServiceName),
                platform::ServiceDirectories::standard());
            QVERIFY2(fits(path), qPrintable(path));
            QProcess* service = start(inset ? QStringLiteral("insetcaster") : QStringLiteral("tablecaster"));
            QVERIFY(service->waitForStarted(10000));
            // Declared before the channel that uses it, so it is destroyed after it.
            platform::SerialQueue queue(QStringLiteral("test.dial"));
            std::shared_ptr<platform::Channel> channel;
            QTRY_VERIFY_WITH_TIMEOUT((channel = platform::connectToSocket(path, queue)) != nullptr, 20000);
            channel->close();
        } else if (socket.endsWith(QLatin1String("model"))) {
            MLSupervisor::Options options;
            options.executableDirectory = QStringLiteral(STAGE_LIBEXEC);
            MLSupervisor model(socket.startsWith(QLatin1String("speech")) ? MLSupervisor::Binary::whisper
                                                                          : MLSupervisor::Binary::llama,
                               options);
            if (!model.bundledBinaryURL())
                QSKIP("the model processes are not built here");
            QVERIFY(fits(*model.socketPath()));
            model.ensureRunning();
            // Polled, since the model process needs time to start before its socket answers.
            QTRY_VERIFY_WITH_TIMEOUT(MLSupervisor::isSocketAlive(*model.socketPath()), 20000);
        } else if (socket == QLatin1String("agent")) {
            // The container's path is 57 + 80 bytes: the runtime folder takes the socket, quietly.
            QVERIFY(!fits(*AgentConfigListener::containerSocketPath()));
            // The peer check refuses everyone: the row looks only at where the listener stands.
            AgentConfigListener listener({}, [](const platform::PeerCredentials&) { return false; });
            listener.start();
            QVERIFY2(listener.isRunning(), qPrintable(listener.failure()));
            QCOMPARE(listener.socketPath(), AgentConfigListener::fallbackSocketPath());
            QVERIFY(fits(listener.socketPath()));
            // Searches the messages of the earlier rows as well, so a complaint about length from
            // any of them fails here.
            QVERIFY2(lines().filter(QStringLiteral("too long"), Qt::CaseInsensitive).isEmpty(),
                     qPrintable(lines().join(u'\n')));
        } else {
            SingleInstance instance(m_base.filePath(QStringLiteral("lock")),
                                    platform::paths::runtimeDirectory());
            QString error;
            // The claim on the lock comes before listening, and only the instance told it is the
            // running one goes on to listen.
            QCOMPARE(instance.claim(&error), SingleInstance::Claim::running);
            QVERIFY2(instance.listen(&error), qPrintable(error));
            QVERIFY(fits(instance.socketPath()));
        }
    }

    // One byte past what a socket needs, each check names its sockets that cannot listen.
    void pastTheLimitTheDiagnosticNamesEachSocket()
    {
        // 100 bytes leave 7 of the 107, one of them for the slash: a socket directly in this
        // folder fits only with a name of six bytes or fewer.
        useRuntimeFolder(folderOfLength(m_base.path(), 100));
        QVERIFY(!m_runtime.isEmpty());
        // Runs on an early return from a failed check too. It is declared before the delegate, so
        // the delegate is destroyed while the long folder is still in force.
        const auto restore = qScopeGuard([this] { useRuntimeFolder(folderOfLength(m_base.path(), 80)); });
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        AppDelegate delegate(std::move(configuration));
        const std::vector<DiagnosticChecks::ProgramSocket> sockets = delegate.programSockets();
        QStringList named;
        for (const DiagnosticChecks::ProgramSocket& socket : sockets) {
            QVERIFY2(!DiagnosticChecks::socketProblem(socket).isEmpty(), qPrintable(socket.name));
            named << socket.name;
        }
        // Without a minimum, an empty list would pass the loop above and the one below unnoticed.
        QVERIFY(named.size() >= 6);
        // Sockets are grouped by the check that reports them, so one check must name all of its
        // own, not just the first that fails.
        for (const DiagnosticCheck& check : DiagnosticChecks::all()) {
            QStringList expected;
            for (const DiagnosticChecks::ProgramSocket& socket : sockets)
                if (socket.checkID == check.id)
                    expected << socket.name;
            // Checks that own no socket are not run, as their result says nothing about paths.
            if (expected.isEmpty())
                continue;
            const DiagnosticResult result = check.runner();
            QCOMPARE(result.status, DiagnosticStatus::error);
            for (const QString& name : expected) {
                QVERIFY2(result.summary.contains(name), qPrintable(result.summary));
                // The summary needs only the name; the hint must also give the reason, in the form
                // "name: its socket ...".
                QVERIFY2(result.hint && result.hint->contains(name + QStringLiteral(": its socket ")),
                         qPrintable(result.hint.value_or(QString())));
            }
        }
        // The camera's own rows say it too.
        QVERIFY(!platform::CameraExtensionProvider::socketPathProblem().isEmpty());
    }
};

QTEST_MAIN(SocketPathsTest)
#include "tst_socket_paths.moc"
