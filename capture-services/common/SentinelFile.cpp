/*
 * Reads a small JSON file from the app group container and offers typed access to its keys.
 * SentinelFile::read() goes through container lookup, guarded file read and JSON parsing, and
 * stops at the first step that fails, recording which one in the outcome. The object is filled in
 * only for Outcome::Object. The getters in SentinelFields then return nothing for a missing key or
 * a value of the wrong type.
 */
#include "SentinelFile.h"

#include "SharedProtocol.h"

#include <QFile>
#include <QJsonDocument>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kMaximumSentinelSize = 64 * 1024;

// The checks use fstat() on the open descriptor rather than the path, so the file examined is the
// very file that is read, even if the path is replaced meanwhile.
std::optional<QByteArray> readPrivateRegularFile(const QString& path)
{
    // O_NONBLOCK: a pipe put in the file's place must not hang the service's queue.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        st.st_size > kMaximumSentinelSize) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The size is checked again here because the file can grow after fstat(). Exactly 65536
        // bytes still pass.
        if (n < 0 || data.size() + n > kMaximumSentinelSize) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, n);
    }
    ::close(fd);
    return data;
}

// Accepts 3 and 3.0 but not 3.5. The value passes through a double, so integers beyond 2^53 can
// come back rounded: 9007199254740993 reads as 9007199254740992.
std::optional<double> integral(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d))
        return std::nullopt;
    return d;
}

} // namespace

SentinelFile SentinelFile::read(const char* fileName)
{
    SentinelFile result;
    const std::optional<QString> container = kestrelonAppGroupContainerURL();
    if (!container) {
        result.outcome = Outcome::NoContainer;
        return result;
    }
    const std::optional<QByteArray> bytes =
        readPrivateRegularFile(*container + QLatin1Char('/') + QLatin1String(fileName));
    if (!bytes) {
        result.outcome = Outcome::Unreadable;
        return result;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    // An empty file ends here too, since it is not valid JSON.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        result.outcome = Outcome::NotAnObject;
        return result;
    }
    result.outcome = Outcome::Object;
    result.object = document.object();
    return result;
}

namespace SentinelFields {

std::optional<bool> boolean(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() ? std::optional<bool>(value.toBool()) : std::nullopt;
}

std::optional<QString> string(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

std::optional<qint64> int64(const QJsonObject& object, const char* key)
{
    const auto d = integral(object, key);
    // Beyond ±2^63 a double has no exact 64-bit integer.
    if (!d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
        return std::nullopt;
    // The range check must come first: converting an out-of-range double to an integer is
    // undefined behaviour. The lower bound is included because -2^63 fits, the upper is not
    // because 2^63 does not.
    return qint64(*d);
}

std::optional<quint32> uint32(const QJsonObject& object, const char* key)
{
    const auto d = integral(object, key);
    if (!d || *d < 0 || *d > 4294967295.0)
        return std::nullopt;
    return quint32(*d);
}

QString windowNumberText(const std::optional<quint32>& windowID)
{
    return windowID ? QString::number(*windowID) : QStringLiteral("nil");
}

} // namespace SentinelFields
