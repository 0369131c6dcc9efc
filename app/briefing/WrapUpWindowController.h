#pragma once

#include "AIClient.h"
#include "CalendarEvent.h"
#include "PendingMeetingHistoryRecord.h"
#include "TranscriptStore.h"
#include "WhisperRefinement.h"
#include "WrapUpWindow.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class ActionItemStore;
class MLSupervisor;
class SentimentTimelineStore;
class TranscriptStore;

// The post-meeting wrap-up: opens the panel for a meeting seeded with its open items, follows the
// meeting transcript for "Draft from transcript", drafts through the cloud or the local model,
// hands the follow-up to the mail tooling and records the meeting's history when it closes.
// One per process; main thread.
class WrapUpWindowController : public QObject, public WrapUpTranscriptStatus
{
    Q_OBJECT
public:
    struct Services
    {
        TranscriptStore* transcript = nullptr;       // TranscriptStore::shared() when none
        ActionItemStore* actionItems = nullptr;      // ActionItemStore::shared() when none
        SentimentTimelineStore* sentiment = nullptr; // SentimentTimelineStore::shared() when none
        platform::Clock* clock = nullptr;            // the system clock when none
        MLSupervisor* llama = nullptr;               // MLSupervisor::llama() when none
        // The meeting whose recorded audio is being re-transcribed; the application hands its own
        // (none runs when not given).
        std::function<std::optional<QString>()> refinementInFlightEventID;
        // Why the re-transcription of a meeting ended without a transcript, kept for a wrap-up
        // opened after it ended (none when not given).
        std::function<std::optional<QString>(const QString& eventID)> refinementUnavailableReason;
        // The store's generation that held a recapped meeting's words, and its final segments as
        // they were when it ended: read once the next meeting has emptied the store (none when
        // not given; the generation at opening is used then).
        struct RecapTranscript
        {
            quint64 generation = 0;
            std::vector<TranscriptSegment> segments;
        };
        std::function<std::optional<RecapTranscript>(const QString& eventID)> recapTranscriptOf;
        // Given to each history record (transcript, clock and refinement check are filled in).
        PendingMeetingHistoryRecord::Services history;
    };

    WrapUpWindowController();
    explicit WrapUpWindowController(Services services);
    ~WrapUpWindowController() override;

    void showWrapUp(const CalendarEvent& event);
    void userDismiss();
    void forceDismiss();
    void markTranscriptUnavailable(const QString& eventID, const QString& reason) override;

    void promoteAISuggestedItem(const ActionItem& item);
    void refreshTranscriptAvailability();
    void refreshWhisperElapsedStatus(const QString& prefix);
    void recordMeetingHistoryIfEnabled();
    void polishWithAI();
    void draftFromTranscript();
    void sendToAttendees();

    WrapUpWindow* window() const { return m_window.get(); }
    const std::optional<CalendarEvent>& activeEvent() const { return m_activeEvent; }
    bool hasUserContent() const { return m_hasUserContent; }
    // The words "Draft from transcript" sends: the shown meeting's own final transcript.
    QString finalTranscript() const;
    bool whisperInFlight() const { return m_whisperInFlight; }
    int whisperEtaSeconds() const { return m_whisperEtaSeconds; }
    bool isRequestRunning() const;

private:
    enum class Operation { polish, draft };
    struct Request;

    bool transcriptionEnabled() const;
    std::vector<TranscriptSegment> ownFinalSegments() const;
    int finalSegmentCount() const;
    bool refinementRunsFor(const std::optional<QString>& eventID) const;
    bool transcriptAvailable() const;
    void startProgressLine(const CalendarEvent& event);
    void stopWhisperTimer();
    void setPanelCallbacks();

    void startRequest(Operation operation, const QString& input);
    void startCloud(Operation operation, const QString& input);
    void startLocal(Operation operation, const QString& input);
    void setRunning(Operation operation);
    void setIdle(Operation operation, WrapUpWindow* win);
    void finishSuccess(const std::shared_ptr<Request>& request, bool local);
    void cancelRequest();

    void sendViaMailto(const QStringList& recipients, const QString& subject, const QString& body,
                       const CalendarEvent& event, WrapUpWindow* win);
    void sendViaOutlookWeb(const QStringList& recipients, const QString& subject, const QString& body,
                           const CalendarEvent& event, WrapUpWindow* win);
    void sendViaClipboard(const QStringList& recipients, const QString& subject, const QString& body,
                          const CalendarEvent& event, WrapUpWindow* win);
    void recordSendTelemetry(const QString& body);

    Services m_services;
    std::unique_ptr<WrapUpWindow> m_window;
    std::optional<QString> m_activeEventID;
    std::optional<CalendarEvent> m_activeEvent;
    quint64 m_transcriptGeneration = 0; // the store's generation holding the active meeting's words
    std::vector<TranscriptSegment> m_keptSegments; // its words when it ended, once the store moved on
    bool m_hasUserContent = false;
    std::shared_ptr<Request> m_polishTask;
    platform::ObserverToken m_transcriptObserver;
    platform::ObserverToken m_refinementObserver;
    bool m_whisperInFlight = false;
    platform::TimerHandle m_whisperElapsedTimer;
    std::optional<QDateTime> m_whisperStartedAt;
    int m_whisperEtaSeconds = 0;
    std::optional<QString> m_postDraftBaseline;
};
