/*
 * Tracks whether the user is in a meeting and which calendar event it belongs to, and announces
 * each change on the main queue. State does the work on one queue: a repeating tick refreshes the
 * signals, buildInputs turns them into a snapshot, the state machine picks a transition and
 * applyTransition carries it out. Calendar updates, manual ends and preview counts enter through
 * the public methods as blocks on that queue, so the working fields need no lock. Only the phase
 * and the attributed meeting are mirrored under a mutex for other threads. The destructor stops
 * the timers and releases the signal source on the queue.
 */
#include "MeetingStateMonitor.h"

#include "CalendarMonitor.h"
#include "CrashReportingConfig.h"
#include "FeatureCounterStore.h"
#include "MeetingStateMachine.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"
#include "screen/ScreenBackend.h"

#include <algorithm>
#include <mutex>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("MeetingStateMonitor"));
    return logger;
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

constexpr std::chrono::milliseconds kPollInterval(1000);
constexpr std::chrono::milliseconds kFirstPoll(500);
constexpr std::chrono::milliseconds kPostMeetingHold(30000);
// The same 300 seconds serve the in-progress test, the choice among pending events and the
// lifetime of a manual end, which keeps these limits in line with the state machine's.
constexpr double kGrace = MeetingStateMachine::stickyActiveBeyondMeetingEndSeconds;
constexpr int kRecomputeCap = 5;

// Shared by the whole process: the device list is logged by the first tick of the first monitor
// and not again.
std::atomic<bool> loggedDeviceEnumerationOnce{false};

void reporterBreadcrumb(const QString& category, const QString& message, const QVariantMap& data)
{
    CrashReportingConfig::breadcrumb(category, message, data);
}

// Negative when the second moment lies before the first, which isNextMeetingImminent relies on to
// rule out meetings already begun.
double secondsBetween(const QDateTime& from, const QDateTime& to)
{
    return double(from.msecsTo(to)) / 1000.0;
}

} // namespace

struct MeetingStateMonitor::State : std::enable_shared_from_this<State>
{
    // Held by reference, so a clock passed in through Dependencies has to outlive this state and
    // its queue.
    platform::Clock& clock;
    std::function<qint64()> leadMinutes;
    Breadcrumb breadcrumb;
    std::shared_ptr<MeetingSignalSource> signalSource;

    // Everything below belongs to the queue.
    MeetingPhase phase = MeetingPhase::idle;
    // The two camera flags keep the raw scan result. The preview mask is applied only in
    // buildInputs, so log lines that read these fields directly can differ from what the state
    // machine saw.
    bool streamActive = false;
    bool physicalCameraInUse = false;
    bool physicalMicInUse = false;
    qint64 selfStreamConsumerCount = 0;
    bool meetingAppFrontmost = false;
    bool isSelfFrontmost = false;
    std::optional<CalendarEvent> nextMeeting;
    std::optional<CalendarEvent> inProgressMeeting;
    QDateTime lastNonSelfMeetingAppFrontmostAt = distantPast();
    // Set at construction and again at every published change; the stuck-state diagnostic measures
    // from it.
    QDateTime lastTransitionAt;
    QDateTime lastStuckDiagnosticAt = distantPast();
    QString lastCameraInUseAttribution;
    QDateTime lastStreamActiveAt = distantPast();
    bool activeMeetingWindowPresent = false;
    QString activeMeetingWindowTitle; // used for attribution, never logged
    QString activeMeetingWindowApplication;
    QDateTime lastActiveMeetingWindowAt = distantPast();
    bool windowDetectionAvailable = false;
    // Names the attributed meeting the user ended by hand. While it is set, the state machine will
    // not start an audio-only call for that meeting, move a call onto it or reopen it from
    // postMeeting.
    std::optional<QString> manualEndedMeetingID;
    std::optional<QDateTime> manualEndedMeetingEndsAt;
    platform::TimerHandle pollTimer;
    platform::TimerHandle firstPoll;
    platform::TimerHandle postMeetingTimer;
    std::optional<CalendarEvent> lastActiveMeeting;
    // Present from the start of a call that no calendar event could be found for until that call
    // is over; it supplies the start time, duration and session id of the announcement.
    std::optional<QDateTime> adHocSessionStartedAt;
    std::optional<QDateTime> adHocSessionEndedAt; // an unattributed call that went to postMeeting
    QList<CalendarEvent> pendingPreMeetingEvents;
    bool pendingPreMeetingEventsWereUserPicked = false;
    bool started = false;

