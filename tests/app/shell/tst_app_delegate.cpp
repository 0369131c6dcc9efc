#include "AgentControl.h"
#include "AppDelegate.h"
#include "AssistantServices.h"
#include "CalendarMonitor.h"
#include "DeskModePreference.h"
#include "FakeMeetingSignals.h"
#include "StuckCamera.h"
#include "FeatureCounterStore.h"
#include "HUDOpeners.h"
#include "DiagnosticWindowController.h"
#include "SettingsWindowController.h"
#include "MeetingPreference.h"
#include "MeetingStateMonitor.h"
#include "PreferenceNotifications.h"
#include "PrivateHome.h"
#include "QuestionStore.h"
#include "RecapAvailabilityStore.h"
#include "SentimentPromptComposer.h"
#include "SentimentStore.h"
#include "SentimentWindowController.h"
#include "SpeechMetricsService.h"
#include "TranscriptStore.h"
#include "WrapUpWindow.h"
#include "WrapUpWindowController.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"
#include "services/LaunchAgent.h"

#include <QApplication>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QScopeGuard>
#include <algorithm>
#include <QTest>
#include <mutex>
#include <unistd.h>

namespace {

// restart() does nothing here, so a delegate given this agent can ask for a restart without any
// effect on the machine running the tests.
class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

} // namespace

using platform::UserDefaults;

// Qt Test runs the private slots in order of declaration; a slot ending in _data supplies the rows
// for the slot of the same name, which then runs once per row.
class AppDelegateTest : public QObject
{
    Q_OBJECT
private:
    // One home serves the whole run, because it lives as long as the test object. The delegates
    // that get an instance directory therefore all get the same one below it.
    PrivateHome m_home;

private slots:
    // Runs before every test function and again before every data row, so a default written by one
    // row cannot decide the next. The shared stores are not reset here; tests that depend on them
    // clear them themselves.
    void init() { PrivateHome::clearDefaults(); }

    void legacyKeysAreCopied_data()
    {
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("current");
        // A QVariant column lets numbers, switches and strings share one table. The rows holding
        // false matter: a migration that tested the value instead of the key's presence would skip
        // them.
        QTest::addColumn<QVariant>("value");
        const struct
        {
            const char* legacy;
            const char* current;
            QVariant value;
        } rows[] = {
            {"qorb.hud.movable.origin.x", "kestrelon.hud.movable.origin.x", 120.5},
            {"qorb.hud.movable.origin.y", "kestrelon.hud.movable.origin.y", -40.0},
            {"qorb.aiPromptWindow.originX", "kestrelon.aiPromptWindow.originX", 10.0},
            {"qorb.aiPromptWindow.originY", "kestrelon.aiPromptWindow.originY", 20.0},
            {"qorb.aiPromptWindow.width", "kestrelon.aiPromptWindow.width", 480.0},
            {"qorb.aiPromptWindow.height", "kestrelon.aiPromptWindow.height", 320.0},
            {"qorbPreferHighRes", "kestrelonPreferHighRes", true},
            {"qorbAutoShowHUD", "kestrelonAutoShowHUD", false},
            {"qorbPreMeetingBriefing", "kestrelonPreMeetingBriefing", true},
            {"qorbPreMeetingLeadMinutes", "kestrelonPreMeetingLeadMinutes", 15.0},
            {"qorbAIBriefingEnabled", "kestrelonAIBriefingEnabled", false},
            {"qorbBriefingLastProvider", "kestrelonBriefingLastProvider", QStringLiteral("anthropic")},
            {"qorbBriefingLastModel", "kestrelonBriefingLastModel", QStringLiteral("claude-sonnet")},
            {"qorb.teleprompter.originX", "kestrelon.teleprompter.originX", 5.0},
            {"qorb.teleprompter.originY", "kestrelon.teleprompter.originY", 6.0},
            {"qorb.teleprompter.width", "kestrelon.teleprompter.width", 700.0},
            {"qorb.teleprompter.height", "kestrelon.teleprompter.height", 200.0},
            {"qorb.teleprompter.content.w1", "kestrelon.teleprompter.content.w1",
             QStringLiteral("Opening remarks")},
            {"qorb.teleprompter.content.", "kestrelon.teleprompter.content.", QStringLiteral("empty rest")},
            {"qorb.teleprompter.content.a.b c", "kestrelon.teleprompter.content.a.b c",
             QStringLiteral("dots and blank")},
        };
        // The last three rows cover a key family instead of a fixed name: whatever follows
        // "content." must be carried over as it is, be it "w1", nothing at all, or "a.b c" with
        // its dot and blank.
        for (const auto& row : rows)
            QTest::newRow(row.legacy)
                << QString::fromLatin1(row.legacy) << QString::fromLatin1(row.current) << row.value;
    }

