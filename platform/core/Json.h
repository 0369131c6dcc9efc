#pragma once

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>
#include <optional>
#include <sys/types.h>

namespace platform {

// Pretty-printed JSON; QJsonObject keeps its keys sorted, so output is stable.
QByteArray prettyJson(const QJsonDocument& document);

// Writes a pretty-printed JSON file atomically (0600 by default).
bool writeJsonFile(const QString& path, const QJsonDocument& document, QString* error = nullptr,
                   mode_t mode = 0600);

// Parses a whole JSON document; error says where and why when it fails.
std::optional<QJsonDocument> parseJson(const QByteArray& data, QString* error = nullptr);

// ISO-8601 in UTC without fractional seconds ("2026-12-14T05:08:39Z"), the form of every
// date this application writes.
QString isoDateString(const QDateTime& date);

// Strict RFC 3339: a date, "T" or a space, a time with optional fraction, and a zone
// ("Z" or ±hh:mm). Anything else, including a missing zone, gives none.
std::optional<QDateTime> parseIsoDate(const QString& text);

} // namespace platform
