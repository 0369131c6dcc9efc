// The question pill and the room-vibe row inside the assistant canvas.
#include "AIPromptCanvasView.h"

#include "BrandPalette.h"
#include "CalendarPeekState.h"
#include "FeatureCounterStore.h"
#include "FeedbackStore.h"
#include "SentimentColors.h"
#include "TranscriptStore.h"
#include "core/Logger.h"
#include "text/PlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("AIPromptCanvas"));
    return log;
}

const QString kPromptVersion = QStringLiteral("question_draft_v1");

// Hashes the question for a feedback record. With learning switched off it returns nullopt, so the
// event is still recorded but carries no context hash.
std::optional<QString> contextHash(const QString& text)
{
    if (!FeedbackStore::learningEnabled())
        return std::nullopt;
    return FeedbackStore::hashContext(text);
}

// Style sheet colour built from the RGB of c and a separate alpha; any alpha already in c is
// ignored. The product is truncated, so 0.12 becomes int(30.6) = 30 and 0.75 becomes 191. Alpha
// must lie in 0 to 1 to give a valid 0 to 255 value.
QString rgba(QColor c, double alpha)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(int(alpha * 255));
}

// With several assistant canvases every one shows the pill, but one question is counted, fed
// back and timed out once: by the canvas that showed it first while it is alive.
struct PillOwner
{
    QPointer<AIPromptCanvasView> canvas;
    QString question;
};

PillOwner& pillOwner()
{
    static PillOwner owner;
    return owner;
}

} // namespace

// Creates the pill hidden; refreshQuestionPill() fills and shows it. The widgets must exist before
// the first refresh, which uses them without a null check.
void AIPromptCanvasView::buildQuestionPillUI()
{
    questionPillContainer = new QWidget(this);
    questionPillContainer->setObjectName(QStringLiteral("questionPill"));
    questionPillContainer->setAttribute(Qt::WA_StyledBackground);
    const QColor amber = BrandPalette::brandAmber();
    // The #questionPill selector keeps background and border on the container; without it the rule
    // would cascade to the label and the buttons inside.
    questionPillContainer->setStyleSheet(
        QStringLiteral("#questionPill { background: %1; border: 1px solid %2; "
                       "border-radius: 6px; }")
            .arg(rgba(amber, 0.12), rgba(amber, 0.45)));
    questionPillLabel = new QLabel(questionPillContainer);
    questionPillLabel->setTextFormat(Qt::PlainText); // a question heard in the meeting
    questionPillLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 500;")
                                         .arg(BrandPalette::brandWhite().name()));
    questionPillDraftBtn = new QPushButton(QStringLiteral("Draft reply"), questionPillContainer);
    questionPillDraftBtn->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; font-weight: 600;").arg(amber.name()));
    questionPillDismissBtn = new QPushButton(QStringLiteral("×"), questionPillContainer);
    questionPillDismissBtn->setFixedWidth(22);
    questionPillDismissBtn->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: 700;")
                                              .arg(BrandPalette::brandGray().name()));
    auto* layout = new QHBoxLayout(questionPillContainer);
    layout->setContentsMargins(10, 0, 4, 0);
    layout->setSpacing(2);
    layout->addWidget(questionPillLabel, 1);
    layout->addSpacing(6);
    layout->addWidget(questionPillDraftBtn);
    layout->addWidget(questionPillDismissBtn);
    connect(questionPillDraftBtn, &QPushButton::clicked, this, [this] { questionPillDraftClicked(); });
    connect(questionPillDismissBtn, &QPushButton::clicked, this, [this] { questionPillDismissClicked(); });
    questionPillContainer->hide();
}

