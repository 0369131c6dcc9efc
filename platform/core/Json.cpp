/*
 * Converts JSON documents and UTC dates to text and back, without state shared between calls apart
 * from one constant pattern. Both parsers return no value on bad input, and writeJsonFile() passes
 * the formatted text to the atomic file writer.
 */
#include "Json.h"

#include "AtomicFile.h"

#include <QJsonParseError>
#include <QRegularExpression>
#include <QTimeZone>

namespace platform {

QByteArray prettyJson(const QJsonDocument& document)
{
    return document.toJson(QJsonDocument::Indented);
}

bool writeJsonFile(const QString& path, const QJsonDocument& document, QString* error, mode_t mode)
{
    AtomicWriteOptions options;
    options.mode = mode;
    return writeFileAtomically(path, prettyJson(document), error, options);
}

std::optional<QJsonDocument> parseJson(const QByteArray& data, QString* error)
{
    QJsonParseError parseError{};
    QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("invalid JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString());
        return std::nullopt;
    }
    return document;
}

QString isoDateString(const QDateTime& date)
{
    // The quoted 'Z' is fixed text, so the date has to be converted to UTC first for it to be
    // true.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> parseIsoDate(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The time below takes milliseconds from the fraction, cut or padded to three digits: ".5"
    // gives 500 and ".123456" gives 123.
    const int second = m.captured(6).toInt();
    // A leap second (":60") is read as the last second of the minute.
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), std::min(second, 59),
                     m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).leftJustified(3, u'0').toInt());
    // The second is checked as it was read, since the cap at 59 would hide a bad one: 60 passes,
    // 61 is refused.
    if (!date.isValid() || !time.isValid() || second > 60)
        return std::nullopt;
    int offsetSeconds = 0;
    if (m.captured(8).isEmpty()) {
        const int hours = m.captured(10).toInt();
        const int minutes = m.captured(11).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC: "-05:30" gives -19800 seconds, and
        // 10:00 with "+02:00" becomes 08:00 UTC. With "Z" it stays 0.
        offsetSeconds = (hours * 3600 + minutes * 60) * (m.captured(9) == u'-' ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offsetSeconds)).toUTC();
}

} // namespace platform
