// On the test desktop with real X input (xdotool): the briefing panel shows above the window
// the user works in without taking its focus, and its close button answers a real click.
#include "BriefingFixtures.h"
#include "BriefingWindow.h"
#include "panels/ScreenFrames.h"

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QProcess>
#include <QScreen>
#include <QTest>

using namespace briefingfixtures;

namespace {

// A failure here ends only this helper: QCOMPARE returns from it, and the calling test runs on
// with the failure recorded. The call blocks until xdotool exits, and a program that cannot be
// started also gives a non-zero result.
void xdotool(const QStringList& args)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

// With --sync xdotool returns once the pointer has moved, so a click sent next lands at the new
// place.
void moveTo(QPoint global)
{
    xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
}

QString screenshotPath(const QString& name)
{
    const QString dir = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + u'/' + name;
}

} // namespace

class TstBriefingPanelDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void panelOnTheDesktop()
    {
        // The window the user works in.
        QWidget work;
        work.setWindowTitle(QStringLiteral("Meeting"));
        work.setGeometry(60, 60, 900, 640);
        work.show();
        work.activateWindow();
        // The work window has to be active first, or the later focus check would prove nothing.
        QVERIFY(QTest::qWaitForWindowActive(&work, 30000));

        BriefingWindow window;
        BriefingContext context = BriefingContextBuilder::build(
            renewalSync(), QStringLiteral("me@kestrel.example"), {}, renewalNow());
        window.setContext(context);
        int closes = 0;
        window.onUserDismiss = [&] { ++closes; };
        window.panel->orderFront();
        QVERIFY(QTest::qWaitForWindowExposed(window.panel, 30000));
        // Focus changes arrive from the window manager with a delay, so the test waits before
        // asking who is active.
        QTest::qWait(300);
        QCOMPARE(QApplication::activeWindow(), &work);
        QCOMPARE(window.panel->geometry(),
                 platform::panels::ScreenFrames::toQt(BriefingWindow::initialFrame()).toRect());

        QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotPath("briefing-desktop.png")));

        // xdotool works in screen coordinates, hence the mapping from the button to global ones.
        const QPoint close = window.closeButton->mapToGlobal(window.closeButton->rect().center());
        moveTo(close);
        xdotool({"click", "1"});
        // The click travels through the X server and the event loop, so the count is polled.
        QTRY_COMPARE(closes, 1);
    }
};

QTEST_MAIN(TstBriefingPanelDesktop)
#include "tst_briefing_panel_desktop.moc"
