// A working day through the real application delegate on the test desktop: the system calendar
// (Evolution Data Server) announces a meeting, the meeting-state monitor follows scripted camera,
// microphone and window signals, and a manual clock drives every timer. Each reaction of the
// phase changes is checked once, in order.
#include "AppDelegate.h"
#include "BriefingAvailabilityStore.h"
#include "BriefingWindow.h"
#include "BriefingWindowController.h"
#include "CalendarMonitor.h"
#include "EDSTestCalendar.h"
#include "FakeMeetingSignals.h"
#include "FeatureCounterStore.h"
#include "HUDController.h"
#include "LaunchedDelegate.h"
#include "LocalModelWarmUp.h"
#include "MeetingOrchestration.h"
#include "MeetingStateMonitor.h"
#include "PrivateHome.h"
#include "RecapAvailabilityStore.h"
#include "TranscriptStore.h"
#include "TranscriptionService.h"
#include "WrapUpWindow.h"
#include "WrapUpWindowController.h"
#include "core/Clock.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QtEndian>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

QByteArray stamp(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QString screenshotPath(const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + u'/' + name;
}

// Writes seconds of a quiet tone into the session's pipe microphone; returns once the sound
// server has taken them, that is after about as many seconds.
bool speak(int seconds)
{
    const QByteArray fifo = qgetenv("KESTRELON_MIC_FIFO");
    const int fd = ::open(fifo.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    QByteArray second(32000, '\0');
    for (int i = 0; i < 16000; ++i)
        qToLittleEndian<std::int16_t>(std::int16_t(i % 40 < 20 ? 800 : -800), second.data() + 2 * i);
    bool ok = true;
    for (int i = 0; i < seconds; ++i)
        ok = ok && ::write(fd, second.constData(), size_t(second.size())) == second.size();
    ::close(fd);
    return ok;
}

// The delegate's reactions as its log tells them, in order: main-thread lines only. The
// re-transcription's own progress (on its queue) is kept apart.
struct Trace
{
    std::mutex mutex;
    QStringList lines;
    QStringList refinement;

    void install()
    {
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            static const QStringList prefixes{"briefing:", "recap:", "[Whisper refinement] transcription is",
                                              "metrics boundary", "MeetingResourcePlanner"};
            std::lock_guard lock(mutex);
            if (entry.message.startsWith(QLatin1String("[Whisper refinement]")))
                refinement << entry.message;
            for (const QString& prefix : prefixes) {
                if (entry.message.startsWith(prefix)) {
                    lines << entry.message;
                    return;
                }
            }
        });
    }
    QStringList take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    bool refined(const QString& line)
    {
        std::lock_guard lock(mutex);
        return refinement.filter(line).size() == 1;
    }
};

// Each line starts with its expected prefix, and there are exactly as many.
bool matches(const QStringList& lines, const QStringList& prefixes, QString* why)
{
    bool ok = lines.size() == prefixes.size();
    for (qsizetype i = 0; ok && i < lines.size(); ++i)
        ok = lines.at(i).startsWith(prefixes.at(i));
    if (!ok)
        *why = QStringLiteral("expected:\n  %1\ngot:\n  %2")
                   .arg(prefixes.join(QStringLiteral("\n  ")), lines.join(QStringLiteral("\n  ")));
    return ok;
}

} // namespace

