/*
 * Holds one offered question and decides by word overlap whether a new one is a repeat. A new text
 * goes through publish, which compares, remembers and sets it under one lock; a later verdict
 * replaces or clears it through the methods that compare snapshots first. Dismissing leaves the
 * remembered word sets alone, and only reset forgets them.
 */
#include "QuestionStore.h"

#include "TextUnits.h"
#include "core/NotificationCenter.h"

QString QuestionSnapshot::rawValue(Source source)
{
    return source == Source::llm ? QStringLiteral("llm") : QStringLiteral("heuristic");
}

QuestionStore& QuestionStore::shared()
{
    static QuestionStore store;
    return store;
}

std::optional<QuestionSnapshot> QuestionStore::current() const
{
    std::lock_guard lock(m_lock);
    return m_current;
}

QSet<QString> QuestionStore::tokenize(const QString& text)
{
    QSet<QString> words;
    QString run;
    int runLength = 0;
    // Ends a run: "a" is dropped, while "i'm" counts three graphemes and is kept.
    const auto flush = [&] {
        if (runLength >= 2)
            words.insert(run);
        run.clear();
        runLength = 0;
    };
    for (const QString& grapheme : textunits::graphemes(text.toLower())) {
        const char32_t first = grapheme.toUcs4().value(0);
        if (QChar::isLetter(first) || grapheme == QStringLiteral("'")) {
            run += grapheme;
            ++runLength;
        } else {
            flush();
        }
    }
    // A text ending in a letter has its last word still open here.
    flush();
    return words;
}

double QuestionStore::similarity(const QSet<QString>& a, const QSet<QString>& b)
{
    const qsizetype common = QSet<QString>(a).intersect(b).size();
    const qsizetype all = QSet<QString>(a).unite(b).size();
    // Two empty sets have no union, so they count as unlike instead of dividing by zero.
    return all == 0 ? 0.0 : double(common) / double(all);
}

bool QuestionStore::publish(const QuestionSnapshot& snapshot)
{
    const QSet<QString> words = tokenize(snapshot.questionText);
    if (words.isEmpty())
        return false;
    {
        std::lock_guard lock(m_lock);
        for (const QSet<QString>& remembered : m_recentQuestionWordSets) {
            // With 7 shared words out of 10 distinct ones the result is 0.7, which already counts
            // as a repeat. A refused text is not remembered, so the history holds accepted
            // questions only.
            if (similarity(words, remembered) >= dedupeSimilarityThreshold)
                return false;
        }
        m_recentQuestionWordSets.push_back(words);
        while (m_recentQuestionWordSets.size() > size_t(dedupeHistoryDepth))
            m_recentQuestionWordSets.erase(m_recentQuestionWordSets.begin());
        m_current = snapshot;
    }
    post();
    return true;
}

void QuestionStore::upgradeInPlace(const QuestionSnapshot& snapshot)
{
    {
        std::lock_guard lock(m_lock);
        m_current = snapshot;
    }
    post();
}

bool QuestionStore::upgradeIfCurrent(const QuestionSnapshot& checked, const QuestionSnapshot& verified)
{
    {
        std::lock_guard lock(m_lock);
        // The comparison covers the whole snapshot, so the same wording detected at another time
        // is a different question.
        if (!m_current || !(*m_current == checked))
            return false;
        m_current = verified;
    }
    post();
    return true;
}

void QuestionStore::reset()
{
    {
        std::lock_guard lock(m_lock);
        m_current.reset();
        m_recentQuestionWordSets.clear();
    }
    post();
}

void QuestionStore::dismissCurrent()
{
    bool existed = false;
    {
        std::lock_guard lock(m_lock);
        existed = m_current.has_value();
        m_current.reset();
    }
    if (existed)
        post();
}

bool QuestionStore::dismissIfCurrent(const QuestionSnapshot& checked)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_current || !(*m_current == checked))
            return false;
        m_current.reset();
    }
    post();
    return true;
}

void QuestionStore::post()
{
    platform::NotificationCenter::defaultCenter().post(kestrelonQuestionDetected);
}
