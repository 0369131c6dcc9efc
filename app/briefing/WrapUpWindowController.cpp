#include "WrapUpWindowController.h"

#include "ActionItemSender.h"
#include "ActionItemStore.h"
#include "BriefingPreference.h"
#include "FeatureCounterStore.h"
#include "FeedbackStore.h"
#include "LocalAIModelPreference.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "SentimentStore.h"
#include "TranscriptStore.h"
#include "WrapUpComposer.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QUrl>

namespace {

const platform::Logger wrapUpLogger(QStringLiteral("com.kestrelon.app"), QStringLiteral("WrapUpWindow"));

void count(const QString& name)
{
    FeatureCounterStore::shared().incrementRaw(name);
}

void post(const QString& name)
{
    platform::NotificationCenter::defaultCenter().post(name);
}

struct OperationTexts
{
    QString idleTitle, runningTitle, cloudStatus, localStatus, successStatus, successCounter, localCounter,
        localFailure, name, checkName, localName;
    qint64 maxTokens;
    float temperature;
};

const OperationTexts polishTexts{
    QStringLiteral("Polish with AI →"),
    QStringLiteral("Polishing…"),
    QStringLiteral("Polishing…"),
    QStringLiteral("Polishing (local AI)…"),
    QStringLiteral("Polished — review and send when ready. Revert to restore your notes."),
    QStringLiteral("wrap_up_polish"),
    QStringLiteral("wrap_up_polish_local_fires"),
    QStringLiteral(
        "On-device AI couldn't finish polishing. Try again, or switch providers in the dashboard."),
    QStringLiteral("polish"),
    QStringLiteral("local polish"),
    QStringLiteral("local polish"),
    384,
    0.3f,
};

const OperationTexts draftTexts{
    QStringLiteral("Draft from transcript →"),
    QStringLiteral("Drafting…"),
    QStringLiteral("Drafting from transcript…"),
    QStringLiteral("Drafting from transcript (local AI)…"),
    QStringLiteral("AI draft ready — review and send when ready. Revert to restore your notes."),
    QStringLiteral("wrap_up_draft_from_transcript"),
    QStringLiteral("wrap_up_draft_local_fires"),
    QStringLiteral(
        "On-device AI couldn't finish the draft. Try again, or switch providers in the dashboard."),
    QStringLiteral("draft-from-transcript"),
    QStringLiteral("local draft"),
    QStringLiteral("local draft"),
    512,
    0.4f,
};

const QString emptyReplyStatus =
    QStringLiteral("The AI sent back an empty reply — your notes are unchanged. Try again.");

QString elapsedText(qint64 e)
{
    if (e < 60)
        return QStringLiteral("%1s elapsed").arg(e);
    return QStringLiteral("%1m %2s elapsed").arg(e / 60).arg(e % 60);
}

} // namespace

// One AI request. `running` is true until it ends one way or another; a request that was
// cancelled while running has already put the notes back and ignores whatever arrives later.
struct WrapUpWindowController::Request
{
    Operation operation;
    QPointer<WrapUpWindow> win;
    AIStream stream;
    bool running = true;
    bool cancelled = false;
    QString accumulated;
};

WrapUpWindowController::WrapUpWindowController() : WrapUpWindowController(Services()) {}

WrapUpWindowController::WrapUpWindowController(Services services) : m_services(std::move(services))
{
    if (!m_services.transcript)
        m_services.transcript = &TranscriptStore::shared();
    if (!m_services.actionItems)
        m_services.actionItems = &ActionItemStore::shared();
    if (!m_services.sentiment)
        m_services.sentiment = &SentimentTimelineStore::shared();
    if (!m_services.clock)
        m_services.clock = &platform::Clock::system();
    if (!m_services.llama)
        m_services.llama = &MLSupervisor::llama();
    if (!m_services.refinementInFlightEventID)
        m_services.refinementInFlightEventID = [] { return std::optional<QString>(); };
    if (!m_services.refinementUnavailableReason)
        m_services.refinementUnavailableReason = [](const QString&) { return std::optional<QString>(); };
}

WrapUpWindowController::~WrapUpWindowController()
{
    if (m_polishTask && m_polishTask->running) {
        m_polishTask->cancelled = true;
        m_polishTask->stream.cancel();
    }
    m_whisperElapsedTimer.cancel();
}

bool WrapUpWindowController::transcriptionEnabled() const
{
    return MeetingPreference::transcriptionEnabled();
}

