/*
 * Keeps the history of a recurring meeting as one JSON file per normalised title. The title is
 * lowercased, loses a trailing recurrence mark, date and counter, and is hashed into the file
 * name, so differently numbered or dated sessions share a file. Appending reads the file, adds the
 * entry at the end and replaces the file; loading walks it backwards to give the newest first.
 * Decoding accepts a file whole or not at all, and an append renames a file it cannot decode
 * instead of overwriting it. Appends and deletions share one mutex, while loads take none.
 */
#include "MeetingHistoryStore.h"

#include "MeetingPreference.h"
#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("MeetingHistoryStore"));

// Transcripts are stored whole, so files grow; this only guards against reading something absurd.
constexpr qint64 maxFileBytes = qint64(512) * 1024 * 1024;

// Serialises appending and clearing between threads of this process. The mutex is not recursive,
// so code that holds it must not call appendEntry, clearHistory or clearAllHistory.
std::mutex& fileLock()
{
    static std::mutex lock;
    return lock;
}

// Compared by exact match with text that fingerprint has already lowercased, so new tokens must be
// lower case.
const QSet<QString>& recurrenceTokens()
{
    static const QSet<QString> tokens{
        QStringLiteral("weekly"),           QStringLiteral("biweekly"), QStringLiteral("bi-weekly"),
        QStringLiteral("bi weekly"),        QStringLiteral("monthly"),  QStringLiteral("daily"),
        QStringLiteral("recurring"),        QStringLiteral("repeats"),  QStringLiteral("every week"),
        QStringLiteral("every other week"),
    };
    return tokens;
}

const QSet<QString>& monthTokens()
{
    static const QSet<QString> tokens{
        QStringLiteral("jan"),      QStringLiteral("january"), QStringLiteral("feb"),
        QStringLiteral("february"), QStringLiteral("mar"),     QStringLiteral("march"),
        QStringLiteral("apr"),      QStringLiteral("april"),   QStringLiteral("may"),
        QStringLiteral("jun"),      QStringLiteral("june"),    QStringLiteral("jul"),
        QStringLiteral("july"),     QStringLiteral("aug"),     QStringLiteral("august"),
        QStringLiteral("sep"),      QStringLiteral("sept"),    QStringLiteral("september"),
        QStringLiteral("oct"),      QStringLiteral("october"), QStringLiteral("nov"),
        QStringLiteral("november"), QStringLiteral("dec"),     QStringLiteral("december"),
    };
    return tokens;
}

// White space without line breaks: tabs and the space separators.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// An empty string is no number, which leaves titles such as "sync ()" or "sync #" as they are.
bool isDigitRun(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isDigit())
            return false;
    return true;
}

// Decides whether the text after a dash is a date, in two ways: its first word is a month name,
// whatever follows, or it is made only of digits, commas and the separators / - and . with at
// least one separator. So "mar 14" and "3/14" pass.
bool looksLikeDate(const QString& tail)
{
    const QString lower = tail.toLower();
    if (lower.isEmpty())
        return false;
    QString firstWord;
    for (QChar c : lower) {
        if (isBlank(c)) {
            if (!firstWord.isEmpty())
                break;
            continue;
        }
        firstWord.append(c);
    }
    // Commas around the word are dropped before the lookup, so "march, 2025" is tested as "march".
    if (!firstWord.isEmpty()) {
        qsizetype b = 0;
        qsizetype e = firstWord.size();
        while (b < e && firstWord.at(b) == u',')
            ++b;
        while (e > b && firstWord.at(e - 1) == u',')
            --e;
        if (monthTokens().contains(firstWord.mid(b, e - b)))
            return true;
    }
    const QString trimmed = trimBlanks(lower);
    if (trimmed.isEmpty())
        return false;
    // A bare number is not enough: "2025" has no separator, so "budget - 2025" keeps its year. Any
    // other character, an inner space included, rules the text out.
    bool separator = false;
    for (QChar c : trimmed) {
        if (c == u'/' || c == u'-' || c == u'.')
            separator = true;
        else if (!(c == u',' || (c >= u'0' && c <= u'9')))
            return false;
    }
    return separator;
}

