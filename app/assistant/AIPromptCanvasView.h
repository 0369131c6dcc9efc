#pragma once

#include "AIClient.h"
#include "AssistantServices.h"
#include "CalendarEvent.h"
#include "WidgetModels.h"
#include "core/NotificationCenter.h"
#include "text/AttributedString.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPropertyAnimation;

class AIEngineBadge;
class ChipFlowView;
class MLSupervisor;
class StatusDotView;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;
namespace platform::text {
class TextView;
}

// The AI assistant of one "ai_prompt" widget: its card drawn by the widget renderer, the
// conversation in a selectable text view inside the card's response body, follow-up chips, the
// question pill and room-vibe row, typed input and the request to a cloud or the local model.
// Main thread only; the local model's blocking calls run on worker threads.
class AIPromptCanvasView : public QWidget
{
    Q_OBJECT
public:
    struct InFlight
    {
        enum class Kind { streaming, error, idle, sending };
        Kind kind = Kind::idle;
        QString text; // streaming: the reply so far; error: the message
        static InFlight idle() { return {}; }
        static InFlight sending() { return {Kind::sending, {}}; }
        static InFlight streaming(QString t) { return {Kind::streaming, std::move(t)}; }
        static InFlight error(QString t) { return {Kind::error, std::move(t)}; }
        bool operator==(const InFlight&) const = default;
    };

    explicit AIPromptCanvasView(QWidget* parent = nullptr);
    ~AIPromptCanvasView() override;

    // Binding, layout and the shown conversation.
    void setWidget(const WidgetInfo& info);
    void layoutResponseArea();
    // The widget's font scale as the card's renderer reads it, and how much taller the drawn input
    // is at that scale than at scale 1.
    double fontScale() const;
    double inputGrowth() const;
    void refreshTranscript();
    void setFollowUpChips(const QStringList& chips);

    // The conversation.
    void sendPrompt();
    void injectPromptAndSend(const QString& prompt, const std::optional<QString>& displayHeader);
    void injectBriefing(const CalendarEvent& event, const QString& briefing, const QStringList& followUps);
    void injectTranscriptContext();
    bool snapshotMatches(const std::vector<AIMessage>& snapshot) const;
    void clearConversation(); // Ctrl+K

    void handleAction(const QString& action);
    void chipClicked(int tag);

    // The text view's context menu with the callout items appended.
    QMenu* makeContextMenu(const QPoint& position);
    void appendCalloutItems(QMenu* menu);
    void promoteSelectionToSlot(const QVariant& slot);
    void promoteLastResponseToSlot(const QVariant& slot);

    // The question pill and the room-vibe row.
    void refreshQuestionPill();
    void refreshRoomVibeRow();
    void questionPillDraftClicked();
    void questionPillDismissClicked();
    void handleRoomVibeClick();

    void applyCollapsed(bool collapse, bool animated);
    void restoreCollapsedState();

    // Tests: where the local model's requests go (the shared llama supervisor by default).
    static void setLocalModelForTesting(MLSupervisor* supervisor);
    // Tests: the rendered card with the hit targets of that draw.
    QImage renderCard();

    std::optional<WidgetInfo> widget;
    QString inputBuffer;
    bool userHasEngaged = false;
    bool isFocused = false;
    std::vector<HitRect> lastHitRects;
    QStringList followUpChips;
    ChipFlowView* chipsContainer = nullptr;
    AIEngineBadge* engineBadge = nullptr;
    QToolButton* collapseButton = nullptr;
    QToolButton* closeButton = nullptr;
    std::function<void()> dismissKind;
    bool collapsed = false;
    double expandedHeight = 0;
    std::optional<QSize> savedContentMinSize;
    QPointer<QPropertyAnimation> resizeAnimation; // the running collapse or expand
    bool didRestoreCollapsedState = false;
    std::optional<assistant::QuestionSnapshot> currentQuestion;
    QWidget* questionPillContainer = nullptr;
    QLabel* questionPillLabel = nullptr;
    QPushButton* questionPillDraftBtn = nullptr;
    QPushButton* questionPillDismissBtn = nullptr;
    QTimer* questionPillAutoDismissTimer = nullptr;
    QWidget* roomVibeRow = nullptr;
    StatusDotView* roomVibeDot = nullptr;
    QLabel* roomVibeLabel = nullptr;
    QLabel* roomVibeAskAffordance = nullptr;
    bool sentimentRowEnabled = false;
    std::vector<AIMessage> messages;
    std::optional<QString> pendingDisplayHeader;
    InFlight inFlight;
    platform::text::TextView* textView = nullptr;
    int transcriptRenders = 0; // how often the whole transcript was rendered
    // A streamed reply is shown again at most this often (a few times a second reads as live).
    static constexpr std::chrono::milliseconds streamRenderInterval{100};
    bool briefingEngagementPending = false;
    bool isEmbeddedInContainer = false;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Room for the input, the rows under the answer and a few lines of the answer or its error.
    QSize minimumSizeHint() const override;

private:
    struct Request;

    void cancelSendTask();
    void startCloudRequest(const std::shared_ptr<AIClient>& client, const QString& provider,
                           const QString& model, const std::optional<QString>& systemPrompt,
                           std::vector<AIMessage> snapshot);
    void sendPromptLocal(const std::optional<QString>& systemPrompt, std::vector<AIMessage> snapshot);
    void finishLocal(const std::shared_ptr<Request>& request, const std::vector<AIMessage>& snapshot);
    bool isCurrent(const std::shared_ptr<Request>& request, const std::vector<AIMessage>& snapshot) const;
    void saveHistory();
    void refresh();
    // Scrolls an enclosing scroll area (the Cockpit's) to the answer: what the last send or
    // reply changed is in view.
    void revealAnswer();
    // For a streamed delta: the first renders at once, later ones at most once per interval.
    void refreshStreaming();
    void updateCursorTimer();
    void persistCollapseState();
    void configureCollapseButton(bool collapsed);
    void buildQuestionPillUI();
    void buildRoomVibeRowUI();
    bool handleKeyEquivalent(QKeyEvent* event);

    std::shared_ptr<Request> m_sendTask;
    QTimer* m_cursorTimer = nullptr;
    QTimer* m_sentimentRefreshTimer = nullptr;
    QTimer* m_streamRenderTimer = nullptr;
    bool m_streamRenderPending = false;
    // Finished assistant turns as rendered, by their text: only the reply in flight is rendered anew.
    QHash<QString, platform::text::AttributedString> m_renderedTurns;
    platform::ObserverToken m_questionObserver;
    platform::ObserverToken m_engineToggleObserver;
    platform::ObserverToken m_sentimentObserver;
};
