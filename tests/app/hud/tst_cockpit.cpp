// The Cockpit window: collapse to its title bar, the opacity menu, the card order and its menu,
// and how the stack shares its height among the cards.
#include "../shell/PrivateHome.h"
#include "CockpitCard.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "HUDTestSupport.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolButton>

using namespace platform;

namespace {

// Lists a menu's entries in order, with "-" for a separator, and gives an empty list for a null
// menu. It takes ownership: the menu is deleted before returning, so callers pass a freshly built
// one and must not use it again.
QStringList menuTitles(QMenu* menu)
{
    QStringList titles;
    if (!menu)
        return titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    delete menu;
    return titles;
}

const QString t = QStringLiteral("t");

} // namespace

// The tests drive a CockpitWindow directly, or in one case through CockpitController, and compare
// frames, menus and stored defaults. Collapsed state, expanded height, card order and opacity are
// kept in the user defaults, so a second window in the same test can stand in for a relaunch, and
// init() has to clear them between tests. Frames are given with y growing upwards, so keeping the
// top edge while the height changes means moving the origin.
class TestCockpit : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

    // Adds a card for each kind in the given order, with a label as its body. New labels are
    // appended to bodies, so several calls can share one vector and one clean-up at the end.
    static void dock(CockpitWindow& window, std::vector<CockpitCardKind> kinds, std::vector<QLabel*>& bodies)
    {
        for (CockpitCardKind kind : kinds) {
            bodies.push_back(new QLabel(cockpit::rawValue(kind)));
            window.addOrReplaceSection(kind, cockpit::rawValue(kind), bodies.back(), [] {});
        }
    }

