// What the meeting phase, the menus and the control pill do with the briefing and the recap, and
// the diagnostic window the menu opens (its library sits above the shell: main() fills the hook).
#include "AppDelegate.h"
#include "BriefingAvailabilityStore.h"
#include "BriefingContextBuilder.h"
#include "BriefingPreference.h"
#include "BriefingWindowController.h"
#include "CalendarProvider.h"
#include "FeatureCounterStore.h"
#include "MSGraphTokenStore.h"
#include "MeetingPreference.h"
#include "MeetingStateMonitor.h"
#include "RecapAvailabilityStore.h"
#include "SpeechMetricsService.h"
#include "TranscriptStore.h"
#include "WrapUpWindowController.h"
#include "core/Clock.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"
#include "panels/FrontWindow.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <limits>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));

constexpr double kAdHocMinimumSeconds = 60;
constexpr qsizetype kAdHocMinimumCharacters = 100;

} // namespace

void AppDelegate::setPendingMeetingEvents(std::optional<CalendarEvent> next, QList<CalendarEvent> nextEvents)
{
    m_pendingMeetingEvent = std::move(next);
    m_pendingMeetingEvents = std::move(nextEvents);
    applyBriefingForPhase(m_meetingMonitor->phase());
}

void AppDelegate::applyBriefingForPhase(MeetingPhase phase)
{
    if ((phase == MeetingPhase::preMeeting || phase == MeetingPhase::postMeeting) &&
        MeetingPreference::preMeetingBriefing()) {
        QList<CalendarEvent> events = m_pendingMeetingEvents;
        if (events.isEmpty() && m_pendingMeetingEvent)
            events << *m_pendingMeetingEvent;
        // After a meeting the briefing is for the next one: the meeting that just ended (the
        // calendar may still list it as running) has its recap instead.
        if (phase == MeetingPhase::postMeeting) {
            const std::optional<CalendarEvent> ended = attributedMeeting();
            const QDateTime now = clock().now();
            events.removeIf([&](const CalendarEvent& event) {
                return (ended && event.id == ended->id) || event.endsAt <= now;
            });
        }
        for (const CalendarEvent& event : events)
            BriefingAvailabilityStore::shared().markAvailable(event);
        if (phase == MeetingPhase::preMeeting && events.isEmpty())
            logger.notice(QStringLiteral(
                "briefing: .preMeeting entered but no calendar event attached — pref/event missing"));
        return;
    }
    BriefingAvailabilityStore::shared().clearForPhaseExit();
    m_briefingController->handlePhaseChange(phase);
}

void AppDelegate::applyWrapUpForPhase(MeetingPhase phase)
{
    if (phase != MeetingPhase::postMeeting)
        return;
    if (!MeetingPreference::postMeetingWrapUp()) {
        logger.notice(QStringLiteral("recap: skipped — postMeetingWrapUp pref is off"));
        return;
    }
    const std::optional<CalendarEvent> meeting = attributedMeeting();
    if (!meeting) {
        logger.notice(QStringLiteral("recap: skipped — no last active meeting (no calendar event associated "
                                     "with this meeting; check calendar pref + connection)"));
        FeatureCounterStore::shared().incrementRaw(QStringLiteral("recap_skipped_no_attribution"));
        return;
    }
    // Titles stay out of the log: the event id names the meeting.
    logger.notice(QStringLiteral("recap: marking available for event %1").arg(meeting->id));
    if (MeetingPreference::transcriptionEnabled()) {
        TranscriptStore::shared().flushPendingAsFinal(clock().now());
        m_speechMetricsAnalyzer->computeNow();
    }
    RecapAvailabilityStore::shared().markAvailable(*meeting);
    rememberRecapTranscript(meeting->id);
    if (MeetingPreference::transcriptionEnabled()) {
        logger.notice(QStringLiteral("[Whisper refinement] transcription is enabled — kicking off refinement "
                                     "for event %1")
                          .arg(meeting->id));
        kickOffWhisperRefinement(*meeting);
    } else {
        logger.notice(QStringLiteral("[Whisper refinement] transcription is DISABLED — skipping kickoff for "
                                     "event %1")
                          .arg(meeting->id));
    }
}

