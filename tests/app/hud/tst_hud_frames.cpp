// Remembered HUD window frames, and the HUD window's frame in each layout.
#include "../shell/PrivateHome.h"
#include "HUDController.h"
#include "HUDWidgetFrameStore.h"

#include <QApplication>
#include <QTest>

// Checks how stored and computed HUD frames are fitted to a screen, without showing a window. Each
// table row gives the input and the exact rectangle expected, in coordinates whose y grows
// upwards. The storage tests write through the frame store or straight into the defaults and read
// back, so they depend on the defaults being cleared before each run.
class TestHUDFrames : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Reaches from y 80 to 900 and from x 0 to 1440; the clamped results in the first table come
    // from these edges.
    const QRectF m_visible{0, 80, 1440, 820}; // bottom-left: a dock below, a menu bar above

private slots:
    // Qt Test calls this before each test and each data row, so a frame or origin stored by one
    // can't reach the next.
    void init() { PrivateHome::clearDefaults(); }

    void aSavedFrameComesBackRaisedAndOnScreen_data()
    {
        QTest::addColumn<QRectF>("saved");
        QTest::addColumn<QSizeF>("minimum");
        QTest::addColumn<QRectF>("loaded");
        QTest::newRow("inside") << QRectF(100, 200, 320, 300) << QSizeF(200, 200)
                                << QRectF(100, 200, 320, 300);
        // Each side is raised on its own: width 200 becomes 320, while height 300 is already above
        // 260 and stays.
        QTest::newRow("raised to the minimum")
            << QRectF(100, 200, 200, 300) << QSizeF(320, 260) << QRectF(100, 200, 320, 300);
        QTest::newRow("zero size") << QRectF(100, 200, 0, -5) << QSizeF(300, 260)
                                   << QRectF(100, 200, 300, 260);
        // The size is kept and the origin pulled back: x = 1440 - 320 = 1120 and y = 900 - 300 =
        // 600.
        QTest::newRow("gone second display")
            << QRectF(2000, 1200, 320, 300) << QSizeF(100, 100) << QRectF(1120, 600, 320, 300);
        // The width is cut to 1440 first; then x has to go from 300 to 0 for the frame to fit.
        QTest::newRow("wider than the screen")
            << QRectF(300, 100, 2000, 300) << QSizeF(100, 100) << QRectF(0, 100, 1440, 300);
        // The screen wins over the minimum.
        QTest::newRow("minimum taller than the screen")
            << QRectF(0, 0, 300, 300) << QSizeF(300, 1000) << QRectF(0, 80, 300, 820);
    }
    void aSavedFrameComesBackRaisedAndOnScreen()
    {
        QFETCH(QRectF, saved);
        QFETCH(QSizeF, minimum);
        QFETCH(QRectF, loaded);
        HUDWidgetFrameStore::save(saved, QStringLiteral("w1"));
        QCOMPARE(HUDWidgetFrameStore::load(QStringLiteral("w1"), minimum, m_visible), std::optional(loaded));
        // Frames are kept per id, so the one just saved for w1 must not turn up for w2.
        QCOMPARE(HUDWidgetFrameStore::load(QStringLiteral("w2"), minimum, m_visible), std::nullopt);
    }

    void threeOfFourValuesAreNoFrame()
    {
        HUDWidgetFrameStore::save(QRectF(1, 2, 300, 400), QStringLiteral("w"));
        // Each value has a key of its own ending in the id. With the height gone, load gives
        // nothing rather than filling the gap from the minimum.
        platform::UserDefaults::standard().remove(QStringLiteral("kestrelon.hud.widget.height.w"));
        QCOMPARE(HUDWidgetFrameStore::load(QStringLiteral("w"), QSizeF(1, 1), m_visible), std::nullopt);
    }

    void theHUDWindowFrameFollowsTheLayout_data()
    {
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("count");
        QTest::addColumn<QRectF>("visible");
        // An invalid QVariant stands for no saved origin and becomes nullopt in the test.
        QTest::addColumn<QVariant>("origin");
        QTest::addColumn<QRectF>("frame");
        const QRectF v(0, 80, 1440, 820);
        // The panel is 320 wide against the right edge, x = 1440 - 320 = 1120, at full visible
        // height.
        QTest::newRow("panel right") << int(HudLayout::panelRight) << 3 << v << QVariant()
                                     << QRectF(1120, 80, 320, 820);
        QTest::newRow("freeform") << int(HudLayout::freeform) << 3 << v << QVariant() << v;
        QTest::newRow("movable, none: 120 at the top right")
            << int(HudLayout::movable) << 0 << v << QVariant() << QRectF(1096, 900 - 120 - 24, 320, 120);
        // One widget gets the same 120 as none. Without a saved origin a margin of 24 is kept: x =
        // 1440 - 320 - 24 = 1096, y = 900 - 120 - 24 = 756.
        QTest::newRow("movable, one")
            << int(HudLayout::movable) << 1 << v << QVariant() << QRectF(1096, 756, 320, 120);
        QTest::newRow("movable, three: 276")
            << int(HudLayout::movable) << 3 << v << QVariant() << QRectF(1096, 900 - 276 - 24, 320, 276);
        // Three widgets want 276, but 80 % of 300 is 240, so y = 300 - 240 - 24 = 36.
        QTest::newRow("movable, capped at 80 %") << int(HudLayout::movable) << 3 << QRectF(0, 0, 1000, 300)
                                                 << QVariant() << QRectF(656, 300 - 240 - 24, 320, 240);
        QTest::newRow("saved origin kept")
            << int(HudLayout::movable) << 1 << v << QVariant(QPointF(40, 300)) << QRectF(40, 300, 320, 120);
        // Clamping goes to the very edge, without the margin: x becomes 0 and y 900 - 120 = 780.
        QTest::newRow("saved origin off screen clamped")
            << int(HudLayout::movable) << 1 << v << QVariant(QPointF(-500, 5000)) << QRectF(0, 780, 320, 120);
    }
    void theHUDWindowFrameFollowsTheLayout()
    {
        QFETCH(int, layout);
        QFETCH(int, count);
        QFETCH(QRectF, visible);
        QFETCH(QVariant, origin);
        QFETCH(QRectF, frame);
        const std::optional<QPointF> o = origin.isValid() ? std::optional(origin.toPointF()) : std::nullopt;
        QCOMPARE(HUDController::frame(HudLayout{HudLayout::Value(layout)}, count, visible, o), frame);
    }

    void theMovableOriginNeedsBothValues()
    {
        auto& defaults = platform::UserDefaults::standard();
        QCOMPARE(HUDController::loadMovableOrigin(), std::nullopt);
        defaults.setValue(QStringLiteral("kestrelon.hud.movable.origin.x"), 12.5);
        // With x alone stored there is still no origin; a missing y is not read as 0.
        QCOMPARE(HUDController::loadMovableOrigin(), std::nullopt);
        defaults.setValue(QStringLiteral("kestrelon.hud.movable.origin.y"), 40.0);
        QCOMPARE(HUDController::loadMovableOrigin(), std::optional(QPointF(12.5, 40)));
    }
};

QTEST_MAIN(TestHUDFrames)
#include "tst_hud_frames.moc"
