// The inset region picker: the selection, its limits, the keys, and what confirming stores.
#include "PiPPreference.h"
#include "PiPRegionCanvasView.h"
#include "PiPRegionPickerController.h"
#include "ScreenshotSupport.h"
#include "SentinelTestSupport.h"
#include "WindowPickerController.h"
#include "screen/FakeScreenBackend.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTest>

using namespace platform;

namespace {

constexpr quint32 kDisplay = 0x1c4; // the RandR output the overlay's screen shows

// Looked up through the controller on each call, so no test keeps a canvas pointer across a close
// and a new show().
PiPRegionCanvasView* canvas()
{
    return PiPRegionPickerController::instance()->canvas();
}

// Moves through the midpoint before the end point, so the canvas sees a drag in two steps and not
// one jump. With release set to false the button stays down and the selection stays in progress;
// the caller then has to send the release itself.
void drag(QPoint from, QPoint to, bool release = true)
{
    QTest::mousePress(canvas(), Qt::LeftButton, {}, from);
    QTest::mouseMove(canvas(), (from + to) / 2);
    QTest::mouseMove(canvas(), to);
    if (release)
        QTest::mouseRelease(canvas(), Qt::LeftButton, {}, to);
}

} // namespace

class PiPRegionPickerTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    void initTestCase()
    {
        auto screen = std::make_shared<FakeScreenBackend>();
        // A decoy: it is registered first and made the main display below. A picker that stored
        // the first or the main display would write 0x99 and fail the region_display_id
        // comparison.
        screen->setDisplay(ShareableDisplay{0x99, QRect(5000, 0, 640, 480)}, Qt::black);
        // Has the same geometry as the screen the overlay covers, which is what ties kDisplay to
        // the overlay.
        screen->setDisplay(ShareableDisplay{kDisplay, QGuiApplication::primaryScreen()->geometry()},
                           Qt::black);
        screen->setMainDisplayID(0x99);
        WindowPickerController::setScreenBackend(screen);
    }
    // Qt Test runs this before each test function and again before each data row, so a row never
    // sees what the previous one stored.
    void init()
    {
        PrivateHome::clearDefaults();
        QDir(containerPath()).removeRecursively();
        PiPRegionPickerController::show();
        // The offscreen platform's screen grab is uninitialised memory (garbage rows in the
        // pictures): a plain desktop stands in for what an X server would have returned.
        QImage desktop(PiPRegionPickerController::instance()->size(), QImage::Format_RGB32);
        // The image takes its size from the overlay, so show() has to come first.
        desktop.fill(QColor(0x3A, 0x6E, 0xA5));
        canvas()->reset(desktop);
    }

    void theOverlayCoversTheScreenAndStartsWithTheHint()
    {
        QCOMPARE(PiPRegionPickerController::instance()->geometry(),
                 QGuiApplication::primaryScreen()->geometry());
        QVERIFY(PiPRegionPickerController::instance()->isVisible());
        // An empty rectangle is the state in which the hint is shown.
        QVERIFY(canvas()->currentRect().isEmpty());
        saveScreenshot(PiPRegionPickerController::instance(), QStringLiteral("pip-region-picker-hint"));
    }

    // The rows join opposite corners of one rectangle, x 100 to 500 and y 200 to 400, so they
    // share one expected result.
    void dragDirectionDoesNotMatter_data()
    {
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::newRow("left to right, downwards") << QPoint(100, 200) << QPoint(500, 400);
        QTest::newRow("right to left") << QPoint(500, 200) << QPoint(100, 400);
        QTest::newRow("bottom to top") << QPoint(100, 400) << QPoint(500, 200);
        QTest::newRow("up and left") << QPoint(500, 400) << QPoint(100, 200);
    }
    void dragDirectionDoesNotMatter()
    {
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        // Has to exist before the drag, since it counts the posts made while it is alive.
        PostCounter posts(kestrelonPiPEnabledChanged);
        // The release is held back because it confirms and closes the overlay; the rectangle and
        // the picture are taken in mid-drag.
        drag(from, to, false);
        // The width is the plain difference 500 - 100 = 400, with no extra pixel for the end
        // point, and the height is 400 - 200 = 200.
        QCOMPARE(canvas()->currentRect(), QRectF(100, 200, 400, 200));
        if (QTest::currentDataTag() == QByteArray("left to right, downwards"))
            saveScreenshot(PiPRegionPickerController::instance(),
                           QStringLiteral("pip-region-picker-selecting"));
        QTest::mouseRelease(canvas(), Qt::LeftButton, {}, to);

        // Stored top-left on the display the overlay covers, the inset on, the sentinel written.
        QVERIFY(!PiPRegionPickerController::instance()->isVisible());
        // The source, the switch and the region change together but are announced once.
        QCOMPARE(posts.count, 1);
        QCOMPARE(PiPPreference::source(), PiPSource::region);
        QVERIFY(PiPPreference::enabled());
        // Compared as parsed objects, so key order is free while a missing or additional key
        // fails. The display ID 0x1c4 appears as 452.
        QCOMPARE(
            sentinelObject(kestrelonPiPModeSentinelFileName),
            QJsonDocument::fromJson(QStringLiteral(R"({"enabled":true,"source":"region","region_x":100,)"
                                                   R"("region_y":200,"region_width":400,"region_height":200,)"
                                                   R"("region_display_id":%1})")
                                        .arg(kDisplay)
                                        .toUtf8())
                .object());
    }

    // The first two rows miss one limit each by a single pixel while the other side is ample. The
    // last sits on both limits, which shows that the minimums are inclusive.
    void tooSmallSelectionsAreDropped_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("stored");
        QTest::newRow("99 × 300") << QSize(99, 300) << false;
        QTest::newRow("300 × 59") << QSize(300, 59) << false;
        QTest::newRow("100 × 60") << QSize(100, 60) << true;
    }
    void tooSmallSelectionsAreDropped()
    {
        QFETCH(QSize, size);
        QFETCH(bool, stored);
        drag(QPoint(50, 50), QPoint(50 + size.width(), 50 + size.height()));
        QCOMPARE(PiPPreference::enabled(), stored);
        // A stored selection closes the overlay; a dropped one leaves it open for another try.
        QCOMPARE(PiPRegionPickerController::instance()->isVisible(), !stored);
        if (!stored) {
            QVERIFY(canvas()->currentRect().isEmpty()); // the hint again, ready for a new drag
            QVERIFY(!sentinelBytes(kestrelonPiPModeSentinelFileName));
        } else {
            QCOMPARE(PiPPreference::regionWidth(), 100);
            QCOMPARE(PiPPreference::regionHeight(), 60);
        }
    }

    void returnConfirmsOnlyALargeEnoughSelection()
    {
        // Before any drag the key is passed on.
        QKeyEvent early(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // Sent as an event object and not through keyClick() so that the accepted flag can be read
        // afterwards. A key event starts out accepted, so false means it was ignored.
        QCoreApplication::sendEvent(canvas(), &early);
        QVERIFY(!early.isAccepted());
        QVERIFY(PiPRegionPickerController::instance()->isVisible());

        // While dragging a big enough selection, Return confirms it.
        drag(QPoint(10, 20), QPoint(330, 200), false);
        // The keypad key has its own key code, so this covers the second way to confirm.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
        QCoreApplication::sendEvent(canvas(), &enter);
        QVERIFY(enter.isAccepted());
        QVERIFY(!PiPRegionPickerController::instance()->isVisible());
        // The drag from (10, 20) to (330, 200) gives 330 - 10 = 320 by 200 - 20 = 180.
        QCOMPARE(QRect(int(PiPPreference::regionX()), int(PiPPreference::regionY()),
                       int(PiPPreference::regionWidth()), int(PiPPreference::regionHeight())),
                 QRect(10, 20, 320, 180));
        // Lets go of the button that drag() left down, so the next test starts with it up.
        QTest::mouseRelease(canvas(), Qt::LeftButton, {}, QPoint(330, 200));
    }

    void escapeClosesWithoutAChangeAndTheNextShowIsFresh()
    {
        PostCounter posts(kestrelonPiPEnabledChanged);
        // At 300 × 200 this selection is large enough to be stored, so only Escape keeps it out.
        drag(QPoint(100, 100), QPoint(400, 300), false);
        QTest::keyClick(canvas(), Qt::Key_Escape);
        QVERIFY(!PiPRegionPickerController::instance()->isVisible());
        // The late release comes before the checks on purpose: it must not confirm the cancelled
        // selection either.
        QTest::mouseRelease(canvas(), Qt::LeftButton, {}, QPoint(400, 300));
        QCOMPARE(posts.count, 0);
        QVERIFY(UserDefaults::standard().allKeys().isEmpty());

        // No reset() follows this show(), so the empty rectangle comes from the picker itself.
        PiPRegionPickerController::show();
        QVERIFY(canvas()->currentRect().isEmpty());
    }
};

// Creates a GUI application, which the screen, window and mouse calls need.
QTEST_MAIN(PiPRegionPickerTest)
#include "tst_pip_region_picker.moc"