std::vector<TranscriptSegment> WrapUpWindowController::ownFinalSegments() const
{
    // Once the next meeting has started the store holds its words, never this meeting's: then
    // only the words this meeting ended with.
    return m_services.transcript->recentOf(m_transcriptGeneration, false).value_or(m_keptSegments);
}

int WrapUpWindowController::finalSegmentCount() const
{
    return int(ownFinalSegments().size());
}

QString WrapUpWindowController::finalTranscript() const
{
    QStringList texts;
    for (const TranscriptSegment& segment : ownFinalSegments())
        texts << segment.text;
    return texts.join(u' ').trimmed();
}

bool WrapUpWindowController::refinementRunsFor(const std::optional<QString>& eventID) const
{
    if (!eventID)
        return false;
    const std::optional<QString> running = m_services.refinementInFlightEventID();
    return running && *running == *eventID;
}

bool WrapUpWindowController::transcriptAvailable() const
{
    return finalSegmentCount() > 0 && !refinementRunsFor(m_activeEventID);
}

bool WrapUpWindowController::isRequestRunning() const
{
    return m_polishTask && m_polishTask->running;
}

void WrapUpWindowController::setPanelCallbacks()
{
    QPointer<WrapUpWindowController> self(this);
    m_window->onUserDismiss = [self] {
        if (self)
            self->userDismiss();
    };
    m_window->onUserTyped = [self] {
        if (!self)
            return;
        if (!self->m_hasUserContent)
            post(kestrelonWrapUpCompanionActive);
        self->m_hasUserContent = true;
    };
    m_window->onPolish = [self] {
        if (self)
            self->polishWithAI();
    };
    m_window->onDraftFromTranscript = [self] {
        if (self)
            self->draftFromTranscript();
    };
    m_window->onSend = [self] {
        if (self)
            self->sendToAttendees();
    };
    m_window->onPromoteAISuggestedItem = [self](const ActionItem& item) {
        if (self)
            self->promoteAISuggestedItem(item);
    };
}

void WrapUpWindowController::showWrapUp(const CalendarEvent& event)
{
    if (m_activeEventID && *m_activeEventID == event.id)
        return;
    // A request still running for the previous meeting must not write into this one's notes; the
    // previous meeting's notes (as the user had them) are recorded before the panel is refilled.
    cancelRequest();
    if (m_activeEvent)
        recordMeetingHistoryIfEnabled();
    m_activeEventID = event.id;
    m_activeEvent = event;
    m_transcriptGeneration = m_services.transcript->generation();
    m_keptSegments.clear();
    if (m_services.recapTranscriptOf) {
        if (std::optional<Services::RecapTranscript> kept = m_services.recapTranscriptOf(event.id)) {
            m_transcriptGeneration = kept->generation;
            m_keptSegments = std::move(kept->segments);
        }
    }
    m_hasUserContent = false;

    std::optional<SentimentTimelineSummary> summary;
    if (transcriptionEnabled())
        summary = m_services.sentiment->summarize(m_services.clock->now());

    if (!m_window)
        m_window = std::make_unique<WrapUpWindow>(*m_services.clock);
    setPanelCallbacks();
    m_window->setEvent(event);
    m_window->setRoomToneSummary(summary);

    const bool pref = transcriptionEnabled();
    const int n = finalSegmentCount();
    const bool refining = refinementRunsFor(event.id);
    stopWhisperTimer();
    m_whisperInFlight = pref && (n == 0 || refining);
    if (pref && n > 0)
        m_hasUserContent = true;
    refreshTranscriptAvailability();
    // The re-transcription may have ended before the panel opened: its outcome, not a progress
    // line that would never end.
    const std::optional<QString> unavailable = pref && !refining && !transcriptAvailable()
                                                   ? m_services.refinementUnavailableReason(event.id)
                                                   : std::nullopt;
    if (unavailable)
        markTranscriptUnavailable(event.id, *unavailable);
    else if (m_whisperInFlight)
        startProgressLine(event);

    auto& center = platform::NotificationCenter::defaultCenter();
    QPointer<WrapUpWindowController> self(this);
    if (!m_transcriptObserver.isActive())
        m_transcriptObserver =
            center.addObserver(kestrelonTranscriptionChanged, [self](const platform::Notification&) {
                if (self)
                    self->refreshTranscriptAvailability();
            });
    if (!m_refinementObserver.isActive())
        m_refinementObserver =
            center.addObserver(kestrelonWhisperRefinementStateChanged, [self](const platform::Notification&) {
                if (self)
                    self->refreshTranscriptAvailability();
            });
    post(kestrelonWrapUpCompanionActive);

    const std::vector<ActionItem> items = m_services.actionItems->load();
    QStringList manual;
    std::vector<ActionItem> suggested;
    for (const ActionItem& item : items) {
        if (item.meetingID != std::optional<QString>(event.id) || item.done)
            continue;
        if (item.source == ActionItemSource::manual)
            manual << QStringLiteral("- ") + item.text;
        else
            suggested.push_back(item);
    }
    if (!manual.isEmpty()) {
        m_window->setNotes(manual.join(u'\n'));
        m_window->updateButtonStates();
        m_hasUserContent = true;
        post(kestrelonWrapUpCompanionActive);
        wrapUpLogger.notice(QStringLiteral("seeded wrap-up textarea from %1 manual items for event %2")
                                .arg(manual.size())
                                .arg(event.id));
    }
    m_window->setAISuggestedItems(suggested);
    wrapUpLogger.notice(QStringLiteral("populated sidecar with %1 auto items for event %2")
                            .arg(suggested.size())
                            .arg(event.id));

    if (const std::optional<QRectF> frame = WrapUpWindow::savedFrame())
        m_window->panel->setScreenFrame(*frame);
    m_window->panel->orderFront();

    count(QStringLiteral("wrap_up_opened"));
    m_postDraftBaseline.reset();
    // Titles are meeting content: the log, which bug reports carry, names the event by its id.
    wrapUpLogger.notice(QStringLiteral("opened wrap-up for event %1").arg(event.id));
}

