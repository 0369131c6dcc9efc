#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

enum class ActionItemSource { manual, autoDetected };
QString rawValue(ActionItemSource source); // "manual", "auto"

// One follow-up of the kept list. Compared field by field.
struct ActionItem
{
    QUuid id;
    QString text;
    bool done = false;
    ActionItemSource source = ActionItemSource::manual;
    std::optional<QString> meetingID;
    std::optional<QString> meetingTitle;
    std::optional<QDateTime> doneAt;
    std::optional<QString> promptVersion;

    bool operator==(const ActionItem&) const = default;
};

// The stored form: a compact JSON array; optional fields left out when absent, "doneAt" in seconds
// since 2001-01-01 UTC.
namespace ActionItemCodec {
QByteArray encode(const std::vector<ActionItem>& items);
struct Decoded
{
    std::vector<ActionItem> items;
    // Elements that could not be read (no valid id, text or done), or the whole document when it
    // is not a JSON array; the readable ones are kept either way.
    int unreadable = 0;
    bool documentUnreadable = false;
};
Decoded decode(const QByteArray& json);
double referenceSeconds(const QDateTime& time);
QDateTime fromReferenceSeconds(double seconds);
} // namespace ActionItemCodec
