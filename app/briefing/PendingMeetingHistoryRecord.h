#pragma once

#include "MeetingHistoryStore.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TranscriptStore;
struct TranscriptSegment;

// What the wrap-up hands over when its panel closes: it waits for the meeting's final transcript
// (and for a re-transcription of the recorded audio still running), at most timeoutSeconds, then
// asks for a topic summary off the main thread and appends one history entry. Main thread only;
// the background work gets copies and shares nothing with the record.
class PendingMeetingHistoryRecord : public std::enable_shared_from_this<PendingMeetingHistoryRecord>
{
public:
    struct Services
    {
        TranscriptStore* transcript = nullptr; // TranscriptStore::shared() when none
        platform::Clock* clock = nullptr;      // the system clock when none
        // The store's generation that holds this meeting's transcript (TranscriptStore::generation
        // when the recap opened). Once the store has moved on to the next meeting the record keeps
        // no transcript rather than the next meeting's. Whatever the store holds when none.
        std::optional<quint64> transcriptGeneration;
        // Whether the meeting's recorded audio is still being re-transcribed: the live
        // transcript then holds only the last minutes and is about to be replaced.
        std::function<bool()> refinementInFlight;
        // Where the summary and the append run; a thread of its own when none.
        std::function<void(std::function<void()>)> runInBackground;
        // MeetingHistoryStore::generateTopicSummary when none.
        std::function<std::optional<QString>(const QString&)> topicSummary;
        // Called after the background work with what was appended (none when nothing was).
        std::function<void(const std::optional<MeetingHistoryEntry>&)> onFinished;
    };

    // The one record now waiting; kept alive here until it finalizes.
    static std::shared_ptr<PendingMeetingHistoryRecord>& inFlight();

    static std::shared_ptr<PendingMeetingHistoryRecord> create(QString eventTitle, QString draftText,
                                                               QStringList actionItems, double timeoutSeconds,
                                                               Services services);
    ~PendingMeetingHistoryRecord();

    void start();
    void finalize();

    const QString& eventTitle() const { return m_eventTitle; }
    const QString& draftText() const { return m_draftText; }
    const QStringList& actionItems() const { return m_actionItems; }
    const QDateTime& recordedAt() const { return m_recordedAt; }
    double timeoutSeconds() const { return m_timeoutSeconds; }
    bool isFinalized() const { return m_finalized; }

    // The background work, exposed for the tests: the entry to append, or none when the model
    // judged the transcript no meeting.
    static std::optional<MeetingHistoryEntry>
    buildEntry(const QString& title, const QString& draft, const QStringList& items,
               const QDateTime& recordedAt, const QString& transcript, bool transcriptComplete,
               const std::function<std::optional<QString>(const QString&)>& topicSummary);

private:
    PendingMeetingHistoryRecord(QString eventTitle, QString draftText, QStringList actionItems,
                                double timeoutSeconds, Services services);
    bool hasFinalSegments() const;
    // This meeting's final segments; none once the store holds the next meeting's.
    std::optional<std::vector<TranscriptSegment>> ownSegments() const;
    bool readyToFinalize() const;

    QString m_eventTitle;
    QString m_draftText;
    QStringList m_actionItems;
    QDateTime m_recordedAt;
    double m_timeoutSeconds;
    platform::ObserverToken m_observer;
    platform::ObserverToken m_refinementObserver;
    platform::TimerHandle m_timeoutWork;
    bool m_finalized = false;
    Services m_services;
    QObject m_context; // the time-out runs on the main thread while the record lives
};