    // Mirrors for readers on other threads.
    mutable std::mutex publishedMutex;
    MeetingPhase publishedPhase = MeetingPhase::idle;
    std::optional<CalendarEvent> publishedLastActiveMeeting;

    // Declared last: destroyed first, so the blocks it drains still see every field above.
    platform::SerialQueue queue;

    State(platform::Clock& c, std::function<qint64()> lead, Breadcrumb crumb,
          std::shared_ptr<MeetingSignalSource> source)
        : clock(c), leadMinutes(std::move(lead)), breadcrumb(std::move(crumb)),
          signalSource(std::move(source)), lastTransitionAt(c.now()),
          queue(QStringLiteral("com.kestrelon.app.MeetingStateMonitor"), c)
    {
    }

    // The queue's copy and the published copy change together here, so attribution has to go
    // through this method; a direct assignment would leave readers on other threads with the old
    // meeting.
    void setLastActiveMeeting(std::optional<CalendarEvent> event)
    {
        lastActiveMeeting = std::move(event);
        std::lock_guard lock(publishedMutex);
        publishedLastActiveMeeting = lastActiveMeeting;
    }

    void setPhase(MeetingPhase p)
    {
        phase = p;
        std::lock_guard lock(publishedMutex);
        publishedPhase = p;
    }

    // --- start ---

    void start()
    {
        if (started)
            return;
        started = true;
        if (!signalSource)
            signalSource = std::make_shared<LinuxMeetingSignals>(platform::openScreenBackend());
        startPolling();
        startFrontmostObserver();
    }

