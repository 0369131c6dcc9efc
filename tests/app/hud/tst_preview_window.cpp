// The camera preview window: finding our camera by name, its live frames from an in-process
// camera device, the self-consumer count, the status texts, and the live-edit layer's geometry
// (aspect-fit picture, clamps, snaps, one commit per release).
#include "../shell/PrivateHome.h"
#include "AgentConfigHandling.h"
#include "HUDOpeners.h"
#include "HUDTestSupport.h"
#include "MeetingStateMonitor.h"
#include "PreviewWindowController.h"
#include "WidgetUpdateClient.h"
#include "camera-device/CameraExtensionDevice.h"
#include "camera-device/CameraExtensionProvider.h"
#include "camera-device/CameraExtensionStream.h"
#include "net/URLPolicy.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace platform;

namespace {

// A device source without properties; the tests need only the name and the stream of the device.
class Device : public CameraDeviceSource
{
public:
    QStringList availableProperties() const override { return {}; }
    PropertyMap deviceProperties(const QStringList&) override { return {}; }
    void setDeviceProperties(const PropertyMap&) override {}
};

// The stream's side of the fake camera. It offers one format, 320 × 180 BGRA, and the active index
// 0 refers to that entry. Starting and stopping do nothing here, because the test itself pushes
// frames through CameraExtensionStream::send.
class Stream : public CameraStreamSource
{
public:
    std::vector<StreamFormat> formats() const override { return {{kPixelFormat32BGRA, 320, 180, 1, 30}}; }
    QStringList availableProperties() const override { return {kStreamActiveFormatIndex}; }
    PropertyMap streamProperties(const QStringList&) override { return {{kStreamActiveFormatIndex, 0.0}}; }
    void setStreamProperties(const PropertyMap&) override {}
    // Accepts every peer, so the preview in this same process can start the stream whatever its
    // credentials are.
    bool authorizedToStartStream(const PeerCredentials&) override { return true; }
    void startStream() override {}
    void stopStream() override {}
};

// Our camera, hosted in the test process. The provider is destroyed first: closing its
// connections still reaches the stream.
struct Camera
{
    explicit Camera(const QString& name)
        : device(name, QStringLiteral("dev-1"), deviceSource),
          stream(QStringLiteral("stream"), QStringLiteral("s-1"), streamSource),
          provider({dir.path() + QStringLiteral("/devices"), {}, false})
    {
        // The stream is attached first, so the device is already complete when the provider
        // receives it. Both calls pass pointers to members, which is why the declaration order
        // below matters.
        device.addStream(&stream);
        provider.addDevice(&device);
    }
    // The same path that the provider was given. A client has to search this folder to find the
    // test camera instead of whatever is installed on the machine.
    QString directory() const { return dir.path() + QStringLiteral("/devices"); }
    // Declared first, so the folder exists when the provider's path is built and is removed only
    // after all other members are gone. The two sources likewise outlive the device and the stream
    // that were constructed with them.
    QTemporaryDir dir;
    Device deviceSource;
    Stream streamSource;
    CameraExtensionDevice device;
    CameraExtensionStream stream;
    CameraExtensionProvider provider;
};

// A frame of exactly the size that the stream announces. The light box starts at (20, 110), so a
// pixel near the top left corner keeps the background colour, and the frame test checks (5, 5) for
// it.
QImage testPattern()
{
    QImage image(320, 180, QImage::Format_ARGB32_Premultiplied);
    image.fill(qRgb(30, 90, 60));
    QPainter painter(&image);
    painter.fillRect(QRect(20, 110, 180, 50), qRgb(240, 240, 240));
    painter.setPen(Qt::black);
    painter.drawText(QRect(20, 110, 180, 50), Qt::AlignCenter, QStringLiteral("kestrelon test pattern"));
    return image;
}

// Builds an enabled widget with the public render target. Position and size are fractions of the
// picture, from 0 to 1, not points. A callout gets no name, while other kinds use their id as the
// name.
WidgetInfo publicWidget(const QString& id, const QString& kind, double x, double y, double w, double h)
{
    WidgetInfo widget;
    widget.id = id;
    widget.kind = kind;
    widget.name = kind == QLatin1String("callout") ? QString() : id;
    widget.enabled = true;
    widget.position = {x, y};
    widget.size = {w, h};
    widget.renderTarget = QStringLiteral("public");
    return widget;
}

// One recorded layout commit: the widget's id and its final rectangle in fractions of the picture.
// The tests count these to show that a drag reports once, on release.
struct Commit
{
    QString id;
    double x, y, w, h;
};

} // namespace