void WrapUpWindowController::refreshTranscriptAvailability()
{
    if (!m_window)
        return;
    const bool available = transcriptAvailable();
    m_window->setTranscriptAvailable(available, transcriptionEnabled());
    if (available && m_whisperInFlight) {
        m_whisperInFlight = false;
        stopWhisperTimer();
        m_whisperStartedAt.reset();
        m_whisperEtaSeconds = 0;
        m_hasUserContent = true;
        m_window->showStatus(QStringLiteral("Transcript ready — Draft from transcript →"),
                             WrapUpWindow::StatusKind::success);
    }
}

void WrapUpWindowController::startProgressLine(const CalendarEvent& event)
{
    m_whisperStartedAt = m_services.clock->now();
    qint64 d = event.startsAt.isValid() && event.endsAt.isValid() ? event.startsAt.secsTo(event.endsAt) : 0;
    d = std::max<qint64>(d, 0);
    const QString label = d >= 60 ? QStringLiteral("Transcribing %1-min meeting").arg(d / 60)
                                  : QStringLiteral("Transcribing meeting audio");
    m_whisperEtaSeconds = d == 0 ? 0 : int(std::max<qint64>(d, 60) / 4);
    m_window->showStatus(label + QStringLiteral(" — Draft from transcript will enable when complete."),
                         WrapUpWindow::StatusKind::progress);
    refreshWhisperElapsedStatus(label);
    stopWhisperTimer();
    QPointer<WrapUpWindowController> self(this);
    m_whisperElapsedTimer =
        m_services.clock->scheduleRepeating(std::chrono::milliseconds(5000), this, [self, label] {
            if (self)
                self->refreshWhisperElapsedStatus(label);
        });
}

void WrapUpWindowController::stopWhisperTimer()
{
    m_whisperElapsedTimer.cancel();
    m_whisperElapsedTimer = {};
}

void WrapUpWindowController::refreshWhisperElapsedStatus(const QString& prefix)
{
    if (!m_whisperInFlight || !m_whisperStartedAt || !m_window)
        return;
    const qint64 e = m_whisperStartedAt->secsTo(m_services.clock->now());
    const QString elapsed = elapsedText(e);
    const QString tail = QStringLiteral("Draft from transcript will enable when complete.");
    if (m_whisperEtaSeconds < 1) {
        m_window->setTranscribingProgress(-1);
        m_window->showStatus(prefix + QStringLiteral(" — ") + elapsed + QStringLiteral(". ") + tail,
                             WrapUpWindow::StatusKind::progress);
        return;
    }
    const double pct = double(e) / m_whisperEtaSeconds * 100.0;
    m_window->setTranscribingProgress(pct);
    const QString shown = QString::asprintf("%.0f%%", std::min(pct, 95.0));
    if (e > m_whisperEtaSeconds)
        m_window->showStatus(prefix + QStringLiteral(" — ") + shown +
                                 QStringLiteral(", taking longer than expected (") + elapsed +
                                 QStringLiteral("). ") + tail,
                             WrapUpWindow::StatusKind::progress);
    else
        m_window->showStatus(prefix + QStringLiteral(" — ") + shown + QStringLiteral(" (") + elapsed +
                                 QStringLiteral("). ") + tail,
                             WrapUpWindow::StatusKind::progress);
}

