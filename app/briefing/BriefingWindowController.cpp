#include "BriefingWindowController.h"

#include "APIKeyStore.h"
#include "BriefingAvailabilityStore.h"
#include "BriefingPreference.h"
#include "BriefingWindow.h"
#include "FeatureCounterStore.h"
#include "LocalAIModelPreference.h"
#include "LocalChatPromptComposer.h"
#include "MLSupervisor.h"
#include "MeetingPreference.h"
#include "MeetingResourcePlanner.h"
#include "TextUnits.h"
#include "core/Logger.h"
#include "text/PlainText.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("BriefingWindow"));
    return log;
}

MLSupervisor*& localModelOverride()
{
    static MLSupervisor* supervisor = nullptr;
    return supervisor;
}

MLSupervisor& localModel()
{
    return localModelOverride() ? *localModelOverride() : MLSupervisor::llama();
}

void count(FeatureCounter counter)
{
    FeatureCounterStore::shared().increment(counter, 1);
}

constexpr int kPriorSessions = 3;
constexpr qsizetype kAskButtonMinimum = 15;

const QString kDrafting = QStringLiteral("Drafting briefing…");
const QString kCloudFailed = QStringLiteral(
    "Couldn't reach your AI provider. Check your API key in Settings → API Keys and try again.");
QString noKeyText(const QString& provider)
{
    return QStringLiteral("No %1 API key is set, so this briefing wasn't drafted with AI — nothing was "
                          "sent. Add a key in Settings → API Keys, or turn on local AI in Settings → "
                          "Privacy.")
        .arg(AIClientFactory::displayName(provider));
}
const QString kCloudEmpty =
    QStringLiteral("Your AI provider sent back an empty briefing. Try again in a moment.");
const QString kLocalNotReady = QStringLiteral(
    "On-device AI isn't ready yet. Open Settings → Privacy → Local AI to download or enable the model.");
const QString kLocalFailed =
    QStringLiteral("On-device AI couldn't finish the briefing. Try again in a moment, "
                   "or switch to a cloud provider in the dashboard.");

bool confirmWithDialog(const QString& message, const QString& informativeText)
{
    QMessageBox box(QMessageBox::Warning, QString(), platform::text::escapedIfMarkup(message));
    box.setInformativeText(platform::text::escapedIfMarkup(informativeText));
    QPushButton* clear = box.addButton(QStringLiteral("Clear history"), QMessageBox::DestructiveRole);
    // Enter does not delete what cannot be restored.
    box.setDefaultButton(box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole));
    box.exec();
    return box.clickedButton() == clear;
}

// The first line of a saved draft, cut for the prior-session line.
QString draftFirstLine(const QString& draftText)
{
    QString text = draftText.trimmed();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029)) {
            text.truncate(i);
            break;
        }
    }
    if (text.isEmpty())
        return QStringLiteral("(no draft saved)");
    if (textunits::length(text) > 80)
        return textunits::prefix(text, 77) + QStringLiteral("…");
    return text;
}

} // namespace

// One request for the open briefing's text. Results apply only while it is the controller's
// current task, so a reply for an earlier briefing never reaches a later one.
struct BriefingWindowController::StreamTask
{
    QString eventID;
    std::optional<AIStream> stream;
    std::atomic<bool> cancelled{false};
};

BriefingWindowController::BriefingWindowController(platform::Clock& clock, BriefingHistory history)
    : m_clock(clock), m_history(std::move(history))
{
    confirmClearHistory = confirmWithDialog;
    QPointer<BriefingWindowController> self(this);
    m_resourceWarningObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonMeetingResourceWarning, [self](const platform::Notification& notification) {
            if (!self || !self->m_window)
                return;
            const QVariant value = notification.userInfo.value(QStringLiteral("message"));
            const QString message = value.typeId() == QMetaType::QString ? value.toString() : QString();
            self->m_window->memoryWarningLabel->setText(message);
            self->m_window->memoryWarningLabel->setHidden(message.isEmpty());
        });
}

BriefingWindowController::~BriefingWindowController()
{
    cancelStreamTask();
    if (m_window)
        m_window->panel->orderOut();
}

void BriefingWindowController::setLocalModelForTesting(MLSupervisor* supervisor)
{
    localModelOverride() = supervisor;
}

QString BriefingWindowController::currentModel(const QString& provider)
{
    const std::optional<QString> stored = BriefingPreference::lastKnownModel();
    if (stored && !stored->isEmpty())
        return *stored;
    return provider == QLatin1String("openai") ? QStringLiteral("gpt-5-mini")
                                               : QStringLiteral("claude-haiku-4-5");
}