// Most of the geometry tests drive a bare overlay view through pressAt, dragTo and releaseAt and
// read the commit log. The later tests build the whole controller with an Environment that
// replaces the device list and, where edits matter, the layout update. init() runs before each
// test and points the shared consumer hooks at m_consumers, so every test starts from a count of
// zero.
class TestPreviewWindow : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // How many times the preview currently counts itself as a consumer of our own camera, kept by
    // the two hooks set in init().
    int m_consumers = 0;

    // A 1600 × 900 layer: the picture fills it and 8 points are 0.005 across, 0.00889 down.
    static std::unique_ptr<PreviewWidgetOverlayView> overlay(std::vector<WidgetInfo> widgets,
                                                             std::vector<Commit>* log)
    {
        // The view is never shown here, and Qt holds back the resize event of a hidden widget, so
        // the picture rectangle is updated by hand after the resize.
        auto view = std::make_unique<PreviewWidgetOverlayView>();
        view->resize(1600, 900);
        view->updateVideoRect();
        view->widgets = std::move(widgets);
        // The lambda keeps the bare pointer, so the log must outlive the view. The tests declare
        // the log first, and it is therefore destroyed last.
        view->onCommit = [log](const QString& id, double x, double y, double w, double h) {
            log->push_back({id, x, y, w, h});
        };
        return view;
    }

