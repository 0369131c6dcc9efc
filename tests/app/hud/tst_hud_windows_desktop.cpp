// The HUD widget windows and the Control HUD pill on the test desktop (Xvfb + openbox), with real
// X input through xdotool: the pill shows in a meeting, is dragged and comes back at its place,
// its menu switches desk mode (the sentinel is written) without grabbing the pointer, and its
// buttons pause the HUD and turn picture-in-picture on; the question queue keeps its questions
// across a restart; a dragged screen region lands in a callout slot; the Cockpit, the composer
// and the question queue resize from their grips.
#include "../shell/PrivateHome.h"
#include "CalloutCommands.h"
#include "CalloutComposerWindow.h"
#include "CalloutScreenshot.h"
#include "CalloutState.h"
#include "CaptureSentinel.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "DeskModeHUDButton.h"
#include "DeskModePreference.h"
#include "HUDController.h"
#include "HUDOpeners.h"
#include "HUDTestSupport.h"
#include "HUDWidgetFrameStore.h"
#include "MeetingStateMonitor.h"
#include "PiPPreference.h"
#include "PiPRegionPickerController.h"
#include "QuestionQueueWindowController.h"
#include "SharedProtocol.h"
#include "XInput.h"
#include "core/Clock.h"
#include "panels/ResizeGrip.h"
#include "screen/RegionScreenshot.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

void moveTo(QPoint global)
{
    QVERIFY(movePointerTo(global));
}

// From a point of the widget (its centre by default) by offset, pressed all the way.
void dragBy(QWidget* widget, QPoint offset, std::optional<QPoint> local = std::nullopt)
{
    QVERIFY(pointAt(widget, local));
    const QPoint from = widget->mapToGlobal(local.value_or(widget->rect().center()));
    QVERIFY(xdotool({"mousedown", "1"}));
    moveTo(from + offset / 2);
    moveTo(from + offset);
    QVERIFY(xdotool({"mouseup", "1"}));
}

// The window the window manager reports active (_NET_ACTIVE_WINDOW).
WId activeWindowId()
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
    if (!process.waitForFinished() || process.exitCode() != 0)
        return 0;
    return WId(process.readAllStandardOutput().trimmed().toULongLong());
}

QString screenshot(const QString& name)
{
    return saveDesktopScreenshot(name);
}

