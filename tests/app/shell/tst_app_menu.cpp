/*
 * Drives the application's real menus in a QTest run and checks what an item opens, which setting
 * it writes and which marks it carries. One AppDelegate is built in initTestCase and shared by the
 * tests, so windows, stored defaults and the shared briefing and recap stores carry over from one
 * test to the next unless something resets them. A typical test writes defaults, finds an item by
 * a slash-separated path with itemAt, triggers it, lets the event loop run, then reads the
 * defaults back or looks through the visible top-level windows. The agent, the extension manager
 * and the clock given to the delegate are inert substitutes, so a run restarts nothing, activates
 * no extension and starts no clock-driven work.
 */
#include "AgentControl.h"
#include "AppDelegate.h"
#include "AppMenu.h"
#include "BriefingAvailabilityStore.h"
#include "BriefingPreference.h"
#include "BriefingWindow.h"
#include "BriefingWindowController.h"
#include "BugReportWindowController.h"
#include "DeskModePreference.h"
#include "ExtensionStatusController.h"
#include "HUDOpeners.h"
#include "LearningInsightsWindowController.h"
#include "MenuPath.h"
#include "PiPPreference.h"
#include "PrivateHome.h"
#include "RecapAvailabilityStore.h"
#include "SettingsWindowController.h"
#include "WrapUpWindow.h"
#include "WrapUpWindowController.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QWidget>

using platform::UserDefaults;

namespace {

// Given to the delegate as its agentControl, so a restart requested while a menu item is being
// tested ends in an empty function.
class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

// The camera service is not the menus' business: nothing is activated or started.
class NoExtensions : public platform::SystemExtensionManager
{
public:
    // The request is dropped without an answer, so no test may wait for an activation result.
    void submitRequest(std::shared_ptr<platform::SystemExtensionRequest>) override {}
};

// Describes each visible window as its title, its class and the classes of its descendants, joined
// by '|'. Tests call filter() on the result, which matches substrings, so one search word can be a
// title such as "Question Queue" or the class of a nested view such as ActionItemsCanvasView.
// Menus are left out, so an open popup does not count as a window.
QStringList visibleWindows()
{
    QStringList out;
    // topLevelWidgets() also returns windows that were created and then hidden, hence the
    // visibility test.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !qobject_cast<QMenu*>(window)) {
            // Panels without a title are known by what they show.
            QString shown;
            // findChildren searches the whole tree, not just direct children, so a view buried in
            // layouts or scroll areas is still found.
            for (const QWidget* child : window->findChildren<QWidget*>())
                shown += u'|' + QString::fromLatin1(child->metaObject()->className());
            out << window->windowTitle() + u'|' + QString::fromLatin1(window->metaObject()->className()) +
                       shown;
        }
    return out;
}

// Hides the windows instead of closing them: no close event is sent, and the controllers keep
// their window objects for the next test to show again.
void hideAll()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !qobject_cast<QMenu*>(window))
            window->hide();
}

// Gives the raw action texts in menu order, with "-" for a separator. Invisible actions are
// included, and an escaped ampersand stays doubled as "&&".
QStringList titles(const QMenu* menu)
{
    QStringList out;
    for (const QAction* action : menu->actions())
        out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
}

} // namespace

// QTest runs the private slots in the order they are declared, and a slot ending in _data supplies
// the rows for the slot of the same name. Because the delegate and the defaults are shared, moving
// a test can change the state that later ones start from.
class AppMenuTest : public QObject
{
    Q_OBJECT
private:
    // Declared first and therefore destroyed last, so it outlives the delegate, whose instance
    // directory lies under its path.
    PrivateHome m_home;
    // The delegate's timers run on the test's clock: the pre-flight it schedules 3 s after the
    // launch would otherwise open the Diagnostic window over whatever window a test is driving
    // (on a loaded machine, in the middle of the keyboard tests).
    platform::ManualClock m_clock;
    // The order of these three members matters. The status controller holds the address of
    // m_extensions, and the delegate is given a raw pointer to the status controller, so
    // destruction in reverse order removes each user before the object it points to.
    NoExtensions m_extensions;
    std::unique_ptr<ExtensionStatusController> m_extensionStatus;
    std::unique_ptr<AppDelegate> m_delegate;

