// Tablecaster's service in process on a scripted screen and a manual clock, and both executables'
// exit when their surface cannot be made.
#include "CaptureTestSupport.h"
#include "TablecasterService.h"
#include "core/Paths.h"
#include "screen/FakeScreenBackend.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// One opaque colour for each source: red for window 10, blue for window 20, grey for the display.
// An untouched surface reads 0, which equals none of them.
const QRgb kRed = qRgb(0xff, 0, 0);
const QRgb kBlue = qRgb(0, 0, 0xff);
const QRgb kGrey = qRgb(0x80, 0x80, 0x80);

ShareableWindow window(quint32 id, QSize size)
{
    ShareableWindow w;
    w.windowID = id;
    // The tests search the log for this phrase to notice a window title that leaks into it.
    w.title = QStringLiteral("private title %1").arg(id);
    w.frame = QRect(QPoint(50, 50), size);
    w.isOnScreen = true;
    return w;
}

// Without an id the key is left out altogether, which is not the same as an id of 0: the service
// captures the display in the first case and nothing in the second.
QJsonObject deskSentinel(const QString& source, std::optional<quint32> id = std::nullopt)
{
    QJsonObject o{{QStringLiteral("enabled"), true}, {QStringLiteral("source"), source}};
    if (id)
        o.insert(QStringLiteral("window_id"), double(*id));
    return o;
}

// Holds the service together with the scripted screen, the manual clock and the recorded exit
// status it works against, all in the test process.
class Harness
{
public:
    explicit Harness(std::shared_ptr<ScreenBackend> backend = {})
    {
        screen->setDisplay({1, QRect(0, 0, 1920, 1080)}, QColor(kGrey));
        screen->setWindow(window(10, QSize(400, 300)), QColor(kRed));
        screen->setWindow(window(20, QSize(1920, 1080)), QColor(kBlue));
        CaptureServiceEnvironment env;
        env.screen = backend ? backend : std::shared_ptr<ScreenBackend>(screen);
        env.clock = &clock;
        env.listenerOptions.allowedCallerExecutables = {QCoreApplication::applicationFilePath()};
        env.exit = [this](int status) { exitStatus = status; };
        service = std::make_unique<TablecasterService>(env);
    }
    // Writes the sentinel and reads it back through the service's own reader, so parsing is part
    // of each start. It returns nothing because QVERIFY leaves the function with a plain return.
    void start(const QJsonObject& sentinel)
    {
        QVERIFY(writeSentinel(kestrelonDeskModeSentinelFileName, sentinel));
        service->start(readDeskModeSentinel(log.logger));
        service->drain();
        // Moves no time, but lets the work that starting has made due run, so the first frame is
        // on the surface when start returns.
        step(0ms);
    }
    void step(std::chrono::milliseconds by)
    {
        clock.advance(by);
        service->drain();
        // A second round without moving time, for whatever the work just drained made due at the
        // current moment.
        clock.advance(0ms);
        service->drain();
    }
    // (960, 540) is the middle of the 1920×1080 surface, which a centred picture covers whatever
    // its shape.
    QRgb centre() const { return service->frameBuffer().surface()->image().pixel(960, 540); }

    // Adds a logger to the recorder because the sentinel is read before the service starts. As the
    // base class, the recorder is constructed before the logger and destroyed after it.
    struct : LogRecorder
    {
        Logger logger{QStringLiteral("com.kestrelon.app.tablecaster"), QStringLiteral("main")};
    } log;
    std::shared_ptr<FakeScreenBackend> screen = std::make_shared<FakeScreenBackend>();
    ManualClock clock;
    std::atomic<int> exitStatus{-1};
    // Last member, so destroyed first: the service points to the clock and its exit callback
    // writes to exitStatus.
    std::unique_ptr<TablecasterService> service;
};

} // namespace

// Sentinels are written to the real file and noticed after a 150 ms step; another 40 ms brings the
// first frame of a new source.
class TablecasterServiceTest : public QObject
{
    Q_OBJECT
    PrivateFolders m_folders;

private slots:
    // The data rows and tests share one sentinel path, so each has to leave it empty for the next.
    void cleanup() { QFile::remove(sentinelPath(kestrelonDeskModeSentinelFileName)); }

