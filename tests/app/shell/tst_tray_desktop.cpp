// The application menu on a real tray: the test desktop gets a system tray (trayer, XEmbed), the
// icon docks there, and the pointer opens its menu and the Dock-click stand-in; Hide leaves it there.
#include "AppDelegate.h"
#include "AppMenu.h"
#include "HUDController.h"
#include "HUDPanel.h"
#include "HUDTestSupport.h"
#include "LaunchedDelegate.h"
#include "PrivateHome.h"
#include "SettingsWindowController.h"
#include "TestTray.h"
#include "XInput.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

using namespace std::chrono_literals;

namespace {

QString screenshotPath(const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + u'/' + name;
}

bool clickAt(const QPoint& global, int button)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(global.x()),
                              QString::number(global.y()), QStringLiteral("click"),
                              QString::number(button)}) == 0;
}

// The visible top-level windows, each as its title, its class and the classes it shows (panels
// without a title are known by what they show).
QStringList visibleWindows()
{
    QStringList out;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowType() != Qt::Popup && window->windowType() != Qt::ToolTip &&
            !AppDelegate::isTrayIconWindow(window)) {
            QString shown =
                window->windowTitle() + u'|' + QString::fromLatin1(window->metaObject()->className());
            for (const QWidget* child : window->findChildren<QWidget*>())
                shown += u'|' + QString::fromLatin1(child->metaObject()->className());
            out << shown;
        }
    return out;
}

// Every window but the tray icon's own.
void hideAllWindows()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowType() != Qt::Popup &&
            !AppDelegate::isTrayIconWindow(window))
            window->hide();
    QCoreApplication::processEvents();
}

QAction* itemTitled(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Opens the menu at the icon and clicks the item, as the user does.
bool chooseAtTheIcon(AppDelegate& delegate, const QString& text)
{
    QSystemTrayIcon* icon = delegate.appMenu()->trayIcon();
    QMenu* menu = delegate.appMenu()->mainMenu();
    QAction* item = itemTitled(menu, text);
    if (!item || !clickAt(icon->geometry().center(), 3) ||
        !QTest::qWaitFor([menu] { return menu->isVisible(); }))
        return false;
    // Where the menu stands once shown: clicked only when it has the pointer.
    return clickOn(menu, 1, menu->actionGeometry(item).center()) &&
           QTest::qWaitFor([menu] { return !menu->isVisible(); });
}

} // namespace

class TrayDesktopTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    QProcess m_tray;
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<AppDelegate> m_delegate;

    void postMeetingState(bool active)
    {
        platform::NotificationCenter::defaultCenter().post(
            QStringLiteral("kestrelonMeetingStateChanged"),
            {{"active", active}, {"phase", active ? "foreground" : "idle"}});
        m_clock.advance(1250ms); // the HUD applies an idle phase once it held that long
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        const QString trayProblem = startTestTray(m_tray);
        QVERIFY2(trayProblem.isEmpty(), qPrintable(trayProblem));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);

        // Past the first launch: neither Set-up nor the pre-flight's Diagnostic opens by itself
        // between the clicks (the Diagnostic closed the menu under the pointer).
        m_delegate = launchPastSetUp(m_home.path(), &m_clock);
        QVERIFY(m_delegate);
        platform::panels::Panel::setAnimationsEnabled(false);
    }
    void cleanupTestCase()
    {
        m_delegate.reset();
        m_tray.terminate();
        m_tray.waitForFinished(5000);
    }

    // The menu hangs on the docked icon, not on a window's menu bar.
    void theIconDocksInTheTray()
    {
        QSystemTrayIcon* icon = m_delegate->appMenu()->trayIcon();
        QVERIFY(icon);
        QVERIFY(icon->isVisible());
        QCOMPARE(icon->contextMenu(), m_delegate->appMenu()->mainMenu());
        QTRY_VERIFY_WITH_TIMEOUT(icon->geometry().isValid() && icon->geometry().width() > 0, 10000);
        QTest::qWait(500); // painted
        const QRect area = icon->geometry().adjusted(-200, -4, 4, 4);
        QVERIFY(QGuiApplication::primaryScreen()
                    ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                    .save(screenshotPath("tray-icon.png")));
    }

    // A right click opens the application menu at the icon; choosing an item runs it.
    void theMenuOpensAtTheIconAndRunsItsItems()
    {
        hideAllWindows();
        QSystemTrayIcon* icon = m_delegate->appMenu()->trayIcon();
        QMenu* menu = m_delegate->appMenu()->mainMenu();
        QVERIFY(clickAt(icon->geometry().center(), 3));
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 10000);
        QTest::qWait(300); // drawn
        QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotPath("tray-menu.png")));
        QAction* callout = itemTitled(menu, QStringLiteral("Callout…"));
        QVERIFY(callout);
        QVERIFY(clickOn(menu, 1, menu->actionGeometry(callout).center()));
        QTRY_VERIFY(!menu->isVisible());
        QTRY_VERIFY2_WITH_TIMEOUT(!visibleWindows().filter(QStringLiteral("Callout|")).isEmpty(),
                                  qPrintable(visibleWindows().join(u'\n')), 30000);
    }

    // A left click with nothing on screen stands in for the Dock icon's click: the action items.
    void aClickWithNoWindowsOpensTheActionItems()
    {
        hideAllWindows();
        QVERIFY(visibleWindows().isEmpty());
        QVERIFY(clickAt(m_delegate->appMenu()->trayIcon()->geometry().center(), 1));
        QTRY_VERIFY2(!visibleWindows().filter(QStringLiteral("ActionItemsCanvasView")).isEmpty(),
                     qPrintable(visibleWindows().join(u'\n')));
    }

    // Hide takes our windows away and leaves the icon docked: a click on it shows them again, and
    // its menu goes on opening windows.
    void hideLeavesTheIconDocked()
    {
        hideAllWindows();
        QVERIFY(chooseAtTheIcon(*m_delegate, QStringLiteral("Settings…")));
        QWidget* settings = m_delegate->settingsWindowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(settings, 30000));

        QVERIFY(chooseAtTheIcon(*m_delegate, QStringLiteral("Hide ") + QCoreApplication::applicationName()));
        QTRY_VERIFY(!settings->isVisible());
        QWidget* iconWindow = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (AppDelegate::isTrayIconWindow(window))
                iconWindow = window;
        QVERIFY(iconWindow);
        QTest::qWait(300); // what the tray shows now
        QVERIFY2(iconWindow->isVisible(), "the icon went with our windows");
        QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotPath("tray-after-hide.png")));

        QVERIFY(clickAt(m_delegate->appMenu()->trayIcon()->geometry().center(), 1));
        QTRY_VERIFY2(settings->isVisible(), "a click on the icon did not bring Settings back");

        settings->close();
        QTRY_VERIFY(!settings->isVisible());
        QVERIFY(chooseAtTheIcon(*m_delegate, QStringLiteral("Settings…")));
        QTRY_VERIFY(settings->isVisible());
        settings->close();
    }

    // Hide, then the application hides or closes a window while hidden: a click on the icon shows
    // what would show had the user not hidden it, not the panels of a meeting that ended nor a
    // window closed since.
    void unhideShowsWhatWouldShowHadTheUserNotHidden_data()
    {
        QTest::addColumn<bool>("meetingEnds");
        QTest::newRow("the meeting ends") << true;
        QTest::newRow("the application closes Settings") << false;
    }
    void unhideShowsWhatWouldShowHadTheUserNotHidden()
    {
        QFETCH(bool, meetingEnds);
        hideAllWindows();
        // A meeting with a private widget on the HUD, and Settings open.
        postMeetingState(true);
        m_delegate->hud().update({hudWidget(QStringLiteral("clock"), QStringLiteral("time"), 0.1, {})},
                                 HudLayout{HudLayout::panelRight});
        HUDPanel* hud = m_delegate->hud().window();
        QVERIFY(hud);
        QTRY_VERIFY(hud->isVisible() && hud->alphaValue() > 0);
        QVERIFY(chooseAtTheIcon(*m_delegate, QStringLiteral("Settings…")));
        QWidget* settings = m_delegate->settingsWindowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(settings, 30000));
        const auto cleanUp = qScopeGuard([&] {
            settings->close();
            postMeetingState(false);
        });

        QVERIFY(chooseAtTheIcon(*m_delegate, QStringLiteral("Hide ") + QCoreApplication::applicationName()));
        QTRY_VERIFY(!settings->isVisible() && !hud->isVisible());
        if (meetingEnds) {
            postMeetingState(false);
            QTRY_COMPARE(hud->alphaValue(), 0.0); // the HUD let its panel go
        } else {
            settings->close();
        }

        QVERIFY(clickAt(m_delegate->appMenu()->trayIcon()->geometry().center(), 1));
        // Unhide shows what it shows at once, in the click's handling.
        QWidget* stays = meetingEnds ? settings : static_cast<QWidget*>(hud);
        QWidget* gone = meetingEnds ? static_cast<QWidget*>(hud) : settings;
        QTRY_VERIFY2(stays->isVisible(), "a click on the icon did not show what Hide hid");
        QVERIFY2(!gone->isVisible(), meetingEnds ? "the ended meeting's panel came back"
                                                 : "the window closed while hidden came back");
    }
};

QTEST_MAIN(TrayDesktopTest)
#include "tst_tray_desktop.moc"
