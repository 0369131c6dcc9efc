#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// The learning features; the raw value is the key in the feedback log and the learning database.
enum class FeatureMetric { actionItemsAuto, questionPill, wrapUpDraft, wrapUpPolish, aiAssistant };
QString rawValue(FeatureMetric feature);

enum class FeedbackEventType { fired, accepted, dismissed, ignored, edited };
QString rawValue(FeedbackEventType event);
std::optional<FeedbackEventType> feedbackEventTypeFromRawValue(const QString& raw);

struct FeedbackEvent
{
    struct EditDiff
    {
        QString before;
        QString after;
    };
    QDateTime timestamp;
    QString feature;
    QString promptVersion;
    FeedbackEventType event = FeedbackEventType::fired;
    std::optional<QString> contextHash;
    std::optional<EditDiff> editDiff;

    QByteArray toJSONLine() const; // compact, ending in a line feed
    static std::optional<FeedbackEvent> fromJSON(const QByteArray& json);
};

// What the user did with each AI artifact: a usage counter always, the learning database while
// learning is on, and one JSON line in Application Support/kestrelon/feedback/events.jsonl.
class FeedbackStore
{
public:
    static void record(FeatureMetric feature, const QString& promptVersion, FeedbackEventType event,
                       const std::optional<QString>& contextHash = std::nullopt,
                       const std::optional<FeedbackEvent::EditDiff>& editDiff = std::nullopt,
                       const std::optional<QString>& artifactText = std::nullopt);

    static bool learningEnabled(); // "kestrelon.learningEnabled"; on unless stored as a false number
    static QString hashContext(const QString& text);
    static QString storageDir(); // created (0700) on every access

    static void rotateIfNeeded();
    // Waits until the file work queued so far has run.
    static void waitForWrites();

    static constexpr qint64 rotationBytes = 5242880;
};
