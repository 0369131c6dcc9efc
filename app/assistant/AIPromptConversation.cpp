// The conversation of the assistant canvas: sending, streaming, the local model, injections.
#include "AIPromptCanvasView.h"

#include "AIEngineBadge.h"
#include "AIPromptStore.h"
#include "FeatureCounterStore.h"
#include "LocalAIModelPreference.h"
#include "LocalChatPromptComposer.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "TranscriptStore.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "text/TextView.h"

#include <QCoreApplication>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <atomic>

namespace {

// Created on the first call and shared by every log line here; a function-local static is
// initialised once even if two threads arrive together.
const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("AIPromptCanvas"));
    return log;
}

// Returns a reference to the static pointer, so setLocalModelForTesting can assign through the
// call. Null means no override.
MLSupervisor*& localModelOverride()
{
    static MLSupervisor* supervisor = nullptr;
    return supervisor;
}

// Dereferences the override when one is set, else falls back to the shared llama supervisor.
// sendPromptLocal resolves this once per request.
MLSupervisor& localModel()
{
    return localModelOverride() ? *localModelOverride() : MLSupervisor::llama();
}

// Prepended directly to the joined transcript in injectTranscriptContext, so it has to end with
// the "Transcript:" heading and a blank line.
const QString kTranscriptPreamble = QStringLiteral(
    "I'm sharing the meeting transcript with you for context — please use it to answer any follow-up "
    "questions I "
    "have about the meeting.\n\nThe transcript is rough on-device speech-to-text. Expect typos and dropped "
    "words. "
    "It may include other speakers' voices if I wasn't on headphones, so use neutral attribution (\"the team "
    "agreed\", \"we discussed\") rather than naming who said what unless I confirm.\n\nTranscript:\n\n");
const QString kNoTranscriptNotice =
    QStringLiteral("(No meeting transcript was captured. Enable Settings → General → \"Transcribe my voice "
                   "during meetings\" "
                   "before the next meeting to load transcript context here.)");

void count(FeatureCounter counter)
{
    FeatureCounterStore::shared().increment(counter, 1);
}

} // namespace

// One request. Cancelled when a newer send, an injection or a clear supersedes it: from then on
// nothing it delivers touches the conversation, whatever its snapshot.
struct AIPromptCanvasView::Request
{
    // Atomic because cancelSendTask sets it on the main thread while the local model's worker may
    // be reading it between its two calls.
    std::atomic<bool> cancelled{false};
    // Filled by startCloudRequest only. A local request leaves it default-constructed, and
    // cancelSendTask calls cancel on it either way.
    AIStream stream;
};

// Passing null goes back to the shared supervisor. A request keeps the pointer it took when it
// started, so a change here affects later sends only, and the supervisor must outlive any worker
// still using it.
void AIPromptCanvasView::setLocalModelForTesting(MLSupervisor* supervisor)
{
    localModelOverride() = supervisor;
}

// Prefix comparison: turns appended after the snapshot was taken do not invalidate it, but removed
// or altered ones do. With a snapshot of 3 turns, a conversation of 4 whose first 3 are equal
// matches; a cleared one fails on size. Only role and text count, not the display header or
// provider.
bool AIPromptCanvasView::snapshotMatches(const std::vector<AIMessage>& snapshot) const
{
    if (messages.size() < snapshot.size())
        return false;
    for (std::size_t i = 0; i < snapshot.size(); ++i)
        if (messages[i].role != snapshot[i].role || messages[i].text != snapshot[i].text)
            return false;
    return true;
}

// Both tests are needed. If the user sends "Hi", clears and sends "Hi" again, the messages equal
// the first request's snapshot, and only the cancelled flag tells its late reply from the new
// one's.
bool AIPromptCanvasView::isCurrent(const std::shared_ptr<Request>& request,
                                   const std::vector<AIMessage>& snapshot) const
{
    return !request->cancelled && snapshotMatches(snapshot);
}

// Main thread only, and harmless with no request running. The flag is set before the stream is
// cancelled, so a handler that runs during the cancel already sees it. Dropping m_sendTask does
// not end a local worker, which holds its own reference to the request.
void AIPromptCanvasView::cancelSendTask()
{
    if (m_sendTask) {
        m_sendTask->cancelled = true;
        m_sendTask->stream.cancel();
    }
    m_sendTask.reset();
}

