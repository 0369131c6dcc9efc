/*
 * Holds a closed meeting's title, draft and action items until its transcript is ready, then
 * produces one history entry. A record either finalizes as soon as it is started or waits for
 * transcript and refinement notifications, with a time-out as the last resort. Finalizing happens
 * once: it collects the text on the calling thread and leaves the summary and the file write to
 * background work. The callbacks hold weak references, so waiting alone does not keep a record
 * alive; someone must own it, for instance through the inFlight slot.
 */
#include "PendingMeetingHistoryRecord.h"

#include "TranscriptStore.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"

#include <QStringList>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("MeetingHistoryStore"));

} // namespace

std::shared_ptr<PendingMeetingHistoryRecord>& PendingMeetingHistoryRecord::inFlight()
{
    static std::shared_ptr<PendingMeetingHistoryRecord> record;
    return record;
}

// Records have to be owned by a shared_ptr: start takes a weak reference to itself and finalize a
// shared one, which throws for an object without such an owner.
std::shared_ptr<PendingMeetingHistoryRecord>
PendingMeetingHistoryRecord::create(QString eventTitle, QString draftText, QStringList actionItems,
                                    double timeoutSeconds, Services services)
{
    return std::shared_ptr<PendingMeetingHistoryRecord>(
        new PendingMeetingHistoryRecord(std::move(eventTitle), std::move(draftText), std::move(actionItems),
                                        timeoutSeconds, std::move(services)));
}

PendingMeetingHistoryRecord::PendingMeetingHistoryRecord(QString eventTitle, QString draftText,
                                                         QStringList actionItems, double timeoutSeconds,
                                                         Services services)
    : m_eventTitle(std::move(eventTitle)), m_draftText(std::move(draftText)),
      m_actionItems(std::move(actionItems)), m_timeoutSeconds(timeoutSeconds), m_services(std::move(services))
{
    // Missing services get the real ones. The generation, the refinement check and onFinished may
    // stay unset, so each is tested before use.
    if (!m_services.transcript)
        m_services.transcript = &TranscriptStore::shared();
    if (!m_services.clock)
        m_services.clock = &platform::Clock::system();
    if (!m_services.runInBackground)
        m_services.runInBackground = [](std::function<void()> work) {
            platform::runDetached(std::move(work));
        };
    if (!m_services.topicSummary)
        m_services.topicSummary = [](const QString& transcript) {
            return MeetingHistoryStore::generateTopicSummary(transcript);
        };
    // The entry's date is fixed here, so neither the wait nor a slow summary moves it. It needs
    // the clock chosen above.
    m_recordedAt = m_services.clock->now();
}

PendingMeetingHistoryRecord::~PendingMeetingHistoryRecord()
{
    m_timeoutWork.cancel();
}

// None and an empty list differ: readyToFinalize stops waiting on none, but keeps waiting on an
// empty list.
std::optional<std::vector<TranscriptSegment>> PendingMeetingHistoryRecord::ownSegments() const
{
    if (m_services.transcriptGeneration)
        return m_services.transcript->recentOf(*m_services.transcriptGeneration, false);
    return m_services.transcript->recent(false);
}

bool PendingMeetingHistoryRecord::hasFinalSegments() const
{
    const auto segments = ownSegments();
    return segments && !segments->empty();
}

// The order counts. A lost transcript ends the wait even during a re-transcription, while a
// running re-transcription holds back segments that are already there.
bool PendingMeetingHistoryRecord::readyToFinalize() const
{
    // The next meeting has started: this one's transcript is gone and nothing more will come.
    if (!ownSegments())
        return true;
    // A re-transcription still running would replace the live window the store holds now.
    if (m_services.refinementInFlight && m_services.refinementInFlight())
        return false;
    return hasFinalSegments();
}