// Removes recurrence marks in brackets from the end, one per pass, until the last bracket holds
// something else: "sync (weekly) (recurring)" becomes "sync", while "sync (berlin)" stays.
QString stripRecurrence(QString text)
{
    text = text.trimmed();
    for (;;) {
        const qsizetype open = text.lastIndexOf(u'(');
        if (open < 0 || !text.endsWith(u')'))
            return text;
        // The length leaves out both brackets: "sync (weekly)" has 13 characters with the bracket
        // at 5, so 6 characters are taken from position 6.
        const QString inner = text.mid(open + 1, text.size() - open - 2).trimmed();
        if (!recurrenceTokens().contains(inner))
            return text;
        text = text.left(open).trimmed();
    }
}

// Cuts a date after a spaced em dash, en dash or hyphen, tried in that order. The spaces are part
// of the separator, so "follow-up" is not split and "plan - 2025-03-14" is cut before the whole
// date. Only the last occurrence of each separator is tested, and at most one date goes.
QString stripDate(const QString& input)
{
    const QString text = input.trimmed();
    static const QString separators[] = {QStringLiteral(" \u2014 "), QStringLiteral(" \u2013 "),
                                         QStringLiteral(" - ")};
    for (const QString& separator : separators) {
        const qsizetype at = text.lastIndexOf(separator);
        if (at < 0)
            continue;
        if (looksLikeDate(text.mid(at + separator.size()).trimmed()))
            return text.left(at).trimmed();
    }
    return text;
}

// Removes session numbers from the end in three steps, each working on what the one before left:
// "(2)", then "#4", then "session 4". So "retro #4 (2)" loses both and ends as "retro".
QString stripCounter(const QString& input)
{
    QString text = input.trimmed();
    if (text.endsWith(u')') && text.contains(u'(')) {
        const qsizetype open = text.lastIndexOf(u'(');
        if (isDigitRun(text.mid(open + 1, text.size() - open - 2).trimmed()))
            text = text.left(open).trimmed();
    }
    if (text.contains(u'#')) {
        const qsizetype hash = text.lastIndexOf(u'#');
        if (isDigitRun(text.mid(hash + 1).trimmed()))
            text = text.left(hash).trimmed();
    }
    // White space is required before the word, so a title that is nothing but "session 4" keeps
    // its text.
    static const QRegularExpression session(QStringLiteral("\\s+session\\s*#?\\s*\\d+\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption |
                                                QRegularExpression::UseUnicodePropertiesOption);
    if (session.isValid())
        text = QString(text).replace(session, QString()).trimmed();
    return text;
}

QString trimmedTitle(const QString& title)
{
    return title.trimmed();
}

// Optional fields that are not set are left out, and decodeEntry reads a missing key as not set,
// so an absent transcriptComplete stays distinct from false. A new field has to be added in both
// functions, or the next append to the file drops it.
QJsonObject encodeEntry(const MeetingHistoryEntry& entry)
{
    QJsonObject object;
    object.insert(QStringLiteral("actionItems"), QJsonArray::fromStringList(entry.actionItems));
    object.insert(QStringLiteral("date"), MeetingHistoryStore::isoDate(entry.date));
    object.insert(QStringLiteral("draftText"), entry.draftText);
    object.insert(QStringLiteral("eventTitle"), entry.eventTitle);
    if (entry.topicSummary)
        object.insert(QStringLiteral("topicSummary"), *entry.topicSummary);
    if (entry.transcript)
        object.insert(QStringLiteral("transcript"), *entry.transcript);
    if (entry.transcriptComplete)
        object.insert(QStringLiteral("transcriptComplete"), *entry.transcriptComplete);
    return object;
}

// A present optional must have its type; null reads as absent.
template <typename T, typename Read>
bool readOptional(const QJsonObject& object, const QString& key, std::optional<T>& out, Read read)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    return read(value, out);
}

