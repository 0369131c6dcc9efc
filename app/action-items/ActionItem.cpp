/*
 * Converts action items to and from their stored JSON form. encode writes the list as one array,
 * and decode reads it back element by element, counting the bad ones instead of giving up on the
 * rest. Both use the same pair of time conversions, so a completion time survives the round trip
 * to the millisecond.
 */
#include "ActionItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace {
constexpr qint64 referenceEpochSeconds = 978307200; // 2001-01-01 00:00:00 UTC

std::optional<QString> optionalString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}
} // namespace

QString rawValue(ActionItemSource source)
{
    return source == ActionItemSource::autoDetected ? QStringLiteral("auto") : QStringLiteral("manual");
}

namespace ActionItemCodec {

double referenceSeconds(const QDateTime& time)
{
    return double(time.toMSecsSinceEpoch()) / 1000.0 - double(referenceEpochSeconds);
}

QDateTime fromReferenceSeconds(double seconds)
{
    // Rounds to the nearest millisecond, because a decimal fraction is rarely exact in binary and
    // cutting it off could lose one. 1.5 gives 978307201500 ms.
    return QDateTime::fromMSecsSinceEpoch(
        qint64(std::llround((seconds + double(referenceEpochSeconds)) * 1000.0)), Qt::UTC);
}

QByteArray encode(const std::vector<ActionItem>& items)
{
    QJsonArray array;
    for (const ActionItem& item : items) {
        QJsonObject o;
        // Written in upper case without braces, which is 36 characters, the length decode insists
        // on.
        o.insert(QStringLiteral("id"), item.id.toString(QUuid::WithoutBraces).toUpper());
        o.insert(QStringLiteral("text"), item.text);
        o.insert(QStringLiteral("done"), item.done);
        o.insert(QStringLiteral("source"), rawValue(item.source));
        if (item.meetingID)
            o.insert(QStringLiteral("meetingID"), *item.meetingID);
        if (item.meetingTitle)
            o.insert(QStringLiteral("meetingTitle"), *item.meetingTitle);
        if (item.doneAt)
            o.insert(QStringLiteral("doneAt"), referenceSeconds(*item.doneAt));
        if (item.promptVersion)
            o.insert(QStringLiteral("promptVersion"), *item.promptVersion);
        array.append(o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

Decoded decode(const QByteArray& json)
{
    Decoded result;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        // Keeps damaged data apart from a valid empty array, which also gives no items. Empty
        // input counts as unreadable.
        result.documentUnreadable = true;
        return result;
    }
    for (const QJsonValue& element : document.array()) {
        const QJsonObject o = element.toObject();
        const QJsonValue id = o.value(QStringLiteral("id"));
        const QJsonValue text = o.value(QStringLiteral("text"));
        const QJsonValue done = o.value(QStringLiteral("done"));
        // QUuid also parses the form in braces; the length test rules it out. Text that does not
        // parse gives a null id, caught below.
        const QUuid uuid =
            id.isString() && id.toString().size() == 36 ? QUuid::fromString(id.toString()) : QUuid();
        // toObject gives an empty object for other JSON values, so the lookups above are harmless
        // before this test.
        if (!element.isObject() || uuid.isNull() || !text.isString() || !done.isBool()) {
            ++result.unreadable;
            continue;
        }
        ActionItem item;
        item.id = uuid;
        item.text = text.toString();
        item.done = done.toBool();
        // A missing or unknown source reads as manual and does not make the element unreadable.
        item.source = o.value(QStringLiteral("source")).toString() == QLatin1String("auto")
                          ? ActionItemSource::autoDetected
                          : ActionItemSource::manual;
        item.meetingID = optionalString(o, QStringLiteral("meetingID"));
        item.meetingTitle = optionalString(o, QStringLiteral("meetingTitle"));
        const QJsonValue doneAt = o.value(QStringLiteral("doneAt"));
        // An unusable completion time costs the item just this field.
        if (doneAt.isDouble() && std::isfinite(doneAt.toDouble()))
            item.doneAt = fromReferenceSeconds(doneAt.toDouble());
        item.promptVersion = optionalString(o, QStringLiteral("promptVersion"));
        result.items.push_back(std::move(item));
    }
    return result;
}

} // namespace ActionItemCodec