void BriefingWindowController::cancelStreamTask()
{
    if (!m_streamTask)
        return;
    m_streamTask->cancelled = true;
    if (m_streamTask->stream)
        m_streamTask->stream->cancel();
    m_streamTask.reset();
}

void BriefingWindowController::showBriefing(const CalendarEvent& event)
{
    if (isActive(event.id))
        return;
    m_activeEventID = event.id;
    m_activeEvent = event;
    m_briefingBuffer.clear();
    m_didAutoInject = false;
    if (m_window) {
        m_window->memoryWarningLabel->clear();
        m_window->memoryWarningLabel->setHidden(true);
    }
    cancelStreamTask();
    if (!m_window)
        m_window = std::make_unique<BriefingWindow>(m_clock);
    m_window->noticeLabel->clear();
    m_window->noticeLabel->setHidden(true);

    QPointer<BriefingWindowController> self(this);
    m_window->onUserDismiss = [self] {
        if (self)
            self->userDismiss();
    };
    m_window->onAskFollowUp = [self] {
        if (self)
            self->askFollowUp();
    };
    m_window->onJoinClicked = [self] {
        if (self)
            self->userClickedJoin();
    };
    m_window->onClearHistoryForThisMeeting = [self, title = event.title, event] {
        if (self)
            self->handleClearHistoryForThisMeeting(title, event);
    };
    const QString trimmedTitle = event.title.trimmed();
    m_window->clearHistoryEnabled =
        !trimmedTitle.isEmpty() && m_history.hasEntries && m_history.hasEntries(trimmedTitle);

    m_window->setHeader(event);
    m_window->setBodyText(kDrafting, true);
    m_window->askFollowUpButton->setHidden(true);
    applyRecurringHistory(event);
    m_window->panel->orderFront();

    const QString provider = BriefingPreference::lastKnownProvider().value_or(QStringLiteral("anthropic"));
    const QString model = currentModel(provider);

    std::vector<PriorSessionRecap> recaps;
    if (m_history.load) {
        for (const BriefingHistory::Entry& entry : m_history.load(event.title, kPriorSessions)) {
            PriorSessionRecap recap{entry.date, entry.topicSummary.value_or(entry.draftText),
                                    entry.actionItems};
            if (recap.body.trimmed().isEmpty() && recap.actionItems.isEmpty())
                continue;
            recaps.push_back(std::move(recap));
        }
    }
    const BriefingComposer::Prompt prompt = BriefingComposer::compose(event, recaps, m_clock.now());
    const bool local = MeetingPreference::localAIEnabled();
    count(FeatureCounter::briefingFires);
    if (local) {
        streamBriefingLocally(event, prompt);
        return;
    }
    const std::shared_ptr<AIClient> client = AIClientFactory::client(provider);
    if (!client) {
        m_window->setBodyText(QStringLiteral("Provider ") + provider +
                                  QStringLiteral(" not supported. Switch in dashboard."),
                              true);
        return;
    }
    logger().notice(QStringLiteral("starting briefing stream for event %1 (provider=%2 model=%3)")
                        .arg(event.id, provider, model));
    startCloudStream(client, event, prompt, model);
}

void BriefingWindowController::startCloudStream(const std::shared_ptr<AIClient>& client,
                                                const CalendarEvent& event,
                                                const BriefingComposer::Prompt& prompt, const QString& model)
{
    auto task = std::make_shared<StreamTask>();
    task->eventID = event.id;
    m_streamTask = task;
    task->stream.emplace(client->stream(prompt.messages, model, prompt.systemPrompt));
    QPointer<BriefingWindowController> self(this);
    std::weak_ptr<StreamTask> weak = task;
    const auto current = [self, weak]() -> bool {
        const auto t = weak.lock();
        return self && t && !t->cancelled && self->m_streamTask == t && self->isActive(t->eventID);
    };
    task->stream->subscribe(
        this,
        [self, current](const QString& delta) {
            if (!current())
                return;
            self->m_briefingBuffer += delta;
            const BriefingComposer::Parsed parsed = BriefingComposer::parse(self->m_briefingBuffer);
            if (!self->m_window)
                return;
            self->showBody(parsed.body);
            if (textunits::length(parsed.body) > kAskButtonMinimum)
                self->m_window->askFollowUpButton->setHidden(false);
        },
        [self, weak, current](const std::optional<AIStreamError>& error) {
            const auto t = weak.lock();
            if (!t || t->cancelled)
                return;
            const bool stillCurrent = current();
            // The stream's own callback is still running: let go of it afterwards.
            QMetaObject::invokeMethod(
                self.data(),
                [self, t] {
                    if (self && self->m_streamTask == t)
                        self->m_streamTask.reset();
                },
                Qt::QueuedConnection);
            if (error) {
                logger().error(QStringLiteral("briefing stream failed: %1").arg(error->description()));
                // A missing key is found before anything is sent: "couldn't reach" would be wrong.
                const bool noKey =
                    error->clientError && error->clientError->kind() == AIClientError::Kind::missingAPIKey;
                if (stillCurrent && self->m_briefingBuffer.isEmpty() && self->m_window)
                    self->m_window->setBodyText(
                        noKey ? noKeyText(error->clientError->provider()) : kCloudFailed, true);
                return;
            }
            logger().notice(QStringLiteral("briefing stream finished (%1 chars)")
                                .arg(self ? textunits::length(self->m_briefingBuffer) : 0));
            if (!stillCurrent)
                return;
            if (self->m_briefingBuffer.trimmed().isEmpty()) {
                // An answer without text is a failed briefing, not a finished one.
                logger().error(
                    QStringLiteral("briefing stream ended without text for event %1").arg(t->eventID));
                if (self->m_window)
                    self->m_window->setBodyText(kCloudEmpty, true);
                return;
            }
            self->autoInjectIntoAIAssistant();
        });
}

