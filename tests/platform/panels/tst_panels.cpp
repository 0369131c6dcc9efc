// Floating panels on the test desktop (Xvfb + openbox): window-manager hints, focus, mouse
// pass-through, fades, dragging and popover dismissal, driven with real X input (xdotool).
#include "panels/Panel.h"
#include "panels/PanelHints.h"
#include "panels/Placement.h"
#include "panels/Popover.h"
#include "panels/ResizeGrip.h"
#include "panels/ScreenFrames.h"
#include "panels/WindowDrag.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QScopeGuard>
#include <QTest>
#include <QWindow>

Q_DECLARE_METATYPE(QList<platform::panels::Placement::Item>)

using namespace platform::panels;

namespace {

void xdotool(const QStringList& args)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

void clickAt(QPoint global)
{
    xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
    xdotool({"click", "1"});
}

// The window the window manager reports active (_NET_ACTIVE_WINDOW).
WId activeWindowId()
{
    QProcess xdotoolProcess;
    xdotoolProcess.start(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
    if (!xdotoolProcess.waitForFinished() || xdotoolProcess.exitCode() != 0)
        return 0;
    return WId(xdotoolProcess.readAllStandardOutput().trimmed().toULongLong());
}

QString saveScreen(const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    qInfo().noquote() << (saved ? "screenshot:" : "screenshot FAILED:") << path;
    return saved ? path : QString();
}

class Pad : public QWidget
{
public:
    explicit Pad(QColor colour, QWidget* parent = nullptr) : QWidget(parent), m_colour(colour) {}
    int presses = 0;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_colour); }
    void mousePressEvent(QMouseEvent*) override { ++presses; }

private:
    QColor m_colour;
};

class DragPanel : public Panel
{
public:
    int presses = 0;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0x4F, 0x8E, 0xF7)); }
    void mousePressEvent(QMouseEvent* event) override
    {
        ++presses;
        performDrag(event->globalPosition().toPoint());
    }
};

} // namespace

class TestPanels : public QObject
{
    Q_OBJECT