void WrapUpWindowController::markTranscriptUnavailable(const QString& eventID, const QString& reason)
{
    // Another meeting's outcome must not stop this one's progress line.
    if (!m_window || m_activeEventID != eventID)
        return;
    m_whisperInFlight = false;
    m_window->showStatus(reason, WrapUpWindow::StatusKind::error);
    m_window->setTranscriptAvailable(false, transcriptionEnabled());
}

void WrapUpWindowController::promoteAISuggestedItem(const ActionItem& item)
{
    if (!m_window)
        return;
    const QString current = m_window->notes();
    m_window->setNotes(current + (current.trimmed().isEmpty() ? QString() : QStringLiteral("\n")) +
                       QStringLiteral("- ") + item.text);
    m_window->updateButtonStates();
    std::vector<ActionItem> rest;
    for (const ActionItem& shown : m_window->aiSuggestedItems)
        if (shown.id != item.id)
            rest.push_back(shown);
    m_window->setAISuggestedItems(rest);
    m_hasUserContent = true;
    count(QStringLiteral("wrap_up_auto_item_promoted"));
    FeedbackStore::record(
        FeatureMetric::actionItemsAuto, item.promptVersion.value_or(QString()), FeedbackEventType::accepted,
        FeedbackStore::learningEnabled() ? std::optional(FeedbackStore::hashContext(item.text))
                                         : std::nullopt,
        std::nullopt, item.text);
    wrapUpLogger.notice(QStringLiteral("user promoted AI-suggested item %1 to notes")
                            .arg(item.id.toString(QUuid::WithoutBraces).toUpper()));
}

void WrapUpWindowController::userDismiss()
{
    if (m_activeEventID) {
        wrapUpLogger.notice(QStringLiteral("user dismissed wrap-up for event %1").arg(*m_activeEventID));
        count(QStringLiteral("wrap_up_cancelled"));
    }
    forceDismiss();
}

void WrapUpWindowController::forceDismiss()
{
    recordMeetingHistoryIfEnabled();
    cancelRequest();
    m_polishTask.reset();
    m_activeEventID.reset();
    m_activeEvent.reset();
    m_hasUserContent = false;
    m_whisperInFlight = false;
    stopWhisperTimer();
    m_whisperStartedAt.reset();
    m_whisperEtaSeconds = 0;
    m_transcriptObserver.reset();
    m_refinementObserver.reset();
    if (m_window) {
        m_window->panel->orderOut();
        m_window.reset();
    }
    post(kestrelonWrapUpCompanionInactive);
}

void WrapUpWindowController::recordMeetingHistoryIfEnabled()
{
    if (!m_activeEvent)
        return;
    const QString draft = m_window ? m_window->notes() : QString();
    // Only this meeting's open items: the next briefing shows them as captured last time.
    QStringList open;
    for (const ActionItem& item : m_services.actionItems->load())
        if (!item.done && item.meetingID == std::optional<QString>(m_activeEvent->id))
            open << item.text;
    if (!MeetingPreference::meetingHistoryEnabled())
        return;
    const QString title = m_activeEvent->title.trimmed();
    if (title.isEmpty())
        return;
    if (auto& earlier = PendingMeetingHistoryRecord::inFlight())
        earlier->finalize();
    PendingMeetingHistoryRecord::Services services = m_services.history;
    services.transcript = m_services.transcript;
    services.transcriptGeneration = m_transcriptGeneration;
    services.clock = m_services.clock;
    const auto idFn = m_services.refinementInFlightEventID;
    const QString eventID = m_activeEvent->id;
    services.refinementInFlight = [idFn, eventID] {
        const std::optional<QString> running = idFn();
        return running && *running == eventID;
    };
    auto record = PendingMeetingHistoryRecord::create(title, draft, open, 300, std::move(services));
    PendingMeetingHistoryRecord::inFlight() = record;
    record->start();
}

// --- AI drafting

void WrapUpWindowController::polishWithAI()
{
    if (!m_activeEvent || !m_window)
        return;
    const QString notes = m_window->notes().trimmed();
    if (notes.isEmpty())
        return;
    startRequest(Operation::polish, notes);
}

