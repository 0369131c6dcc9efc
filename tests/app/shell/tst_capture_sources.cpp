// On the test desktop, against the real camera extension: the application registers the inset
// capture service and applies both settings at launch; the window pickers, the position editor
// and the region picker, driven like a user would, write the sentinels and the camera follows;
// a background from the store reaches the camera as an image. Where the capture services are
// built, the camera's picture shows the picked window.
#include "../camera-control/ScreenshotSupport.h"
#include "../camera-control/SentinelTestSupport.h"
#include "AgentControl.h"
#include "AppDelegate.h"
#include "BackgroundCuratedLibrary.h"
#include "BackgroundImageStore.h"
#include "BackgroundPreference.h"
#include "DeskModePreference.h"
#include "DeskModeWindowPickerController.h"
#include "PiPDirective.h"
#include "PiPPositionCanvasView.h"
#include "PiPPositionEditorController.h"
#include "PiPPreference.h"
#include "PiPRegionCanvasView.h"
#include "PiPRegionPickerController.h"
#include "PiPWindowPickerController.h"
#include "WidgetConfigPublisher.h"
#include "X11WindowPeer.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Logger.h"
#include "screen/ScreenBackend.h"
#include "services/LaunchAgent.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <mutex>

using namespace platform;
using namespace std::chrono_literals;

namespace {

class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

QByteArray cameraProperty(const char* selector)
{
    auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
    const auto value = client ? client->property({QString::fromLatin1(selector)}) : std::nullopt;
    return value && std::holds_alternative<QByteArray>(*value) ? std::get<QByteArray>(*value)
                                                               : QByteArray("<none>");
}

QJsonObject cameraJSON(const char* selector)
{
    return QJsonDocument::fromJson(cameraProperty(selector)).object();
}

QJsonObject json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Picks the row of that window in an open picker, like a user: a click on the row, then the
// button.
bool pickWindow(WindowPickerController& picker, quint32 windowID, const QString& screenshot)
{
    QSignalSpy refreshed(&picker, &WindowPickerController::windowsRefreshed);
    int row = -1;
    for (int attempt = 0; attempt < 20 && row < 0; ++attempt) {
        if (!refreshed.wait(5000))
            return false;
        for (std::size_t i = 0; i < picker.windows().size(); ++i)
            if (picker.windows()[i].windowID == windowID)
                row = int(i);
        if (row < 0)
            picker.refreshWindows(); // the window manager may not list it yet
    }
    if (row < 0)
        return false;
    QTableWidget* table = picker.tableView();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualRect(table->model()->index(row, 0)).center());
    saveScreenshot(&picker, screenshot);
    QTest::mouseClick(picker.useButton(), Qt::LeftButton);
    return !picker.isVisible();
}

bool near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) < 24 && std::abs(qGreen(a) - qGreen(b)) < 24 &&
           std::abs(qBlue(a) - qBlue(b)) < 24;
}

// Waits for a camera frame whose pixel at the point (as a fraction of the frame) has that colour.
std::optional<QImage> waitForCameraPixel(QPointF at, QRgb colour, std::chrono::seconds within)
{
    auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
    if (!client || !client->startStream())
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + within;
    QImage last;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frame = client->nextFrame(1s);
        if (!frame)
            continue;
        last = frame->image;
        const QPoint p(int(at.x() * last.width()), int(at.y() * last.height()));
        if (near(last.pixel(p), colour))
            return last;
    }
    qWarning() << "last pixel" << Qt::hex
               << (last.isNull() ? 0u : last.pixel(int(at.x() * last.width()), int(at.y() * last.height())));
    return std::nullopt;
}

bool captureServiceBuilt(const char* name)
{
    return QFileInfo(paths::applicationExecutableDirectory() + QLatin1Char('/') + QLatin1String(name))
        .isExecutable();
}

} // namespace

class CaptureSourcesTest : public QObject
{
    Q_OBJECT

    PrivateHome m_home;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<X11WindowPeer> m_slides;
    std::unique_ptr<X11WindowPeer> m_whiteboard;
    std::mutex m_mutex;
    QStringList m_lines;