    // Ticks once right away, again after 500 ms, and from then on at the one second interval. The
    // timers are cancelled first so that a repeated call could not leave two running.
    void startPolling()
    {
        pollTimer.cancel();
        firstPoll.cancel();
        // Blocks hold a weak pointer because the state owns the queue and the timers; a strong one
        // would form a cycle and keep the state alive after the monitor is gone.
        std::weak_ptr<State> weak = weak_from_this();
        firstPoll = queue.asyncAfter(kFirstPoll, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            self->pollTimer = self->queue.repeating(kPollInterval, [weak] {
                if (auto s = weak.lock())
                    s->tick();
            });
            self->tick();
        });
        log().notice(QStringLiteral("Polling vstr + camera-in-use at 1 Hz"));
        tick();
    }

    void startFrontmostObserver()
    {
        // X11 has no activation notification we can rely on without a window manager's help: the
        // active window is read at start and then at the start of every tick.
        const FrontmostClassification front = signalSource->frontmostApplication();
        meetingAppFrontmost = front.meetingApp;
        isSelfFrontmost = front.self;
        if (front.meetingApp && !front.self)
            lastNonSelfMeetingAppFrontmostAt = clock.now();
        recompute();
    }

    // The activation handler's work, for a frontmost change seen by the tick.
    void observeFrontmost()
    {
        const FrontmostClassification front = signalSource->frontmostApplication();
        if (front.meetingApp && !front.self)
            lastNonSelfMeetingAppFrontmostAt = clock.now();
        if (front.meetingApp != meetingAppFrontmost || front.self != isSelfFrontmost) {
            meetingAppFrontmost = front.meetingApp;
            isSelfFrontmost = front.self;
            recompute();
        }
    }

    // --- tick ---

    void tick()
    {
        observeFrontmost();

        const std::vector<CameraDeviceEntry> devices = signalSource->cameraDevices();
        if (!loggedDeviceEnumerationOnce.exchange(true)) {
            for (const CameraDeviceEntry& d : devices)
                log().notice(QStringLiteral("camera device id=%1 name=%2 transport=%3")
                                 .arg(d.id)
                                 .arg(d.name.isEmpty() ? QStringLiteral("<unnamed>") : d.name, d.transport));
        }
        const CameraScanResult scan = scanCameras(devices, meetingAppFrontmost);
        const QDateTime now = clock.now();
        streamActive = scan.streamActive;
        // The stamp moves forward on each tick with an active stream and then stands still, so its
        // age is the time since the stream stopped.
        if (streamActive)
            lastStreamActiveAt = now;
        // Acts only on a change, which keeps a steady camera from writing a log line every second.
        // The attribution is kept after the camera stops, for the stuck-state diagnostic.
        if (scan.physicalCameraInUse != physicalCameraInUse) {
            physicalCameraInUse = scan.physicalCameraInUse;
            if (physicalCameraInUse) {
                lastCameraInUseAttribution = scan.attribution;
                log().notice(
                    QStringLiteral("Tier 1 cam=true attributed to device: %1").arg(scan.attribution));
            } else {
                log().notice(QStringLiteral("Tier 1 cam=false — no in-use camera device detected"));
            }
        }
        const bool mic = signalSource->anyAudioInputDeviceRunning();
        if (mic != physicalMicInUse) {
            physicalMicInUse = mic;
            log().notice(QStringLiteral("Tier 1b mic=%1").arg(flag(mic)));
        }
        if (meetingAppFrontmost && !isSelfFrontmost)
            lastNonSelfMeetingAppFrontmostAt = now;

        const MeetingWindowDetectionResult window = signalSource->detectMeetingWindow();
        // Stays true once detection has worked. A later tick without detection therefore still
        // allows a window seen earlier to be judged as gone.
        if (window.available)
            windowDetectionAvailable = true;
        if (window.present != activeMeetingWindowPresent) {
            activeMeetingWindowPresent = window.present;
            activeMeetingWindowTitle = window.title;
            activeMeetingWindowApplication = window.application;
            // Window titles name meetings and people: the log shows the application only.
            log().notice(QStringLiteral("Tier 3 windowPresent=%1 app=%2 avail=%3")
                             .arg(flag(window.present),
                                  window.application.isEmpty() ? QStringLiteral("-") : window.application,
                                  flag(window.available)));
        }
        // Refreshed while the window is there, so the grace period runs from the last tick that
        // saw it.
        if (activeMeetingWindowPresent)
            lastActiveMeetingWindowAt = now;

        // For a meeting ending at 10:00:00 the suppression lasts until the first tick after
        // 10:05:00. By then the meeting has also left its scheduled window, so forgetting the id
        // cannot reopen it.
        if (manualEndedMeetingID && manualEndedMeetingEndsAt &&
            secondsBetween(*manualEndedMeetingEndsAt, now) > kGrace) {
            log().notice(
                QStringLiteral("manual end suppression cleared for id=%1 (past calendar endsAt + grace)")
                    .arg(*manualEndedMeetingID));
            manualEndedMeetingID.reset();
            manualEndedMeetingEndsAt.reset();
        }
        recompute();
        emitStuckStateDiagnosticIfNeeded();
    }

    // --- inputs ---

    qint64 lead() const
    {
        const qint64 minutes = leadMinutes ? leadMinutes() : CalendarMonitor::storedLeadMinutes();
        return std::clamp<qint64>(minutes < 1 ? 5 : minutes, 1, CalendarMonitor::maxLeadMinutes);
    }

    // With a lead of 5 minutes, a meeting starting in 300 seconds is imminent and one in 301 is
    // not. At the start time itself the difference is 0 and the meeting stops being imminent; from
    // there isNextMeetingInProgress applies.
    bool isNextMeetingImminent(const QDateTime& now) const
    {
        if (!nextMeeting)
            return false;
        const double d = secondsBetween(now, nextMeeting->startsAt);
        return d > 0 && d <= double(lead()) * 60;
    }

    bool isNextMeetingInProgress(const QDateTime& now) const
    {
        return inProgressMeeting && inProgressMeeting->startsAt <= now &&
               now <= inProgressMeeting->endsAt.addSecs(qint64(kGrace));
    }

    // Takes a snapshot of the fields with one reading of the clock, so every age the state machine
    // works out refers to the same instant.
    MeetingStateInputs buildInputs() const
    {
        MeetingStateInputs in;
        in.now = clock.now();
        // Our own previews must not hide another program's reading: the mask is for signals that
        // cannot leave our reading out.
        const bool masked =
            selfStreamConsumerCount > 0 && (!signalSource || signalSource->camerasIncludeOwnReading());
        in.streamActive = streamActive && !masked;
        in.physicalCameraInUse = physicalCameraInUse && !masked;
        in.meetingAppFrontmost = meetingAppFrontmost;
        in.isSelfFrontmost = isSelfFrontmost;
        if (lastActiveMeeting) {
            in.lastActiveMeetingEndsAt = lastActiveMeeting->endsAt;
            in.lastActiveMeetingID = lastActiveMeeting->id;
        }
        in.lastNonSelfMeetingAppFrontmostAt = lastNonSelfMeetingAppFrontmostAt;
        in.nextMeetingImminent = isNextMeetingImminent(in.now);
        in.nextMeetingInProgress = isNextMeetingInProgress(in.now);
        in.activeMeetingWindowPresent = activeMeetingWindowPresent;
        in.lastActiveMeetingWindowAt = lastActiveMeetingWindowAt;
        in.windowDetectionAvailable = windowDetectionAvailable;
        in.lastStreamActiveAt = lastStreamActiveAt;
        in.manualEndedMeetingID = manualEndedMeetingID;
        if (inProgressMeeting)
            in.inProgressMeetingID = inProgressMeeting->id;
        in.physicalMicInUse = physicalMicInUse;
        return in;
    }

    // --- transitions ---

    void recompute()
    {
        for (int applied = 1; applied <= kRecomputeCap; ++applied) {
            const MeetingStateInputs inputs = buildInputs();
            const std::optional<Transition> t = MeetingStateMachine::evaluate(phase, inputs);
            if (!t)
                return;
            applyTransition(*t, inputs);
            if (applied == kRecomputeCap)
                log().error(QStringLiteral("recompute safety cap hit — possible transition loop, phase=%1")
                                .arg(rawValue(phase)));
        }
    }

    // Picks a pending event only when the choice is clear. Events count from 300 seconds before
    // their start to 300 after their end. A single one is taken as it is; among several, the
    // meeting window's title has to contain exactly one event's title.
    std::optional<CalendarEvent> bestPendingEventForAttribution(const QDateTime& now) const
    {
        QList<CalendarEvent> candidates;
        for (const CalendarEvent& e : pendingPreMeetingEvents)
            if (e.startsAt.addSecs(-qint64(kGrace)) <= now && now <= e.endsAt.addSecs(qint64(kGrace)))
                candidates << e;
        if (candidates.isEmpty())
            return std::nullopt;
        if (candidates.size() == 1)
            return candidates.front();
        if (activeMeetingWindowTitle.isEmpty())
            return std::nullopt;
        const QString window = activeMeetingWindowTitle.trimmed().toLower();
        std::optional<CalendarEvent> kept;
        int matches = 0;
        for (const CalendarEvent& e : candidates) {
            const QString title = e.title.trimmed().toLower();
            // Titles under four characters are ignored because they turn up by chance inside
            // longer words. An event "Sync" matches a window titled "Weekly sync"; if an event
            // "Weekly" is pending too, both match and neither is chosen.
            if (title.size() >= 4 && window.contains(title)) {
                kept = e;
                ++matches;
            }
        }
        if (matches != 1)
            return std::nullopt;
        FeatureCounterStore::shared().incrementRaw(QStringLiteral("meeting_attribution_via_window_title"));
        return kept;
    }

    // Carries out one transition: attribution first, then the phase, the log and counters, the
    // hold timer, the clean-up of a finished call and finally the announcement. The inputs are the
    // snapshot the decision was made on, so what is logged matches the reason for the change even
    // though the fields are being altered here.
    void applyTransition(Transition t, const MeetingStateInputs& inputs)
    {
        const MeetingPhase previous = phase;
        const QDateTime now = inputs.now;
        const bool cameraJoin =
            t == Transition::t2IdleToForeground || t == Transition::t3PreMeetingToForeground;
        const bool audioJoin = t == Transition::t2bIdleToForegroundAudioOnly ||
                               t == Transition::t3bPreMeetingToForegroundAudioOnly;
        if (cameraJoin || audioJoin) {
            // A camera join prefers the upcoming meeting, which suits someone arriving early while
            // another event is still running. An audio-only join is allowed only during a meeting
            // in progress, so that one comes first.
            std::optional<CalendarEvent> candidate =
                cameraJoin ? (nextMeeting ? nextMeeting : inProgressMeeting)
                           : (inProgressMeeting ? inProgressMeeting : nextMeeting);
            if (candidate) {
                setLastActiveMeeting(candidate);
            } else if (auto pending = bestPendingEventForAttribution(now)) {
                setLastActiveMeeting(pending);
                FeatureCounterStore::shared().incrementRaw(QStringLiteral("meeting_attribution_via_pending"));
                log().notice(QStringLiteral("attribution via pending event %1 user_picked=%2")
                                 .arg(pending->id, flag(pendingPreMeetingEventsWereUserPicked)));
            } else {
                FeatureCounterStore::shared().incrementRaw(QStringLiteral("meeting_attribution_missing"));
            }
            // An old stamp would end this call through T7e at once, as soon as it is more than 90
            // seconds old. With the stamp at never, that rule stays off until a stream has been
            // seen.
            if (audioJoin)
                lastStreamActiveAt = distantPast();
            // A start that is already recorded is kept, so a further join does not shorten the
            // session or change its id.
            if (!lastActiveMeeting && !adHocSessionStartedAt)
                adHocSessionStartedAt = now;
        }

        // Asks the snapshot rather than the fields. The move has to happen before the next
        // evaluation: with the old attribution the foreground rules would see the same takeover
        // and end the call again.
        if (t == Transition::t9PostMeetingToForeground && inputs.nextMeetingTookOver() && inProgressMeeting) {
            log().notice(QStringLiteral("attribution moves to in-progress event %1 (previous one ended)")
                             .arg(inProgressMeeting->id));
            setLastActiveMeeting(inProgressMeeting);
        }
        setPhase(transition::to(t));

        // An infinite age cannot be converted to an integer, so never is reported as 3600, the
        // same as the cap: 75.4 gives 75 and 7200 gives 3600.
        const double sinceFront = inputs.secondsSinceLastMeetingFront();
        const qint64 secsSinceFront = qIsInf(sinceFront) ? 3600 : qint64(std::min(sinceFront, 3600.0));
        log().notice(QStringLiteral("Meeting state → %1 [%2: %3] vstr=%4 cam=%5 front=%6 self_front=%7 "
                                    "secsSinceMeetingFront=%8")
                         .arg(rawValue(phase), transition::rawValue(t), transition::debugReason(t),
                              flag(inputs.streamActive), flag(inputs.physicalCameraInUse),
                              flag(inputs.meetingAppFrontmost), flag(inputs.isSelfFrontmost))
                         .arg(secsSinceFront));
        const bool inScheduledWindow = inputs.inScheduledMeetingWindow();
        breadcrumb(
            QStringLiteral("meeting.state"),
            QStringLiteral("%1: %2 → %3").arg(transition::rawValue(t), rawValue(previous), rawValue(phase)),
            QVariantMap{{QStringLiteral("transition"), transition::rawValue(t)},
                        {QStringLiteral("from"), rawValue(previous)},
                        {QStringLiteral("to"), rawValue(phase)},
                        {QStringLiteral("reason"), transition::debugReason(t)},
                        {QStringLiteral("vstr"), inputs.streamActive},
                        {QStringLiteral("cam"), inputs.physicalCameraInUse},
                        {QStringLiteral("front"), inputs.meetingAppFrontmost},
                        {QStringLiteral("self_front"), inputs.isSelfFrontmost},
                        {QStringLiteral("secs_since_meeting_front"), secsSinceFront},
                        {QStringLiteral("in_scheduled_window"), inScheduledWindow}});
        FeatureCounterStore::shared().incrementRaw(transition::featureCounter(t));

        // Entering postMeeting starts the hold, and any transition out of it cancels the timer, so
        // that an old hold cannot close a call that has resumed.
        if (phase == MeetingPhase::postMeeting) {
            schedulePostMeetingHold();
        } else if (previous == MeetingPhase::postMeeting) {
            postMeetingTimer.cancel();
            postMeetingTimer = {};
        }

        // An unattributed call that ends through postMeeting (its window closed) ended there.
        if (phase == MeetingPhase::postMeeting && previous != MeetingPhase::postMeeting &&
            !lastActiveMeeting && adHocSessionStartedAt)
            adHocSessionEndedAt = now;

        // Meeting fully over. A manual end of an ad-hoc call ends its session too: otherwise the
        // next unattributed call would carry this one's start, duration and session id.
        if (t == Transition::t8PostMeetingToIdleHoldExpired || t == Transition::t7cAdHocAbandonedToIdle ||
            t == Transition::t10bManualEndAdHoc) {
            // Has to be read before the next line clears the attribution; afterwards every
            // finished meeting would look like an ad-hoc call and be announced as one.
            const bool unattributed = !lastActiveMeeting;
            setLastActiveMeeting(std::nullopt);
            // Clearing the stamp keeps the stream of this call from counting as a stopped stream
            // in the next one.
            lastStreamActiveAt = distantPast();
            if (adHocSessionStartedAt && unattributed) {
                // A call that went through postMeeting (its window closed) ended there, not at the
                // end of the hold or at a later manual end.
                announceAdHocCallEnded(*adHocSessionStartedAt, adHocSessionEndedAt.value_or(now));
            }
            adHocSessionStartedAt.reset();
            adHocSessionEndedAt.reset();
        }
        publishCurrentState();
    }

    // The id is built from the start in whole seconds, so it does not depend on when the call
    // ends. A call from 10:00:00 to 10:12:30 is reported with a duration of 750.
    void announceAdHocCallEnded(const QDateTime& start, const QDateTime& end)
    {
        const double duration = secondsBetween(start, end);
        const QString sessionID = QStringLiteral("adhoc-%1").arg(start.toSecsSinceEpoch());
        log().notice(QStringLiteral("ad-hoc call ended — duration=%1s sessionID=%2")
                         .arg(qint64(duration))
                         .arg(sessionID));
        const QVariantMap info{{QStringLiteral("duration"), duration},
                               {QStringLiteral("sessionID"), sessionID},
                               {QStringLiteral("startedAt"), start}};
        // The values are captured by copy, because the block runs on the main queue after this
        // method has returned and the session fields have been reset.
        platform::MainQueue::async(
            [info] { platform::NotificationCenter::defaultCenter().post(kestrelonAdHocCallEnded, info); });
    }

    // Keeps the phase at postMeeting for 30 seconds, during which T9 can still reopen the meeting.
    // Calling it again cancels the earlier timer, so the hold counts from the latest call.
    void schedulePostMeetingHold()
    {
        postMeetingTimer.cancel();
        std::weak_ptr<State> weak = weak_from_this();
        postMeetingTimer = queue.asyncAfter(kPostMeetingHold, [weak] {
            // The phase is checked again when the timer fires, so a block that runs after the
            // phase has moved on does nothing.
            auto self = weak.lock();
            if (!self || self->phase != MeetingPhase::postMeeting)
                return;
            // T8 is applied directly because evaluate does not return it: the state machine knows
            // nothing of the hold. The recompute that follows lets a meeting that is already
            // imminent or under way be picked up from idle without waiting for the next tick.
            self->applyTransition(Transition::t8PostMeetingToIdleHoldExpired, self->buildInputs());
            self->recompute();
        });
    }

    // Restarts the stuck-state timing as well, so the first diagnostic for the new phase comes no
    // sooner than 10 seconds from here.
    void publishCurrentState()
    {
        lastTransitionAt = clock.now();
        lastStuckDiagnosticAt = distantPast();
        log().notice(QStringLiteral("Meeting state → %1 (vstr=%2 cam=%3 front=%4)")
                         .arg(rawValue(phase), flag(streamActive), flag(physicalCameraInUse),
                              flag(meetingAppFrontmost)));
        // Phase and meeting are copied on the queue. Reading the fields from the main queue would
        // race with the tick and could pair this phase with a later meeting.
        const MeetingPhase captured = phase;
        // The meeting as it was attributed at this change: the reader handles the phase change
        // later, when the attribution may have moved on (back-to-back meetings).
        const QVariant meeting = lastActiveMeeting ? QVariant::fromValue(*lastActiveMeeting) : QVariant();
        platform::MainQueue::async([captured, meeting] {
            platform::NotificationCenter::defaultCenter().post(
                kestrelonMeetingStateChanged,
                QVariantMap{{QStringLiteral("active"), captured != MeetingPhase::idle},
                            {QStringLiteral("phase"), rawValue(captured)},
                            {QStringLiteral("meeting"), meeting}});
        });
    }

    // Logs the signals behind a phase that has lasted at least 10 seconds, and then at most once
    // every 10 seconds, although it is asked on each tick. Idle is left out, being the normal
    // resting state.
    void emitStuckStateDiagnosticIfNeeded()
    {
        const QDateTime now = clock.now();
        if (phase == MeetingPhase::idle || secondsBetween(lastTransitionAt, now) < 10 ||
            (!isNever(lastStuckDiagnosticAt) && secondsBetween(lastStuckDiagnosticAt, now) < 10))
            return;
        lastStuckDiagnosticAt = now;
        const bool nonSelfRecent = !isNever(lastNonSelfMeetingAppFrontmostAt) &&
                                   secondsBetween(lastNonSelfMeetingAppFrontmostAt, now) <= 60;
        const bool inWindow = lastActiveMeeting && now <= lastActiveMeeting->endsAt.addSecs(qint64(kGrace));
        // A window that has not been seen is logged as -1, which cannot be mistaken for an age of
        // 0 seconds.
        const qint64 secsSinceWindow =
            isNever(lastActiveMeetingWindowAt) ? -1 : qint64(secondsBetween(lastActiveMeetingWindowAt, now));
        log().notice(
            QStringLiteral("[stuck-state] phase=%1 secsStuck=%2 vstr=%3 cam=%4 meetingFront=%5 selfFront=%6 "
                           "realMeetingFront=%7 nonSelfFrontmostRecent=%8 inScheduledWindow=%9 ")
                .arg(rawValue(phase))
                .arg(qint64(secondsBetween(lastTransitionAt, now)))
                .arg(flag(streamActive), flag(physicalCameraInUse), flag(meetingAppFrontmost),
                     flag(isSelfFrontmost), flag(meetingAppFrontmost && !isSelfFrontmost),
                     flag(nonSelfRecent), flag(inWindow)) +
            QStringLiteral("winPresent=%1 winAvail=%2 secsSinceWindow=%3 lastCamAttribution=%4")
                .arg(flag(activeMeetingWindowPresent), flag(windowDetectionAvailable))
                .arg(secsSinceWindow)
                .arg(lastCameraInUseAttribution));
    }

    // --- entry points (on the queue) ---

    void calendarSnapshot(std::optional<CalendarEvent> next, std::optional<CalendarEvent> inProgress)
    {
        // Reduces an event to an optional id, so that two absent events compare as equal while an
        // event appearing or vanishing counts as a change.
        const auto id = [](const std::optional<CalendarEvent>& e) {
            return e ? std::optional<QString>(e->id) : std::nullopt;
        };
        if (id(next) == id(nextMeeting) && id(inProgress) == id(inProgressMeeting))
            return;
        nextMeeting = std::move(next);
        inProgressMeeting = std::move(inProgress);
        recompute();
    }

    // The user-picked mark survives a later automatic update only if that update holds exactly one
    // event. After a pick, an automatic list of one keeps the mark, while an empty list or a list
    // of two clears it.
    void pendingEvents(QList<CalendarEvent> events, bool userPicked)
    {
        if (userPicked)
            pendingPreMeetingEventsWereUserPicked = true;
        else if (!(events.size() == 1 && pendingPreMeetingEventsWereUserPicked))
            pendingPreMeetingEventsWereUserPicked = false;
        pendingPreMeetingEvents = std::move(events);
        // The pending list may arrive after the call has begun. A running call without a meeting
        // gets one now; an existing attribution is not replaced, and a call already in postMeeting
        // is left as it is.
        if (!lastActiveMeeting && (phase == MeetingPhase::background || phase == MeetingPhase::foreground)) {
            if (auto event = bestPendingEventForAttribution(clock.now())) {
                setLastActiveMeeting(event);
                log().notice(QStringLiteral("retroactive attribution to pending event %1").arg(event->id));
                FeatureCounterStore::shared().incrementRaw(QStringLiteral("meeting_attribution_retroactive"));
            }
        }
    }

    // Ignored in idle and preMeeting, where no call is running. For an attributed meeting the
    // suppression is set before buildInputs is called, so that this snapshot and later ones carry
    // the ended id; otherwise signals that are still live could reopen the meeting straight away.
    void manualEnd()
    {
        if (phase != MeetingPhase::background && phase != MeetingPhase::foreground &&
            phase != MeetingPhase::postMeeting)
            return;
        if (lastActiveMeeting) {
            manualEndedMeetingID = lastActiveMeeting->id;
            manualEndedMeetingEndsAt = lastActiveMeeting->endsAt;
            log().notice(QStringLiteral("manual end suppression set for meeting id=%1 (endsAt=%2)")
                             .arg(lastActiveMeeting->id, lastActiveMeeting->endsAt.toString(Qt::ISODate)));
        }
        // The manual transitions are applied directly, since evaluate does not return them. T10b
        // also clears the ad-hoc session, while T10a leaves the attribution in place for the rules
        // that compare it with the ended id.
        applyTransition(lastActiveMeeting ? Transition::t10aManualEndCalendar
                                          : Transition::t10bManualEndAdHoc,
                        buildInputs());
    }
};

