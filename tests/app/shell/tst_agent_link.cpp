// End to end: the application activates the camera extension and its supervisor starts the
// stand-in agent, whose configuration reaches the camera (public widgets) and the HUD routing
// (private ones).
#include "AgentConfigListener.h"
#include "AppDelegate.h"
#include "HUDController.h"
#include "LaunchedDelegate.h"
#include "PrivateHome.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "services/SystemExtensions.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int paren = line.lastIndexOf(')');
    return paren > 0 && line.size() > paren + 2 && line.at(paren + 2) != 'Z';
}

QJsonObject card(const QString& id, bool enabled, double x, double y, const QString& target,
                 const QString& colour)
{
    return {{"id", id},
            {"kind", "test_card"},
            {"name", id},
            {"enabled", enabled},
            {"position", QJsonObject{{"x", x}, {"y", y}}},
            {"size", QJsonObject{{"width", 0.25}, {"height", 0.25}}},
            {"config", QJsonObject{{"bg_color", colour}}},
            {"render_target", target}};
}

// A plain part of a card placed at (x, y): right of its texts, between divider and content.
QPoint insideCard(const QSize& frame, double x, double y)
{
    return QPoint(int(frame.width() * (x + 0.25 * 0.8)), int(frame.height() * (y + 0.25 * 0.55)));
}

bool isGreen(QRgb p)
{
    return qGreen(p) > 230 && qRed(p) < 25 && qBlue(p) < 25;
}
bool isRed(QRgb p)
{
    return qRed(p) > 230 && qGreen(p) < 25 && qBlue(p) < 25;
}

} // namespace

class AgentLinkTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    ManualClock m_clock;
    std::unique_ptr<AppDelegate> m_delegate;
    std::mutex m_mutex;
    QStringList m_lines;

    int count(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_lines.begin(), m_lines.end(),
                                 [&](const QString& l) { return l.contains(text); }));
    }
    AgentSupervisor& supervisor() { return *m_delegate->agentSupervisor(); }
    QStringList privateIDs()
    {
        QStringList ids;
        for (const WidgetInfo& widget : m_delegate->hud().cachedPanelWidgets())
            ids << widget.id;
        return ids;
    }
    static QByteArray cameraWidgets()
    {
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
        const auto value = client ? client->property({QStringLiteral("vwcf")}) : std::nullopt;
        return value && std::holds_alternative<QByteArray>(*value) ? std::get<QByteArray>(*value)
                                                                   : QByteArray();
    }

    std::unique_ptr<AppDelegate> makeDelegate()
    {
        return delegateWithStandInAgent(m_home.path(), m_clock,
                                        QDir(m_home.path()).filePath(QStringLiteral("agent-config.json")));
    }

