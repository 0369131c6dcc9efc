// The windows a user opens during a meeting, each from its own entry point as the user opens it
// (clicks through the tray menu, a click on Settings' button, a later launch's `--open=`), with
// every private widget up at font scales 1, 1.5 and 2 on the 1366x768 test desktop: read from the
// X server's stacking, no floating panel stands over any part of the window, a window opened from
// another stands above that one, and so it stays after a click into each panel beside it and after
// the panels are shown again. A screenshot per window and scale goes under screenshots/.
#include "AppDelegate.h"
#include "CalloutComposerWindow.h"
#include "DeskModeHUDButton.h"
#include "ExtensionStatusController.h"
#include "HUDController.h"
#include "HUDMenuPanel.h"
#include "HUDTestSupport.h"
#include "LaunchedDelegate.h"
#include "OnboardingWindowController.h"
#include "PrivateHome.h"
#include "SingleInstance.h"
#include "TestTray.h"
#include "UserWindows.h"
#include "X11WindowPeer.h"
#include "XInput.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"
#include "panels/ScreenFit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// Every private kind, where a dashboard puts them, at the font scale.
std::vector<WidgetInfo> everyPrivateWidget(const QString& scale)
{
    struct Placed
    {
        const char* id;
        const char* kind;
        double x, y, width, height;
    };
    const Placed placed[] = {
        {"focus", "pomodoro", 0.70, 0.10, 0.25, 0.20},
        {"stop", "hard_stop", 0.70, 0.35, 0.25, 0.18},
        {"plan", "agenda", 0.60, 0.40, 0.25, 0.25},
        {"questions", "question_queue", 0.05, 0.40, 0.30, 0.25},
        {"prompter", "teleprompter", 0.30, 0.05, 0.40, 0.20},
        {"assistant", "ai_prompt", 0.68, 0.05, 0.28, 0.40},
        {"composer", "callout_composer", 0.05, 0.10, 0.30, 0.50},
        {"actions", "action_items", 0.60, 0.50, 0.30, 0.35},
        {"coach", "coach", 0.70, 0.60, 0.22, 0.22},
        {"vibe", "sentiment", 0.70, 0.35, 0.22, 0.18},
        {"captions", "live_captions", 0.20, 0.85, 0.60, 0.08},
        {"weather", "weather", 0.78, 0.14, 0.19, 0.08},
        {"local-clock", "time", 0.78, 0.04, 0.19, 0.08},
    };
    std::vector<WidgetInfo> widgets;
    for (const Placed& p : placed) {
        WidgetInfo w = hudWidget(QString::fromLatin1(p.id), QString::fromLatin1(p.kind), p.height,
                                 {{QStringLiteral("font_scale"), JSONValue::string(scale)}});
        w.position = {p.x, p.y};
        w.size = {p.width, p.height};
        widgets.push_back(w);
    }
    return widgets;
}

QList<QWidget*> shownPanels()
{
    QList<QWidget*> panels;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<platform::panels::Panel*>(window) && window->isVisible() &&
            window->windowOpacity() > 0)
            panels << window;
    return panels;
}

QString describe(const QWidget* window)
{
    const QString title = window->windowTitle();
    return title.isEmpty() ? QString::fromLatin1(window->metaObject()->className()) : title;
}

// What stands over the window: the panels, and the window it was opened from, that the X server
// stacks above it where they overlap.
QStringList standingOver(QWidget* window, QWidget* openedFrom)
{
    QList<QWidget*> all = shownPanels();
    all << window;
    if (openedFrom)
        all << openedFrom;
    const QHash<const QWidget*, OnScreen> stacking = xStacking(all);
    if (!stacking.contains(window))
        return {QStringLiteral("the window is not on the screen (%1)").arg(xWhereabouts(window))};
    const OnScreen mine = stacking.value(window);
    QStringList over;
    for (QWidget* other : all) {
        if (other == window || !stacking.contains(other))
            continue;
        const OnScreen theirs = stacking.value(other);
        if (theirs.level > mine.level && theirs.shown.intersects(mine.frame))
            over << describe(other);
    }
    return over;
}

