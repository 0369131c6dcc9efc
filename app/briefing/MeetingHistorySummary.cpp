/*
 * Turns a meeting transcript into a topic summary. The text is first cut to its newest part, then
 * offered to the local model; where that is switched off, absent or gives nothing, the same cut
 * text goes to a cloud provider. Both routes use one system prompt, and an empty optional from one
 * step is what sends control on to the next. The cloud reply is collected on a detached thread and
 * handed back through a shared result, while the calling thread waits for a limited time.
 */
#include "AIClient.h"
#include "APIKeyStore.h"
#include "BriefingPreference.h"
#include "LocalAIModelPreference.h"
#include "MLSupervisor.h"
#include "MeetingHistoryStore.h"
#include "MeetingPreference.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <condition_variable>
#include <mutex>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("MeetingHistoryStore"));

// A blank reply counts as no reply: " \n" gives none, so a local model that answers with white
// space still lets the cloud route run.
std::optional<QString> nonEmpty(const QString& text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

// An exception while starting the service or asking for the status is taken as "no local model",
// which sends generateTopicSummary on to the cloud.
std::optional<QString> resolveLocalModelPath(MLSupervisor& llama,
                                             const MeetingHistoryStore::SummaryOptions& options)
{
    try {
        llama.ensureRunning();
        MLModelStatusRequest request;
        request.model_id = LocalAIModelPreference::rawValue(LocalAIModelPreference::current());
        // The options count in milliseconds and the request in seconds: 15000 becomes 15.0.
        // Dividing by 1000.0 rather than 1000 keeps fractions, so 1500 becomes 1.5.
        const auto reply = llama.sendRequest<MLModelStatusResponse>(
            QStringLiteral("model_status"), request, options.localStatusTimeout.count() / 1000.0);
        return reply.usablePath();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QString> generateLocalSummary(MLSupervisor& llama, const QString& transcript,
                                            const QString& modelPath,
                                            const MeetingHistoryStore::SummaryOptions& options)
{
    MLGenerateRequest request;
    request.model_path = modelPath;
    // The prompt is laid out as chat turns and ends with an opened assistant turn, so the model's
    // continuation is the summary itself.
    request.prompt = QStringLiteral("<|im_start|>system\n") + MeetingHistoryStore::summarySystemPrompt() +
                     QStringLiteral("\n<|im_end|>\n<|im_start|>user\nTranscript:\n") + transcript +
                     QStringLiteral("\n<|im_end|>\n<|im_start|>assistant");
    request.max_tokens = 320;
    request.temperature = 0.3f;
    request.min_p = 0.05f;
    request.seed = 0;
    request.n_ctx = LocalAIContextStore::shared().current();
    // Ends the generation where the model closes its own turn, before it can run on into another
    // one.
    request.stop = {QStringLiteral("<|im_end|>")};
    try {
        llama.ensureRunning();
        const auto reply = llama.sendRequest<MLGenerateResponse>(
            QStringLiteral("generate"), request, options.localGenerateTimeout.count() / 1000.0);
        return nonEmpty(reply.text);
    } catch (const std::exception&) {
        // Nothing is passed up but the lack of a summary; the caller reacts to that alone.
        return std::nullopt;
    }
}

// What the reader thread and the waiting one share; the reader may outlive the wait.
struct CloudResult
{
    // Guards finished and text, which the reader writes and the waiting thread reads.
    std::mutex lock;
    std::condition_variable done;
    // Tested by the wait, so neither a spurious wake-up nor a notification sent before the wait
    // began is mistaken or missed.
    bool finished = false;
    std::optional<QString> text;
};

// Picks a provider that has a key, then a model that fits it, and streams the reply. Gives none
// when sending is not allowed, when neither the chosen provider nor its fallback has a key, when
// there is no client, or when the time runs out.
std::optional<QString> generateCloudSummary(const QString& transcript,
                                            const MeetingHistoryStore::SummaryOptions& options)
{
    // The transcript leaves the machine only while the user lets AI features send meeting text
    // to their provider.
    if (!BriefingPreference::aiBriefingEnabled())
        return std::nullopt;
    const std::optional<QString> lastProvider = BriefingPreference::lastKnownProvider();
    const QString stored = lastProvider.value_or(QStringLiteral("anthropic"));
    QString provider = stored;
    bool switched = false;
    // Without a key for the preferred provider the other one is tried once: "anthropic" falls back
    // to "openai", and every other name falls back to "anthropic".
    if (!APIKeyStore::exists(provider)) {
        provider =
            provider == QLatin1String("anthropic") ? QStringLiteral("openai") : QStringLiteral("anthropic");
        switched = true;
        if (!APIKeyStore::exists(provider))
            return std::nullopt;
    }
    const std::shared_ptr<AIClient> client = AIClientFactory::client(provider);
    if (!client)
        return std::nullopt;
    QString model;
    // A remembered model name means something only to the provider it was used with. After a
    // switch, or with no provider remembered, the default below is taken instead, so that one
    // provider is not asked for another's model.
    if (!switched && lastProvider && *lastProvider == provider) {
        const std::optional<QString> last = BriefingPreference::lastKnownModel();
        if (last && !last->isEmpty())
            model = *last;
    }
    if (model.isEmpty())
        model = provider == QLatin1String("openai") ? QStringLiteral("gpt-5-mini")
                                                    : QStringLiteral("claude-haiku-4-5");

    const std::vector<AIMessage> messages{AIMessage{
        QStringLiteral("user"), QStringLiteral("Transcript:\n") + transcript, std::nullopt, std::nullopt}};
    // Owned by both threads: when the wait gives up first, the reader still writes into live
    // memory, and the last of the two to let go frees it.
    auto result = std::make_shared<CloudResult>();
    auto stream = std::make_shared<AIStream>(
        client->stream(messages, model, MeetingHistoryStore::summarySystemPrompt()));
    platform::runDetached([result, stream] {
        QString collected;
        while (std::optional<QString> delta = stream->next())
            collected += *delta;
        // Taken only once the whole stream is read, so the waiting thread can wake at its time
        // limit without being held up by the network.
        std::lock_guard lock(result->lock);
        result->text = nonEmpty(collected); // a stream that failed part-way keeps what came
        result->finished = true;
        result->done.notify_all();
    });
    // The limit covers the whole reply, not the gap between two pieces: a stream still running
    // after the default 60000 ms is given up, even if part of its text has arrived.
    std::unique_lock lock(result->lock);
    if (!result->done.wait_for(lock, options.cloudWait, [&] { return result->finished; }))
        return std::nullopt; // the late reply is dropped with the shared result
    return result->text;
}

} // namespace

// The marker line is spelled out here and must stay equal to noMeetingContent, which
// PendingMeetingHistoryRecord::buildEntry compares with the trimmed reply. Change both together,
// or flagged recordings would be stored as summaries.
QString MeetingHistoryStore::summarySystemPrompt()
{
    return QStringList{
        QStringLiteral(
            "You are a meeting recap assistant. Given a meeting transcript, write a 120-180 word summary "
            "organized by topic."),
        QString(),
        QStringLiteral("CRITICAL RULES:"),
        QStringLiteral(
            "- Only mention people by name if their name appears VERBATIM in the transcript (someone "
            "calling them by name during the conversation, or stage-direction speaker labels like "
            "\"Tamsin:\"). Do NOT use names from your own knowledge or from outside the transcript. If "
            "you don't know who said something, say \"one participant said…\" or omit the attribution."),
        QStringLiteral(
            "- Stick to what was actually discussed. Do not infer broader context, speculate about "
            "emotions, or describe \"tensions\" unless the transcript clearly shows disagreement."),
        QStringLiteral(
            "- If the transcript looks like recorded audio that ISN'T a meeting — e.g. a podcast, a video "
            "playing in the background, a presentation rehearsal, a soliloquy with no back-and-forth — "
            "output exactly this single line and nothing else:"),
        QStringLiteral("    NO_MEETING_CONTENT"),
        QStringLiteral(
            "  (The caller will detect this and drop the entry rather than persist a misleading summary.)"),
        QString(),
        QStringLiteral(
            "Otherwise, structure the summary by topic. Cover key decisions, action items mentioned, and "
            "open questions raised. Skip pleasantries. Output the summary directly, no preamble or "
            "sign-off."),
    }
        .join(u'\n');
}

// Counts back from the end in whole graphemes, so the cut cannot split an emoji or a letter from
// its accent. With 12005 characters the first 5 are dropped.
QString MeetingHistoryStore::summaryInput(const QString& transcript)
{
    const QString text = transcript.trimmed();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    int count = 0;
    // The finder returns 0 at the start of the text and -1 when there is nothing to step over, as
    // with an empty text. Both end the loop and mean that everything fits.
    while (count < summaryInputLimit && finder.toPreviousBoundary() > 0)
        ++count;
    if (finder.position() <= 0)
        return text;
    return text.mid(finder.position());
}

std::optional<QString> MeetingHistoryStore::generateTopicSummary(const QString& transcript)
{
    return generateTopicSummary(transcript, SummaryOptions());
}

std::optional<QString> MeetingHistoryStore::generateTopicSummary(const QString& transcript,
                                                                 const SummaryOptions& options)
{
    const QString input = summaryInput(transcript);
    // A blank transcript ends here, before any model is started or any provider contacted.
    if (input.isEmpty())
        return std::nullopt;
    if (MeetingPreference::localAIEnabled()) {
        MLSupervisor& llama = options.llama ? *options.llama : MLSupervisor::llama();
        // Both steps have to succeed for the local text to be used; if either gives none, control
        // falls through to the cloud.
        if (const std::optional<QString> path = resolveLocalModelPath(llama, options))
            if (std::optional<QString> local = generateLocalSummary(llama, input, *path, options))
                return local;
    }
    return generateCloudSummary(input, options);
}