    // Runs the migration twice on the same defaults, as two launches would: first with the new key
    // absent, then with both keys present and holding different values.
    void legacyKeysAreCopied()
    {
        QFETCH(QString, legacy);
        QFETCH(QString, current);
        QFETCH(QVariant, value);
        UserDefaults& defaults = UserDefaults::standard();

        // Only the legacy key: copied unchanged, legacy kept.
        defaults.setValue(legacy, value);
        AppDelegate::migrateUserDefaultsKeys();
        QCOMPARE(defaults.object(current), value);
        QCOMPARE(defaults.object(legacy), value);

        // Both present: the new key keeps its own value, also at later launches.
        const QVariant own = QStringLiteral("kept");
        // "kept" equals no row's value, so a second run that copied the legacy value over the new
        // key would show up in the comparison.
        defaults.setValue(current, own);
        AppDelegate::migrateUserDefaultsKeys();
        QCOMPARE(defaults.object(current), own);
        QCOMPARE(defaults.object(legacy), value);
    }

    void nothingIsInventedForAbsentLegacyKeys()
    {
        UserDefaults& defaults = UserDefaults::standard();
        // Two near misses: the first has the legacy prefix but a name that is not migrated, the
        // second lacks the dot that separates the teleprompter content prefix from the rest.
        defaults.setValue(QStringLiteral("qorbSomethingElse"), true);
        defaults.setValue(QStringLiteral("qorb.teleprompter.contentw1"), QStringLiteral("no dot"));
        AppDelegate::migrateUserDefaultsKeys();
        // Counting keys catches an extra key under any name. Two were written, so a copy of
        // either, a default filled in for an absent legacy key, or a marker left by the migration
        // would make it three.
        QCOMPARE(defaults.allKeys().size(), 2);
    }