// Pulls the current question from the services and brings pill, owner and timer into line with it.
// The old timer goes on each call, so for the owner a refresh with a question still open starts
// the full 90 seconds again.
void AIPromptCanvasView::refreshQuestionPill()
{
    auto& services = assistant::Services::shared();
    const std::optional<assistant::QuestionSnapshot> latest =
        services.currentQuestion ? services.currentQuestion() : std::nullopt;
    // Taken before the assignment below: the step from no question to one is what may count as a
    // new showing. A change of text while the pill is already up does not.
    const bool wasEmpty = !currentQuestion;
    currentQuestion = latest;
    if (questionPillAutoDismissTimer) {
        questionPillAutoDismissTimer->stop();
        // deleteLater() keeps the timer alive until control returns to the event loop, so a
        // refresh reached from its own timeout handler does not destroy the sender in the middle
        // of its signal.
        questionPillAutoDismissTimer->deleteLater();
        questionPillAutoDismissTimer = nullptr;
    }
    if (latest) {
        questionPillLabel->setText(QStringLiteral("“") + latest->text + QStringLiteral("”"));
        // Tooltips guess between plain and rich text, unlike the label with its fixed PlainText
        // format, so the heard words are escaped if they look like markup.
        questionPillLabel->setToolTip(platform::text::escapedIfMarkup(latest->text));
        questionPillContainer->show();
        PillOwner& owner = pillOwner();
        // Counts a showing when no live canvas already holds this question. Example: canvas A
        // shows "Ready?" and is the owner; B then refreshes with the same text, finds the three
        // owner conditions false and records nothing. If A has been destroyed, or holds no
        // question, B takes over and counts.
        if (wasEmpty && (!owner.canvas || !owner.canvas->currentQuestion || owner.question != latest->text)) {
            owner = {this, latest->text};
            FeatureCounterStore::shared().increment(FeatureCounter::questionPillShown, 1);
            FeedbackStore::record(FeatureMetric::questionPill, kPromptVersion, FeedbackEventType::fired,
                                  contextHash(latest->text));
        }
        if (owner.canvas == this)
            owner.question = latest->text; // an upgrade in place keeps its owner
        // Copied into the handler so the ignored event refers to the question this timer was made
        // for, even if currentQuestion has changed by then.
        const QString text = latest->text;
        questionPillAutoDismissTimer = new QTimer(this);
        questionPillAutoDismissTimer->setSingleShot(true);
        questionPillAutoDismissTimer->setInterval(90 * 1000);
        QPointer<AIPromptCanvasView> self(this);
        connect(questionPillAutoDismissTimer, &QTimer::timeout, this, [self, text] {
            FeatureCounterStore::shared().increment(FeatureCounter::questionPillAutoDismiss, 1);
            FeedbackStore::record(FeatureMetric::questionPill, kPromptVersion, FeedbackEventType::ignored,
                                  contextHash(text));
            if (assistant::Services::shared().dismissCurrentQuestion)
                assistant::Services::shared().dismissCurrentQuestion();
            if (self)
                self->questionPillAutoDismissTimer = nullptr;
        });
        // Canvases that are not the owner build a timer but leave it stopped, so one timeout is
        // counted and the question is dismissed once for all of them.
        if (owner.canvas == this)
            questionPillAutoDismissTimer->start();
    } else {
        questionPillContainer->hide();
        if (pillOwner().canvas == this)
            pillOwner().question.clear(); // the same question asked again counts again
    }
    layoutResponseArea();
}

// Turns the question into a prompt and sends it through this canvas. A missing composeDraftPrompt
// service falls back to the bare question as the prompt; without a current question the click does
// nothing and is not counted.
void AIPromptCanvasView::questionPillDraftClicked()
{
    if (!currentQuestion)
        return;
    const QString question = currentQuestion->text;
    FeatureCounterStore::shared().increment(FeatureCounter::questionPillDrafts, 1);
    FeedbackStore::record(FeatureMetric::questionPill, kPromptVersion, FeedbackEventType::accepted,
                          contextHash(question), std::nullopt, question);
    const QString peekTitle = CalendarPeekState::shared().title();
    const std::optional<QString> title =
        peekTitle.isEmpty() ? std::nullopt : std::optional<QString>(peekTitle);
    const QString recent = TranscriptStore::shared().text(60, false).trimmed();
    const std::optional<QString> transcript =
        recent.isEmpty() ? std::nullopt : std::optional<QString>(recent);
    auto& services = assistant::Services::shared();
    const QString prompt =
        services.composeDraftPrompt ? services.composeDraftPrompt(question, title, transcript) : question;
    // Up to 80 characters stay whole; longer text is cut to 77 plus the ellipsis, so a question of
    // 100 characters shows as 78.
    const QString header = QStringLiteral("❓ Drafting reply to: ") +
                           (question.size() > 80 ? question.left(77) + QStringLiteral("…") : question);
    if (services.dismissCurrentQuestion)
        services.dismissCurrentQuestion();
    injectPromptAndSend(prompt, header);
}

// The click counter rises in any case, while the feedback record needs a question to hash. The
// record comes before the dismissal because that may clear currentQuestion.
void AIPromptCanvasView::questionPillDismissClicked()
{
    FeatureCounterStore::shared().increment(FeatureCounter::questionPillDismiss, 1);
    if (currentQuestion)
        FeedbackStore::record(FeatureMetric::questionPill, kPromptVersion, FeedbackEventType::dismissed,
                              contextHash(currentQuestion->text));
    if (assistant::Services::shared().dismissCurrentQuestion)
        assistant::Services::shared().dismissCurrentQuestion();
}

