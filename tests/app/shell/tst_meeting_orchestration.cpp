/*
 * Checks how meeting phases turn into service calls and resets, first on the orchestration alone
 * and then inside the launched application delegate. In the table tests a Recorder supplies
 * callbacks that append short words to one list, so comparing that list checks both which calls
 * were made and their order. The orchestration asks the Recorder for its inputs through the same
 * callbacks, so a test sets the Recorder's fields before it applies a phase. The last test
 * replaces the Recorder with the real monitor, transcript and audio buffer, steps a manual clock,
 * and judges the result by state, log lines and usage counters.
 */
#include "AppDelegate.h"
#include "FakeMeetingSignals.h"
#include "FeatureCounterStore.h"
#include "LaunchedDelegate.h"
#include "LocalModelProtocol.h"
#include "MeetingOrchestration.h"
#include "MeetingStateMonitor.h"
#include "PrivateHome.h"
#include "TranscriptStore.h"
#include "TranscriptionService.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QTest>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The times are fixed at 09:00 to 09:30, so events made here differ only in ID and title. The
// planner's meeting length does not come from them: the Recorder reports its own scheduled value.
CalendarEvent makeEvent(const QString& id, const QString& title = QStringLiteral("Planning"))
{
    CalendarEvent e;
    e.id = id;
    e.title = title;
    e.startsAt = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
    e.endsAt = e.startsAt.addSecs(1800);
    return e;
}

// Every service call of the orchestration as one short word, in call order.
struct Recorder
{
    // Grows with each recorded call until a test clears it, which is how setup calls are kept out
    // of a comparison.
    QStringList calls;
    // This and the fields below are read when a callback runs, not when services() is called, so a
    // test may change them between two phases.
    bool transcription = true;
    bool systemAudio = false;
    std::optional<CalendarEvent> active;
    // Separate from active so that a test can tell which of the two events a service was handed.
    std::optional<CalendarEvent> calendar;
    double scheduled = 0;
    // Zero stands for an unknown amount, not for a machine without memory: the planner then gives
    // no warning.
    quint64 available = 0;

    // The callbacks hold a pointer to this Recorder, so it must stay in place and outlive the
    // orchestration. The tests declare it first, which means it is destroyed last.
    MeetingOrchestration::Services services()
    {
        MeetingOrchestration::Services s;
        // The outer lambda runs at once and returns the callback. The callback keeps its own copy
        // of the word, because the reference passed in ends with this call.
        const auto note = [this](const QString& word) { return [this, word] { calls << word; }; };
        s.transcriptionEnabled = [this] { return transcription; };
        s.systemAudioCaptureEnabled = [this] { return systemAudio; };
        s.startMicrophone = note(QStringLiteral("mic+"));
        s.stopMicrophone = note(QStringLiteral("mic-"));
        s.startLiveSession = note(QStringLiteral("live+"));
        s.drainLiveSession = note(QStringLiteral("drain"));
        s.stopLiveSession = note(QStringLiteral("live-"));
        s.startSystemAudio = note(QStringLiteral("sys+"));
        s.stopSystemAudio = note(QStringLiteral("sys-"));
        s.lastActiveMeeting = [this] { return active; };
        s.calendarMeeting = [this] { return calendar; };
        s.scheduledDuration = [this] { return scheduled; };
        s.availableBytes = [this] { return available; };
        s.markSpeechMetricsStart = note(QStringLiteral("metrics0"));
        // The event's ID goes into the word, with a dash for no event, so the expected list also
        // shows which meeting was passed.
        s.markSentimentStart = [this](const std::optional<CalendarEvent>& e) {
            calls << QStringLiteral("tone0(%1)").arg(e ? e->id : QStringLiteral("-"));
        };
        s.markQuestionsStart = note(QStringLiteral("questions0"));
        s.markActionItemsStart = note(QStringLiteral("items0"));
        // The number becomes part of the word, so one list comparison covers the value as well as
        // the position. The context length below is recorded the same way.
        s.setMicrophoneBufferSeconds = [this](int seconds) {
            calls << QStringLiteral("keep%1").arg(seconds);
        };
        s.emptyAudioBuffers = note(QStringLiteral("empty"));
        s.clearTranscript = note(QStringLiteral("clear"));
        s.setLocalContextLength = [this](quint32 n) { calls << QStringLiteral("ctx%1").arg(n); };
        s.countUsage = [this](const QString& counter) { calls << counter; };
        // The warning's text is dropped; the tests check only that one was posted and when.
        s.postResourceWarning = [this](const QString&) { calls << QStringLiteral("warn"); };
        return s;
    }

