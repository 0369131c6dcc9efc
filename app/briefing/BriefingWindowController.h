#pragma once

#include "AIClient.h"
#include "BackgroundTasks.h"
#include "BriefingComposer.h"
#include "BriefingContextBuilder.h"
#include "CalendarEvent.h"
#include "MeetingPhase.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class BriefingWindow;
class MLSupervisor;

// What the briefing reads of the meeting history: earlier sessions of a recurring meeting by its
// title. Bound to the history store by default; tests may bind their own.
struct BriefingHistory
{
    struct Entry
    {
        QDateTime date;
        QString draftText;
        QStringList actionItems;
        std::optional<QString> topicSummary;
    };
    // Newest first, at most limit; empty when the history is off or the title has none.
    std::function<std::vector<Entry>(const QString& title, int limit)> load;
    // Deletes the title's history; whether that worked.
    std::function<bool(const QString& title)> clear;
    // Whether the title's history file reads and holds at least one entry, whatever the switch.
    std::function<bool(const QString& title)> hasEntries;

    static BriefingHistory store();
};

// Runs the pre-meeting briefing in its panel: the AI briefing (streamed from the cloud provider
// or taken whole from the local model) or the context briefing from the calendar alone. Main
// thread only.
class BriefingWindowController : public QObject
{
    Q_OBJECT
public:
    explicit BriefingWindowController(platform::Clock& clock = platform::Clock::system(),
                                      BriefingHistory history = BriefingHistory::store());
    ~BriefingWindowController() override;

    // Where a finished briefing goes: the assistant's conversation, set by the shell.
    std::function<void(const CalendarEvent& event, const QString& body, const QStringList& followUps)>
        onAskFollowUp;
    // Asks the user before the history goes; a warning dialog unless a test replaces it.
    std::function<bool(const QString& message, const QString& informativeText)> confirmClearHistory;

    void showBriefing(const CalendarEvent& event);
    // notice, when not empty, says above the context why the briefing is not drafted with AI.
    void showDenseBriefing(const BriefingContext& context, const QString& notice = {});
    // Why an AI briefing cannot be drafted now, before anything is sent: the chosen cloud
    // provider has no key (and the local model is off). Empty when it can.
    static QString aiDraftUnavailableReason();
    void handlePhaseChange(MeetingPhase phase);
    void dismiss();

    // State, read by the shell and tests.
    BriefingWindow* window() const { return m_window.get(); }
    const std::optional<QString>& activeEventID() const { return m_activeEventID; }
    const std::optional<QString>& userJoinedEventID() const { return m_userJoinedEventID; }
    const std::optional<CalendarEvent>& activeEvent() const { return m_activeEvent; }
    const QString& briefingBuffer() const { return m_briefingBuffer; }
    bool didAutoInject() const { return m_didAutoInject; }
    bool isStreaming() const { return m_streamTask != nullptr; }

    // The prior-session line of the panel for these entries.
    static QString recurringHistoryText(const std::vector<BriefingHistory::Entry>& entries);
    static QString currentModel(const QString& provider);

    // Tests: the local model process, and waiting until its requests have ended.
    static void setLocalModelForTesting(MLSupervisor* supervisor);
    void waitForLocalRequests() const { m_background.waitUntilIdle(); }

private:
    struct StreamTask;

    void applyRecurringHistory(const CalendarEvent& event);
    void userDismiss();
    void askFollowUp();
    void userClickedJoin();
    void handleClearHistoryForThisMeeting(QString eventTitle, CalendarEvent event);
    void startCloudStream(const std::shared_ptr<AIClient>& client, const CalendarEvent& event,
                          const BriefingComposer::Prompt& prompt, const QString& model);
    void streamBriefingLocally(const CalendarEvent& event, const BriefingComposer::Prompt& prompt);
    void showBody(const QString& body);
    void autoInjectIntoAIAssistant();
    void performInject(const CalendarEvent& event, const QString& source);
    void cancelStreamTask();
    bool isActive(const QString& eventID) const { return m_activeEventID && *m_activeEventID == eventID; }

    platform::Clock& m_clock;
    BriefingHistory m_history;
    std::unique_ptr<BriefingWindow> m_window;
    std::optional<QString> m_activeEventID;
    std::optional<QString> m_userJoinedEventID;
    std::shared_ptr<StreamTask> m_streamTask;
    std::optional<CalendarEvent> m_activeEvent;
    bool m_didAutoInject = false;
    QString m_briefingBuffer;
    platform::ObserverToken m_resourceWarningObserver;
    BackgroundTasks m_background;
};