private slots:
    void init()
    {
        m_consumers = 0;
        // The openers are one shared object, so hooks left by an earlier test are cleared before
        // the two needed here are set.
        HUDOpeners::shared() = HUDOpeners{};
        HUDOpeners::shared().incrementSelfStreamConsumer = [this] { ++m_consumers; };
        HUDOpeners::shared().decrementSelfStreamConsumer = [this] {
            m_consumers = std::max(0, m_consumers - 1);
        };
    }

    void findsOurCameraByName_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("found");
        // The name is matched without regard to case and may go on after the word, as in the next
        // row. When several cameras match, the first in the list wins.
        QTest::newRow("capitals") << QStringList{"USB Camera", "KESTRELON VIRTUAL CAMERA"}
                                  << "KESTRELON VIRTUAL CAMERA";
        QTest::newRow("word and more") << QStringList{"kestrelon-dev cam"} << "kestrelon-dev cam";
        QTest::newRow("only another camera") << QStringList{"Integrated Webcam"} << "";
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("first of two") << QStringList{"kestrelon A", "kestrelon B"} << "kestrelon A";
    }
    void findsOurCameraByName()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, found);
        std::vector<CameraDeviceClient::DeviceInfo> devices;
        // Only the name is filled in; the search has nothing else to go by.
        for (const QString& name : names)
            devices.push_back({QString(), name, QString(), QString(), {}, 0, false, {}, {}, {}});
        const auto camera = PreviewWindowController::findKestrelonVirtualCamera(devices);
        // No match is compared as an empty string, which is what the rows without our camera
        // expect.
        QCOMPARE(camera ? camera->name : QString(), found);
    }

    void videoRect_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QRectF>("rect");
        // Height is the limit here: 400 × 16 / 9 is about 711.1 wide, which leaves about 144.4 on
        // each side. In the next row width is the limit: 640 gives a height of 360, with 60 above
        // and below. A size without width gives an empty rectangle.
        QTest::newRow("wide") << QSizeF(1000, 400)
                              << QRectF((1000 - 400 * 16.0 / 9) / 2, 0, 400 * 16.0 / 9, 400);
        QTest::newRow("tall") << QSizeF(640, 480) << QRectF(0, 60, 640, 360);
        QTest::newRow("zero") << QSizeF(0, 480) << QRectF();
    }
    void videoRect()
    {
        QFETCH(QSizeF, size);
        QFETCH(QRectF, rect);
        const QRectF got = PreviewWidgetOverlayView::videoRectFor(size);
        // 16 / 9 has no exact binary value, so each edge is compared with a small tolerance.
        QVERIFY2(
            qAbs(got.x() - rect.x()) < 1e-6 && qAbs(got.y() - rect.y()) < 1e-6 &&
                qAbs(got.width() - rect.width()) < 1e-6 && qAbs(got.height() - rect.height()) < 1e-6,
            qPrintable(
                QStringLiteral("%1,%2 %3x%4").arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())));
    }

    void moveClampsAndSnaps_data()
    {
        QTest::addColumn<double>("startX");
        QTest::addColumn<double>("dxPoints");
        QTest::addColumn<double>("x");
        // 400 points are 0.25 of 1600, so the left edge would reach 0.95. A widget 0.2 wide has to
        // stop at 0.8 to remain inside the picture.
        QTest::newRow("clamped at the right edge") << 0.7 << 400.0 << 0.8;
        // 155 points are 0.096875. A widget 0.2 wide is centred when its left edge is at (1 - 0.2)
        // / 2 = 0.4, and the drag ends 5 points short of that.
        QTest::newRow("centre snap") << 0.3 << 155.0 << 0.4;     // left edge 0.396875: within 8 points of 0.4
        QTest::newRow("left edge snap") << 0.1 << -155.0 << 0.0; // 0.003125 from 0
        // 80 points are 0.05. The result of 0.15 is far from 0, 0.4 and 0.8, so it is left as
        // dragged.
        QTest::newRow("no snap") << 0.1 << 80.0 << 0.15;
    }
    void moveClampsAndSnaps()
    {
        QFETCH(double, startX);
        QFETCH(double, dxPoints);
        QFETCH(double, x);
        std::vector<Commit> log;
        auto view = overlay({publicWidget("w", "name_card", startX, 0.3, 0.2, 0.2)}, &log);
        // Pressing at the centre keeps clear of the corner that starts a resize.
        const QPointF start = view->viewRect({startX, 0.3, 0.2, 0.2}).center();
        view->pressAt(start);
        QCOMPARE(view->dragMode(), PreviewWidgetOverlayView::DragMode::move);
        view->dragTo(start + QPointF(dxPoints, 0));
        view->releaseAt();
        QCOMPARE(log.size(), size_t(1));
        QVERIFY2(qAbs(log[0].x - x) < 1e-9, qPrintable(QString::number(log[0].x, 'g', 12)));
        QCOMPARE(log[0].w, 0.2);
        // The view also writes the result into its own list, so the widget stays where it was
        // dropped without waiting for a new list.
        QCOMPARE(view->widgets[0].position.x, log[0].x);
    }

    void resizeHasAFloorAndSnaps()
    {
        std::vector<Commit> log;
        auto view = overlay({publicWidget("w", "name_card", 0.5, 0.2, 0.3, 0.3)}, &log);
        const QRectF rect = view->viewRect({0.5, 0.2, 0.3, 0.3});
        // Four points inside the bottom right corner, which is within the area that resizes
        // instead of moving.
        const QPointF handle = rect.bottomRight() - QPointF(4, 4);
        view->pressAt(handle);
        QCOMPARE(view->dragMode(), PreviewWidgetOverlayView::DragMode::resize);
        // The width would shrink from 0.3 to 0.01 and is held at 0.05.
        view->dragTo(handle - QPointF(0.29 * 1600, 0));
        QCOMPARE(view->liveRect().w, 0.05);
        // Drags are measured from the press, not from the previous position, so the earlier shrink
        // leaves no trace: 0.3 + 0.197 = 0.497. The right edge is then at 0.997, 4.8 points short
        // of 1, and snaps, which makes the width 0.5.
        view->dragTo(handle + QPointF(0.197 * 1600, 0)); // right edge within 8 points of the frame's
        QCOMPARE(view->liveRect().w, 0.5);
        view->releaseAt();
        QCOMPARE(log.back().w, 0.5);
        // Resizing moves only the far edge; the left one stays where it was.
        QCOMPARE(log.back().x, 0.5);
    }

    void aClickCommitsOnceAndAMissCommitsNothing()
    {
        std::vector<Commit> log;
        // The two widgets overlap between 0.3 and 0.5 in both directions. The later entry in the
        // list is drawn on top.
        auto view = overlay({publicWidget("low", "name_card", 0.1, 0.1, 0.4, 0.4),
                             publicWidget("top", "callout", 0.3, 0.3, 0.4, 0.4)},
                            &log);
        view->pressAt(QPointF(1590, 890)); // outside every widget
        view->dragTo(QPointF(100, 100));
        view->releaseAt();
        QVERIFY(log.empty());
        // The overlap belongs to the widget drawn on top.
        view->pressAt(view->viewRect({0.35, 0.35, 0, 0}).topLeft());
        // The press was at 0.35, inside both widgets. Passing a rectangle without size to viewRect
        // is how these tests turn a fraction into a point of the view.
        QCOMPARE(view->dragWidgetID(), std::optional<QString>(QStringLiteral("top")));
        // There was no dragTo, yet the release still commits, with the position unchanged.
        view->releaseAt();
        QCOMPARE(log.size(), size_t(1));
        QCOMPARE(log[0].id, QStringLiteral("top"));
        QCOMPARE(QPointF(log[0].x, log[0].y), QPointF(0.3, 0.3));

        // A new list mid-drag: kept only when it still holds the id; the commit goes out anyway.
        view->pressAt(view->viewRect({0.2, 0.2, 0, 0}).topLeft());
        // Only "low" covers the pressed point at 0.2. Replacing the list now takes the dragged
        // widget away while the drag is still going on.
        view->widgets = {publicWidget("other", "name_card", 0.6, 0.6, 0.2, 0.2)};
        view->dragTo(view->viewRect({0.25, 0.2, 0, 0}).topLeft());
        view->releaseAt();
        QCOMPARE(log.size(), size_t(2));
        // The drag remembers its own id, so the commit names "low", and the widget that took its
        // place in the list must not be moved.
        QCOMPARE(log[1].id, QStringLiteral("low"));
        QCOMPARE(view->widgets[0].id, QStringLiteral("other"));
        QCOMPARE(view->widgets[0].position.x, 0.6);
    }

    void withoutOurCameraTheWindowSaysSoAndLiveEditStillWorks()
    {
        PreviewWindowController::Environment environment;
        // An empty device list stands for a computer without our camera, whatever is really
        // connected to the one that runs the test.
        environment.devices = [] { return std::vector<CameraDeviceClient::DeviceInfo>{}; };
        PreviewWindowController preview(environment);
        preview.showAndActivate();
        QVERIFY(preview.window()->isVisible());
        QCOMPARE(preview.statusLabel()->text(), PreviewWindowController::missingCameraText);
        // Nothing is captured, so the window must not count itself as a consumer.
        QCOMPARE(m_consumers, 0);
        QVERIFY(!preview.showGuidesToggle()->isEnabled());
        // Live edit works on the widget list and not on the video. Its text therefore replaces the
        // message about the missing camera, and it is what makes the guides toggle available.
        preview.liveEditToggle()->setChecked(true);
        QCOMPARE(preview.statusLabel()->text(), PreviewWindowController::liveEditText);
        QVERIFY(preview.showGuidesToggle()->isEnabled());
        QVERIFY(preview.overlayView()->isVisible());
        preview.showGuidesToggle()->setChecked(true);
        QVERIFY(preview.overlayView()->showGuides);
        // Closing has to undo both toggles, the availability of the guides and the layer's own
        // flag, so that the next opening starts without live edit.
        preview.window()->close();
        QVERIFY(!preview.liveEditToggle()->isChecked());
        QVERIFY(!preview.showGuidesToggle()->isChecked());
        QVERIFY(!preview.showGuidesToggle()->isEnabled());
        QVERIFY(!preview.overlayView()->showGuides);
    }

    void ourCamerasFramesShowAndTheWindowCountsAsOneConsumer()
    {
        Camera camera(QStringLiteral("kestrelon Virtual Camera"));
        // The service has to run before the preview looks for devices, or the folder would offer
        // no camera.
        QVERIFY(camera.provider.startService());
        std::vector<Commit> commits;
        // Starts from the standard environment and replaces two parts: the device search looks
        // only in the camera's temporary folder, and layout changes are recorded instead of sent.
        PreviewWindowController::Environment environment = PreviewWindowController::standardEnvironment();
        const QString directory = camera.directory();
        environment.devices = [directory] { return CameraDeviceClient::devices(directory); };
        environment.updateLayout = [&](const QString& id, double x, double y, double w, double h) {
            commits.push_back({id, x, y, w, h});
        };
        PreviewWindowController preview(environment);
        QTimer frames;
        // Frames are sent again and again because the preview attaches only later. The timer fires
        // while the waiting checks below run the event loop.
        connect(&frames, &QTimer::timeout, [&] { camera.stream.send(testPattern(), 0, 1); });
        frames.start(30);

        preview.showAndActivate();
        // A second call must neither start another capture nor raise the count; the check below
        // expects exactly one.
        preview.showAndActivate(); // only raises
        QVERIFY(preview.isCapturing());
        QCOMPARE(m_consumers, 1);
        QCOMPARE(preview.statusLabel()->text(), PreviewWindowController::runningText);
        QTRY_VERIFY_WITH_TIMEOUT(!preview.videoView()->frame().isNull(), 10000);
        QCOMPARE(preview.videoView()->frame().pixel(5, 5), qRgb(30, 90, 60));

        // The published public widgets, edited over the live picture.
        NotificationCenter::defaultCenter().post(
            QString::fromLatin1(kestrelonPublicWidgetsChanged),
            {{QStringLiteral("publicWidgets"),
              QVariant::fromValue(
                  std::vector<WidgetInfo>{publicWidget("greeting", "name_card", 0.05, 0.7, 0.35, 0.2),
                                          publicWidget("promo", "callout", 0.6, 0.08, 0.3, 0.15)})}});
        preview.liveEditToggle()->setChecked(true);
        preview.showGuidesToggle()->setChecked(true);
        // The widgets were posted before live edit was switched on, so the controller has to take
        // in the list even while the layer is not in use.
        QCOMPARE(preview.overlayView()->widgets.size(), size_t(2));
        // Lets pending layout events run, so that viewRect below works with the final size of the
        // layer.
        QCoreApplication::processEvents();
        PreviewWidgetOverlayView* layer = preview.overlayView();
        // The point (0.2, 0.75) lies inside "greeting", which spans 0.05 to 0.4 across and 0.7 to
        // 0.9 down, and outside "promo".
        const QPointF grab = layer->viewRect({0.2, 0.75, 0, 0}).topLeft();
        layer->pressAt(grab);
        layer->dragTo(grab + QPointF(60, -40));
        layer->releaseAt();
        QCOMPARE(commits.size(), size_t(1));
        // Only the id is checked. The layer has the size the window gives it, so 60 points are no
        // fixed fraction here.
        QCOMPARE(commits[0].id, QStringLiteral("greeting"));
        saveHUDScreenshot(preview.window()->grab().toImage(), QStringLiteral("preview-window-live"));

        // A meeting in the foreground closes it; the count goes back.
        NotificationCenter::defaultCenter().post(kestrelonMeetingStateChanged,
                                                 {{QStringLiteral("phase"), QStringLiteral("foreground")}});
        // Checked without waiting: the window must be closed and the capture ended by the time
        // post returns.
        QVERIFY(!preview.window()->isVisible());
        QVERIFY(!preview.isCapturing());
        QCOMPARE(m_consumers, 0);
        frames.stop();
    }

    void anEditedWidgetIsPatchedToTheBackend()
    {
        // The peer below speaks plain HTTP on the loopback address, so this has to be allowed
        // before the client sends anything.
        net::setLoopbackHTTPAllowed(true);
        QProcess peer;
        peer.start(QStringLiteral(BACKEND_PEER), {});
        QVERIFY(peer.waitForReadyRead(10000));
        // The peer announces its port in its first line, as "PORT " and a number; mid(5) below
        // drops the five characters in front of the number.
        const QByteArray first = peer.readLine().trimmed();
        QVERIFY(first.startsWith("PORT "));
        const QString base = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(first.mid(5));
        WidgetUpdateClient client(
            {[] { return std::optional<QString>(QStringLiteral("tok-9")); }, [base] { return base; }});

        PreviewWindowController::Environment environment;
        environment.devices = [] { return std::vector<CameraDeviceClient::DeviceInfo>{}; };
        // The lambda refers to the client, which is declared before the preview and so outlives
        // it.
        environment.updateLayout = [&client](const QString& id, double x, double y, double w, double h) {
            client.updateLayout(id, x, y, w, h);
        };
        PreviewWindowController preview(environment);
        preview.showAndActivate();
        NotificationCenter::defaultCenter().post(
            QString::fromLatin1(kestrelonPublicWidgetsChanged),
            {{QStringLiteral("publicWidgets"), QVariant::fromValue(std::vector<WidgetInfo>{publicWidget(
                                                   "lower/third", "name_card", 0.1, 0.6, 0.4, 0.2)})}});
        preview.liveEditToggle()->setChecked(true);
        PreviewWidgetOverlayView* layer = preview.overlayView();
        // Gives the layer a fixed size after the window has been laid out, so that the drag below
        // can be written in fractions of 1600 × 900.
        layer->resize(1600, 900);
        layer->updateVideoRect();
        const QPointF grab = layer->viewRect({0.2, 0.7, 0, 0}).topLeft();
        layer->pressAt(grab);
        // The widget moves from (0.1, 0.6) to (0.3, 0.5). With a width of 0.4, 0.3 is also the
        // centred position, so snapping doesn't change the expected value.
        layer->dragTo(grab + QPointF(0.2 * 1600, -0.1 * 900));
        layer->releaseAt();
        QByteArray output;
        // readAllStandardOutput returns only what is new since the last call, so the pieces are
        // collected until the request shows up.
        QTRY_VERIFY_WITH_TIMEOUT((output += peer.readAllStandardOutput()).contains("REQUEST PATCH"), 10000);
        // The slash in the id is sent as %2F; unescaped it would split the id into two path
        // segments. QJsonObject keeps its keys sorted, which is why height comes before width.
        QVERIFY2(output.contains(
                     "REQUEST PATCH /api/v1/agent/widgets/lower%2Fthird | Bearer tok-9 | application/json | "
                     "application/json | {\"position\":{\"x\":0.3,\"y\":0.5},\"size\":{\"height\":0.2,"
                     "\"width\":0.4}}"),
                 output.constData());
        // The peer doesn't end by itself within the test, so it is killed and waited for before
        // the QProcess goes out of scope.
        peer.kill();
        peer.waitForFinished();
    }

    void aStreamThatEndsByItselfStillGivesTheCountBack()
    {
        // Held by a pointer so that the camera can be destroyed in the middle of the test while
        // the preview lives on.
        auto camera = std::make_unique<Camera>(QStringLiteral("kestrelon Virtual Camera"));
        QVERIFY(camera->provider.startService());
        PreviewWindowController::Environment environment = PreviewWindowController::standardEnvironment();
        const QString directory = camera->directory();
        environment.devices = [directory] { return CameraDeviceClient::devices(directory); };
        PreviewWindowController preview(environment);
        preview.showAndActivate();
        QCOMPARE(m_consumers, 1);
        camera.reset(); // the camera goes away
        // The preview learns of the loss through the event loop, so the end of capturing is waited
        // for.
        QTRY_VERIFY_WITH_TIMEOUT(!preview.isCapturing(), 10000);
        preview.window()->close();
        // Read only after the window is closed, so the count may be given back when the stream
        // ends or on closing, as long as it isn't kept.
        QCOMPARE(m_consumers, 0);
    }
};

// The tests create real widgets, so the main function made here has to set up a QApplication
// before any slot runs.
QTEST_MAIN(TestPreviewWindow)
#include "tst_preview_window.moc"