// Builds the row hidden; the window controller shows it in syncRoomVibeRow() when sentiment is
// enabled. The closing refresh returns at once while sentimentRowEnabled is false.
void AIPromptCanvasView::buildRoomVibeRowUI()
{
    // The Room Vibe window's row and dot, with its palette.
    auto* row = new ActionRowView(this);
    row->setCursorOnHover(QCursor(Qt::PointingHandCursor));
    QPointer<AIPromptCanvasView> self(this);
    // These callbacks are stored in the row and not tied to the canvas by a signal connection, so
    // they check a QPointer before touching it.
    row->onClick = [self] {
        if (self)
            self->handleRoomVibeClick();
    };
    row->onHoverChanged = [self](bool hovering) {
        if (self && self->roomVibeAskAffordance)
            self->roomVibeAskAffordance->setStyleSheet(
                QStringLiteral("color: %1; font-size: 11px; font-weight: 600;")
                    .arg(rgba(BrandPalette::brandAmber(), hovering ? 1.0 : 0.75)));
    };
    roomVibeRow = row;
    roomVibeDot = new StatusDotView(row);
    roomVibeDot->setFixedSize(10, 10);
    roomVibeLabel = new QLabel(QStringLiteral("—"), row);
    roomVibeLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 500;")
                                     .arg(BrandPalette::brandGray().name()));
    roomVibeAskAffordance = new QLabel(QStringLiteral("ask AI ✨"), row);
    roomVibeAskAffordance->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 600;")
                                             .arg(rgba(BrandPalette::brandAmber(), 0.75)));
    roomVibeAskAffordance->setToolTip(
        QStringLiteral("Click to ask AI Assistant for a suggestion based on the current room tone."));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(8);
    layout->addWidget(roomVibeDot);
    layout->addWidget(roomVibeLabel, 1);
    layout->addWidget(roomVibeAskAffordance);
    row->hide();
    refreshRoomVibeRow();
}

// Chooses text, label colour and dot from the latest snapshot. A snapshot with no updatedAt keeps
// the listening text in grey with the idle dot, whatever its tone says. The disabled row is
// skipped; turning it on needs the flag set before this call.
void AIPromptCanvasView::refreshRoomVibeRow()
{
    if (!sentimentRowEnabled)
        return;
    using Tone = assistant::SentimentSnapshot::Tone;
    auto& services = assistant::Services::shared();
    const assistant::SentimentSnapshot s =
        services.currentSentiment ? services.currentSentiment() : assistant::SentimentSnapshot{};
    const QColor &idle = SentimentColors::idle(), &tense = SentimentColors::tense(),
                 &neutral = SentimentColors::neutral(), &engaged = SentimentColors::engaged();
    QString text = QStringLiteral("Room Vibe — listening…");
    QColor labelColor = BrandPalette::brandGray(), dot = idle;
    if (s.updatedAt) {
        switch (s.tone) {
        case Tone::unknown:
            text = QStringLiteral("Room Vibe —");
            break;
        case Tone::tense:
            text = QStringLiteral("Room Vibe · tense");
            labelColor = dot = tense;
            break;
        case Tone::neutral:
            text = QStringLiteral("Room Vibe · neutral");
            labelColor = BrandPalette::brandWhite();
            dot = neutral;
            break;
        case Tone::engaged:
            text = QStringLiteral("Room Vibe · engaged");
            labelColor = dot = engaged;
            break;
        }
    }
    roomVibeLabel->setText(text);
    roomVibeLabel->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px; font-weight: 500;").arg(labelColor.name()));
    roomVibeDot->color = dot;
    roomVibeDot->update();
    roomVibeRow->setToolTip(platform::text::escapedIfMarkup(
        services.tooltipForSentiment ? services.tooltipForSentiment(s) : QStringLiteral("Room Vibe")));
}

// Reads the snapshot afresh rather than what the row last drew, then posts it under
// kestrelonSentimentSnapshotKey. No prompt is composed here; an observer gets the tone and score
// as they stood at the click.
void AIPromptCanvasView::handleRoomVibeClick()
{
    auto& services = assistant::Services::shared();
    const assistant::SentimentSnapshot s =
        services.currentSentiment ? services.currentSentiment() : assistant::SentimentSnapshot{};
    FeatureCounterStore::shared().increment(FeatureCounter::roomVibeClicks, 1);
    logger().notice(QStringLiteral("room vibe row clicked — tone=%1 score=%2")
                        .arg(assistant::SentimentSnapshot::rawValue(s.tone))
                        .arg(s.score, 0, 'f', 2));
    platform::NotificationCenter::defaultCenter().post(
        assistant::kestrelonSentimentClickToSuggest,
        {{assistant::kestrelonSentimentSnapshotKey, QVariant::fromValue(s)}});
}