MeetingStateMonitor::MeetingStateMonitor() : MeetingStateMonitor(Dependencies{}) {}

// Missing dependencies fall back to the system clock and the crash reporter's breadcrumb. A
// missing signal source is left empty until start creates one.
MeetingStateMonitor::MeetingStateMonitor(Dependencies d)
    : m_state(std::make_shared<State>(
          d.clock ? *d.clock : platform::Clock::system(), std::move(d.leadMinutes),
          d.breadcrumb ? std::move(d.breadcrumb) : Breadcrumb(reporterBreadcrumb), std::move(d.signalSource)))
{
}

MeetingStateMonitor::~MeetingStateMonitor()
{
    State* s = m_state.get();
    // Runs synchronously, so the raw pointer stays valid for the whole block and the destructor
    // does not go on until timers and signal source are dealt with.
    s->queue.sync([s] {
        s->pollTimer.cancel();
        s->firstPoll.cancel();
        s->postMeetingTimer.cancel();
        s->signalSource.reset(); // its connections belong to the queue's thread
    });
}

// Returns at once; the work happens later on the queue. If the monitor is destroyed first, the
// weak pointer no longer locks and the block does nothing. The other asynchronous methods below
// follow the same pattern.
void MeetingStateMonitor::start()
{
    std::weak_ptr<State> weak = m_state;
    m_state->queue.async([weak] {
        if (auto s = weak.lock())
            s->start();
    });
}