private slots:
    void initTestCase()
    {
        Logger::setTestSink([this](const LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
        // The camera extension the application activates lets this test write its properties.
        qputenv("KESTRELON_TEST_PROPERTY_WRITER", QFile::encodeName(QCoreApplication::applicationFilePath()));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");

        const QJsonObject config{
            {"widgets", QJsonArray{card("shown", true, 0.5, 0.5, "public", "#00FF00"),
                                   card("switched-off", false, 0.05, 0.6, "public", "#00FF00"),
                                   card("own-screen", true, 0.05, 0.05, "private", "#FF0000")}},
            {"hud_layout", "freeform"}};
        const QString configPath = QDir(m_home.path()).filePath(QStringLiteral("agent-config.json"));
        QFile file(configPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        file.close();

        m_delegate = makeDelegate();
        m_delegate->applicationDidFinishLaunching();
        QTRY_VERIFY_WITH_TIMEOUT(!CameraDeviceClient::devices().empty(), 15000);
    }
    void cleanupTestCase()
    {
        m_delegate.reset();
        // The camera service outlives the application by design; the test account ends it.
        QVERIFY(systemextensions::stopService(QStringLiteral("com.kestrelon.app.cameraextension"),
                                              SystemExtensionDirectories::standard()));
        Logger::setTestSink(nullptr);
    }

    void publicWidgetsReachTheCameraPrivateOnesTheHUD()
    {
        QTRY_VERIFY_WITH_TIMEOUT(supervisor().agentPID() > 0, 10000);
        // The camera came up after the agent's first configuration: it gets it once it is seen.
        QTRY_VERIFY_WITH_TIMEOUT(cameraWidgets().contains("shown"), 15000);
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
        QVERIFY(client);
        QVERIFY(client->startStream());
        std::optional<CameraDeviceClient::Frame> frame;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 15000) {
            frame = client->nextFrame(5s);
            if (frame && frame->image.pixel(2, 2) == qRgb(0xc0, 0x30, 0x90) &&
                isGreen(frame->image.pixel(insideCard(frame->image.size(), 0.5, 0.5))))
                break;
        }
        QVERIFY(frame);
        const QString saved =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("agent-link.png"));
        frame->image.save(saved);
        qInfo("camera frame: %s", qPrintable(saved));
        QVERIFY(isGreen(frame->image.pixel(insideCard(frame->image.size(), 0.5, 0.5))));
        QVERIFY(!isGreen(frame->image.pixel(insideCard(frame->image.size(), 0.05, 0.6))));
        QVERIFY(!isRed(frame->image.pixel(insideCard(frame->image.size(), 0.05, 0.05))));
        QCOMPARE(frame->image.pixel(2, 2), qRgb(0xc0, 0x30, 0x90)); // the camera picture underneath

        const QJsonArray published =
            QJsonDocument::fromJson(cameraWidgets()).object().value("widgets").toArray();
        QStringList publishedIDs;
        for (const QJsonValue& widget : published)
            publishedIDs << widget.toObject().value("id").toString();
        QCOMPARE(publishedIDs, (QStringList{"shown", "switched-off"}));

        QTRY_COMPARE(privateIDs(), QStringList{"own-screen"});
        QCOMPARE(std::optional(m_delegate->hud().currentLayout()), HudLayout::fromRawValue(QStringLiteral("freeform")));
    }

    void theAgentIsRestartedAndOnlyItIsServed()
    {
        const qint64 first = supervisor().agentPID();
        QVERIFY(first > 0);
        const int connections = count(QStringLiteral("Agent connected"));
        const int updates = m_delegate->hud().configurationCount();

        // Another program of this user queues up behind the agent's connection.
        const QByteArray path = QFile::encodeName(m_delegate->configListener().socketPath());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const QByteArray line =
            QJsonDocument(
                QJsonObject{{"widgets", QJsonArray{card("intruder", true, 0, 0, "public", "#FF0000")}}})
                .toJson(QJsonDocument::Compact) +
            "\n";
        QCOMPARE(::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL), ssize_t(line.size()));

        // The agent dies one second after its start: relaunched 3 s after that start, not sooner.
        m_clock.advance(1s);
        ::kill(pid_t(first), SIGKILL);
        QTRY_VERIFY(!alive(first));
        QTRY_VERIFY(count(QStringLiteral("Backoff")) >= 1);
        QCOMPARE(supervisor().agentPID(), qint64(0));

        // Meanwhile the waiting program is turned away unread, with one log line.
        QTRY_COMPARE(count(QStringLiteral("not the agent: uid %1 pid %2").arg(::geteuid()).arg(::getpid())),
                     1);
        char byte;
        QVERIFY(::read(fd, &byte, 1) <= 0);
        ::close(fd);

        m_clock.advance(1999ms);
        QCOMPARE(supervisor().agentPID(), qint64(0));
        m_clock.advance(1ms);
        QTRY_VERIFY(supervisor().agentPID() > 0);
        QVERIFY(supervisor().agentPID() != first);

        // The new agent is served and its configuration goes out as before.
        QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("Agent connected")), connections + 1, 10000);
        // At least once: a camera seen anew in the meantime re-sends the last configuration too.
        QTRY_VERIFY(m_delegate->hud().configurationCount() >= updates + 1);
        QCOMPARE(privateIDs(), QStringList{"own-screen"});
        QVERIFY(!cameraWidgets().contains("intruder"));
        QVERIFY(cameraWidgets().contains("shown"));
    }

    void terminatingStopsTheAgent()
    {
        const qint64 agent = supervisor().agentPID();
        QVERIFY(agent > 0);
        m_delegate->applicationWillTerminate();
        QVERIFY(!alive(agent)); // already gone when termination returns
        QCOMPARE(supervisor().agentPID(), qint64(0));
        m_clock.advance(10s);
        QCOMPARE(supervisor().agentPID(), qint64(0));
    }

    // A launch from a sign-in link restarts the agent the launch has just started, so the new one
    // waits out the back-off: the pre-flight check of that moment is no agent fault, and the agent
    // runs once the back-off is over.
    void aSignInAtLaunchIsNoAgentFault()
    {
        m_delegate.reset();
        m_delegate = makeDelegate();
        m_delegate->setLaunchURLs({QStringLiteral("kestrelon://auth?token=signed-in-at-launch")});
        const int backoffs = count(QStringLiteral("Backoff"));
        m_delegate->applicationDidFinishLaunching();
        QTRY_VERIFY(count(QStringLiteral("Backoff")) > backoffs);
        QTRY_COMPARE(supervisor().agentPID(), qint64(0));

        // What start-up runs 3 s after the launch, here while the new agent still waits.
        const int errors = count(QStringLiteral("Pre-flight error: Agent process"));
        const int restarting =
            count(QStringLiteral("Pre-flight warning: Agent process (agent.running) — Restarting."));
        QVERIFY(m_delegate->preflightCheck);
        m_delegate->preflightCheck();
        QCOMPARE(count(QStringLiteral("Pre-flight error: Agent process")), errors);
        QCOMPARE(count(QStringLiteral("Pre-flight warning: Agent process (agent.running) — Restarting.")),
                 restarting + 1);

        m_clock.advance(AgentSupervisor::restartBackoff);
        QTRY_VERIFY(supervisor().agentPID() > 0);
        QVERIFY(!supervisor().isRestarting());
        m_delegate->applicationWillTerminate();
    }
};

QTEST_MAIN(AgentLinkTest)
#include "tst_agent_link.moc"
