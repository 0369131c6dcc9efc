// The switches, buttons and reports of the running application, reached the way a user reaches
// them: a preference flipped, a button clicked, a meeting started or ended, then the effect.
#include "AIPromptCanvasView.h"
#include "APIKeyStore.h"
#include "ActionItemSender.h"
#include "ActionItemStore.h"
#include "ActionItemsCanvasView.h"
#include "AgentConfigHandling.h"
#include "AppDelegate.h"
#include "BriefingAvailabilityStore.h"
#include "BriefingPreference.h"
#include "BriefingWindow.h"
#include "BriefingWindowController.h"
#include "BugReportWindowController.h"
#include "CalendarMonitor.h"
#include "CalendarPeekState.h"
#include "CalendarSource.h"
#include "CrashReportingConfig.h"
#include "DeskModeHUDButton.h"
#include "DeskModePreference.h"
#include "EDSTestCalendar.h"
#include "ExtensionStatusController.h"
#include "FakeMeetingSignals.h"
#include "GraphPeer.h"
#include "HUDOpeners.h"
#include "LaunchedDelegate.h"
#include "MSGraphTokenStore.h"
#include "MeetingHistoryStore.h"
#include "MeetingPreference.h"
#include "MeetingStateMonitor.h"
#include "PCMRingBuffer.h"
#include "PreferenceNotifications.h"
#include "PrivateHome.h"
#include "RecapAvailabilityStore.h"
#include "ReportServerPeer.h"
#include "SentimentStore.h"
#include "SettingsWindowController.h"
#include "SpeechMetricsService.h"
#include "StuckCamera.h"
#include "SystemAudioCapture.h"
#include "TokenStore.h"
#include "TranscriptStore.h"
#include "TranscriptionService.h"
#include "WhisperRefinement.h"
#include "WrapUpWindow.h"
#include "WrapUpWindowController.h"
#include "camera-device/CameraDeviceClient.h"
#include "core/BundleInfo.h"
#include "core/Clock.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"
#include "net/URLPolicy.h"
#include "text/TextView.h"
#include "webauth/DesktopOpener.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <mutex>
#include <unistd.h>

using platform::NotificationCenter;
using platform::UserDefaults;

namespace {

// The log lines written while it lives, from any thread.
class LogLines
{
public:
    // The logger holds this object's address from here until the destructor clears the sink, so
    // the object must not be moved. A second LogLines alive at the same time would not nest:
    // whichever is destroyed first leaves the logger with no sink at all. Tests declare theirs
    // before the delegate, so it is destroyed after it and lines logged during the delegate's
    // shutdown still find a live sink.
    LogLines()
    {
        // Runs on whichever thread logs, hence the lock, which the readers below take as well.
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }
    ~LogLines() { platform::Logger::setTestSink(nullptr); }
    // Counts lines that contain the text anywhere, case-sensitively, so a fixed beginning of a
    // message is enough and its variable rest can be left out. A line holding the text twice
    // counts once.
    int count(const QString& text) const
    {
        std::lock_guard lock(m_mutex);
        return int(m_lines.filter(text).size());
    }
    // Copies everything into one string for tests that assert that something was not logged
    // anywhere.
    QString all() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines.join(u'\n');
    }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// Announces a phase as though the meeting monitor had found it. The delegate's own monitor is not
// involved and keeps its phase, so tests that read meetingMonitor().phase() drive the
// FakeMeetingSignals or the calendar instead.
void postPhase(const char* phase)
{
    NotificationCenter::defaultCenter().post(kestrelonMeetingStateChanged,
                                             {{QStringLiteral("phase"), QString::fromLatin1(phase)}});
}

// Times are offsets from the real clock, so a negative start gives a meeting already under way:
// (-600, 1800) began ten minutes ago and ends in twenty. Tests that run on a ManualClock set their
// event times themselves, since these would lie on another day.
CalendarEvent calendarEvent(const QString& id, const QString& title, qint64 startsInSeconds,
                            qint64 lastsSeconds)
{
    CalendarEvent e;
    e.id = id;
    e.title = title;
    e.startsAt = QDateTime::currentDateTimeUtc().addSecs(startsInSeconds);
    e.endsAt = e.startsAt.addSecs(lastsSeconds);
    return e;
}

// Announces what the calendar sees, in the place of a calendar monitor. An absent meeting leaves
// its key out of the map instead of adding an empty event, and nextFutures is a list of its own:
// passing next alone does not fill it.
void postUpcoming(const std::optional<CalendarEvent>& next, const std::optional<CalendarEvent>& running,
                  const QList<CalendarEvent>& nextFutures = {})
{
    QVariantMap info;
    if (next)
        info.insert(QStringLiteral("nextFuture"), QVariant::fromValue(*next));
    if (running)
        info.insert(QStringLiteral("inProgress"), QVariant::fromValue(*running));
    if (!nextFutures.isEmpty())
        info.insert(QStringLiteral("nextFutures"), QVariant::fromValue(nextFutures));
    NotificationCenter::defaultCenter().post(QLatin1String(kestrelonUpcomingMeetingChanged), info);
}

// Answers the modal message boxes that open next with the named buttons, in order.
void answerMessageBoxes(const QStringList& buttons, QStringList* texts)
{
    // A modal box keeps its caller waiting in a nested event loop, so the answer has to come from
    // a timer that fires inside that loop. Call this before the click that opens the first box.
    // The list behind texts must live until the last box is answered.
    auto* timer = new QTimer;
    auto remaining = std::make_shared<QStringList>(buttons);
    QObject::connect(timer, &QTimer::timeout, [timer, remaining, texts] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // No box is up yet, or the one just answered is still closing: the next tick looks again.
        if (!box || remaining->isEmpty())
            return;
        // Buttons are matched by their exact text. A box without the expected button is left open
        // and looked at again on each tick.
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == remaining->first()) {
                // The box is read and the answer struck off before the click, because the click
                // closes the box. The break matters too: after the last answer, another turn of
                // the loop would call first() on an empty list.
                texts->append(box->text());
                remaining->removeFirst();
                button->click();
                break;
            }
        }
        // The timer is inside its own timeout signal here, so it is deleted later and not on the
        // spot.
        if (remaining->isEmpty())
            timer->deleteLater();
    });
    timer->start(20);
}

// Finds a widget the delegate gives no accessor for. Hidden ones are passed over, so a closed view
// left from earlier is not taken for the open one. Null when none is visible, which lets
// QTRY_VERIFY poll it.
template <typename T> T* visibleWidget()
{
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

// Looks at top-level windows only and compares the whole title.
bool visibleWindowTitled(const QString& title)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == title)
            return true;
    return false;
}

// No camera extension is activated or started by these tests.
class NoExtensions : public platform::SystemExtensionManager
{
public:
    // The request is dropped without any callback, so an activation neither succeeds nor fails.
    void submitRequest(std::shared_ptr<platform::SystemExtensionRequest>) override {}
};

// Stands in for the browser: keeps the sign-in pages it was asked to open, never answers.
class Browser : public QObject
{
    Q_OBJECT
public:
    // In the order they were asked for: the size tells how many sign-in attempts reached the
    // browser.
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

} // namespace

// Qt Test runs each private slot as a test, once per row of the slot named alike with _data, and
// surrounds each row with init() and cleanup(). Each test launches its own delegate as a local,
// while the stores, preferences and home directory are shared by all of them, so a test that
// writes to these puts them back or relies on init() and cleanup() to do it.
class AppWiringTest : public QObject
{
    Q_OBJECT
private:
    // Members are initialised in the order they are declared, so keepSoundServer() runs before the
    // PrivateHome below is constructed. The call is what counts; the value is not read again.
    const bool m_soundServerKept = PrivateHome::keepSoundServer();
    // One home for the whole run: files a test leaves there are still present for the next one.
    PrivateHome m_home;
    // Declared before the status controller, which keeps a pointer to it and is therefore
    // destroyed first.
    NoExtensions m_extensions;
    std::unique_ptr<ExtensionStatusController> m_extensionStatus;

    // A delegate without an agent or a camera extension, launched.
    std::unique_ptr<AppDelegate>
    launch(std::shared_ptr<MeetingSignalSource> meetingSignals = std::make_shared<FakeMeetingSignals>(),
           platform::Clock* clock = nullptr)
    {
        // Made at the first launch and shared by later ones. The delegate gets a plain pointer to
        // it, so it has to outlive each delegate; as a member it does, because delegates are
        // locals of the tests.
        if (!m_extensionStatus) {
            ExtensionStatusController::Dependencies extensions;
            extensions.manager = &m_extensions;
            extensions.listDevices = [] { return std::vector<ExtensionStatusController::CameraDevice>(); };
            m_extensionStatus = std::make_unique<ExtensionStatusController>(extensions);
        }
        // The outside world is replaced here: no agent process, meeting signals set by hand, no
        // camera devices. The clock stays null unless a test brings its own, and such a clock must
        // be declared before the delegate that points to it.
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        configuration.meetingSignals = std::move(meetingSignals);
        configuration.extensionStatus = m_extensionStatus.get();
        configuration.clock = clock;
        auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
        // Set before launching, so that launch already works inside the test's home.
        delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        delegate->applicationDidFinishLaunching();
        return delegate;
    }

private slots:
    // The report server and the sign-in pages are plain http on loopback here.
    void initTestCase() { platform::net::setLoopbackHTTPAllowed(true); }
    // Clears the preferences before each row, so whatever a test depends on has to be set in the
    // test itself, in general before launch().
    void init()
    {
        PrivateHome::clearDefaults();
        TranscriptStore::shared().clear();
    }
    // Runs after each row, also after a failed one, when the test's locals and with them its
    // delegate are gone. A recap left on offer would otherwise still be available in the next row.
    void cleanup()
    {
        TranscriptStore::shared().clear();
        RecapAvailabilityStore::shared().consume();
    }

