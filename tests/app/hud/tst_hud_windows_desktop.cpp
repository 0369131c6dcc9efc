// The HUD widget windows and the Control HUD pill on the test desktop (Xvfb + openbox), with real
// X input through xdotool: the pill shows in a meeting, is dragged and comes back at its place,
// its menu switches desk mode (the sentinel is written) without grabbing the pointer, and its
// buttons pause the HUD and turn picture-in-picture on; the question queue keeps its questions
// across a restart; a dragged screen region lands in a callout slot.
#include "../shell/PrivateHome.h"
#include "CalloutCommands.h"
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
#include "MeetingStateMonitor.h"
#include "PiPPreference.h"
#include "QuestionQueueWindowController.h"
#include "SharedProtocol.h"
#include "core/Clock.h"
#include "screen/RegionScreenshot.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace {

void xdotool(const QStringList& args)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

void moveTo(QPoint global)
{
    xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
}

void clickAt(QPoint global, int button = 1)
{
    moveTo(global);
    xdotool({"click", QString::number(button)});
}

void dragFromTo(QPoint from, QPoint to)
{
    moveTo(from);
    xdotool({"mousedown", "1"});
    moveTo((from + to) / 2);
    moveTo(to);
    xdotool({"mouseup", "1"});
}

QString screenshot(const QString& name)
{
    return saveHUDScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), name);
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
            QVERIFY(QTest::qWaitForWindowExposed(pill.window()));
            QTest::qWait(200);
            QVERIFY(!screenshot(QStringLiteral("desktop-pill")).isEmpty());

            // Dragged by a button: it moves, and the place is kept.
            MovablePanel* panel = pill.window();
            const QPoint before = panel->pos();
            dragFromTo(centreOf(pill.button(QStringLiteral("gear"))),
                       centreOf(pill.button(QStringLiteral("gear"))) + QPoint(-300, -200));
            QTRY_COMPARE(panel->pos(), before + QPoint(-300, -200));
            QTRY_VERIFY(platform::UserDefaults::standard().contains(DeskModeHUDButton::positionKey));
            left = panel->screenFrame();

            // The desk-mode menu: the pointer is not grabbed, and "Desktop" switches desk mode on.
            clickAt(centreOf(pill.button(QStringLiteral("camera"))), 3);
            QTRY_VERIFY(pill.shownMenu() && pill.shownMenu()->isVisible());
            QVERIFY(!QWidget::mouseGrabber());
            QVERIFY(!QWidget::keyboardGrabber());
            QTest::qWait(200);
            QVERIFY(!screenshot(QStringLiteral("desktop-pill-desk-mode-menu")).isEmpty());
            clickAt(centreOf(menuRow(pill.shownMenu(), QStringLiteral("Desktop"))));
            QTRY_VERIFY(DeskModePreference::enabled());
            QCOMPARE(sentinel(kestrelonDeskModeSentinelFileName).value("enabled").toBool(), true);
            QTRY_COMPARE(DeskModeHUDButton::symbolOf(pill.iconView()),
                         QStringLiteral("rectangle.on.rectangle"));

            // Picture-in-picture with an earlier window turns on at a click; pause hides the HUD.
            PiPPreference::setWindowID(77);
            clickAt(centreOf(pill.button(QStringLiteral("pip"))));
            QTRY_VERIFY(PiPPreference::enabled());
            QCOMPARE(sentinel(kestrelonPiPModeSentinelFileName).value("enabled").toBool(), true);
            clickAt(centreOf(pill.button(QStringLiteral("pause"))));
            QTRY_VERIFY(hud.userPausedHUD());
            QTRY_COMPARE(DeskModeHUDButton::symbolOf(pill.pauseIconView()), QStringLiteral("play.fill"));

            // The gear menu's "Restore HUD" resumes it.
            clickAt(centreOf(pill.button(QStringLiteral("gear"))));
            QTRY_VERIFY(pill.shownMenu() && pill.shownMenu()->isVisible());
            QTest::qWait(200);
            QVERIFY(!screenshot(QStringLiteral("desktop-pill-gear-menu")).isEmpty());
            clickAt(centreOf(menuRow(pill.shownMenu(), QStringLiteral("Restore HUD"))));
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
            QVERIFY(QTest::qWaitForWindowExposed(window->window()));
            clickAt(centreOf(window->canvas()->inputField()));
            QTRY_VERIFY(window->window()->isKeyWindow());
            xdotool({"type", "--delay", "15", "Who signs off the budget?"});
            xdotool({"key", "Return"});
            QTRY_COMPARE(window->canvas()->items().size(), size_t(1));
        }
        CockpitController cockpit;
        QuestionQueueWindowController controller; // after a restart
        controller.openAsync();
        QVERIFY(QTest::qWaitForWindowExposed(controller.asyncSummonedWindow()->window()));
        QCOMPARE(controller.asyncSummonedWindow()->canvas()->items().at(0).text,
                 QStringLiteral("Who signs off the budget?"));
        // The same list docked as a Cockpit card of a configured widget.
        WidgetInfo widget =
            hudWidget(QuestionQueueWindowController::summonedWidgetID, QStringLiteral("question_queue"));
        controller.update({widget}, cockpit);
        cockpit.setMeetingPhase(MeetingPhase::foreground);
        QVERIFY(QTest::qWaitForWindowExposed(cockpit.window()));
        QCOMPARE(controller.cardCanvas()->items().size(), size_t(1));
        QTest::qWait(300);
        QVERIFY(!screenshot(QStringLiteral("desktop-question-queue")).isEmpty());
    }

    void aDraggedScreenRegionLandsInTheActiveSlot()
    {
        CalloutState::shared().clearAll();
        CalloutCommands::setActiveSlotID(QStringLiteral("callout-3"));
        CalloutScreenshot::capture();
        platform::RegionScreenshot* overlay = platform::RegionScreenshot::current();
        QVERIFY(overlay);
        QVERIFY(QTest::qWaitForWindowExposed(overlay));
        QTest::qWait(200);
        dragFromTo(QPoint(200, 150), QPoint(520, 390));
        QTRY_VERIFY(CalloutState::shared().content(QStringLiteral("callout-3")));
        const QImage stored =
            QImage::fromData(CalloutState::shared().content(QStringLiteral("callout-3"))->image);
        QCOMPARE(stored.size(), QSize(320, 240));
    }
};

QTEST_MAIN(TestHUDWindowsDesktop)
#include "tst_hud_windows_desktop.moc"