// Strict on purpose of the whole file: one missing field, wrong type or bad date gives nullopt,
// which makes decode refuse the file rather than return it with an entry short.
std::optional<MeetingHistoryEntry> decodeEntry(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue date = object.value(QStringLiteral("date"));
    const QJsonValue title = object.value(QStringLiteral("eventTitle"));
    const QJsonValue draft = object.value(QStringLiteral("draftText"));
    const QJsonValue items = object.value(QStringLiteral("actionItems"));
    if (!date.isString() || !title.isString() || !draft.isString() || !items.isArray())
        return std::nullopt;
    MeetingHistoryEntry entry;
    const std::optional<QDateTime> parsed = MeetingHistoryStore::parseIsoDate(date.toString());
    if (!parsed)
        return std::nullopt;
    entry.date = *parsed;
    entry.eventTitle = title.toString();
    entry.draftText = draft.toString();
    for (const QJsonValue item : items.toArray()) {
        if (!item.isString())
            return std::nullopt;
        entry.actionItems.append(item.toString());
    }
    const auto readString = [](const QJsonValue& v, std::optional<QString>& out) {
        if (!v.isString())
            return false;
        out = v.toString();
        return true;
    };
    const auto readBool = [](const QJsonValue& v, std::optional<bool>& out) {
        if (!v.isBool())
            return false;
        out = v.toBool();
        return true;
    };
    if (!readOptional(object, QStringLiteral("transcript"), entry.transcript, readString) ||
        !readOptional(object, QStringLiteral("topicSummary"), entry.topicSummary, readString) ||
        !readOptional(object, QStringLiteral("transcriptComplete"), entry.transcriptComplete, readBool))
        return std::nullopt;
    return entry;
}

// Gives nullopt both when no data could be read and when the data does not decode. A caller that
// must tell a missing file from an unreadable one checks for existence first, as appendEntry does.
std::optional<MeetingHistoryStore::File> readFile(const QString& path)
{
    const std::optional<QByteArray> data = platform::readFileLimited(path, maxFileBytes);
    if (!data)
        return std::nullopt;
    return MeetingHistoryStore::decode(*data);
}

// The unreadable file's entries may still matter to the user: keep it under a free name beside it.
bool moveAside(const QString& path, QString* error, QString* keptAs)
{
    const QFileInfo info(path);
    const QString stem = info.completeBaseName();
    // A file "ab.json" becomes "ab.unreadable-1.json", or -2 if that name is taken. The existence
    // check matters because rename replaces an existing target on POSIX systems. clearHistory
    // finds these copies by the same name pattern, and clearAllHistory by the .json ending, so the
    // three must change together.
    for (int n = 1; n < 10000; ++n) {
        const QString aside = info.absolutePath() + QStringLiteral("/%1.unreadable-%2.json").arg(stem).arg(n);
        if (QFileInfo::exists(aside))
            continue;
        // A failed rename ends the search at once; only a taken name moves on to the next number.
        if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0) {
            *keptAs = QFileInfo(aside).fileName();
            return true;
        }
        *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    *error = QStringLiteral("no free name to keep the unreadable file");
    return false;
}

} // namespace

QString MeetingHistoryStore::storageDir()
{
    const QString dir = platform::paths::applicationSupportDirectory() + QStringLiteral("/meeting-history");
    platform::paths::ensurePrivateDirectory(dir);
    return dir;
}

// The order matters, since each step looks only at the end of the title. "Team  Sync #12 - Mar 14
// (Weekly)" loses "(weekly)", then "- mar 14", then "#12", and simplified closes the double space
// to give "team sync". Changing these rules changes the file names, so histories already stored
// would no longer be found under their titles.
QString MeetingHistoryStore::fingerprint(const QString& title)
{
    QString text = title.toLower();
    text = stripRecurrence(text);
    text = stripDate(text);
    text = stripCounter(text);
    return text.simplified();
}

// The first 8 bytes of the SHA-256 digest, written as 16 hex digits. The result is the file name,
// so its length and input must stay as they are for existing files to be found.
QString MeetingHistoryStore::hash(const QString& fingerprint)
{
    const QByteArray digest = QCryptographicHash::hash(fingerprint.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(8).toHex());
}

