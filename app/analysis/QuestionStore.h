#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>
#include <mutex>
#include <optional>
#include <vector>

inline const QString kestrelonQuestionDetected = QStringLiteral("kestrelonQuestionDetected");

// A question put to the user, as the detector found it in the live transcript.
struct QuestionSnapshot
{
    enum class Source { heuristic, llm };

    QString questionText;
    QDateTime detectedAt;
    Source source = Source::heuristic;
    double confidence = 0.5;
    QString transcriptWindow;

    bool operator==(const QuestionSnapshot&) const = default;

    static QString rawValue(Source source);
};

// The one question currently offered to the user, with the word sets of the last accepted
// questions so that a repeat is not offered twice. Any thread; kestrelonQuestionDetected is posted
// after the lock is released, on the caller's thread.
class QuestionStore
{
public:
    static QuestionStore& shared();
    QuestionStore() = default;

    static constexpr int dedupeHistoryDepth = 4;
    static constexpr double dedupeSimilarityThreshold = 0.7;

    std::optional<QuestionSnapshot> current() const;
    // True when the snapshot became the current question; false for a repeat or a text without words.
    bool publish(const QuestionSnapshot& snapshot);
    void upgradeInPlace(const QuestionSnapshot& snapshot);
    void reset();
    void dismissCurrent();

    // The detector's model verdicts: they act only while the question they checked is still the
    // current one, so a late verdict never replaces or clears a newer question.
    bool upgradeIfCurrent(const QuestionSnapshot& checked, const QuestionSnapshot& verified);
    bool dismissIfCurrent(const QuestionSnapshot& checked);

    // Lowercased runs of letters and "'" of at least two characters.
    static QSet<QString> tokenize(const QString& text);
    static double similarity(const QSet<QString>& a, const QSet<QString>& b);

private:
    void post();

    mutable std::mutex m_lock;
    std::optional<QuestionSnapshot> m_current;
    std::vector<QSet<QString>> m_recentQuestionWordSets;
};