    // Asks the delegate on each call, so no test holds a menu pointer of its own beyond the test
    // that fetched it.
    QMenu* mainMenu() const { return m_delegate->appMenu()->mainMenu(); }

private slots:
    void initTestCase()
    {
        // Comes before the delegate is built, so that whatever construction and launch read from
        // the defaults is read after the clearing.
        PrivateHome::clearDefaults();
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        ExtensionStatusController::Dependencies extensions;
        extensions.manager = &m_extensions;
        // Reports an empty device list, so the result does not depend on the cameras of the
        // machine running the test.
        extensions.listDevices = [] { return std::vector<ExtensionStatusController::CameraDevice>(); };
        m_extensionStatus = std::make_unique<ExtensionStatusController>(extensions);
        configuration.extensionStatus = m_extensionStatus.get();
        // No test moves this clock forward, which is what keeps the scheduled pre-flight from
        // coming due.
        configuration.clock = &m_clock;
        m_delegate = std::make_unique<AppDelegate>(std::move(configuration));
        // Must precede applicationDidFinishLaunching(), so that launch already works with the
        // directory inside the private home.
        m_delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        // The hook lives in a shared object and captures this test, so cleanupTestCase has to
        // clear it before the delegate goes away.
        HUDOpeners::shared().openSettings = [this] { m_delegate->openSettings(); };
        m_delegate->applicationDidFinishLaunching();
        // A failure in initTestCase makes QTest skip the test functions, which use this menu
        // without checking it.
        QVERIFY(m_delegate->appMenu());
    }

    void cleanupTestCase()
    {
        // The teardown order is deliberate: windows are hidden while their owners exist, the hook
        // that dereferences m_delegate is cleared before the delegate is destroyed, and the status
        // controller goes last because the delegate was given a raw pointer to it.
        hideAll();
        HUDOpeners::shared().openSettings = {};
        m_delegate.reset();
        m_extensionStatus.reset();
    }

    // QTest calls this before each data row as well as before each plain test, so a row starts
    // with no window showing. Apart from the two flags below, the defaults are left alone: a value
    // written by one row is still there for the next.
    void init()
    {
        UserDefaults& defaults = UserDefaults::standard();
        defaults.setValue(DeskModePreference::migratedFromSpotlightKey, true);
        defaults.setValue(DeskModePreference::resetForMenuBarKey, true);
        hideAll();
    }

    // The main menu holds the action list in order, then Hide and Quit; the tray's menu is the
    // same list without them.
    void theMenusListEveryCommand()
    {
        const QStringList actions{"About kestrelon",
                                  "-",
                                  "Check for Updates…",
                                  "-",
                                  "Settings…",
                                  "-",
                                  "Preview Widgets…",
                                  "HUD Demo…",
                                  "-",
                                  "Background",
                                  "Desk Mode",
                                  "Picture-in-picture",
                                  "Cockpit",
                                  "-",
                                  "Pre-meeting briefing",
                                  "Recap last meeting",
                                  "Run Diagnostic…",
                                  "Report a Bug…",
                                  "-",
                                  "Callout…"};
        // The extra parentheses are needed because QCOMPARE is a macro: the commas inside the
        // braces would otherwise be taken as further macro arguments.
        QCOMPARE(titles(mainMenu()), (actions + QStringList{"-", "Hide kestrelon", "-", "Quit kestrelon"}));
        // The caller owns the menu made here, so the unique_ptr deletes it when the test ends.
        std::unique_ptr<QMenu> dock(m_delegate->appMenu()->makeDockMenu());
        QCOMPARE(titles(dock.get()), actions);
        // No updater in this build: the item shows, disabled.
        QVERIFY(!itemAt(mainMenu(), QStringLiteral("Check for Updates…"))->isEnabled());
    }

