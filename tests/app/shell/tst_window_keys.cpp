// Each window the user opens from the tray menu or Settings closes by Escape and by Ctrl+W, as
// desktop windows do, also while a control in it has the keys; so do the floating Action Items and
// Question Queue windows the tray opens outside a meeting.
#include "AppDelegate.h"
#include "CloseKeys.h"
#include "ExtensionStatusController.h"
#include "LaunchedDelegate.h"
#include "OnboardingWindowController.h"
#include "PrivateHome.h"
#include "TestTray.h"
#include "UserWindows.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "panels/Panel.h"

#include <QProcess>
#include <QSystemTrayIcon>

class WindowKeysTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    QProcess m_tray;
    platform::ManualClock m_clock{QDateTime::currentDateTimeUtc()};
    std::unique_ptr<AppDelegate> m_delegate;

private slots:
    void initTestCase()
    {
        const QString trayProblem = startTestTray(m_tray);
        QVERIFY2(trayProblem.isEmpty(), qPrintable(trayProblem));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        platform::panels::Panel::setAnimationsEnabled(false);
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

    void aWindowClosesByTheKeyboard_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QKeySequence>("keys");
        for (const QString& window : userWindows() + summonedWindows())
            for (const auto& [name, keys] : closeKeys())
                QTest::newRow(qPrintable(window + QStringLiteral(", ") + QLatin1String(name)))
                    << window << keys;
    }
    void aWindowClosesByTheKeyboard()
    {
        QFETCH(QString, which);
        QFETCH(QKeySequence, keys);
        QWidget* openedFrom = nullptr;
        QWidget* window = openUserWindow(*m_delegate, which, &openedFrom);
        QVERIFY2(window, qPrintable(which + QStringLiteral(" did not open")));
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        // Keys go to the active window; a window the user opened is the active one.
        QTRY_VERIFY2(
            QApplication::activeWindow() == window,
            qPrintable(QStringLiteral("active: %1")
                           .arg(QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle()
                                                             : QStringLiteral("none"))));
        // Where the user is: the control with the focus, or the window itself.
        QWidget* focus = QApplication::focusWidget();
        QTest::keySequence(focus && focus->window() == window ? focus : window, keys);
        QTRY_VERIFY2(!window->isVisible(), qPrintable(which + QStringLiteral(" stayed open")));
        if (openedFrom)
            openedFrom->close();
    }
};

QTEST_MAIN(WindowKeysTest)
#include "tst_window_keys.moc"