    void sourcesAndTheirCursor_data()
    {
        QTest::addColumn<QJsonObject>("sentinel");
        // Stored as an int, so the enum needs no metatype declaration to serve as a column.
        QTest::addColumn<int>("kind"); // ContentFilter::Kind
        QTest::addColumn<bool>("cursor");
        QTest::addColumn<QRgb>("centre");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("window") << deskSentinel(QStringLiteral("window"), 10u)
                                << int(ContentFilter::Kind::Window) << false << kRed << "filter=window id=10";
        // The picture and the cursor are decided separately. With no number the display is
        // captured, but the source still says "window", so the cursor stays hidden.
        QTest::newRow("window without a number: the display, cursor hidden")
            << deskSentinel(QStringLiteral("window")) << int(ContentFilter::Kind::Display) << false << kGrey
            << "filter=wholeDesktop 1920×1080";
        QTest::newRow("whole desktop")
            << deskSentinel(QStringLiteral("wholeDesktop")) << int(ContentFilter::Kind::Display) << true
            << kGrey << "screen capture started — 1920×1080 @ 30fps";
        // A source that is not recognised counts as the whole desktop, cursor included, and the
        // window number beside it is ignored.
        QTest::newRow("unknown source: the display with the cursor")
            << deskSentinel(QStringLiteral("everything"), 10u) << int(ContentFilter::Kind::Display) << true
            << kGrey << "filter=wholeDesktop";
    }
    void sourcesAndTheirCursor()
    {
        QFETCH(QJsonObject, sentinel);
        QFETCH(int, kind);
        QFETCH(bool, cursor);
        QFETCH(QRgb, centre);
        QFETCH(QString, logLine);
        Harness h;
        h.start(sentinel);
        const auto filter = h.service->streamFilter();
        QVERIFY(filter);
        QCOMPARE(int(filter->kind()), kind);
        QCOMPARE(h.service->streamShowsCursor(), cursor);
        QCOMPARE(h.centre(), centre);
        QVERIFY2(h.log.contains(logLine), qPrintable(h.log.lines().join(u'\n')));
        QVERIFY(!h.log.contains(QStringLiteral("private title")));
    }

    void changesSwapInPlaceAndKeepTheCursorSetting()
    {
        Harness h;
        h.start(deskSentinel(QStringLiteral("window"), 10u));
        h.log.clear();
        QJsonObject retitled = deskSentinel(QStringLiteral("window"), 10u);
        retitled.insert(QStringLiteral("window_title"), QStringLiteral("renamed"));
        QVERIFY(writeSentinel(kestrelonDeskModeSentinelFileName, retitled));
        h.step(150ms);
        // The log was cleared after the start, so an empty one shows that the rewritten file
        // caused no logged reaction, not even a swap to the same window.
        QVERIFY(h.log.lines().isEmpty()); // a title alone changes nothing

        QVERIFY(
            writeSentinel(kestrelonDeskModeSentinelFileName, deskSentinel(QStringLiteral("window"), 20u)));
        h.step(150ms);
        h.step(40ms);
        QVERIFY(h.log.contains(QStringLiteral("sentinel source changed: window → window")));
        QVERIFY(h.log.contains(QStringLiteral("in-place filter swap → window id=20")));
        QCOMPARE(h.centre(), kBlue);

        QVERIFY(
            writeSentinel(kestrelonDeskModeSentinelFileName, deskSentinel(QStringLiteral("wholeDesktop"))));
        h.step(150ms);
        h.step(40ms);
        QVERIFY(h.log.contains(QStringLiteral("in-place filter swap → wholeDesktop")));
        QCOMPARE(int(h.service->streamFilter()->kind()), int(ContentFilter::Kind::Display));
        // A service started on the whole desktop shows the cursor. Here the stream was started for
        // a window, and swapping the filter leaves that setting alone.
        QVERIFY(!h.service->streamShowsCursor()); // as set for the window the stream started with
        QCOMPARE(h.centre(), kGrey);

        // A window that is gone: the display stays.
        QVERIFY(
            writeSentinel(kestrelonDeskModeSentinelFileName, deskSentinel(QStringLiteral("window"), 77u)));
        h.step(150ms);
        QVERIFY(h.log.contains(QStringLiteral("reconfigureContentFilter: window id=77 gone")));
        // A swap to a missing window is dropped and the running stream keeps its filter, whereas a
        // missing window at the start leaves the service with no stream.
        QCOMPARE(int(h.service->streamFilter()->kind()), int(ContentFilter::Kind::Display));
    }

