// On a desktop that scales every window (the desktop font at 144 or 192 dpi: run with
// QT_SCALE_FACTOR 1.5 or 2 on the 1366x768 test screen), each window the application opens at a
// first launch or from its tray menu stands whole on the screen, title bar included, as the X
// server has its frame, with nothing in it squeezed below what its layout needs; Set-up and the
// Diagnostic window scroll what does not fit and keep their buttons in sight. A screenshot per window goes
// under screenshots/.
#include "AppDelegate.h"
#include "DiagnosticWindowController.h"
#include "HUDTestSupport.h"
#include "LaunchedDelegate.h"
#include "OnboardingWindowController.h"
#include "PrivateHome.h"
#include "TestTray.h"
#include "UserWindows.h"
#include "core/Clock.h"
#include "panels/Panel.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QDialog>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>

class ScaledWindowsTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    QProcess m_tray;
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<AppDelegate> m_delegate;

    // The button shows on the screen inside the window.
    static bool inSight(QAbstractButton* button)
    {
        QWidget* window = button->window();
        const QRect inWindow(button->mapTo(window, QPoint(0, 0)), button->size());
        return button->isVisible() && window->rect().contains(inWindow) &&
               QGuiApplication::primaryScreen()->geometry().contains(
                   QRect(button->mapToGlobal(QPoint(0, 0)), button->size()));
    }

    // The button lies in a scroll area: it is brought into sight by scrolling.
    static bool scrolls(QWidget* widget)
    {
        for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
            if (qobject_cast<QAbstractScrollArea*>(up))
                return true;
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("QT_SCALE_FACTOR"), "runs with the desktop scaled");
        const QString trayProblem = startTestTray(m_tray);
        QVERIFY2(trayProblem.isEmpty(), qPrintable(trayProblem));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        platform::panels::Panel::setAnimationsEnabled(false);
        // Past the first launch: neither Set-up nor the pre-flight's Diagnostic opens by itself and
        // closes the menu under the pointer (Set-up's row opens it).
        m_delegate = launchPastSetUp(m_home.path(), &m_clock);
        QVERIFY(m_delegate);
    }

    void cleanupTestCase()
    {
        if (m_delegate)
            m_delegate->applicationWillTerminate();
        m_delegate.reset();
        m_tray.terminate();
        m_tray.waitForFinished(5000);
    }

    void aWindowStandsWholeOnTheScreen_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("Set-up") << QStringLiteral("Set-up");
        for (const QString& window : userWindows())
            QTest::newRow(qPrintable(window)) << window;
        // The sections whose texts say what happens to the camera and to the wrap-up.
        QTest::newRow("Settings, Video") << QStringLiteral("Settings, Video");
        QTest::newRow("Settings, Calendar") << QStringLiteral("Settings, Calendar");
    }
    void aWindowStandsWholeOnTheScreen()
    {
        QFETCH(QString, which);
        QWidget* openedFrom = nullptr;
        QWidget* window = nullptr;
        QList<QAbstractButton*> buttons;
        if (which == QLatin1String("Set-up")) {
            m_delegate->showOnboardingWindow();
            OnboardingWindowController* setUp = m_delegate->onboardingWindowController();
            window = setUp->window();
            buttons << setUp->primaryButton;
        } else if (which.startsWith(QLatin1String("Settings, "))) {
            window = openUserWindow(*m_delegate, QStringLiteral("Settings"), &openedFrom);
            m_delegate->settingsWindowController()->showSection(
                which.endsWith(QLatin1String("Video")) ? SettingsWindowController::Section::video
                                                       : SettingsWindowController::Section::calendar,
                false);
        } else {
            window = openUserWindow(*m_delegate, which, &openedFrom);
            if (auto* diagnostic = m_delegate->diagnosticWindowController();
                diagnostic && window == diagnostic->window())
                buttons << diagnostic->window()->findChildren<QAbstractButton*>();
        }
        QVERIFY2(window, qPrintable(which + QStringLiteral(" did not open")));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // In device pixels, as the X server has the screen and the frame. Fitted once the window
        // manager has framed it, which takes a while on a busy machine.
        const QRect screen(QPoint(0, 0), QGuiApplication::primaryScreen()->geometry().size() *
                                             QGuiApplication::primaryScreen()->devicePixelRatio());
        QRect frame;
        const bool onScreen = QTest::qWaitFor(
            [&] {
                frame = xStacking({window}).value(window).frame;
                return screen.contains(frame);
            },
            15000);
        saveDesktopScreenshot(QStringLiteral("scaled-%1-x%2")
                                  .arg(which, qEnvironmentVariable("QT_SCALE_FACTOR"))
                                  .remove(u',')
                                  .replace(u' ', u'-'));
        QVERIFY2(onScreen,
                 qPrintable(QStringLiteral("its frame (%1,%2 %3x%4) leaves the screen")
                                .arg(frame.x())
                                .arg(frame.y())
                                .arg(frame.width())
                                .arg(frame.height())));
        // Nothing in it squeezed below what its layout needs (lines cut, controls over one another).
        const QSize least = window->minimumSizeHint();
        QVERIFY2(least.width() <= window->width() && least.height() <= window->height(),
                 qPrintable(QStringLiteral("it is %1x%2, its content needs %3x%4")
                                .arg(window->width())
                                .arg(window->height())
                                .arg(least.width())
                                .arg(least.height())));
        // Once Qt has the place the window manager gave it.
        QStringList hidden;
        (void)QTest::qWaitFor(
            [&] {
                hidden.clear();
                for (QAbstractButton* button : buttons)
                    if (button->isVisibleTo(window) && !button->text().isEmpty() && !scrolls(button) &&
                        !inSight(button))
                        hidden << button->text();
                return hidden.isEmpty();
            },
            10000);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QStringLiteral(", "))));
        window->close();
        if (openedFrom)
            openedFrom->close();
    }
};

QTEST_MAIN(ScaledWindowsTest)
#include "tst_scaled_windows.moc"
