// The Control HUD pill: its buttons by state, placement, the phase rule, click against drag,
// hover hints, ring pulses, the menus with their actions, the application openers they call and
// the one-time explanation.
#include "../shell/PrivateHome.h"
#include "BriefingAvailabilityStore.h"
#include "DeskModeHUDButton.h"
#include "DeskModePreference.h"
#include "HUDController.h"
#include "HUDMenuPanel.h"
#include "HUDOpeners.h"
#include "HUDTestSupport.h"
#include "HUDWidgetVisibility.h"
#include "MeetingPreference.h"
#include "MeetingStateMonitor.h"
#include "PiPPreference.h"
#include "RecapAvailabilityStore.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// Every meeting falls on the same fixed day and lasts 1800 seconds, half an hour. The start is in
// local time because the menu titles print the local clock time: hour 9 and minute 5 must read
// "9:05 AM" in whatever zone the test runs.
CalendarEvent meeting(const QString& id, const QString& title, int hour, int minute)
{
    CalendarEvent e;
    e.id = id;
    e.title = title;
    e.startsAt = QDateTime(QDate(2026, 3, 2), QTime(hour, minute), Qt::LocalTime);
    e.endsAt = e.startsAt.addSecs(1800);
    return e;
}

// Separators become "---", so one list comparison checks the wording, the order and the grouping
// of a menu together.
QStringList titles(QMenu* menu)
{
    QStringList list;
    for (QAction* action : menu->actions())
        list << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return list;
}

// Matches the whole text, including the double spaces around the middle dot. The callers use the
// result without a null check, so a title that is no longer in the menu crashes the test instead
// of failing it.
QAction* item(QMenu* menu, const QString& title)
{
    for (QAction* action : menu->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

// Keeps the order that buttons() returns, so the comparisons below also fail when two buttons swap
// places.
QStringList buttonNames(const DeskModeHUDButton& pill)
{
    QStringList names;
    for (MouseEatingView* view : pill.buttons())
        names << view->objectName();
    return names;
}

// Sends the notification the pill listens for. "active" is derived from the phase and is false
// just for "idle", so the made-up phase "nonsense" goes out as active and has to be rejected by
// its name. The tests look at the pill right after this call, without running the event loop in
// between.
void postPhase(const QString& phase)
{
    platform::NotificationCenter::defaultCenter().post(
        kestrelonMeetingStateChanged,
        {{QStringLiteral("phase"), phase}, {QStringLiteral("active"), phase != "idle"}});
}

// Counts visible top-level MovablePanels in the whole application, not just the one m_pill points
// to. An old panel left on screen by a rebuild would make this 2.
int visiblePills()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<MovablePanel*>(widget) && widget->isVisible())
            ++count;
    return count;
}

} // namespace

// Drives a real DeskModeHUDButton without a user: phases arrive as notifications, the two
// availability stores are filled directly, and time moves when a test advances m_clock. What the
// pill asks of the application goes through HUDOpeners, whose callbacks append a word to m_opened;
// comparing that list shows which actions ran and in what order. Defaults, stores and openers are
// shared by the process, so init() resets them before each test.
class TestControlPill : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Declared before m_hud and m_pill, which are constructed with it. Members are destroyed in
    // reverse order, so the clock outlives both.
    platform::ManualClock m_clock;
    std::unique_ptr<HUDController> m_hud;
    std::unique_ptr<DeskModeHUDButton> m_pill;
    QStringList m_opened;

