/*
 * Holds the transcript as a list of final segments plus one optional pending segment, all guarded
 * by one mutex. Writers trim the text, change the state under the lock, then log and post the
 * change notification once it is released. Old segments are dropped when a final one is added, not
 * when the transcript is read. Readers get copies, so they can work on them without the lock.
 */
#include "TranscriptStore.h"

#include "core/Logger.h"
#include "core/NotificationCenter.h"

#include <algorithm>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("transcription"));
    return log;
}

} // namespace

TranscriptStore& TranscriptStore::shared()
{
    static TranscriptStore store;
    return store;
}

TranscriptStore::TranscriptStore(platform::Clock& clock) : m_clock(clock) {}

// Counts the steps from white space into a word, so repeated or outer spaces add nothing: " a  bc
// " gives 2, and an empty string gives 0.
qsizetype TranscriptStore::wordCount(const QString& text)
{
    qsizetype count = 0;
    bool inWord = false;
    for (const QChar c : text) {
        const bool space = c.isSpace();
        if (!space && !inWord)
            ++count;
        inWord = !space;
    }
    return count;
}

// The caller must hold m_lock. The cut is 600,000 ms before `at`, not before the clock's now; with
// `at` 12:10:00, a segment from 12:00:00 exactly stays and an older one goes.
void TranscriptStore::pruneLocked(const QDateTime& at)
{
    const QDateTime cut = at.addMSecs(qint64(-retentionWindow * 1000));
    std::erase_if(m_segments, [&](const TranscriptSegment& s) { return s.recognizedAt < cut; });
}

// Must be called without m_lock: the mutex is not recursive, so an observer that read the store
// from inside the post would block on it.
void TranscriptStore::post()
{
    platform::NotificationCenter::defaultCenter().post(kestrelonTranscriptionChanged);
}

void TranscriptStore::appendFinal(const QString& text, const QDateTime& at)
{
    const QString trimmed = text.trimmed();
    // Blank text changes nothing: the pending segment stays and no notification goes out.
    if (trimmed.isEmpty())
        return;
    {
        std::lock_guard lock(m_lock);
        pruneLocked(at);
        m_segments.push_back({trimmed, at, true});
        // The final text takes the pending one's place; keeping both would show the phrase twice
        // in text().
        m_pending.reset();
    }
    logger().notice(QStringLiteral("Transcript segment finalized — %1 words").arg(wordCount(trimmed)));
    post();
}

void TranscriptStore::updatePending(const QString& text, const QDateTime& at)
{
    const QString trimmed = text.trimmed();
    {
        std::lock_guard lock(m_lock);
        // Blank text withdraws the pending segment instead of storing an empty one.
        if (trimmed.isEmpty())
            m_pending.reset();
        else
            m_pending = TranscriptSegment{trimmed, at, false};
    }
    post();
}

void TranscriptStore::flushPendingAsFinal(const QDateTime& at)
{
    qsizetype words = 0;
    {
        std::lock_guard lock(m_lock);
        if (!m_pending)
            return;
        // Pruning comes before the push, so the promoted segment is kept whatever its age until a
        // later prune.
        pruneLocked(at);
        // The promoted segment keeps the time its text was recognised; `at` only sets the cut.
        m_segments.push_back({m_pending->text, m_pending->recognizedAt, true});
        words = wordCount(m_pending->text);
        m_pending.reset();
    }
    logger().notice(QStringLiteral("Pending segment promoted to final at meeting end — %1 words").arg(words));
    post();
}

void TranscriptStore::replaceAll(const std::vector<std::pair<QString, QDateTime>>& entries)
{
    // The new list is built before the lock is taken, so readers wait only for the swap and see
    // either the old transcript or the whole new one. Entries are not pruned here, and the
    // generation stays the same because it is still the same meeting.
    std::vector<TranscriptSegment> fresh;
    qsizetype words = 0;
    for (const auto& [text, recognizedAt] : entries) {
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty())
            continue;
        words += wordCount(trimmed);
        fresh.push_back({trimmed, recognizedAt, true});
    }
    // Taken before the move below, which gives the list's contents away.
    const qsizetype count = qsizetype(fresh.size());
    {
        std::lock_guard lock(m_lock);
        m_segments = std::move(fresh);
        m_pending.reset();
    }
    logger().notice(
        QStringLiteral("Transcript replaced atomically — %1 segments, %2 words").arg(count).arg(words));
    post();
}

void TranscriptStore::clear()
{
    {
        std::lock_guard lock(m_lock);
        m_segments.clear();
        m_pending.reset();
        // Raised under the same lock as the emptying, so recentOf() can't pair the old number with
        // the emptied list.
        ++m_generation;
    }
    post();
}

QString TranscriptStore::text(double lastSeconds, bool includePending) const
{
    // A span too large for milliseconds takes everything stored.
    const QDateTime now = m_clock.now();
    // Written as a negation so that NaN also selects everything. Below the limit the product stays
    // under 1e15 ms, which fits a qint64.
    const bool everything = !(lastSeconds < 1e12);
    const QDateTime since = everything ? QDateTime() : now.addMSecs(qint64(-lastSeconds * 1000));
    QStringList parts;
    std::lock_guard lock(m_lock);
    for (const TranscriptSegment& s : m_segments)
        if (everything || s.recognizedAt >= since)
            parts << s.text;
    if (includePending && m_pending)
        parts << m_pending->text;
    return parts.join(QLatin1Char(' '));
}

quint64 TranscriptStore::generation() const
{
    std::lock_guard lock(m_lock);
    return m_generation;
}

std::optional<std::vector<TranscriptSegment>> TranscriptStore::recentOf(quint64 generation,
                                                                        bool includePending) const
{
    // The number is compared and the segments copied under one lock; calling generation() and then
    // recent() would let a clear() slip in between.
    std::lock_guard lock(m_lock);
    if (generation != m_generation)
        return std::nullopt;
    std::vector<TranscriptSegment> copy = m_segments;
    if (includePending && m_pending)
        copy.push_back(*m_pending);
    return copy;
}

std::vector<TranscriptSegment> TranscriptStore::recent(bool includePending) const
{
    std::lock_guard lock(m_lock);
    std::vector<TranscriptSegment> copy = m_segments;
    if (includePending && m_pending)
        copy.push_back(*m_pending);
    return copy;
}
