// The Control HUD pill's picture-in-picture menu in the launched application on the 1366x768 test
// desktop, driven with real X clicks (xdotool): it is the application menu's own menu, and an item
// of its "Size" or "Position" submenu, which sits beside the main menu, takes the click.
#include "AppMenu.h"
#include "BriefingAvailabilityStore.h"
#include "DeskModeHUDButton.h"
#include "HUDMenuPanel.h"
#include "LaunchedDelegate.h"
#include "MeetingStateMonitor.h"
#include "PiPPreference.h"
#include "PrivateHome.h"
#include "XInput.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace {

// A failed QVERIFY2 in here marks the test as failed but returns only from this helper, so the
// caller runs on. A second picture of the same name replaces the first.
void saveScreen(const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + u'/' + name + QStringLiteral(".png");
    QVERIFY2(QGuiApplication::primaryScreen()->grabWindow(0).save(path), qPrintable(path));
    qInfo().noquote() << "screenshot:" << path;
}

// A row as the user reads it, without check mark, arrow and padding.
QString rowTitle(const QPushButton* row)
{
    QString text = row->text();
    return text.remove(QStringLiteral("✓")).remove(QStringLiteral("›")).trimmed();
}

// The search goes through nested children too, so every button anywhere inside the panel counts as
// a row. The order is kept, which makes comparisons with menuTitles sensitive to order as well as
// to wording.
QStringList rowTitles(const HUDMenuPanel* panel)
{
    QStringList titles;
    for (const QPushButton* row : panel->findChildren<QPushButton*>())
        titles << rowTitle(row);
    return titles;
}

// Separators and hidden actions are skipped, since only what the user can read is compared with
// the panel's rows.
QStringList menuTitles(const QMenu* menu)
{
    QStringList titles;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator() && action->isVisible())
            titles << action->text();
    return titles;
}

// The match is exact after rowTitle has stripped the decoration, so "Large (25%)" is found whether
// or not it is checked. Null when no row has the title; callers verify that before they click.
QPushButton* row(const HUDMenuPanel* panel, const QString& title)
{
    for (QPushButton* button : panel->findChildren<QPushButton*>())
        if (rowTitle(button) == title)
            return button;
    return nullptr;
}

// Null both when no action has the title and when the action opens no submenu. The result is
// borrowed, so the menu passed in must stay alive while it is used.
const QMenu* submenuOf(const QMenu* menu, const QString& title)
{
    for (const QAction* action : menu->actions())
        if (action->text() == title)
            return action->menu();
    return nullptr;
}

} // namespace

class PillMenusDesktopTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Declared after m_home and so destroyed before it: the application never outlives its home
    // folder.
    std::unique_ptr<AppDelegate> m_delegate;

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(1366, 768));
        // Set before the launch so that it already holds for whatever the launch shows; the tests
        // read window frames and click at them.
        platform::panels::Panel::setAnimationsEnabled(false);
        m_delegate = launchPastSetUp(m_home.path());
        QVERIFY(m_delegate);
        platform::NotificationCenter::defaultCenter().post(kestrelonMeetingStateChanged,
                                                           {{"phase", "foreground"}, {"active", true}});
        // The pill may have no window until it has handled the posted phase, so the pointer is
        // retried before the next line uses it.
        QTRY_VERIFY(DeskModeHUDButton::shared().window());
        QVERIFY(QTest::qWaitForWindowExposed(DeskModeHUDButton::shared().window(), 30000));
    }
    void cleanupTestCase() { m_delegate.reset(); }

    void aSubmenuItemTakesTheClick_data()
    {
        QTest::addColumn<QString>("submenu");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        // Each row pairs a label with what must be stored: clicking "Large (25%)" has to leave the
        // number 25 under the size key, not the label's text.
        QTest::newRow("size") << "Size"
                              << "Large (25%)" << PiPPreference::sizePercentKey << QVariant(25);
        QTest::newRow("position") << "Position"
                                  << "Top Left" << PiPPreference::cornerKey << QVariant("topLeft");
    }
    void aSubmenuItemTakesTheClick()
    {
        QFETCH(QString, submenu);
        QFETCH(QString, item);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        DeskModeHUDButton& pill = DeskModeHUDButton::shared();
        QVERIFY(pill.button(QStringLiteral("pip")));
        QVERIFY(clickOn(pill.button(QStringLiteral("pip")), 3));
        QTRY_VERIFY(pill.shownMenu() && pill.shownMenu()->isVisible());
        // Good only while the menu is open. The last click closes it, so the final check asks the
        // pill again.
        HUDMenuPanel* menu = pill.shownMenu();

        // The application menu's own items, with its labels.
        std::unique_ptr<QMenu> own(m_delegate->appMenu()->makePiPQuickToggleMenu());
        QCOMPARE(rowTitles(menu), menuTitles(own.get()));

        QPushButton* opener = row(menu, submenu);
        QVERIFY(opener);
        QVERIFY(clickOn(opener));
        QTRY_VERIFY(menu->submenu() && menu->submenu()->isVisible());
        HUDMenuPanel* sub = menu->submenu();
        QVERIFY(!sub->frameGeometry().intersects(menu->frameGeometry())); // beside, not over
        const QMenu* ownSubmenu = submenuOf(own.get(), submenu);
        QVERIFY(ownSubmenu);
        QCOMPARE(rowTitles(sub), menuTitles(ownSubmenu));
        // Qt sends mouse events to a widget that holds the grab, so with one in place the click on
        // the submenu's item could go elsewhere.
        QVERIFY(!QWidget::mouseGrabber());
        QTest::qWait(200);
        saveScreen(QStringLiteral("pill-pip-menu-") + submenu.toLower());

        QPushButton* choice = row(sub, item);
        QVERIFY(choice);
        QVERIFY(clickOn(choice));
        // The click travels through the X server, so the stored value is polled rather than read
        // once.
        QTRY_COMPARE(platform::UserDefaults::standard().object(key), value);
        QTRY_VERIFY(!pill.shownMenu());
    }

    // Two meetings ahead: the pill's briefing button lists both. The list opens clear of the pill
    // (above it at the foot of the screen), and the next phase, which clears the briefings,
    // closes it; the pill, with a button fewer, keeps its right edge where it stood.
    void theBriefingListGoesWithItsPhase()
    {
        const auto post = [](const char* phase) {
            platform::NotificationCenter::defaultCenter().post(kestrelonMeetingStateChanged,
                                                               {{"phase", phase}, {"active", true}});
        };
        // Posted before the briefings are marked available, because a later phase change can clear
        // them, as the one below does.
        post("preMeeting");
        for (const char* id : {"review", "standup"}) {
            CalendarEvent event;
            event.id = QString::fromLatin1(id);
            event.title = QString::fromLatin1(id);
            event.startsAt = QDateTime::currentDateTimeUtc().addSecs(300);
            event.endsAt = event.startsAt.addSecs(1800);
            BriefingAvailabilityStore::shared().markAvailable(event);
        }
        DeskModeHUDButton& pill = DeskModeHUDButton::shared();
        QTRY_VERIFY(pill.button(QStringLiteral("briefing")) && pill.window()->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(pill.window(), 30000));
        // Taken while the briefing button is still shown, as the reference for the pill's place at
        // the end.
        const QRect before = pill.window()->frameGeometry();
        QVERIFY(clickOn(pill.button(QStringLiteral("briefing"))));
        QTRY_VERIFY(pill.shownMenu() && pill.shownMenu()->isVisible());
        // A guarded pointer, because the phase change may delete the panel; it then reads as null
        // instead of dangling.
        QPointer<HUDMenuPanel> list = pill.shownMenu();
        // Matches part of the row's text, so a row may say more than the title, but two rows for
        // one meeting fail.
        QVERIFY(rowTitles(list).filter(QStringLiteral("standup")).size() == 1);
        QVERIFY2(!list->frameGeometry().intersects(pill.window()->frameGeometry()),
                 "the list lies over the pill");
        QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(list->frameGeometry()));

        post("foreground");
        QTRY_VERIFY(!pill.button(QStringLiteral("briefing")));
        QTRY_VERIFY(!list || !list->isVisible());
        QVERIFY(!pill.shownMenu() || !pill.shownMenu()->isVisible());
        QTRY_VERIFY(pill.window() && pill.window()->isVisible());
        // A narrower pill must move its left edge to pass: 300 wide at x 500 ends at 799, and 260
        // wide has to start at 540 to end there too.
        QCOMPARE(pill.window()->frameGeometry().right(), before.right());
        QCOMPARE(pill.window()->frameGeometry().top(), before.top());
    }
};

QTEST_MAIN(PillMenusDesktopTest)
#include "tst_pill_menus_desktop.moc"