void WrapUpWindowController::draftFromTranscript()
{
    if (!m_activeEvent || !m_window)
        return;
    const QString transcript = finalTranscript();
    if (transcript.isEmpty()) {
        m_window->showStatus(
            QStringLiteral("No speech captured this meeting. Make sure transcription is on in Settings "
                           "→ General and your mic is unmuted."),
            WrapUpWindow::StatusKind::info);
        return;
    }
    startRequest(Operation::draft, transcript);
}

void WrapUpWindowController::startRequest(Operation operation, const QString& input)
{
    if (MeetingPreference::localAIEnabled())
        startLocal(operation, input);
    else
        startCloud(operation, input);
}

void WrapUpWindowController::setRunning(Operation operation)
{
    const bool polish = operation == Operation::polish;
    QPushButton* own = polish ? m_window->polishButton : m_window->draftButton;
    QPushButton* other = polish ? m_window->draftButton : m_window->polishButton;
    other->setEnabled(true);
    other->setText(polish ? draftTexts.idleTitle : polishTexts.idleTitle);
    own->setEnabled(false);
    own->setText(polish ? polishTexts.runningTitle : draftTexts.runningTitle);
    m_window->actionItemsView->setReadOnly(true);
}

void WrapUpWindowController::setIdle(Operation operation, WrapUpWindow* win)
{
    const OperationTexts& texts = operation == Operation::polish ? polishTexts : draftTexts;
    QPushButton* own = operation == Operation::polish ? win->polishButton : win->draftButton;
    own->setEnabled(true);
    own->setText(texts.idleTitle);
    win->actionItemsView->setReadOnly(false);
}

void WrapUpWindowController::cancelRequest()
{
    if (!m_polishTask)
        return;
    const std::shared_ptr<Request> request = std::move(m_polishTask);
    if (!request->running)
        return;
    // The cancelled request ends here: its notes come back and nothing it sends later counts.
    request->running = false;
    request->cancelled = true;
    request->stream.cancel();
    if (request->win) {
        setIdle(request->operation, request->win);
        request->win->restoreSnapshot();
    }
}

void WrapUpWindowController::startCloud(Operation operation, const QString& input)
{
    const OperationTexts& texts = operation == Operation::polish ? polishTexts : draftTexts;
    const QString provider = BriefingPreference::lastKnownProvider().value_or(QStringLiteral("anthropic"));
    QString model = BriefingPreference::lastKnownModel().value_or(QString());
    if (!BriefingPreference::lastKnownModel())
        model = provider == QLatin1String("openai") ? QStringLiteral("gpt-5-mini")
                                                    : QStringLiteral("claude-haiku-4-5");
    const std::shared_ptr<AIClient> client = AIClientFactory::client(provider);
    if (!client) {
        m_window->showStatus(QStringLiteral("No AI provider connected — set one up in the dashboard."),
                             WrapUpWindow::StatusKind::error);
        return;
    }
    const WrapUpComposer::Prompt prompt = operation == Operation::polish
                                              ? WrapUpComposer::compose(*m_activeEvent, input)
                                              : WrapUpComposer::composeFromTranscript(*m_activeEvent, input);
    if (operation == Operation::polish)
        wrapUpLogger.notice(QStringLiteral("starting polish stream for event %1 (provider=%2 model=%3)")
                                .arg(m_activeEvent->id, provider, model));
    else
        wrapUpLogger.notice(QStringLiteral("starting draft-from-transcript stream for event %1 (provider=%2 "
                                           "model=%3, transcript=%4 chars)")
                                .arg(m_activeEvent->id, provider, model)
                                .arg(input.size()));
    cancelRequest();
    setRunning(operation);
    m_window->showStatus(texts.cloudStatus, WrapUpWindow::StatusKind::info);
    if (operation == Operation::draft) {
        m_hasUserContent = true;
        post(kestrelonWrapUpCompanionActive);
    }
    m_window->beginAIStreamReplace();

    auto request = std::make_shared<Request>();
    request->operation = operation;
    request->win = m_window.get();
    m_polishTask = request;
    request->stream = client->stream(prompt.messages, model, prompt.systemPrompt);
    QPointer<WrapUpWindowController> self(this);
    std::weak_ptr<Request> weak = request;
    request->stream.subscribe(
        this,
        [self, weak](const QString& piece) {
            const auto r = weak.lock();
            if (!r || !r->running || !self || self->m_window.get() != r->win)
                return;
            r->accumulated += piece;
            r->win->setNotes(r->accumulated);
            r->win->updateButtonStates();
        },
        [self, weak, provider](const std::optional<AIStreamError>& error) {
            const auto r = weak.lock();
            if (!r || !r->running || !self || !r->win)
                return;
            r->running = false;
            const OperationTexts& t = r->operation == Operation::polish ? polishTexts : draftTexts;
            WrapUpWindow* win = r->win;
            if (!error && r->accumulated.trimmed().isEmpty()) {
                // Nothing came back: keep the user's notes rather than replace them with nothing.
                wrapUpLogger.error(QStringLiteral("%1 stream finished empty").arg(t.name));
                self->setIdle(r->operation, win);
                win->restoreSnapshot();
                win->showStatus(emptyReplyStatus, WrapUpWindow::StatusKind::error);
                return;
            }
            if (!error) {
                wrapUpLogger.notice(
                    QStringLiteral("%1 stream finished (%2 chars)").arg(t.name).arg(r->accumulated.size()));
                self->finishSuccess(r, false);
                const QString lower = provider.toLower();
                if (lower == QLatin1String("anthropic") || lower == QLatin1String("openai"))
                    count(QStringLiteral("ai_cloud_provider_") + lower);
                return;
            }
            wrapUpLogger.error(QStringLiteral("%1 stream failed: %2").arg(t.name, error->description()));
            self->setIdle(r->operation, win);
            if (r->accumulated.isEmpty()) {
                win->restoreSnapshot();
                win->showStatus(QStringLiteral("Couldn't reach your AI provider. Check your API key in "
                                               "Settings → API Keys and try again."),
                                WrapUpWindow::StatusKind::error);
            } else {
                win->endAIStreamReplace(true);
                win->showStatus(
                    QStringLiteral("Connection dropped — partial draft kept. Revert to restore your notes."),
                    WrapUpWindow::StatusKind::info);
            }
        });
}

