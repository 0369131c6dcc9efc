/*
 * Records how users react to AI artifacts. FeedbackStore::record runs on the caller's thread as
 * far as the usage counter and the learning database, then queues the file work: one JSON line
 * appended to the event log, followed by a size check that may rotate it. A single serial queue
 * carries these jobs, so they run one after another in the order they were queued. The learning
 * setting decides whether content-related details are kept, while the counter and a reduced log
 * line are written either way.
 */
#include "FeedbackStore.h"

#include "FeatureCounterStore.h"
#include "LearningStore.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("FeedbackStore"));
    return logger;
}

platform::SerialQueue& writeQueue()
{
    // Allocated once and never deleted, so no destructor runs at exit and the queue stays usable
    // while other statics are being destroyed.
    static auto* queue = new platform::SerialQueue(QStringLiteral("com.kestrelon.app.FeedbackStore.write"));
    return *queue;
}

QString eventsPath()
{
    return FeedbackStore::storageDir() + QStringLiteral("/events.jsonl");
}

void appendEvent(const FeedbackEvent& event)
{
    const QByteArray line = event.toJSONLine();
    const QString path = eventsPath();
    // Has to be read before the open, which may create the file; it only selects the wording of
    // the error below.
    const bool existed = QFileInfo::exists(path);
    // Appended in place; created private to the user. Something else at its name (a fifo would
    // stall the queue for good, a link would append to another file) is kept aside.
    QString problem;
    const int fd = platform::openOwnFile(path, O_WRONLY | O_APPEND, 0600,
                                         QStringLiteral("events.unreadable.jsonl"), log(), &problem);
    const bool ok = fd >= 0 && platform::writeAll(fd, line);
    // Taken before close, which may itself change errno. The text means something only when the
    // open or the write failed. A failed event is logged and dropped, not retried.
    const QString reason = fd < 0 ? problem : QString::fromLocal8Bit(std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        if (existed)
            log().error(QStringLiteral("FeedbackStore append failed: %1").arg(reason));
        else
            log().error(QStringLiteral("FeedbackStore initial write failed: %1").arg(reason));
    }
}

} // namespace

// These strings are stored in the log, the counter names and the learning database, so renaming
// one separates new records from old ones. The switch has no default, which lets the compiler warn
// when an enumerator is added without a name.
QString rawValue(FeatureMetric feature)
{
    switch (feature) {
    case FeatureMetric::actionItemsAuto:
        return QStringLiteral("actionItemsAuto");
    case FeatureMetric::questionPill:
        return QStringLiteral("questionPill");
    case FeatureMetric::wrapUpDraft:
        return QStringLiteral("wrapUpDraft");
    case FeatureMetric::wrapUpPolish:
        return QStringLiteral("wrapUpPolish");
    case FeatureMetric::aiAssistant:
        return QStringLiteral("aiAssistant");
    }
    return {};
}

QString rawValue(FeedbackEventType event)
{
    switch (event) {
    case FeedbackEventType::fired:
        return QStringLiteral("fired");
    case FeedbackEventType::accepted:
        return QStringLiteral("accepted");
    case FeedbackEventType::dismissed:
        return QStringLiteral("dismissed");
    case FeedbackEventType::ignored:
        return QStringLiteral("ignored");
    case FeedbackEventType::edited:
        return QStringLiteral("edited");
    }
    return {};
}

std::optional<FeedbackEventType> feedbackEventTypeFromRawValue(const QString& raw)
{
    // Compares against rawValue, so both directions share one spelling. A new event type must be
    // added to this list by hand, or its log lines will not parse.
    for (FeedbackEventType type :
         {FeedbackEventType::fired, FeedbackEventType::accepted, FeedbackEventType::dismissed,
          FeedbackEventType::ignored, FeedbackEventType::edited}) {
        if (rawValue(type) == raw)
            return type;
    }
    return std::nullopt;
}

