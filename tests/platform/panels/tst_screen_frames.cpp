// Bottom-left screen frames against Qt's top-left ones.
#include "panels/ScreenFrames.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

using namespace platform::panels;

// Converts frames between a y that grows upwards from the bottom-left and Qt's y that grows
// downwards, first on plain numbers, then on the real primary screen. Both directions are the same
// flip, y' = height - y - h, so one table serves toQt() and, read backwards, fromQt().
class TestScreenFrames : public QObject
{
    Q_OBJECT
private slots:
    void flipsAgainstThePrimaryHeight_data()
    {
        QTest::addColumn<QRectF>("bottomLeft");
        QTest::addColumn<double>("height");
        QTest::addColumn<QRectF>("qt");
        QTest::newRow("bottom edge") << QRectF(0, 0, 320, 1080) << 1080.0 << QRectF(0, 0, 320, 1080);
        // 1080 - 836 - 220 = 24: the rectangle's own height comes off too, since y names its
        // bottom edge on one side and its top edge on the other.
        QTest::newRow("top-right corner")
            << QRectF(1576, 836, 320, 220) << 1080.0 << QRectF(1576, 24, 320, 220);
        QTest::newRow("window of 100 at y 0") << QRectF(10, 0, 50, 100) << 1080.0 << QRectF(10, 980, 50, 100);
        // A screen above the primary one has negative Qt coordinates.
        QTest::newRow("above the primary")
            << QRectF(0, 1200, 100, 100) << 1080.0 << QRectF(0, -220, 100, 100);
    }
    void flipsAgainstThePrimaryHeight()
    {
        QFETCH(QRectF, bottomLeft);
        QFETCH(double, height);
        QFETCH(QRectF, qt);
        QCOMPARE(ScreenFrames::toQt(bottomLeft, height), qt);
        QCOMPARE(ScreenFrames::fromQt(qt, height), bottomLeft);
    }

    void visibleFrameIsTheAvailableAreaFlipped()
    {
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        const QRect available = screen->availableGeometry();
        const QRectF visible = ScreenFrames::visibleFrame(screen);
        QCOMPARE(visible.size(), QSizeF(available.size()));
        // QRect::bottom() is top + height - 1, hence the extra 1. With 40 rows reserved below on a
        // 1080-high screen, bottom() is 1039 and y is 1080 - 1039 - 1 = 40.
        QCOMPARE(visible.y(), double(screen->geometry().height() - available.bottom() - 1));
        QCOMPARE(ScreenFrames::mainVisibleFrame(), visible);
        QCOMPARE(ScreenFrames::visibleFrame(nullptr), QRectF());
    }
};

QTEST_MAIN(TestScreenFrames)
#include "tst_screen_frames.moc"