    // Turning transcription off in a meeting leaves the microphone and the live session at once,
    // stops the analyzers and empties the transcript; turning it on again starts capture at once
    // in a meeting, and not outside one.
    void theTranscriptionSwitchActsAtOnce_data()
    {
        // Foreground and background both count as being in a meeting. The idle row is the
        // counterpart: the same switch is flipped, and no capture may start.
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("inMeeting");
        QTest::newRow("foreground") << "foreground" << true;
        QTest::newRow("background") << "background" << true;
        QTest::newRow("idle") << "idle" << false;
    }
    // The order is the test: start, prove the analyzers have worked on words, note the log counts,
    // switch off, then switch on again.
    void theTranscriptionSwitchActsAtOnce()
    {
        QFETCH(QString, phase);
        QFETCH(bool, inMeeting);
        using State = TranscriptionService::State;
        // Switched on before launch, so the phase posted below is the only thing left that can
        // start capture.
        MeetingPreference::setTranscriptionEnabled(true);
        LogLines log;
        auto delegate = launch();
        postPhase(qPrintable(phase));
        QTRY_COMPARE(delegate->transcriptionService().state(), inMeeting ? State::running : State::stopped);
        // The sentence holds a filler word on purpose. The count has to rise above zero first, or
        // the check for empty metrics after the switch would pass even if nothing had ever been
        // analyzed.
        TranscriptStore::shared().appendFinal(QStringLiteral("So, um, the budget is late."),
                                              QDateTime::currentDateTimeUtc());
        QTRY_VERIFY(delegate->speechMetricsAnalyzer().computeNow().fillerCountTotal > 0);
        // Counted from here: the previous row's session logs its stop from its own thread, and on a
        // busy machine that line can come in after this row's log began.
        const QStringList analyzersStopped{QStringLiteral("SentimentAnalyzer stopped"),
                                           QStringLiteral("QuestionDetector stopped"),
                                           QStringLiteral("ActionItemExtractor stopped")};
        const QString sessionStopped = QStringLiteral("Live transcription session stopped");
        // Each line is expected exactly once more than its count here, so a second stop of the
        // same analyzer fails the test as well.
        QMap<QString, int> stoppedBefore;
        for (const QString& line : analyzersStopped + QStringList{sessionStopped})
            stoppedBefore[line] = log.count(line);

        // This setter is all the user's switch does here: what follows must come from the delegate
        // hearing of the change.
        MeetingPreference::setTranscriptionEnabled(false);
        // A window already on its way commits its words after the switch went off.
        TranscriptStore::shared().appendFinal(QStringLiteral("late words"), QDateTime::currentDateTimeUtc());
        // The short limit of one second stands for "at once"; the default wait of QTRY_VERIFY
        // would let a slow stop pass.
        QTRY_VERIFY_WITH_TIMEOUT(delegate->transcriptionService().state() == State::stopped, 1000);
        QTRY_COMPARE(TranscriptStore::shared().text(1e9, true), QString());
        QVERIFY(delegate->speechMetricsAnalyzer().computeNow().isZero());
        // Every analyzer of the words stops with it, not only the speaking coach.
        for (const QString& line : analyzersStopped)
            QTRY_COMPARE(log.count(line), stoppedBefore[line] + 1);
        // In the idle row no session was ever started, so no stop of one may be waited for.
        if (inMeeting)
            QTRY_COMPARE(log.count(sessionStopped), stoppedBefore[sessionStopped] + 1);
        // Words of a window still on its way are dropped with the rest.
        QTRY_COMPARE(TranscriptStore::shared().text(1e9, true), QString());

        // Counted anew after the switch went off, so the session started by the phase at the
        // beginning is not taken for the restart.
        const int started = log.count(QStringLiteral("Live transcription session started"));
        MeetingPreference::setTranscriptionEnabled(true);
        QTRY_COMPARE(delegate->transcriptionService().state(), inMeeting ? State::running : State::stopped);
        // Compares two truths: in a meeting at least one further session start is logged, outside
        // one the count stays as it was.
        QCOMPARE(log.count(QStringLiteral("Live transcription session started")) > started, inMeeting);
        // Leaves the meeting and waits for the stop, so this row's session does not run on into
        // the next row.
        postPhase("idle");
        QTRY_COMPARE(delegate->transcriptionService().state(), State::stopped);
    }

    // Another microphone chosen while capture runs: capture starts again on it. Outside a
    // meeting, or with transcription off, nothing starts.
    void anotherMicrophoneRestartsARunningCapture_data()
    {
        // Capture is running only in the first row, which has both the meeting and the switch.
        // Each of the other rows lacks one of the two.
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("transcribing");
        QTest::addColumn<bool>("restarted");
        QTest::newRow("in a meeting") << "foreground" << true << true;
        QTest::newRow("outside a meeting") << "idle" << true << false;
        QTest::newRow("transcription off") << "foreground" << false << false;
    }
    void anotherMicrophoneRestartsARunningCapture()
    {
        QFETCH(QString, phase);
        QFETCH(bool, transcribing);
        QFETCH(bool, restarted);
        MeetingPreference::setTranscriptionEnabled(transcribing);
        LogLines log;
        auto delegate = launch();
        postPhase(qPrintable(phase));
        delegate->transcriptionService().state(); // the phase's start has run

        // No such device exists. The log line about the unknown UID shows that capture started
        // again with the new choice, and the running state shows that it goes on with another
        // input when the chosen one is absent.
        MeetingPreference::setTranscriptionInputDeviceUID(QStringLiteral("headset-that-left"));
        // Reading the state lets the restart finish first, as it did for the start above, which is
        // why the checks after it compare directly and do not poll.
        const auto state = delegate->transcriptionService().state();
        QCOMPARE(state == TranscriptionService::State::running, restarted);
        QCOMPARE(log.count(QStringLiteral("Saved input device UID 'headset-that-left' not found")),
                 restarted ? 1 : 0);
        // A restart is one stop followed by one start. In the other rows nothing was running, so
        // nothing may report a stop.
        QCOMPARE(log.count(QStringLiteral("Transcription stopped")), restarted ? 1 : 0);
        postPhase("idle");
        // Read for its waiting alone: the stop is over before the delegate and the log go away.
        delegate->transcriptionService().state();
    }

    // Switching the post-meeting wrap-up off closes an open wrap-up.
    void theWrapUpClosesWhenItsSwitchGoesOff()
    {
        // Three steps: a call with some words ends, its recap is opened, then the preference is
        // set on and off with the panel open.
        auto delegate = launch();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        TranscriptStore::shared().appendFinal(QString(120, u'a'), now);
        // The ending is announced directly, without a call having been detected. Duration and
        // start agree: 90 seconds, begun 90 seconds ago.
        NotificationCenter::defaultCenter().post(kestrelonAdHocCallEnded,
                                                 {{QStringLiteral("duration"), 90.0},
                                                  {QStringLiteral("sessionID"), QStringLiteral("S-7")},
                                                  {QStringLiteral("startedAt"), now.addSecs(-90)}});
        // The recap opens within the call, so the window can be asked for on the next line without
        // waiting.
        delegate->openRecapNow();
        WrapUpWindow* window = delegate->wrapUpWindowController()->window();
        QVERIFY(window && window->panel->isVisible());

        MeetingPreference::setPostMeetingWrapUp(true); // on stays open
        QVERIFY(window->panel->isVisible());
        MeetingPreference::setPostMeetingWrapUp(false);
        // Closing lets the panel go.
        WrapUpWindow* after = delegate->wrapUpWindowController()->window();
        // The window is fetched again because the old pointer may no longer be valid after
        // closing. Both outcomes count as closed: no window at all, or one that is hidden.
        QVERIFY(!after || !after->panel->isVisible());
        // The controller must forget the meeting too, and not only hide its panel.
        QVERIFY(!delegate->wrapUpWindowController()->activeEvent());
    }

    // Seconds of a quiet tone, as the microphone would have recorded them.
    static void record(PCMRingBuffer& buffer, int seconds)
    {
        // The recording is 16-bit mono at 16,000 samples a second: 6 seconds make 96,000 samples
        // or 192,000 bytes.
        std::vector<std::int16_t> tone(size_t(seconds) * 16000);
        // A square wave with a period of 40 samples, which is 400 Hz at this rate, at 800 of a
        // possible 32,767: quiet, but not silence.
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = std::int16_t(i % 40 < 20 ? 800 : -800);
        buffer.append(tone.data(), qsizetype(tone.size()));
    }