void AIPromptCanvasView::refresh()
{
    refreshTranscript();
    update();
    revealAnswer();
}

void AIPromptCanvasView::revealAnswer()
{
    const auto reveal = [this] {
        QScrollArea* scroll = nullptr;
        // Walks up to the nearest enclosing scroll area. Without one, or with the text view hidden
        // inside it, there is nothing to scroll.
        for (QWidget* ancestor = parentWidget(); ancestor && !scroll; ancestor = ancestor->parentWidget())
            scroll = qobject_cast<QScrollArea*>(ancestor);
        if (!scroll || !scroll->widget() || !textView->isVisibleTo(scroll->widget()))
            return;
        // The answer's rectangle in the coordinates of the scrolled widget, which is what
        // ensureVisible expects. The 16 below is an 8 pixel margin above and below: a 200 pixel
        // answer in a 400 pixel viewport needs 216, fits, and is shown from its centre with a
        // margin of 108 each way.
        const QRect answer(textView->mapTo(scroll->widget(), QPoint(0, 0)), textView->size());
        // The newest lines are at the view's end: all of it when it fits, else its end. (Not
        // ensureWidgetVisible: for a text view it shows only the cursor.)
        if (answer.height() + 16 <= scroll->viewport()->height())
            scroll->ensureVisible(answer.center().x(), answer.center().y(), 0, answer.height() / 2 + 8);
        else
            scroll->ensureVisible(answer.center().x(), answer.bottom(), 0, 8);
    };
    reveal();
    // Again once the Cockpit has laid out what this change moved.
    QTimer::singleShot(0, this, reveal);
}

// Throttles by a single-shot timer. With deltas at 0, 30 and 60 ms, the first renders at once, the
// next two only set the pending flag, and the timeout at 100 ms renders them together. No text is
// lost, because inFlight already holds the whole reply so far.
void AIPromptCanvasView::refreshStreaming()
{
    // Rendering the reply costs its whole length: a fast stream would otherwise render it again
    // for every few characters.
    if (m_streamRenderTimer && m_streamRenderTimer->isActive()) {
        m_streamRenderPending = true;
        return;
    }
    refresh();
    // Created on the first streamed delta and owned by the view, so its timeout cannot fire after
    // the view is gone.
    if (!m_streamRenderTimer) {
        m_streamRenderTimer = new QTimer(this);
        m_streamRenderTimer->setSingleShot(true);
        m_streamRenderTimer->setInterval(streamRenderInterval);
        connect(m_streamRenderTimer, &QTimer::timeout, this, [this] {
            if (m_streamRenderPending)
                refreshStreaming();
        });
    }
    m_streamRenderTimer->start();
}

// Turns are stored under the widget's id, so an unbound view keeps its conversation in memory
// only.
void AIPromptCanvasView::saveHistory()
{
    if (widget)
        AIPromptStore::save(widget->id, messages);
}

// Validates, picks the route, then appends the user turn and starts the request with a copy of all
// messages as its snapshot. Returns without effect when no widget is bound or the input is only
// whitespace.
void AIPromptCanvasView::sendPrompt()
{
    if (!widget)
        return;
    const QString prompt = inputBuffer.trimmed();
    if (prompt.isEmpty())
        return;
    userHasEngaged = true;
    // Counts one engagement per injected briefing: injectBriefing raises the flag and the first
    // prompt sent afterwards lowers it.
    if (briefingEngagementPending) {
        briefingEngagementPending = false;
        count(FeatureCounter::briefingAIAssistantEngaged);
    }
    const QString provider =
        widget->configString(QStringLiteral("provider")).value_or(QStringLiteral("anthropic"));
    std::optional<QString> model = widget->configString(QStringLiteral("model"));
    // The default model is Anthropic's; an OpenAI widget naming none gets OpenAI's small model.
    if (!model)
        model = provider.compare(QLatin1String("openai"), Qt::CaseInsensitive) == 0
                    ? QStringLiteral("gpt-5-mini")
                    : QStringLiteral("claude-haiku-4-5");
    const std::optional<QString> systemPrompt = widget->configString(QStringLiteral("system_prompt"));
    // Read once, so the route that is logged, the client check and the request started below agree
    // even if the preference changes later.
    const bool local = MeetingPreference::localAIEnabled();
    logger().notice(QStringLiteral("sendPrompt: route=%1 provider=%2 model=%3 historyTurns=%4 promptLen=%5")
                        .arg(local ? QStringLiteral("local") : QStringLiteral("cloud"), provider, *model)
                        .arg(messages.size())
                        .arg(prompt.size()));
    std::shared_ptr<AIClient> client;
    if (!local) {
        // Resolved before the prompt is consumed: with an unsupported provider the typed text
        // stays in inputBuffer and no user turn is added.
        client = AIClientFactory::client(provider);
        if (!client) {
            inFlight = InFlight::error(
                QStringLiteral("Provider ") + provider +
                QStringLiteral(" is not yet supported. Switch to Anthropic in the dashboard."));
            refresh();
            return;
        }
    }
    // The old request must be superseded before the new turn is appended. Its snapshot would still
    // match as a prefix, so without the flag its reply could land after the new question.
    cancelSendTask();
    std::optional<QString> header = std::move(pendingDisplayHeader);
    // Moving from an optional leaves it engaged with a moved-from string. The reset is what keeps
    // a header from attaching itself to the next prompt as well.
    pendingDisplayHeader.reset();
    messages.push_back({QStringLiteral("user"), prompt, std::move(header), std::nullopt});
    inputBuffer.clear();
    setFollowUpChips({});
    // Set before the request starts, so that nothing the request delivers is overwritten by the
    // sending state.
    inFlight = InFlight::sending();
    refresh();
    if (local)
        sendPromptLocal(systemPrompt, messages);
    else
        startCloudRequest(client, provider, *model, systemPrompt, messages);
}