void WrapUpWindowController::finishSuccess(const std::shared_ptr<Request>& request, bool local)
{
    const OperationTexts& texts = request->operation == Operation::polish ? polishTexts : draftTexts;
    WrapUpWindow* win = request->win;
    count(texts.successCounter);
    if (local)
        count(texts.localCounter);
    setIdle(request->operation, win);
    win->endAIStreamReplace(true);
    win->showStatus(texts.successStatus, WrapUpWindow::StatusKind::info);
    // The baseline for the heavy-edit counter of the send: the text the AI just wrote.
    if (m_window.get() == win)
        m_postDraftBaseline = win->notes();
}

void WrapUpWindowController::startLocal(Operation operation, const QString& input)
{
    const OperationTexts& texts = operation == Operation::polish ? polishTexts : draftTexts;
    if (operation == Operation::polish)
        wrapUpLogger.notice(QStringLiteral("starting local-LLM polish for event %1 (notes=%2 chars)")
                                .arg(m_activeEvent->id)
                                .arg(input.size()));
    else
        wrapUpLogger.notice(
            QStringLiteral("starting local-LLM draft-from-transcript for event %1 (transcript=%2 chars)")
                .arg(m_activeEvent->id)
                .arg(input.size()));
    cancelRequest();
    setRunning(operation);
    m_window->showStatus(texts.localStatus, WrapUpWindow::StatusKind::info);
    m_window->beginAIStreamReplace();
    m_hasUserContent = true;
    post(kestrelonWrapUpCompanionActive);

    const QString prompt = operation == Operation::polish
                               ? WrapUpComposer::qwenPromptForPolish(*m_activeEvent, input)
                               : WrapUpComposer::qwenPromptFromTranscript(*m_activeEvent, input);
    const QString model = LocalAIModelPreference::rawValue(LocalAIModelPreference::current());
    const quint32 context = LocalAIContextStore::shared().current();

    auto request = std::make_shared<Request>();
    request->operation = operation;
    request->win = m_window.get();
    m_polishTask = request;

    QPointer<WrapUpWindowController> self(this);
    MLSupervisor* llama = m_services.llama;
    // Delivered on the main thread; a request that was cancelled, or whose controller or panel
    // is gone or replaced, changes nothing.
    using Apply =
        std::function<void(WrapUpWindowController&, WrapUpWindow&, const std::shared_ptr<Request>&)>;
    const auto deliver = [self, request](Apply apply) {
        platform::MainQueue::async([self, request, apply] {
            if (!request->running || !self || !request->win || self->m_window.get() != request->win)
                return;
            request->running = false;
            apply(*self, *request->win, request);
        });
    };
    platform::runDetached([llama, model, prompt, context, operation, deliver] {
        const OperationTexts& t = operation == Operation::polish ? polishTexts : draftTexts;
        QString modelPath;
        try {
            llama->ensureRunning();
            MLModelStatusRequest status;
            status.model_id = model;
            const auto reply =
                llama->sendRequest<MLModelStatusResponse>(QStringLiteral("model_status"), status, 15);
            const std::optional<QString> path = reply.usablePath();
            if (!path)
                throw MLSupervisorError(
                    MLSupervisorError::Case::rpcReturnedError, std::nullopt,
                    QStringLiteral("model not downloaded — open Settings → Privacy to download"));
            modelPath = *path;
        } catch (const MLSupervisorError& error) {
            const QString description = error.errorDescription();
            deliver([t, operation, description](WrapUpWindowController& c, WrapUpWindow& win,
                                                const std::shared_ptr<Request>&) {
                wrapUpLogger.error(
                    QStringLiteral("%1 model_status failed: %2").arg(t.checkName, description));
                c.setIdle(operation, &win);
                win.restoreSnapshot();
                win.showStatus(
                    QStringLiteral("On-device AI isn't ready. Open Settings → Privacy → Local AI to "
                                   "download the model."),
                    WrapUpWindow::StatusKind::error);
            });
            return;
        }
        MLGenerateRequest generate;
        generate.model_path = modelPath;
        generate.prompt = prompt;
        generate.max_tokens = t.maxTokens;
        generate.temperature = t.temperature;
        generate.min_p = 0.05f;
        generate.seed = 0;
        generate.n_ctx = context;
        generate.stop = {QStringLiteral("<|im_end|>")};
        try {
            llama->ensureRunning();
            const auto reply =
                llama->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), generate, 600);
            deliver([t, reply, operation](WrapUpWindowController& c, WrapUpWindow& win,
                                          const std::shared_ptr<Request>& r) {
                if (reply.text.trimmed().isEmpty()) {
                    wrapUpLogger.error(QStringLiteral("%1 generate returned no text").arg(t.checkName));
                    c.setIdle(operation, &win);
                    win.restoreSnapshot();
                    win.showStatus(emptyReplyStatus, WrapUpWindow::StatusKind::error);
                    return;
                }
                win.setNotes(reply.text.trimmed());
                win.updateButtonStates();
                wrapUpLogger.notice(QStringLiteral("%1 complete — %2 tokens in %3ms")
                                        .arg(t.localName)
                                        .arg(reply.token_count)
                                        .arg(reply.elapsed_ms));
                c.finishSuccess(r, true);
            });
        } catch (const std::exception& error) {
            const auto* supervisorError = dynamic_cast<const MLSupervisorError*>(&error);
            const QString description =
                supervisorError ? supervisorError->errorDescription() : QString::fromUtf8(error.what());
            // Trying again cannot help with a stopped model: say why and what lifts it.
            const QString shown =
                supervisorError
                    ? llama->stoppedModelMessage(*supervisorError, modelPath).value_or(t.localFailure)
                    : t.localFailure;
            deliver([t, operation, description, shown](WrapUpWindowController& c, WrapUpWindow& win,
                                                       const std::shared_ptr<Request>&) {
                wrapUpLogger.error(QStringLiteral("%1 generate failed: %2").arg(t.checkName, description));
                c.setIdle(operation, &win);
                win.restoreSnapshot();
                win.showStatus(shown, WrapUpWindow::StatusKind::error);
            });
        }
    });
}