class MeetingDayTest : public QObject
{
    Q_OBJECT
    const bool m_soundServerKept = PrivateHome::keepSoundServer();
    PrivateHome m_home;
    QString m_calendar;
    // A day of its own, far from the other calendar tests' events.
    const QDateTime m_start{QDate(2031, 3, 4), QTime(8, 57), Qt::UTC};

private slots:
    void initTestCase()
    {
        QString error;
        m_calendar = EDSTestCalendar::create(QStringLiteral("Kestrelon day"), &error);
        QVERIFY2(!m_calendar.isEmpty(), qPrintable(error));
        const QDateTime review = m_start.addSecs(180); // 09:00
        const QByteArray event = "BEGIN:VEVENT\r\nUID:day-review\r\nDTSTAMP:" + stamp(review) +
                                 "\r\nDTSTART:" + stamp(review) + "\r\nDTEND:" + stamp(review.addSecs(1200)) +
                                 "\r\nSUMMARY:Design review\r\nEND:VEVENT\r\n";
        QVERIFY2(EDSTestCalendar::put(m_calendar, event, false, &error), qPrintable(error));
    }
    void cleanupTestCase()
    {
        if (!m_calendar.isEmpty())
            EDSTestCalendar::remove(m_calendar);
    }

    void aCalendarMeetingThenAnAdHocCall()
    {
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        PrivateHome::clearDefaults();
        defaults.setValue(QStringLiteral("kestrelonPreMeetingBriefing"), true);
        defaults.setValue(QStringLiteral("kestrelonTranscriptionEnabled"), true);
        defaults.setValue(QStringLiteral("kestrelonAIBriefingEnabled"), false);
        TranscriptStore::shared().clear();
        RecapAvailabilityStore::shared().consume();
        FeatureCounterStore::shared().snapshotAndReset();

        platform::ManualClock clock(m_start);
        auto signals_ = std::make_shared<FakeMeetingSignals>();
        Trace trace;
        trace.install();
        const auto unsink = qScopeGuard([] { platform::Logger::setTestSink(nullptr); });
        const std::unique_ptr<AppDelegate> launched = launchDelegate(m_home.path(), &clock, signals_);
        AppDelegate& delegate = *launched;
        MeetingStateMonitor& monitor = delegate.meetingMonitor();
        const auto settle = [&](std::chrono::milliseconds by) {
            clock.advance(by);
            monitor.waitForQueue();
            if (CalendarMonitor* calendar = delegate.calendarMonitor())
                calendar->waitForQueue();
            QCoreApplication::processEvents();
        };
        const auto settleUntil = [&](MeetingPhase phase, int seconds) {
            for (int i = 0; i < seconds && monitor.phase() != phase; ++i)
                settle(1s);
            QTest::qWait(50);
            QCoreApplication::processEvents();
            return monitor.phase() == phase;
        };
        QString why;

        // 08:57, the meeting three minutes ahead: the briefing preference starts the calendar
        // monitor, whose first poll announces the meeting.
        QTRY_VERIFY_WITH_TIMEOUT(delegate.calendarMonitor(), 10000);
        delegate.calendarMonitor()->waitForQueue(); // its first poll is armed
        settle(1s);
        // The store answers in real time.
        QTRY_VERIFY_WITH_TIMEOUT(delegate.calendarMonitor()->completedPolls() >= 1, 30000);
        QVERIFY(settleUntil(MeetingPhase::preMeeting, 5));
        QCOMPARE(BriefingAvailabilityStore::shared().currentEvents().size(), 1);
        const QString reviewID = BriefingAvailabilityStore::shared().currentEvents().first().id;
        // The briefing step runs before the planner, which leaves the buffer alone before a meeting.
        QVERIFY2(
            matches(trace.take(),
                    {"briefing: marked available for event " + reviewID,
                     "MeetingResourcePlanner — scheduled=20m allocated=60m fits cleanly applyToBuffer=false"},
                    &why),
            qPrintable(why));
        QCOMPARE(BriefingAvailabilityStore::shared().currentEvents().first().title,
                 QStringLiteral("Design review"));
        QVERIFY(delegate.localModelWarmUp().whisperWarmedThisSession());
        QVERIFY(delegate.localModelWarmUp().shouldWarmMLOnWake());

        // The user opens the briefing from the menu: the panel, without AI text.
        delegate.openBriefingNow(std::nullopt);
        QVERIFY2(matches(trace.take(), {"briefing: opening for event " + reviewID}, &why), qPrintable(why));
        QTRY_VERIFY_WITH_TIMEOUT(delegate.briefingController().window() &&
                                     delegate.briefingController().window()->panel->isVisible(),
                                 10000);

        // 08:59:30 the user joins the call in the meeting application.
        while (clock.now() < m_start.addSecs(170))
            settle(10s);
        signals_->setFrontmost(QStringLiteral("teams-for-linux"));
        signals_->setCamera(true);
        signals_->setMicrophone(true);
        signals_->setWindow(QStringLiteral("Design review | Microsoft Teams"),
                            QStringLiteral("teams-for-linux"));
        QVERIFY(settleUntil(MeetingPhase::foreground, 40));
        QVERIFY2(
            matches(trace.take(),
                    {"briefing: cleared on phase exit from .preMeeting (had 1 event(s))",
                     "metrics boundary — NEW MEETING " + reviewID,
                     "MeetingResourcePlanner — scheduled=20m allocated=60m fits cleanly applyToBuffer=true"},
                    &why),
            qPrintable(why));
        QCOMPARE(delegate.hud().phase(), MeetingPhase::foreground);
        // The calendar's next poll sees the meeting running: nothing is upcoming any more.
        settle(30s);
        QTRY_VERIFY_WITH_TIMEOUT(delegate.calendarMonitor()->snapshot().inProgress.has_value(), 30000);
        QTest::qWait(50); // its announcement reaches the delegate on the main thread
        QVERIFY(BriefingAvailabilityStore::shared().currentEvents().isEmpty());
        QTRY_VERIFY(!delegate.briefingController().window() ||
                    !delegate.briefingController().window()->panel->isVisible());
        QCOMPARE(delegate.transcriptionService().state(), TranscriptionService::State::running);
        // The camera this test does not publish keeps the set-up window open: out of the picture.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->windowTitle() == QLatin1String("Set up kestrelon"))
                window->hide();
        QTest::qWait(200);
        QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotPath("meeting-day-call.png")));
        // Six seconds of speech reach the meeting's recording.
        QVERIFY(speak(6));
        QTRY_VERIFY_WITH_TIMEOUT(delegate.transcriptionService().audioBuffer().byteCount() >= 5 * 32000,
                                 10000);
        TranscriptStore::shared().appendFinal(QStringLiteral("We agreed to ship the review on Friday."),
                                              clock.now());
        TranscriptStore::shared().updatePending(QStringLiteral("and Dana takes the notes"), clock.now());

        // 09:15 the call ends: the recap is offered and the recording is transcribed again.
        for (int i = 0; i < 90; ++i)
            settle(10s);
        signals_->setWindow({});
        signals_->setCamera(false);
        signals_->setMicrophone(false);
        signals_->setFrontmost({});
        QVERIFY(settleUntil(MeetingPhase::postMeeting, 20));
        // The calendar still names the review as running, but it has just ended: its recap is
        // offered, not its briefing.
        QVERIFY2(
            matches(trace.take(),
                    {"recap: marking available for event " + reviewID,
                     "recap: marked available for event " + reviewID,
                     "[Whisper refinement] transcription is enabled — kicking off refinement for event " +
                         reviewID},
                    &why),
            qPrintable(why));
        // The recording goes to the speech process, which this test has not: the pass gives up
        // without touching the transcript.
        QTRY_VERIFY_WITH_TIMEOUT(trace.refined(QStringLiteral("[Whisper refinement] wrote ")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(trace.refined(QStringLiteral("(graceful degrade)")), 20000);
        QCOMPARE(RecapAvailabilityStore::shared().currentEvent()->id, reviewID);
        QVERIFY(BriefingAvailabilityStore::shared().currentEvents().isEmpty());
        QVERIFY(TranscriptStore::shared().text(1e9, false).contains(QLatin1String("Dana takes the notes")));
        QCOMPARE(delegate.transcriptionService().state(), TranscriptionService::State::stopped);
        QVERIFY(delegate.localModelWarmUp().whisperWarmedThisSession());

        delegate.openRecapNow();
        QVERIFY2(matches(trace.take(),
                         {"recap: opening for event " + reviewID, "recap: consumed for event " + reviewID},
                         &why),
                 qPrintable(why));
        QVERIFY(delegate.wrapUpWindowController()->window()->panel->isVisible());
        QVERIFY(!RecapAvailabilityStore::shared().currentEvent());
        delegate.wrapUpWindowController()->forceDismiss();

        // 09:21 the calendar meeting is over; the day goes idle.
        for (int i = 0; i < 36; ++i)
            settle(10s);
        QVERIFY(settleUntil(MeetingPhase::idle, 90));
        QVERIFY2(
            matches(trace.take(),
                    {"metrics boundary — clearing meeting attribution"},
                    &why),
            qPrintable(why));
        QVERIFY(!delegate.localModelWarmUp().whisperWarmedThisSession());
        QVERIFY(!delegate.localModelWarmUp().shouldWarmMLOnWake());
        // The calendar store answers a poll on its own time, late on a loaded machine: the call
        // below starts once the monitor has been told the review is over, as it would have been
        // long before a user joins another call.
        const auto reviewOver = [&] {
            const CalendarMonitor* calendar = delegate.calendarMonitor();
            return calendar && !calendar->snapshot().inProgress;
        };
        for (int i = 0; i < 100 && !reviewOver(); ++i) {
            settle(1s);
            QTest::qWait(100);
        }
        QVERIFY(reviewOver());
        settle(1s);
        trace.take(); // what a late answer logs is not this step's subject

        // An unplanned call: a session of its own, then a recap once it has lasted and been talked.
        signals_->setFrontmost(QStringLiteral("zoom"));
        signals_->setWindow(QStringLiteral("Zoom Meeting"), QStringLiteral("zoom"));
        signals_->setCamera(true);
        QVERIFY(settleUntil(MeetingPhase::foreground, 20));
        QVERIFY2(matches(trace.take(),
                         {"metrics boundary — NEW AD-HOC SESSION ", "MeetingResourcePlanner — scheduled=0m"},
                         &why),
                 qPrintable(why));
        QCOMPARE(TranscriptStore::shared().text(1e9, true), QString());
        QVERIFY(delegate.localModelWarmUp().whisperWarmedThisSession());
        TranscriptStore::shared().appendFinal(
            QStringLiteral("Quick sync on the launch: marketing needs the screenshots by noon, and the "
                           "release notes go out after lunch."),
            clock.now());
        for (int i = 0; i < 90; ++i)
            settle(1s);
        signals_->setWindow({});
        signals_->setCamera(false);
        signals_->setFrontmost({});
        QVERIFY(settleUntil(MeetingPhase::idle, 90));
        QTRY_VERIFY(RecapAvailabilityStore::shared().currentEvent());
        QVERIFY2(
            matches(trace.take(),
                    {"recap: skipped — no last active meeting", "recap: marking available for ad-hoc call",
                     "recap: marked available for event adhoc-",
                     "metrics boundary — clearing meeting attribution (truly idle)"},
                    &why),
            qPrintable(why));
        QCOMPARE(RecapAvailabilityStore::shared().currentEvent()->title, QStringLiteral("Untitled call"));
        QTRY_VERIFY(trace.refined("kickOff entered for event " +
                                  RecapAvailabilityStore::shared().currentEvent()->id));

        const auto counters =
            FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counters.value(QStringLiteral("meeting_resource_planner_calls")), 3);
        QCOMPARE(counters.value(QStringLiteral("recap_skipped_no_attribution")), 1);
    }

    void cleanup()
    {
        // Calendar queries still out would outlive the store's calendar and the process.
        QVERIFY(platform::waitForDetachedWork(60s));
        RecapAvailabilityStore::shared().consume();
        TranscriptStore::shared().clear();
    }
};

QTEST_MAIN(MeetingDayTest)
#include "tst_meeting_day.moc"