void MeetingStateMonitor::setCalendarSnapshot(std::optional<CalendarEvent> next,
                                              std::optional<CalendarEvent> inProgress)
{
    std::weak_ptr<State> weak = m_state;
    // The lambda is mutable so that the captured events can be moved on into the state rather than
    // copied a second time.
    m_state->queue.async([weak, next = std::move(next), inProgress = std::move(inProgress)]() mutable {
        if (auto s = weak.lock())
            s->calendarSnapshot(std::move(next), std::move(inProgress));
    });
}

void MeetingStateMonitor::setPendingPreMeetingEvents(QList<CalendarEvent> events, bool userPicked)
{
    std::weak_ptr<State> weak = m_state;
    m_state->queue.async([weak, events = std::move(events), userPicked]() mutable {
        if (auto s = weak.lock())
            s->pendingEvents(std::move(events), userPicked);
    });
}

void MeetingStateMonitor::endMeetingManually()
{
    std::weak_ptr<State> weak = m_state;
    m_state->queue.async([weak] {
        if (auto s = weak.lock())
            s->manualEnd();
    });
}

// Counts previews in this process that read our own camera. Each call needs a matching decrement:
// a count left above 0 would keep both camera signals masked for sources that include our own
// reading.
void MeetingStateMonitor::incrementSelfStreamConsumer()
{
    std::weak_ptr<State> weak = m_state;
    m_state->queue.async([weak] {
        if (auto s = weak.lock()) {
            ++s->selfStreamConsumerCount;
            log().notice(
                QStringLiteral("selfStreamConsumerCount → %1 (incremented)").arg(s->selfStreamConsumerCount));
        }
    });
}