// --- Sending

void WrapUpWindowController::sendToAttendees()
{
    if (!m_activeEvent || !m_window)
        return;
    const QString body = m_window->notes();
    if (body.trimmed().isEmpty())
        return;
    const QStringList recipients = ActionItemSender::composeRecipients(m_activeEvent);
    const QString subject = QStringLiteral("Follow-up: ") + m_activeEvent->title;
    const CalendarEvent event = *m_activeEvent;
    switch (MeetingPreference::wrapUpComposeMethod()) {
    case MeetingPreference::WrapUpComposeMethod::outlookWeb:
        sendViaOutlookWeb(recipients, subject, body, event, m_window.get());
        break;
    case MeetingPreference::WrapUpComposeMethod::clipboard:
        sendViaClipboard(recipients, subject, body, event, m_window.get());
        break;
    case MeetingPreference::WrapUpComposeMethod::mailto:
        sendViaMailto(recipients, subject, body, event, m_window.get());
        break;
    }
}

namespace {
QString mailAppFailedText()
{
    return QStringLiteral("Couldn't open your mail app. Switch Settings → Calendar → 'Send wrap-ups via' "
                          "to clipboard if this keeps happening.");
}
} // namespace

void WrapUpWindowController::sendViaMailto(const QStringList& recipients, const QString& subject,
                                           const QString& body, const CalendarEvent& event, WrapUpWindow* win)
{
    const QUrl url =
        QUrl::fromEncoded(ActionItemSender::mailtoURL(recipients, subject, body), QUrl::StrictMode);
    if (!url.isValid()) {
        wrapUpLogger.error(QStringLiteral("mailto URL composition failed for event %1").arg(event.id));
        win->showStatus(mailAppFailedText(), WrapUpWindow::StatusKind::error);
        return;
    }
    wrapUpLogger.notice(
        QStringLiteral("opening mailto for event %1 (%2 recipients)").arg(event.id).arg(recipients.size()));
    // The desktop's opener may find no mail program only after it started.
    const QPointer<WrapUpWindow> shown(win);
    const auto failed = [shown, id = event.id] {
        wrapUpLogger.error(QStringLiteral("no mail app took the mailto link for event %1").arg(id));
        if (shown)
            shown->showStatus(mailAppFailedText(), WrapUpWindow::StatusKind::error);
    };
    if (!ActionItemSender::sendViaMailto(recipients, subject, body, failed)) {
        failed();
        return;
    }
    recordSendTelemetry(body);
    win->showStatus(QStringLiteral("Sent to your mail app — review and send when ready."),
                    WrapUpWindow::StatusKind::success);
}