    // Every item, clicked through the real menu, opens its window or writes its setting.
    void everyItemOpensItsWindowOrWritesItsSetting_data()
    {
        // A row gives the path of the item, the settings stored before the click, the key and
        // value expected after it, and the window expected to show. With an empty key the setting
        // check is skipped. With an empty window the test asks instead that no "Report a Bug"
        // window is visible.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QString>("key"); // the setting written, or empty
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("window"); // a window title or class that must show, or empty
        const QVariantMap none;
        // Both variables hold key names, not states: {pipOn, true} stores true under the
        // picture-in-picture enabled key.
        const QString pipOn = PiPPreference::enabledKey;
        const QString deskOn = DeskModePreference::enabledKey;
        QTest::newRow("About") << "About kestrelon" << none << "" << QVariant() << "About Kestrelon";
        QTest::newRow("Settings") << "Settings…" << none << "" << QVariant() << "kestrelon Settings";
        QTest::newRow("Preview") << "Preview Widgets…" << none << "" << QVariant() << "Preview Your Widgets";
        QTest::newRow("HUD demo") << "HUD Demo…" << none << "" << QVariant()
                                  << "HUD Demo — What You See Only You See";
        QTest::newRow("Bug report") << "Report a Bug…" << none << "" << QVariant() << "Report a Bug";
        QTest::newRow("Callout") << "Callout…" << none << "" << QVariant() << "Callout";
        // Starts from "blur" so that the write can be seen: a click that did nothing would leave
        // "blur" and fail the comparison with "none".
        QTest::newRow("background none")
            << "Background/None" << QVariantMap{{"kestrelon.background.mode", "blur"}}
            << "kestrelon.background.mode" << QVariant("none") << "";
        QTest::newRow("background blur")
            << "Background/Blur" << none << "kestrelon.background.mode" << QVariant("blur") << "";
        // Both checks apply to this row: without an image the mode has to stay "blur", and the
        // Settings window has to open.
        QTest::newRow("custom image without one opens settings")
            << "Background/Custom Image…" << QVariantMap{{"kestrelon.background.mode", "blur"}}
            << "kestrelon.background.mode" << QVariant("blur") << "kestrelon Settings";
        QTest::newRow("desk camera") << "Desk Mode/Camera" << QVariantMap{{deskOn, true}} << deskOn
                                     << QVariant(false) << "";
        // The camera row above leaves the enabled flag false, so the true compared here comes from
        // this click. The stored source starts as "window", which makes this a switch away from
        // another source.
        QTest::newRow("desk desktop")
            << "Desk Mode/Desktop" << QVariantMap{{DeskModePreference::sourceKey, "window"}} << deskOn
            << QVariant(true) << "";
        // The picker is looked up by class name, which visibleWindows() includes next to the
        // title.
        QTest::newRow("desk window") << "Desk Mode/Window…" << none << "" << QVariant()
                                     << "DeskModeWindowPickerController";
        // This row and the next click the same item from opposite starting values, so both
        // directions of the toggle are covered.
        QTest::newRow("show my face")
            << "Desk Mode/Show My Face" << QVariantMap{{DeskModePreference::faceOverlayKey, false}}
            << DeskModePreference::faceOverlayKey << QVariant(true) << "";
        QTest::newRow("hide my face")
            << "Desk Mode/Show My Face" << QVariantMap{{DeskModePreference::faceOverlayKey, true}}
            << DeskModePreference::faceOverlayKey << QVariant(false) << "";
        QTest::newRow("face top right") << "Desk Mode/Face Position/Top Right" << none
                                        << DeskModePreference::faceCornerKey << QVariant("topRight") << "";
        QTest::newRow("face large") << "Desk Mode/Face Size/Large" << none << DeskModePreference::faceSizeKey
                                    << QVariant("large") << "";
        QTest::newRow("pip off") << "Picture-in-picture/Off" << QVariantMap{{pipOn, true}} << pipOn
                                 << QVariant(false) << "";
        QTest::newRow("pip window") << "Picture-in-picture/Pick Window…" << none << "" << QVariant()
                                    << "PiPWindowPickerController";
        QTest::newRow("pip region") << "Picture-in-picture/Pick Region…" << none << "" << QVariant()
                                    << "PiPRegionPickerController";
        // Expects the same window as the top-level "Preview Widgets…" item: two paths lead to one
        // preview.
        QTest::newRow("pip preview") << "Picture-in-picture/Show Preview…" << none << "" << QVariant()
                                     << "Preview Your Widgets";
        // The percentage in the label is the number stored: "Large (25%)" has to write 25.
        QTest::newRow("pip size") << "Picture-in-picture/Size/Large (25%)" << none
                                  << PiPPreference::sizePercentKey << QVariant(25) << "";
        QTest::newRow("pip corner") << "Picture-in-picture/Position/Top Left" << none
                                    << PiPPreference::cornerKey << QVariant("topLeft") << "";
        QTest::newRow("pip editor") << "Picture-in-picture/Edit Position…" << none << "" << QVariant()
                                    << "Picture-in-picture Position";
        QTest::newRow("action items")
            << "Cockpit/Show Action Items" << none << "" << QVariant() << "ActionItemsCanvasView";
        QTest::newRow("question queue")
            << "Cockpit/Show Question Queue" << none << "" << QVariant() << "Question Queue";
        // Has neither key nor window, so the closing check is that the bug report window, opened
        // by the test body just for this row, is gone.
        QTest::newRow("hide") << "Hide kestrelon" << none << "" << QVariant() << "";
    }
    void everyItemOpensItsWindowOrWritesItsSetting()
    {
        QFETCH(QString, path);
        QFETCH(QVariantMap, before);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, window);
        UserDefaults& defaults = UserDefaults::standard();
        for (auto it = before.begin(); it != before.end(); ++it)
            defaults.setValue(it.key(), it.value());
        // Lets work queued by these writes run before the item is looked up, so that the delegate
        // has settled on the row's starting state.
        QCoreApplication::processEvents();
        // init() has already hidden the windows, so without opening one here the Hide row would
        // pass even if the item did nothing.
        if (path.startsWith(QLatin1String("Hide")))
            m_delegate->openBugReport(); // something to hide
        // The null check below comes before the first use, so a wrong path fails with its own text
        // in the message instead of crashing.
        QAction* item = itemAt(mainMenu(), path);
        QVERIFY2(item, qPrintable(path));
        QVERIFY(item->isEnabled());
        // trigger() runs the action without the menu being open on screen, but does nothing on a
        // disabled action, which is why isEnabled() is checked first.
        item->trigger();
        QCoreApplication::processEvents();
        // Compared as strings, so the stored type does not matter: the number 25 and the text "25"
        // both match, as do false and "false".
        if (!key.isEmpty())
            QCOMPARE(defaults.object(key).toString(), value.toString());
        // QTRY keeps the event loop running and retries, by default for up to five seconds, which
        // allows for windows that appear after the trigger returns. On failure the message lists
        // the windows that were visible.
        if (!window.isEmpty())
            QTRY_VERIFY2(!visibleWindows().filter(window).isEmpty(),
                         qPrintable(visibleWindows().join(u'\n')));
        else
            QVERIFY2(visibleWindows().filter(QStringLiteral("Report a Bug")).isEmpty(),
                     qPrintable(visibleWindows().join(u'\n')));
    }

    // The keys the menu shows work wherever the application has the focus, not only while the
    // menu is open: Ctrl+, from a text field of another window opens Settings.
    void shownShortcutsWorkInEveryWindow()
    {
        QCOMPARE(itemAt(mainMenu(), QStringLiteral("Settings…"))->shortcut(),
                 QKeySequence(QStringLiteral("Ctrl+,")));
        QCOMPARE(itemAt(mainMenu(), QStringLiteral("Quit kestrelon"))->shortcut(),
                 QKeySequence(QStringLiteral("Ctrl+Q")));
        m_delegate->openBugReport();
        QWidget* bugReport = m_delegate->bugReportWindowController()->window();
        // There is no focus widget until the window is active, and the key below is sent to that
        // widget. The 30 s limit is an upper bound, and the wait ends as soon as activation
        // arrives.
        QVERIFY(QTest::qWaitForWindowActive(bugReport, 30000));
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused && focused->window() == bugReport);
        QTest::keyClick(focused, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY2(!visibleWindows().filter(QStringLiteral("kestrelon Settings")).isEmpty(),
                     qPrintable(visibleWindows().join(u'\n')));
        // The description must still be empty: the shortcut consumed the key, and no comma reached
        // the text field.
        QCOMPARE(m_delegate->bugReportWindowController()->descriptionView()->toPlainText(), QString());

        // Quit, from a window of its own: a menu with recording actions stands in for the
        // delegate's, whose Quit would end this test.
        int quits = 0;
        // Both counters are captured by reference and are declared before the menu, so they
        // outlive the actions that refer to them.
        int settings = 0;
        AppMenuActions actions;
        actions.quit = [&quits] { ++quits; };
        actions.openSettings = [&settings] { ++settings; };
        AppMenu menu(actions);
        // The menu is installed but at no point opened, so the counts below show that its
        // shortcuts work while it is closed.
        menu.installAppMenu();
        QWidget panel;
        auto* field = new QLineEdit(&panel);
        panel.show();
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
        // The count has to be exactly 1. A key handled twice would fail, and so would one that did
        // not reach this menu's action.
        QCOMPARE(quits, 1);
        QTest::keyClick(field, Qt::Key_Comma, Qt::ControlModifier);
        QCOMPARE(settings, 1);
        // Keys the menu does not show are the window's own.
        QTest::keyClicks(field, QStringLiteral("q,"));
        // Typed without Ctrl, the same two keys arrive as plain text and leave the quit counter at
        // 1.
        QCOMPARE(field->text(), QStringLiteral("q,"));
        QCOMPARE(quits, 1);
    }

    // Escape closes the application's windows as it closes its other dialogs.
    void escapeClosesTheWindows_data()
    {
        // The title serves twice: the test body uses it to choose which opener to call and then to
        // find the window by exact title.
        QTest::addColumn<QString>("title");
        QTest::newRow("Settings") << "kestrelon Settings";
        QTest::newRow("Diagnostic") << "kestrelon Diagnostic";
        QTest::newRow("Learning") << "What kestrelon has learned";
        QTest::newRow("Callout") << "Callout";
    }
    void escapeClosesTheWindows()
    {
        QFETCH(QString, title);
        if (title == QLatin1String("kestrelon Settings"))
            m_delegate->openSettings();
        else if (title == QLatin1String("kestrelon Diagnostic"))
            m_delegate->openDiagnosticWindowFromMenu();
        else if (title == QLatin1String("Callout"))
            m_delegate->openCalloutPanel();
        else
            LearningInsightsWindowController::shared().showAndRefresh();
        // Filled in by the lambda below, which captures it by reference. The lambda is called
        // afresh on each retry, so the pointer is set once the check has passed.
        QWidget* window = nullptr;
        QTRY_VERIFY([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == title)
                    window = w;
            return window != nullptr;
        }());
        // Key events need an active window, and several windows may have been shown by earlier
        // rows, so activation is requested explicitly.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window, 30000));
        // A window may have no focused child, in which case Escape goes to the window itself. Sent
        // to a child that ignores it, the key event travels up through the parents to the window.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Escape);
        // The pointer is read again after closing, so this check relies on the window being hidden
        // by Escape and not deleted.
        QTRY_VERIFY(!window->isVisible());
    }

    // The menu and the kill hotkey switch picture-in-picture off the same way: setting, sentinel
    // and the applied directive (which removes the hotkey).
    void pipOffRemovesTheKillHotkey()
    {
        // Establishes the starting point: the hotkey must exist once the change has been
        // processed, otherwise its absence at the end would prove nothing.
        PiPPreference::setEnabled(true);
        QCoreApplication::processEvents();
        QVERIFY(m_delegate->pipKillHotkey());
        itemAt(mainMenu(), QStringLiteral("Picture-in-picture/Off"))->trigger();
        QCoreApplication::processEvents();
        QVERIFY(!PiPPreference::enabled());
        QVERIFY(!m_delegate->pipKillHotkey());
    }

    // Check marks follow the stored settings each time a submenu opens.
    void checkMarksFollowTheSettings_data()
    {
        // A row gives the settings to store, the path of the submenu and the texts of its checked
        // items in menu order. An empty list means that no item carries a mark.
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("submenu");
        QTest::addColumn<QStringList>("checked");
        const QString size = PiPPreference::sizePercentKey;
        QTest::newRow("size absent reads 20")
            << QVariantMap{} << "Picture-in-picture/Size" << QStringList{"Medium (20%)"};
        // 18 is a valid stored value that matches none of the listed sizes, so no item is marked
        // and the value is not rounded to the nearest one, 20.
        QTest::newRow("size 18 checks none")
            << QVariantMap{{size, 18}} << "Picture-in-picture/Size" << QStringList{};
        QTest::newRow("custom corner checks none") << QVariantMap{{PiPPreference::cornerKey, "custom"}}
                                                   << "Picture-in-picture/Position" << QStringList{};
        // The source in use carries the mark: a region is not a picked window.
        QTest::newRow("pip on, region source")
            << QVariantMap{{PiPPreference::enabledKey, true}, {PiPPreference::sourceKey, "region"}}
            << "Picture-in-picture" << QStringList{"Pick Region…"};
        QTest::newRow("pip on, window source")
            << QVariantMap{{PiPPreference::enabledKey, true}, {PiPPreference::sourceKey, "window"}}
            << "Picture-in-picture" << QStringList{"Pick Window…"};
        QTest::newRow("pip off") << QVariantMap{} << "Picture-in-picture" << QStringList{"Off"};
        QTest::newRow("background blur")
            << QVariantMap{{"kestrelon.background.mode", "blur"}} << "Background" << QStringList{"Blur"};
        // Two independent marks in one menu: "Camera" is the source while Desk Mode is off, and
        // "Show My Face" is a toggle of its own.
        QTest::newRow("desk off, face shown") << QVariantMap{{DeskModePreference::faceOverlayKey, true}}
                                              << "Desk Mode" << QStringList{"Camera", "Show My Face"};
        QTest::newRow("desk window, no title")
            << QVariantMap{{DeskModePreference::enabledKey, true}, {DeskModePreference::sourceKey, "window"}}
            << "Desk Mode" << QStringList{"Window…"};
        // A stored window title changes the item's text as well as its mark: "Window…" in the row
        // above becomes "Window — Slides" here.
        QTest::newRow("desk window titled") << QVariantMap{{DeskModePreference::enabledKey, true},
                                                           {DeskModePreference::sourceKey, "window"},
                                                           {DeskModePreference::windowTitleKey, "Slides"}}
                                            << "Desk Mode" << QStringList{"Window — Slides"};
        QTest::newRow("face size") << QVariantMap{{DeskModePreference::faceSizeKey, "small"}}
                                   << "Desk Mode/Face Size" << QStringList{"Small"};
    }
    void checkMarksFollowTheSettings()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QString, submenu);
        QFETCH(QStringList, checked);
        UserDefaults& defaults = UserDefaults::standard();
        // Clears the keys the rows may set, because earlier tests leave values behind. The "pip
        // size" row, for example, stored 25, and with that still present "size absent reads 20"
        // would find the 25% item marked instead of "Medium (20%)".
        for (const QString& key :
             {PiPPreference::sizePercentKey, PiPPreference::cornerKey, PiPPreference::enabledKey,
              PiPPreference::sourceKey, QStringLiteral("kestrelon.background.mode"),
              DeskModePreference::faceOverlayKey, DeskModePreference::enabledKey,
              DeskModePreference::sourceKey, DeskModePreference::windowTitleKey,
              DeskModePreference::faceSizeKey})
            defaults.remove(key);
        for (auto it = stored.begin(); it != stored.end(); ++it)
            defaults.setValue(it.key(), it.value());
        // No events are processed between the writes and this lookup, so the marks must be right
        // without waiting for a queued notification.
        QAction* item = itemAt(mainMenu(), submenu);
        QVERIFY(item && item->menu());
        QStringList on;
        for (const QAction* action : item->menu()->actions())
            if (action->isChecked())
                on << action->text();
        QCOMPARE(on, checked);
        // Leaves none of the row's values for later tests, and the event processing below lets the
        // delegate react to their removal.
        for (const QString& key : stored.keys())
            defaults.remove(key);
        QCoreApplication::processEvents();
    }

    // A picker's way back names a menu item the user can find.
    void pickersNameAnItemThatExists_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::newRow("desk mode") << "Desk Mode/Window…";
        QTest::newRow("picture-in-picture") << "Picture-in-picture/Pick Window…";
    }
    void pickersNameAnItemThatExists()
    {
        QFETCH(QString, opener);
        hideAll();
        QAction* open = itemAt(mainMenu(), opener);
        QVERIFY(open);
        open->trigger();
        // The text that precedes the path in the picker's label. It ends with an arrow and a
        // space, so what follows it starts directly with the first menu name.
        const QString lead = QStringLiteral("Switch back via kestrelon menu → ");
        QString path;
        // Labels of the visible windows are searched on each retry until one contains the lead. If
        // several do, the last one found is kept.
        QTRY_VERIFY([&] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window->isVisible())
                    for (const QLabel* label : window->findChildren<QLabel*>())
                        if (label->text().contains(lead))
                            path = label->text().mid(label->text().indexOf(lead) + lead.size());
            return !path.isEmpty();
        }());
        // Turns the label's wording into an itemAt path. The remainder "Desk Mode → Camera." would
        // lose its full stop and become "Desk Mode/Camera". Without a final full stop nothing is
        // cut off.
        path.chop(path.endsWith(u'.') ? 1 : 0);
        path.replace(QStringLiteral(" → "), QStringLiteral("/"));
        QVERIFY2(itemAt(mainMenu(), path), qPrintable(path));
        hideAll();
    }

    // Titles from outside show as written in every menu built from them: '&' is no shortcut
    // marker, a huge title leaves the menu narrower than the screen, and the picked window's
    // title shows only while that window is the source.
    void outsideTitlesShowAsWritten_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("submenu");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("shown");
        // 10,004 characters in all. The ampersand stands near the front, so it is still there to
        // be checked if the menu cuts the end of the title.
        const QString huge = QStringLiteral("Q&A ") + QString(10000, u'w');
        const QVariantMap deskWindow{{DeskModePreference::enabledKey, true},
                                     {DeskModePreference::sourceKey, "window"}};
        const QVariantMap pipWindow{{PiPPreference::enabledKey, true}, {PiPPreference::sourceKey, "window"}};
        // Both titles contain '&' because the test body finds the line to check by its escaped
        // "&&".
        for (const QString& title : {QStringLiteral("R&D sync"), huge}) {
            // Goes into the row names, which keeps the two passes of the loop apart in the test
            // output.
            const QString size = title.size() > 100 ? QStringLiteral("long") : QStringLiteral("short");
            QVariantMap desk = deskWindow;
            desk.insert(DeskModePreference::windowTitleKey, title);
            QTest::newRow(qPrintable(QStringLiteral("desk window, ") + size)) << desk << "Desk Mode"
                                                                              << "Window — " << title << true;
            QVariantMap pip = pipWindow;
            pip.insert(PiPPreference::windowTitleKey, title);
            QTest::newRow(qPrintable(QStringLiteral("pip window, ") + size)) << pip << "Picture-in-picture"
                                                                             << "Current: " << title << true;
            QTest::newRow(qPrintable(QStringLiteral("briefing, ") + size))
                << QVariantMap{} << "Pre-meeting briefing"
                << "" << title << true;
        }
        // The window title is still stored, but the source is a region, so no visible line may
        // start with "Current: ".
        QTest::newRow("pip region keeps the old window's title out")
            << QVariantMap{{PiPPreference::enabledKey, true},
                           {PiPPreference::sourceKey, "region"},
                           {PiPPreference::windowTitleKey, "Slides & notes"}}
            << "Picture-in-picture"
            << "Current: "
            << "Slides & notes" << false;
    }
    void outsideTitlesShowAsWritten()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QString, submenu);
        QFETCH(QString, prefix);
        QFETCH(QString, title);
        QFETCH(bool, shown);
        UserDefaults& defaults = UserDefaults::standard();
        for (auto it = stored.begin(); it != stored.end(); ++it)
            defaults.setValue(it.key(), it.value());
        // Drops meetings left from an earlier row, so the line found below belongs to this row's
        // title.
        BriefingAvailabilityStore::shared().dismiss();
        if (submenu == QLatin1String("Pre-meeting briefing")) {
            CalendarEvent event;
            event.id = QStringLiteral("ev-amp");
            event.title = title;
            // Ten minutes ahead of the real time, so the meeting is still to come when the submenu
            // is built.
            event.startsAt = QDateTime::currentDateTime().addSecs(600);
            BriefingAvailabilityStore::shared().markAvailable(event);
        }
        QAction* item = itemAt(mainMenu(), submenu);
        QVERIFY(item && item->menu());
        QMenu* menu = item->menu();
        // Qt draws "&&" in an action's text as one '&', so an outside title has to arrive doubled:
        // "R&D sync" is stored in the action as "R&&D sync". Separators and hidden actions are
        // skipped.
        QAction* line = nullptr;
        for (QAction* action : menu->actions())
            if (action->isVisible() && !action->isSeparator() &&
                action->text().contains(QStringLiteral("&&")))
                line = action;
        // Hidden actions may still hold the prefix, since what counts is that the user sees no
        // such line.
        if (!shown) {
            for (const QAction* action : menu->actions())
                QVERIFY2(!action->isVisible() || !action->text().startsWith(prefix),
                         qPrintable(action->text()));
        } else {
            QVERIFY2(line, qPrintable(titles(menu).join(u'\n').left(400)));
            QVERIFY(line->text().contains(prefix));
            // What the menu draws: the title itself, no underlined letter taking a shortcut.
            QVERIFY2(QKeySequence::mnemonic(line->text()).isEmpty(), qPrintable(line->text().left(80)));
            // Undoes the doubling to get the text as drawn: "Window — R&&D sync" becomes "Window —
            // R&D sync", which ends with the title.
            QString drawn = line->text();
            drawn.replace(QStringLiteral("&&"), QStringLiteral("&"));
            // The full title is required just for the short case. The huge one may be shortened to
            // fit, and the width check below covers it.
            if (title.size() < 100)
                QVERIFY2(drawn.endsWith(title), qPrintable(drawn));
            // sizeHint() is the width the menu would take if it were shown, so the comparison
            // works without opening it.
            const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
            QVERIFY2(menu->sizeHint().width() < screenWidth,
                     qPrintable(QStringLiteral("%1 px on a %2 px screen")
                                    .arg(menu->sizeHint().width())
                                    .arg(screenWidth)));
        }
        for (const QString& key : stored.keys())
            defaults.remove(key);
        BriefingAvailabilityStore::shared().dismiss();
        QCoreApplication::processEvents();
    }

    // The briefing submenu lists the waiting meetings each time it opens; opening it never touches
    // picture-in-picture marks (they share a tag).
    void theBriefingSubmenuListsWaitingMeetings()
    {
        BriefingAvailabilityStore& store = BriefingAvailabilityStore::shared();
        // The store is shared with the earlier tests, and the first check needs it empty.
        store.dismiss();
        QAction* briefing = itemAt(mainMenu(), QStringLiteral("Pre-meeting briefing"));
        // An empty store gives one placeholder line, disabled so that it cannot be clicked, and no
        // dismiss item.
        QCOMPARE(titles(briefing->menu()), QStringList{"No briefing available"});
        QVERIFY(!briefing->menu()->actions().first()->isEnabled());

        CalendarEvent first;
        first.id = QStringLiteral("ev-1");
        first.title = QStringLiteral("Design review");
        first.startsAt = QDateTime(QDate(2026, 1, 5), QTime(14, 5), Qt::LocalTime);
        store.markAvailable(first);
        // Looked up again after the store changed, because the submenu's lines are made anew when
        // it opens.
        briefing = itemAt(mainMenu(), QStringLiteral("Pre-meeting briefing"));
        QCOMPARE(titles(briefing->menu()),
                 (QStringList{"2:05 PM  ·  Design review", "-", "Dismiss briefing"}));

        // Starts at 9:30, before the first meeting's 14:05, but is marked available after it. The
        // test expects it at index 1, so the list is not in ascending order of start time.
        CalendarEvent second = first;
        second.id = QStringLiteral("ev-2");
        second.title = QStringLiteral("1:1");
        second.startsAt = QDateTime(QDate(2026, 1, 5), QTime(9, 30), Qt::LocalTime);
        store.markAvailable(second);
        // Picture-in-picture is switched on first so that its menu has a mark to lose when the
        // briefing submenu is rebuilt.
        PiPPreference::setEnabled(true);
        QCoreApplication::processEvents();
        briefing = itemAt(mainMenu(), QStringLiteral("Pre-meeting briefing"));
        // With two meetings waiting the wording changes from "Dismiss briefing" to "Dismiss all
        // briefings".
        QCOMPARE(titles(briefing->menu()).last(), QStringLiteral("Dismiss all briefings"));
        QCOMPARE(AppMenu::tag(briefing->menu()->actions().first()), 5201);
        // The marks of the inset's menu are still its own.
        QVERIFY(itemAt(mainMenu(), QStringLiteral("Picture-in-picture/Pick Window…"))->isChecked());

        // The later meeting's item opens its briefing (from the calendar alone: AI briefing off).
        BriefingPreference::setAIBriefingEnabled(false);
        // Kept from before the dismissal on purpose: it stands for a click on a menu that was
        // opened while the meeting was still waiting.
        QAction* later = briefing->menu()->actions().at(1);
        store.dismiss(); // the list emptied before the click: nothing opens
        later->trigger();
        QCoreApplication::processEvents();
        BriefingWindow* panel = m_delegate->briefingController().window();
        // A null window is accepted too, as the controller may not have created one yet.
        QVERIFY(!panel || !panel->panel->isVisible());
        // Marked in the same order as before, so index 1 is the "1:1" meeting again.
        store.markAvailable(first);
        store.markAvailable(second);
        briefing = itemAt(mainMenu(), QStringLiteral("Pre-meeting briefing"));
        briefing->menu()->actions().at(1)->trigger();
        // window() is asked again on each retry, and the null check guards the time before the
        // panel exists.
        QTRY_VERIFY(m_delegate->briefingController().window() &&
                    m_delegate->briefingController().window()->panel->isVisible());
        // The subtitle starts with the meeting's title, which shows that the clicked line opened
        // its own meeting and not the first in the list.
        QVERIFY(m_delegate->briefingController().window()->subtitleField->text().startsWith(
            QStringLiteral("1:1 ")));
        m_delegate->briefingController().dismiss();

        // The recap opens only while one is available, and using it consumes it.
        itemAt(mainMenu(), QStringLiteral("Recap last meeting"))->trigger();
        // The window may not have been created yet, so null counts as not shown.
        QVERIFY(!m_delegate->wrapUpWindowController()->window() ||
                !m_delegate->wrapUpWindowController()->window()->panel->isVisible());
        RecapAvailabilityStore::shared().markAvailable(first);
        itemAt(mainMenu(), QStringLiteral("Recap last meeting"))->trigger();
        QVERIFY(m_delegate->wrapUpWindowController()->window()->panel->isVisible());
        // Opening the recap empties the store, so a second click would find nothing to show.
        QVERIFY(!RecapAvailabilityStore::shared().currentEvent());
        // Puts the panel away and switches picture-in-picture off again, so the tests that follow
        // start without either.
        m_delegate->wrapUpWindowController()->forceDismiss();
        PiPPreference::setEnabled(false);
        QCoreApplication::processEvents();
    }

    // The desktop entry's actions name the windows they open.
    void launcherActionsOpenTheirWindows_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("window");
        QTest::newRow("settings") << "settings"
                                  << "kestrelon Settings";
        QTest::newRow("action items") << "action-items"
                                      << "ActionItemsCanvasView";
        QTest::newRow("preview") << "widget-preview"
                                 << "Preview Your Widgets";
        QTest::newRow("bug report") << "report-bug"
                                    << "Report a Bug";
        QTest::newRow("callout") << "callout"
                                 << "Callout";
        // Contains a known name behind a path prefix and must still open nothing: names are
        // matched whole, not reduced to their last part.
        QTest::newRow("unknown") << "../settings"
                                 << "";
    }
    void launcherActionsOpenTheirWindows()
    {
        QFETCH(QString, name);
        QFETCH(QString, window);
        m_delegate->openFromLauncher(name);
        QCoreApplication::processEvents();
        // The complete list is compared, not a filtered one, so a window of whatever kind fails
        // this row. That works because init() has hidden the others.
        if (window.isEmpty())
            QCOMPARE(visibleWindows(), QStringList());
        else
            QTRY_VERIFY2(!visibleWindows().filter(window).isEmpty(),
                         qPrintable(visibleWindows().join(u'\n')));
    }

    // The main menu as the tray shows it, saved for a look.
    void screenshotOfTheMenu()
    {
        const QString directory = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        // Returns true when the directory already exists, so repeated runs pass.
        QVERIFY(QDir().mkpath(directory));
        QMenu* menu = mainMenu();
        // popup() returns at once, whereas exec() would block here until the menu closed.
        menu->popup(QPoint(20, 20));
        QVERIFY(QTest::qWaitForWindowExposed(menu, 30000));
        QAction* pip = itemAt(menu, QStringLiteral("Picture-in-picture"));
        // Making the item active opens its submenu, which the next line waits for so that the grab
        // does not catch it unopened.
        menu->setActiveAction(pip);
        QTRY_VERIFY(pip->menu()->isVisible());
        QVERIFY(menu->grab().save(directory + QStringLiteral("/app-menu.png")));
        QVERIFY(pip->menu()->grab().save(directory + QStringLiteral("/app-menu-picture-in-picture.png")));
        menu->hide();

        // No tray here: the settings window carries the same menu as its menu bar.
        QVERIFY(!m_delegate->appMenu()->trayIcon());
        m_delegate->openSettings();
        // The cast gives null if the window is not a QMainWindow, and the check below stops the
        // test before menuBar() is called on it.
        auto* settings = qobject_cast<QMainWindow*>(m_delegate->settingsWindowController()->window());
        QVERIFY(settings && settings->isVisible());
        const QList<QAction*> bar = settings->menuBar()->actions();
        QCOMPARE(bar.size(), 1);
        // Compares pointers: the menu bar holds the very same QMenu as mainMenu(), not a copy with
        // equal items.
        QCOMPARE(bar.first()->menu(), menu);
        QVERIFY(settings->grab().save(directory + QStringLiteral("/settings-window-menu-bar.png")));
    }
};

int main(int argc, char** argv)
{
    // Set before Qt first reads the time zone, so local times in the tests mean the same on each
    // machine, whatever zone it is set to.
    qputenv("TZ", "UTC");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrelon"));
    // Declared after the application object and so destroyed before it: widgets and controllers
    // held by the test must not outlive QApplication.
    AppMenuTest test;
    // qExec returns the number of failed tests, so the process exits with 0 when they all pass.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app_menu.moc"