// Streams the reply into inFlight and turns it into an assistant message only when the stream
// ends. The snapshot is both what the model is sent and what later deliveries are checked against.
void AIPromptCanvasView::startCloudRequest(const std::shared_ptr<AIClient>& client, const QString& provider,
                                           const QString& model, const std::optional<QString>& systemPrompt,
                                           std::vector<AIMessage> snapshot)
{
    auto request = std::make_shared<Request>();
    m_sendTask = request;
    // Shared by both handlers: the first appends to it, the second makes the final message from
    // it.
    auto accumulated = std::make_shared<QString>();
    request->stream = client->stream(snapshot, model, systemPrompt);
    QPointer<AIPromptCanvasView> self(this);
    // The request owns the stream, so handlers holding a strong reference could keep the request
    // alive in a cycle. Once the request is released, lock returns null and a late delivery is
    // ignored.
    std::weak_ptr<Request> weakRequest = request;
    request->stream.subscribe(
        this,
        [self, weakRequest, snapshot, accumulated](const QString& delta) {
            const auto request = weakRequest.lock();
            if (!self || !request || !self->isCurrent(request, snapshot))
                return;
            accumulated->append(delta);
            // Carries the full text, not the delta: after "Hel" and "lo" the state holds "Hello".
            self->inFlight = InFlight::streaming(*accumulated);
            self->refreshStreaming();
        },
        [self, weakRequest, snapshot, accumulated, provider](const std::optional<AIStreamError>& error) {
            const auto request = weakRequest.lock();
            if (!self || !request || request->cancelled)
                return;
            if (error) {
                logger().error(QStringLiteral("sendPrompt: error %1").arg(error->description()));
                if (!self->snapshotMatches(snapshot))
                    return;
                // A reply cut off by an error is kept as an ordinary assistant turn and saved, so
                // it is part of the next prompt's snapshot. The error itself lives only in
                // inFlight and is never stored.
                if (!accumulated->isEmpty()) {
                    self->messages.push_back(
                        {QStringLiteral("assistant"), *accumulated, std::nullopt, provider});
                    self->saveHistory();
                }
                self->inFlight = InFlight::error(error->description());
                self->refresh();
                return;
            }
            if (!self->snapshotMatches(snapshot))
                return;
            self->messages.push_back(
                {QStringLiteral("assistant"),
                 accumulated->isEmpty() ? QStringLiteral("(empty response)") : *accumulated, std::nullopt,
                 provider});
            self->inFlight = InFlight::idle();
            self->refresh();
            // sendPrompt does not save, so on this path the user's turn reaches the store together
            // with its reply.
            self->saveHistory();
            count(FeatureCounter::aiAssistantGenerates);
            // Configured names may differ in case, so the comparison uses lower case. Other
            // providers add only to the general counter.
            const QString lower = provider.toLower();
            if (lower == QLatin1String("anthropic"))
                count(FeatureCounter::aiCloudProviderAnthropic);
            else if (lower == QLatin1String("openai"))
                count(FeatureCounter::aiCloudProviderOpenAI);
        });
}