private slots:
    // Runs once, before the first init(). Animations go off because the tests read isVisible() and
    // positions straight after an action. The clock is set for the whole MouseEatingView class, so
    // buttons created by later rebuilds use it too.
    void initTestCase()
    {
        platform::panels::Panel::setAnimationsEnabled(false);
        MouseEatingView::setClock(&m_clock);
    }

    // QtTest calls this before each test function and also before each data row, so a position
    // stored by one row of placement() is gone for the next. The order matters: clearing the
    // defaults after the onboarding flag is set would wipe the flag again, and the explanation
    // could appear in unrelated tests.
    void init()
    {
        PrivateHome::clearDefaults();
        // Explanation already offered, so it shows only in its own test.
        platform::UserDefaults::standard().setValue(DeskModeHUDButton::onboardingShownKey, true);
        // The visibility, briefing and recap stores are singletons that keep their contents
        // between tests. A briefing left over from one test would add a button to the next one's
        // pill.
        HUDWidgetVisibility::shared().restoreAll();
        BriefingAvailabilityStore::shared().dismiss();
        RecapAvailabilityStore::shared().dismiss();
        m_opened.clear();
        m_hud = std::make_unique<HUDController>(HUDController::Controllers{}, m_clock);
        HUDOpeners& openers = HUDOpeners::shared();
        // The reference means this assigns into the shared object. Starting from an empty
        // HUDOpeners drops callbacks left by an earlier test before the recorders below are set.
        openers = HUDOpeners{};
        // Looks the controller up at call time, so after m_hud.reset() it yields null and not a
        // stale pointer.
        openers.hudController = [this] { return m_hud.get(); };
        openers.openBriefingNow = [this](const CalendarEvent& e) { m_opened << "briefing:" + e.id; };
        openers.openRecapNow = [this] { m_opened << "recap"; };
        openers.openSettings = [this] { m_opened << "settings"; };
        openers.openDashboardURL = [this] { m_opened << "dashboard"; };
        openers.pickPiPWindow = [this] { m_opened << "pipPicker"; };
        openers.endMeetingManually = [this] { m_opened << "endMeeting"; };
        // Created last, once the defaults, stores and openers it works with are in their starting
        // state.
        m_pill = std::make_unique<DeskModeHUDButton>(m_clock);
        m_pill->start();
    }

    // The pill goes first, while the HUD controller it reaches through the openers still exists.
    // The openers are emptied last because their callbacks capture this test object.
    void cleanup()
    {
        m_pill.reset();
        m_hud.reset();
        HUDOpeners::shared() = HUDOpeners{};
    }

    // Walks one meeting through its phases. The callout button is there while idle, missing in
    // preMeeting and back in background, while briefing and recap depend on their stores.
    void buttonsFollowThePhaseBriefingAndRecap()
    {
        QVERIFY(m_pill->window() && !m_pill->window()->isVisible()); // built hidden
        QCOMPARE(buttonNames(*m_pill), (QStringList{"camera", "pip", "callout", "pause", "gear"}));
        postPhase(QStringLiteral("preMeeting"));
        QCOMPARE(buttonNames(*m_pill), (QStringList{"camera", "pip", "pause", "gear"}));
        // Four buttons give 216 points and seven give 372 further down: 156 more for three
        // buttons, or 52 for each one added.
        QCOMPARE(m_pill->window()->width(), 216);
        QVERIFY(m_pill->window()->isVisible());

        // Both stores are filled before the phase changes, so the pill shown for "background" must
        // contain the two extra buttons as well as the callout.
        BriefingAvailabilityStore::shared().markAvailable(meeting("e1", "Standup", 9, 5));
        RecapAvailabilityStore::shared().markAvailable(meeting("r1", "Retro", 8, 0));
        postPhase(QStringLiteral("background"));
        QCOMPARE(buttonNames(*m_pill),
                 (QStringList{"camera", "pip", "callout", "briefing", "pause", "recap", "gear"}));
        QCOMPARE(m_pill->window()->width(), 372);
        QCOMPARE(visiblePills(), 1); // the rebuilt pill replaced the old one
        QCoreApplication::processEvents();
        saveHUDScreenshot(m_pill->window()->grab().toImage(), QStringLiteral("control-pill-all-buttons"));

        MovablePanel* panel = m_pill->window();
        postPhase(QStringLiteral("foreground")); // only refreshes
        // Compares pointers: going from background to foreground must keep the same panel, not
        // build an equal one.
        QCOMPARE(m_pill->window(), panel);
        postPhase(QStringLiteral("idle"));
        QVERIFY(!m_pill->window()->isVisible());
        postPhase(QStringLiteral("nonsense")); // names no phase: ignored
        QCOMPARE(m_pill->lastSeenPhase(), MeetingPhase::idle);
    }

    // Auto-show is consulted when a phase arrives and decides whether a hidden pill may appear. It
    // does not hide one already on screen: switched off during "background", the pill survives
    // "foreground" and goes away at "idle".
    void autoShowOffNeverShowsThePill()
    {
        MeetingPreference::setAutoShowHUD(false);
        postPhase(QStringLiteral("foreground"));
        QVERIFY(!m_pill->window()->isVisible());
        MeetingPreference::setAutoShowHUD(true);
        postPhase(QStringLiteral("background"));
        QVERIFY(m_pill->window()->isVisible());
        MeetingPreference::setAutoShowHUD(false);
        postPhase(QStringLiteral("foreground")); // stays shown until idle
        QVERIFY(m_pill->window()->isVisible());
        postPhase(QStringLiteral("idle"));
        QVERIFY(!m_pill->window()->isVisible());
    }

    // Rows for a pill 320 wide in an area that starts at (0, 25) and measures 1440 by 875.
    // Coordinates count upwards from the bottom, so a small y is low on the screen.
    void placement_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QPointF>("origin");
        // The default keeps 24 points from the right and bottom edges: 1440 - 320 - 24 = 1096 and
        // 25 + 24 = 49.
        QTest::newRow("none: bottom right") << QVariant() << QPointF(1096, 49);
        // Each coordinate is limited separately: x stops at 1440 - 320 = 1120, where the pill
        // touches the right edge, and y = 10 rises to the area's lower edge at 25.
        QTest::newRow("clamped into the area")
            << QVariant(QVariantMap{{"x", 1400.0}, {"y", 10.0}}) << QPointF(1120, 25);
        QTest::newRow("inside") << QVariant(QVariantMap{{"x", 300}, {"y", 400}}) << QPointF(300, 400);
        // A position counts only when both values are numbers. Here y is valid, but the text "300"
        // for x discards the pair, and the result is the default rather than a mix of the two.
        QTest::newRow("text is no number")
            << QVariant(QVariantMap{{"x", "300"}, {"y", 400}}) << QPointF(1096, 49);
        QTest::newRow("no y") << QVariant(QVariantMap{{"x", 300}}) << QPointF(1096, 49);
        QTest::newRow("not a dictionary") << QVariant(QStringLiteral("300,400")) << QPointF(1096, 49);
    }
    void placement()
    {
        QFETCH(QVariant, stored);
        QFETCH(QPointF, origin);
        // An invalid QVariant stands for "nothing stored", so the key is left unset. The last
        // comparison then also proves that working out the default does not write it to the
        // defaults.
        if (stored.isValid())
            platform::UserDefaults::standard().setValue(DeskModeHUDButton::positionKey, stored);
        QCOMPARE(DeskModeHUDButton::defaultOrigin(320, QRectF(0, 25, 1440, 875)), origin);
        QCOMPARE(platform::UserDefaults::standard().object(DeskModeHUDButton::positionKey),
                 stored); // not rewritten
    }

    // Three points of movement still count as a click and leave the panel where it was. A move of
    // (-40, -30), 50 points in a straight line, is a drag: it moves the panel, saves the position
    // and does not click.
    void aShortPressClicksAndALongerOneDragsAndSaves()
    {
        postPhase(QStringLiteral("background"));
        MovablePanel* panel = m_pill->window();
        MouseEatingView* gear = m_pill->button(QStringLiteral("gear"));
        int clicks = 0;
        // Replaces the button's own action, so a click is counted and no gear menu opens.
        gear->singleClickHandler = [&] { ++clicks; };
        const QPointF press = gear->mapTo(panel, QPointF(20, 20));
        const QPoint start = panel->pos();
        gear->pressAt(press);
        // dragTo() takes a screen position while the press point is relative to the panel, so the
        // panel's position is added. With the offset (3, 0) this is the pressed point moved 3 to
        // the right.
        gear->dragTo(QPointF(panel->pos()) + press + QPointF(3, 0));
        gear->release();
        QCOMPARE(clicks, 1);
        QCOMPARE(panel->pos(), start);
        QVERIFY(!platform::UserDefaults::standard().contains(DeskModeHUDButton::positionKey));

        gear->pressAt(press);
        gear->dragTo(QPointF(panel->pos()) + press + QPointF(-40, -30));
        gear->release();
        QCOMPARE(clicks, 1);
        QCOMPARE(panel->pos(), start + QPoint(-40, -30));
        // What is saved is the origin of screenFrame(), not the widget's pos(). The two must not
        // be mixed up when reading the key back.
        const auto saved =
            platform::UserDefaults::standard().dictionaryForKey(DeskModeHUDButton::positionKey);
        QVERIFY(saved);
        QCOMPARE(QPointF(saved->value("x").toDouble(), saved->value("y").toDouble()),
                 panel->screenFrame().topLeft());

        // A new pill (as after a restart) is back where it was left.
        const QRectF left = panel->screenFrame();
        m_pill->rebuildPill(QStringLiteral("test"));
        QCOMPARE(m_pill->window()->screenFrame().topLeft(), left.topLeft());

        // A right press runs only the right-click handler.
        int rights = 0;
        // The rebuild made new buttons, so the gear is looked up again and its handlers are set
        // again; those set above belonged to the old button.
        gear = m_pill->button(QStringLiteral("gear"));
        gear->singleClickHandler = [&] { ++clicks; };
        gear->rightClickHandler = [&](QMouseEvent*) { ++rights; };
        QMouseEvent right(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
                          Qt::RightButton, Qt::NoModifier);
        // Only a press is sent, with no release, so the right-click handler has to run on the
        // press itself.
        QCoreApplication::sendEvent(gear, &right);
        QCOMPARE(rights, 1);
        QCOMPARE(clicks, 1);
    }

    // The hint is still missing at 600 ms and present at 700 ms, so its delay ends between the
    // two. Leaving the button closes it, and a press while it is pending cancels it.
    void theHoverHintShowsAfterItsDelay()
    {
        postPhase(QStringLiteral("background"));
        MouseEatingView* pause = m_pill->button(QStringLiteral("pause"));
        pause->pointerEntered();
        m_clock.advance(600ms);
        QVERIFY(!pause->hoverPopover());
        m_clock.advance(100ms);
        QVERIFY(pause->hoverPopover());
        QCOMPARE(static_cast<HUDPopover*>(pause->hoverPopover())->text(),
                 QStringLiteral("Pause / resume HUD widgets"));
        pause->pointerExited();
        // Closing is waited for with the event loop running, since the popover need not be gone
        // the moment the pointer leaves.
        QTRY_VERIFY(!pause->hoverPopover());

        pause->pointerEntered();
        pause->pressAt(QPointF(5, 5)); // a press cancels it
        pause->release();
        // One second is well past the 700 ms at which the hint appeared above, so its absence
        // comes from the press and not from looking too early.
        m_clock.advance(1s);
        QVERIFY(!pause->hoverPopover());

        // The pill's background is a MouseEatingView as well, but it has no hint text. Hovering
        // over it must not leave a timer pending.
        auto* content = m_pill->window()->findChild<MouseEatingView*>(QStringLiteral("pill"));
        content->pointerEntered(); // no hint: nothing scheduled
        QVERIFY(!content->isHintPending());
    }

    // The ring pulses when something becomes available, not on every rebuild. After each change
    // the clock moves 50 ms and the button is fetched by name again, because the rebuild has
    // replaced the earlier one.
    void availabilityChangesRebuildAndPulseTheNewRing()
    {
        postPhase(QStringLiteral("background"));
        BriefingAvailabilityStore::shared().markAvailable(meeting("e1", "Standup", 9, 5));
        m_clock.advance(50ms);
        QCOMPARE(m_pill->button(QStringLiteral("briefing"))->animationKeys(),
                 QStringList{"briefing.pulse.width"});
        // A briefing was already waiting, so a second one adds no new ring and the rebuilt button
        // must carry no animation.
        BriefingAvailabilityStore::shared().markAvailable(meeting("e2", "Design review", 12, 0));
        m_clock.advance(50ms);
        QVERIFY(m_pill->button(QStringLiteral("briefing"))->animationKeys().isEmpty()); // rebuilt, no pulse

        RecapAvailabilityStore::shared().markAvailable(meeting("r1", "Retro", 8, 0));
        m_clock.advance(50ms);
        // The recap ring animates colour and width, the briefing ring width alone.
        QCOMPARE(m_pill->button(QStringLiteral("recap"))->animationKeys(),
                 (QStringList{"recap.pulse.color", "recap.pulse.width"}));
        // A finished transcript pulses the recap ring again although the recap was already
        // available. Both animations are present while the ring's own colour is the neutral one.
        RecapAvailabilityStore::shared().markTranscriptReady();
        m_clock.advance(50ms);
        QCOMPARE(m_pill->button(QStringLiteral("recap"))->animationKeys().size(), 2);
        QCOMPARE(m_pill->button(QStringLiteral("recap"))->borderColor, DeskModeHUDButton::neutralRing());
        QCOMPARE(visiblePills(), 1);
    }

    // Calls the click handlers directly and checks what they leave behind: a stored preference, a
    // changed icon or ring, or an entry in m_opened.
    void clicksReachTheSettingsAndTheOpeners()
    {
        postPhase(QStringLiteral("background"));
        m_pill->handleDeskModeClick();
        QVERIFY(DeskModePreference::enabled());
        QCOMPARE(DeskModeHUDButton::symbolOf(m_pill->iconView()), QStringLiteral("rectangle.on.rectangle"));
        QCOMPARE(m_pill->button(QStringLiteral("camera"))->borderColor, DeskModeHUDButton::activeRing());

        // Picture-in-picture with no source ever picked opens the picker and stays off.
        m_pill->handlePiPClick();
        QCOMPARE(m_opened, QStringList{"pipPicker"});
        QVERIFY(!PiPPreference::enabled());
        // 1 shifted left by 33 is 8589934592, more than 32 bits can hold. Such a stored ID is
        // treated like no ID: the next click opens the picker again instead of switching
        // picture-in-picture on.
        platform::UserDefaults::standard().setValue(PiPPreference::windowIDKey, qint64(1)
                                                                                    << 33); // out of range
        m_pill->handlePiPClick();
        QCOMPARE(m_opened, (QStringList{"pipPicker", "pipPicker"}));
        // With a usable ID the click becomes a plain toggle, on and then off, and the picker stays
        // closed.
        PiPPreference::setWindowID(42);
        m_pill->handlePiPClick();
        QVERIFY(PiPPreference::enabled());
        QCOMPARE(DeskModeHUDButton::symbolOf(m_pill->pipIconView()), QStringLiteral("macwindow"));
        m_pill->handlePiPClick();
        QVERIFY(!PiPPreference::enabled());

        // The pill has no controller of its own; it finds m_hud through HUDOpeners. The icon then
        // shows what the next click would do, play while paused.
        m_pill->handlePauseClick();
        QVERIFY(m_hud->userPausedHUD());
        QCOMPARE(DeskModeHUDButton::symbolOf(m_pill->pauseIconView()), QStringLiteral("play.fill"));

        m_pill->handleCalloutComposerClick();
        QCOMPARE(m_pill->button(QStringLiteral("callout"))->borderColor, DeskModeHUDButton::activeRing());
        m_pill->rebuildPill(QStringLiteral("test")); // a rebuilt pill keeps showing the summon
        QCOMPARE(m_pill->button(QStringLiteral("callout"))->borderColor, DeskModeHUDButton::activeRing());

        m_opened.clear();
        // Nothing is recorded for this call. The comparison below would otherwise find an entry
        // ahead of "briefing:e1".
        m_pill->handleBriefingClick(); // none waiting: nothing
        BriefingAvailabilityStore::shared().markAvailable(meeting("e1", "Standup", 9, 5));
        m_pill->handleBriefingClick();
        RecapAvailabilityStore::shared().markAvailable(meeting("r1", "Retro", 8, 0));
        m_pill->handleRecapClick();
        QCOMPARE(m_opened, (QStringList{"briefing:e1", "recap"}));

        // With two waiting, the click opens the picker instead.
        BriefingAvailabilityStore::shared().markAvailable(meeting("e2", "Design review", 12, 0));
        m_pill->handleBriefingClick();
        QVERIFY(m_pill->shownMenu());
        QCOMPARE(titles(m_pill->shownMenu()->menu()),
                 (QStringList{"9:05 AM  ·  Standup", "12:00 PM  ·  Design review", "---",
                              "Dismiss all briefings"}));
        // Choosing an entry opens the meeting it names, here the second one, so the menu must tie
        // each title to its own event.
        m_pill->shownMenu()->choose(item(m_pill->shownMenu()->menu(), "12:00 PM  ·  Design review"));
        QCOMPARE(m_opened.last(), QStringLiteral("briefing:e2"));
    }

    // Emptying the openers also removes hudController, so the pause click cannot reach m_hud even
    // though it still exists. The controller stays unpaused, and the icon must keep matching it
    // rather than flip on its own.
    void withoutOpenersTheActionsDoNothing()
    {
        HUDOpeners::shared() = HUDOpeners{};
        BriefingAvailabilityStore::shared().markAvailable(meeting("e1", "Standup", 9, 5));
        m_pill->handleBriefingClick();
        m_pill->handlePauseClick();
        m_pill->menuOpenSettings();
        m_pill->menuResetToAuto();
        QVERIFY(m_opened.isEmpty());
        QVERIFY(!m_hud->userPausedHUD());
        QCOMPARE(DeskModeHUDButton::symbolOf(m_pill->pauseIconView()), QStringLiteral("pause.fill"));
    }

    // The stored source matters only while desk mode is on: the first row stores wholeDesktop but
    // is off, so Camera has the tick. A window title replaces the ellipsis in the third entry,
    // unless it is empty.
    void deskModeMenu_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("off") << false << "wholeDesktop"
                             << "" << QStringList{"✓Camera", "Desktop", "Window…"};
        QTest::newRow("desktop") << true << "wholeDesktop"
                                 << "" << QStringList{"Camera", "✓Desktop", "Window…"};
        QTest::newRow("window with title")
            << true << "window"
            << "Slides" << QStringList{"Camera", "Desktop", "✓Window — Slides"};
        QTest::newRow("window, empty title") << true << "window"
                                             << "" << QStringList{"Camera", "Desktop", "✓Window…"};
    }
    void deskModeMenu()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, source);
        QFETCH(QString, title);
        QFETCH(QStringList, expected);
        auto& defaults = platform::UserDefaults::standard();
        defaults.setValue(DeskModePreference::enabledKey, enabled);
        defaults.setValue(DeskModePreference::sourceKey, source);
        defaults.setValue(DeskModePreference::windowTitleKey, title);
        // The make functions hand over a menu that the caller must delete, hence the unique_ptr
        // here and in the tests below.
        std::unique_ptr<QMenu> menu(m_pill->makeDeskModeMenu());
        QStringList shown;
        for (QAction* action : menu->actions())
            shown << (action->isChecked() ? "✓" : "") + action->text();
        QCOMPARE(shown, expected);
    }

    // Desktop has to do two things, switch desk mode on and store the source, while Camera just
    // switches it off. The menu is built afresh in between, as it would be each time it is opened.
    void deskModeMenuActions()
    {
        std::unique_ptr<QMenu> menu(m_pill->makeDeskModeMenu());
        item(menu.get(), "Desktop")->trigger();
        QVERIFY(DeskModePreference::enabled());
        QCOMPARE(DeskModePreference::source(), DeskModeSource::wholeDesktop);
        menu.reset(m_pill->makeDeskModeMenu());
        item(menu.get(), "Camera")->trigger();
        QVERIFY(!DeskModePreference::enabled());
    }

    // The briefing menu grows with the number waiting: a lone dismiss entry for none, an open
    // entry above it for one, and for two an open entry each plus the plural "Dismiss all
    // briefings".
    void briefingAndRecapMenus()
    {
        std::unique_ptr<QMenu> menu(m_pill->makeBriefingContextMenu());
        QCOMPARE(titles(menu.get()), QStringList{"Dismiss briefing"});
        BriefingAvailabilityStore::shared().markAvailable(meeting("e1", "Standup", 9, 5));
        menu.reset(m_pill->makeBriefingContextMenu());
        QCOMPARE(titles(menu.get()), (QStringList{"Open  9:05 AM  ·  Standup", "---", "Dismiss briefing"}));
        BriefingAvailabilityStore::shared().markAvailable(meeting("e2", "Design review", 12, 0));
        menu.reset(m_pill->makeBriefingContextMenu());
        QCOMPARE(titles(menu.get()),
                 (QStringList{"Open  9:05 AM  ·  Standup", "Open  12:00 PM  ·  Design review", "---",
                              "Dismiss all briefings"}));
        // Keeps an entry whose briefing is then dismissed. Triggering it must look at the store
        // again and open nothing, not act on the event it was built from.
        QAction* first = menu->actions().first();
        BriefingAvailabilityStore::shared().dismiss(); // the list changed while the menu was open
        first->trigger();
        QVERIFY(m_opened.isEmpty());

        RecapAvailabilityStore::shared().markAvailable(meeting("r1", "Retro", 8, 0));
        menu.reset(m_pill->makeRecapContextMenu());
        QCOMPARE(titles(menu.get()), (QStringList{"Open recap now", "---", "Dismiss recap"}));
        item(menu.get(), "Open recap now")->trigger();
        item(menu.get(), "Dismiss recap")->trigger();
        QCOMPARE(m_opened, QStringList{"recap"});
        QVERIFY(!RecapAvailabilityStore::shared().isAvailable());
    }

    // Closing a widget adds a section with a "Show" entry for it. The entries do not follow the
    // order of closing: sentiment was closed first, yet Coach is listed first.
    void gearMenu()
    {
        std::unique_ptr<QMenu> menu(m_pill->makeGearMenu());
        QCOMPARE(titles(menu.get()),
                 (QStringList{"End meeting now", "Restore HUD", "---", "Settings…", "Open Dashboard…"}));
        HUDWidgetVisibility::shared().dismiss(QStringLiteral("sentiment"));
        HUDWidgetVisibility::shared().dismiss(QStringLiteral("coach"));
        menu.reset(m_pill->makeGearMenu());
        QCOMPARE(titles(menu.get()), (QStringList{"End meeting now", "Restore HUD", "---", "Hidden widgets",
                                                  "Show Coach", "Show Room Vibe", "Show all hidden widgets",
                                                  "---", "Settings…", "Open Dashboard…"}));
        QVERIFY(!item(menu.get(), "Hidden widgets")->isEnabled());
        // The entry carries the widget's kind as data because the title cannot be turned back into
        // it: "Room Vibe" belongs to "sentiment".
        QCOMPARE(item(menu.get(), "Show Room Vibe")->data().toString(), QStringLiteral("sentiment"));
        item(menu.get(), "Show Coach")->trigger();
        QVERIFY(!HUDWidgetVisibility::shared().isDismissed(QStringLiteral("coach")));
        // menuRestoreKind() expects the kind as a string. The number 5 must leave the hidden
        // widgets alone, which the still hidden sentiment widget shows.
        m_pill->menuRestoreKind(QVariant(5)); // no string: nothing
        QVERIFY(HUDWidgetVisibility::shared().isDismissed(QStringLiteral("sentiment")));

        // "Restore HUD" resumes a paused HUD and brings back the closed widgets.
        m_hud->toggleHUDPause();
        // This menu was built while coach was still hidden and the HUD was running. Its action
        // works on the current state, so it resumes the HUD, restores what is left and puts the
        // pause icon back.
        item(menu.get(), "Restore HUD")->trigger();
        QVERIFY(!m_hud->userPausedHUD());
        QVERIFY(HUDWidgetVisibility::shared().dismissedKinds().isEmpty());
        QCOMPARE(DeskModeHUDButton::symbolOf(m_pill->pauseIconView()), QStringLiteral("pause.fill"));

        for (const char* title : {"End meeting now", "Settings…", "Open Dashboard…"})
            item(menu.get(), QString::fromUtf8(title))->trigger();
        QCOMPARE(m_opened, (QStringList{"endMeeting", "settings", "dashboard"}));

        // Shown from the gear button, in a panel that takes no focus.
        postPhase(QStringLiteral("background"));
        m_pill->handleGearClick();
        QVERIFY(m_pill->shownMenu());
        QVERIFY(!m_pill->shownMenu()->canBecomeKey());
        QCoreApplication::processEvents();
        saveHUDScreenshot(m_pill->shownMenu()->grab().toImage(), QStringLiteral("control-pill-gear-menu"));
    }

    // Checks that the explanation is shown once, where the bubble may sit, what it says and that
    // it closes by itself.
    void theExplanationIsOfferedOnce()
    {
        // Undoes the flag that init() sets, which makes this the one test that starts as a first
        // run.
        platform::UserDefaults::standard().remove(DeskModeHUDButton::onboardingShownKey);
        postPhase(QStringLiteral("preMeeting"));
        // Both flags are stored as soon as the pill appears, before the bubble is visible. An
        // explanation cut short in the first half second therefore still counts as offered.
        QVERIFY(platform::UserDefaults::standard().boolForKey(DeskModeHUDButton::onboardingShownKey));
        QVERIFY(platform::UserDefaults::standard().boolForKey(DeskModeHUDButton::tooltipShownKey));
        // A Cockpit-like panel right above the pill: the bubble goes beside the pill, not over it.
        const QRect pill = m_pill->window()->frameGeometry();
        platform::panels::Panel cockpit;
        // Fills the space directly above the pill, up to 300 points high and never past the
        // screen's top. With the pill's top at 800 the panel covers 500 to 800; with it at 200, 0
        // to 200.
        cockpit.setGeometry(pill.left(), std::max(0, pill.top() - 300), pill.width(),
                            std::min(300, pill.top()));
        cockpit.orderFront();
        // The bubble is absent at 500 ms and present at 600 ms, counted from the phase change.
        m_clock.advance(500ms);
        QVERIFY(!m_pill->tooltipPopover());
        m_clock.advance(100ms);
        QVERIFY(m_pill->tooltipPopover());
        const QRect bubble = m_pill->tooltipPopover()->frameGeometry();
        QVERIFY(!bubble.intersects(cockpit.frameGeometry()));
        QVERIFY(!bubble.intersects(pill));
        QVERIFY(bubble.intersects(pill.adjusted(-12, -12, 12, 12))); // next to it
        QVERIFY(m_pill->window()->screen()->availableGeometry().contains(bubble));
        QVERIFY(m_pill->tooltipPopover()->text().startsWith(
            QStringLiteral("Welcome to kestrelon's Control HUD\n\n")));
        // Ten lines include the empty one that follows the heading.
        QCOMPARE(m_pill->tooltipPopover()->text().split(QLatin1Char('\n')).size(), 10);
        // The button it calls the gear shows one, drawn in full.
        QVERIFY(m_pill->tooltipPopover()->text().contains(QStringLiteral("• Gear: ")));
        const QLabel* gearIcon = m_pill->button(QStringLiteral("gear"))->findChild<QLabel*>();
        QCOMPARE(DeskModeHUDButton::symbolOf(gearIcon), QStringLiteral("gearshape.fill"));
        const QImage gear = gearIcon->pixmap().toImage();
        // Counts pixels that are more than half opaque. They must exceed a quarter of the image,
        // for example 400 of 40 x 40, so an empty or cut-off icon fails even though its symbol
        // name is right.
        int drawn = 0;
        for (int y = 0; y < gear.height(); ++y)
            for (int x = 0; x < gear.width(); ++x)
                drawn += qAlpha(gear.pixel(x, y)) > 128;
        QVERIFY2(drawn > gear.width() * gear.height() / 4, qPrintable(QString::number(drawn)));
        saveHUDScreenshot(m_pill->tooltipPopover()->grab().toImage(),
                          QStringLiteral("control-pill-explanation"));
        m_clock.advance(20s);
        QTRY_VERIFY(!m_pill->tooltipPopover());

        // A second meeting shows the pill again. One second is longer than the 600 ms the bubble
        // needed the first time, so the stored flag is what keeps it away.
        postPhase(QStringLiteral("idle"));
        postPhase(QStringLiteral("background"));
        m_clock.advance(1s);
        QVERIFY(!m_pill->tooltipPopover());
    }
};

QTEST_MAIN(TestControlPill)
#include "tst_control_pill.moc"
