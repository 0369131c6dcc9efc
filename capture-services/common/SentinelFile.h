#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>

// What reading a capture sentinel from the shared container gave.
struct SentinelFile
{
    enum class Outcome {
        Object,      // the file holds a JSON object
        NoContainer, // no private container of this user
        Unreadable,  // missing, not a regular file of this user (a symbolic link, a pipe), too large
        NotAnObject, // not JSON, or JSON whose top level is not an object
    };
    Outcome outcome = Outcome::Unreadable;
    QJsonObject object;

    // Reads <container>/<fileName> without following a symbolic link, without blocking on a
    // special file, and only when it is a regular file owned by this user of at most 64 KiB.
    static SentinelFile read(const char* fileName);
};

// The sentinel's typed keys: a value of another JSON type, or a number with a fraction, reads as
// missing. Unsigned 32-bit values outside 0 ... 4294967295 read as missing too.
namespace SentinelFields {
std::optional<bool> boolean(const QJsonObject& object, const char* key);
std::optional<QString> string(const QJsonObject& object, const char* key);
std::optional<qint64> int64(const QJsonObject& object, const char* key);
std::optional<quint32> uint32(const QJsonObject& object, const char* key);
// Decimal, or "nil" when absent: how window numbers appear in logs.
QString windowNumberText(const std::optional<quint32>& windowID);
} // namespace SentinelFields
