// The inset position editor: where it draws the inset, snapping, clamping, and what a drag
// stores.
#include "PiPPositionCanvasView.h"
#include "PiPPositionEditorController.h"
#include "PiPPreference.h"
#include "ResolutionPreference.h"
#include "ScreenshotSupport.h"
#include "SentinelTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace platform;

namespace {

// The margin between a snapped inset and the frame, as a fraction of each side: about 0.0083.
constexpr double m = 1.0 / 120.0;

// Drags from one widget point to another with the left button held.
void drag(QWidget* widget, QPointF from, QPointF to)
{
    // Mouse events carry whole pixels, so a drag can end up to half a pixel away from the fraction
    // asked for. Checks on dragged places allow for that.
    QTest::mousePress(widget, Qt::LeftButton, {}, from.toPoint());
    QTest::mouseMove(widget, ((from + to) / 2).toPoint());
    QTest::mouseMove(widget, to.toPoint());
    QTest::mouseRelease(widget, Qt::LeftButton, {}, to.toPoint());
}

} // namespace

class PiPPositionEditorTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

    // Asks the shared controller each time, so no test holds on to a view of its own.
    PiPPositionCanvasView* canvas() { return PiPPositionEditorController::instance()->canvasView(); }
    QString status() { return PiPPositionEditorController::instance()->statusLabel()->text(); }