void BriefingWindowController::streamBriefingLocally(const CalendarEvent& event,
                                                     const BriefingComposer::Prompt& prompt)
{
    const QString text = LocalChatPromptComposer::compose(prompt.messages, prompt.systemPrompt);
    auto task = std::make_shared<StreamTask>();
    task->eventID = event.id;
    m_streamTask = task;
    const QString modelID = LocalAIModelPreference::rawValue(LocalAIModelPreference::current());
    MLSupervisor* supervisor = &localModel();
    QPointer<BriefingWindowController> self(this);

    enum class Outcome { ready, modelMissing, modelStopped, generateFailed };
    const auto apply = [self, task](Outcome outcome, const QString& failure,
                                    const MLGenerateResponse& reply) {
        if (!self || self->m_streamTask != task || !self->isActive(task->eventID))
            return;
        self->m_streamTask.reset();
        BriefingWindow* window = self->m_window.get();
        switch (outcome) {
        case Outcome::modelMissing:
            logger().error(QStringLiteral("briefing local model_status failed: %1").arg(failure));
            if (window)
                window->setBodyText(kLocalNotReady, true);
            return;
        case Outcome::modelStopped: // failure is what the user is told
            logger().error(QStringLiteral("briefing local generate refused: %1").arg(failure));
            if (window)
                window->setBodyText(failure, true);
            return;
        case Outcome::generateFailed:
            logger().error(QStringLiteral("briefing local generate failed: %1").arg(failure));
            if (window)
                window->setBodyText(kLocalFailed, true);
            return;
        case Outcome::ready:
            break;
        }
        const QString answer = reply.text.trimmed();
        if (answer.isEmpty()) {
            // An empty generation is a failed briefing, not a finished one.
            logger().error(QStringLiteral("briefing local generate failed: empty reply"));
            if (window)
                window->setBodyText(kLocalFailed, true);
            return;
        }
        self->m_briefingBuffer = answer;
        const BriefingComposer::Parsed parsed = BriefingComposer::parse(answer);
        if (window) {
            self->showBody(parsed.body);
            if (textunits::length(parsed.body) > kAskButtonMinimum)
                window->askFollowUpButton->setHidden(false);
        }
        count(FeatureCounter::briefingLocalFires);
        logger().notice(QStringLiteral("briefing local-AI generate complete — %1 tokens in %2ms")
                            .arg(reply.token_count)
                            .arg(reply.elapsed_ms));
        self->autoInjectIntoAIAssistant();
    };

    // The supervisor blocks its caller: both requests run on a worker, results come back here.
    m_background.start([task, text, modelID, supervisor, apply] {
        const auto post = [apply](Outcome outcome, const QString& failure, const MLGenerateResponse& reply) {
            QMetaObject::invokeMethod(
                qApp, [apply, outcome, failure, reply] { apply(outcome, failure, reply); },
                Qt::QueuedConnection);
        };
        QString modelPath;
        try {
            supervisor->ensureRunning();
            const auto status = supervisor->sendRequest<MLModelStatusResponse>(
                QStringLiteral("model_status"), MLModelStatusRequest{modelID}, 15);
            if (!status.available || !status.primary_path || status.primary_path->isEmpty())
                throw MLSupervisorError(
                    MLSupervisorError::Case::rpcReturnedError, std::nullopt,
                    QStringLiteral("Local AI model not downloaded — open Settings → Privacy to download"));
            modelPath = *status.primary_path;
        } catch (const MLSupervisorError& error) {
            post(Outcome::modelMissing, error.errorDescription(), {});
            return;
        } catch (const std::exception& error) {
            post(Outcome::modelMissing, QString::fromUtf8(error.what()), {});
            return;
        }
        // A briefing closed or replaced meanwhile needs no text: spare the model the work.
        if (task->cancelled)
            return;
        MLGenerateRequest generate;
        generate.model_path = modelPath;
        generate.prompt = text;
        generate.max_tokens = 1024;
        generate.temperature = 0.4f;
        generate.min_p = 0.05f;
        generate.seed = 0;
        generate.n_ctx = LocalAIContextStore::shared().current();
        generate.stop = {QStringLiteral("<|im_end|>")};
        try {
            supervisor->ensureRunning();
            const auto reply =
                supervisor->sendRequest<MLGenerateResponse>(QStringLiteral("generate"), generate, 180);
            post(Outcome::ready, {}, reply);
        } catch (const MLSupervisorError& error) {
            // Trying again cannot help with a stopped model: say why and what lifts it.
            if (const auto stopped = supervisor->stoppedModelMessage(error, generate.model_path))
                post(Outcome::modelStopped, *stopped, {});
            else
                post(Outcome::generateFailed, error.errorDescription(), {});
        } catch (const std::exception& error) {
            post(Outcome::generateFailed, QString::fromUtf8(error.what()), {});
        }
    });
}

