#pragma once

#include "ActionItem.h"
#include "CalendarEvent.h"
#include "SentimentStore.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "panels/Panel.h"

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <functional>
#include <optional>
#include <vector>

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;
class AIEngineBadge;

class WrapUpPanel : public platform::panels::Panel
{
    Q_OBJECT
public:
    using Panel::Panel;
    bool canBecomeKey() const override { return true; }
    bool canBecomeMain() const override { return false; }
};

// The notes editor: tells user edits apart from the text the program writes, and keeps an AI
// write as one undo step named "AI Write".
class WrapUpNotesView : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit WrapUpNotesView(QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    // Replaces the text without counting as a user edit (and without an undo step).
    void setProgrammaticText(const QString& text);
    // Replaces `before` with the current text as one undoable step named "AI Write".
    void registerAIWrite(const QString& before);
    // "AI Write" while the step to undo is the AI write, else empty.
    QString undoActionName() const;
    void undoStep();

signals:
    void userEdited();
    // Ctrl+Z in the editor: the window's undo, which knows the AI write, not the editor's own.
    void undoRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_programmatic = false;
    int m_aiWriteStep = -1; // the undo depth right after the AI write
};

// The floating panel after a meeting: header, room tone, notes, the AI buttons, the status line,
// Revert and the suggested items. It decides nothing; the controller drives it. Main thread.
class WrapUpWindow : public QObject
{
    Q_OBJECT
public:
    enum class StatusKind { info, progress, success, error };

    explicit WrapUpWindow(platform::Clock& clock = platform::Clock::system());
    ~WrapUpWindow() override;

    static inline const QString frameKey = QStringLiteral("kestrelon.wrapUpWindow.frame.v1");
    // The AI buttons' tooltip while no engine answers.
    static inline const QString noEngineHint =
        QStringLiteral("No AI engine: add an Anthropic or OpenAI key in Settings → API Keys, or turn on "
                       "Local AI in Settings → Privacy.");
    // Bottom-left screen frames.
    static QRectF initialFrame();
    static std::optional<QRectF> savedFrame();

    void setEvent(const CalendarEvent& event);
    void setRoomToneSummary(const std::optional<SentimentTimelineSummary>& summary);
    void setAISuggestedItems(const std::vector<ActionItem>& items);
    void setTranscriptAvailable(bool available, bool prefEnabled);
    void setTranscribingProgress(double percent);
    void showStatus(const QString& text, StatusKind kind);
    void updateButtonStates();
    void beginAIStreamReplace();
    void endAIStreamReplace(bool keepResult);
    void persistFrame();

    // Notes as plain text; programmatic writes are no user edits.
    QString notes() const { return actionItemsView->text(); }
    void setNotes(const QString& text) { actionItemsView->setProgrammaticText(text); }
    // Drops the held snapshot and hides Revert (a cancelled AI write puts the notes back first).
    void restoreSnapshot();

    WrapUpPanel* panel = nullptr;
    QLabel* titleField = nullptr;
    QLabel* attendeesField = nullptr;
    QWidget* speakingSummaryGroup = nullptr;
    QLabel* speakingSummaryLine = nullptr;
    QLabel* speakingSummaryDisclaimer = nullptr;
    WrapUpNotesView* actionItemsView = nullptr;
    QPushButton* polishButton = nullptr;
    QPushButton* draftButton = nullptr;
    QPushButton* sendButton = nullptr;
    QLabel* statusField = nullptr;
    QLabel* statusSpinner = nullptr;
    QLabel* statusIcon = nullptr;
    QWidget* statusRow = nullptr;
    QProgressBar* statusProgressBar = nullptr;
    QWidget* statusContainer = nullptr;
    platform::TimerHandle statusAutoClear;
    QVBoxLayout* aiItemsStack = nullptr;
    QLabel* aiItemsEmptyLabel = nullptr;
    std::optional<QString> preAIStreamSnapshot;
    QPushButton* revertButton = nullptr;
    QToolButton* closeButton = nullptr;
    QAction* undoAction = nullptr;
    AIEngineBadge* engineBadge = nullptr;
    std::vector<ActionItem> aiSuggestedItems;
    StatusKind statusKind = StatusKind::info;
    bool spinnerRunning = false;

    std::function<void()> onUserDismiss;
    std::function<void()> onUserTyped;
    std::function<void()> onPolish;
    std::function<void()> onDraftFromTranscript;
    std::function<void()> onSend;
    std::function<void(const ActionItem&)> onPromoteAISuggestedItem;
    bool didFireTyped = false;

    void polishClicked();
    void draftClicked();
    void sendClicked();
    void revertClicked();
    void closeButtonClicked();
    void addAISuggestedClicked(const QString& identifier);

private:
    void textDidChange();
    QWidget* makeAISuggestedRow(const ActionItem& item);
    void refreshUndoAction();

    platform::Clock& m_clock;
    QObject m_timerContext;
    bool m_transcriptAvailable = false;
    std::vector<platform::ObserverToken> m_engineObservers;
};