    // Only what a meeting boundary does: capture words left out.
    QStringList resets() const
    {
        // Order and repeats are kept, so two boundaries give eight words, four for each. Question,
        // action item, context and counter words are dropped along with the capture words.
        QStringList out;
        for (const QString& c : calls)
            if (c == QLatin1String("metrics0") || c.startsWith(QLatin1String("tone0")) ||
                c.startsWith(QLatin1String("keep")) || c == QLatin1String("clear"))
                out << c;
        return out;
    }
};

// A phase with the event the meeting-state monitor holds at that moment ("" = none).
struct Step
{
    MeetingPhase phase;
    // metricsBoundary() turns the empty string into an empty optional before the orchestration
    // sees it.
    QString activeID;
};

} // namespace

// The test table stores its cells by metatype, so the list of steps needs one. The macro
// specialises a Qt template and therefore stands outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Step>)

class MeetingOrchestrationTest : public QObject
{
    Q_OBJECT
private:
    PrivateHome m_home;

private slots:
    // Qt Test calls this before each test function and again before each row of a table.
    void init() { PrivateHome::clearDefaults(); }

    // Capture follows the phase: on in a running meeting, off otherwise; the last window is
    // drained only when the meeting ends; system audio only with its switch.
    void captureFollowsThePhase_data()
    {
        QTest::addColumn<bool>("transcription");
        QTest::addColumn<bool>("systemAudio");
        QTest::addColumn<MeetingPhase>("phase");
        QTest::addColumn<QStringList>("calls");
        // These stops are expected even from a new orchestration that has started nothing, so the
        // services must accept a stop without a start. The live session is ended with "live-"
        // here; only the post-meeting rows use "drain".
        const QStringList stopped{"mic-", "sys-", "live-"};
        QTest::newRow("foreground") << true << false << MeetingPhase::foreground
                                    << QStringList{"mic+", "live+"};
        QTest::newRow("background, system audio")
            << true << true << MeetingPhase::background << QStringList{"mic+", "live+", "sys+"};
        QTest::newRow("post-meeting drains")
            << true << true << MeetingPhase::postMeeting << QStringList{"mic-", "sys-", "drain"};
        QTest::newRow("pre-meeting") << true << true << MeetingPhase::preMeeting << stopped;
        QTest::newRow("idle") << true << false << MeetingPhase::idle << stopped;
        // The transcription switch outranks the system audio switch: with the first off and the
        // second on, a running meeting still gets the three stops.
        QTest::newRow("transcription off, foreground")
            << false << true << MeetingPhase::foreground << stopped;
        // Draining depends on the phase alone, so the last window is handled the same way when
        // transcription is off.
        QTest::newRow("transcription off, post-meeting")
            << false << false << MeetingPhase::postMeeting << QStringList{"mic-", "sys-", "drain"};
    }
    void captureFollowsThePhase()
    {
        QFETCH(bool, transcription);
        QFETCH(bool, systemAudio);
        QFETCH(MeetingPhase, phase);
        QFETCH(QStringList, calls);
        Recorder recorder;
        recorder.transcription = transcription;
        recorder.systemAudio = systemAudio;
        MeetingOrchestration orchestration(recorder.services());
        orchestration.applyTranscriptionForPhase(phase);
        QCOMPARE(recorder.calls, calls);
    }

