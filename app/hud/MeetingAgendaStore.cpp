#include "MeetingAgendaStore.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("meeting-agenda-store"));
// Seconds between 1970 and 2001: the agenda files count from 2001.
constexpr double referenceDateOffset = 978307200.0;
constexpr qint64 maxAgendaFileBytes = 16 * 1024 * 1024;

bool isTrimmed(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedLine(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isTrimmed(text.at(start)))
        ++start;
    while (end > start && isTrimmed(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// The first `count` user-perceived characters.
QString leadingGraphemes(const QString& text, int count, int* total)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    qsizetype cut = -1;
    while (finder.toNextBoundary() != -1) {
        ++n;
        if (n == count)
            cut = finder.position();
    }
    *total = n;
    return cut < 0 ? text : text.left(cut);
}

} // namespace

MeetingAgendaStore& MeetingAgendaStore::shared()
{
    static MeetingAgendaStore store(platform::paths::applicationSupportDirectory() +
                                    QStringLiteral("/agenda"));
    return store;
}

MeetingAgendaStore::MeetingAgendaStore(QString folder) : m_folder(std::move(folder))
{
    // Every write of this folder runs on the queue: a temporary file seen first was left by a
    // process killed mid-write.
    m_queue.async([this] { platform::removeStaleTemporaryFiles(m_folder, std::chrono::seconds(0)); });
}

QString MeetingAgendaStore::fileName(const QString& eventID)
{
    const QByteArray encoded = QUrl::toPercentEncoding(eventID, QByteArray("._-"), QByteArray("~"));
    // 255 bytes is the usual name limit; ".json" and room to spare.
    if (encoded.isEmpty() || encoded.size() > 200 || encoded == "." || encoded == "..")
        return QStringLiteral("sha256-") +
               QString::fromLatin1(
                   QCryptographicHash::hash(eventID.toUtf8(), QCryptographicHash::Sha256).toHex()) +
               QStringLiteral(".json");
    return QString::fromLatin1(encoded) + QStringLiteral(".json");
}

QString MeetingAgendaStore::stripHTML(const QString& text)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QString out = text;
    out.replace(tag, QStringLiteral(" "));
    out.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    out.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    out.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    out.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    out.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    out.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
    return out;
}

std::optional<std::vector<MeetingAgendaItem>> MeetingAgendaStore::parseSeed(const QString& notes,
                                                                            const QDateTime& now)
{
    static const QRegularExpression bullet(
        QStringLiteral("^\\s*(?:[-*\u2022\u25E6\u25AA\u25AB]|\\d+[.)])\\s+(.{3,})$"),
        QRegularExpression::UseUnicodePropertiesOption);
    std::vector<MeetingAgendaItem> items;
    QString text = stripHTML(notes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (const QString& raw : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString line = trimmedLine(raw);
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch match = bullet.match(line);
        if (!match.hasMatch())
            continue;
        QString item = trimmedLine(match.captured(1));
        const QString lower = item.toLower();
        if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://")) ||
            lower.contains(QLatin1String("meeting id")) || lower.contains(QLatin1String("passcode")))
            continue;
        int total = 0;
        const QString head = leadingGraphemes(item, 117, &total);
        if (total > 120)
            item = head + QChar(0x2026);
        items.push_back({QUuid::createUuid(), item, false, now});
    }
    if (items.empty())
        return std::nullopt;
    return items;
}

QByteArray MeetingAgendaStore::encode(const std::vector<MeetingAgendaItem>& items)
{
    QJsonArray array;
    for (const MeetingAgendaItem& item : items)
        array.append(
            QJsonObject{{"id", item.id.toString(QUuid::WithoutBraces).toUpper()},
                        {"text", item.text},
                        {"done", item.done},
                        {"createdAt", item.createdAt.toMSecsSinceEpoch() / 1000.0 - referenceDateOffset}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<std::vector<MeetingAgendaItem>> MeetingAgendaStore::decode(const QByteArray& json,
                                                                         QString* error)
{
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parse);
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (parse.error != QJsonParseError::NoError)
        return fail(parse.errorString());
    if (!document.isArray())
        return fail(QStringLiteral("not an array"));
    std::vector<MeetingAgendaItem> items;
    const QJsonArray array = document.array();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonObject object = array.at(i).toObject();
        const QJsonValue id = object.value(QStringLiteral("id"));
        const QJsonValue text = object.value(QStringLiteral("text"));
        const QJsonValue done = object.value(QStringLiteral("done"));
        const QJsonValue created = object.value(QStringLiteral("createdAt"));
        const QUuid uuid = QUuid::fromString(id.toString());
        if (!array.at(i).isObject() || !id.isString() || id.toString().size() != 36 || uuid.isNull() ||
            !text.isString() || !done.isBool() || !created.isDouble())
            return fail(QStringLiteral("item %1 is not an agenda item").arg(i));
        items.push_back({uuid, text.toString(), done.toBool(),
                         QDateTime::fromMSecsSinceEpoch(
                             qint64((created.toDouble() + referenceDateOffset) * 1000), Qt::UTC)});
    }
    return items;
}

std::vector<MeetingAgendaItem> MeetingAgendaStore::load(const QString& eventID,
                                                        const std::optional<QString>& notes)
{
    std::vector<MeetingAgendaItem> result;
    m_queue.sync([&] {
        if (const auto it = m_cache.constFind(eventID); it != m_cache.constEnd()) {
            result = *it;
            return;
        }
        const QString path = m_folder + QLatin1Char('/') + fileName(eventID);
        // A file that cannot be read as an agenda is kept aside, never saved over.
        const platform::StoreFileRead read = platform::readStoreFile(
            path, maxAgendaFileBytes, QFileInfo(path).completeBaseName() + QStringLiteral(".unreadable.json"),
            logger, [](const QByteArray& bytes) { return decode(bytes).has_value(); });
        if (read.data) {
            result = *decode(*read.data);
            m_cache.insert(eventID, result);
            return;
        }
        if (read.blocked) {
            m_blocked.insert(eventID);
            m_cache.insert(eventID, result);
            return;
        }
        if (notes)
            result =
                parseSeed(*notes, QDateTime::currentDateTimeUtc()).value_or(std::vector<MeetingAgendaItem>{});
        m_cache.insert(eventID, result);
        if (!result.empty()) {
            saveInternal(eventID, result);
            logger.notice(QStringLiteral("seeded agenda for %1 with %2 items from notes")
                              .arg(eventID)
                              .arg(result.size()));
        }
    });
    return result;
}

void MeetingAgendaStore::save(const QString& eventID, const std::vector<MeetingAgendaItem>& items)
{
    m_queue.sync([&] {
        m_cache.insert(eventID, items);
        saveInternal(eventID, items);
    });
    platform::MainQueue::async([eventID] {
        platform::NotificationCenter::defaultCenter().post(kestrelonMeetingAgendaChanged,
                                                           {{"eventID", eventID}});
    });
}

void MeetingAgendaStore::saveInternal(const QString& eventID, const std::vector<MeetingAgendaItem>& items)
{
    if (m_blocked.contains(eventID)) {
        logger.error(QStringLiteral("save refused for %1: its stored agenda could not be read").arg(eventID));
        return;
    }
    QString error;
    if (!platform::paths::ensurePrivateDirectory(m_folder, &error) ||
        !platform::writeFileAtomically(m_folder + QLatin1Char('/') + fileName(eventID), encode(items),
                                       &error))
        logger.notice(QStringLiteral("save failed for %1: %2").arg(eventID, error));
}
