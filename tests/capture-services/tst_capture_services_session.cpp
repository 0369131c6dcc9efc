// The capture services end to end on the session's X server: the real camera extension dials
// them, they are started from their registered launch agents, capture x11-window peers and the
// display, and the consumer sees the result in the camera frames.
#include "ExtensionProcess.h"
#include "PiPSurfaceProtocol.h"
#include "SharedProtocol.h"
#include "X11WindowPeer.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/AtomicFile.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "screen/ScreenBackend.h"
#include "services/LaunchAgent.h"
#include "services/ServiceConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <future>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// A coloured window of the peer program.
class Window : public X11WindowPeer
{
public:
    // The title is the one that pipWindow writes into the sentinel and that the desk mode test
    // looks for in the service's log.
    Window(const QRect& geometry, const QString& colour)
        : X11WindowPeer(QStringLiteral(X11_WINDOW_PEER), QStringLiteral("capture peer"), geometry, colour)
    {
    }
    quint32 id() const { return window(); }
};

const QRgb kRed = qRgb(0xff, 0, 0);
const QRgb kBlue = qRgb(0, 0, 0xff);
const QRgb kSyntheticMarker = 0xffc03090;

// Compares red, green and blue one by one and ignores alpha. The wide default leaves room for
// scaling and colour conversion on the way to the frame; the checks for black pass a narrow 4.
bool near(QRgb a, QRgb b, int tolerance = 40)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The file is replaced atomically because a running service may read it at any moment, and a
// half-written one would count as disabled. A failing QVERIFY only leaves this helper; the calling
// test runs on.
void writeSentinel(const char* fileName, const QJsonObject& object)
{
    const QString container = *kestrelonAppGroupContainerURL();
    QVERIFY(paths::ensurePrivateDirectory(container));
    QVERIFY(writeFileAtomically(container + QLatin1Char('/') + QLatin1String(fileName),
                                QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

QString sentinelPath(const char* fileName)
{
    return *kestrelonAppGroupContainerURL() + QLatin1Char('/') + QLatin1String(fileName);
}

QString logText(const QString& executable)
{
    // Gives an empty text while there is no log, so callers can simply ask again until a line
    // appears.
    QFile f(paths::stateDirectory() + QStringLiteral("/logs/") + executable + QStringLiteral(".log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The pid of the service's latest start, from its own log.
pid_t startedPid(const QString& executable, const QString& name)
{
    // The last match wins, as the same log can hold several starts. With no start logged the
    // result is 0, which callers check for or compare against.
    const QRegularExpression pattern(name + QStringLiteral(" starting pid=(\\d+)"));
    pid_t pid = 0;
    auto it = pattern.globalMatch(logText(executable));
    while (it.hasNext())
        pid = it.next().captured(1).toInt();
    return pid;
}

// The services are started detached; as the subreaper this test collects their exit status.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    // With WNOHANG, waitpid gives 0 while the process runs, its pid once it has ended and -1 if it
    // is not a child of this test, which ends the wait at once. Death by signal is reported as 128
    // plus its number, 139 for a segmentation fault, so a crash can't pass for the orderly 0.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout.count()) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return std::nullopt;
        // qWait keeps the event loop running, which a plain sleep would not.
        QTest::qWait(20);
    }
    return std::nullopt;
}

bool isAlive(pid_t pid)
{
    // A result of 0 means a child that is still running. If it has ended, this call collects its
    // status, and a later waitForExit for the same pid finds nothing.
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

QByteArray pipDirective(bool enabled)
{
    // Half of a 1280 wide frame is 640, and 16:9 makes it 360 high. In the bottom-right corner at
    // (624, 344) that leaves a margin of 16 pixels on the right and below, which is where kInset
    // comes from.
    return QJsonDocument(QJsonObject{{QStringLiteral("enabled"), enabled},
                                     {QStringLiteral("width"), 640},
                                     {QStringLiteral("height"), 360},
                                     {QStringLiteral("size_percent"), 50},
                                     {QStringLiteral("corner"), QStringLiteral("bottomRight")},
                                     {QStringLiteral("x_fraction"), 0},
                                     {QStringLiteral("y_fraction"), 0}})
        .toJson(QJsonDocument::Compact);
}

QByteArray deskDirective(bool enabled)
{
    // Switched off, the directive carries a size of 0 × 0 and no face circle.
    return QJsonDocument(QJsonObject{{QStringLiteral("enabled"), enabled},
                                     {QStringLiteral("surface_id"), 0},
                                     {QStringLiteral("width"), enabled ? 1920 : 0},
                                     {QStringLiteral("height"), enabled ? 1080 : 0},
                                     {QStringLiteral("face_overlay"), enabled},
                                     {QStringLiteral("face_corner"), QStringLiteral("bottomRight")},
                                     {QStringLiteral("face_size"), QStringLiteral("medium")}})
        .toJson(QJsonDocument::Compact);
}

QJsonObject pipWindow(quint32 id)
{
    // JSON numbers are doubles, and a double holds each 32-bit id exactly.
    return {{QStringLiteral("enabled"), true},
            {QStringLiteral("source"), QStringLiteral("window")},
            {QStringLiteral("window_id"), double(id)},
            {QStringLiteral("window_title"), QStringLiteral("capture peer")}};
}

// The 50 % inset in the bottom-right corner of a 1280 × 720 frame: 640 × 360 at (624, 344).
const QRect kInset(624, 344, 640, 360);

} // namespace

class CaptureServicesSessionTest : public QObject
{
    Q_OBJECT
    // Short: socket paths have to fit in 108 bytes.
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/kcs-XXXXXX")};
    // Members are destroyed in reverse order: first the client, then the extension, and last the
    // folder that holds their sockets and logs. stopCamera keeps to the same order.
    std::unique_ptr<ExtensionProcess> m_extension;
    std::unique_ptr<CameraDeviceClient> m_client;

    // Waits for a frame that satisfies test; the elapsed time when one came.
    std::optional<qint64> waitForFrame(const std::function<bool(const QImage&)>& test,
                                       std::chrono::milliseconds timeout, QImage* last = nullptr)
    {
        // The time runs from the call, so a caller that has just written a sentinel measures the
        // whole way from the file to the frame. One nextFrame may block for 500 ms, so the wait
        // can overrun its limit by that much. The last frame is handed out even when the test
        // never held, for the failure message.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeout.count()) {
            auto frame = m_client->nextFrame(500ms);
            if (!frame)
                continue;
            if (last)
                *last = frame->image;
            if (test(frame->image))
                return timer.elapsed();
        }
        return std::nullopt;
    }

    bool setProperty(const char* selector, const QByteArray& payload)
    {
        QString error;
        const bool ok = m_client->setProperty(PropertyAddress{QLatin1String(selector)}, payload, &error);
        if (!ok)
            qWarning("%s", qPrintable(error));
        return ok;
    }

    void startCamera()
    {
        // The device has to be there before a client can connect, and the stream has to run before
        // frames come. Waiting for the marker pixel proves that plain camera frames arrive before
        // a test changes anything. A failed check only leaves this function, so each caller asks
        // currentTestFailed() and returns.
        m_extension = std::make_unique<ExtensionProcess>(QStringLiteral("synthetic"));
        QVERIFY(m_extension->waitForDevice());
        m_client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
        QVERIFY(m_client);
        QVERIFY(m_client->startStream());
        QVERIFY(waitForFrame([](const QImage& f) { return f.pixel(2, 2) == kSyntheticMarker; }, 10s));
    }

    void stopCamera()
    {
        // The client goes first, while the extension it is connected to still runs.
        m_client.reset();
        m_extension.reset();
    }

private slots:
    void initTestCase()
    {
        // Skipping here skips every test of the class.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the X server of tests/env/session");
        // Private folders, inherited by the extension and by the services it starts.
        for (const auto& [name, folder] :
             {std::pair{"XDG_RUNTIME_DIR", "run"}, std::pair{"XDG_DATA_HOME", "data"},
              std::pair{"XDG_CONFIG_HOME", "cfg"}, std::pair{"XDG_STATE_HOME", "state"}}) {
            // Set before anything is registered or started, because child processes take over the
            // environment as it is when they start.
            const QString path = m_home.filePath(QLatin1String(folder));
            QVERIFY(paths::ensurePrivateDirectory(path));
            qputenv(name, QFile::encodeName(path));
        }
        // Orphaned descendants are now handed to this process instead of init. Without it waitpid
        // would not know the detached services, and waitForExit would return nothing for them.
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        QString error;
        QVERIFY2(registerLaunchAgent(QStringLiteral("PiPModeAgent"), &error), qPrintable(error));
        QVERIFY2(registerLaunchAgent(QStringLiteral("DeskModeAgent"), &error), qPrintable(error));
    }

    // Also runs after a failed check, so no extension is left over for the next test.
    void cleanup() { stopCamera(); }

    void pictureInPictureFollowsTheSentinel()
    {
        // The windows don't overlap: red covers x from 100 to 500, blue from 700 to 1100. Each can
        // be seen whole in the region and display captures.
        Window red(QRect(100, 100, 400, 300), QStringLiteral("ff0000"));
        Window blue(QRect(700, 150, 400, 300), QStringLiteral("0000ff"));
        QVERIFY(red.id() && blue.id());
        // Written before the inset is switched on, so the service finds an enabled sentinel when
        // it starts.
        writeSentinel(kestrelonPiPModeSentinelFileName, pipWindow(red.id()));
        startCamera();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(setProperty("pipc", pipDirective(true)));

        // 400 × 300 fills the 640 × 360 surface's height: 480 × 360 at x = 80, then the 50 % inset.
        const QPoint insetCentre = kInset.center();
        QImage last;
        QVERIFY2(waitForFrame([&](const QImage& f) { return near(f.pixel(insetCentre), kRed); }, 10s, &last),
                 qPrintable(QStringLiteral("inset centre %1").arg(last.pixel(insetCentre), 8, 16)));
        // Read only now: a frame with the window's colour proves that the service is up and has
        // logged its start.
        const pid_t pid = startedPid(QStringLiteral("insetcaster"), QStringLiteral("Insetcaster"));
        QVERIFY(pid > 0);
        QImage frame = last;
        QCOMPARE(frame.pixel(2, 2), kSyntheticMarker); // the camera around it
        // The inset shows the surface at its own size, so column 40 falls into the left bar, which
        // covers columns 0 to 79.
        QVERIFY(
            near(frame.pixel(kInset.left() + 40, kInset.center().y()), qRgb(0, 0, 0), 4)); // the surface bar
        // Ten pixels left of the inset the camera picture must go on.
        QVERIFY(!near(frame.pixel(kInset.left() - 10, kInset.center().y()), kRed));

        // Another window: swapped in place, within a second.
        writeSentinel(kestrelonPiPModeSentinelFileName, pipWindow(blue.id()));
        // The limit is longer than the second that is demanded, so a slow change fails in the
        // second check, which prints how long it took.
        auto took = waitForFrame([&](const QImage& f) { return near(f.pixel(insetCentre), kBlue); }, 5s);
        QVERIFY(took);
        QVERIFY2(*took < 1000, qPrintable(QString::number(*took)));
        // The picture alone would look the same after a restart; the log line shows that the
        // running stream was switched over.
        QVERIFY(logText(QStringLiteral("insetcaster"))
                    .contains(QStringLiteral("in-place filter swap → window id=%1").arg(blue.id())));

        // A region of the display over the red window: the stream restarts on it, within a second.
        const quint32 display = openScreenBackend()->mainDisplayID();
        writeSentinel(kestrelonPiPModeSentinelFileName,
                      {{QStringLiteral("enabled"), true},
                       {QStringLiteral("source"), QStringLiteral("region")},
                       {QStringLiteral("region_x"), 150},
                       {QStringLiteral("region_y"), 150},
                       {QStringLiteral("region_width"), 320},
                       {QStringLiteral("region_height"), 180},
                       {QStringLiteral("region_display_id"), double(display)}});
        // The inset was blue until now, so red can only come from the new region.
        took = waitForFrame([&](const QImage& f) { return near(f.pixel(insetCentre), kRed); }, 5s, &last);
        QVERIFY(took);
        QVERIFY2(*took < 1000, qPrintable(QString::number(*took)));
        // A 16:9 region fills the whole inset: no bars.
        QVERIFY(near(last.pixel(kInset.left() + 8, kInset.center().y()), kRed));
        // Unlike the change of window, this one has to log a new start of the capture.
        QVERIFY(logText(QStringLiteral("insetcaster"))
                    .contains(QStringLiteral("screen capture started — region 320×180 at (150,150)")));

        // Turning it off in the sentinel ends the service in order.
        writeSentinel(kestrelonPiPModeSentinelFileName, {{QStringLiteral("enabled"), false}});
        // The pid was taken before both changes, so this also shows that one process served the
        // window, the other window and the region.
        QCOMPARE(waitForExit(pid, 5s), std::optional<int>(0));
        QVERIFY(
            logText(QStringLiteral("insetcaster")).contains(QStringLiteral("sentinel flipped to disabled")));
    }

    void deskModeSendsTheWindowAndTheDisplayWithTheFaceCircle()
    {
        Window red(QRect(100, 100, 400, 300), QStringLiteral("ff0000"));
        Window blue(QRect(700, 150, 400, 300), QStringLiteral("0000ff"));
        QVERIFY(red.id() && blue.id());
        // Only the window id is given here, without a title.
        writeSentinel(kestrelonDeskModeSentinelFileName,
                      {{QStringLiteral("enabled"), true},
                       {QStringLiteral("source"), QStringLiteral("window")},
                       {QStringLiteral("window_id"), double(red.id())}});
        startCamera();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(setProperty("splt", deskDirective(true)));

        // The window fills the 1920 × 1080 picture's height (1440 × 1080 at x = 240); in the 720p
        // frame that is 960 × 720 at x = 160, black bars beside it, the face circle bottom right.
        const QPointF circleCentre(1280 - 21.6 - 72, 720 - 21.6 - 72);
        QImage last;
        // Without a circle its centre, rounded to (1186, 626), would show the black bar to the
        // right of the window, which ends at x = 1120. Neither black nor red there therefore means
        // a face was drawn. (60, 360) lies in the left bar, which covers x from 0 to 159.
        auto windowWithCircle = [&](const QImage& f) {
            const QRgb face = f.pixel(circleCentre.toPoint());
            return near(f.pixel(640, 360), kRed) && near(f.pixel(60, 360), qRgb(0, 0, 0), 4) &&
                   qAlpha(face) == 255 && !near(face, qRgb(0, 0, 0), 30) && !near(face, kRed);
        };
        QVERIFY2(waitForFrame(windowWithCircle, 10s, &last),
                 qPrintable(QStringLiteral("centre %1 face %2")
                                .arg(last.pixel(640, 360), 8, 16)
                                .arg(last.pixel(circleCentre.toPoint()), 8, 16)));
        // Outside the circle's disc, in its bounding square, the bar stays black.
        QVERIFY(near(last.pixel(QPoint(1256, 556)), qRgb(0, 0, 0), 4));
        const pid_t pid = startedPid(QStringLiteral("tablecaster"), QStringLiteral("Tablecaster"));
        QVERIFY(pid > 0);
        QCOMPARE(last.pixel(2, 2) == kSyntheticMarker, false); // the desk picture, not the camera

        // The whole display, swapped in place: both windows where they are on the 1366 × 768
        // screen (× 1280 / 1366).
        writeSentinel(
            kestrelonDeskModeSentinelFileName,
            {{QStringLiteral("enabled"), true}, {QStringLiteral("source"), QStringLiteral("wholeDesktop")}});
        // Divided by 1280 / 1366, the two points are (213, 178) and (854, 267) on the screen,
        // inside the red and the blue window. The picture before had red at (800, 250) too, so it
        // can't pass for the desktop. The face circle must have stayed through the change.
        auto desktop = [&](const QImage& f) {
            return near(f.pixel(200, 167), kRed) && near(f.pixel(800, 250), kBlue) &&
                   !near(f.pixel(circleCentre.toPoint()), qRgb(0, 0, 0), 30);
        };
        QVERIFY2(
            waitForFrame(desktop, 5s, &last),
            qPrintable(
                QStringLiteral("%1 %2").arg(last.pixel(200, 167), 8, 16).arg(last.pixel(800, 250), 8, 16)));
        QVERIFY(logText(QStringLiteral("tablecaster"))
                    .contains(QStringLiteral("in-place filter swap → wholeDesktop")));
        QVERIFY(!logText(QStringLiteral("tablecaster"))
                     .contains(QStringLiteral("capture peer"))); // no titles logged

        writeSentinel(kestrelonDeskModeSentinelFileName, {{QStringLiteral("enabled"), false}});
        // The process that began with the window has to be the one that ends, since its pid was
        // read before the change to the display.
        QCOMPARE(waitForExit(pid, 5s), std::optional<int>(0));
    }

    void closedWindowFreezesTheInsetAndBadSentinelsEndTheService_data()
    {
        QTest::addColumn<QString>("fault");
        // The rows differ only in how the sentinel is spoilt at the end; each one starts its own
        // camera and service.
        QTest::newRow("malformed") << "malformed";
        QTest::newRow("json array") << "array";
        QTest::newRow("missing") << "missing";
        QTest::newRow("symbolic link") << "symlink";
    }
    void closedWindowFreezesTheInsetAndBadSentinelsEndTheService()
    {
        QFETCH(QString, fault);
        // Held by pointer so that the peer program can be ended in the middle of the test.
        auto red = std::make_unique<Window>(QRect(100, 100, 400, 300), QStringLiteral("ff0000"));
        QVERIFY(red->id());
        writeSentinel(kestrelonPiPModeSentinelFileName, pipWindow(red->id()));
        startCamera();
        if (QTest::currentTestFailed())
            return;
        // The log still holds the starts of earlier tests and rows. A pid that differs from this
        // one proves that a new service was started.
        const pid_t before = startedPid(QStringLiteral("insetcaster"), QStringLiteral("Insetcaster"));
        QVERIFY(setProperty("pipc", pipDirective(true)));
        QVERIFY(waitForFrame([&](const QImage& f) { return near(f.pixel(kInset.center()), kRed); }, 10s));
        const pid_t pid = startedPid(QStringLiteral("insetcaster"), QStringLiteral("Insetcaster"));
        QVERIFY(pid > 0 && pid != before);

        // The window goes away: the stream stops, the inset holds its last picture, nothing crashes.
        QVERIFY(red->send("destroy"));
        QTRY_VERIFY_WITH_TIMEOUT(logText(QStringLiteral("insetcaster"))
                                     .contains(QStringLiteral("screen capture stopped with error")),
                                 5000);
        red.reset();
        // Ten frames in a row must keep the red centre: the camera goes on sending, with the last
        // picture in the inset.
        for (int i = 0; i < 10; ++i) {
            auto frame = m_client->nextFrame(2s);
            QVERIFY(frame);
            QVERIFY(near(frame->image.pixel(kInset.center()), kRed));
        }
        // Checked before the sentinel is spoilt, so the exit below can't have come from the closed
        // window.
        QVERIFY(isAlive(pid));

        // A sentinel the service cannot trust reads as disabled: an orderly exit.
        const QString path = sentinelPath(kestrelonPiPModeSentinelFileName);
        if (fault == u"malformed") {
            QVERIFY(writeFileAtomically(path, "{\"enabled\": tru"));
        } else if (fault == u"array") {
            // The object inside the array is enabled, so a reader that unpacked it would keep the
            // service running.
            QVERIFY(writeFileAtomically(path, "[{\"enabled\": true}]"));
        } else if (fault == u"missing") {
            QVERIFY(QFile::remove(path));
        } else {
            // An enabled sentinel elsewhere, linked in place of the real one, is not followed.
            const QString elsewhere = m_home.filePath(QStringLiteral("elsewhere.json"));
            QVERIFY(writeFileAtomically(elsewhere, QJsonDocument(pipWindow(1)).toJson()));
            // The link is made under another name and renamed over the sentinel in one step.
            // Removing the sentinel first would leave a moment without a file, which ends the
            // service too and would hide whether the link was followed. rename moves the link
            // itself, not its target.
            const QString link = path + QStringLiteral(".link");
            QVERIFY(QFile::link(elsewhere, link));
            QCOMPARE(::rename(QFile::encodeName(link).constData(), QFile::encodeName(path).constData()), 0);
        }
        QCOMPARE(waitForExit(pid, 5s), std::optional<int>(0));
        // Takes away the spoilt file or the link, so the next row begins without a sentinel.
        QFile::remove(path);
    }

    void aPeerThatIsNotTheCameraExtensionIsRefused()
    {
        Window red(QRect(100, 100, 400, 300), QStringLiteral("ff0000"));
        // The sentinel is valid and enabled, so the refusal can't be put down to it.
        writeSentinel(kestrelonPiPModeSentinelFileName, pipWindow(red.id()));
        const pid_t before = startedPid(QStringLiteral("insetcaster"), QStringLiteral("Insetcaster"));
        // This test dials the service itself: the service starts, then refuses it.
        SerialQueue queue(QStringLiteral("com.kestrelon.test.dialer"));
        ServiceConnectionOptions options;
        // The dialling side checks the service's program as well. Naming the right one leaves the
        // service's own check as the one that can refuse.
        options.allowedServiceExecutables = {paths::applicationExecutableDirectory() +
                                             QStringLiteral("/insetcaster")};
        auto connection =
            ServiceConnection::create(QLatin1String(kestrelonPiPModeXPCServiceName), queue, options);
        // Shared because both callbacks need the promise and it can't be copied; it also stays
        // alive for a callback that comes after this function has returned.
        auto result = std::make_shared<std::promise<bool>>();
        queue.async([&, result] {
            fetchSurface(
                *connection, PiPSurfaceProtocol,
                [result](std::shared_ptr<const SharedSurface> s) { result->set_value(s != nullptr); },
                [result](const ServiceError&) { result->set_value(false); });
        });
        auto future = result->get_future();
        // Waiting with a limit comes first, since get() alone would block for ever if neither
        // callback ran.
        QCOMPARE(future.wait_for(10s), std::future_status::ready);
        QCOMPARE(future.get(), false);
        QTRY_VERIFY(startedPid(QStringLiteral("insetcaster"), QStringLiteral("Insetcaster")) != before);
        const pid_t pid = startedPid(QStringLiteral("insetcaster"), QStringLiteral("Insetcaster"));
        // The line must name this test's own pid, so another refused peer would not satisfy it.
        QTRY_VERIFY(logText(QStringLiteral("insetcaster"))
                        .contains(QStringLiteral("refusing connection from pid=%1").arg(::getpid())));
        // Done on the connection's own queue, and sync returns only once it has happened, so
        // nothing of this connection is left when the camera dials.
        queue.sync([&] { connection->invalidate(); });
        // The refused peer left no mark: the service still serves the camera extension.
        QTest::qWait(300);
        // The pause gives a service that would quit over the refusal the time to do so.
        QVERIFY(isAlive(pid));
        startCamera();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(setProperty("pipc", pipDirective(true)));
        QVERIFY(waitForFrame([&](const QImage& f) { return near(f.pixel(kInset.center()), kRed); }, 10s));
        // The same pid as before: the camera was served by the process that refused this test, not
        // by a new one.
        QCOMPARE(startedPid(QStringLiteral("insetcaster"), QStringLiteral("Insetcaster")), pid);
        // This time the sentinel stays enabled and the camera's directive is switched off, which
        // must end the service in order as well.
        QVERIFY(setProperty("pipc", pipDirective(false)));
        QCOMPARE(waitForExit(pid, 5s), std::optional<int>(0));
    }
};

// The windows belong to the peer program and the frames are plain images, so the test itself gets
// by without a GUI application.
QTEST_GUILESS_MAIN(CaptureServicesSessionTest)
#include "tst_capture_services_session.moc"
