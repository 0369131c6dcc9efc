// The captions strip on the test desktop: a meeting client's window (the x11-window peer with a
// Zoom identity) found through the X window list, the strip placed just under it, following it as
// it moves, with the newest words of the transcript. Screenshots land in screenshots/.
#include "HUDWidgetVisibility.h"
#include "LiveCaptionsStripController.h"
#include "TranscriptStore.h"
#include "X11WindowPeer.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "panels/ScreenFrames.h"
#include "screen/ScreenBackend.h"

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString saveScreenshot(const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + "/screenshots";
    QDir().mkpath(dir);
    const QString path = dir + '/' + name + ".png";
    return QGuiApplication::primaryScreen()->grabWindow(0).save(path) ? path : QString();
}

} // namespace

class LiveCaptionsDesktopTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("KESTRELON_SESSION_DIR"))
            QSKIP("needs the test desktop (tests/env/session)");
        platform::panels::Panel::setAnimationsEnabled(false);
    }

    void followsTheMeetingWindow()
    {
        X11WindowPeer zoom(QStringLiteral(X11_WINDOW_PEER), QStringLiteral("Zoom Meeting ID 123"),
                           QRect(200, 150, 640, 360), QStringLiteral("2d6cdf"), {}, {},
                           {QStringLiteral("--class"), QStringLiteral("zoom,zoom")});
        QVERIFY(zoom.window() != 0);

        platform::ManualClock clock;
        TranscriptStore store(clock);
        HUDWidgetVisibility visibility;
        platform::UserDefaults defaults(m_dir.filePath("defaults.conf"));
        defaults.setValue(LiveCaptionsStripPanel::transcriptionEnabledKey, true);
        LiveCaptionsStripPanel::Services services;
        services.store = &store;
        services.visibility = &visibility;
        services.defaults = &defaults;
        services.clock = &clock;
        MeetingWindowDetectionResult seen;
        const MeetingWindowDetector detector(platform::openScreenBackend(),
                                             QCoreApplication::applicationPid());
        services.detect = [&] { return seen = detector.detect(); };
        LiveCaptionsStripController controller(services);
        WidgetInfo widget;
        widget.id = "captions";
        widget.kind = "live_captions";
        controller.update({widget});
        controller.setMeetingPhase(MeetingPhase::foreground);
        store.appendFinal("so the launch moves to Thursday and", clock.now());
        store.updatePending("Dana takes the release notes", clock.now());

        LiveCaptionsStripPanel* panel = controller.panel();
        QVERIFY(panel && panel->isVisible());
        QVERIFY2(seen.present && seen.bounds, qPrintable(seen.title));
        // Just under the window: its top edge 6 below the window's bottom edge, centred, as wide.
        const auto under = [&](const QRectF& window) {
            const QRect strip = panel->geometry();
            const QRectF qtWindow = platform::panels::ScreenFrames::toQt(window);
            return std::abs(strip.top() - (qtWindow.bottom() + 6)) <= 1 &&
                   std::abs(strip.center().x() - qtWindow.center().x()) <= 1 &&
                   std::abs(strip.width() - qtWindow.width()) <= 1 && strip.height() == 36;
        };
        QTRY_VERIFY2(under(*seen.bounds), qPrintable(LiveCaptionsStripPanel::describe(panel->screenFrame())));
        QCOMPARE(panel->captionText(),
                 QStringLiteral("so the launch moves to Thursday and Dana takes the release notes"));
        QTest::qWait(300);
        QVERIFY(!saveScreenshot("live-captions-desktop").isEmpty());

        // The user drags the meeting window: within half a second the strip is under it again.
        QCOMPARE(QProcess::execute("xdotool",
                                   {"windowmove", "--sync", QString::number(zoom.window()), "420", "300"}),
                 0);
        const QRectF before = *seen.bounds;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                clock.advance(std::chrono::milliseconds(500));
                return seen.bounds && *seen.bounds != before;
            }(),
            5000);
        QTRY_VERIFY2(under(*seen.bounds), qPrintable(LiveCaptionsStripPanel::describe(panel->screenFrame())));
        QTest::qWait(300);
        QVERIFY(!saveScreenshot("live-captions-desktop-moved").isEmpty());

        // Clicking its close button hides it for the meeting.
        const QPoint button = panel->dismissButton()->mapToGlobal(panel->dismissButton()->rect().center());
        QCOMPARE(QProcess::execute("xdotool", {"mousemove", "--sync", QString::number(button.x()),
                                               QString::number(button.y()), "click", "1"}),
                 0);
        QTRY_VERIFY(!panel->isVisible());
        QVERIFY(visibility.isDismissed("live_captions"));
    }
};

QTEST_MAIN(LiveCaptionsDesktopTest)
#include "tst_live_captions_desktop.moc"
