#pragma once

#include "core/Clock.h"

#include <QDateTime>
#include <QString>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

inline const QString kestrelonTranscriptionChanged = QStringLiteral("kestrelonTranscriptionChanged");
// Posted by the post-meeting re-transcription when its work starts and ends; never by the store.
inline const QString kestrelonWhisperRefinementStateChanged =
    QStringLiteral("kestrelonWhisperRefinementStateChanged");

struct TranscriptSegment
{
    QString text;
    QDateTime recognizedAt;
    bool isFinal = false;
    bool operator==(const TranscriptSegment&) const = default;
};

// The one rolling transcript of the current meeting: committed segments kept for
// retentionWindow, plus at most one pending segment. Safe to call from any thread; every change
// posts kestrelonTranscriptionChanged after the lock is released.
class TranscriptStore
{
public:
    static TranscriptStore& shared();
    // Tests make their own store on a manual clock; the application uses shared().
    explicit TranscriptStore(platform::Clock& clock = platform::Clock::system());

    static constexpr double retentionWindow = 600.0;

    void appendFinal(const QString& text, const QDateTime& at);
    void updatePending(const QString& text, const QDateTime& at);
    void flushPendingAsFinal(const QDateTime& at);
    void replaceAll(const std::vector<std::pair<QString, QDateTime>>& entries);
    void clear();

    // Final texts recognised within the last `lastSeconds`, then the pending text whatever its
    // age, joined by single spaces.
    QString text(double lastSeconds, bool includePending) const;
    std::vector<TranscriptSegment> recent(bool includePending) const;

    // Which meeting's transcript the store holds: a new number each time it is cleared for the
    // next meeting. A reader that took the number earlier gets none once the store has moved on.
    quint64 generation() const;
    std::optional<std::vector<TranscriptSegment>> recentOf(quint64 generation, bool includePending) const;

    // Maximal runs of non-white-space characters.
    static qsizetype wordCount(const QString& text);

private:
    void pruneLocked(const QDateTime& at);
    void post();

    platform::Clock& m_clock;
    mutable std::mutex m_lock;
    std::vector<TranscriptSegment> m_segments;
    std::optional<TranscriptSegment> m_pending;
    quint64 m_generation = 0;
};