// A point of the panel away from its controls and from the windows the user opened, where a click
// only brings the panel forward; none when the windows cover it all.
std::optional<QPoint> plainSpot(platform::panels::Panel* panel, const QRegion& windows)
{
    const QRegion free = (QRegion(panel->geometry()) - panel->controlsRegion() - windows)
                             .intersected(QGuiApplication::primaryScreen()->geometry());
    if (free.isEmpty())
        return std::nullopt;
    const QRect part = *std::max_element(free.begin(), free.end(), [](const QRect& a, const QRect& b) {
        return qint64(a.width()) * a.height() < qint64(b.width()) * b.height();
    });
    if (part.width() < 4 || part.height() < 4)
        return std::nullopt;
    return part.center();
}

} // namespace

class WindowStackingTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    QProcess m_tray;
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<X11WindowPeer> m_meeting;
    QString m_scale;

    // A meeting with every private widget up, the composer summoned, at the font scale.
    void startMeeting(const QString& scale)
    {
        endMeeting();
        // Where a later launch of the executable finds the running instance.
        m_delegate = launchPastSetUp(m_home.path(), &m_clock, {}, SingleInstance::defaultLockDirectory());
        QVERIFY(m_delegate);
        HUDController& hud = m_delegate->hud();
        m_clock.advance(1250ms);
        platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                           {{"active", true}, {"phase", "foreground"}});
        hud.update(everyPrivateWidget(scale), HudLayout{HudLayout::panelRight});
        hud.toggleCalloutComposer();
        QTRY_VERIFY([] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (qobject_cast<CalloutComposerWindow*>(window) && window->isVisible())
                    return true;
            return false;
        }());
        for (QWidget* panel : shownPanels())
            QTRY_VERIFY(panel->windowHandle()->isExposed());
        QTest::qWait(300);
        m_scale = scale;
    }

    void endMeeting()
    {
        if (!m_delegate)
            return;
        platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                           {{"active", false}, {"phase", "idle"}});
        m_clock.advance(1250ms);
        for (QWidget* window : QApplication::topLevelWidgets())
            if (!qobject_cast<platform::panels::Panel*>(window) && window->isVisible())
                window->close();
        m_delegate->applicationWillTerminate();
        m_delegate.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    QStringList faultsOf(QWidget* window, QWidget* openedFrom, const QString& when)
    {
        QStringList faults;
        for (const QString& over : standingOver(window, openedFrom))
            faults << QStringLiteral("%1 stands over it %2").arg(over, when);
        return faults;
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(1366, 768));
        const QString trayProblem = startTestTray(m_tray);
        QVERIFY2(trayProblem.isEmpty(), qPrintable(trayProblem));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        platform::panels::Panel::setAnimationsEnabled(false);
        m_meeting = std::make_unique<X11WindowPeer>(
            QStringLiteral(X11_WINDOW_PEER), QStringLiteral("Zoom Meeting"), QRect(80, 120, 960, 540),
            QStringLiteral("2d3748"), QString(), QString(),
            QStringList{QStringLiteral("--class"), QStringLiteral("zoom,zoom")});
        QVERIFY(m_meeting->window() && m_meeting->send("raise"));
    }

    void cleanupTestCase()
    {
        endMeeting();
        m_meeting.reset();
        m_tray.terminate();
        m_tray.waitForFinished(5000);
    }

    void nothingFloatsOverAWindowTheUserOpened_data()
    {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<QString>("which");
        QTest::addColumn<bool>("launched"); // by a later launch's --open=
        // The launcher's first: the meeting's panels have settled before the first menu opens
        // (xfwm4 activates a panel the HUD raises, which closes an open menu).
        for (const char* scale : {"1", "1.5", "2"}) {
            for (const QString& window : userWindows())
                if (launcherWindows().contains(window))
                    QTest::addRow("%s by --open at %s", qPrintable(window), scale)
                        << QString::fromLatin1(scale) << window << true;
            for (const QString& window : userWindows())
                QTest::addRow("%s at %s", qPrintable(window), scale)
                    << QString::fromLatin1(scale) << window << false;
        }
    }
    void nothingFloatsOverAWindowTheUserOpened()
    {
        QFETCH(QString, scale);
        QFETCH(QString, which);
        QFETCH(bool, launched);
        if (scale != m_scale || !m_delegate)
            startMeeting(scale);
        QWidget* openedFrom = nullptr;
        QWidget* window = launched ? openUserWindowFromLauncher(QStringLiteral(KESTRELON_EXECUTABLE), which)
                                   : openUserWindow(*m_delegate, which, &openedFrom);
        if (!window)
            saveDesktopScreenshot(QStringLiteral("stacking-did-not-open"));
        QVERIFY2(window, qPrintable(which + QStringLiteral(" did not open")));
        if (!QTest::qWaitForWindowExposed(window, 30000)) {
            saveDesktopScreenshot(QStringLiteral("stacking-not-on-the-screen"));
            QFAIL(qPrintable(which + QStringLiteral(" is not on the screen: ") + xWhereabouts(window)));
        }
        QTest::qWait(400);
        saveDesktopScreenshot(QStringLiteral("stacking-%1%2-scale-%3")
                                  .arg(which, launched ? QStringLiteral("-by-open") : QString(), scale)
                                  .replace(u' ', u'-'));
        QStringList faults = faultsOf(window, openedFrom, QStringLiteral("when it opens"));

        // A click into each panel beside it, where the panel has no control.
        for (QWidget* shown : shownPanels()) {
            auto* panel = static_cast<platform::panels::Panel*>(shown);
            // The pill is all buttons.
            if (panel->ignoresMouseEvents() || panel == DeskModeHUDButton::shared().window())
                continue;
            const std::optional<QPoint> spot = plainSpot(
                panel, QRegion(platform::panels::ScreenFit::frameGeometry(window)) +
                           (openedFrom ? platform::panels::ScreenFit::frameGeometry(openedFrom) : QRect()));
            if (!spot)
                continue;
            // Held as long as a hand holds it: a press on a panel's content starts moving it, and the
            // release ends that.
            QVERIFY(
                xdotool({QStringLiteral("mousemove"), QString::number(spot->x()), QString::number(spot->y()),
                         QStringLiteral("mousedown"), QStringLiteral("1"), QStringLiteral("sleep"),
                         QStringLiteral("0.1"), QStringLiteral("mouseup"), QStringLiteral("1")}));
            QTest::qWait(250);
            faults << faultsOf(window, openedFrom, QStringLiteral("after a click into ") + describe(panel));
        }
        // The meeting's widgets come again (the panels are ordered front).
        m_delegate->hud().update(everyPrivateWidget(scale), HudLayout{HudLayout::panelRight});
        QTest::qWait(300);
        faults << faultsOf(window, openedFrom, QStringLiteral("after the panels were shown again"));

        window->close();
        if (openedFrom)
            openedFrom->close();
        faults.removeDuplicates();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

    // A window the user minimised and opens again (a later launch's --open=) comes back in front,
    // also when the application closed it meanwhile (the preview does when the meeting comes to
    // the foreground).
    void aMinimisedWindowOpenedAgainComesBack_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<bool>("closedMeanwhile");
        for (const QString& window : userWindows())
            if (launcherWindows().contains(window)) {
                QTest::addRow("%s", qPrintable(window)) << window << false;
                QTest::addRow("%s closed meanwhile", qPrintable(window)) << window << true;
            }
    }
    void aMinimisedWindowOpenedAgainComesBack()
    {
        QFETCH(QString, which);
        QFETCH(bool, closedMeanwhile);
        if (!m_delegate)
            startMeeting(QStringLiteral("1"));
        QWidget* window = openUserWindowFromLauncher(QStringLiteral(KESTRELON_EXECUTABLE), which);
        QVERIFY2(window, qPrintable(which + QStringLiteral(" did not open")));
        const auto close = qScopeGuard([window] { window->close(); });
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        // Minimised by the user, through the window manager.
        QVERIFY(
            xdotool({QStringLiteral("windowminimize"), QString::number(window->windowHandle()->winId())}));
        if (!QTest::qWaitFor([window] { return window->isMinimized(); }))
            QSKIP("the window manager does not minimise this window");
        if (closedMeanwhile) {
            window->close();
            QTRY_VERIFY(!window->isVisible());
        }

        QCOMPARE(openUserWindowFromLauncher(QStringLiteral(KESTRELON_EXECUTABLE), which), window);
        // A busy machine's window manager can take seconds to map, restack and activate it.
        QTRY_VERIFY2_WITH_TIMEOUT(!window->isMinimized(), "it stays minimised", 15000);
        QTRY_VERIFY_WITH_TIMEOUT(window->windowHandle()->isExposed(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), window, 15000);
        // Shown and active again; where it stands after a close while minimised is not settled
        // under openbox yet.
        if (closedMeanwhile)
            return;
        // Read once a turn: the X server's stacking moves on between two reads (the window
        // manager still placing the window), so a second read may not be the one that passed.
        QStringList over;
        const bool clear = QTest::qWaitFor(
            [&] {
                over = standingOver(window, nullptr);
                return over.isEmpty();
            },
            15000);
        QVERIFY2(clear, qPrintable(over.join(QLatin1Char('\n'))));
    }

    // A panel's menu, opened by a click on the panel, opens in front of a window the user opened
    // where the two meet.
    void aPanelsMenuOpensInFrontOfTheWindows()
    {
        if (!m_delegate)
            startMeeting(QStringLiteral("1"));
        QVERIFY(chooseFromTray(*m_delegate, QStringLiteral("About ") + QCoreApplication::applicationName()));
        QWidget* about = nullptr;
        QTRY_VERIFY((about = [] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window->objectName() == QLatin1String("aboutPanel") && window->isVisible())
                    return window;
            return static_cast<QWidget*>(nullptr);
        }()));
        QVERIFY(QTest::qWaitForWindowExposed(about, 30000));
        // It stands just above the pill, where the pill's menus open: placed by the frame the
        // window manager gave it (Qt's widget can report none a moment after), and awaited where the
        // X server has it. A place off the screen would be fitted back onto it, over the pill.
        namespace ScreenFit = platform::panels::ScreenFit;
        QTRY_VERIFY_WITH_TIMEOUT(ScreenFit::frameKnown(about), 15000);
        const QRect pill = DeskModeHUDButton::shared().window()->frameGeometry(); // frameless
        const QSize frame = ScreenFit::frameGeometry(about).size();
        ScreenFit::moveFrameTo(about,
                               QPoint(pill.right() + 1 - frame.width(), pill.top() - 4 - frame.height()));
        const auto shown = [about] { return xStacking({about}).value(about).frame; };
        QTRY_VERIFY_WITH_TIMEOUT(shown().bottom() < pill.top() && shown().bottom() > pill.top() - 20, 15000);
        QVERIFY(clickOn(DeskModeHUDButton::shared().button(QStringLiteral("pip")), 3));
        HUDMenuPanel* menu = nullptr;
        QTRY_VERIFY((menu = [] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* found = qobject_cast<HUDMenuPanel*>(window); found && found->isVisible())
                    return found;
            return static_cast<HUDMenuPanel*>(nullptr);
        }()));
        QVERIFY(QTest::qWaitForWindowExposed(menu, 30000));
        QTest::qWait(300);
        saveDesktopScreenshot(QStringLiteral("stacking-pill-menu-over-about"));
        const QHash<const QWidget*, OnScreen> stacking = xStacking({menu, about});
        QVERIFY(stacking.value(menu).frame.intersects(stacking.value(about).frame));
        QVERIFY2(stacking.value(menu).level > stacking.value(about).level, "the menu opened under About");
        menu->close();
        about->close();
    }
};

QTEST_MAIN(WindowStackingTest)
#include "tst_window_stacking.moc"