    // The metrics boundary over phase sequences: one reset per new meeting, none for a return to
    // the same meeting, and attribution cleared only by a truly idle phase.
    void metricsBoundary_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<QStringList>("resets");
        QTest::addColumn<QString>("attributedMeeting");
        QTest::addColumn<bool>("adHocSession");
        using P = MeetingPhase;
        // The Recorder's calendar field is empty in these rows, hence the dash, although active
        // may hold ev1. A scheduled length of 0 leads to 3600 seconds of kept audio.
        const QStringList reset1{"metrics0", "tone0(-)", "keep3600", "clear"};
        // Neither the step into background nor the one from there to foreground counts as a
        // boundary, so the meeting ID stays unset too.
        QTest::newRow("background then foreground is no boundary")
            << QList<Step>{{P::background, "ev1"}, {P::foreground, "ev1"}} << QStringList{} << QString()
            << false;
        QTest::newRow("same meeting after post-meeting continues")
            << QList<Step>{{P::foreground, "ev1"}, {P::postMeeting, "ev1"}, {P::foreground, "ev1"}} << reset1
            << "ev1" << false;
        // The changed ID causes the second reset; no idle phase is needed between the meetings.
        QTest::newRow("two meetings without idle")
            << QList<Step>{{P::foreground, "ev1"}, {P::postMeeting, "ev1"}, {P::foreground, "ev2"}}
            << reset1 + reset1 << "ev2" << false;
        // Starting a new ad-hoc session drops the calendar meeting's ID, so only the session
        // remains attributed.
        QTest::newRow("ad-hoc call after a calendar meeting")
            << QList<Step>{{P::foreground, "ev1"}, {P::postMeeting, "ev1"}, {P::foreground, ""}}
            << reset1 + reset1 << QString() << true;
        // Because the attribution survives this idle phase, the return to ev1 matches it and
        // causes no second reset. The next row differs only in the missing event at idle, and
        // there the same ID resets twice.
        QTest::newRow("idle while the monitor still holds the event clears nothing")
            << QList<Step>{{P::foreground, "ev1"}, {P::idle, "ev1"}, {P::foreground, "ev1"}} << reset1
            << "ev1" << false;
        QTest::newRow("truly idle clears the attribution")
            << QList<Step>{{P::foreground, "ev1"}, {P::idle, ""}, {P::foreground, "ev1"}} << reset1 + reset1
            << "ev1" << false;
        // The first two foreground steps reset, giving eight words. The third finds the ad-hoc
        // session still attributed and resets nothing, so the ID ev1 is left in place and both
        // attributions are set at the end.
        QTest::newRow("ad-hoc, calendar, ad-hoc again continues the first session")
            << QList<Step>{{P::foreground, ""},
                           {P::postMeeting, ""},
                           {P::foreground, "ev1"},
                           {P::postMeeting, "ev1"},
                           {P::foreground, ""}}
            << reset1 + reset1 << "ev1" << true;
        // The planner also runs at the pre-meeting step, but a "keep" word from it would show up
        // in the resets, so this row also proves that the buffer is not resized early.
        QTest::newRow("pre-meeting into the meeting")
            << QList<Step>{{P::preMeeting, ""}, {P::foreground, "ev1"}} << reset1 << "ev1" << false;
    }
    void metricsBoundary()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(QStringList, resets);
        QFETCH(QString, attributedMeeting);
        QFETCH(bool, adHocSession);
        Recorder recorder;
        MeetingOrchestration orchestration(recorder.services());
        for (const Step& step : steps) {
            // The active event has to be in place before the phase is applied, since the
            // orchestration asks for it during that call.
            recorder.active =
                step.activeID.isEmpty() ? std::nullopt : std::optional(makeEvent(step.activeID));
            orchestration.applyMetricsBoundaryForPhase(step.phase);
            // The phase is remembered on each step, including those that reset nothing; the next
            // step is judged against it.
            QCOMPARE(orchestration.lastMetricsBoundaryPhase(), step.phase);
        }
        QCOMPARE(recorder.resets(), resets);
        QCOMPARE(orchestration.lastAttributedMeetingID().value_or(QString()), attributedMeeting);
        // The session's ID is not known to the table, so only its presence is compared.
        QCOMPARE(orchestration.lastAttributedAdHocSessionID().has_value(), adHocSession);
    }

    // A new meeting resets in this order, with the calendar's running meeting for the room tone,
    // and keeps as much audio as the planner allows.
    void aNewMeetingResetsEverythingInOrder()
    {
        Recorder recorder;
        // Switching transcription off shows that the boundary resets do not depend on it.
        recorder.transcription = false;
        // The IDs differ on purpose: "tone0(cal)" in the result shows that the calendar's event
        // was passed and not the active one, ev1.
        recorder.calendar = makeEvent(QStringLiteral("cal"));
        recorder.scheduled = 3600;
        recorder.available = 0; // unknown: no warning
        recorder.active = makeEvent(QStringLiteral("ev1"));
        MeetingOrchestration orchestration(recorder.services());
        orchestration.applyMetricsBoundaryForPhase(MeetingPhase::foreground);
        // A scheduled 3600 seconds gives 4500 seconds of kept audio, 900 more than the meeting.
        // The buffer length is set before the buffers are emptied, and the transcript is cleared
        // last.
        QCOMPARE(recorder.calls,
                 (QStringList{"metrics0", "tone0(cal)", "questions0", "items0", "keep4500", "ctx32768",
                              "meeting_resource_planner_calls", "empty", "clear"}));
    }

    // The planner runs on entering pre-meeting from idle or post-meeting only, without resizing
    // the buffer; short memory warns once and counts.
    void thePlannerBeforeAMeeting_data()
    {
        QTest::addColumn<MeetingPhase>("before");
        QTest::addColumn<quint64>("available");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("from idle") << MeetingPhase::idle << quint64(0)
                                   << QStringList{"ctx32768", "meeting_resource_planner_calls"};
        // With 100,000,000 bytes available for an hour's meeting, the context is halved from 32768
        // to 16384. The run is counted first, then the warning, which is posted last.
        QTest::newRow("from post-meeting, memory short")
            << MeetingPhase::postMeeting << quint64(100'000'000)
            << QStringList{"ctx16384", "meeting_resource_planner_calls", "meeting_resource_planner_warnings",
                           "warn"};
        QTest::newRow("from background") << MeetingPhase::background << quint64(0) << QStringList{};
    }
    void thePlannerBeforeAMeeting()
    {
        QFETCH(MeetingPhase, before);
        QFETCH(quint64, available);
        QFETCH(QStringList, calls);
        Recorder recorder;
        recorder.scheduled = 3600;
        recorder.available = available;
        MeetingOrchestration orchestration(recorder.services());
        // A new orchestration already counts as idle, so only the other phases have to be applied
        // first.
        if (before != MeetingPhase::idle) {
            recorder.active = makeEvent(QStringLiteral("ev1"));
            orchestration.applyMetricsBoundaryForPhase(before);
        }
        // Drops the words of the setup phase, so that the comparison sees the pre-meeting step
        // alone.
        recorder.calls.clear();
        orchestration.applyMetricsBoundaryForPhase(MeetingPhase::preMeeting);
        QCOMPARE(recorder.calls, calls);
    }

    void meetingContext_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("trimmed") << " \tWeekly sync\n"
                                 << "Weekly sync";
        QTest::newRow("only spaces") << "   "
                                     << "Meeting";
        QTest::newRow("empty") << ""
                               << "Meeting";
    }
    void meetingContext()
    {
        QFETCH(QString, title);
        QFETCH(QString, shown);
        Recorder recorder;
        MeetingOrchestration orchestration(recorder.services());
        // Without an active meeting there is no context at all; the "Meeting" fallback is only for
        // a meeting whose title is blank.
        QVERIFY(!orchestration.currentActiveMeetingContext());
        recorder.active = makeEvent(QStringLiteral("ev7"), title);
        // The outer parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the comma inside the braces.
        QCOMPARE(orchestration.currentActiveMeetingContext(),
                 (MeetingOrchestration::MeetingContext{QStringLiteral("ev7"), shown}));
    }

    void freeMemoryFromMeminfo_data()
    {
        QTest::addColumn<QByteArray>("meminfo");
        QTest::addColumn<quint64>("bytes");
        // Only MemFree and the plain Inactive line count: 1000 + 500 = 1500 kB, times 1024 is
        // 1,536,000 bytes. MemAvailable and Inactive(anon) are there to be ignored.
        QTest::newRow("kernel text") << QByteArray("MemTotal:       16314824 kB\nMemFree:         1000 kB\n"
                                                   "MemAvailable:    9000000 kB\nInactive(anon):   77 kB\n"
                                                   "Inactive:         500 kB\nActive:  3 kB\n")
                                     << quint64(1500 * 1024);
        // Inactive(file) must not pass for Inactive. With one of the two values missing the result
        // is 0, which the planner takes as unknown, rather than the 1000 kB that could be read.
        QTest::newRow("no inactive line")
            << QByteArray("MemFree: 1000 kB\nInactive(file): 5 kB\n") << quint64(0);
        // A number that cannot be parsed also makes the whole result 0, not the 5 kB of the other
        // line.
        QTest::newRow("garbage") << QByteArray("MemFree: lots\nInactive: 5 kB\n") << quint64(0);
        QTest::newRow("empty") << QByteArray() << quint64(0);
    }
    void freeMemoryFromMeminfo()
    {
        QFETCH(QByteArray, meminfo);
        QFETCH(quint64, bytes);
        QCOMPARE(MeetingOrchestration::availableBytesFromMeminfo(meminfo), bytes);
    }

    // A scripted meeting day on the real meeting-state monitor, driven by a manual clock: a
    // calendar meeting, its end, then an ad-hoc call. The delegate's reactions happen once each,
    // in order, on the real transcript, recording and local-model context.
    void aScriptedDayThroughTheDelegate()
    {
        // Declared outside the inner block because the delegate gets its address and must be
        // destroyed before it.
        platform::ManualClock clock(QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));
        auto signals_ = std::make_shared<FakeMeetingSignals>();
        std::mutex mutex;
        QStringList lines;
        // The list is filled under a lock because messages may be logged from another thread. The
        // filter keeps just the two kinds of line that are counted at the end.
        platform::Logger::setTestSink([&](const platform::LogEntry& entry) {
            std::lock_guard lock(mutex);
            if (entry.message.startsWith(QLatin1String("metrics boundary")) ||
                entry.message.startsWith(QLatin1String("MeetingResourcePlanner")))
                lines << entry.message;
        });
        // Empties the counters, so the planner count read at the end belongs to this test.
        FeatureCounterStore::shared().snapshotAndReset();
        {
            // The inner block ends the delegate's life before the log sink is removed and the
            // lines and counters are read.
            const std::unique_ptr<AppDelegate> launched = launchDelegate(m_home.path(), &clock, signals_);
            AppDelegate& delegate = *launched;
            MeetingStateMonitor& monitor = delegate.meetingMonitor();
            // The order matters: moving the clock makes timers due, waiting lets the monitor's
            // queue work them off, and processing events then delivers the reactions on the main
            // thread.
            const auto settle = [&](std::chrono::milliseconds by) {
                clock.advance(by);
                monitor.waitForQueue();
                QCoreApplication::processEvents();
            };
            settle(1s);
            // Audio of an earlier meeting, and its transcript: the new meeting starts without them.
            const std::int16_t samples[16000] = {};
            // One second of silence: 16000 samples of two bytes, 32000 bytes in all. The check for
            // a byte count of 0 below would prove nothing on an empty buffer.
            delegate.transcriptionService().audioBuffer().append(samples, 16000);
            TranscriptStore::shared().appendFinal(QStringLiteral("old words"), clock.now());
            // A value no plan in these tests yields, so the later check can pass only if the new
            // meeting has set the length.
            LocalAIContextStore::shared().setCurrent(1);

            CalendarEvent standup = makeEvent(QStringLiteral("ev-1"), QStringLiteral("Standup"));
            standup.startsAt = clock.now().addSecs(-60);
            // The end lies hours away while the test advances the clock by less than a minute, so
            // the meeting ends through the signals and the calendar snapshot, not by running out.
            standup.endsAt = clock.now().addSecs(3 * 3600);
            monitor.setCalendarSnapshot(std::nullopt, standup);
            signals_->setFrontmost(QStringLiteral("teams-for-linux"));
            signals_->setMicrophone(true);
            signals_->setWindow(QStringLiteral("Standup | Microsoft Teams"),
                                QStringLiteral("teams-for-linux"));
            settle(1s);
            QCOMPARE(monitor.phase(), MeetingPhase::foreground);
            QCOMPARE(delegate.transcriptionService().audioBuffer().byteCount(), 0);
            QCOMPARE(TranscriptStore::shared().text(1e9, true), QString());
            // A lower bound, not an exact value, because the planner may choose 32768 or 16384
            // depending on the memory of the machine running the test.
            QVERIFY(LocalAIContextStore::shared().current() >= 16384);
            QCOMPARE(delegate.orchestration().currentActiveMeetingContext()->title, QStringLiteral("Standup"));
            // The meeting's words stay after it ends, for the post-meeting pass.
            TranscriptStore::shared().appendFinal(QStringLiteral("standup words"), clock.now());

            signals_->setWindow({});
            signals_->setMicrophone(false);
            signals_->setFrontmost({});
            // The event has to go as well as the signals: an idle phase with the event still held
            // would leave the attribution in place, and the clearing line expected below would not
            // be logged.
            monitor.setCalendarSnapshot(std::nullopt, std::nullopt);
            // Stops at the first idle phase, or after 40 simulated seconds, in which case the
            // comparison below fails.
            for (int i = 0; i < 40 && monitor.phase() != MeetingPhase::idle; ++i)
                settle(1s);
            QCOMPARE(monitor.phase(), MeetingPhase::idle);
            // Becoming idle clears the attribution but not the transcript. The words go only when
            // the next call starts, as the empty text further down shows.
            QCOMPARE(TranscriptStore::shared().text(1e9, true), QStringLiteral("standup words"));

            signals_->setFrontmost(QStringLiteral("zoom"));
            signals_->setWindow(QStringLiteral("Zoom Meeting"), QStringLiteral("zoom"));
            // The calendar snapshot is still empty, so this call has no event and must become an
            // ad-hoc session.
            signals_->setCamera(true);
            for (int i = 0; i < 10 && monitor.phase() != MeetingPhase::foreground; ++i)
                settle(1s);
            QCOMPARE(monitor.phase(), MeetingPhase::foreground);
            QCOMPARE(TranscriptStore::shared().text(1e9, true), QString());
            QVERIFY(delegate.orchestration().lastAttributedAdHocSessionID());
            QVERIFY(!delegate.orchestration().lastAttributedMeetingID());
        }
        platform::Logger::setTestSink(nullptr);
        // Two meetings with a boundary line and a planner line each, plus one clearing line
        // between them. Any reaction that ran twice would change this number.
        QCOMPARE(lines.size(), 5);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("metrics boundary — NEW MEETING ev-1")),
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.at(1).contains(QLatin1String("applyToBuffer=true")), qPrintable(lines.join('\n')));
        QCOMPARE(lines.at(2), QStringLiteral("metrics boundary — clearing meeting attribution (truly idle)"));
        QVERIFY(lines.at(3).startsWith(QStringLiteral("metrics boundary — NEW AD-HOC SESSION ")));
        QVERIFY(lines.at(4).contains(QLatin1String("applyToBuffer=true")));
        // If there is no snapshot, the empty table makes the counter read 0 and the comparison
        // fails in the ordinary way.
        const QHash<QString, qint64> counters =
            FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        // One planner run for each of the two meetings; this day has no pre-meeting phase that
        // would add another.
        QCOMPARE(counters.value(QStringLiteral("meeting_resource_planner_calls")), 2);
    }
};

// The test class with Q_OBJECT is defined in this source file, so the code moc generates for it
// has to be included after it.
QTEST_MAIN(MeetingOrchestrationTest)
#include "tst_meeting_orchestration.moc"