void WrapUpWindowController::sendViaOutlookWeb(const QStringList& recipients, const QString& subject,
                                               const QString& body, const CalendarEvent& event,
                                               WrapUpWindow* win)
{
    const QString host = ActionItemSender::outlookWebHost();
    const QUrl url =
        host.isEmpty() || QUrl::toAce(host).isEmpty()
            ? QUrl()
            : QUrl::fromEncoded(ActionItemSender::outlookWebURL(recipients, subject, body), QUrl::StrictMode);
    if (!url.isValid()) {
        wrapUpLogger.error(QStringLiteral("outlookWeb URL composition failed for event %1").arg(event.id));
        win->showStatus(
            QStringLiteral(
                "Couldn't open Outlook on the web. Switch to clipboard in Settings if this keeps happening."),
            WrapUpWindow::StatusKind::error);
        return;
    }
    wrapUpLogger.notice(QStringLiteral("opening outlookWeb for event %1 (%2 recipients)")
                            .arg(event.id)
                            .arg(recipients.size()));
    const QPointer<WrapUpWindow> shown(win);
    const auto failed = [shown, id = event.id] {
        wrapUpLogger.error(QStringLiteral("no browser took the outlookWeb link for event %1").arg(id));
        if (shown)
            shown->showStatus(
                QStringLiteral(
                    "Couldn't open Outlook on the web. Switch to clipboard in Settings if this keeps happening."),
                WrapUpWindow::StatusKind::error);
    };
    if (!ActionItemSender::sendViaOutlookWeb(recipients, subject, body, failed)) {
        failed();
        return;
    }
    recordSendTelemetry(body);
    win->showStatus(QStringLiteral("Opened in Outlook on the web — review and send when ready."),
                    WrapUpWindow::StatusKind::success);
}

void WrapUpWindowController::sendViaClipboard(const QStringList& recipients, const QString& subject,
                                              const QString& body, const CalendarEvent& event,
                                              WrapUpWindow* win)
{
    const QString text = ActionItemSender::clipboardText(recipients, subject, body);
    ActionItemSender::sendViaClipboard(recipients, subject, body);
    wrapUpLogger.notice(QStringLiteral("copied wrap-up to clipboard for event %1 (%2 recipients, %3 chars)")
                            .arg(event.id)
                            .arg(recipients.size())
                            .arg(text.size()));
    recordSendTelemetry(body);
    win->showStatus(QStringLiteral("Copied to clipboard — paste into your mail app."),
                    WrapUpWindow::StatusKind::success);
}

void WrapUpWindowController::recordSendTelemetry(const QString& body)
{
    count(QStringLiteral("wrap_up_sent"));
    if (!m_postDraftBaseline || m_postDraftBaseline->isEmpty())
        return;
    const double d = std::abs(double(body.size()) - double(m_postDraftBaseline->size()));
    if (d / std::max<double>(double(m_postDraftBaseline->size()), 1.0) > 0.2)
        count(QStringLiteral("wrap_up_draft_edit_heavy"));
}