    // Ends a call that no calendar knows. The session ID becomes the ID of the recapped event,
    // which is how the tests tell one call from another.
    static void endAdHocCall(const QString& sessionID)
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        NotificationCenter::defaultCenter().post(kestrelonAdHocCallEnded,
                                                 {{QStringLiteral("duration"), 90.0},
                                                  {QStringLiteral("sessionID"), sessionID},
                                                  {QStringLiteral("startedAt"), now.addSecs(-90)}});
    }

    // A meeting whose microphone gave nothing (no live transcript, no audio): its
    // re-transcription ends within moments, and the user opens the recap before that or, as
    // usual, later. Either way the panel says why there is no transcript instead of waiting.
    void theWrapUpShowsWhyThereIsNoTranscript_data()
    {
        // The two rows take different paths to the same panel: in one the reason is already known
        // when the panel opens, in the other it reaches a panel that is open and waiting.
        QTest::addColumn<bool>("openedFirst");
        QTest::newRow("recap opened after the ending") << false;
        QTest::newRow("recap opened before the ending") << true;
    }
    void theWrapUpShowsWhyThereIsNoTranscript()
    {
        QFETCH(bool, openedFirst);
        MeetingPreference::setTranscriptionEnabled(true);
        LogLines log;
        // The trailing underscore is needed: Qt defines signals as a macro.
        auto signals_ = std::make_shared<FakeMeetingSignals>();
        auto delegate = launch(signals_);
        const CalendarEvent review =
            calendarEvent(QStringLiteral("ev-quiet"), QStringLiteral("Quiet review"), -600, 1800);
        // Opened at once: in the moment the re-transcription starts, before it can end.
        platform::ObserverToken opener;
        // The observer acts only while a run is in flight and no window exists, so it opens the
        // recap once although the notification comes again when the run ends. The token is
        // declared outside the if to keep the observer registered, and after the delegate so that
        // it is released before the delegate it uses.
        if (openedFirst)
            opener = NotificationCenter::defaultCenter().addObserver(
                kestrelonWhisperRefinementStateChanged, [&](const platform::Notification&) {
                    if (delegate->whisperRefinementInFlightEventID() &&
                        !delegate->wrapUpWindowController()->window())
                        delegate->openRecapNow();
                });
        // The calendar speaks first, then the call appears, so the monitor can attribute the call
        // to the review as soon as it enters the foreground phase.
        postUpcoming(std::nullopt, review, {review});
        signals_->setFrontmost(QStringLiteral("zoom"));
        signals_->setCamera(true);
        // This delegate runs on the real clock, so the monitor needs real seconds to settle on a
        // phase.
        QTRY_COMPARE_WITH_TIMEOUT(delegate->meetingMonitor().phase(), MeetingPhase::foreground, 10000);
        QCOMPARE(delegate->meetingMonitor().lastActiveMeeting()->id, review.id);
        // The call's signals go before the manual ending, so there is no live call left to be
        // detected again.
        signals_->setCamera(false);
        signals_->setFrontmost({});
        // Emptied at the last moment: capture ran during the meeting and may have put samples in
        // the buffer.
        delegate->transcriptionService().audioBuffer().reset(); // the microphone failed
        delegate->meetingMonitor().endMeetingManually();
        // With an empty buffer the run takes its early way out, and this line is the evidence of
        // it. The line begins the same whatever amount the buffer held.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("[Whisper refinement] skipped — buffer has only")), 1,
                                  10000);
        QTRY_VERIFY(!delegate->whisperRefinementInFlightEventID());
        // The usual order: the run is over and its notification gone before any panel exists, so
        // the reason must have been kept for the panel to show.
        if (!openedFirst)
            delegate->openRecapNow();

        WrapUpWindow* window = delegate->wrapUpWindowController()->window();
        QVERIFY(window && window->panel->isVisible());
        QCOMPARE(delegate->wrapUpWindowController()->activeEvent()->id, review.id);
        // Only the beginning is compared, because the text goes on with details in brackets.
        QTRY_VERIFY2(window->statusField->text().startsWith(QLatin1String("No audio captured this meeting (")),
                     qPrintable(window->statusField->text()));
        QCOMPARE(window->statusKind, WrapUpWindow::StatusKind::error);
        // The panel must have stopped waiting, and with no transcript there is nothing to draft
        // from.
        QVERIFY(!delegate->wrapUpWindowController()->whisperInFlight());
        QVERIFY(!window->draftButton->isEnabled());
        delegate->wrapUpWindowController()->forceDismiss();
    }

    // Call A's re-transcription ends without a transcript while call B's wrap-up waits for B's:
    // B keeps waiting, and then hears its own ending.
    void anotherMeetingsEndingLeavesThisWrapUpWaiting()
    {
        MeetingPreference::setTranscriptionEnabled(true);
        // Everything up to the observer below runs without returning to the event loop. That keeps
        // A's ending queued until B's wrap-up is open.
        auto delegate = launch();
        TranscriptStore::shared().appendFinal(QString(120, u'a'), QDateTime::currentDateTimeUtc());
        // A has words but no audio, so its re-transcription cannot run. The buffer is filled only
        // after A has ended, so those six seconds belong to B.
        delegate->transcriptionService().audioBuffer().reset();
        endAdHocCall(QStringLiteral("S-A")); // nothing recorded: its ending is on its way
        record(delegate->transcriptionService().audioBuffer(), 6);
        endAdHocCall(QStringLiteral("S-B"));
        delegate->openRecapNow();
        WrapUpWindow* window = delegate->wrapUpWindowController()->window();
        QVERIFY(window && window->panel->isVisible());
        // Of two ended calls the later one is recapped.
        QCOMPARE(delegate->wrapUpWindowController()->activeEvent()->id, QStringLiteral("S-B"));
        QVERIFY(delegate->wrapUpWindowController()->whisperInFlight());

        // What the panel shows as each ending arrives: A's first, then B's own.
        QStringList shown;
        QList<bool> waiting;
        // Registered before the event loop runs again, so both endings are still to come. It notes
        // the panel as it stands during each notification; looking afterwards would show only the
        // last state.
        const platform::ObserverToken endings = NotificationCenter::defaultCenter().addObserver(
            kestrelonWhisperRefinementStateChanged, [&](const platform::Notification&) {
                shown << window->statusField->text();
                waiting << delegate->wrapUpWindowController()->whisperInFlight();
            });
        // This test has no speech process: B's own run ends without a transcript too.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, 30000);
        // A's ending leaves the text and the waiting flag as they were. A panel that did not
        // compare the event's ID would already show A's failure here.
        QVERIFY2(shown[0].startsWith(QLatin1String("Transcribing ")), qPrintable(shown[0]));
        QVERIFY(waiting[0]);
        // B's own ending brings the reason and ends the waiting.
        QCOMPARE(shown[1], WhisperRefinement::modelUnavailableReason);
        QVERIFY(!waiting[1]);
        QVERIFY(!delegate->wrapUpWindowController()->whisperInFlight());
        delegate->wrapUpWindowController()->forceDismiss();
    }

    // Transcription switched off after a meeting: both recordings go, the re-transcription still
    // running ends at once, and what it would bring (text, a reason, its recording) never comes.
    void turningTranscriptionOffDropsTheMeetingsAudio()
    {
        // The checks come in two rounds: first what the switch does before it returns, then that
        // the cancelled run, once it has really finished, brings nothing back.
        MeetingPreference::setTranscriptionEnabled(true);
        auto delegate = launch();
        TranscriptStore::shared().appendFinal(QString(120, u'a'), QDateTime::currentDateTimeUtc());
        // Two separate recordings: the microphone's belongs to the delegate's service, the
        // system's to a shared object that outlives the delegate.
        PCMRingBuffer& microphone = delegate->transcriptionService().audioBuffer();
        PCMRingBuffer& system = SystemAudioCapture::shared().audioBuffer();
        microphone.reset();
        // Both sides get six seconds, so a zero byte count later on means that the switch emptied
        // them.
        record(microphone, 6);
        record(system, 6);
        endAdHocCall(QStringLiteral("S-9"));
        // The run must be under way before the switch is flipped, or there would be nothing to
        // cancel.
        QCOMPARE(delegate->whisperRefinementInFlightEventID(), std::optional<QString>(QStringLiteral("S-9")));
        delegate->openRecapNow();
        WrapUpWindow* window = delegate->wrapUpWindowController()->window();
        QVERIFY(window);

        // No waiting from here to the detached work: the buffers, the run's ID and the transcript
        // must all be cleared inside this call.
        MeetingPreference::setTranscriptionEnabled(false);
        QCOMPARE(microphone.byteCount(), 0);
        QCOMPARE(system.byteCount(), 0);
        QCOMPARE(delegate->whisperRefinementInFlightEventID(), std::nullopt);
        QCOMPARE(TranscriptStore::shared().text(1e9, true), QString());

        // Cancelling takes the run off the books but does not stop its thread on the spot. Only
        // when the detached work is over can it be said that no late result came.
        QVERIFY(platform::waitForDetachedWork(std::chrono::seconds(30)));
        QCoreApplication::processEvents(); // whatever the run queued for the main thread
        QCOMPARE(TranscriptStore::shared().text(1e9, true), QString());
        QCOMPARE(delegate->whisperRefinementInFlightEventID(), std::nullopt);
        // A cancelled run must not report itself to the open panel as one that failed.
        QVERIFY(window->statusField->text() != WhisperRefinement::modelUnavailableReason);
        // The run may write its audio to this cache directory, so the files have to be gone as
        // well as the buffers.
        const QDir audio(m_home.path() + QStringLiteral("/.cache/kestrelon/audio"));
        QCOMPARE(audio.entryList({QStringLiteral("*.pcm")}, QDir::Files), QStringList());
        delegate->wrapUpWindowController()->forceDismiss();
    }

    // Two calendar meetings back to back in one call, the camera on throughout: when the second
    // begins, the first is recapped and re-transcribed on its own, and the second starts afresh.
    void backToBackMeetingsInOneCallAreFiledApart()
    {
        // Time here is simulated from 09:59:50 on, ten seconds before the standup. The phase stays
        // foreground from beginning to end, so the change of meeting can be told only from the
        // calendar.
        MeetingPreference::setTranscriptionEnabled(true);
        LogLines log;
        // Declared before the delegate, which keeps its address.
        platform::ManualClock clock(QDateTime(QDate(2031, 5, 6), QTime(9, 59, 50), Qt::UTC));
        auto signals_ = std::make_shared<FakeMeetingSignals>();
        const std::unique_ptr<AppDelegate> delegate = launchDelegate(m_home.path(), &clock, signals_);
        MeetingStateMonitor& monitor = delegate->meetingMonitor();
        // Moves time in steps of one second instead of one jump, so that what is due within the
        // span happens in turn. After each step the monitor's queue is emptied first, then the
        // main thread takes what the queue posted to it.
        const auto settle = [&](int seconds) {
            for (int i = 0; i < seconds; ++i) {
                clock.advance(std::chrono::seconds(1));
                monitor.waitForQueue();
                QCoreApplication::processEvents();
            }
        };
        const auto at = [](int hour, int minute) { return QDateTime(QDate(2031, 5, 6), QTime(hour, minute), Qt::UTC); };
        CalendarEvent standup;
        standup.id = QStringLiteral("ev-standup");
        standup.title = QStringLiteral("Standup");
        standup.startsAt = at(10, 0);
        standup.endsAt = at(10, 15);
        // Copied and then overwritten field by field. Its start is the very minute the standup
        // ends, which leaves no gap between the two.
        CalendarEvent planning = standup;
        planning.id = QStringLiteral("ev-planning");
        planning.title = QStringLiteral("Planning");
        planning.startsAt = at(10, 15);
        planning.endsAt = at(10, 45);

        // The standup is still the next meeting at this point, as the call is joined some seconds
        // early.
        postUpcoming(standup, std::nullopt, {standup});
        signals_->setFrontmost(QStringLiteral("zoom"));
        signals_->setCamera(true);
        settle(3);
        QTRY_COMPARE(monitor.phase(), MeetingPhase::foreground);
        // A call joined shortly before the start already belongs to the coming meeting.
        QCOMPARE(monitor.lastActiveMeeting()->id, standup.id);
        // From 09:59:53 to 10:00:08, past the standup's start. The calendar then names it as
        // running and the planning as next.
        settle(15);
        postUpcoming(planning, standup, {planning});
        // Enough audio and words for the standup to be re-transcribed and recapped under its own
        // name.
        record(delegate->transcriptionService().audioBuffer(), 6);
        TranscriptStore::shared().appendFinal(QStringLiteral("Standup: the release is on track."), clock.now());

        // 10:15 the calendar moves on while the call goes on.
        while (clock.now() < at(10, 15).addSecs(5))
            settle(10);
        postUpcoming(std::nullopt, planning, {});
        settle(2);
        QTRY_COMPARE(monitor.lastActiveMeeting()->id, planning.id);
        // No phase change accompanies the boundary, so these log lines are the evidence that it
        // was noticed, and the count of one that it was noticed only once.
        QTRY_COMPARE(log.count(QStringLiteral("metrics boundary — NEW MEETING ev-planning")), 1);
        QCOMPARE(monitor.phase(), MeetingPhase::foreground);
        QCOMPARE(log.count(QStringLiteral("recap: marking available for event ev-standup")), 1);
        QCOMPARE(log.count(QStringLiteral("kickOff entered for event ev-standup")), 1);
        // What is on offer is the meeting that ended, not the one now running.
        QCOMPARE(RecapAvailabilityStore::shared().currentEvent()->id, standup.id);
        // The planning meeting begins with nothing of the standup.
        QCOMPARE(TranscriptStore::shared().text(1e9, true), QString());
        // The boundary resets the transcript without interrupting capture.
        QCOMPARE(delegate->transcriptionService().state(), TranscriptionService::State::running);
        // Words of the second meeting are put into the live transcript before the first one's
        // recap is opened. A recap that read the live transcript would show them.
        TranscriptStore::shared().appendFinal(QStringLiteral("Planning: budget first."), clock.now());

        // The standup's recap, opened during the planning meeting, has the standup's words.
        delegate->openRecapNow();
        WrapUpWindowController* wrapUp = delegate->wrapUpWindowController();
        QCOMPARE(wrapUp->activeEvent()->id, standup.id);
        QVERIFY(wrapUp->hasUserContent());
        QVERIFY2(wrapUp->finalTranscript().contains(QStringLiteral("Standup: the release is on track.")),
                 qPrintable(wrapUp->finalTranscript()));
        QVERIFY2(!wrapUp->finalTranscript().contains(QStringLiteral("Planning")),
                 qPrintable(wrapUp->finalTranscript()));
        // Opening the recap must leave the running meeting's words alone.
        QCOMPARE(TranscriptStore::shared().text(1e9, true), QStringLiteral("Planning: budget first."));
        wrapUp->forceDismiss();
        signals_->setCamera(false);
        signals_->setFrontmost({});
        // The standup's run may still be at work in the background. It is waited for so that it
        // does not outlast the clock, the log and the delegate.
        QVERIFY(platform::waitForDetachedWork(std::chrono::seconds(30)));
    }

    // Once a meeting has started the calendar names it as running, no longer as next: the
    // calendar peek (camera widgets, loadouts, the assistant's title) keeps showing it.
    void theRunningMeetingIsUsedWhenThereIsNoNextOne_data()
    {
        // The third row settles the order: when both are known, the next meeting is shown.
        QTest::addColumn<bool>("next");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("shown");
        QTest::newRow("next only") << true << false << "Design review";
        QTest::newRow("running only") << false << true << "Weekly sync";
        QTest::newRow("both: the next") << true << true << "Design review";
        QTest::newRow("neither") << false << false << "";
    }
    void theRunningMeetingIsUsedWhenThereIsNoNextOne()
    {
        QFETCH(bool, next);
        QFETCH(bool, running);
        QFETCH(QString, shown);
        auto delegate = launch();
        // Put in after launch as a trap: in the row with neither meeting the title must be cleared
        // by the announcement, since merely leaving it alone would keep "stale".
        CalendarPeekState::shared().setNext(QStringLiteral("stale"), std::nullopt);
        // The two starts lie more than an hour apart, so the start time checked below also tells
        // which meeting was taken.
        const CalendarEvent review =
            calendarEvent(QStringLiteral("ev-next"), QStringLiteral("Design review"), 3600, 1800);
        const CalendarEvent weekly =
            calendarEvent(QStringLiteral("ev-now"), QStringLiteral("Weekly sync"), -300, 1800);
        postUpcoming(next ? std::optional(review) : std::nullopt,
                     running ? std::optional(weekly) : std::nullopt);
        // The announcement is handled on this thread before post() returns, so nothing has to be
        // waited for.
        QCOMPARE(CalendarPeekState::shared().title(), shown);
        const std::optional<QDateTime> startsAt = CalendarPeekState::shared().snapshot().startsAt;
        // Title and start go together: a cleared title with a start time left over would fail
        // here.
        QCOMPARE(startsAt.has_value(), next || running);
        if (startsAt)
            QCOMPARE(*startsAt, next ? review.startsAt : weekly.startsAt);
    }

    // Switching the calendar source drops the old calendar's meetings: the phase leaves the
    // pre-meeting and the briefing is no longer offered, even before the new source answers.
    void aNewCalendarSourceDropsTheOldMeetings()
    {
        // Outlook without a sign-in: the new source never answers with a snapshot of its own.
        CalendarSource::setCurrent(CalendarSource::outlook);
        // The briefing needs its switch on, and on before launch.
        MeetingPreference::setPreMeetingBriefing(true);
        LogLines log;
        auto delegate = launch();
        // Two minutes ahead is near enough for both the pre-meeting phase and a briefing on offer.
        const CalendarEvent soon =
            calendarEvent(QStringLiteral("ev-old"), QStringLiteral("Old calendar"), 120, 1800);
        postUpcoming(soon, std::nullopt, {soon});
        QTRY_COMPARE(delegate->meetingMonitor().phase(), MeetingPhase::preMeeting);
        QTRY_COMPARE(BriefingAvailabilityStore::shared().currentEvents().size(), 1);

        // The preference has been Outlook since before launch, so only the notification is sent.
        // It alone makes the delegate rebuild and drop what the earlier announcement brought.
        NotificationCenter::defaultCenter().post(kestrelonCalendarSourceChanged);
        QCOMPARE(log.count(QStringLiteral("Calendar source changed to outlook — rebuilding pipeline")), 1);
        QTRY_COMPARE(delegate->meetingMonitor().phase(), MeetingPhase::idle);
        QTRY_VERIFY(BriefingAvailabilityStore::shared().currentEvents().isEmpty());
    }
    // A calendar that stops feeding the camera's peek (another source that never answers, or the
    // briefing switched off) takes its meeting out of the peek and the loadout matching at once,
    // and an announcement of the old calendar already queued to the main thread stays dropped.
    void theOldCalendarLeavesThePeekAtOnce_data()
    {
        QTest::addColumn<bool>("switchSource"); // false: the briefing goes off
        QTest::newRow("source switched to Outlook, not signed in") << true;
        QTest::newRow("briefing switched off") << false;
    }
    void theOldCalendarLeavesThePeekAtOnce()
    {
        QFETCH(bool, switchSource);
        QString error;
        // A real calendar in the Evolution data server, so the whole way from the poll to the peek
        // is exercised.
        const QString calendar = EDSTestCalendar::create(QStringLiteral("Kestrelon peek"), &error);
        QVERIFY2(!calendar.isEmpty(), qPrintable(error));
        // Removes the calendar also when a check fails, since a failed QVERIFY leaves the function
        // at once.
        const auto removeCalendar = qScopeGuard([&] { EDSTestCalendar::remove(calendar); });
        // A day of its own, far from the other calendar tests' events.
        const QDateTime now(QDate(2031, 5, 6), QTime(8, 50), Qt::UTC);
        // Builds one iCalendar event of thirty minutes. Lines end in CR and LF as the format
        // demands, and the trailing Z marks the times as UTC, so the machine's time zone plays no
        // part.
        const auto vevent = [](const QByteArray& uid, const QByteArray& title, const QDateTime& start) {
            const auto stamp = [](const QDateTime& t) {
                return t.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
            };
            return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:" + stamp(start) + "\r\nDTSTART:" +
                   stamp(start) + "\r\nDTEND:" + stamp(start.addSecs(1800)) + "\r\nSUMMARY:" + title +
                   "\r\nEND:VEVENT\r\n";
        };
        // Starts at 08:52, two minutes after the simulated now.
        QVERIFY2(EDSTestCalendar::put(calendar, vevent("peek-1", "Quarterly planning", now.addSecs(120)), false,
                                      &error),
                 qPrintable(error));

        // Source and switch are set before launch, because both decide whether a calendar monitor
        // feeds the peek.
        CalendarSource::setCurrent(CalendarSource::apple);
        MeetingPreference::setPreMeetingBriefing(true);
        // The peek is shared by all tests; emptied, it can only get its title from this calendar.
        CalendarPeekState::shared().setNext(QString(), std::nullopt);
        platform::ManualClock clock(now);
        auto delegate = launch(std::make_shared<FakeMeetingSignals>(), &clock);
        // The monitor is not there as soon as launch returns, hence the wait on a pointer that is
        // null at first.
        QTRY_VERIFY_WITH_TIMEOUT(delegate->calendarMonitor(), 30000);
        CalendarMonitor* monitor = delegate->calendarMonitor();
        // The monitor's queue is let through before the clock moves. The simulated clock stands
        // still otherwise, so the first poll comes only with the half second added here.
        monitor->waitForQueue();
        clock.advance(std::chrono::milliseconds(500));
        QTRY_COMPARE_WITH_TIMEOUT(CalendarPeekState::shared().title(), QStringLiteral("Quarterly planning"), 30000);
        // One widget and one loadout for the word "planning", which is part of both meeting titles
        // used here. The loadout therefore matches as long as either title is in the peek.
        WidgetConfigFile config;
        config.widgets.push_back(WidgetInfo{});
        config.widgets.back().id = QStringLiteral("w1");
        config.loadouts = std::vector<LoadoutInfo>{
            {QStringLiteral("l1"), QStringLiteral("u"), QStringLiteral("Planning"), QStringLiteral("planning"),
             {QStringLiteral("w1")}}};
        // Asks for the live title anew at each call, so the same check can be made before and
        // after the switch.
        const auto outcome = [&] {
            return AgentConfigHandling::narrowByLoadout(
                       config, AgentConfigHandling::LiveContent::current(false, false).meetingTitle, false)
                .outcome;
        };
        // The starting point: without a match here, the later NotApplied would prove nothing.
        QCOMPARE(outcome(), AgentConfigHandling::LoadoutOutcome::Matched);

        // The next poll finds another meeting; its announcement waits on the main thread while
        // the user switches.
        QVERIFY2(EDSTestCalendar::put(calendar, vevent("peek-2", "Budget planning", now.addSecs(60)), false,
                                      &error),
                 qPrintable(error));
        // The new event starts at 08:51, a minute before the first one, so it takes over as the
        // next meeting. The poll count is noted before the clock is moved on to the next poll.
        const int polls = monitor->completedPolls();
        clock.advance(std::chrono::seconds(30));
        QElapsedTimer waited;
        waited.start();
        // Waits on the monitor's queue and never runs this thread's event loop. QTRY_COMPARE would
        // process events and deliver the very announcement that has to stay queued until the
        // switch. The time limit is real time, as the simulated clock does not move by itself.
        while (monitor->completedPolls() == polls && waited.elapsed() < 30000)
            monitor->waitForQueue();
        QCOMPARE(monitor->completedPolls(), polls + 1);
        // The monitor already knows the new meeting while the main thread has not heard of it: the
        // state the switch has to cope with.
        QCOMPARE(monitor->snapshot().nextFuture->title, QStringLiteral("Budget planning"));

        // Counted from here, so only changes caused by the switch are seen.
        int peekChanges = 0;
        platform::ObserverToken peekObserver = NotificationCenter::defaultCenter().addObserver(
            kestrelonCalendarPeekChanged, [&](const platform::Notification&) { ++peekChanges; });
        if (switchSource) {
            // A new source takes two steps, the preference and then the notification. For the
            // briefing the setter alone is enough.
            CalendarSource::setCurrent(CalendarSource::outlook);
            NotificationCenter::defaultCenter().post(kestrelonCalendarSourceChanged);
        } else {
            MeetingPreference::setPreMeetingBriefing(false);
        }
        // Checked before any event is processed: the title goes within the switch itself.
        QCOMPARE(CalendarPeekState::shared().title(), QString());
        QCOMPARE(peekChanges, 1); // the camera's configuration is published again without it
        QCOMPARE(outcome(), AgentConfigHandling::LoadoutOutcome::NotApplied);
        // About a tenth of a second of event processing, in which the queued announcement is
        // delivered. Were it not dropped, "Budget planning" would appear in the peek now.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
        QCOMPARE(CalendarPeekState::shared().title(), QString());
        QCOMPARE(outcome(), AgentConfigHandling::LoadoutOutcome::NotApplied);
        QCOMPARE(delegate->meetingMonitor().phase(), MeetingPhase::idle);
    }
    // "End meeting now" in a calendar meeting that the calendar still lists as running: the
    // pill stays where it stood and offers the meeting's recap, not a briefing for the meeting
    // that just ended.
    void endingAMeetingByHandOffersItsRecapWhereThePillStood()
    {
        // The calendar goes on listing the meeting until 10:30. The ending by hand therefore has
        // to outweigh what the calendar says.
        QString error;
        const QString calendar = EDSTestCalendar::create(QStringLiteral("Kestrelon end"), &error);
        QVERIFY2(!calendar.isEmpty(), qPrintable(error));
        const auto removeCalendar = qScopeGuard([&] { EDSTestCalendar::remove(calendar); });
        // A day of its own, far from the other calendar tests' events: the meeting began at 09:50.
        const QDateTime now(QDate(2031, 6, 3), QTime(10, 0), Qt::UTC);
        const auto stamp = [](const QDateTime& t) {
            return t.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
        };
        // Runs from 09:50 to 10:30 around the simulated now, with a join link as its place.
        const QByteArray vevent =
            "BEGIN:VEVENT\r\nUID:end-1\r\nDTSTAMP:" + stamp(now) + "\r\nDTSTART:" + stamp(now.addSecs(-600)) +
            "\r\nDTEND:" + stamp(now.addSecs(1800)) +
            "\r\nSUMMARY:Design review\r\nLOCATION:https://zoom.us/j/123\r\nEND:VEVENT\r\n";
        QVERIFY2(EDSTestCalendar::put(calendar, vevent, false, &error), qPrintable(error));
        CalendarSource::setCurrent(CalendarSource::apple);
        MeetingPreference::setPreMeetingBriefing(true);
        // Offers left in the shared store by an earlier test would confuse the check for a
        // briefing below.
        BriefingAvailabilityStore::shared().clearForPhaseExit();
        platform::ManualClock clock(now);
        auto signals_ = std::make_shared<FakeMeetingSignals>();
        auto delegate = launch(signals_, &clock);
        QTRY_VERIFY_WITH_TIMEOUT(delegate->calendarMonitor(), 30000);
        delegate->calendarMonitor()->waitForQueue();
        clock.advance(std::chrono::milliseconds(500));
        // Waits for the monitor's snapshot; the short pause after it gives the main thread time to
        // take the announcement in.
        QTRY_VERIFY_WITH_TIMEOUT(delegate->calendarMonitor()->snapshot().inProgress.has_value(), 30000);
        QTest::qWait(50);

        // App, camera, microphone and window title all point to the same call, and the title
        // carries the meeting's name.
        signals_->setFrontmost(QStringLiteral("zoom"));
        signals_->setCamera(true);
        signals_->setMicrophone(true);
        signals_->setWindow(QStringLiteral("Design review - Zoom"));
        MeetingStateMonitor& monitor = delegate->meetingMonitor();
        // At most 40 simulated seconds, left as soon as the phase is reached. If it never is, the
        // comparison after the loop fails and the test does not hang.
        for (int i = 0; i < 40 && monitor.phase() != MeetingPhase::foreground; ++i) {
            clock.advance(std::chrono::seconds(1));
            monitor.waitForQueue();
            QCoreApplication::processEvents();
        }
        QCOMPARE(monitor.phase(), MeetingPhase::foreground);
        QCOMPARE(monitor.lastActiveMeeting()->title, QStringLiteral("Design review"));
        DeskModeHUDButton& pill = DeskModeHUDButton::shared();
        QTRY_VERIFY(pill.window() && pill.window()->isVisible());
        // Lets the pill finish its layout, since the place noted next is what the later one is
        // measured against.
        QTest::qWait(100);
        const QRect before = pill.window()->frameGeometry();

        // Goes through the same shared opener the HUD uses, so the delegate's wiring of it is
        // covered as well.
        HUDOpeners::shared().endMeetingManually();
        QTRY_COMPARE(monitor.phase(), MeetingPhase::postMeeting);
        QTRY_VERIFY(RecapAvailabilityStore::shared().isAvailable());
        QTest::qWait(100);
        QCoreApplication::processEvents();
        QCOMPARE(RecapAvailabilityStore::shared().currentEvent()->title, QStringLiteral("Design review"));
        // Other meetings may be offered; only the one just ended may not. An empty list passes.
        for (const CalendarEvent& offered : BriefingAvailabilityStore::shared().currentEvents())
            QVERIFY2(offered.title != QLatin1String("Design review"),
                     "a briefing for the meeting that ended");
        QTRY_VERIFY(pill.window() && pill.window()->isVisible());
        // The pill's contents are told apart by object name: the recap part must be there, the
        // briefing part must not.
        QVERIFY(pill.window()->findChild<QWidget*>(QStringLiteral("recap")));
        QVERIFY(!pill.window()->findChild<QWidget*>(QStringLiteral("briefing")));
        const QRect after = pill.window()->frameGeometry();
        // Only the right and top edges are compared, because the pill's width follows its
        // contents. With x 100 and width 40 the right edge is 139, and with x 90 and width 50 it
        // is 139 again: a pill that grew to the left has not moved.
        QVERIFY2(after.right() == before.right() && after.top() == before.top(),
                 qPrintable(QStringLiteral("(%1,%2 %3x%4) → (%5,%6 %7x%8)")
                                .arg(before.x())
                                .arg(before.y())
                                .arg(before.width())
                                .arg(before.height())
                                .arg(after.x())
                                .arg(after.y())
                                .arg(after.width())
                                .arg(after.height())));
        signals_->setCamera(false);
        signals_->setMicrophone(false);
        signals_->setWindow({});
        signals_->setFrontmost({});
        // Takes the recap off offer again.
        RecapAvailabilityStore::shared().consume();
    }

    // "Preview Widgets…" (Video) and "Try HUD Demo…" (HUD) open their windows.
    void settingsOpensThePreviewAndTheHUDDemo_data()
    {
        // 0 stands for the preview button in the Video section, 1 for the demo button in the HUD
        // section.
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("title");
        QTest::newRow("Preview Widgets…") << 0 << "Preview Your Widgets";
        QTest::newRow("Try HUD Demo…") << 1 << "HUD Demo — What You See Only You See";
    }
    void settingsOpensThePreviewAndTheHUDDemo()
    {
        QFETCH(int, button);
        QFETCH(QString, title);
        auto delegate = launch();
        delegate->openSettings();
        SettingsWindowController* settings = delegate->settingsWindowController();
        settings->showSection(button == 0 ? SettingsWindowController::Section::video
                                          : SettingsWindowController::Section::hud,
                              false);
        QPushButton* opener = button == 0 ? settings->openPreviewBtn : settings->openHUDDemoBtn;
        QVERIFY(opener->isEnabled());
        QVERIFY(opener->toolTip().isEmpty());
        // The window must not be open yet, so that its appearance can be put down to the click.
        QVERIFY(!visibleWindowTitled(title));
        QTest::mouseClick(opener, Qt::LeftButton);
        QTRY_VERIFY(visibleWindowTitled(title));
    }

    // "Clear all meeting history…" clears through the history store: its own files only.
    void settingsClearsTheMeetingHistoryThroughTheStore()
    {
        const QString dir = MeetingHistoryStore::storageDir();
        // Empty files are enough, as only the names decide. The store takes the two ending in
        // ".json"; "notes.txt" and "Upper.JSON" have to stay, so the ending is compared by case.
        for (const char* name : {"a1b2.json", "c3d4.json", "notes.txt", "Upper.JSON"}) {
            QFile file(dir + u'/' + QLatin1String(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        auto delegate = launch();
        delegate->openSettings();
        SettingsWindowController* settings = delegate->settingsWindowController();
        settings->showSection(SettingsWindowController::Section::privacy, false);
        QStringList shown;
        // Set up before the click, because the click does not return until the box it opens has
        // been answered. The first box asks for confirmation, the second reports the result.
        answerMessageBoxes({QStringLiteral("Clear all"), QStringLiteral("OK")}, &shown);
        QTest::mouseClick(settings->clearAllHistoryBtn, Qt::LeftButton);
        QTRY_COMPARE(shown.size(), 2);
        QCOMPARE(shown.at(1), QStringLiteral("Cleared 2 meeting history files."));
        // Sorting by name is case-sensitive, which puts "Upper.JSON" before "notes.txt".
        QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
                 (QStringList{QStringLiteral("Upper.JSON"), QStringLiteral("notes.txt")}));
        QDir(dir).removeRecursively();
    }

    // A Microsoft sign-in whose browser tab was closed can be given up: Cancel, and Connect
    // starts over.
    void aWaitingMicrosoftSignInCanBeCancelled()
    {
        // The sign-in needs a client ID to begin. Any text will do, since no server is asked.
        platform::BundleInfo::setMainForTesting(
            {{QStringLiteral("KestrelonMSClientID"), QStringLiteral("client-1")}});
        Browser browser;
        // Returning true means that the page was opened, so the sign-in goes on to wait for an
        // answer that never comes.
        platform::setDesktopOpenerForTesting([&browser](const QUrl& url) {
            browser.open(url);
            return true;
        });
        CalendarSource::setCurrent(CalendarSource::outlook);
        auto delegate = launch();
        delegate->openSettings();
        SettingsWindowController* settings = delegate->settingsWindowController();
        settings->showSection(SettingsWindowController::Section::calendar, false);
        QVERIFY(!settings->outlookCancelBtn->isVisible());

        QTest::mouseClick(settings->outlookConnectBtn, Qt::LeftButton);
        // The page is asked for within the click, so the count can be compared at once.
        QCOMPARE(browser.opened.size(), 1);
        QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Connecting…"));
        QVERIFY(!settings->outlookConnectBtn->isEnabled());
        QVERIFY(settings->outlookCancelBtn->isVisible());
        // The window has to be on the screen before it can be grabbed for the picture.
        QVERIFY(QTest::qWaitForWindowExposed(settings->window(), 30000));
        const QString screenshots = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(screenshots);
        QVERIFY(settings->window()->grab().save(screenshots +
                                                QStringLiteral("/settings-outlook-connecting.png")));

        QTest::mouseClick(settings->outlookCancelBtn, Qt::LeftButton);
        // The button comes back only when the waiting sign-in has wound up, which may take a turn
        // of the event loop.
        QTRY_VERIFY(settings->outlookConnectBtn->isEnabled());
        QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Not connected"));
        QVERIFY(!settings->outlookCancelBtn->isVisible());

        QTest::mouseClick(settings->outlookConnectBtn, Qt::LeftButton);
        // A second page shows that the abandoned attempt does not block a new one.
        QCOMPARE(browser.opened.size(), 2);
        QCOMPARE(settings->outlookStatusLabel->text(), QStringLiteral("Connecting…"));
        // Cancelled once more, so that no sign-in is left waiting when the delegate goes away.
        QTest::mouseClick(settings->outlookCancelBtn, Qt::LeftButton);
        QTRY_VERIFY(settings->outlookConnectBtn->isEnabled());
        // The opener refers to the local browser object and has to be taken out before that is
        // destroyed.
        platform::setDesktopOpenerForTesting({});
        platform::BundleInfo::setMainForTesting({});
    }

    // An Outlook calendar that answers with errors whose replies echo the token and the user's
    // address: the poll's and the dense briefing's log lines keep the status and the error code.
    void graphErrorsReachTheLogWithoutTheReply_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("lines"); // the poll's, the briefing's, and each refused refresh's
        QTest::newRow("Graph refuses the calendar")
            << "calendarViewError" << "Graph HTTP 403: ErrorAccessDenied" << 2;
        // Four lines: one from the poll, one from the briefing, and one from the refused refresh
        // that each of them causes. In the row above no refresh takes place, which leaves two.
        QTest::newRow("the refresh is refused")
            << "refresh" << "Token exchange failed: HTTP 400: invalid_request" << 4;
    }
    void graphErrorsReachTheLogWithoutTheReply()
    {
        QFETCH(QString, mode);
        QFETCH(QString, logged);
        QFETCH(int, lines);
        GraphPeer graph;
        QVERIFY(graph.start());
        // One local server plays both the sign-in authority and the Graph service.
        platform::BundleInfo::setMainForTesting({{QStringLiteral("KestrelonMSAuthorityURL"), graph.origin()},
                                                 {QStringLiteral("KestrelonMSGraphURL"), graph.origin()},
                                                 {QStringLiteral("KestrelonMSClientID"), QStringLiteral("client-1")}});
        const QJsonObject tokens = graph.control({{"grantRefreshToken", true}});
        // The stored expiry lies an hour ahead, so the token looks valid to the application and is
        // sent. It is the server's answer that makes it try a refresh.
        const MSGraphTokenBundle bundle{tokens.value("access_token").toString(),
                                        tokens.value("refresh_token").toString(),
                                        QDateTime::currentDateTimeUtc().addSecs(3600),
                                        {QStringLiteral("user-1"), QStringLiteral("ada@example.com"), QStringLiteral("Ada")}};
        // save() hands back an error if there is one, so the negation means that it was stored.
        QVERIFY(!MSGraphTokenStore::save(bundle));
        // The token store and the bundle values are shared, so they are restored however the test
        // ends.
        const auto signOut = qScopeGuard([] {
            MSGraphTokenStore::clear();
            platform::BundleInfo::setMainForTesting({});
        });
        if (mode == QLatin1String("refresh"))
            graph.control({{"expireTokens", true}, {"refresh", "verbose"}});
        else
            graph.control({{"calendarViewError", 403}});
        CalendarSource::setCurrent(CalendarSource::outlook);
        MeetingPreference::setPreMeetingBriefing(true);
        LogLines log;
        // Starts at the real time, because the token's expiry was worked out from it. From then on
        // it stands still except for the half second below, so there is a single poll and the
        // number of log lines is exact.
        platform::ManualClock clock(QDateTime::currentDateTimeUtc());
        auto delegate = launch(std::make_shared<FakeMeetingSignals>(), &clock);
        QTRY_VERIFY_WITH_TIMEOUT(delegate->calendarMonitor(), 30000);
        delegate->calendarMonitor()->waitForQueue();
        clock.advance(std::chrono::milliseconds(500));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("upcomingEvents failed: ")), 1, 30000);
        // The second user of the same calendar service, with an error path and log line of its
        // own.
        delegate->triggerDenseBriefing(calendarEvent(QStringLiteral("ev-graph"), QStringLiteral("Sync"), 600, 1800));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Dense briefing: history fetch failed")), 1, 30000);

        // Status and error code have to be there: a log that kept silent about the cause would
        // fail as surely as one that said too much.
        QCOMPARE(log.count(logged), lines);
        const QString all = log.all();
        QVERIFY2(!all.contains(bundle.accessToken) && !all.contains(bundle.refreshToken), qPrintable(all));
        // Stricter than looking for whole tokens: a shortened one would be missed by the check
        // above but is found by its beginning.
        QVERIFY2(!all.contains(QLatin1String("at-")) && !all.contains(QLatin1String("rt-")), qPrintable(all));
        // No address may appear in any form, so the sign alone is looked for.
        QVERIFY2(!all.contains(u'@'), qPrintable(all));
        QVERIFY2(!all.contains(QLatin1String("AADSTS")) && !all.contains(QLatin1String("Access denied")),
                 qPrintable(all));
    }

    // "Include diagnostic report (Doctor checks)", ticked by default, attaches the checks' report
    // and their summary to the bug report.
    void aBugReportCarriesTheDoctorChecks()
    {
        ReportServerPeer peer;
        // REPORT_SERVER is a string literal supplied by the build.
        QVERIFY(peer.start(QStringLiteral(REPORT_SERVER)));
        platform::BundleInfo::setMainForTesting({{QStringLiteral("KestrelonBackendURL"), peer.base()}});
        QVERIFY(TokenStore::write(QStringLiteral("tok-wiring")));
        auto delegate = launch();
        // Signed in to Outlook: the Doctor window may name the account, the report never does.
        CalendarSource::setCurrent(CalendarSource::outlook);
        // Values easy to recognise, so that a search through the sent report can find them.
        MSGraphTokenBundle signIn;
        signIn.accessToken = QStringLiteral("access-wiring");
        signIn.refreshToken = QStringLiteral("refresh-wiring");
        signIn.accessTokenExpiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
        signIn.account.email = QStringLiteral("dana.whitlock@example.org");
        QVERIFY(!MSGraphTokenStore::save(signIn));
        const auto signOut = qScopeGuard([] {
            MSGraphTokenStore::clear();
            CalendarSource::setCurrent(CalendarSource::apple);
        });
        delegate->openBugReport();
        BugReportWindowController* report = delegate->bugReportWindowController();
        QVERIFY(report->includeDiagnosticCheckbox()->isChecked());
        // Without the logs the report's contents come from the checks and the description alone,
        // and the absence of recent_logs shows that the box is obeyed.
        report->includeLogsCheckbox()->setChecked(false);
        report->descriptionView()->setPlainText(QStringLiteral("The captions froze."));
        QTest::mouseClick(report->submitButton(), Qt::LeftButton);
        // The checks run before anything is sent, hence the long limit.
        QTRY_VERIFY_WITH_TIMEOUT(!peer.receivedAt(QStringLiteral("/api/v1/bug-reports")).isEmpty(), 60000);
        platform::BundleInfo::setMainForTesting({});

        // The peer keeps each request as an object with the body as text, so the body has to be
        // parsed on its own.
        const QJsonObject body =
            QJsonDocument::fromJson(peer.receivedAt(QStringLiteral("/api/v1/bug-reports"))
                                        .first()
                                        .toObject()
                                        .value(QStringLiteral("body"))
                                        .toString()
                                        .toUtf8())
                .object();
        const QJsonObject context = body.value(QStringLiteral("context")).toObject();
        QVERIFY(!context.contains(QStringLiteral("recent_logs")));
        const QString doctor = context.value(QStringLiteral("diagnostic_report")).toString();
        // Shows that the checks did see the signed-in account. Only with that does the absence of
        // its details below mean anything.
        QVERIFY(doctor.contains(QStringLiteral("Connected to a Microsoft account.")));
        // The whole body is searched, not just the report text, so a detail in any other field is
        // caught too.
        const QByteArray sent = QJsonDocument(body).toJson();
        for (const char* secret : {"dana.whitlock", "access-wiring", "refresh-wiring"})
            QVERIFY2(!sent.contains(secret), secret);
        const QJsonObject summary = context.value(QStringLiteral("diagnostic_summary")).toObject();
        int checks = 0;
        // The three counters must be present as numbers. Their sum has to be above zero, as a
        // summary of nothing but zeros would mean that no check ran.
        for (const char* key : {"ok", "warning", "error"}) {
            QVERIFY(summary.value(QLatin1String(key)).isDouble());
            checks += summary.value(QLatin1String(key)).toInt();
        }
        QVERIFY(checks > 0);
    }

    // A click on the assistant's Room Vibe row asks the assistant for a suggestion on the reading.
    void theAssistantsRoomVibeRowAsksTheAssistant()
    {
        auto delegate = launch();
        // Tone, score, time and text are all filled in, so the comparison further down shows that
        // the reading arrives whole.
        SentimentSnapshot tense;
        tense.tone = SentimentSnapshot::Tone::tense;
        tense.score = -0.5;
        tense.updatedAt = QDateTime::currentDateTimeUtc();
        tense.windowText = QStringLiteral("we are blocked again");
        SentimentStore::shared().update(tense);
        SentimentSnapshot handedOver;
        // Listens beside the delegate on the same notification and keeps a copy of the snapshot it
        // carries.
        auto token = NotificationCenter::defaultCenter().addObserver(
            kestrelonSentimentClickToSuggest, [&](const platform::Notification& n) {
                handedOver = n.userInfo.value(kestrelonSentimentSnapshot).value<SentimentSnapshot>();
            });
        LogLines log;
        // A canvas on its own, not shown in any window: the click's way leads through the shared
        // store and the notification, not through the delegate.
        AIPromptCanvasView canvas;
        canvas.handleRoomVibeClick();
        QCOMPARE(handedOver, tense);
        // The delegate did receive the click. With no assistant widget configured it goes no
        // further than this line, which is enough to prove the connection.
        QCOMPARE(log.count(QStringLiteral("injectSentimentSuggestion: no ai_prompt widget enabled")), 1);
        // An empty reading is put back, as the store is shared.
        SentimentStore::shared().update(SentimentSnapshot{});
    }

    // The calendar names the meeting only once the call runs: an action item added now belongs
    // to that meeting, although the phase has not changed since.
    void actionItemsFollowALateAttribution()
    {
        auto signals_ = std::make_shared<FakeMeetingSignals>();
        auto delegate = launch(signals_);
        // The call begins while no meeting has been announced, so it has a phase but no name.
        signals_->setFrontmost(QStringLiteral("zoom"));
        signals_->setCamera(true);
        QTRY_COMPARE_WITH_TIMEOUT(delegate->meetingMonitor().phase(), MeetingPhase::foreground, 10000);
        QVERIFY(!delegate->meetingMonitor().lastActiveMeeting());
        const CalendarEvent roadmap =
            calendarEvent(QStringLiteral("ev-late"), QStringLiteral("Roadmap"), -60, 1800);
        // The name arrives without a phase change, so whoever hands the meeting to the action
        // items cannot rely on phase notifications alone.
        postUpcoming(std::nullopt, roadmap, {roadmap});
        QTRY_VERIFY(delegate->meetingMonitor().lastActiveMeeting());
        QCOMPARE(delegate->meetingMonitor().phase(), MeetingPhase::foreground);

        delegate->showActionItems();
        ActionItemsCanvasView* list = nullptr;
        // The extra brackets keep the assignment one macro argument and mark it as intended.
        QTRY_VERIFY((list = visibleWidget<ActionItemsCanvasView>()));
        list->inputField()->setText(QStringLiteral("Send the roadmap deck"));
        QTest::keyClick(list->inputField(), Qt::Key_Return);
        std::optional<ActionItem> added;
        // The lambda loads the store again at each try, since the item may be saved a little after
        // the key press.
        QTRY_VERIFY([&] {
            for (const ActionItem& item : ActionItemStore::shared().load())
                if (item.text == QLatin1String("Send the roadmap deck"))
                    added = item;
            return added.has_value();
        }());
        // The item carries the ID and the title, and both must be the late meeting's.
        QCOMPARE(added->meetingID, std::optional<QString>(QStringLiteral("ev-late")));
        QCOMPARE(added->meetingTitle, std::optional<QString>(QStringLiteral("Roadmap")));
        signals_->setCamera(false);
        signals_->setFrontmost({});
    }

    // "Send open items…" with no mail program to take the draft tells the user so, with the way
    // out; when the desktop takes it, nothing more is shown. The wrap-up's Send says the same.
    void sendingActionItemsSaysWhenNothingTookThem_data()
    {
        QTest::addColumn<bool>("taken");
        QTest::newRow("no mail program") << false;
        QTest::newRow("mail program") << true;
    }
    void sendingActionItemsSaysWhenNothingTookThem()
    {
        QFETCH(bool, taken);
        QList<QUrl> offered;
        // The return value stands for the desktop's answer. The link is recorded either way, so
        // both rows see that it was offered.
        ActionItemSender::setURLOpenerForTesting([&](const QUrl& url) {
            offered << url;
            return taken;
        });
        // The opener refers to locals of this test; the guard is declared after them and so takes
        // it out before they go.
        const auto restore = qScopeGuard([] { ActionItemSender::setURLOpenerForTesting({}); });
        auto delegate = launch();
        delegate->showActionItems();
        ActionItemsCanvasView* list = nullptr;
        QTRY_VERIFY((list = visibleWidget<ActionItemsCanvasView>()));
        list->inputField()->setText(QStringLiteral("Book the room"));
        QTest::keyClick(list->inputField(), Qt::Key_Return);
        // The button becomes usable only once there is an open item to send.
        QTRY_VERIFY(list->sendOpenButton()->isEnabled());
        list->sendOpenButton()->click();
        QCOMPARE(offered.size(), 1);
        QCOMPARE(offered.first().scheme(), QStringLiteral("mailto"));
        auto* notice = list->findChild<QMessageBox*>(QStringLiteral("actionItemsSendFailed"));
        // When the desktop took the draft there may be no notice at all or a hidden one. Otherwise
        // it must be visible.
        QCOMPARE(notice && notice->isVisible(), !taken);
        // The way out names the Settings tab that really holds "Send wrap-ups via".
        delegate->openSettings();
        SettingsWindowController* settings = delegate->settingsWindowController();
        QVERIFY(settings);
        QString methodTab;
        // Goes through all sections to find where the label really stands. The expected wording is
        // then built from the tab's own title, so moving the setting without changing the messages
        // fails the test.
        for (SettingsWindowController::Section section : SettingsWindowController::allSections)
            for (const QLabel* label : settings->sectionView(section)->findChildren<QLabel*>())
                if (label->text() == QLatin1String("Send wrap-ups via:"))
                    methodTab = SettingsWindowController::title(section);
        QCOMPARE(methodTab, QStringLiteral("Calendar"));
        settings->window()->close();
        const QString wayOut =
            QStringLiteral("Settings → %1 → 'Send wrap-ups via' to clipboard").arg(methodTab);
        if (notice) {
            QCOMPARE(notice->text(), QStringLiteral("Couldn't open your mail app."));
            QVERIFY2(notice->informativeText().contains(wayOut), qPrintable(notice->informativeText()));
            const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
            QVERIFY(QDir().mkpath(shots));
            QVERIFY(notice->grab().save(shots + QStringLiteral("/action-items-send-failed.png")));
            notice->close();
        }

        // The wrap-up's Send hands off the same way and reports the same outcome.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // A second, separate way of sending: a call with words ends and its recap is opened.
        TranscriptStore::shared().appendFinal(QString(120, u'a'), now);
        endAdHocCall(QStringLiteral("S-send"));
        delegate->openRecapNow();
        WrapUpWindow* window = delegate->wrapUpWindowController()->window();
        QVERIFY(window);
        window->setNotes(QStringLiteral("- Book the room"));
        // The notes were set by code, so the buttons are brought up to date by hand before Send is
        // looked at.
        window->updateButtonStates();
        QVERIFY(window->sendButton->isEnabled());
        window->sendButton->click();
        // The second link went through the same opener, so the wrap-up has no way of its own to
        // the mail program.
        QCOMPARE(offered.size(), 2);
        QCOMPARE(window->statusKind, taken ? WrapUpWindow::StatusKind::success : WrapUpWindow::StatusKind::error);
        QVERIFY2(window->statusField->text().startsWith(taken ? QLatin1String("Sent to your mail app")
                                                              : QLatin1String("Couldn't open your mail app.")),
                 qPrintable(window->statusField->text()));
        // Here the way out stands in the status line, whereas the list shows it in a message box.
        if (!taken)
            QVERIFY2(window->statusField->text().contains(wayOut), qPrintable(window->statusField->text()));
        delegate->wrapUpWindowController()->forceDismiss();
        // The items are kept in the shared home, so the list is emptied for the tests that follow.
        ActionItemStore::shared().save({});
    }

    // Auto-draft on but no key for the chosen provider: nothing is sent, the panel says that no
    // key is set (not that the provider could not be reached) and shows the meeting's calendar
    // context (notes, attendees) instead of an error in its place.
    void aBriefingWithoutAKeySaysSoAndKeepsTheCalendar()
    {
        BriefingPreference::setAIBriefingEnabled(true);
        // With local AI off the chosen provider is the only one left, so its absent key matters.
        MeetingPreference::setLocalAIEnabled(false);
        // Removed and then checked, so a key from elsewhere cannot turn this into a real request.
        platform::Keychain::shared().remove(APIKeyStore::baseQuery(QStringLiteral("anthropic")));
        QVERIFY(!APIKeyStore::exists(QStringLiteral("anthropic")));
        auto delegate = launch();
        CalendarEvent event =
            calendarEvent(QStringLiteral("ev-brief"), QStringLiteral("Pricing review"), 300, 1800);
        // These notes and the attendee are the calendar context that has to show up although no
        // draft can be made.
        event.notes = QStringLiteral("Agenda: pricing tiers for the renewal");
        Attendee dana;
        dana.name = QStringLiteral("Dana Ruiz");
        dana.email = QStringLiteral("dana@example.com");
        event.attendees = {dana};
        delegate->openBriefingNow(event);
        BriefingWindow* window = nullptr;
        // The window comes some time after the call. The pointer is assigned anew at each try and
        // tested for null before the panel is asked.
        QTRY_VERIFY_WITH_TIMEOUT(
            (window = delegate->briefingController().window()) && window->panel->isVisible(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            window->textView->toPlainText().contains(QLatin1String("Agenda: pricing tiers")), 10000);
        // The message may stand in a label or in the text view, so both are gathered. Hidden
        // labels are left out, since the user would not see them.
        QStringList shown;
        for (const QLabel* label : window->panel->findChildren<QLabel*>())
            if (label->isVisible())
                shown << label->text();
        const QString texts = shown.join(u'\n') + u'\n' + window->textView->toPlainText();
        QVERIFY2(texts.contains(QLatin1String("No Anthropic API key is set")) &&
                     texts.contains(QLatin1String("nothing was sent")),
                 qPrintable(texts));
        // The wrong reason must not appear beside the right one.
        QVERIFY2(!texts.contains(QLatin1String("Couldn't reach")), qPrintable(texts));
        QVERIFY(window->attendeesContainer->isVisible());
        const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QVERIFY(QDir().mkpath(shots));
        QVERIFY(window->panel->grab().save(shots + QStringLiteral("/briefing-no-key.png")));
        delegate->briefingController().dismiss();
    }

    // A stopped camera takes the connection and never answers: turning desk mode on must not
    // hold the main thread meanwhile, and the directive still goes out.
    void aStuckCameraNeverHoldsTheDeskModeSwitch()
    {
        // Declared first, so it keeps listening until the delegate in the inner block is gone.
        const StuckCamera camera;
        QVERIFY(camera.isListening());

        LogLines log;
        {
            auto delegate = launch();
            // The pre-flight runs every check on the main thread a few seconds after launch: a
            // pause of its own, not the camera's.
            delegate->preflightCheck = nullptr;
            // The main thread's longest pause while the directives go out.
            QElapsedTimer sinceTick;
            // A timer on the main thread cannot fire while that thread is held. Each tick takes
            // the time since the last one and starts over: normally about 10 ms, but after a pause
            // of 800 ms the next tick records some 800.
            sinceTick.start();
            qint64 longest = 0;
            QTimer heartbeat;
            QObject::connect(&heartbeat, &QTimer::timeout,
                             [&] { longest = std::max(longest, sinceTick.restart()); });
            heartbeat.start(10);
            DeskModePreference::setEnabled(true);
            // Each directive ends in one line: no device here, or a camera that refused it.
            QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("publishDeskMode: ")) >= 2, 30000);
            // Stopped before the delegate is torn down, so that shutdown is not counted as a
            // pause.
            heartbeat.stop();
            // Waiting on the camera would hold it for the client's whole timeout; a busy machine
            // holds it for up to a second now and then by itself.
            QVERIFY2(longest < platform::CameraDeviceClient::kDefaultTimeout.count() / 2,
                     qPrintable(QStringLiteral("main thread held %1 ms").arg(longest)));
            // One flip of the switch publishes one directive with the desired state, even though
            // the camera never answered.
            QCOMPARE(log.count(QStringLiteral("publishing Desk Mode directive: enabled=true")), 1);
            // Turned off while the delegate still lives, so the preference is not left on.
            DeskModePreference::setEnabled(false);
        }
    }
};

// Supplies main() with a QApplication, which the widgets here need. The moc file is included below
// because classes with Q_OBJECT are defined in this source file itself.
QTEST_MAIN(AppWiringTest)
#include "tst_app_wiring.moc"