QJsonObject sentinel(const char* name)
{
    const auto path = captureSentinelPath(QString::fromLatin1(name));
    QFile file(path.value_or(QString()));
    if (!path || !file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QPushButton* menuRow(HUDMenuPanel* menu, const QString& title)
{
    for (QPushButton* row : menu->findChildren<QPushButton*>())
        if (row->text().trimmed().endsWith(title))
            return row;
    return nullptr;
}

QPoint centreOf(QWidget* widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

} // namespace

class TestHUDWindowsDesktop : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    void initTestCase()
    {
        platform::panels::Panel::setAnimationsEnabled(false);
        platform::UserDefaults::standard().setValue(DeskModeHUDButton::onboardingShownKey, true);
    }

    void thePillInAMeeting()
    {
        HUDController hud;
        HUDOpeners::shared().hudController = [&hud] { return &hud; };
        HUDOpeners::shared().pickPiPWindow = [] {};
        QRectF left;
        {
            DeskModeHUDButton pill;
            pill.start();
            platform::NotificationCenter::defaultCenter().post(kestrelonMeetingStateChanged,
                                                               {{"phase", "foreground"}, {"active", true}});
            QVERIFY(QTest::qWaitForWindowExposed(pill.window(), 30000));
            QTest::qWait(200);
            QVERIFY(!screenshot(QStringLiteral("desktop-pill")).isEmpty());

            // Dragged by a button: it moves, and the place is kept.
            MovablePanel* panel = pill.window();
            const QPoint before = panel->pos();
            dragBy(pill.button(QStringLiteral("gear")), QPoint(-300, -200));
            QTRY_COMPARE(panel->pos(), before + QPoint(-300, -200));
            QTRY_VERIFY(platform::UserDefaults::standard().contains(DeskModeHUDButton::positionKey));
            left = panel->screenFrame();
            QVERIFY(waitUntilOnScreen(panel));

            // The desk-mode menu: the pointer is not grabbed, and "Desktop" switches desk mode on.
            QVERIFY(clickOn(pill.button(QStringLiteral("camera")), 3));
            QTRY_VERIFY(pill.shownMenu() && pill.shownMenu()->isVisible());
            QVERIFY(!QWidget::mouseGrabber());
            QVERIFY(!QWidget::keyboardGrabber());
            QTest::qWait(200);
            QVERIFY(!screenshot(QStringLiteral("desktop-pill-desk-mode-menu")).isEmpty());
            QVERIFY(clickOn(menuRow(pill.shownMenu(), QStringLiteral("Desktop"))));
            QTRY_VERIFY(DeskModePreference::enabled());
            QCOMPARE(sentinel(kestrelonDeskModeSentinelFileName).value("enabled").toBool(), true);
            QTRY_COMPARE(DeskModeHUDButton::symbolOf(pill.iconView()),
                         QStringLiteral("rectangle.on.rectangle"));

            // Picture-in-picture with an earlier window turns on at a click; pause hides the HUD.
            PiPPreference::setWindowID(77);
            QVERIFY(clickOn(pill.button(QStringLiteral("pip"))));
            QTRY_VERIFY(PiPPreference::enabled());
            QCOMPARE(sentinel(kestrelonPiPModeSentinelFileName).value("enabled").toBool(), true);
            QVERIFY(clickOn(pill.button(QStringLiteral("pause"))));
            QTRY_VERIFY(hud.userPausedHUD());
            QTRY_COMPARE(DeskModeHUDButton::symbolOf(pill.pauseIconView()), QStringLiteral("play.fill"));

            // The gear menu's "Restore HUD" resumes it.
            QVERIFY(clickOn(pill.button(QStringLiteral("gear"))));
            QTRY_VERIFY(pill.shownMenu() && pill.shownMenu()->isVisible());
            QTest::qWait(200);
            QVERIFY(!screenshot(QStringLiteral("desktop-pill-gear-menu")).isEmpty());
            QVERIFY(clickOn(menuRow(pill.shownMenu(), QStringLiteral("Restore HUD"))));
            QTRY_VERIFY(!hud.userPausedHUD());
        }
        // As after a restart: a new pill shows where the old one was left.
        DeskModeHUDButton again;
        again.start();
        again.applyPhase(MeetingPhase::foreground);
        QCOMPARE(again.window()->screenFrame().topLeft(), left.topLeft());
        HUDOpeners::shared() = HUDOpeners{};
    }

    void theQuestionQueueKeepsItsQuestionsAcrossARestart()
    {
        {
            QuestionQueueWindowController controller;
            controller.openAsync();
            QuestionQueueWindow* window = controller.asyncSummonedWindow();
            QVERIFY(QTest::qWaitForWindowExposed(window->window(), 30000));
            QVERIFY(clickOn(window->canvas()->inputField()));
            QTRY_VERIFY(window->window()->isKeyWindow());
            QVERIFY(xdotool({"type", "--delay", "15", "Who signs off the budget?"}));
            QVERIFY(xdotool({"key", "Return"}));
            QTRY_COMPARE(window->canvas()->items().size(), size_t(1));
        }
        CockpitController cockpit;
        QuestionQueueWindowController controller; // after a restart
        controller.openAsync();
        QVERIFY(QTest::qWaitForWindowExposed(controller.asyncSummonedWindow()->window(), 30000));
        QCOMPARE(controller.asyncSummonedWindow()->canvas()->items().at(0).text,
                 QStringLiteral("Who signs off the budget?"));
        // The same list docked as a Cockpit card of a configured widget.
        WidgetInfo widget =
            hudWidget(QuestionQueueWindowController::summonedWidgetID, QStringLiteral("question_queue"));
        controller.update({widget}, cockpit);
        cockpit.setMeetingPhase(MeetingPhase::foreground);
        QVERIFY(QTest::qWaitForWindowExposed(cockpit.window(), 30000));
        QCOMPARE(controller.cardCanvas()->items().size(), size_t(1));
        QTest::qWait(300);
        QVERIFY(!screenshot(QStringLiteral("desktop-question-queue")).isEmpty());
    }

    void thePanelsResizeFromTheirGrip_data()
    {
        QTest::addColumn<QString>("panel");
        for (const char* panel : {"cockpit", "composer", "question-queue"})
            QTest::newRow(panel) << QString::fromLatin1(panel);
    }

    void thePanelsResizeFromTheirGrip()
    {
        QFETCH(QString, panel);
        CockpitController cockpit;
        CalloutComposerWindowController composer;
        QuestionQueueWindowController queue;
        platform::panels::Panel* window = nullptr;
        QString frameID;
        if (panel == QLatin1String("cockpit")) {
            cockpit.ensureWindow();
            cockpit.setMeetingPhase(MeetingPhase::foreground);
            window = cockpit.window();
            frameID = QString::fromLatin1(CockpitWindow::frameID);
        } else if (panel == QLatin1String("composer")) {
            composer.update({hudWidget(QStringLiteral("composer"), CalloutComposerWindowController::kind)});
            composer.toggleSummoned();
            window = composer.window(QStringLiteral("composer"));
            frameID = QStringLiteral("composer");
        } else {
            queue.openAsync();
            window = queue.asyncSummonedWindow()->window();
            frameID = QuestionQueueWindowController::summonedWidgetID;
        }
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window, 30000));
        // Room to grow on a 1366 × 768 screen.
        window->move(40, 40);
        QTRY_COMPARE(window->pos(), QPoint(40, 40));
        auto* grip = window->findChild<platform::panels::ResizeGrip*>();
        QVERIFY(grip && grip->isVisible());
        QSignalSpy ended(grip, &platform::panels::ResizeGrip::resizeEnded);
        const QSize before = window->size();
        const auto savedBefore = HUDWidgetFrameStore::load(frameID, QSizeF(1, 1));
        // The meeting application has the keyboard and keeps it.
        QWidget meeting;
        meeting.setWindowTitle(QStringLiteral("Meeting"));
        meeting.setGeometry(40, 60, 500, 400);
        meeting.show();
        meeting.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&meeting, 30000));
        QTRY_COMPARE(activeWindowId(), meeting.windowHandle()->winId());
        QVERIFY(waitUntilOnScreen(window));

        QVERIFY(pointAt(grip));
        const QPoint from = centreOf(grip);
        QVERIFY(xdotool({"mousedown", "1"}));
        // A failure must not leave the button held for the rows after it.
        auto release = qScopeGuard([] { xdotool({"mouseup", "1"}); });
        // The window manager's resize starts where the pointer is when the grip reads the press.
        QTRY_VERIFY(QGuiApplication::mouseButtons() & Qt::LeftButton);
        QVERIFY(dragOnUntil(from + QPoint(60, 45), [&] { return window->size() == before + QSize(60, 45); }));
        // The hand rests mid-drag for longer than a size takes to settle: the resize goes on.
        QTest::qWait(1000);
        QCOMPARE(ended.count(), 0);
        QVERIFY(
            dragOnUntil(from + QPoint(120, 90), [&] { return window->size() == before + QSize(120, 90); }));
        release.dismiss();
        QVERIFY(xdotool({"mouseup", "1"}));
        QCOMPARE(platform::panels::ResizeGrip::lastMode(),
                 std::optional(platform::panels::ResizeGrip::Mode::System));
        QTRY_COMPARE(ended.count(), 1);
        QCOMPARE(HUDWidgetFrameStore::load(frameID, QSizeF(1, 1)), std::optional(window->screenFrame()));
        QVERIFY(HUDWidgetFrameStore::load(frameID, QSizeF(1, 1)) != savedBefore);
        QTest::qWait(300);
        QCOMPARE(activeWindowId(), meeting.windowHandle()->winId());
        QVERIFY(meeting.isActiveWindow());
        QVERIFY(!screenshot(QStringLiteral("desktop-resized-") + panel).isEmpty());
    }

    // While a selection is dragged the pickers show the screen as it was, dimmed outside the
    // selection and clear inside it: no stray pixels anywhere, the top rows included.
    void theRegionPickersShowTheScreenWhileDragging_data()
    {
        QTest::addColumn<bool>("pictureInPicture");
        QTest::newRow("picture-in-picture") << true;
        QTest::newRow("callout screenshot") << false;
    }

    void theRegionPickersShowTheScreenWhileDragging()
    {
        QFETCH(bool, pictureInPicture);
        // Something to see beneath, up to the screen's top edge.
        QWidget desk;
        desk.setWindowFlags(Qt::FramelessWindowHint);
        desk.setStyleSheet(QStringLiteral("background: qlineargradient(x1:0, y1:0, x2:1, y2:1,"
                                          " stop:0 #2E7D32, stop:0.5 #F9A825, stop:1 #1565C0);"));
        desk.setGeometry(QGuiApplication::primaryScreen()->geometry());
        desk.show();
        QVERIFY(QTest::qWaitForWindowExposed(&desk, 30000));
        QVERIFY(waitUntilOnScreen(&desk));
        const QImage before = settledScreen();
        const QRect selection(QPoint(300, 200), QPoint(700, 450));
        // A capture may carry the pointer: it rests where the drag starts.
        moveTo(selection.topLeft());
        const QRect pointer(selection.topLeft() - QPoint(8, 8), QSize(48, 48));

        QWidget* overlay = nullptr;
        if (pictureInPicture) {
            PiPRegionPickerController::show();
            overlay = PiPRegionPickerController::instance();
        } else {
            CalloutScreenshot::capture(QStringLiteral("callout-2"));
            overlay = platform::RegionScreenshot::current();
        }
        QVERIFY(overlay);
        QVERIFY(QTest::qWaitForWindowExposed(overlay, 30000));
        QVERIFY(pointAt(overlay, overlay->mapFromGlobal(selection.topLeft())));
        QVERIFY(xdotool({"mousedown", "1"}));
        moveTo(selection.center());
        moveTo(selection.bottomRight());
        // Once the overlay has drawn the selection's far corner, the whole picture must be right.
        QImage during;
        const auto borderAt = [&during](QPoint p) {
            for (int d = -2; d <= 2; ++d)
                for (const QPoint q : {p + QPoint(d, 0), p + QPoint(0, d)})
                    if (const QRgb c = during.pixel(q); qRed(c) > 240 && qGreen(c) > 240 && qBlue(c) > 240)
                        return true;
            return false;
        };
        QVERIFY(QTest::qWaitFor(
            [&] {
                during = settledScreen();
                return borderAt({selection.right(), selection.center().y()}) &&
                       borderAt({selection.center().x(), selection.bottom()});
            },
            30000));
        screenshot(pictureInPicture ? QStringLiteral("desktop-pip-region-picker-selecting")
                                    : QStringLiteral("desktop-callout-region-selecting"));
        QVERIFY(xdotool({"mouseup", "1"}));
        QTRY_VERIFY(!overlay->isVisible());

        QCOMPARE(during.size(), before.size());
        const auto near = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) <= 4 && std::abs(qGreen(a) - qGreen(b)) <= 4 &&
                   std::abs(qBlue(a) - qBlue(b)) <= 4;
        };
        const auto dimmed = [](QRgb c) {
            return qRgb(qRound(qRed(c) * 0.65), qRound(qGreen(c) * 0.65), qRound(qBlue(c) * 0.65));
        };
        // The size label sits just above the selection; the hint is gone.
        const QRect label(selection.center().x() - 60, selection.top() - 30, 120, 30);
        int wrong = 0;
        QPoint firstWrong;
        for (int y = 0; y < during.height(); y += 3) {
            for (int x = 0; x < during.width(); x += 5) {
                const QPoint p(x, y);
                if (label.contains(p) || pointer.contains(p) ||
                    (selection.adjusted(-3, -3, 3, 3).contains(p) &&
                     !selection.adjusted(3, 3, -3, -3).contains(p)))
                    continue; // the label and the white border
                const QRgb want = selection.contains(p) ? before.pixel(p) : dimmed(before.pixel(p));
                if (!near(during.pixel(p), want) && wrong++ == 0)
                    firstWrong = p;
            }
        }
        QVERIFY2(wrong == 0, qPrintable(QStringLiteral("%1 stray pixels, the first at (%2, %3)")
                                            .arg(wrong)
                                            .arg(firstWrong.x())
                                            .arg(firstWrong.y())));
    }

    void aDraggedScreenRegionLandsInTheActiveSlot()
    {
        CalloutState::shared().clearAll();
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-3"));
        CalloutScreenshot::capture();
        platform::RegionScreenshot* overlay = platform::RegionScreenshot::current();
        QVERIFY(overlay);
        QVERIFY(QTest::qWaitForWindowExposed(overlay, 30000));
        dragBy(overlay, QPoint(320, 240), overlay->mapFromGlobal(QPoint(200, 150)));
        QTRY_VERIFY(CalloutState::shared().content(QStringLiteral("callout-3")));
        const QImage stored =
            QImage::fromData(CalloutState::shared().content(QStringLiteral("callout-3"))->image);
        QCOMPARE(stored.size(), QSize(320, 240));
    }
};

QTEST_MAIN(TestHUDWindowsDesktop)
#include "tst_hud_windows_desktop.moc"