// Empty for a blank title, which callers must check before using the path. appendEntry builds the
// same path itself because it also needs the fingerprint; both must derive it alike.
QString MeetingHistoryStore::filePath(const QString& eventTitle)
{
    const QString title = trimmedTitle(eventTitle);
    if (title.isEmpty())
        return {};
    return storageDir() + QLatin1Char('/') + hash(fingerprint(title)) + QStringLiteral(".json");
}

// Writes whole seconds in UTC; milliseconds are dropped. The date must be valid, because an
// invalid one gives an empty string, which parseIsoDate refuses.
QString MeetingHistoryStore::isoDate(const QDateTime& date)
{
    const QDateTime utc = date.toUTC();
    return utc.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Accepts exactly the form isoDate writes, without fractions or offsets. The pattern checks the
// shape, and the validity test below then refuses impossible values such as February 30.
std::optional<QDateTime> MeetingHistoryStore::parseIsoDate(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // Date and time apart, so a time that local clocks skip still reads as the UTC it names.
    const QDate day = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    // In "2025-03-14T09:30:00Z" the day fills the first 10 characters, the T is at 10, and the 8
    // characters from 11 are "09:30:00".
    const QTime time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(day, time, Qt::UTC);
}

QByteArray MeetingHistoryStore::encode(const File& file)
{
    // QJsonObject keeps its keys sorted, which is the order the files are written in.
    QJsonArray entries;
    for (const MeetingHistoryEntry& entry : file.entries)
        entries.append(encodeEntry(entry));
    QJsonObject root;
    root.insert(QStringLiteral("entries"), entries);
    root.insert(QStringLiteral("fingerprint"), file.fingerprint);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<MeetingHistoryStore::File> MeetingHistoryStore::decode(const QByteArray& data)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue fingerprint = root.value(QStringLiteral("fingerprint"));
    const QJsonValue entries = root.value(QStringLiteral("entries"));
    if (!fingerprint.isString() || !entries.isArray())
        return std::nullopt;
    File file;
    file.fingerprint = fingerprint.toString();
    for (const QJsonValue value : entries.toArray()) {
        std::optional<MeetingHistoryEntry> entry = decodeEntry(value);
        // Skipping a bad entry here would let the next append write the file back without it;
        // refusing the file makes appendEntry move it aside with its content intact.
        if (!entry)
            return std::nullopt;
        file.entries.append(std::move(*entry));
    }
    return file;
}

// Empty when the history is switched off, the title is blank, the limit is not positive or the
// file cannot be read.
QList<MeetingHistoryEntry> MeetingHistoryStore::loadHistory(const QString& eventTitle, int limit)
{
    if (!MeetingPreference::meetingHistoryEnabled())
        return {};
    const QString path = filePath(eventTitle);
    if (path.isEmpty() || limit <= 0)
        return {};
    const std::optional<File> file = readFile(path);
    if (!file)
        return {};
    QList<MeetingHistoryEntry> newest;
    // Entries are stored in the order they were appended, so the newest is last: with 5 entries
    // and a limit of 2, this takes indices 4 and 3.
    for (qsizetype i = file->entries.size() - 1; i >= 0 && newest.size() < limit; --i)
        newest.append(file->entries.at(i));
    return newest;
}

// Does not consult the preference, unlike loadHistory, so it can be true while loadHistory returns
// nothing. An unreadable file counts as no history.
bool MeetingHistoryStore::hasHistory(const QString& eventTitle)
{
    const QString path = filePath(eventTitle);
    if (path.isEmpty())
        return false;
    const std::optional<File> file = readFile(path);
    return file && !file->entries.isEmpty();
}

// Does nothing when the history is switched off or the title is blank. Failures are only logged,
// so the caller does not learn whether the entry was stored.
void MeetingHistoryStore::appendEntry(const MeetingHistoryEntry& entry)
{
    if (!MeetingPreference::meetingHistoryEnabled())
        return;
    MeetingHistoryEntry stored = entry;
    stored.eventTitle = trimmedTitle(entry.eventTitle);
    if (stored.eventTitle.isEmpty())
        return;
    const QString print = fingerprint(stored.eventTitle);
    const QString path = storageDir() + QLatin1Char('/') + hash(print) + QStringLiteral(".json");

    // Read, append and replace under one lock, so overlapping appends never drop each other's entry.
    std::lock_guard lock(fileLock());
    // Every write holds the lock: a temporary file seen now was left by a process killed mid-write.
    platform::removeStaleTemporaryFiles(storageDir(), std::chrono::seconds(0));
    File file{print, {}};
    if (QFileInfo::exists(path)) {
        // The stored fingerprint and entries replace the fresh ones. If the file is unreadable and
        // gets moved aside, the empty file set up above is used and the history starts again with
        // this entry.
        if (std::optional<File> existing = readFile(path)) {
            file = std::move(*existing);
        } else {
            QString error;
            QString keptAs;
            if (!moveAside(path, &error, &keptAs)) {
                logger.error(QStringLiteral("MeetingHistoryStore: write failed — ") + error);
                // Writing now would overwrite the unreadable file that could not be moved, so the
                // new entry is given up instead.
                return;
            }
            logger.error(QStringLiteral("MeetingHistoryStore: kept an unreadable history file aside as ") + keptAs);
        }
    }
    file.entries.append(stored);
    QString error;
    if (!platform::writeFileAtomically(path, encode(file), &error))
        logger.error(QStringLiteral("MeetingHistoryStore: write failed — ") + error);
}

// True also when there was nothing to delete; false for a blank title or when any file could not
// be removed. It works whatever the preference says.
bool MeetingHistoryStore::clearHistory(const QString& eventTitle)
{
    const QString path = filePath(eventTitle);
    if (path.isEmpty())
        return false;
    std::lock_guard lock(fileLock());
    platform::removeStaleTemporaryFiles(storageDir(), std::chrono::seconds(0));
    const QFileInfo info(path);
    // Copies moved aside hold the same meeting's transcripts.
    const QStringList asides =
        QDir(info.absolutePath())
            .entryList({info.completeBaseName() + QStringLiteral(".unreadable-*.json")}, QDir::Files);
    bool cleared = true;
    for (const QString& name : asides) {
        QFile aside(info.absolutePath() + QLatin1Char('/') + name);
        // A copy that cannot be removed makes the result false, but the loop goes on and the main
        // file is still deleted.
        if (!aside.remove()) {
            logger.error(QStringLiteral("MeetingHistoryStore: clearHistory failed — ") + aside.errorString());
            cleared = false;
        }
    }
    // exists() follows links and is false for one whose target is gone, so isSymLink() is needed
    // for such a link to be removed too.
    if (info.exists() || info.isSymLink()) {
        QFile file(path);
        if (!file.remove()) {
            logger.error(QStringLiteral("MeetingHistoryStore: clearHistory failed — ") + file.errorString());
            return false;
        }
    }
    return cleared;
}

// Returns the number of files deleted, not of meetings: a meeting with one copy moved aside counts
// as 2. Files that could not be removed are logged and left out of the count.
int MeetingHistoryStore::clearAllHistory()
{
    const QString dir = storageDir();
    std::lock_guard lock(fileLock());
    const QDir folder(dir);
    if (!folder.exists())
        return 0;
    platform::removeStaleTemporaryFiles(dir, std::chrono::seconds(0));
    int deleted = 0;
    // QDir::System adds broken links to the listing on Unix, which QDir::Files alone would leave
    // out.
    for (const QFileInfo& info : folder.entryInfoList(QDir::Files | QDir::System, QDir::Name)) {
        if (info.suffix() != QStringLiteral("json"))
            continue;
        QFile file(info.absoluteFilePath());
        if (file.remove())
            ++deleted;
        else
            logger.error(QStringLiteral("MeetingHistoryStore: clearAllHistory failed for ") +
                         info.fileName() + QStringLiteral(" — ") + file.errorString());
    }
    return deleted;
}