void MeetingStateMonitor::decrementSelfStreamConsumer()
{
    std::weak_ptr<State> weak = m_state;
    m_state->queue.async([weak] {
        if (auto s = weak.lock()) {
            // Stops at 0 so that a surplus decrement is harmless. At -1 the next increment would
            // only reach 0, and a preview that is really showing would not be masked.
            s->selfStreamConsumerCount = std::max<qint64>(0, s->selfStreamConsumerCount - 1);
            log().notice(
                QStringLiteral("selfStreamConsumerCount → %1 (decremented)").arg(s->selfStreamConsumerCount));
        }
    });
}

// Returns a copy made under the lock, which stays valid whatever the queue does next. This and
// phase lock separately, so a change can fall between two calls; the posted notification carries
// phase and meeting together.
std::optional<CalendarEvent> MeetingStateMonitor::lastActiveMeeting() const
{
    std::lock_guard lock(m_state->publishedMutex);
    return m_state->publishedLastActiveMeeting;
}

MeetingPhase MeetingStateMonitor::phase() const
{
    std::lock_guard lock(m_state->publishedMutex);
    return m_state->publishedPhase;
}

// Queues an empty block and waits for it, so work handed over before this call has been carried
// out when it returns. Timers that are not yet due are not waited for.
void MeetingStateMonitor::waitForQueue() const
{
    m_state->queue.sync([] {});
}