QByteArray FeedbackEvent::toJSONLine() const
{
    // Converted to UTC and cut to whole seconds: 10:15:30.750 at +02:00 is written as 08:15:30Z.
    QJsonObject object{
        {QStringLiteral("timestamp"), timestamp.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"))},
        {QStringLiteral("feature"), feature},
        {QStringLiteral("promptVersion"), promptVersion},
        {QStringLiteral("event"), rawValue(event)}};
    // Absent optionals leave their member out instead of writing null.
    if (contextHash)
        object.insert(QStringLiteral("contextHash"), *contextHash);
    if (editDiff)
        object.insert(QStringLiteral("editDiff"), QJsonObject{{QStringLiteral("before"), editDiff->before},
                                                              {QStringLiteral("after"), editDiff->after}});
    // Line feeds inside strings are escaped by the JSON writer, so the one added here is the only
    // one and each event stays on one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<FeedbackEvent> FeedbackEvent::fromJSON(const QByteArray& json)
{
    // Malformed JSON becomes an empty object, whose empty event name matches no type, so it is
    // rejected below with the other incomplete records.
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    const auto type = feedbackEventTypeFromRawValue(object.value(QStringLiteral("event")).toString());
    const QDateTime time =
        QDateTime::fromString(object.value(QStringLiteral("timestamp")).toString(), Qt::ISODate);
    if (!type || !time.isValid() || !object.value(QStringLiteral("feature")).isString() ||
        !object.value(QStringLiteral("promptVersion")).isString())
        return std::nullopt;
    FeedbackEvent event;
    event.timestamp = time;
    event.feature = object.value(QStringLiteral("feature")).toString();
    event.promptVersion = object.value(QStringLiteral("promptVersion")).toString();
    event.event = *type;
    // Optional members are lenient: a wrong type counts as absent, and a diff lacking one side
    // gets an empty string there.
    if (object.value(QStringLiteral("contextHash")).isString())
        event.contextHash = object.value(QStringLiteral("contextHash")).toString();
    const QJsonValue diff = object.value(QStringLiteral("editDiff"));
    if (diff.isObject())
        event.editDiff =
            EditDiff{diff[QStringLiteral("before")].toString(), diff[QStringLiteral("after")].toString()};
    return event;
}

bool FeedbackStore::learningEnabled()
{
    const QVariant value =
        platform::UserDefaults::standard().object(QStringLiteral("kestrelon.learningEnabled"));
    // Only numeric and boolean values can switch learning off. An unset key and a stored text such
    // as "0" both reach the default and leave it on.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble() != 0;
    default:
        return true;
    }
}

// Texts that differ only in case or spacing share a hash: " Any   Blockers" and "any blockers"
// both hash the latter. Punctuation still counts, so "any blockers?" gives another value. The
// result is 64 hexadecimal digits.
QString FeedbackStore::hashContext(const QString& text)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString normalised = text.toLower();
    normalised.replace(whitespace, QStringLiteral(" "));
    normalised = normalised.trimmed();
    return QString::fromLatin1(
        QCryptographicHash::hash(normalised.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString FeedbackStore::storageDir()
{
    const QString dir = platform::paths::applicationSupportDirectory() + QStringLiteral("/feedback");
    platform::paths::ensurePrivateDirectory(dir);
    return dir;
}

void FeedbackStore::record(FeatureMetric feature, const QString& promptVersion, FeedbackEventType event,
                           const std::optional<QString>& contextHash,
                           const std::optional<FeedbackEvent::EditDiff>& editDiff,
                           const std::optional<QString>& artifactText)
{
    // Read once, so the log entry and the learning database follow the same answer even if the
    // setting changes during the call.
    const bool learning = learningEnabled();
    FeedbackEvent entry;
    entry.timestamp = QDateTime::currentDateTimeUtc();
    entry.feature = rawValue(feature);
    entry.promptVersion = promptVersion;
    entry.event = event;
    if (learning) {
        entry.contextHash = contextHash;
        entry.editDiff = editDiff;
    }

    // For example feedback__questionPill__accepted__v3. An empty version becomes __unversioned__
    // here, stays empty in the log line and is passed as no value to the learning database. The
    // arguments are filled in together, so a percent sequence inside a version is not expanded.
    FeatureCounterStore::shared().incrementRaw(
        QStringLiteral("feedback__%1__%2__%3")
            .arg(entry.feature, rawValue(event),
                 promptVersion.isEmpty() ? QStringLiteral("__unversioned__") : promptVersion));
    if (learning) {
        const std::optional<QString> version =
            promptVersion.isEmpty() ? std::nullopt : std::optional<QString>(promptVersion);
        // The event type is not consulted: a diff or a non-empty artifact is recorded whatever the
        // event was. The artifact text goes only to the learning database, not into the log line.
        if (editDiff)
            LearningStore::shared().recordCorrection(entry.feature, version, contextHash, editDiff->before,
                                                     editDiff->after);
        if (artifactText && !artifactText->isEmpty())
            LearningStore::shared().recordExemplar(entry.feature, version, contextHash, *artifactText);
    }
    // The entry is copied into the job, which may run after this call has returned. Appending
    // comes first, so the line that reaches the size limit moves away with the file it completes.
    writeQueue().async([entry] {
        appendEvent(entry);
        rotateIfNeeded();
    });
}

void FeedbackStore::rotateIfNeeded()
{
    const QString path = eventsPath();
    const QFileInfo info(path);
    if (!info.exists())
        return;
    const qint64 size = info.size();
    // The limit is 5 MiB, and a file of exactly that size is rotated. The next append then creates
    // a new events.jsonl.
    if (size < rotationBytes)
        return;
    const QString older = storageDir() + QStringLiteral("/events.1.jsonl");
    // QFile::rename does not overwrite an existing file, so the previous older log must go first.
    // One older generation is kept.
    QFile::remove(older);
    QFile::rename(path, older);
    log().notice(QStringLiteral("FeedbackStore rotated events.jsonl (%1 bytes)").arg(size));
}

void FeedbackStore::waitForWrites()
{
    // The empty job runs only after the ones queued before it, so returning from sync means they
    // have finished.
    writeQueue().sync([] {});
}