    std::unique_ptr<Pad> m_other;

private slots:
    void initTestCase()
    {
        QVERIFY(PanelHints::isAvailable());
        m_other = std::make_unique<Pad>(QColor(40, 40, 40));
        m_other->setWindowTitle(QStringLiteral("Meeting app"));
        m_other->setGeometry(100, 100, 800, 600);
        m_other->show();
        m_other->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_other.get(), 30000));
    }

    void aPanelFloatsOnEveryDesktopOutOfTheTaskbarWithoutTakingFocus()
    {
        DragPanel panel;
        panel.setScreenFrame(ScreenFrames::fromQt(QRectF(300, 200, 320, 240)));
        panel.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&panel, 30000));
        QCOMPARE(panel.geometry(), QRect(300, 200, 320, 240));

        QTRY_VERIFY(PanelHints::netWmState(panel.windowHandle())
                        .value_or(QStringList())
                        .contains(QStringLiteral("_NET_WM_STATE_SKIP_PAGER")));
        const QStringList state = *PanelHints::netWmState(panel.windowHandle());
        // Openbox keeps "all desktops" in _NET_WM_DESKTOP and drops the sticky state it does not know.
        for (const char* wanted :
             {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            QVERIFY2(state.contains(QLatin1String(wanted)), wanted);
        QCOMPARE(PanelHints::netWmDesktop(panel.windowHandle()), std::optional<quint32>(0xFFFFFFFF));

        // Showing it leaves the meeting application active.
        QTest::qWait(300);
        QVERIFY(m_other->isActiveWindow());
        QVERIFY(!panel.isKeyWindow());
        QVERIFY(!saveScreen(QStringLiteral("panel-over-app")).isEmpty());

        // Asked, it becomes key.
        panel.makeKeyAndOrderFront();
        QTRY_VERIFY(panel.isKeyWindow());
        m_other->activateWindow();
        QTRY_VERIFY(m_other->isActiveWindow());
    }

    // A panel that never becomes key refuses the focus from its first show: a click into it leaves
    // the keys with the meeting application, and so does a window manager that focuses what it
    // maps.
    void aPanelThatNeverBecomesKeyRefusesTheFocusFromItsFirstShow()
    {
        class NeverKey final : public DragPanel
        {
        public:
            bool canBecomeKey() const override { return false; }
        };
        NeverKey panel;
        panel.setGeometry(400, 300, 200, 150);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel, 30000));
        QVERIFY(panel.windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));

        WindowDrag::setForcedMode(WindowDrag::Mode::Manual); // a click is a drag of nought
        const auto restore = qScopeGuard([] { WindowDrag::setForcedMode(std::nullopt); });
        clickAt(panel.geometry().center());
        QTRY_COMPARE(panel.presses, 1);
        QTest::qWait(300); // the window manager's answer to the click
        QVERIFY(m_other->isActiveWindow());
        QVERIFY(!panel.isKeyWindow());
    }

    void anIgnoringPanelLetsClicksThroughToTheWindowBelow()
    {
        DragPanel panel;
        panel.setGeometry(400, 300, 200, 150);
        panel.setIgnoresMouseEvents(true);
        panel.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&panel, 30000));
        const QPoint centre = panel.geometry().center();

        const int before = m_other->presses;
        clickAt(centre);
        QTRY_COMPARE(m_other->presses, before + 1);
        QCOMPARE(panel.presses, 0);

        WindowDrag::setForcedMode(WindowDrag::Mode::Manual); // a click is a drag of nought
        panel.setIgnoresMouseEvents(false);
        QVERIFY(panel.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&panel, 30000));
        QTest::qWait(100);
        clickAt(centre);
        QTRY_COMPARE(panel.presses, 1);
        QCOMPARE(m_other->presses, before + 1);
        WindowDrag::setForcedMode(std::nullopt);
    }

    // Drawn cards that let clicks through never lie over a panel the user works in, whatever the
    // window manager stacks: the click-through panel leaves out where one is seen, as it comes into
    // sight, moves and goes.
    void aClickThroughPanelLeavesOutThePanelsTheUserWorksIn()
    {
        Panel cards;
        cards.setGeometry(100, 100, 400, 300);
        cards.setIgnoresMouseEvents(true);
        cards.setShape(QRegion(0, 0, 400, 300));
        cards.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&cards, 30000));
        const auto inCards = [&](const QWidget& w) { return w.geometry().translated(-cards.geometry().topLeft()); };

        Panel work;
        work.setGeometry(200, 150, 100, 80);
        work.setAlphaValue(0); // shown unseen, as panels that fade in are
        work.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&work, 30000));
        const QRect first = inCards(work);
        QTRY_VERIFY(cards.mask().contains(first.center()));
        work.setAlphaValue(1);
        QTRY_VERIFY(!cards.mask().intersects(first));

        work.move(320, 280);
        QTRY_VERIFY(work.pos() == QPoint(320, 280));
        const QRect moved = inCards(work);
        QTRY_VERIFY(!cards.mask().intersects(moved) && cards.mask().contains(first.center()));

        work.hide();
        QTRY_VERIFY(cards.mask().contains(moved.center()));
    }

    void aDragOnTheContentMovesThePanelByHand()
    {
        WindowDrag::setForcedMode(WindowDrag::Mode::Manual);
        DragPanel panel;
        panel.setGeometry(500, 300, 200, 150);
        panel.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&panel, 30000));
        int ended = 0;
        connect(&panel, &Panel::dragEnded, this, [&] { ++ended; });

        xdotool({"mousemove", "--sync", "520", "320"});
        xdotool({"mousedown", "1"});
        QTRY_COMPARE(panel.presses, 1);
        xdotool({"mousemove", "--sync", "580", "360"});
        xdotool({"mousemove", "--sync", "620", "370"});
        xdotool({"mouseup", "1"});
        QTRY_COMPARE(ended, 1);
        QCOMPARE(WindowDrag::lastMode(), std::optional(WindowDrag::Mode::Manual));
        QTRY_COMPARE(panel.pos(), QPoint(600, 350));
        WindowDrag::setForcedMode(std::nullopt);
    }

    void fadesEndAtTheirTargetAndReportOnce()
    {
        Panel panel;
        panel.setGeometry(100, 100, 100, 100);
        panel.orderFront();
        int done = 0;
        panel.fadeTo(0.4, 80, [&] { ++done; });
        QVERIFY(panel.isFading());
        // A second fade replaces the first, whose completion never runs.
        panel.fadeTo(0.0, 80, [&] { done += 10; });
        QTRY_COMPARE(done, 10);
        QCOMPARE(panel.alphaValue(), 0.0);
        QCOMPARE(panel.windowOpacity(), 0.0);

        Panel::setAnimationsEnabled(false);
        panel.fadeTo(1.0, 250, [&] { ++done; });
        QCOMPARE(done, 11);
        QCOMPARE(panel.alphaValue(), 1.0);
        Panel::setAnimationsEnabled(true);
    }

    void aPopoverClosesOnAClickOutsideOrEscapeWithoutGrabbing()
    {
        Panel popover;
        popover.setGeometry(1200, 200, 200, 120);
        int dismissed = 0;
        new PopoverDismissal(&popover, [&] {
            ++dismissed;
            popover.orderOut();
        });
        popover.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&popover, 30000));

        // A click inside keeps it.
        clickAt(popover.geometry().center());
        QTest::qWait(200);
        QCOMPARE(dismissed, 0);

        // A click outside closes it and still reaches the window clicked.
        const int before = m_other->presses;
        clickAt(QPoint(200, 200));
        QTRY_COMPARE(dismissed, 1);
        QTRY_COMPARE(m_other->presses, before + 1);
        QVERIFY(!popover.isVisible());

        popover.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&popover, 30000));
        m_other->activateWindow();
        QTRY_VERIFY(m_other->isActiveWindow());
        xdotool({"key", "Escape"});
        QTRY_COMPARE(dismissed, 2);
    }

    // A submenu beside a menu belongs to its chain: a click in it is not a click outside, until it
    // closes.
    void aClickInAWindowOfTheChainIsInside()
    {
        Panel popover;
        // Both over the meeting application's window, which takes the click once the submenu closes.
        popover.setGeometry(500, 200, 200, 120);
        Panel submenu;
        submenu.setGeometry(710, 200, 120, 120);
        int dismissed = 0;
        auto* dismissal = new PopoverDismissal(&popover, [&] { ++dismissed; });
        dismissal->addToChain(&submenu);
        popover.orderFront();
        submenu.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&submenu, 30000));

        clickAt(submenu.geometry().center());
        QTest::qWait(200);
        QCOMPARE(dismissed, 0);

        submenu.orderOut();
        QTRY_VERIFY(!submenu.isVisible());
        clickAt(submenu.geometry().center());
        QTRY_COMPARE(dismissed, 1);
    }

    // Resizing a panel that may take typing from its grip leaves the meeting application active,
    // whether the window manager resizes or the grip follows the pointer itself.
    // A strip keeps its row and gives up width where panels stand in it, down to its least width.
    void aStripNarrowsClearOfPanelsInItsRow_data()
    {
        QTest::addColumn<QList<QRect>>("taken");
        QTest::addColumn<QRect>("expected");
        const QRect strip(100, 700, 1000, 36);
        QTest::newRow("row free") << QList<QRect>{QRect(100, 600, 400, 80)} << strip;
        QTest::newRow("panel at the right end")
            << QList<QRect>{QRect(900, 650, 300, 100)} << QRect(100, 700, 792, 36);
        QTest::newRow("panels at both ends, the wider stretch")
            << QList<QRect>{QRect(0, 380, 300, 388), QRect(1000, 680, 300, 60)} << QRect(308, 700, 684, 36);
        QTest::newRow("no stretch wide enough") << QList<QRect>{QRect(400, 690, 500, 60)} << strip;
    }
    void aStripNarrowsClearOfPanelsInItsRow()
    {
        QFETCH(QList<QRect>, taken);
        QFETCH(QRect, expected);
        QRegion region;
        for (const QRect& r : taken)
            region += r;
        QCOMPARE(platform::panels::Placement::narrowedClearOf(QRect(100, 700, 1000, 36), region, 360),
                 expected);
    }

    // A frame that does not fit gives up height, then width, down to its least size; panels laid
    // out together fit where each alone nearest its place would not.
    void framesShrinkAndPackClearOfEachOther()
    {
        using namespace platform::panels::Placement;
        const QRect area(0, 0, 662, 768);
        const QRegion bottom(0, 400, 662, 368);
        // Exactly what fits, 8 px clear of what is taken.
        QCOMPARE(fittedClearOf(QRect(0, 0, 400, 500), QSize(300, 300), bottom, area), QRect(0, 0, 400, 392));
        const QRegion rightColumn(350, 0, 312, 768);
        QCOMPARE(fittedClearOf(QRect(0, 0, 400, 500), QSize(300, 300), rightColumn, area),
                 QRect(0, 0, 342, 300));
        QCOMPARE(fittedClearOf(QRect(0, 0, 400, 500), QSize(300, 395), bottom, area), std::nullopt);

        // A composer, a teleprompter and Coach beside a strip along the bottom: nearest their own
        // places the composer takes the middle; stacked from a corner all three fit.
        const QRegion strip(418, 718, 244, 40);
        const QList<Item> items{{QRect(68, 77, 410, 384), QSize(320, 360)},
                                {QRect(202, 60, 460, 320), QSize(360, 220)},
                                {QRect(302, 461, 360, 169), QSize(360, 76)}};
        const auto laid = packedClearOf(items, strip, area);
        QVERIFY(laid);
        for (qsizetype i = 0; i < items.size(); ++i) {
            const QRect& r = (*laid)[i];
            QVERIFY2(area.contains(r) && !strip.intersects(r), qPrintable(QString::number(i)));
            QVERIFY(r.width() >= items[i].minimum.width() && r.height() >= items[i].minimum.height());
            for (qsizetype j = i + 1; j < items.size(); ++j)
                QVERIFY2(!r.adjusted(-8, -8, 8, 8).intersects((*laid)[j]),
                         qPrintable(QStringLiteral("%1 %2").arg(i).arg(j)));
        }
        // Too tall together, even touching.
        const QList<Item> tooMany{{QRect(0, 0, 600, 400), QSize(600, 400)},
                                  {QRect(0, 0, 600, 400), QSize(600, 380)}};
        QCOMPARE(packedClearOf(tooMany, QRegion(), area), std::nullopt);
    }

    // The meeting desktop at 1366x768 (Cockpit, widget column, captions under the meeting, pill)
    // when the composer arrives beside the teleprompter and Coach. At scale 1 the room left over
    // goes back: the composer, placed first, keeps its whole height rather than scroll with room
    // free below the teleprompter. At scale 2 only a low band above the Cockpit is left for Coach,
    // whose figures need one row there: it takes the width at which they do.
    void theLeftOverRoomGoesBackAndWrappingContentWidens_data()
    {
        using namespace platform::panels::Placement;
        QTest::addColumn<QList<Item>>("items");
        const Item teleprompter{QRect(202, 60, 460, 320), QSize(360, 220)};
        QTest::newRow("scale 1") << QList<Item>{{QRect(68, 77, 410, 384), QSize(320, 360)},
                                                teleprompter,
                                                {QRect(302, 461, 360, 169), QSize(360, 76)}};
        const HeightForWidth coach = [](int width) { return width >= 523 ? 63 : width >= 447 ? 97 : 135; };
        QTest::newRow("scale 2") << QList<Item>{{QRect(68, 77, 471, 463), QSize(471, 360)},
                                                teleprompter,
                                                {QRect(302, 461, 360, 169), QSize(360, 135), coach}};
    }
    void theLeftOverRoomGoesBackAndWrappingContentWidens()
    {
        using namespace platform::panels::Placement;
        QFETCH(QList<Item>, items);
        const QRect area(0, 0, 1366, 768);
        const QRegion taken = QRegion(670, 91, 380, 653) + QRegion(1058, 43, 296, 561) +
                              QRegion(80, 666, 582, 36) + QRegion(1074, 684, 268, 60) +
                              QRegion(1343, 1, 22, 30);
        const auto laid = packedClearOf(items, taken, area);
        QVERIFY(laid);
        for (qsizetype i = 0; i < items.size(); ++i) {
            const QRect& r = (*laid)[i];
            const int least = items[i].leastHeightForWidth ? items[i].leastHeightForWidth(r.width())
                                                           : items[i].minimum.height();
            QVERIFY2(area.contains(r) && !taken.intersects(r.adjusted(-7, -7, 7, 7)),
                     qPrintable(QString::number(i)));
            QVERIFY2(r.width() >= items[i].minimum.width() && r.height() >= least &&
                         r.height() <= items[i].wanted.height(),
                     qPrintable(QString::number(i)));
            for (qsizetype j = i + 1; j < items.size(); ++j)
                QVERIFY2(!r.adjusted(-7, -7, 7, 7).intersects((*laid)[j]),
                         qPrintable(QStringLiteral("%1 %2").arg(i).arg(j)));
        }
        // The first one gets the height it wants, or all the others leave it: the teleprompter
        // beside it has only its least height.
        QVERIFY2((*laid)[0].height() == items[0].wanted.height() ||
                     (*laid)[1].height() == items[1].minimum.height(),
                 qPrintable(QStringLiteral("%1 of %2, teleprompter %3")
                                .arg((*laid)[0].height())
                                .arg(items[0].wanted.height())
                                .arg((*laid)[1].height())));
    }

    // Where every place covers something, the one that hides no controls wins over one that
    // covers less.
    void aCoveringFrameKeepsControlsInSight()
    {
        using namespace platform::panels::Placement;
        const QRect area(0, 0, 600, 400);
        const QRegion taken = QRegion(0, 0, 600, 150) + QRegion(0, 250, 600, 150);
        const QRegion controls(0, 120, 600, 30); // the upper panel's buttons along its bottom
        const QRect wanted(0, 0, 300, 200);
        QCOMPARE(clearOf(wanted, taken, area), QRect(0, 42, 300, 200));
        QCOMPARE(clearOf(wanted, taken, area, 8, controls), QRect(0, 158, 300, 200));
    }

    void theGripResizesWithoutTakingFocus_data()
    {
        QTest::addColumn<bool>("manual");
        QTest::newRow("window manager") << false;
        QTest::newRow("by hand") << true;
    }

    void theGripResizesWithoutTakingFocus()
    {
        QFETCH(bool, manual);
        if (manual)
            ResizeGrip::setForcedMode(ResizeGrip::Mode::Manual);
        DragPanel panel;
        QVERIFY(panel.canBecomeKey());
        panel.setMinimumSize(160, 120);
        panel.setGeometry(1000, 150, 240, 180);
        auto* grip = new ResizeGrip(&panel);
        int ended = 0;
        connect(grip, &ResizeGrip::resizeEnded, this, [&] { ++ended; });
        panel.orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(&panel, 30000));
        m_other->activateWindow();
        QTRY_VERIFY(m_other->isActiveWindow());
        QTRY_COMPARE(activeWindowId(), m_other->windowHandle()->winId());
        const QSize before = panel.size();

        const QPoint from = grip->mapToGlobal(grip->rect().center());
        xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y())});
        QTest::qWait(200);
        xdotool({"mousedown", "1"});
        QTest::qWait(300);
        for (const QPoint step : {QPoint(40, 30), QPoint(80, 60)})
            xdotool({"mousemove", "--sync", QString::number(from.x() + step.x()),
                     QString::number(from.y() + step.y())});
        QTest::qWait(100);
        xdotool({"mouseup", "1"});
        QTRY_COMPARE(panel.size(), before + QSize(80, 60));
        QTRY_COMPARE(ended, 1);
        QCOMPARE(ResizeGrip::lastMode(),
                 std::optional(manual ? ResizeGrip::Mode::Manual : ResizeGrip::Mode::System));

        QTest::qWait(300);
        QCOMPARE(activeWindowId(), m_other->windowHandle()->winId());
        QVERIFY(m_other->isActiveWindow());
        QVERIFY(!panel.isKeyWindow());

        // Away from the grip a click on the panel gives it the keyboard again.
        const QPoint body = panel.geometry().center();
        xdotool({"mousemove", "--sync", QString::number(body.x()), QString::number(body.y())});
        QTest::qWait(300);
        xdotool({"click", "1"});
        QTRY_VERIFY(panel.isKeyWindow());
        m_other->activateWindow();
        QTRY_VERIFY(m_other->isActiveWindow());
        ResizeGrip::setForcedMode(std::nullopt);
    }
};

QTEST_MAIN(TestPanels)
#include "tst_panels.moc"