// Composes one prompt from the history and runs the blocking status and generate calls on a
// worker. Widget state is read here and changed in the queued call at the end, both on the main
// thread.
void AIPromptCanvasView::sendPromptLocal(const std::optional<QString>& systemPrompt,
                                         std::vector<AIMessage> snapshot)
{
    const QString prompt = LocalChatPromptComposer::compose(snapshot, systemPrompt);
    logger().notice(QStringLiteral("sendPromptLocal: promptBytes=%1").arg(prompt.size()));
    auto request = std::make_shared<Request>();
    m_sendTask = request;
    const QString modelID = LocalAIModelPreference::rawValue(LocalAIModelPreference::current());
    QPointer<AIPromptCanvasView> self(this);
    MLSupervisor* supervisor = &localModel();
    // The supervisor blocks its caller: both steps run as tracked background work, which the quit
    // does not wait out, and results come back here.
    platform::runDetached([self, request, snapshot, prompt, modelID, supervisor]() {
        // Records which step was under way when something threw. It is still ready during the
        // status check, and the handlers turn that into modelMissing; it is generateFailed around
        // the generate call and goes back to ready only once a reply has arrived.
        enum class Outcome { ready, modelMissing, generateFailed } outcome = Outcome::ready;
        QString failure;
        QString stopped; // what the user is told when the model is stopped
        QString modelPath;
        MLGenerateResponse reply;
        try {
            supervisor->ensureRunning();
            const auto status = supervisor->sendRequest<MLModelStatusResponse>(
                QStringLiteral("model_status"), MLModelStatusRequest{modelID}, 15);
            if (!status.available || !status.primary_path || status.primary_path->isEmpty())
                throw MLSupervisorError(
                    MLSupervisorError::Case::rpcReturnedError, std::nullopt,
                    QStringLiteral("Local AI model not downloaded — open Settings → Privacy to download"));
            // A request superseded during the status check skips the costly generation and posts
            // no result. Once generate has started the flag does not interrupt it; the reply is
            // dropped by isCurrent instead.
            if (request->cancelled)
                return;
            MLGenerateRequest generate;
            generate.model_path = *status.primary_path;
            // Kept outside the try block for stoppedModelMessage. It is still empty if the failure
            // came before the path was known.
            modelPath = generate.model_path;
            generate.prompt = prompt;
            generate.max_tokens = 512;
            generate.temperature = 0.7f;
            generate.min_p = 0.05f;
            generate.seed = 0;
            generate.n_ctx = LocalAIContextStore::shared().current();
            generate.stop = {QStringLiteral("<|im_end|>")};
            // Switched before ensureRunning, so a supervisor that fails to start at this point is
            // reported as a failed generation, not as a missing model.
            outcome = Outcome::generateFailed;
            supervisor->ensureRunning();
            reply = supervisor->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), generate, 120);
            outcome = Outcome::ready;
        } catch (const MLSupervisorError& error) {
            failure = error.errorDescription();
            // Trying again cannot help with a stopped model: say why and what lifts it.
            stopped = supervisor->stoppedModelMessage(error, modelPath).value_or(QString());
            if (outcome == Outcome::ready)
                outcome = Outcome::modelMissing;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
            if (outcome == Outcome::ready)
                outcome = Outcome::modelMissing;
        }
        // Posted to the application object because the view may be destroyed while the worker
        // runs. The QPointer is tested only inside this call, on the thread that owns the view.
        QMetaObject::invokeMethod(
            qApp,
            [self, request, snapshot, outcome, failure, stopped, reply]() {
                // Comes before the switch, so a superseded request shows no error and adds to no
                // counter, whatever its outcome.
                if (!self || !self->isCurrent(request, snapshot))
                    return;
                switch (outcome) {
                case Outcome::modelMissing:
                    count(FeatureCounter::localAIModelMissing);
                    logger().error(QStringLiteral("sendPromptLocal: model_status failed: %1").arg(failure));
                    self->inFlight =
                        InFlight::error(QStringLiteral("On-device AI isn't ready. Open Settings → Privacy → "
                                                       "Local AI to download the model."));
                    self->refresh();
                    return;
                case Outcome::generateFailed:
                    count(FeatureCounter::localAIPanics);
                    logger().error(QStringLiteral("sendPromptLocal: generate failed: %1").arg(failure));
                    self->inFlight = InFlight::error(
                        !stopped.isEmpty()
                            ? stopped
                            : QStringLiteral("On-device AI couldn't finish. Try again, or switch "
                                             "providers in the dashboard."));
                    self->refresh();
                    return;
                case Outcome::ready:
                    break;
                }
                const QString text = reply.text.trimmed();
                self->messages.push_back({QStringLiteral("assistant"),
                                          text.isEmpty() ? QStringLiteral("(empty response)") : text,
                                          std::nullopt, QStringLiteral("local")});
                self->inFlight = InFlight::idle();
                self->refresh();
                self->saveHistory();
                count(FeatureCounter::localAIGenerates);
                count(FeatureCounter::aiAssistantGenerates);
                logger().notice(QStringLiteral("sendPromptLocal: complete — %1 tokens in %2ms")
                                    .arg(reply.token_count)
                                    .arg(reply.elapsed_ms));
            },
            Qt::QueuedConnection);
    });
}