void BriefingWindowController::showBody(const QString& body)
{
    if (m_window)
        m_window->setBodyMarkdown(body);
}

void BriefingWindowController::autoInjectIntoAIAssistant()
{
    if (m_didAutoInject || !m_activeEvent)
        return;
    if (m_briefingBuffer.isEmpty()) {
        logger().notice(
            QStringLiteral("autoInject skipped — empty buffer for event %1").arg(m_activeEvent->id));
        return;
    }
    performInject(*m_activeEvent, QStringLiteral("auto"));
}

void BriefingWindowController::performInject(const CalendarEvent& event, const QString& source)
{
    const BriefingComposer::Parsed parsed = BriefingComposer::parse(m_briefingBuffer);
    logger().notice(QStringLiteral("briefing inject [%1] for event %2 (%3 body chars, %4 chips)")
                        .arg(source, event.id)
                        .arg(textunits::length(parsed.body))
                        .arg(parsed.followUps.size()));
    if (onAskFollowUp)
        onAskFollowUp(event, parsed.body, parsed.followUps);
    m_didAutoInject = true;
    if (source == QLatin1String("auto"))
        count(FeatureCounter::briefingAutoInjected);
}

void BriefingWindowController::askFollowUp()
{
    if (!m_activeEvent)
        return;
    if (!m_didAutoInject)
        performInject(*m_activeEvent, QStringLiteral("manual"));
    else
        logger().notice(
            QStringLiteral("user clicked Ask follow-up after auto-inject — dismiss + focus only (event %1)")
                .arg(m_activeEvent->id));
    BriefingAvailabilityStore::shared().dismiss();
    dismiss();
}

void BriefingWindowController::userDismiss()
{
    if (m_window) {
        logger().notice(
            QStringLiteral("user dismissed briefing for event %1").arg(m_activeEventID.value_or(QString())));
        count(FeatureCounter::briefingWindowDismissed);
    }
    dismiss();
}

void BriefingWindowController::userClickedJoin()
{
    if (!m_window)
        return;
    m_userJoinedEventID = m_activeEventID;
    logger().notice(QStringLiteral("user clicked join for event %1 — briefing sticky until idle")
                        .arg(m_activeEventID.value_or(QString())));
}

void BriefingWindowController::handlePhaseChange(MeetingPhase phase)
{
    if (phase != MeetingPhase::idle && m_window && m_userJoinedEventID &&
        m_userJoinedEventID == m_activeEventID)
        return;
    dismiss();
}

void BriefingWindowController::dismiss()
{
    cancelStreamTask();
    m_activeEventID.reset();
    m_activeEvent.reset();
    m_userJoinedEventID.reset();
    m_briefingBuffer.clear();
    m_didAutoInject = false;
    if (m_window) {
        m_window->panel->orderOut();
        // A panel button may be the caller: the window goes once its click has returned.
        m_window.release()->deleteLater();
    }
}

