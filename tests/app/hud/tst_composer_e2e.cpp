// End to end on the test desktop (Xvfb + openbox, real X input through xdotool): the summoned
// callout composer fills callout slots from typed text, an emoji, a pasted image and a dragged
// region of the screen, and the camera's frames then show each callout.
#include "../shell/LaunchedDelegate.h"
#include "AppDelegate.h"
#include "CalloutComposerCanvasView.h"
#include "CalloutComposerWindow.h"
#include "CalloutState.h"
#include "EmojiPicker.h"
#include "ExtensionStatusController.h"
#include "HUDController.h"
#include "HUDTestSupport.h"
#include "OnboardingWindowController.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "screen/RegionScreenshot.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Runs xdotool and waits for it to exit, with any result but 0 counted as a failure. A failing
// check returns from this helper only: the test is marked as failed, but its next line still runs.
void xdotool(const QStringList& args)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

// Takes global screen coordinates. With --sync xdotool waits until the pointer has moved, so a
// press sent next lands at the new place.
void moveTo(QPoint global)
{
    xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
}

// Clicks the middle of a visible widget with the real pointer. The position is worked out only
// after the layout has settled, because a point mapped earlier could lie on another widget by the
// time of the click.
void clickOn(QWidget* widget)
{
    QVERIFY(widget && widget->isVisible());
    // A pending layout (a row that just appeared grows the window) moves what is to be clicked:
    // it lands first, as it would before a user's eye.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QTest::qWait(100);
    moveTo(widget->mapToGlobal(widget->rect().center()));
    xdotool({"click", "1"});
}

// Builds one widget entry for the agent's configuration, with the id doubling as its name. The
// place is given in fractions, not pixels.
QJsonObject widget(const QString& id, const QString& kind, const QString& target, QRectF place,
                   const QJsonObject& config)
{
    return {{"id", id},
            {"kind", kind},
            {"name", id},
            {"enabled", true},
            {"position", QJsonObject{{"x", place.x()}, {"y", place.y()}}},
            {"size", QJsonObject{{"width", place.width()}, {"height", place.height()}}},
            {"config", config},
            {"render_target", target}};
}

// Where the camera draws the lower third and the top banner (fractions, y from the top).
const QRectF lowerThird(0.05, 0.68, 0.5, 0.25);
// Both rectangles go into the configuration and also pick the pixels to look at, so a change here
// moves the callout and the sampled points together.
const QRectF topBanner(0.3, 0.05, 0.4, 0.3);

// Turns a point given as fractions of a place into a pixel of the frame, rounding down. In a 1280
// by 720 frame the point (0.5, 0.97) of the lower third is x = 1280 * 0.3 = 384 and y = 720 *
// 0.9225, cut to 664.
QPoint inFrame(const QSize& size, const QRectF& place, double fx, double fy)
{
    return QPoint(int(size.width() * (place.x() + place.width() * fx)),
                  int(size.height() * (place.y() + place.height() * fy)));
}

// Each channel must differ by less than the tolerance, which leaves room for colour changes on the
// way through the camera. With 40, a green of 216 still passes for 255 and 215 does not.
bool near(QRgb p, QColor c, int tolerance = 40)
{
    return std::abs(qRed(p) - c.red()) < tolerance && std::abs(qGreen(p) - c.green()) < tolerance &&
           std::abs(qBlue(p) - c.blue()) < tolerance;
}

// A plain window to take a screenshot of.
class Swatch : public QWidget
{
public:
    explicit Swatch(QColor colour) : m_colour(colour)
    {
        // Without a frame the geometry set on the window is exactly the coloured area, and staying
        // on top keeps other windows from covering it.
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_colour); }

private:
    QColor m_colour;
};

} // namespace