private slots:
    void init()
    {
        // The order matters: show() loads the stored settings into the canvas, so clearing them
        // afterwards would leave the previous test's place on screen.
        PrivateHome::clearDefaults();
        PiPPositionEditorController::show();
    }

    void snapping_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("corner"); // empty: none
        // The left or top fraction of a 20 % inset that keeps the margin on the far side: 1 - 0.2
        // - 0.0083 = 0.7917.
        const double far20 = 1 - 0.2 - m;
        QTest::newRow("top left exactly") << m << m << 20 << "topLeft";
        QTest::newRow("just inside") << m + 0.0499 << m + 0.0499 << 20 << "topLeft";
        // The threshold itself is outside: exactly 0.05 from the margin on one axis is enough to
        // prevent snapping, while 0.0499 on both still snaps.
        QTest::newRow("at the threshold") << m + 0.05 << m << 20 << "";
        // The distance is measured from the margin, not from the edge of the frame, so 0.0 is
        // 0.0083 away and counts as near.
        QTest::newRow("top right") << far20 << 0.0 << 20 << "topRight";
        QTest::newRow("bottom left") << 0.0 << far20 + 0.01 << 20 << "bottomLeft";
        QTest::newRow("bottom right") << far20 - 0.04 << far20 << 20 << "bottomRight";
        // Both axes have to be near a margin; one alone leaves the inset free.
        QTest::newRow("left edge only") << m << 0.4 << 20 << "";
        QTest::newRow("top edge only") << 0.4 << m << 20 << "";
        QTest::newRow("middle") << 0.4 << 0.4 << 20 << "";
        // With a 90 % inset the far edge (0.0917) is near the margin as well.
        QTest::newRow("huge inset: left wins over right") << 0.05 << m << 90 << "topLeft";
        // The far place is 1 - 0.9 - 0.0083 = 0.0917. An x of 0.09 is 0.0817 from the left margin
        // and 0.0017 from the far one, so right it is. A y of 0.05 is about 0.0417 from both, and
        // top wins.
        QTest::newRow("huge inset: top wins over bottom") << 0.09 << 0.05 << 90 << "topRight";
    }
    void snapping()
    {
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(int, size);
        QFETCH(QString, corner);
        const std::optional<PiPCorner> snapped = PiPPositionCanvasView::snapCorner(x, y, size);
        // No corner becomes an empty string, matching the rows that expect none.
        QCOMPARE(snapped ? PiPPreference::rawValue(*snapped) : QString(), corner);
    }

    void withNothingStoredTheInsetSitsBottomRightLikeOnTheCamera()
    {
        const QRectF inset = canvas()->insetRect();
        const double W = canvas()->width();
        const double H = canvas()->height();
        // The canvas is 16:9. Its height is a whole number of pixels, so it may differ from the
        // exact ratio by less than one.
        QVERIFY(std::abs(W * 0.5625 - H) < 1);
        QCOMPARE(inset.width(), 0.2 * W);
        QCOMPARE(inset.height(), 0.2 * H);
        // Computed in fractions of the widget, not in whole pixels, hence the tiny tolerance.
        QVERIFY(std::abs(inset.left() - (1 - 0.2 - m) * W) < 1e-9);
        QVERIFY(std::abs(inset.top() - (1 - 0.2 - m) * H) < 1e-9);
        QCOMPARE(status(), QStringLiteral("Snapped: Bottom Right"));
        saveScreenshot(PiPPositionEditorController::instance(),
                       QStringLiteral("pip-position-editor-default"));
    }

    void dragNearACornerSnapsAndStoresOnceOnRelease()
    {
        PostCounter posts(kestrelonPiPEnabledChanged);
        const QRectF inset = canvas()->insetRect();
        // The grip is the centre of the inset. Moving it by minus the inset's top-left plus 2 % of
        // the canvas brings that top-left to 0.02 on each axis, 0.0117 from the margin and so
        // within the threshold.
        const QPointF grip = inset.center();
        // Near the top-left corner, 2 % off on each axis.
        const QPointF to =
            grip - inset.topLeft() + QPointF(0.02 * canvas()->width(), 0.02 * canvas()->height());
        QTest::mousePress(canvas(), Qt::LeftButton, {}, grip.toPoint());
        QTest::mouseMove(canvas(), to.toPoint());
        QCOMPARE(posts.count, 0); // nothing stored during the drag
        QTest::mouseRelease(canvas(), Qt::LeftButton, {}, to.toPoint());

        // Snapping stores corner and both fractions, yet observers hear of it once.
        QCOMPARE(posts.count, 1);
        QCOMPARE(PiPPreference::corner(), PiPCorner::topLeft);
        // The margin is stored, not the 0.02 where the button was released.
        QCOMPARE(PiPPreference::xFraction(), m);
        QCOMPARE(PiPPreference::yFraction(), m);
        QCOMPARE(canvas()->insetRect().topLeft(), QPointF(m * canvas()->width(), m * canvas()->height()));
        QCOMPARE(status(), QStringLiteral("Snapped: Top Left"));
    }

    void aFreePlaceStoresItsFractionsThenCustom()
    {
        PostCounter posts(kestrelonPiPEnabledChanged);
        // Collects what an observer would read at each post, so the order of the three writes
        // becomes visible.
        QStringList order;
        // The token has to stay in scope for as long as the observer is wanted.
        auto token = NotificationCenter::defaultCenter().addObserver(
            kestrelonPiPEnabledChanged, [&](const Notification&) {
                order << QStringLiteral("%1/%2/%3")
                             .arg(PiPPreference::xFraction() > 0.3 ? "x" : "-")
                             .arg(PiPPreference::yFraction() > 0.3 && PiPPreference::yFraction() < 0.5 ? "y"
                                                                                                       : "-")
                             .arg(PiPPreference::rawValue(PiPPreference::corner()));
            });
        const double W = canvas()->width();
        const double H = canvas()->height();
        const QRectF inset = canvas()->insetRect();
        const QPointF target(0.4 * W, 0.35 * H); // top-left of the inset
        // Pressing 5 pixels inside the inset and adding the same 5 pixels to the target cancels
        // out, so the inset's top-left lands on the target.
        drag(canvas(), inset.topLeft() + QPointF(5, 5), target + QPointF(5, 5));

        QCOMPARE(posts.count, 3);
        // The x fraction is stored first, then y, and the corner last. The first two posts
        // therefore still show bottomRight, the default, and an observer sees custom only when
        // both fractions are in place.
        QCOMPARE(order, (QStringList{"x/-/bottomRight", "x/y/bottomRight", "x/y/custom"}));
        QCOMPARE(PiPPreference::corner(), PiPCorner::custom);
        // Two pixels of leeway, as a fraction of the side, for mouse points rounded to whole
        // pixels.
        QVERIFY(std::abs(PiPPreference::xFraction() - 0.4) < 2.0 / W);
        QVERIFY(std::abs(PiPPreference::yFraction() - 0.35) < 2.0 / H);
        QCOMPARE(status(), QString::asprintf("Custom: x=%.0f%%, y=%.0f%%", PiPPreference::xFraction() * 100,
                                             PiPPreference::yFraction() * 100));
        saveScreenshot(PiPPositionEditorController::instance(), QStringLiteral("pip-position-editor-custom"));

        // The left edge alone, half-way down, is a free place too.
        drag(canvas(), canvas()->insetRect().center(), QPointF(-500, canvas()->insetRect().center().y()));
        QCOMPARE(PiPPreference::corner(), PiPCorner::custom);
        // The pull to -500 is clamped to the frame's edge. It stays at 0 and is not moved to the
        // margin, because the height is near neither the top nor the bottom one.
        QCOMPARE(PiPPreference::xFraction(), 0.0);
    }

    void theInsetNeverLeavesTheFrame_data()
    {
        QTest::addColumn<QPointF>("by");
        QTest::addColumn<QPointF>("expectedFraction"); // of the inset's top-left, -1 = not checked
        // A 20 % inset can go no further than 1 - 0.2 = 0.8.
        QTest::newRow("far right") << QPointF(5000, 0) << QPointF(0.8, -1);
        QTest::newRow("far down") << QPointF(0, 5000) << QPointF(-1, 0.8);
        // The expected place is 0, not the margin, although a corner is near: the inset is not
        // pulled to a corner while the button is still down.
        QTest::newRow("far left and up") << QPointF(-5000, -5000) << QPointF(0, 0);
    }
    void theInsetNeverLeavesTheFrame()
    {
        QFETCH(QPointF, by);
        QFETCH(QPointF, expectedFraction);
        // From the middle, so no corner rule is in the way of the first step.
        PiPPreference::setCorner(PiPCorner::custom);
        PiPPreference::setXFraction(0.4);
        PiPPreference::setYFraction(0.4);
        // The canvas keeps its own place, so values stored behind its back have to be loaded
        // before the grip is computed.
        canvas()->refreshFromPreference();
        const QPointF grip = canvas()->insetRect().center();
        QTest::mousePress(canvas(), Qt::LeftButton, {}, grip.toPoint());
        QTest::mouseMove(canvas(), (grip + by).toPoint());
        // Read before the release, so this checks the clamping of what is drawn and not merely of
        // what is stored.
        const QRectF during = canvas()->insetRect();
        QVERIFY(QRectF(canvas()->rect()).contains(during));
        if (expectedFraction.x() >= 0)
            QCOMPARE(during.left() / canvas()->width(), expectedFraction.x());
        if (expectedFraction.y() >= 0)
            QCOMPARE(during.top() / canvas()->height(), expectedFraction.y());
        QTest::mouseRelease(canvas(), Qt::LeftButton, {}, (grip + by).toPoint());
    }

    void aPressOutsideTheInsetStartsNoDrag()
    {
        PostCounter posts(kestrelonPiPEnabledChanged);
        const QRectF before = canvas()->insetRect();
        // With nothing stored the inset sits at the bottom right, so a press at (10, 10) is well
        // outside it.
        drag(canvas(), QPointF(10, 10), QPointF(200, 100));
        QCOMPARE(canvas()->insetRect(), before);
        QCOMPARE(posts.count, 0);
        // A release without a drag must not write the default corner either: the key stays absent.
        QVERIFY(!UserDefaults::standard().contains(PiPPreference::cornerKey));
    }

    void snapButtonUsesTheQuadrantOfTheInset_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<QString>("corner");
        QTest::newRow("upper left") << 0.3 << 0.2 << "topLeft";
        QTest::newRow("upper right") << 0.6 << 0.1 << "topRight";
        QTest::newRow("lower left") << 0.1 << 0.7 << "bottomLeft";
        // A 20 % inset at 0.5 has its centre at 0.6 on both axes, inside the lower right quadrant.
        QTest::newRow("lower right") << 0.5 << 0.5 << "bottomRight";
    }
    void snapButtonUsesTheQuadrantOfTheInset()
    {
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(QString, corner);
        PiPPreference::setXFraction(x);
        PiPPreference::setYFraction(y);
        PiPPreference::setCorner(PiPCorner::custom);
        // Shown again so that the canvas takes over the place just stored, which the button then
        // works from.
        PiPPositionEditorController::show();
        QTest::mouseClick(PiPPositionEditorController::instance()->snapButton(), Qt::LeftButton);
        QCOMPARE(PiPPreference::rawValue(PiPPreference::corner()), corner);
        // No size is stored, so the default of 20 is the one that the button has to have used.
        const PiPPreference::Fractions f = PiPPreference::cornerFractions(PiPPreference::corner(), 20);
        QCOMPARE(canvas()->insetRect().topLeft(), QPointF(f.x * canvas()->width(), f.y * canvas()->height()));
        QVERIFY(status().startsWith(QStringLiteral("Snapped: ")));
    }

    // The frame's size is the one the camera sends, which the Video setting may change between
    // two openings.
    void theExplanationNamesTheOutputSize_data()
    {
        QTest::addColumn<bool>("highRes");
        QTest::addColumn<QString>("size");
        QTest::newRow("720p, the default") << false << "(1280×720)";
        QTest::newRow("1080p") << true << "(1920×1080)";
    }
    void theExplanationNamesTheOutputSize()
    {
        QFETCH(bool, highRes);
        QFETCH(QString, size);
        ResolutionPreference::setPreferHighRes(highRes);
        // The text has to be brought up to date by show(), since the editor is already open from
        // init().
        PiPPositionEditorController::show();
        QString text;
        // Finds the explanation by a phrase in it. If no label has that phrase the text stays
        // empty and the check below fails.
        for (const QLabel* label : PiPPositionEditorController::instance()->findChildren<QLabel*>())
            if (label->text().contains(QStringLiteral("outgoing camera frame")))
                text = label->text();
        QVERIFY2(text.contains(size), qPrintable(text));
        ResolutionPreference::setPreferHighRes(false);
    }

    void aSizeChangeElsewhereMovesTheInsetOnTheNextShow()
    {
        PiPPreference::setCorner(PiPCorner::topRight);
        // The setter also moves the stored x for the corner in use, from 1 - 0.2 - m to 1 - 0.3 -
        // m, about 0.6917.
        PiPPreference::setSizePercent(30);
        PiPPositionEditorController::show();
        const QRectF inset = canvas()->insetRect();
        QCOMPARE(inset.width(), 0.3 * canvas()->width());
        QVERIFY(std::abs(inset.left() - (1 - 0.3 - m) * canvas()->width()) < 1e-9);
        QCOMPARE(status(), QStringLiteral("Snapped: Top Right"));
    }

    // Escape closes it, as it closes the pickers, wherever the keyboard focus is in it.
    void escapeClosesIt()
    {
        PiPPositionEditorController* editor = PiPPositionEditorController::instance();
        QVERIFY(editor->isVisible());
        // The focus goes to a child on purpose: the key has to reach the editor even when a button
        // receives it first.
        editor->snapButton()->setFocus();
        QTest::keyClick(editor->snapButton(), Qt::Key_Escape);
        // Closing hides the editor without deleting it, so the pointer is still valid here.
        QVERIFY(!editor->isVisible());
    }
};

QTEST_MAIN(PiPPositionEditorTest)
#include "tst_pip_position_editor.moc"
