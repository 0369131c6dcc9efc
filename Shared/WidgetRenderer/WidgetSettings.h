#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

// Readings of widget settings that several kinds share.

// A timestamp setting ("updated_at", "calendar_event_starts_at"): fractional seconds removed,
// then an internet date-time with a "T" between date and time and a zone ("Z" or ±hh:mm).
// None for empty text, a missing zone or any other form.
std::optional<QDateTime> widgetTimestamp(const QString& text);

// A list setting ("questions", "items"): split at line feeds (a CR LF pair is one character and
// does not split), each piece trimmed of spaces and tabs, empty pieces dropped, order kept.
QStringList widgetListItems(const QString& text);