    // Launching applies the stored desk-mode state: on, the desk-mode capture service is
    // registered (once) and the service publishes the enabled directive; off, only the
    // disabled directive goes out. The inset service is registered either way.
    void launchAppliesDeskModeAndRegistersTheCaptureServices_data()
    {
        QTest::addColumn<bool>("deskModeOn");
        QTest::addColumn<bool>("alreadyRegistered");
        // The expected lines are matched as substrings and each must occur exactly once, so a row
        // needs to list only the parts of the log that set it apart.
        QTest::addColumn<QStringList>("expectedLines");
        QTest::addColumn<bool>("deskAgentRegistered");
        QTest::newRow("off") << false << false
                             << QStringList{"PiP capture service registered (was status=0)",
                                            "applyDeskModePref: enabled=false",
                                            "publishing Desk Mode directive: enabled=false"}
                             << false;
        QTest::newRow("on") << true << false
                            << QStringList{"applyDeskModePref: enabled=true",
                                           "Desk Mode capture service registered (was status=0)",
                                           "publishing Desk Mode directive: enabled=true"}
                            << true;
        QTest::newRow("on, registered before") << true << true
                                               << QStringList{"PiP capture service already registered",
                                                              "Desk Mode capture service already registered",
                                                              "publishing Desk Mode directive: enabled=true"}
                                               << true;
    }
    // Launches with real launch agent registrations and a recording log sink, then checks the log,
    // the learning database and the final agent status. The log shows what was done and how often,
    // the status what came of it.
    void launchAppliesDeskModeAndRegistersTheCaptureServices()
    {
        QFETCH(bool, deskModeOn);
        QFETCH(bool, alreadyRegistered);
        QFETCH(QStringList, expectedLines);
        QFETCH(bool, deskAgentRegistered);
        for (const char* agent : {"PiPModeAgent", "DeskModeAgent"}) {
            // Registration is brought to a known state for each row: both agents are removed
            // first, then put back only for the row that expects "already registered".
            platform::unregisterLaunchAgent(QString::fromLatin1(agent));
            if (alreadyRegistered)
                QVERIFY(platform::registerLaunchAgent(QString::fromLatin1(agent)));
        }
        UserDefaults& defaults = UserDefaults::standard();
        // These values have to be in place before the launch below, since that is when the stored
        // state is read and applied.
        defaults.setValue(DeskModePreference::migratedFromSpotlightKey, true);
        defaults.setValue(DeskModePreference::resetForMenuBarKey, true);
        defaults.setValue(DeskModePreference::enabledKey, deskModeOn);

        // The sink can be called from the camera-write queue while the main thread polls the list,
        // so both sides take this mutex. Both objects are declared ahead of the scope guard and
        // are thus destroyed after it has removed the sink.
        std::mutex mutex;
        QStringList lines;
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) {
            std::lock_guard lock(mutex);
            lines << entry.message;
        });
        // A failed check returns early: the sink must not outlive what it writes to.
        const auto dropSink = qScopeGuard([] { platform::Logger::setTestSink(nullptr); });
        {
            // The inner block ends the delegate's life before the log is examined.
            AppDelegateConfiguration configuration;
            configuration.agentControl = std::make_shared<NoAgent>();
            AppDelegate delegate(std::move(configuration));
            delegate.setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
            delegate.applicationDidFinishLaunching();
            // The directive goes out on the camera-write queue, after the settings before it; each
            // write ends in one line (no camera here, or one that refused or took it).
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    // The lambda is called anew at each poll and holds the lock only while it
                    // looks, which leaves the writing thread free to append between polls.
                    std::lock_guard lock(mutex);
                    return !lines.filter(QStringLiteral("publishDeskMode: ")).isEmpty();
                }(),
                20000);
        }
        // The sink goes first because the list is read without the mutex from here on.
        platform::Logger::setTestSink(nullptr);
        // A camera that comes up meanwhile is sent every setting again: count what the launch did.
        const auto appeared = std::find_if(lines.cbegin(), lines.cend(), [](const QString& line) {
            return line.startsWith(QStringLiteral("Camera device appeared"));
        });
        // Keeps the lines before the camera's appearance. For A, B, "Camera device appeared", B
        // this gives A, B, so B counts once; without such a line the search ends at cend() and the
        // whole log is kept.
        const QStringList launched(lines.cbegin(), appeared);
        // A size of 1 rejects both a missing step and a repeated one. On failure the message
        // prints the full log, including the part that was cut off for counting.
        for (const QString& line : expectedLines)
            QVERIFY2(launched.filter(line).size() == 1,
                     qPrintable(line + QStringLiteral(" in:\n") + lines.join('\n')));
        // Launching opened the learning database, private to the user.
        const QFileInfo learning(platform::paths::applicationSupportDirectory() +
                                 QStringLiteral("/learning.sqlite"));
        QVERIFY(learning.exists());
        // The mask must come out as zero. A file with mode 0644 would fail through its group and
        // other read bits, while 0600 passes.
        QCOMPARE(learning.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
        QCOMPARE(platform::launchAgentStatus(QStringLiteral("PiPModeAgent")),
                 platform::LaunchAgentStatus::Enabled);
        // Compared as a bool so that the "off" row accepts every status except Enabled, without
        // naming a particular one.
        QCOMPARE(platform::launchAgentStatus(QStringLiteral("DeskModeAgent")) ==
                     platform::LaunchAgentStatus::Enabled,
                 deskAgentRegistered);
    }

    // The monitor starts with launching and follows the calendar monitor's announcements.
    void meetingMonitorFollowsTheCalendar()
    {
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        configuration.meetingSignals = std::make_shared<FakeMeetingSignals>();
        AppDelegate delegate(std::move(configuration));
        delegate.setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        // The observer is added before the launch, so a phase announced while launching would be
        // recorded as well and would break the exact list checked at the end.
        QStringList phases;
        auto token = platform::NotificationCenter::defaultCenter().addObserver(
            kestrelonMeetingStateChanged, [&](const platform::Notification& n) {
                phases << n.userInfo.value(QStringLiteral("phase")).toString();
            });
        delegate.applicationDidFinishLaunching();

        CalendarEvent soon;
        soon.id = QStringLiteral("ev-1");
        soon.title = QStringLiteral("Planning");
        // The event starts two minutes from now and lasts half an hour, which puts the present
        // moment shortly before a meeting.
        soon.startsAt = QDateTime::currentDateTimeUtc().addSecs(120);
        soon.endsAt = soon.startsAt.addSecs(1800);
        platform::NotificationCenter::defaultCenter().post(
            QLatin1String(kestrelonUpcomingMeetingChanged),
            {{QStringLiteral("nextFuture"), QVariant::fromValue(soon)}});
        QTRY_COMPARE(delegate.meetingMonitor().phase(), MeetingPhase::preMeeting);
        // A post without "nextFuture" means that no meeting is coming up any more, which has to
        // take the monitor back from preMeeting to idle.
        platform::NotificationCenter::defaultCenter().post(QLatin1String(kestrelonUpcomingMeetingChanged),
                                                           {});
        QTRY_COMPARE(delegate.meetingMonitor().phase(), MeetingPhase::idle);
        // Comparing the whole list also rules out repeated announcements and one for the idle
        // state the monitor starts in.
        QTRY_COMPARE(phases, (QStringList{"preMeeting", "idle"}));
    }

    // The speaking coach's numbers run with the transcription switch and start again at each meeting.
    void speechMetricsFollowTheSwitchAndTheMeetings()
    {
        using namespace std::chrono_literals;
        // Time moves only through advance(), so the durations below can be compared exactly. The
        // configuration takes a plain pointer to the clock, which therefore has to outlive the
        // delegate; declaring it first ensures that.
        platform::ManualClock clock(QDateTime::currentDateTimeUtc());
        // Written before the launch so that the analysis is already switched on when the delegate
        // starts.
        UserDefaults::standard().setValue(QStringLiteral("kestrelonTranscriptionEnabled"), true);
        TranscriptStore::shared().clear();
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        configuration.meetingSignals = std::make_shared<FakeMeetingSignals>();
        configuration.clock = &clock;
        AppDelegate delegate(std::move(configuration));
        delegate.setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        delegate.applicationDidFinishLaunching();

        TranscriptStore::shared().appendFinal(QStringLiteral("So, well, the numbers are in."), clock.now());
        // Retried because the line may reach the analyzer only once the event loop runs. The clock
        // stands still meanwhile, so waiting adds nothing to the meeting duration.
        QTRY_COMPARE(delegate.speechMetricsAnalyzer().computeNow().fillerCountTotal, 2);
        clock.advance(30s);
        QCOMPARE(delegate.speechMetricsAnalyzer().computeNow().meetingDurationSeconds, 30.0);

        // A call starts: a new meeting for the figures. Coming back to it later is no new one.
        const auto phase = [](const char* name) {
            // Posts the phase change directly, in the meeting monitor's place, so the test picks
            // the order of phases without having to fake a call.
            platform::NotificationCenter::defaultCenter().post(
                kestrelonMeetingStateChanged, {{QStringLiteral("phase"), QString::fromLatin1(name)}});
        };
        // The 30 seconds gathered so far must drop to 0, as entering the foreground from no
        // meeting starts a new one.
        phase("foreground");
        QCOMPARE(delegate.speechMetricsAnalyzer().computeNow().meetingDurationSeconds, 0.0);
        clock.advance(5s);
        // Moving to the background and back is the same call: the 5 seconds stay. If the return
        // counted as a new meeting, the result would be 0 again.
        phase("background");
        phase("foreground");
        QCOMPARE(delegate.speechMetricsAnalyzer().computeNow().meetingDurationSeconds, 5.0);
        phase("idle");

        // Switching off must clear both the analyzer's own figures and the published copy in the
        // shared store, at once and without waiting for the event loop.
        MeetingPreference::setTranscriptionEnabled(false);
        QVERIFY(delegate.speechMetricsAnalyzer().computeNow().isZero());
        QVERIFY(SpeechMetricsStore::shared().current().isZero());
        TranscriptStore::shared().clear();
    }

    // A call without a calendar event is recapped only when it lasted a minute and left 100
    // characters of transcript; opening the recap shows the wrap-up and uses the recap up. The end
    // of a meeting without a calendar event is counted and recaps nothing.
    void theRecapFollowsTheEndOfAMeeting_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("characters");
        QTest::addColumn<bool>("recapped");
        // Each of the first two rows misses one limit by a single unit while meeting the other,
        // and the third meets both exactly. Together they fix the limits as inclusive: 60 seconds
        // and 100 characters.
        QTest::newRow("59 s") << 59.0 << 100 << false;
        QTest::newRow("99 characters") << 60.0 << 99 << false;
        QTest::newRow("a minute and 100 characters") << 60.0 << 100 << true;
    }

    // Goes through three stages with one delegate: an ad-hoc call ends, the recap is opened until
    // none is left, and a meeting without a calendar event ends.
    void theRecapFollowsTheEndOfAMeeting()
    {
        QFETCH(double, seconds);
        QFETCH(int, characters);
        QFETCH(bool, recapped);
        UserDefaults::standard().setValue(QStringLiteral("kestrelonTranscriptionEnabled"), false);
        // The stores outlive a row, so a recap or transcript left by an earlier one has to go
        // before the launch.
        RecapAvailabilityStore::shared().consume();
        TranscriptStore::shared().clear();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The text is one letter repeated, so its length is exactly the row's number of
        // characters. It is stamped with the end of the call, whose start is reported as that many
        // seconds earlier.
        TranscriptStore::shared().appendFinal(QString(characters, QLatin1Char('a')), now);
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        configuration.meetingSignals = std::make_shared<FakeMeetingSignals>();
        AppDelegate delegate(std::move(configuration));
        delegate.setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        delegate.applicationDidFinishLaunching();

        auto& center = platform::NotificationCenter::defaultCenter();
        center.post(kestrelonAdHocCallEnded, {{QStringLiteral("duration"), seconds},
                                              {QStringLiteral("sessionID"), QStringLiteral("S-1")},
                                              {QStringLiteral("startedAt"), now.addSecs(-qint64(seconds))}});
        // Read straight after the post, without a retry: the recap must have been offered, or
        // refused, by the time post() returns.
        const std::optional<CalendarEvent> recap = RecapAvailabilityStore::shared().currentEvent();
        QCOMPARE(recap.has_value(), recapped);
        if (recapped) {
            // With no calendar event to draw on, the recap takes the call's session ID as its id
            // and a fixed title.
            QCOMPARE(recap->id, QStringLiteral("S-1"));
            QCOMPARE(recap->title, QStringLiteral("Untitled call"));
            delegate.openRecapNow();
            QVERIFY(delegate.wrapUpWindowController()->window()->panel->isVisible());
            QVERIFY(!RecapAvailabilityStore::shared().currentEvent());
            // The panel has to be gone before the next part, which checks that an empty recap does
            // not bring it up.
            delegate.wrapUpWindowController()->forceDismiss();
        }
        // With nothing (left) to recap, the menu item says so instead of doing nothing.
        delegate.openRecapNow();
        QWidget* notice = nullptr;
        // openRecapNow() returns nothing, so the notice is looked up among all top-level widgets.
        // Visibility is part of the match because a closed notice from an earlier row may still
        // exist.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == QLatin1String("noRecapNotice") && window->isVisible())
                notice = window;
        QVERIFY(notice);
        // In the rows without a recap the controller or its window may never have been created,
        // which is as good as a hidden panel.
        const WrapUpWindowController* wrapUp = delegate.wrapUpWindowController();
        QVERIFY(!wrapUp || !wrapUp->window() || !wrapUp->window()->panel->isVisible());
        // QMessageBox gives its text label this object name, so the check reads the text the user
        // sees.
        QCOMPARE(notice->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text(),
                 QStringLiteral("No meeting to recap yet."));
        // One row is enough for the picture, since the notice is the same in all of them. It is
        // saved beside the test executable.
        if (recapped) {
            const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
            QVERIFY(QDir().mkpath(shots));
            QVERIFY(notice->grab().save(shots + QStringLiteral("/no-recap-notice.png")));
        }
        notice->close();

        // Drains the counters first, so the count of 1 below can come only from the meeting end
        // posted next.
        FeatureCounterStore::shared().snapshotAndReset();
        center.post(kestrelonMeetingStateChanged, {{QStringLiteral("phase"), QStringLiteral("postMeeting")}});
        const auto counts = FeatureCounterStore::shared().snapshotAndReset();
        QVERIFY(counts);
        QCOMPARE(counts->value(QStringLiteral("recap_skipped_no_attribution")), 1);
        QVERIFY(!RecapAvailabilityStore::shared().currentEvent());
        center.post(kestrelonMeetingStateChanged, {{QStringLiteral("phase"), QStringLiteral("idle")}});
        TranscriptStore::shared().clear();
    }

    // A stopped or flooded camera takes its connections and never answers. The settings the
    // application sends it (crash opt-in, background, picture-in-picture) must not hold up the
    // main thread meanwhile, and still go out.
    void aStuckCameraNeverHoldsTheMainThread()
    {
        // Declared before the delegate, so it is listening when the launch begins and still holds
        // its connections while the delegate is being destroyed.
        const StuckCamera camera;
        QVERIFY(camera.isListening());

        std::mutex mutex;
        QStringList lines;
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) {
            std::lock_guard lock(mutex);
            lines << entry.message;
        });
        // A failed check returns early: the sink must not outlive what it writes to.
        const auto dropSink = qScopeGuard([] { platform::Logger::setTestSink(nullptr); });
        const auto count = [&](const QString& text) {
            std::lock_guard lock(mutex);
            return lines.filter(text).size();
        };
        {
            AppDelegateConfiguration configuration;
            configuration.agentControl = std::make_shared<NoAgent>();
            AppDelegate delegate(std::move(configuration));
            delegate.setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
            delegate.applicationDidFinishLaunching();

            // The timer starts after the launch and covers just the three settings. The observers
            // of both posts run on this thread, so a blocking write to the camera would count
            // toward the 500 ms.
            QElapsedTimer held;
            held.start();
            auto& center = platform::NotificationCenter::defaultCenter();
            center.post(kestrelonCrashReportsChanged, {});
            center.post(kestrelonBackgroundConfigChanged, {});
            delegate.applyPiPPreference();
            QVERIFY2(held.elapsed() < 500,
                     qPrintable(QStringLiteral("main thread held %1 ms").arg(held.elapsed())));

            // Each ends in one line: no device, or the camera an earlier launch here started,
            // which refuses a test program's writes.
            QTRY_VERIFY_WITH_TIMEOUT(count(QStringLiteral("publishCrashReports: ")) >= 1, 20000);
            // At least one line is asked for, not exactly one, because launching also sends
            // settings to the camera. The wait keeps the event loop running while the writes time
            // out or fail in the background.
            QTRY_VERIFY_WITH_TIMEOUT(count(QStringLiteral("publishBackgroundConfig: ")) >= 1, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(count(QStringLiteral("publishPiP: ")) >= 1, 20000);
        }
        platform::Logger::setTestSink(nullptr);
    }

    // The assistant's question pill, room-vibe row and suggestion prompt read the live analysis,
    // with the whole reading (trigger words, window text), also for a reading a click handed over.
    void theAssistantReadsTheLiveAnalysis()
    {
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        // This delegate is never launched: connecting the assistant's services to the live stores
        // is already done by its constructor.
        AppDelegate delegate(std::move(configuration));
        const assistant::Services& services = assistant::Services::shared();

        QuestionStore::shared().reset();
        QVERIFY(!services.currentQuestion());
        QuestionSnapshot question;
        question.questionText = QStringLiteral("Can you share the timeline?");
        question.detectedAt = QDateTime::currentDateTimeUtc();
        QVERIFY(QuestionStore::shared().publish(question));
        QCOMPARE(services.currentQuestion()->text, question.questionText);
        // Dismissing through the service has to empty the store itself, not just hide the question
        // from the assistant.
        services.dismissCurrentQuestion();
        QVERIFY(!QuestionStore::shared().current());

        SentimentSnapshot tense;
        tense.tone = SentimentSnapshot::Tone::tense;
        tense.score = -0.4;
        tense.confidence = 0.8;
        tense.source = SentimentSnapshot::Source::lexical;
        tense.updatedAt = QDateTime::currentDateTimeUtc();
        tense.triggerWords = {QStringLiteral("blocked"), QStringLiteral("late")};
        tense.windowText = QStringLiteral("we are blocked and late again");
        SentimentStore::shared().update(tense);
        // The assistant has a snapshot type of its own, so the reading is converted on the way.
        // Tone and score are checked directly, the remaining fields through the texts built from
        // them.
        const assistant::SentimentSnapshot shown = services.currentSentiment();
        QCOMPARE(shown.tone, assistant::SentimentSnapshot::Tone::tense);
        QCOMPARE(shown.score, -0.4);
        // Both sides must give the same text. The right-hand side is built from the full reading,
        // so trigger words or window text lost in the conversion would make the two differ.
        QCOMPARE(services.tooltipForSentiment(shown), SentimentCanvasView::buildTooltip(tense));
        QCOMPARE(services.composeSentimentPrompt(shown), SentimentPromptComposer::compose(tense));

        // A click on an older reading: the prompt is built from that reading, not the store's.
        SentimentSnapshot engaged = tense;
        engaged.tone = SentimentSnapshot::Tone::engaged;
        engaged.score = 0.6;
        engaged.triggerWords = {QStringLiteral("great")};
        engaged.windowText = QStringLiteral("the demo went great");
        // A minute older than the reading in the store, so picking the latest one would give the
        // wrong prompt.
        engaged.updatedAt = tense.updatedAt->addSecs(-60);
        std::mutex mutex;
        QStringList lines;
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) {
            std::lock_guard lock(mutex);
            lines << entry.message;
        });
        // A failed check returns early: the sink must not outlive what it writes to.
        const auto dropSink = qScopeGuard([] { platform::Logger::setTestSink(nullptr); });
        // The sink is removed right after this call, so the suggestion must have been handled, and
        // logged, before post() returns.
        platform::NotificationCenter::defaultCenter().post(
            kestrelonSentimentClickToSuggest, {{kestrelonSentimentSnapshot, QVariant::fromValue(engaged)}});
        platform::Logger::setTestSink(nullptr);
        // The assistant took the suggestion (no assistant widget is configured to show it).
        QCOMPARE(
            lines.filter(QStringLiteral("injectSentimentSuggestion: no ai_prompt widget enabled")).size(), 1);
        QCOMPARE(services.composeSentimentPrompt(engaged), SentimentPromptComposer::compose(engaged));
        // The store still holds the tense reading, so the phrase "the demo went great" can reach
        // the prompt only from the snapshot that was passed in.
        QVERIFY(services.composeSentimentPrompt(engaged).contains(engaged.windowText));
        // Puts an empty reading back, as the store is shared with the tests that follow.
        SentimentStore::shared().update(SentimentSnapshot{});
    }

    // The application lives in the tray: closing its last window (Settings here) never quits.
    void closingTheLastWindowNeverQuits()
    {
        // The flag belongs to the whole application and an earlier delegate may have cleared it.
        // Setting it to true makes the check at the end prove that this delegate turned it off.
        QGuiApplication::setQuitOnLastWindowClosed(true); // Qt's default
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        configuration.meetingSignals = std::make_shared<FakeMeetingSignals>();
        AppDelegate delegate(std::move(configuration));
        delegate.setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        delegate.applicationDidFinishLaunching();
        delegate.openSettings();
        QWidget* settings = delegate.settingsWindowController()->window();
        QTRY_VERIFY(settings->isVisible());
        settings->close();
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
    }

    // The openers the executable used to hand over by hand come with the delegate: the pill's
    // "Settings…", the pre-flight start-up schedules, and the Doctor checks of a bug report.
    void theDelegateWiresItsOwnOpeners()
    {
        platform::ManualClock clock;
        std::mutex mutex;
        QStringList preflight;
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) {
            std::lock_guard lock(mutex);
            // Keeps only the summary of a completed run, the line that gives the number of checks
            // that were ok. Other pre-flight messages would otherwise spoil the count.
            if (entry.message.startsWith(QLatin1String("Pre-flight: ")) && entry.message.contains(QLatin1String(" ok, ")))
                preflight << entry.message;
        });
        const auto count = [&] {
            std::lock_guard lock(mutex);
            return preflight.size();
        };
        {
            AppDelegateConfiguration configuration;
            configuration.agentControl = std::make_shared<NoAgent>();
            configuration.meetingSignals = std::make_shared<FakeMeetingSignals>();
            configuration.clock = &clock;
            AppDelegate delegate(std::move(configuration));
            delegate.setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
            delegate.applicationDidFinishLaunching();

            QVERIFY(HUDOpeners::shared().openSettings);
            // Called through the shared opener, as the pill would do it, instead of through the
            // delegate. The window controller exists afterwards.
            HUDOpeners::shared().openSettings();
            QVERIFY(delegate.settingsWindowController());
            QTRY_VERIFY(delegate.settingsWindowController()->window()->isVisible());
            delegate.settingsWindowController()->window()->close();

            // Nothing may have run yet, however long the steps above took: the schedule follows
            // the manual clock, which has not moved. Advancing it by exactly the delay must then
            // give one run.
            QCOMPARE(count(), 0);
            clock.advance(AppDelegate::preflightDelay);
            QTRY_COMPARE(count(), 1);

            // The callback may be empty, and calling an empty std::function throws. Falling back
            // to nullopt turns that case into an ordinary failed check.
            const auto doctor = delegate.bugReportDiagnostics ? delegate.bugReportDiagnostics() : std::nullopt;
            QVERIFY(doctor);
            QVERIFY(doctor->markdownReport.startsWith(QStringLiteral("# kestrelon diagnostic report")));
            // The results depend on the machine, so the test asks only that at least one check was
            // made, whatever its outcome.
            QVERIFY(doctor->ok + doctor->warning + doctor->error > 0);
            if (delegate.diagnosticWindowController())
                delegate.diagnosticWindowController()->window()->close();
        }
        platform::Logger::setTestSink(nullptr);
        // Either the opener went away with the delegate or it is still set and must cope with the
        // delegate being destroyed; both are accepted.
        if (HUDOpeners::shared().openSettings)
            HUDOpeners::shared().openSettings(); // its delegate is gone: nothing happens
    }
};

// Supplies main(), which creates the application object before the test object, as the widgets
// need. The moc include after it is required because the Q_OBJECT class is defined in a source
// file.
QTEST_MAIN(AppDelegateTest)
#include "tst_app_delegate.moc"