void AppDelegate::rememberRecapTranscript(const QString& eventID)
{
    // A recap opened once the next meeting has begun must not read that meeting's words.
    std::erase_if(m_recapTranscripts, [&](const auto& entry) { return entry.first == eventID; });
    WrapUpWindowController::Services::RecapTranscript transcript;
    transcript.generation = TranscriptStore::shared().generation();
    transcript.segments = TranscriptStore::shared().recentOf(transcript.generation, false).value_or(
        std::vector<TranscriptSegment>());
    m_recapTranscripts.emplace_back(eventID, std::move(transcript));
    if (m_recapTranscripts.size() > 8)
        m_recapTranscripts.erase(m_recapTranscripts.begin());
}

void AppDelegate::handleAdHocCallEnded(const platform::Notification& notification)
{
    if (!MeetingPreference::postMeetingWrapUp()) {
        logger.notice(QStringLiteral("recap: ad-hoc end skipped — postMeetingWrapUp pref is off"));
        return;
    }
    const QVariant duration = notification.userInfo.value(QStringLiteral("duration"));
    const QVariant startedAt = notification.userInfo.value(QStringLiteral("startedAt"));
    const QVariant sessionID = notification.userInfo.value(QStringLiteral("sessionID"));
    if (duration.typeId() != QMetaType::Double || startedAt.typeId() != QMetaType::QDateTime ||
        sessionID.typeId() != QMetaType::QString)
        return;
    const double seconds = duration.toDouble();
    const qsizetype characters =
        TranscriptStore::shared().text(std::numeric_limits<double>::max(), true).size();
    if (!(seconds >= kAdHocMinimumSeconds) || characters < kAdHocMinimumCharacters) {
        logger.notice(
            QStringLiteral("recap: ad-hoc end below threshold — duration=%1s chars=%2 (need >=%3s + "
                           ">=%4 chars)")
                .arg(qint64(seconds))
                .arg(characters)
                .arg(qint64(kAdHocMinimumSeconds))
                .arg(kAdHocMinimumCharacters));
        return;
    }
    CalendarEvent event;
    event.id = sessionID.toString();
    event.title = QStringLiteral("Untitled call");
    event.startsAt = startedAt.toDateTime();
    event.endsAt = clock().now();
    logger.notice(QStringLiteral("recap: marking available for ad-hoc call sessionID=%1 duration=%2s "
                                 "transcript=%3chars")
                      .arg(event.id)
                      .arg(qint64(seconds))
                      .arg(characters));
    RecapAvailabilityStore::shared().markAvailable(event);
    rememberRecapTranscript(event.id);
    if (MeetingPreference::transcriptionEnabled()) {
        TranscriptStore::shared().flushPendingAsFinal(clock().now());
        m_speechMetricsAnalyzer->computeNow();
        kickOffWhisperRefinement(event);
    }
}

void AppDelegate::openBriefingNow(const std::optional<CalendarEvent>& event)
{
    std::optional<CalendarEvent> target = event;
    if (!target && !BriefingAvailabilityStore::shared().currentEvents().isEmpty())
        target = BriefingAvailabilityStore::shared().currentEvents().first();
    if (!target) {
        logger.notice(QStringLiteral("briefing: openBriefingNow called with no current event — no-op"));
        return;
    }
    logger.notice(QStringLiteral("briefing: opening for event %1").arg(target->id));
    m_meetingMonitor->setPendingPreMeetingEvents({*target}, true);
    if (!BriefingPreference::aiBriefingEnabled()) {
        triggerDenseBriefing(*target);
        return;
    }
    // Without a key nothing can be drafted: the calendar's own briefing, saying why.
    if (const QString reason = BriefingWindowController::aiDraftUnavailableReason(); !reason.isEmpty()) {
        logger.notice(
            QStringLiteral("briefing: no AI key for the chosen provider — calendar briefing instead"));
        triggerDenseBriefing(*target, reason);
        return;
    }
    m_briefingController->showBriefing(*target);
}