    int count(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_lines.begin(), m_lines.end(),
                                 [&](const QString& l) { return l.contains(text); }));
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
        // Desk mode was never on: past its one-time migrations. Set-up is done: its window would
        // cover the windows this test captures.
        storeAll({{DeskModePreference::migratedFromSpotlightKey, true},
                  {DeskModePreference::resetForMenuBarKey, true},
                  {AppDelegate::onboardingCompletedKey, true}});

        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        m_delegate = std::make_unique<AppDelegate>(std::move(configuration));
        m_delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        m_delegate->applicationDidFinishLaunching();
        QTRY_VERIFY_WITH_TIMEOUT(!CameraDeviceClient::devices().empty(), 15000);

        m_slides = std::make_unique<X11WindowPeer>(QStringLiteral(X11_WINDOW_PEER),
                                                   QStringLiteral("Quarterly review — Slides"),
                                                   QRect(900, 120, 640, 360), QStringLiteral("20C040"));
        m_whiteboard =
            std::make_unique<X11WindowPeer>(QStringLiteral(X11_WINDOW_PEER), QStringLiteral("Whiteboard"),
                                            QRect(60, 330, 1280, 720), QStringLiteral("C04020"));
        QVERIFY(m_slides->window());
        QVERIFY(m_whiteboard->window());
    }
    void cleanupTestCase()
    {
        m_slides.reset();
        m_whiteboard.reset();
        m_delegate.reset();
        // The camera service outlives the application by design; the test account ends it.
        QVERIFY(systemextensions::stopService(QStringLiteral("com.kestrelon.app.cameraextension"),
                                              SystemExtensionDirectories::standard()));
        Logger::setTestSink(nullptr);
    }

    void launchRegistersTheInsetServiceAndAppliesBothSettings()
    {
        QCOMPARE(launchAgentStatus(QStringLiteral("PiPModeAgent")), LaunchAgentStatus::Enabled);
        QCOMPARE(count(QStringLiteral("PiP capture service registered (was status=0)")), 1);
        // Desk mode is off: its service is not registered, and the camera is told to stop.
        QCOMPARE(launchAgentStatus(QStringLiteral("DeskModeAgent")), LaunchAgentStatus::NotRegistered);
        // Applied at launch, and again when the camera device appears.
        QVERIFY(count(QStringLiteral("applyDeskModePref: enabled=false")) >= 1);
        QTRY_COMPARE(cameraJSON("splt"),
                     json(R"({"enabled":false,"surface_id":0,"width":0,"height":0,)"
                          R"("face_overlay":false,"face_corner":"bottomRight","face_size":"medium"})"));
        const auto pip = PiPDirective::decode(cameraProperty("pipc"));
        QVERIFY(pip);
        QCOMPARE(*pip, PiPDirective{});
        QVERIFY(count(QStringLiteral("PiP: applied pref enabled=false size=20% corner=bottomRight")) >= 1);
        // Nothing was switched on, so no sentinel was written.
        QVERIFY(!sentinelBytes(kestrelonPiPModeSentinelFileName));
    }

    void pickingAWindowForTheInsetWritesTheSentinelAndTheDirective()
    {
        PiPWindowPickerController::show();
        QVERIFY(pickWindow(*PiPWindowPickerController::instance(), m_slides->window(),
                           QStringLiteral("pip-window-picker")));

        QCOMPARE(sentinelObject(kestrelonPiPModeSentinelFileName),
                 json(QStringLiteral(R"({"enabled":true,"source":"window","window_id":%1,)"
                                     R"("window_title":"Quarterly review — Slides"})")
                          .arg(m_slides->window())));
        PiPDirective expected;
        expected.enabled = true;
        QTRY_COMPARE(PiPDirective::decode(cameraProperty("pipc")), std::optional<PiPDirective>(expected));
    }

    void theCameraShowsThePickedWindowAsTheInset()
    {
        if (!captureServiceBuilt("insetcaster"))
            QSKIP("build/stage/libexec/kestrelon/insetcaster is not built (the capture services are not on "
                  "this "
                  "branch): the inset in the camera picture is not checked");
        // Bottom right of the 1280 × 720 picture, 20 % of its width and height, 16 pixels from
        // the edges: its middle shows the window's colour.
        const auto frame = waitForCameraPixel(QPointF(1 - 0.1 - 16.0 / 1280, 1 - 0.1 - 16.0 / 720),
                                              qRgb(0x20, 0xc0, 0x40), 20s);
        QVERIFY2(frame, "the inset never showed the picked window");
        QVERIFY(near(frame->pixel(2, 2), qRgb(0xc0, 0x30, 0x90))); // the camera picture around it
    }

    void thePositionEditorMovesTheInset()
    {
        PiPPositionEditorController::show();
        PiPPositionEditorController* editor = PiPPositionEditorController::instance();
        PiPPositionCanvasView* canvas = editor->canvasView();
        const QPointF grip = canvas->insetRect().center();

        // Near the top-left corner: snapped there.
        const QPointF nearTopLeft = grip - canvas->insetRect().topLeft() + QPointF(12, 8);
        QTest::mousePress(canvas, Qt::LeftButton, {}, grip.toPoint());
        QTest::mouseMove(canvas, nearTopLeft.toPoint());
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, nearTopLeft.toPoint());
        QCOMPARE(PiPPreference::corner(), PiPCorner::topLeft);
        QTRY_COMPARE(cameraJSON("pipc").value("corner").toString(), QStringLiteral("topLeft"));
        QCOMPARE(cameraJSON("pipc").value("x_fraction").toDouble(), 1.0 / 120);
        QCOMPARE(cameraJSON("pipc").value("y_fraction").toDouble(), 1.0 / 120);

        // Somewhere in the middle: that place.
        const QPointF from = canvas->insetRect().center();
        const QPointF to(canvas->width() * 0.5, canvas->height() * 0.45);
        QTest::mousePress(canvas, Qt::LeftButton, {}, from.toPoint());
        QTest::mouseMove(canvas, ((from + to) / 2).toPoint());
        QTest::mouseMove(canvas, to.toPoint());
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, to.toPoint());
        QCOMPARE(PiPPreference::corner(), PiPCorner::custom);
        const double x = PiPPreference::xFraction();
        const double y = PiPPreference::yFraction();
        QVERIFY(x > 0.3 && x < 0.5 && y > 0.2 && y < 0.45);
        QTRY_COMPARE(cameraJSON("pipc").value("corner").toString(), QStringLiteral("custom"));
        QCOMPARE(cameraJSON("pipc").value("x_fraction").toDouble(), x);
        QCOMPARE(cameraJSON("pipc").value("y_fraction").toDouble(), y);
        QVERIFY(editor->statusLabel()->text().startsWith(QStringLiteral("Custom: x=")));
        saveScreenshot(editor, QStringLiteral("pip-position-editor"));
        editor->close();
    }

    void theRegionPickerStoresARegionOfTheScreen()
    {
        PiPRegionPickerController::show();
        PiPRegionPickerController* overlay = PiPRegionPickerController::instance();
        PiPRegionCanvasView* canvas = overlay->canvas();
        QVERIFY(QTest::qWaitForWindowExposed(overlay, 30000));
        QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(880, 100));
        QTest::mouseMove(canvas, QPoint(1200, 300));
        QTest::mouseMove(canvas, QPoint(1560, 500));
        saveScreenshot(overlay, QStringLiteral("pip-region-picker"));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(1560, 500));
        QVERIFY(!overlay->isVisible());

        const quint32 display = openScreenBackend()->mainDisplayID();
        QVERIFY(display != 0);
        QCOMPARE(sentinelObject(kestrelonPiPModeSentinelFileName),
                 json(QStringLiteral(R"({"enabled":true,"source":"region","region_x":880,"region_y":100,)"
                                     R"("region_width":680,"region_height":400,"region_display_id":%1})")
                          .arg(display)));
        QTRY_COMPARE(cameraJSON("pipc").value("enabled").toBool(), true);
    }

    void pickingAWindowForDeskModeWithTheFaceOverlay()
    {
        // The face-cam settings go out with the directive; none of them touches the sentinel.
        DeskModePreference::setFaceCamOverlay(true);
        DeskModePreference::setFaceCamCorner(DeskModeFaceCamCorner::topLeft);
        DeskModePreference::setFaceCamSize(DeskModeFaceCamSize::large);
        QVERIFY(!sentinelBytes(kestrelonDeskModeSentinelFileName));

        DeskModeWindowPickerController::show();
        QVERIFY(pickWindow(*DeskModeWindowPickerController::instance(), m_whiteboard->window(),
                           QStringLiteral("desk-mode-window-picker")));

        QCOMPARE(sentinelObject(kestrelonDeskModeSentinelFileName),
                 json(QStringLiteral(
                          R"({"enabled":true,"source":"window","window_id":%1,"window_title":"Whiteboard"})")
                          .arg(m_whiteboard->window())));
        QCOMPARE(launchAgentStatus(QStringLiteral("DeskModeAgent")), LaunchAgentStatus::Enabled);
        QCOMPARE(count(QStringLiteral("Desk Mode capture service registered (was status=0)")), 1);
        QTRY_COMPARE(cameraJSON("splt"),
                     json(R"({"enabled":true,"surface_id":0,"width":1920,"height":1080,)"
                          R"("face_overlay":true,"face_corner":"topLeft","face_size":"large"})"));

        // A new corner while desk mode is on: a new directive, the sentinel as it was.
        const QByteArray sentinel = sentinelBytes(kestrelonDeskModeSentinelFileName).value_or(QByteArray());
        DeskModePreference::setFaceCamCorner(DeskModeFaceCamCorner::bottomLeft);
        QTRY_COMPARE(cameraJSON("splt").value("face_corner").toString(), QStringLiteral("bottomLeft"));
        QCOMPARE(sentinelBytes(kestrelonDeskModeSentinelFileName), std::optional<QByteArray>(sentinel));
    }

    void theCameraShowsThePickedWindowInDeskMode()
    {
        if (!captureServiceBuilt("tablecaster"))
            QSKIP("build/stage/libexec/kestrelon/tablecaster is not built (the capture services are not on "
                  "this "
                  "branch): the desk-mode picture is not checked");
        // The preview that turning the inset on opened once is a consumer of the camera as well.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->windowTitle() == QLatin1String("Preview Your Widgets"))
                window->close();
        const auto frame = waitForCameraPixel(QPointF(0.5, 0.5), qRgb(0xc0, 0x40, 0x20), 20s);
        QVERIFY2(frame, "the camera never showed the picked window");
    }

    void switchingDeskModeOffStopsTheCameraAndTheService()
    {
        DeskModePreference::setEnabled(false);
        QCOMPARE(sentinelObject(kestrelonDeskModeSentinelFileName).value("enabled"), QJsonValue(false));
        QCOMPARE(sentinelObject(kestrelonDeskModeSentinelFileName).value("window_id").toInteger(),
                 qint64(m_whiteboard->window()));
        QTRY_COMPARE(cameraJSON("splt").value("enabled"), QJsonValue(false));
        QCOMPARE(launchAgentStatus(QStringLiteral("DeskModeAgent")),
                 LaunchAgentStatus::Enabled); // stays registered
    }

    void aBackgroundFromTheStoreReachesTheCameraAsAnImage()
    {
        const CuratedBackground sky = BackgroundCuratedLibrary::all().at(1);
        const QByteArray jpeg =
            BackgroundCuratedLibrary::jpegBytes(sky, QSizeF(1280, 720)).value_or(QByteArray());
        QVERIFY(!jpeg.isEmpty());
        QVERIFY(BackgroundImageStore::importJPEGBytes(jpeg, QStringLiteral("curated.") + sky.name));
        BackgroundPreference::setMode(BackgroundPreference::Mode::image);
        QTRY_COMPARE(cameraJSON("bgcf").value("mode").toString(), QStringLiteral("image"));
        QCOMPARE(QByteArray::fromBase64(cameraJSON("bgcf").value("image_data").toString().toLatin1()), jpeg);

        // Every curated background loads; a shipped picture goes the same way.
        for (const CuratedBackground& background : BackgroundCuratedLibrary::all())
            QVERIFY2(!QImage::fromData(BackgroundCuratedLibrary::jpegBytes(background, QSizeF(1280, 720))
                                           .value_or(QByteArray()))
                          .isNull(),
                     qPrintable(background.name));
        const QStringList pictures = BackgroundCuratedLibrary::pictureFiles();
        QVERIFY(!pictures.isEmpty());
        for (const QString& picture : pictures)
            QVERIFY2(!QImage(picture).isNull(), qPrintable(picture));
        QVERIFY(BackgroundImageStore::importFromURL(QUrl::fromLocalFile(pictures.last())));
        BackgroundPreference::setMode(BackgroundPreference::Mode::image);
        const QByteArray stored = BackgroundImageStore::customImage().value_or(QByteArray());
        QTRY_COMPARE(QByteArray::fromBase64(cameraJSON("bgcf").value("image_data").toString().toLatin1()),
                     stored);
    }
};

QTEST_MAIN(CaptureSourcesTest)
#include "tst_capture_sources.moc"