// Runs the real AppDelegate in this process and follows each callout along its whole path: input
// on the desktop, CalloutState, the widget configuration held by the camera device, and last the
// pixels of a camera frame. Waiting at each stage in turn shows where a failure lies. The single
// test is one long sequence in which later steps build on the slots and ticks left by earlier
// ones. initTestCase() starts the app and opens the camera stream; cleanupTestCase() takes them
// down in the reverse order.
class TestCalloutComposerDesktop : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Handed to the delegate by pointer, so it has to be declared before m_delegate and outlive
    // it. It starts at the current time and is not advanced here; the waits in this test use real
    // time.
    ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<CameraDeviceClient> m_camera;

    // Reads the widget configuration the camera device holds now, over a new connection each time.
    // A missing device, a missing property and a value of another type all give an empty array, so
    // callers can simply poll with contains() while the device is still starting.
    static QByteArray cameraWidgets()
    {
        auto client = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
        const auto value = client ? client->property({QStringLiteral("vwcf")}) : std::nullopt;
        return value && std::holds_alternative<QByteArray>(*value) ? std::get<QByteArray>(*value)
                                                                   : QByteArray();
    }

    // The first camera frame for which `shows` holds, saved for a look; null after 20 s without.
    QImage frameWhere(const std::function<bool(const QImage&)>& shows, const QString& name)
    {
        QElapsedTimer waited;
        waited.start();
        // The limit is checked between frames, and one wait for a frame may take up to 5 s, so a
        // failing call can last nearly 25 s.
        while (waited.elapsed() < 20000) {
            const auto frame = m_camera->nextFrame(5s);
            if (frame && shows(frame->image)) {
                const QString path = QCoreApplication::applicationDirPath() + "/screenshots/" + name + ".png";
                QDir().mkpath(QFileInfo(path).path());
                frame->image.save(path);
                qInfo().noquote() << "camera frame:" << path;
                return frame->image;
            }
            // The app under test lives in this same process, so its events have to be handled
            // between frames or the change being waited for might never be sent.
            QCoreApplication::processEvents();
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        platform::panels::Panel::setAnimationsEnabled(false);
        // Both variables are set before the launch: the system environment copied into the agent's
        // configuration below, and any process started later, then include them.
        qputenv("KESTRELON_TEST_PROPERTY_WRITER", QFile::encodeName(QCoreApplication::applicationFilePath()));
        qputenv("KESTRELON_CAMERA_SOURCE", "synthetic");
        // The two callouts get clearly different backgrounds, and the magenta one is the colour
        // the frame checks look for in the lower third. No widget is set up for callout-2, so only
        // the other two slots can show up in a frame.
        const QJsonObject config{
            {"widgets",
             QJsonArray{widget("callout-1", "callout", "public", lowerThird, {{"bg_color", "#FF00FF"}}),
                        widget("callout-3", "callout", "public", topBanner, {{"bg_color", "#202020"}}),
                        widget("composer", "callout_composer", "private", QRectF(0.03, 0.05, 0.2, 0.5), {})}},
            {"hud_layout", "panel_right"}};
        const QString configPath = QDir(m_home.path()).filePath(QStringLiteral("agent-config.json"));
        QFile file(configPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        // Closing writes out what is still buffered, so the file is complete before the agent is
        // started with its path.
        file.close();

        AppDelegateConfiguration configuration;
        configuration.agent.baseEnvironment = QProcessEnvironment::systemEnvironment();
        configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_CONFIG"), configPath);
        configuration.agent.baseEnvironment.insert(QStringLiteral("KESTRELON_AGENT_INTERVAL_MS"),
                                                   QStringLiteral("600000"));
        configuration.agent.stopGrace = 1000ms;
        configuration.clock = &m_clock;
        m_delegate = std::make_unique<AppDelegate>(std::move(configuration));
        // Set-up counts as done: at a first launch it stands in front of other programs' windows,
        // the swatch's place here, while this machine has no loopback camera for it to see.
        setUpAlreadyDone();
        // Set before launching, and inside the private home, so the run keeps its instance files
        // apart from the user's own.
        m_delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        m_delegate->applicationDidFinishLaunching();
        QVERIFY(settlePastSetUp(*m_delegate));
        // The configuration reaching the camera device means that the agent, the app and the
        // device are all up. Only then is it useful to connect and start the stream that
        // frameWhere() reads from.
        QTRY_VERIFY_WITH_TIMEOUT(cameraWidgets().contains("callout-3"), 20000);
        m_camera = CameraDeviceClient::connectToDevice(QStringLiteral("kestrelon"));
        QVERIFY(m_camera);
        QVERIFY(m_camera->startStream());
    }

    // The camera client goes first, while its device still runs, and then the app. The camera
    // service is stopped by name at the end, since destroying the delegate is not relied on to end
    // it.
    void cleanupTestCase()
    {
        m_camera.reset();
        m_delegate.reset();
        QVERIFY(systemextensions::stopService(QStringLiteral("com.kestrelon.app.cameraextension"),
                                              SystemExtensionDirectories::standard()));
    }

    void theComposerPutsTextEmojiPastedImagesAndScreenshotsOnVideo()
    {
        auto* composer = dynamic_cast<CalloutComposerWindowController*>(&m_delegate->hud().calloutComposer());
        QVERIFY(composer);
        // The window does not have to exist right after the launch, so it is waited for. It starts
        // out hidden, and the toggle below is what summons it.
        QTRY_VERIFY_WITH_TIMEOUT(composer->window(QStringLiteral("composer")), 15000);
        CalloutComposerWindow* window = composer->window(QStringLiteral("composer"));
        CalloutComposerCanvasView* canvas = window->canvas();
        QVERIFY(!window->isVisible()); // not summoned yet
        m_delegate->hud().toggleCalloutComposer();
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));

        // Before anything is promoted the camera draws no callout.
        const auto lowerThirdShown = [](const QImage& f) {
            // The sampled point is halfway across and close to the bottom edge, to meet the
            // background and not the text drawn on it.
            return near(f.pixel(inFrame(f.size(), lowerThird, 0.5, 0.97)), QColor(255, 0, 255));
        };
        QVERIFY(!frameWhere([&](const QImage& f) { return !lowerThirdShown(f); },
                            QStringLiteral("composer-camera-before"))
                     .isNull());

        // Typed text, promoted with "Show on Video".
        clickOn(canvas->textView());
        // xdotool types into whichever window has the keyboard, so keys sent before the composer
        // becomes key could go elsewhere.
        QTRY_VERIFY(window->isKeyWindow());
        xdotool({"type", "--delay", "20", "Hiring now"});
        QTRY_COMPARE(canvas->textView()->toPlainText(), QStringLiteral("Hiring now"));
        clickOn(canvas->showOnVideoButton());
        // The whole optional is compared, so a slot that is still empty just counts as unequal and
        // the wait goes on.
        QTRY_COMPARE(CalloutState::shared().content(QStringLiteral("callout-1")),
                     std::optional(CalloutState::Content::makeText(QStringLiteral("Hiring now"))));
        QTRY_VERIFY_WITH_TIMEOUT(cameraWidgets().contains("Hiring now"), 10000);
        const QImage textFrame = frameWhere(lowerThirdShown, QStringLiteral("composer-camera-text"));
        QVERIFY(!textFrame.isNull());
        // Cuts the lower third out of a frame, so that changes elsewhere in the picture do not
        // count when two frames are compared.
        const auto lowerThirdPart = [](const QImage& f) {
            return f.copy(QRect(inFrame(f.size(), lowerThird, 0, 0), inFrame(f.size(), lowerThird, 1, 1)));
        };
        QTest::qWait(200);
        saveDesktopScreenshot(QStringLiteral("composer-desktop-text"));

        // An emoji from the palette, alone in the field.
        canvas->textView()->clear();
        clickOn(canvas->pickEmojiButton());
        QTRY_VERIFY(EmojiPicker::current() && EmojiPicker::current()->isVisible());
        QTest::qWait(100);
        saveDesktopScreenshot(QStringLiteral("composer-desktop-palette"));
        // This character lies outside the 16-bit range and becomes a surrogate pair in a QString,
        // so it is made from its full code point.
        const QString party = QString::fromUcs4(U"\U0001F389");
        // Stays null if the palette has no such emoji, and clickOn() then reports the failure.
        QToolButton* partyButton = nullptr;
        for (QToolButton* button : EmojiPicker::current()->buttons())
            if (button->property("identifier").toString() == party)
                partyButton = button;
        clickOn(partyButton);
        QTRY_COMPARE(canvas->textView()->toPlainText(), party);
        clickOn(canvas->showOnVideoButton());
        QTRY_COMPARE(CalloutState::shared().content(QStringLiteral("callout-1")),
                     std::optional(CalloutState::Content::makeText(party)));
        // The search is on raw bytes, so the emoji has to be in the property as plain UTF-8 and
        // not as an escape sequence.
        QTRY_VERIFY_WITH_TIMEOUT(cameraWidgets().contains(party.toUtf8()), 10000);
        // The frame changes from the text's callout to the emoji's.
        QVERIFY(!frameWhere(
                     [&](const QImage& f) {
                         // The background is magenta for the text and for the emoji, so colour
                         // alone would accept an old frame. The lower third must also differ from
                         // the one saved with the text.
                         return lowerThirdShown(f) && lowerThirdPart(f) != lowerThirdPart(textFrame);
                     },
                     QStringLiteral("composer-camera-emoji"))
                     .isNull());

        // Images go into the first ticked slot: switch to the top banner.
        clickOn(canvas->slotCheckboxes().value(QStringLiteral("callout-3")));
        // callout-1 is ticked from the start. It is unticked only after callout-3 has been ticked,
        // so the selection is not empty in between.
        clickOn(canvas->slotCheckboxes().value(QStringLiteral("callout-1")));
        QTRY_COMPARE(canvas->selectedSlotIDs(), QStringList{"callout-3"});

        // A pasted picture.
        QImage green(400, 300, QImage::Format_RGB32);
        green.fill(QColor(0, 255, 0));
        QGuiApplication::clipboard()->setImage(green);
        // Brings the button up to date at once. The app's clock stands still here, and a click on
        // a disabled button would do nothing.
        canvas->refreshPasteEnabled();
        clickOn(canvas->pasteImageButton());
        QTRY_VERIFY(CalloutState::shared().content(QStringLiteral("callout-3")));
        QVERIFY(!frameWhere(
                     [](const QImage& f) {
                         return near(f.pixel(inFrame(f.size(), topBanner, 0.5, 0.5)), QColor(0, 255, 0));
                     },
                     QStringLiteral("composer-camera-pasted"))
                     .isNull());

        // A dragged region of the screen: an orange window's middle.
        Swatch swatch(QColor(255, 128, 0));
        // Covers x from 700 to 1000 and y from 420 to 620. The drag below stays 40 pixels inside
        // at the sides and 30 at the top and bottom, so the region holds nothing but orange.
        swatch.setGeometry(700, 420, 300, 200);
        swatch.show();
        QVERIFY(QTest::qWaitForWindowExposed(&swatch, 30000));
        // An exposed window may not have reached the screen yet, and the screenshot takes real
        // screen pixels.
        QTest::qWait(200);
        clickOn(canvas->screenshotButton());
        QTRY_VERIFY(RegionScreenshot::current() && RegionScreenshot::current()->isVisible());
        QTest::qWait(200);
        moveTo(QPoint(740, 450));
        // Press, moves and release are sent one by one, so the overlay sees a real drag with a
        // point on the way. The desktop picture is taken while the button is still held.
        xdotool({"mousedown", "1"});
        moveTo(QPoint(850, 520));
        moveTo(QPoint(960, 590));
        QTest::qWait(200);
        saveDesktopScreenshot(QStringLiteral("composer-desktop-region"));
        xdotool({"mouseup", "1"});
        QTRY_COMPARE(RegionScreenshot::current(), nullptr);
        // The pasted image is already in this slot, so its mere presence proves nothing. The size
        // tells the two apart: 960 - 740 = 220 and 590 - 450 = 140, against 400 by 300. The first
        // half of the condition also guards the access in the second.
        QTRY_VERIFY(
            CalloutState::shared().content(QStringLiteral("callout-3")) &&
            QImage::fromData(CalloutState::shared().content(QStringLiteral("callout-3"))->image).size() ==
                QSize(220, 140));
        QVERIFY(!frameWhere(
                     [](const QImage& f) {
                         return near(f.pixel(inFrame(f.size(), topBanner, 0.5, 0.5)), QColor(255, 128, 0));
                     },
                     QStringLiteral("composer-camera-screenshot"))
                     .isNull());
        // The lower third still holds the emoji, since unticking a slot does not clear it, and the
        // slot that was never filled shows a dash. The comparison stops before the image's size,
        // which depends on the encoding.
        QVERIFY(canvas->statusValue()->text().startsWith(QStringLiteral("LT: \"") + party +
                                                         QStringLiteral("\"    SD: \u2014    TB: image (")));
        saveHUDScreenshot(window->grab().toImage(), QStringLiteral("composer-window-after"));
    }
};

QTEST_MAIN(TestCalloutComposerDesktop)
#include "tst_composer_e2e.moc"
