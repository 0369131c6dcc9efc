// The first launch on a desktop where a meeting is going on: Set-up shows whole, in front of the
// panels the application shows and of a meeting application's window, also of those that are
// opened or raised after it. A screenshot of the desktop goes under screenshots/.
#include "AppDelegate.h"
#include "DiagnosticWindowController.h"
#include "HUDController.h"
#include "HUDTestSupport.h"
#include "LaunchedDelegate.h"
#include "OnboardingWindowController.h"
#include "PrivateHome.h"
#include "X11WindowPeer.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"
#include "panels/ScreenFit.h"

#include <QApplication>
#include <QDialog>
#include <QProcess>
#include <QScreen>
#include <QTest>

using namespace std::chrono_literals;

namespace {

WidgetConfig text(const char* key, const char* value)
{
    return WidgetConfig{{QString::fromLatin1(key), JSONValue::string(QString::fromUtf8(value))}};
}

// The teleprompter and the assistant where a dashboard puts them: across the screen's middle.
std::vector<WidgetInfo> meetingWidgets()
{
    WidgetInfo prompter = hudWidget(QStringLiteral("prompter"), QStringLiteral("teleprompter"), 0.30,
                                    text("text", "Thank everyone for joining."));
    prompter.position = {0.30, 0.20};
    prompter.size = {0.40, 0.30};
    WidgetInfo assistant = hudWidget(QStringLiteral("assistant"), QStringLiteral("ai_prompt"), 0.40);
    assistant.position = {0.40, 0.30};
    assistant.size = {0.30, 0.40};
    return {prompter, assistant};
}

// Which of a grid of points of the window show its own pixels on the screen.
QStringList coveredPoints(QWidget* window)
{
    const QImage own = window->grab().toImage();
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const qreal ratio = window->devicePixelRatioF();
    QStringList covered;
    for (int i = 1; i < 8; ++i) {
        for (int j = 1; j < 8; ++j) {
            const QPoint inside(window->width() * i / 8, window->height() * j / 8);
            const QPoint at = window->mapToGlobal(inside);
            if (own.pixelColor(inside * ratio) != screen.pixelColor(at * ratio))
                covered << QStringLiteral("(%1,%2)").arg(at.x()).arg(at.y());
        }
    }
    return covered;
}

} // namespace

class FirstLaunchDesktopTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};

private slots:
    void setUpComesInFront()
    {
        PrivateHome::clearDefaults(); // a first launch: Set-up was never completed
        platform::panels::Panel::setAnimationsEnabled(false);
        std::unique_ptr<AppDelegate> delegate = launchDelegate(m_home.path(), &m_clock);
        HUDController& hud = delegate->hud();
        m_clock.advance(1250ms);
        const auto foreground = [] {
            platform::NotificationCenter::defaultCenter().post(QStringLiteral("kestrelonMeetingStateChanged"),
                                                               {{"active", true}, {"phase", "foreground"}});
        };
        foreground();
        hud.update(meetingWidgets(), HudLayout{HudLayout::panelRight});
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<platform::panels::Panel*>(window) && window->isVisible())
                QTRY_VERIFY(window->windowHandle()->isExposed());

        delegate->showOnboardingWindow();
        QDialog* setUp = delegate->onboardingWindowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(setUp, 30000));
        // The meeting application opens its window over the middle of the screen, and the
        // application's panels come forward again as the meeting goes on.
        const QRect middle = platform::panels::ScreenFit::frameGeometry(setUp).adjusted(-200, -60, 200, 60);
        X11WindowPeer meeting(QStringLiteral(X11_WINDOW_PEER), QStringLiteral("Zoom Meeting"), middle,
                              QStringLiteral("2d3748"), {}, {},
                              {QStringLiteral("--class"), QStringLiteral("zoom,zoom")});
        QVERIFY(meeting.window() != 0);
        // The user clicks into the meeting, as the window manager sees it.
        QProcess activate;
        activate.start(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                                   QString::number(meeting.window())});
        QVERIFY(activate.waitForFinished(10000) && activate.exitCode() == 0);
        foreground();
        hud.update(meetingWidgets(), HudLayout{HudLayout::panelRight});
        delegate->openTeleprompter();
        QTest::qWait(300);
        (void)QTest::qWaitFor([&] { return coveredPoints(setUp).isEmpty(); }, 5000);
        saveDesktopScreenshot(QStringLiteral("first-launch-set-up-in-front"));
        const QStringList covered = coveredPoints(setUp);
        QVERIFY2(covered.isEmpty(), qPrintable(covered.join(u' ')));
        setUp->close();
    }

    // The pre-flight check finds a fault three seconds after a first launch and opens the
    // Diagnostic window: Set-up, which the user is going through, stays in front and keeps the keys.
    void setUpStaysActiveWhenThePreflightOpensTheDiagnostic()
    {
        PrivateHome::clearDefaults();
        std::unique_ptr<AppDelegate> delegate = launchDelegate(m_home.path(), &m_clock);
        delegate->showOnboardingWindow();
        QDialog* setUp = delegate->onboardingWindowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(setUp, 30000));
        QTRY_COMPARE(QApplication::activeWindow(), setUp);
        m_clock.advance(AppDelegate::preflightDelay);
        QTRY_VERIFY(delegate->diagnosticWindowController() &&
                    delegate->diagnosticWindowController()->window()->isVisible());
        QWidget* diagnostic = delegate->diagnosticWindowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(diagnostic, 30000));
        QTest::qWait(500);
        saveDesktopScreenshot(QStringLiteral("first-launch-preflight-under-set-up"));
        QCOMPARE(QApplication::activeWindow(), setUp);
        const QStringList covered = coveredPoints(setUp);
        QVERIFY2(covered.isEmpty(), qPrintable(covered.join(u' ')));
        // The keys go to Set-up: Escape closes it, not the window behind it.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : setUp, Qt::Key_Escape);
        QTRY_VERIFY(!setUp->isVisible());
        QVERIFY(diagnostic->isVisible());
        diagnostic->close();
    }
};

QTEST_MAIN(FirstLaunchDesktopTest)
#include "tst_first_launch_desktop.moc"
