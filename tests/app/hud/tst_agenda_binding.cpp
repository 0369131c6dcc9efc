// The application binds the Cockpit's agenda card to the meeting the meeting-state monitor
// attributed, and seeds that meeting's agenda from its notes.
#include "../shell/PrivateHome.h"
#include "AgentControl.h"
#include "AppDelegate.h"
#include "CalendarMonitor.h"
#include "FakeMeetingSignals.h"
#include "HUDController.h"
#include "HUDTestSupport.h"
#include "MeetingAgendaCanvasView.h"
#include "MeetingStateMonitor.h"
#include "core/NotificationCenter.h"
#include "services/SystemExtensions.h"

#include <QApplication>
#include <QDir>
#include <QTest>

namespace {

// The delegate needs some agent control to launch with; this one ignores restarts, so the test
// starts no agent.
class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

} // namespace

// Fake signals and a calendar notification go in at one end of a launched application, and the
// event id and items of the agenda card are read at the other.
class TestAgendaBinding : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    void theAgendaCardFollowsTheAttributedMeeting()
    {
        // Kept in a local as well as in the configuration, so the test can change the signals
        // after the launch.
        auto fake = std::make_shared<FakeMeetingSignals>();
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        configuration.meetingSignals = fake;
        auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
        // Set before the launch, so that launching already finds the instance directory under the
        // private home.
        delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        delegate->applicationDidFinishLaunching();
        delegate->hud().update({hudWidget(QStringLiteral("plan"), QStringLiteral("agenda"))},
                               HudLayout{HudLayout::panelRight});
        auto* view = qobject_cast<MeetingAgendaCanvasView*>(delegate->hud().agendaView());
        QVERIFY(view);
        // No meeting is attributed yet, so the card stands on the draft.
        QCOMPARE(view->eventID(), std::optional(QStringLiteral("draft")));

        // A calendar meeting in progress, joined by audio in its meeting window.
        CalendarEvent standup;
        standup.id = QStringLiteral("cal/42:standup");
        standup.title = QStringLiteral("Standup");
        // Four lines, two items: both bullet styles count, while the heading and the last line are
        // dropped.
        standup.notes = QStringLiteral("Agenda\n- Roadmap\n* Budget\nNot a bullet");
        // Started a minute ago and 30 minutes long, so the meeting spans the present with about 29
        // minutes to spare.
        standup.startsAt = QDateTime::currentDateTimeUtc().addSecs(-60);
        standup.endsAt = standup.startsAt.addSecs(1800);
        fake->setFrontmost(QStringLiteral("teams-for-linux"));
        fake->setMicrophone(true);
        fake->setWindow(QStringLiteral("Standup | Microsoft Teams"), QStringLiteral("teams-for-linux"));
        platform::NotificationCenter::defaultCenter().post(
            QLatin1String(kestrelonUpcomingMeetingChanged),
            {{QStringLiteral("inProgress"), QVariant::fromValue(standup)}});
        // Attribution arrives through the event loop, hence the polling. The items are read once
        // without waiting, so they must be in place when the id changes.
        QTRY_VERIFY_WITH_TIMEOUT(delegate->meetingMonitor().lastActiveMeeting(), 10000);
        QTRY_COMPARE(view->eventID(), std::optional(standup.id));
        QStringList texts;
        for (const MeetingAgendaItem& item : view->items())
            texts << item.text;
        QCOMPARE(texts, (QStringList{"Roadmap", "Budget"}));

        // The application gone, nothing answers for it any more.
        delegate.reset();
        // This hook is static and would outlive the delegate, so it has to be empty once the
        // delegate is destroyed.
        QVERIFY(!MeetingAgendaCanvasView::lastActiveMeeting());
        // The camera service the launch activated outlives the application by design.
        QVERIFY(platform::systemextensions::stopService(QStringLiteral("com.kestrelon.app.cameraextension"),
                                                        platform::SystemExtensionDirectories::standard()));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestAgendaBinding)
#include "tst_agenda_binding.moc"