    void windowNumberZeroLeavesTheServiceWithoutCapture()
    {
        Harness h;
        // Zero is a number that was given, so it is looked up like any other window and not found.
        // It does not lead to the display as a missing number does.
        h.start(deskSentinel(QStringLiteral("window"), 0u));
        QVERIFY(h.log.contains(QStringLiteral("window id=0 is not on screen; window may have closed since "
                                              "pick. Falling back to disabled mode.")));
        QVERIFY(!h.service->streamFilter());
        h.step(500ms);
        QCOMPARE(h.centre(), 0u); // the allocated zero bytes, nothing drawn in place of the capture
        QVERIFY(
            writeSentinel(kestrelonDeskModeSentinelFileName, deskSentinel(QStringLiteral("window"), 10u)));
        h.step(150ms);
        // Changes are applied by swapping the filter of a running stream. With no stream there is
        // nothing to swap, so even the existing window 10 does not start a capture.
        QVERIFY(h.log.contains(QStringLiteral("reconfigureContentFilter: no active stream")));
        QVERIFY(!h.service->streamFilter());
        QVERIFY(writeSentinel(kestrelonDeskModeSentinelFileName,
                              QJsonObject{{QStringLiteral("enabled"), false}}));
        h.step(150ms);
        // The sentinel is still being watched without a capture, so disabling it ends the service
        // normally.
        QCOMPARE(h.exitStatus.load(), 0);
    }

    void notAnObjectWhileRunningEndsTheService()
    {
        Harness h;
        h.start(deskSentinel(QStringLiteral("wholeDesktop")));
        // Valid JSON, but an array and not an object, which the reader reports as a failed parse.
        QVERIFY(writeSentinelBytes(kestrelonDeskModeSentinelFileName, "[true]"));
        h.step(150ms);
        const QStringList lines = h.log.lines();
        const auto parse = lines.indexOf(QStringLiteral("sentinel JSON parse failed; treating as disabled"));
        QVERIFY(parse >= 0);
        // indexOf on a string list compares whole lines, and parse + 1 demands that the shutdown
        // line comes directly after the parse failure, with nothing logged in between.
        QCOMPARE(lines.indexOf(QStringLiteral("sentinel flipped to disabled — shutting down")), parse + 1);
        QCOMPARE(h.exitStatus.load(), 0);
    }

    // An empty sentinel means that no file is written, which is how the programs come to start in
    // listener-only mode.
    void executablesExitWithOneWithoutASurface_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("sentinel");
        QTest::newRow("insetcaster, listener only") << "insetcaster" << QByteArray();
        QTest::newRow("insetcaster, full")
            << "insetcaster" << QByteArray(R"({"enabled":true,"source":"window","window_id":5})");
        QTest::newRow("tablecaster, listener only") << "tablecaster" << QByteArray();
        QTest::newRow("tablecaster, full")
            << "tablecaster" << QByteArray(R"({"enabled":true,"source":"wholeDesktop"})");
    }
    void executablesExitWithOneWithoutASurface()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, sentinel);
        const char* file =
            program == u"insetcaster" ? kestrelonPiPModeSentinelFileName : kestrelonDeskModeSentinelFileName;
        // Clears any earlier file, since one left over would turn a listener-only row into a full
        // start.
        QFile::remove(sentinelPath(file));
        if (!sentinel.isEmpty())
            QVERIFY(writeSentinelBytes(file, sentinel));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set for the child process alone, so the test's own environment needs no restoring.
        env.insert(QStringLiteral("KESTRELON_TEST_FAIL_SURFACE_ALLOCATION"), QStringLiteral("1"));
        process.setProcessEnvironment(env);
        // Joins both output streams, so the log line is found whichever of them it is written to.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(paths::applicationExecutableDirectory() + QLatin1Char('/') + program, {});
        // A service that got its surface would keep running, so reaching the ten-second limit
        // counts as a failure too.
        QVERIFY(process.waitForFinished(10000));
        const QByteArray output = process.readAll();
        // Checked first because an exit code means something only if the process did not crash.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(output.contains("frame buffer allocation failed — exiting"), output.constData());
        // The surface must be tried before the listener starts, or a client could connect to a
        // service with nothing to hand out.
        QVERIFY(!output.contains("listening as service"));
        QFile::remove(sentinelPath(file));
    }

    void waylandSessionRunsWithoutCapture()
    {
        // DISPLAY is put back as soon as the backend is open, before the service starts: the
        // backend has settled on its session type by then.
        const QByteArray display = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        qputenv("WAYLAND_DISPLAY", "wayland-0");
        Harness h(openScreenBackend());
        qunsetenv("WAYLAND_DISPLAY");
        if (!display.isEmpty())
            qputenv("DISPLAY", display);
        h.start(deskSentinel(QStringLiteral("wholeDesktop")));
        QVERIFY(h.log.contains(
            QStringLiteral("listing the screen's windows failed: Screen capture needs an X11 session")));
        QVERIFY(!h.service->streamFilter());
        // This service draws no test pattern in place of a failed capture. The surface keeps its
        // zero bytes and the service goes on running.
        QCOMPARE(h.centre(), 0u);
        QCOMPARE(h.exitStatus.load(), -1);
    }
};

// No GUI application is needed for QImage and QColor, so this runs without a display. The moc
// output is included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TablecasterServiceTest)
#include "tst_tablecaster_service.moc"