// Replaces whatever was typed with the given prompt. The header has to be set before sendPrompt,
// which takes it for the new user turn. Cancelling here as well means the old request is
// superseded even when sendPrompt returns early.
void AIPromptCanvasView::injectPromptAndSend(const QString& prompt,
                                             const std::optional<QString>& displayHeader)
{
    cancelSendTask();
    inFlight = InFlight::idle();
    setFollowUpChips({});
    pendingDisplayHeader = displayHeader;
    inputBuffer = prompt;
    sendPrompt();
}

// Adds a question and its ready-made answer as two turns without asking a model. Later prompts
// include both, so follow-ups can refer to the briefing.
void AIPromptCanvasView::injectBriefing(const CalendarEvent& event, const QString& briefing,
                                        const QStringList& followUps)
{
    cancelSendTask();
    inFlight = InFlight::idle();
    std::vector<AIMessage> composed;
    if (assistant::Services::shared().composeBriefing)
        composed = assistant::Services::shared().composeBriefing(event);
    // Only the first composed message becomes the user turn. The fixed sentence stands in when no
    // composer is installed or it returns nothing, so the briefing always follows a user turn.
    messages.push_back(composed.empty() ? AIMessage{QStringLiteral("user"),
                                                    QStringLiteral("Brief me on the upcoming meeting."),
                                                    std::nullopt, std::nullopt}
                                        : composed.front());
    messages.push_back({QStringLiteral("assistant"), briefing, std::nullopt, std::nullopt});
    saveHistory();
    setFollowUpChips(followUps);
    refresh();
    briefingEngagementPending = true;
}

// Adds the transcript as a user turn but sends nothing: it reaches the model with the next prompt,
// whose snapshot contains all messages.
void AIPromptCanvasView::injectTranscriptContext()
{
    QStringList parts;
    for (const TranscriptSegment& segment : TranscriptStore::shared().recent(false))
        parts << segment.text;
    // Segments are joined with single spaces, and the trim makes segments of pure whitespace count
    // as no transcript.
    const QString transcript = parts.join(QLatin1Char(' ')).trimmed();
    if (transcript.isEmpty()) {
        messages.push_back({QStringLiteral("user"), kNoTranscriptNotice, std::nullopt, std::nullopt});
        saveHistory();
        refresh();
        logger().notice(QStringLiteral("Ctrl+Shift+T transcript inject: no transcript captured"));
        return;
    }
    cancelSendTask();
    inFlight = InFlight::idle();
    messages.push_back(
        {QStringLiteral("user"), kTranscriptPreamble + transcript, std::nullopt, std::nullopt});
    saveHistory();
    setFollowUpChips({});
    refresh();
    logger().notice(QStringLiteral("Ctrl+Shift+T transcript injected — %1 chars").arg(transcript.size()));
}

// Cancels first so that a reply still under way cannot reappear in the emptied conversation, then
// clears memory and the stored history. The refresh comes last, when all the state it draws is
// reset.
void AIPromptCanvasView::clearConversation()
{
    cancelSendTask();
    messages.clear();
    inFlight = InFlight::idle();
    inputBuffer.clear();
    setFollowUpChips({});
    if (widget)
        AIPromptStore::clear(widget->id);
    refresh();
    logger().notice(QStringLiteral("conversation cleared (Ctrl+K)"));
}