private slots:
    // Without animations a frame has its final value as soon as a toggle returns, which the
    // comparisons straight after each click depend on.
    void initTestCase() { platform::panels::Panel::setAnimationsEnabled(false); }
    void init() { PrivateHome::clearDefaults(); }

    void theCockpitCollapsesToItsTitleBarAndComesBackCollapsed()
    {
        std::vector<QLabel*> bodies; // the window's cards own them
        {
            CockpitWindow window;
            dock(window, {CockpitCardKind::actionItems}, bodies);
            window.setScreenFrame(QRectF(100, 100, 380, 500));
            window.show();
            window.toggleCollapseClicked();
            QVERIFY(window.collapsed());
            // The top edge is at 100 + 500 = 600, so a 32 high title bar starts at 600 - 32 = 568.
            QCOMPARE(window.screenFrame(), QRectF(100, 568, 380, 32)); // top edge kept
            QVERIFY(!window.sectionSplit()->isVisible());
            QCOMPARE(window.collapseButton()->toolTip(), QStringLiteral("Expand Cockpit"));
            saveHUDScreenshot(window.grab().toImage(), QStringLiteral("cockpit-collapsed"));
            // A card added while collapsed leaves it a title bar.
            dock(window, {CockpitCardKind::pomodoro}, bodies);
            QCOMPARE(window.screenFrame().height(), 32.0);
            window.toggleCollapseClicked();
            // The full height comes back although a card was docked in between: docking while
            // collapsed must not overwrite the remembered 500.
            QCOMPARE(window.screenFrame(), QRectF(100, 100, 380, 500));
            QVERIFY(window.sectionSplit()->isVisible());
            // Collapsing once more leaves the stored state that the controller below has to pick
            // up. The stored height must be the 500 from before the collapse, not the 32 of the
            // title bar.
            window.toggleCollapseClicked();
            QVERIFY(UserDefaults::standard().boolForKey(QStringLiteral("kestrelon.cockpit.collapsed")));
            QCOMPARE(
                UserDefaults::standard().doubleForKey(QStringLiteral("kestrelon.cockpit.expandedHeight")),
                500.0);
        }
        // After a relaunch the controller collapses the new window at its first showing.
        CockpitController controller;
        // Declared after the controller, so it is destroyed first and detaches itself from its
        // parent widget. In the other order a parent could try to delete an object on the stack.
        QLabel body;
        controller.addCard(CockpitCardKind::pomodoro, QStringLiteral("Pomodoro"), &body, [] {});
        controller.setMeetingPhase(MeetingPhase::foreground);
        // The restore does not have to be finished when the phase is set, so this waits for it
        // with the event loop running.
        QTRY_VERIFY(controller.window()->didRestoreCollapsedState());
        QVERIFY(controller.window()->collapsed());
        QCOMPARE(controller.window()->screenFrame().height(), 32.0);
        // The window is 32 high at this moment, so 500 can only come from the stored value. The
        // toggle below then shows that it is really used.
        QCOMPARE(controller.window()->expandedHeight(), 500.0);
        controller.window()->toggleCollapseClicked();
        QCOMPARE(controller.window()->screenFrame().height(), 500.0);
    }

    void expandingWithoutAStoredHeightOpens420High()
    {
        CockpitWindow window;
        window.setScreenFrame(QRectF(0, 0, 380, 300));
        window.applyCollapsed(true, false);
        window.restoreCollapsedStateIfNeeded(); // nothing stored: the current height (32) is no height
        window.applyCollapsed(false, false);
        // The top edge stays at 300, so a 420 high window starts at 300 - 420 = -120. The 300 it
        // had before collapsing is not brought back, since this path stored no height.
        QCOMPARE(window.screenFrame(), QRectF(0, 300 - 420, 380, 420));
    }

    void theOpacityMenuChecksTheCurrentValueAndSetsANewOne()
    {
        CockpitWindow window;
        // An alpha that matches no menu entry and lies near the 40% one. The check mark must still
        // be on 90%, which shows that the menu reads the preference and not the window's alpha.
        window.setAlphaValue(0.45);
        QMenu* menu = window.buildHeaderMenu();
        QCOMPARE(menu->title(), QStringLiteral("Cockpit"));
        QCOMPARE(menu->actions().size(), 1);
        QMenu* opacity = menu->actions().at(0)->menu();
        QVERIFY(opacity);
        QCOMPARE(opacity->title(), QStringLiteral("Opacity"));
        QStringList titles, checked;
        for (QAction* action : opacity->actions()) {
            titles << action->text();
            if (action->isChecked())
                checked << action->text();
        }
        QCOMPARE(titles, (QStringList{"100% · Opaque", "90% · Default", "75%", "60%", "40% · Translucent"}));
        QCOMPARE(checked, QStringList{"90% · Default"});

        // Declared before the token, so the counter outlives the observer that refers to it.
        int posts = 0;
        auto token = NotificationCenter::defaultCenter().addObserver(
            kestrelonCockpitOpacityChanged, [&posts](const Notification&) { ++posts; });
        // The size is fixed before the first grab, so both pictures have the same size and differ
        // through the opacity alone.
        window.resize(380, 300);
        const QImage before = window.grab().toImage();
        // Entry 4 is "40% · Translucent", the last in the list above.
        opacity->actions().at(4)->trigger();
        QCOMPARE(MeetingPreference::cockpitOpacity(), 0.4);
        QCOMPARE(posts, 1);
        QCOMPARE(window.alphaValue(), 0.45);        // the window's alpha is the visibility's
        QVERIFY(window.grab().toImage() != before); // the background follows
        delete menu;
        // Check marks are set when a menu is built, so a new menu is needed to see the change. The
        // caller owns each one and deletes it.
        menu = window.buildHeaderMenu();
        for (QAction* action : menu->actions().at(0)->menu()->actions())
            QCOMPARE(action->isChecked(), action->text() == QStringLiteral("40% · Translucent"));
        delete menu;
    }

    // Docking always happens in the order ai_prompt, action_items, pomodoro. Kinds named in the
    // saved list come first in its order, and the rest follow in docking order.
    void aSavedOrderArrangesTheCards_data()
    {
        QTest::addColumn<QVariant>("saved");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("none") << QVariant() << QStringList{"ai_prompt", "action_items", "pomodoro"};
        QTest::newRow("saved kinds first") << QVariant(QStringList{"pomodoro", "ai_prompt"})
                                           << QStringList{"pomodoro", "ai_prompt", "action_items"};
        QTest::newRow("unknown entries ignored")
            << QVariant(QStringList{"coach", "", "pomodoro", "ai_prompt"})
            << QStringList{"pomodoro", "ai_prompt", "action_items"};
        // A list of numbers names no card, so the docking order stands.
        QTest::newRow("not a list of strings")
            << QVariant(QVariantList{1, 2}) << QStringList{"ai_prompt", "action_items", "pomodoro"};
    }
    void aSavedOrderArrangesTheCards()
    {
        QFETCH(QVariant, saved);
        QFETCH(QStringList, order);
        // An invalid variant marks the row without a saved order. Nothing is written then, so the
        // key stays absent.
        if (saved.isValid())
            UserDefaults::standard().setValue(QStringLiteral("kestrelon.cockpit.card.order"), saved);
        CockpitWindow window;
        std::vector<QLabel*> bodies;
        dock(window, {CockpitCardKind::aiAssistant, CockpitCardKind::actionItems, CockpitCardKind::pomodoro},
             bodies);
        QStringList kinds;
        for (CockpitCardKind kind : window.orderedKinds())
            kinds << cockpit::rawValue(kind);
        QCOMPARE(kinds, order);
        // Docking never writes the order.
        QCOMPARE(UserDefaults::standard().object(QStringLiteral("kestrelon.cockpit.card.order")), saved);
        // The body of the removed card is still deleted with the others below, so removing a
        // section must leave its body alive.
        window.removeSection(CockpitCardKind::aiAssistant);
        qDeleteAll(bodies);
    }

    void eachCardsMenuOffersTheMovesItsPlaceAllows()
    {
        CockpitWindow window;
        std::vector<QLabel*> bodies;
        dock(window, {CockpitCardKind::aiAssistant}, bodies);
        const auto card = [&window](CockpitCardKind kind) { return window.sections().at(kind); };
        QCOMPARE(card(CockpitCardKind::aiAssistant)->buildReorderMenu(), nullptr); // a lone card
        dock(window, {CockpitCardKind::actionItems, CockpitCardKind::pomodoro}, bodies);
        // A move to an end is offered only where it differs from a single step, so the end must be
        // at least two places away. The first of three cards has the bottom two places down; the
        // middle card has both ends one step away and gets neither. A separator appears only
        // between upward and downward moves.
        QCOMPARE(menuTitles(card(CockpitCardKind::aiAssistant)->buildReorderMenu()),
                 (QStringList{"Move down", "Move to bottom"}));
        QCOMPARE(menuTitles(card(CockpitCardKind::actionItems)->buildReorderMenu()),
                 (QStringList{"Move up", "-", "Move down"}));
        QCOMPARE(menuTitles(card(CockpitCardKind::pomodoro)->buildReorderMenu()),
                 (QStringList{"Move up", "Move to top"}));
        dock(window, {CockpitCardKind::hardStop}, bodies);
        // With a fourth card the second one has the bottom two places away, so "Move to bottom"
        // joins its menu. The top is still one step up, so "Move to top" stays out.
        QCOMPARE(menuTitles(card(CockpitCardKind::actionItems)->buildReorderMenu()),
                 (QStringList{"Move up", "-", "Move down", "Move to bottom"}));
        qDeleteAll(bodies);
    }

    void movingACardSavesTheOrderOfTheDockedKinds()
    {
        // The saved list names four kinds that are not docked. The first move replaces it with
        // just the two docked ones, so the places of the others are forgotten.
        UserDefaults::standard().setValue(
            QStringLiteral("kestrelon.cockpit.card.order"),
            QStringList{"agenda", "hard_stop", "question_queue", "ai_prompt", "action_items", "pomodoro"});
        CockpitWindow window;
        std::vector<QLabel*> bodies;
        dock(window, {CockpitCardKind::aiAssistant, CockpitCardKind::actionItems}, bodies);
        CockpitCard* actions = window.sections().at(CockpitCardKind::actionItems);
        actions->moveUpClicked();
        QCOMPARE(
            UserDefaults::standard().object(QStringLiteral("kestrelon.cockpit.card.order")).toStringList(),
            (QStringList{"action_items", "ai_prompt"}));
        // Pomodoro is no longer in the saved list and is docked last, after action_items and
        // ai_prompt. Moving it to the top then shifts both down by one.
        dock(window, {CockpitCardKind::pomodoro}, bodies);
        CockpitCard* pomodoro = window.sections().at(CockpitCardKind::pomodoro);
        pomodoro->moveToTopClicked();
        QCOMPARE(
            UserDefaults::standard().object(QStringLiteral("kestrelon.cockpit.card.order")).toStringList(),
            (QStringList{"pomodoro", "action_items", "ai_prompt"}));
        actions->moveToBottomClicked();
        QCOMPARE(window.orderedKinds(), (std::vector{CockpitCardKind::pomodoro, CockpitCardKind::aiAssistant,
                                                     CockpitCardKind::actionItems}));
        // Moving to its own place, or past the ends, keeps the order.
        actions->moveDownClicked();
        // An index below zero is taken as the first place, where this card already is.
        window.reorderSection(pomodoro, -5);
        QCOMPARE(window.orderedKinds(), (std::vector{CockpitCardKind::pomodoro, CockpitCardKind::aiAssistant,
                                                     CockpitCardKind::actionItems}));
        window.resize(380, 600);
        window.show();
        saveHUDScreenshot(window.grab().toImage(), QStringLiteral("cockpit-reordered"));
        qDeleteAll(bodies);
    }

    // Row values are the cards' smallest heights, which of them are collapsed, the height of the
    // whole stack and the height each card should get. With two cards one divider is taken off
    // before sharing.
    void theStackSharesItsHeightByTheCardsSmallestHeights_data()
    {
        QTest::addColumn<QList<double>>("bases");
        QTest::addColumn<QList<bool>>("collapsed");
        QTest::addColumn<double>("height");
        QTest::addColumn<QList<double>>("expected");
        const double d = CockpitWindow::dividerThickness;
        // The collapsed card keeps exactly its 28 and the open one takes all that is left.
        QTest::newRow("collapsed and tall")
            << QList<double>{28, 180} << QList<bool>{true, false} << 400.0 << QList<double>{28, 400 - d - 28};
        QTest::newRow("two tall") << QList<double>{180, 180} << QList<bool>{false, false} << 300.0
                                  << QList<double>{(300 - d) / 2, (300 - d) / 2};
        // Without the divider 400 is left, 100 more than the 300 the cards need. The extra is
        // split by base height, 180 to 120 or 0.6 to 0.4, which gives 240 and 160.
        QTest::newRow("tall and compact") << QList<double>{180, 120} << QList<bool>{false, false} << 400.0 + d
                                          << QList<double>{180 + 100 * 0.6, 120 + 100 * 0.4};
        // No open card can take the spare height, so 244 minus the divider stays unused.
        QTest::newRow("all collapsed")
            << QList<double>{28, 28} << QList<bool>{true, true} << 300.0 << QList<double>{28, 28};
        // 150 is half of the 300 needed, so each card shrinks to half its base instead of the last
        // one losing everything.
        QTest::newRow("too little room")
            << QList<double>{180, 120} << QList<bool>{false, false} << 150.0 + d << QList<double>{90, 60};
    }
    void theStackSharesItsHeightByTheCardsSmallestHeights()
    {
        QFETCH(QList<double>, bases);
        QFETCH(QList<bool>, collapsed);
        QFETCH(double, height);
        QFETCH(QList<double>, expected);
        std::vector<std::pair<double, bool>> cards;
        for (int i = 0; i < bases.size(); ++i)
            cards.emplace_back(bases.at(i), collapsed.at(i));
        const std::vector<double> heights =
            CockpitSplitView::distribute(cards, height, CockpitWindow::dividerThickness);
        QCOMPARE(QList<double>(heights.begin(), heights.end()), expected);
    }

    void aCollapsedCardKeepsItsHeaderHeightInTheStack()
    {
        CockpitWindow window;
        std::vector<QLabel*> bodies;
        dock(window, {CockpitCardKind::aiAssistant, CockpitCardKind::actionItems}, bodies);
        window.setScreenFrame(QRectF(0, 0, 380, 600));
        window.show();
        window.sections().at(CockpitCardKind::aiAssistant)->collapseButton()->click();
        // The window shrinks from 600 along with the card, to 300 plus one divider. The 28 in the
        // sum is the collapsed card's header, the same value as in the sharing test's rows.
        QCOMPARE(window.screenFrame().height(), 38 + 28 + 222 + CockpitWindow::dividerThickness + 12);
        // The card gets its new height from the layout, which may run after the click returns, so
        // this one is waited for.
        QTRY_COMPARE(window.sections().at(CockpitCardKind::aiAssistant)->height(), 28);
        // The key holds the kind's raw value, ai_prompt, and not the enumerator's name
        // aiAssistant.
        QVERIFY(UserDefaults::standard().boolForKey(
            QStringLiteral("kestrelon.cockpit.card.ai_prompt.collapsed")));
        saveHUDScreenshot(window.grab().toImage(), QStringLiteral("cockpit-card-collapsed"));
        qDeleteAll(bodies);
    }
};

QTEST_MAIN(TestCockpit)
#include "tst_cockpit.moc"