void BriefingWindowController::applyRecurringHistory(const CalendarEvent& event)
{
    if (!m_window)
        return;
    const std::vector<BriefingHistory::Entry> entries =
        m_history.load ? m_history.load(event.title, kPriorSessions) : std::vector<BriefingHistory::Entry>();
    QLabel* label = m_window->recurringHistoryLabel;
    if (entries.empty()) {
        label->clear();
        label->setHidden(true);
        return;
    }
    label->setText(recurringHistoryText(entries));
    label->setHidden(false);
}

QString BriefingWindowController::recurringHistoryText(const std::vector<BriefingHistory::Entry>& entries)
{
    const qsizetype n = qsizetype(entries.size());
    QStringList lines;
    lines << QStringLiteral("Previously discussed (%1 session%2):")
                 .arg(n)
                 .arg(n == 1 ? QString() : QStringLiteral("s"));
    for (const BriefingHistory::Entry& entry : entries) {
        QString items;
        const QStringList& all = entry.actionItems;
        if (all.isEmpty())
            items = QStringLiteral("(no open action items)");
        else if (all.size() <= 2)
            items = all.join(QStringLiteral("; "));
        else
            items =
                all.mid(0, 2).join(QStringLiteral("; ")) + QStringLiteral(" + %1 more").arg(all.size() - 2);
        const QString date = QLocale().toString(entry.date.toLocalTime().date(), QStringLiteral("MMM d"));
        lines << QStringLiteral("  ") + date + QStringLiteral(" — ") + items + QStringLiteral("\n    ") +
                     draftFirstLine(entry.draftText);
    }
    return lines.join(u'\n');
}

// By value: the callback holding them is replaced when the briefing restarts.
void BriefingWindowController::handleClearHistoryForThisMeeting(QString eventTitle, CalendarEvent event)
{
    const QString message = QStringLiteral("Clear history for this recurring meeting?");
    const QString informative =
        QStringLiteral(
            "Deletes all saved entries (drafts, action items, transcripts, topic summaries) for \"") +
        eventTitle +
        QStringLiteral(
            "\". The current briefing will re-stream without prior-session context. Cannot be undone.");
    if (!confirmClearHistory || !confirmClearHistory(message, informative))
        return;
    const bool cleared = m_history.clear && m_history.clear(eventTitle);
    // The title stays out of the log: it is meeting content.
    logger().notice(QStringLiteral("cleared meeting history for event %1: %2")
                        .arg(event.id, cleared ? QStringLiteral("true") : QStringLiteral("false")));
    m_activeEventID.reset();
    showBriefing(event);
}

QString BriefingWindowController::aiDraftUnavailableReason()
{
    if (MeetingPreference::localAIEnabled())
        return {};
    const QString provider = BriefingPreference::lastKnownProvider().value_or(QStringLiteral("anthropic"));
    if (!AIClientFactory::client(provider) || APIKeyStore::exists(provider))
        return {};
    return noKeyText(provider);
}

void BriefingWindowController::showDenseBriefing(const BriefingContext& context, const QString& notice)
{
    const CalendarEvent& event = context.event;
    if (isActive(event.id))
        return;
    const bool otherMeeting = m_activeEvent.has_value();
    m_activeEventID = event.id;
    m_activeEvent = event;
    m_briefingBuffer.clear();
    cancelStreamTask();
    if (!m_window)
        m_window = std::make_unique<BriefingWindow>(m_clock);
    if (otherMeeting) {
        // What the panel said about the meeting shown before must not act on this one.
        m_window->onClearHistoryForThisMeeting = nullptr;
        m_window->clearHistoryEnabled = false;
        m_window->recurringHistoryLabel->clear();
        m_window->recurringHistoryLabel->setHidden(true);
    }
    QPointer<BriefingWindowController> self(this);
    m_window->onUserDismiss = [self] {
        if (self)
            self->userDismiss();
    };
    m_window->onJoinClicked = [self] {
        if (self)
            self->userClickedJoin();
    };
    m_window->onAskFollowUp = nullptr;
    m_window->askFollowUpButton->setHidden(true);
    m_window->noticeLabel->setText(notice);
    m_window->noticeLabel->setHidden(notice.isEmpty());
    m_window->setContext(context);
    m_window->panel->orderFront();
    count(FeatureCounter::briefingFiresDense);
    logger().notice(
        QStringLiteral("opened dense briefing for event %1 (internal=%2 external=%3 past=%4 urls=%5)")
            .arg(event.id)
            .arg(context.internalAttendees.size())
            .arg(context.externalAttendees.size())
            .arg(context.pastMeetingsWithSameAttendees.size())
            .arg(context.documentURLs.size()));
}