void AppDelegate::triggerDenseBriefing(const CalendarEvent& event, const QString& notice)
{
    QPointer<AppDelegate> self(this);
    const std::shared_ptr<CalendarProvider> provider = m_calendarProvider;
    const QDateTime now = clock().now();
    // The calendar query and the keychain read block: off the main thread, back with the context.
    // Whether the delegate still exists is asked on the main thread only.
    platform::runDetached([self, provider, event, now, notice] {
        const QDateTime from = now.addSecs(-7'776'000);
        const QDateTime to = std::max(now, event.endsAt).addSecs(86'400);
        QList<CalendarEvent> history;
        if (provider) {
            const CalendarEventsResult result = provider->events(from, to);
            if (result.ok())
                history = result.events;
            else
                logger.notice(QStringLiteral("Dense briefing: history fetch failed (%1) — falling back to "
                                             "no-history briefing")
                                  .arg(result.error->loggedDescription()));
        }
        const std::optional<MSGraphTokenBundle> bundle = MSGraphTokenStore::load();
        const QString userEmail = bundle ? bundle->account.email : QString();
        BriefingContext context = BriefingContextBuilder::build(event, userEmail, history, now);
        platform::MainQueue::async([self, context = std::move(context), notice] {
            if (self)
                self->m_briefingController->showDenseBriefing(context, notice);
        });
    });
}

void AppDelegate::openRecapNow()
{
    const std::optional<CalendarEvent> event = RecapAvailabilityStore::shared().currentEvent();
    if (!event) {
        logger.notice(QStringLiteral("recap: openRecapNow called with no current event — no-op"));
        showNoRecapNotice();
        return;
    }
    logger.notice(QStringLiteral("recap: opening for event %1").arg(event->id));
    m_wrapUp->showWrapUp(*event);
    RecapAvailabilityStore::shared().consume();
}

// A menu item that does nothing looks broken: say why there is nothing to open.
void AppDelegate::showNoRecapNotice()
{
    const QString name = QStringLiteral("noRecapNotice");
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == name) {
            platform::panels::FrontWindow::present(window);
            return;
        }
    auto* notice = new QMessageBox(QMessageBox::Information, QStringLiteral("Recap last meeting"),
                                   QStringLiteral("No meeting to recap yet."), QMessageBox::Ok);
    notice->setInformativeText(QStringLiteral("The recap of a meeting is ready here once the meeting ends."));
    notice->setObjectName(name);
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setModal(false);
    platform::panels::FrontWindow::present(notice);
}

namespace {

// A warning that stays until the user closes it; plain text, since it names paths as they are.
// In front of the panels; one that `staysInFront` also while another program is active.
QMessageBox* showWarning(const QString& name, const QString& title, const QString& text,
                         bool staysInFront = false)
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == name)
            window->close();
    auto* notice = new QMessageBox(QMessageBox::Warning, title, QString(), QMessageBox::Ok);
    notice->setTextFormat(Qt::PlainText);
    notice->setText(text);
    notice->setObjectName(name);
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setModal(false);
    if (staysInFront)
        platform::panels::FrontWindow::setStaysInFrontOfOtherPrograms(notice);
    platform::panels::FrontWindow::present(notice);
    return notice;
}

} // namespace

// The sign-in came back from the browser but did not take: the user is told here, where the link
// brought them, not only in the log.
void AppDelegate::showSignInFailedNotice(const QString& text)
{
    showWarning(QStringLiteral("signInFailedNotice"), QStringLiteral("Sign-in not completed"), text);
}

// A launch that ends before it runs: the user who started it sees why, then the process ends with
// status 1.
void AppDelegate::endLaunchWithNotice(const QString& text)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
        return;
    }
    // The instance that did not answer may hold a window in front of other programs (Set-up): the
    // notice stands in front of it.
    QMessageBox* notice =
        showWarning(QStringLiteral("launchFailedNotice"), QStringLiteral("Kestrelon"), text, true);
    QObject::connect(notice, &QMessageBox::finished, QCoreApplication::instance(),
                     [] { QCoreApplication::exit(1); });
}

void AppDelegate::openDiagnosticWindowFromMenu()
{
    if (showDiagnosticWithFreshResults)
        showDiagnosticWithFreshResults();
}