void PendingMeetingHistoryRecord::start()
{
    if (m_finalized)
        return;
    // The transcript may have been complete before start was called, in which case no further
    // notification need come.
    if (readyToFinalize()) {
        finalize();
        return;
    }
    // The record owns its observers, so a strong reference in the callback would form a cycle and
    // keep it alive.
    std::weak_ptr<PendingMeetingHistoryRecord> weak = weak_from_this();
    const auto check = [weak](const platform::Notification&) {
        if (auto self = weak.lock(); self && !self->m_finalized && self->readyToFinalize())
            self->finalize();
    };
    auto& center = platform::NotificationCenter::defaultCenter();
    m_observer = center.addObserver(kestrelonTranscriptionChanged, check);
    if (m_services.refinementInFlight)
        m_refinementObserver = center.addObserver(kestrelonWhisperRefinementStateChanged, check);
    // Seconds become whole milliseconds, 2.5 giving 2500. Unlike the notifications, the time-out
    // does not ask whether the record is ready: it finalizes with whatever is there.
    m_timeoutWork = m_services.clock->schedule(std::chrono::milliseconds(qint64(m_timeoutSeconds * 1000)),
                                               &m_context, [weak] {
                                                   if (auto self = weak.lock())
                                                       self->finalize();
                                               });
}

void PendingMeetingHistoryRecord::finalize()
{
    if (m_finalized)
        return;
    // Set before anything else, so a later notification or time-out returns at the check above and
    // no second entry is written.
    m_finalized = true;
    m_observer.reset();
    m_refinementObserver.reset();
    m_timeoutWork.cancel();
    m_timeoutWork = {};
    // Keeps this record alive until the end of this call even when inFlight held the last reference.
    const std::shared_ptr<PendingMeetingHistoryRecord> keep = shared_from_this();
    // The slot may already hold a newer record, which must not be dropped by this one.
    if (inFlight().get() == this)
        inFlight().reset();

    // A transcript that is gone gives an empty text here; the entry is then written without one.
    QStringList texts;
    for (const TranscriptSegment& segment : ownSegments().value_or(std::vector<TranscriptSegment>()))
        texts << segment.text;
    const QString transcript = texts.join(u' ').trimmed();
    // Finalized by the time-out while the recorded audio was still being re-transcribed: what the
    // store holds is the live window only, not the whole meeting.
    const bool complete = !(m_services.refinementInFlight && m_services.refinementInFlight());

    // Copies for the background work, which may still run after the record is destroyed.
    const QString title = m_eventTitle, draft = m_draftText;
    const QStringList items = m_actionItems;
    const QDateTime recordedAt = m_recordedAt;
    const auto summary = m_services.topicSummary;
    const auto finished = m_services.onFinished;
    // The default summary can block for minutes, hence not on this thread. The entry is appended
    // before onFinished is called, and onFinished also hears of a dropped entry, as none.
    m_services.runInBackground([=] {
        const std::optional<MeetingHistoryEntry> entry =
            buildEntry(title, draft, items, recordedAt, transcript, complete, summary);
        if (entry)
            MeetingHistoryStore::appendEntry(*entry);
        if (finished)
            finished(entry);
    });
}

// A missing summary does not cost the entry its transcript; only the marker for non-meeting
// content drops the entry as a whole, draft and action items included.
std::optional<MeetingHistoryEntry> PendingMeetingHistoryRecord::buildEntry(
    const QString& title, const QString& draft, const QStringList& items, const QDateTime& recordedAt,
    const QString& transcript, bool transcriptComplete,
    const std::function<std::optional<QString>(const QString&)>& topicSummary)
{
    MeetingHistoryEntry entry;
    entry.date = recordedAt;
    entry.eventTitle = title;
    entry.draftText = draft;
    entry.actionItems = items;
    // Without a transcript the draft and action items are still worth keeping; the transcript, its
    // completeness and the summary stay unset, and no model is asked.
    if (transcript.isEmpty())
        return entry;
    const std::optional<QString> summary = topicSummary ? topicSummary(transcript) : std::nullopt;
    // The whole trimmed reply must equal the marker, so a real summary that merely contains it is
    // kept.
    if (summary && summary->trimmed() == MeetingHistoryStore::noMeetingContent) {
        // The file stem stands for the title, which is meeting content.
        logger.notice(QStringLiteral("MeetingHistoryStore: skipping entry for ") +
                      MeetingHistoryStore::hash(MeetingHistoryStore::fingerprint(title)) +
                      QStringLiteral(" — model flagged transcript as non-meeting content"));
        return std::nullopt;
    }
    entry.transcript = transcript;
    entry.transcriptComplete = transcriptComplete;
    if (summary)
        entry.topicSummary = summary;
    return entry;
}
