// The Control HUD pill's picture-in-picture menu in the launched application on a 1366x768 X
// desktop of the test's own (Xvfb + openbox inside the test session), driven with real X clicks
// (xdotool): it is the application menu's own menu, and an item of its "Size" or "Position"
// submenu, which sits beside the main menu, takes the click.
#include "AppMenu.h"
#include "BriefingAvailabilityStore.h"
#include "DeskModeHUDButton.h"
#include "HUDMenuPanel.h"
#include "LaunchedDelegate.h"
#include "MeetingStateMonitor.h"
#include "PiPPreference.h"
#include "PrivateHome.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <unistd.h>

namespace {

void xdotool(const QStringList& args)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

// Pressed and released as a hand does, with the application running in between (xdotool's own
// click would queue both before the application sees either).
void clickAt(QPoint global, int button = 1)
{
    xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
    xdotool({"mousedown", QString::number(button)});
    QTest::qWait(150);
    xdotool({"mouseup", QString::number(button)});
}

QPoint centreOf(const QWidget* widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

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

QStringList rowTitles(const HUDMenuPanel* panel)
{
    QStringList titles;
    for (const QPushButton* row : panel->findChildren<QPushButton*>())
        titles << rowTitle(row);
    return titles;
}

QStringList menuTitles(const QMenu* menu)
{
    QStringList titles;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator() && action->isVisible())
            titles << action->text();
    return titles;
}

QPushButton* row(const HUDMenuPanel* panel, const QString& title)
{
    for (QPushButton* button : panel->findChildren<QPushButton*>())
        if (rowTitle(button) == title)
            return button;
    return nullptr;
}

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
    std::unique_ptr<AppDelegate> m_delegate;

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(1366, 768));
        PrivateHome::clearDefaults();
        platform::panels::Panel::setAnimationsEnabled(false);
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        defaults.setValue(AppDelegate::onboardingCompletedKey, true);
        defaults.setValue(DeskModeHUDButton::onboardingShownKey, true);
        m_delegate = launchDelegate(m_home.path());
        platform::NotificationCenter::defaultCenter().post(kestrelonMeetingStateChanged,
                                                           {{"phase", "foreground"}, {"active", true}});
        QTRY_VERIFY(DeskModeHUDButton::shared().window());
        QVERIFY(QTest::qWaitForWindowExposed(DeskModeHUDButton::shared().window()));
    }
    void cleanupTestCase() { m_delegate.reset(); }

    void aSubmenuItemTakesTheClick_data()
    {
        QTest::addColumn<QString>("submenu");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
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
        clickAt(centreOf(pill.button(QStringLiteral("pip"))), 3);
        QTRY_VERIFY(pill.shownMenu() && pill.shownMenu()->isVisible());
        HUDMenuPanel* menu = pill.shownMenu();

        // The application menu's own items, with its labels.
        std::unique_ptr<QMenu> own(m_delegate->appMenu()->makePiPQuickToggleMenu());
        QCOMPARE(rowTitles(menu), menuTitles(own.get()));

        QPushButton* opener = row(menu, submenu);
        QVERIFY(opener);
        clickAt(centreOf(opener));
        QTRY_VERIFY(menu->submenu() && menu->submenu()->isVisible());
        HUDMenuPanel* sub = menu->submenu();
        QVERIFY(!sub->frameGeometry().intersects(menu->frameGeometry())); // beside, not over
        const QMenu* ownSubmenu = submenuOf(own.get(), submenu);
        QVERIFY(ownSubmenu);
        QCOMPARE(rowTitles(sub), menuTitles(ownSubmenu));
        QVERIFY(!QWidget::mouseGrabber());
        QTest::qWait(200);
        saveScreen(QStringLiteral("pill-pip-menu-") + submenu.toLower());

        QPushButton* choice = row(sub, item);
        QVERIFY(choice);
        clickAt(centreOf(choice));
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
        QVERIFY(QTest::qWaitForWindowExposed(pill.window()));
        const QRect before = pill.window()->frameGeometry();
        clickAt(centreOf(pill.button(QStringLiteral("briefing"))));
        QTRY_VERIFY(pill.shownMenu() && pill.shownMenu()->isVisible());
        QPointer<HUDMenuPanel> list = pill.shownMenu();
        QVERIFY(rowTitles(list).filter(QStringLiteral("standup")).size() == 1);
        QVERIFY2(!list->frameGeometry().intersects(pill.window()->frameGeometry()),
                 "the list lies over the pill");
        QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(list->frameGeometry()));

        post("foreground");
        QTRY_VERIFY(!pill.button(QStringLiteral("briefing")));
        QTRY_VERIFY(!list || !list->isVisible());
        QVERIFY(!pill.shownMenu() || !pill.shownMenu()->isVisible());
        QTRY_VERIFY(pill.window() && pill.window()->isVisible());
        QCOMPARE(pill.window()->frameGeometry().right(), before.right());
        QCOMPARE(pill.window()->frameGeometry().top(), before.top());
    }
};

// Starts Xvfb at 1366x768 with openbox and points DISPLAY at it; both end with the test.
class SmallDesktop
{
public:
    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        m_xvfb.setProgram(QStringLiteral("Xvfb"));
        m_xvfb.setArguments({QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"),
                             QStringLiteral("0"), QStringLiteral("1366x768x24"), QStringLiteral("-nolisten"),
                             QStringLiteral("tcp")});
        m_xvfb.setChildProcessModifier([fd = fds[0]] { ::close(fd); });
        m_xvfb.start();
        ::close(fds[1]);
        QByteArray display;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            display += c;
        ::close(fds[0]);
        if (display.isEmpty())
            return false;
        qputenv("DISPLAY", ":" + display);
        m_openbox.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        for (int i = 0; i < 400; ++i) {
            QProcess probe;
            probe.start(QStringLiteral("xprop"),
                        {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            probe.waitForFinished();
            if (probe.readAllStandardOutput().contains("window id"))
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    ~SmallDesktop()
    {
        for (QProcess* p : {&m_openbox, &m_xvfb}) {
            p->terminate();
            p->waitForFinished(5000);
        }
    }

private:
    QProcess m_xvfb;
    QProcess m_openbox;
};

int main(int argc, char** argv)
{
    SmallDesktop desktop;
    if (!desktop.start()) {
        qCritical("could not start a 1366x768 desktop (Xvfb, openbox)");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    PillMenusDesktopTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_pill_menus_desktop.moc"
