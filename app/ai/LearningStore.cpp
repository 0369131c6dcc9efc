#include "LearningStore.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("LearningStore"));
    return logger;
}

// Used twice: runMigrations() creates the real tables from it and schemaMatches() builds its
// reference from it. IF NOT EXISTS skips a table that is already there, so a column added here
// does not reach existing databases by itself.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS correction_pairs (\n"
    "    id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    created_at      TEXT NOT NULL,\n"
    "    feature         TEXT NOT NULL,\n"
    "    prompt_version  TEXT,\n"
    "    context_hash    TEXT,\n"
    "    before_text     TEXT NOT NULL,\n"
    "    after_text      TEXT NOT NULL\n"
    ");",
    "CREATE INDEX IF NOT EXISTS idx_correction_pairs_feature ON correction_pairs(feature, created_at DESC);",
    "CREATE TABLE IF NOT EXISTS exemplar_bank (\n"
    "    id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    created_at      TEXT NOT NULL,\n"
    "    feature         TEXT NOT NULL,\n"
    "    prompt_version  TEXT,\n"
    "    context_hash    TEXT,\n"
    "    artifact_text   TEXT NOT NULL\n"
    ");",
    "CREATE INDEX IF NOT EXISTS idx_exemplar_bank_feature ON exemplar_bank(feature, created_at DESC);",
    "CREATE TABLE IF NOT EXISTS preference_profile (\n"
    "    key             TEXT PRIMARY KEY,\n"
    "    value           TEXT NOT NULL,\n"
    "    confidence      REAL NOT NULL DEFAULT 0.5,\n"
    "    updated_at      TEXT NOT NULL,\n"
    "    evidence_count  INTEGER NOT NULL DEFAULT 0\n"
    ");",
    "CREATE TABLE IF NOT EXISTS personal_glossary (\n"
    "    term            TEXT PRIMARY KEY,\n"
    "    known           INTEGER NOT NULL,\n"
    "    last_seen_at    TEXT NOT NULL,\n"
    "    evidence_count  INTEGER NOT NULL DEFAULT 1\n"
    ");",
    "CREATE TABLE IF NOT EXISTS meeting_context_memory (\n"
    "    id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    meeting_key     TEXT NOT NULL,\n"
    "    created_at      TEXT NOT NULL,\n"
    "    topic           TEXT NOT NULL,\n"
    "    detail          TEXT NOT NULL\n"
    ");",
    "CREATE INDEX IF NOT EXISTS idx_meeting_context_memory_key ON meeting_context_memory(meeting_key, "
    "created_at "
    "DESC);",
};

// Copies the text at once, since SQLite may overwrite its buffer on the next call on this
// connection.
QString errmsg(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// A finalised-on-scope-exit statement.
struct Statement
{
    sqlite3_stmt* stmt = nullptr;
    // Finalizing null does nothing, so a failed prepare needs no special care. Statements must end
    // before their connection is closed, because sqlite3_close() refuses while one is still open.
    ~Statement() { sqlite3_finalize(stmt); }
    // Call once per object: a second call would overwrite the pointer and leak the first
    // statement.
    bool prepare(sqlite3* db, const char* sql)
    {
        return sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK;
    }
    // Parameter indexes start at 1, unlike the column indexes of text(). The length is in UTF-8
    // bytes, not characters, and SQLITE_TRANSIENT makes SQLite copy them because the buffer dies
    // on return.
    void bindText(int index, const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    // Tells SQL NULL (nullopt) from an empty string. The byte count is asked for after the text,
    // so that it measures the UTF-8 form.
    std::optional<QString> text(int column)
    {
        const unsigned char* value = sqlite3_column_text(stmt, column);
        if (!value)
            return std::nullopt;
        return QString::fromUtf8(reinterpret_cast<const char*>(value), sqlite3_column_bytes(stmt, column));
    }
};

// Fixed-width UTC text such as 2025-01-05T09:07:03Z sorts as text in time order, which the ORDER
// BY created_at queries rely on. It has no fractions, so rows of one second tie.
QString isoNow(const platform::Clock& clock)
{
    return clock.now().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

QString defaultPath()
{
    return platform::paths::applicationSupportDirectory() + QStringLiteral("/learning.sqlite");
}

// The file and the journal's companions are private to the user.
void makePrivate(const QString& path)
{
    // Never through a link: only our own regular files are re-moded.
    const int fd = platform::openRegularFile(path, O_RDWR | O_CREAT, 0600);
    // The mode given at opening applies just to a newly created file; fchmod also tightens one
    // that already existed. It works on the descriptor, so the file cannot be swapped between
    // check and change.
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    // Opened without O_CREAT: the companions belong to SQLite and are re-moded if present, not
    // created here.
    for (const char* suffix : {"-wal", "-shm"}) {
        const int companion = platform::openRegularFile(path + QLatin1String(suffix), O_RDONLY);
        if (companion >= 0) {
            ::fchmod(companion, 0600);
            ::close(companion);
        }
    }
}

// SQLite would follow a link (and migrate another program's database in place) or block on a
// fifo: anything at the database's names that is not a regular file is kept aside, not opened.
bool keepNonFilesAside(const QString& path, const QString& stamp)
{
    // The database and the names SQLite derives from it for its journals; each is opened by path,
    // so each needs the check.
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
                                  QStringLiteral("-journal")}) {
        const QString name = path + suffix;
        // lstat looks at the link itself, where stat would report the target and let a link to a
        // regular file pass. A missing name is fine and is skipped as well.
        struct stat st{};
        if (::lstat(QFile::encodeName(name).constData(), &st) != 0 || S_ISREG(st.st_mode))
            continue;
        QString error;
        // The suffix goes after the stamp, so learning.sqlite-wal is kept as
        // learning.sqlite.unreadable-20250105T090703Z-wal, still recognisable as the companion of
        // a database set aside with the same stamp.
        const auto aside = platform::moveAside(
            name, QFileInfo(path).fileName() + QStringLiteral(".unreadable-") + stamp + suffix, &error);
        if (!aside) {
            log().error(QStringLiteral("LearningStore open failed: %1 is not a regular file and could not "
                                       "be moved aside (%2); learning stays off")
                            .arg(name, error));
            return false;
        }
        log().error(QStringLiteral("LearningStore: %1 is not a regular file; kept as %2").arg(name, *aside));
    }
    return true;
}

} // namespace

// Drives schemaMatches(), wipeAll() and countSummary(), so a table added to the schema but not
// here is neither checked, wiped nor counted. The names are put into SQL text as they are and must
// stay constants.
const QStringList LearningStore::tables = {
    QStringLiteral("correction_pairs"), QStringLiteral("exemplar_bank"), QStringLiteral("preference_profile"),
    QStringLiteral("personal_glossary"), QStringLiteral("meeting_context_memory")};

LearningStore& LearningStore::shared()
{
    // Lives for the process; the connection is never closed.
    static auto* store = new std::shared_ptr<LearningStore>(open(defaultPath()));
    return **store;
}

// Returns a store even when the database could not be opened; isOpen() tells the difference.
std::shared_ptr<LearningStore> LearningStore::open(const QString& path, platform::Clock& clock)
{
    std::shared_ptr<LearningStore> store(new LearningStore(path, clock));
    // Opening and migrating form one job that is finished before the store is handed out, so no
    // caller sees it half ready.
    store->m_queue.sync([&] {
        store->openDatabase();
        store->runMigrations();
    });
    return store;
}

LearningStore::LearningStore(QString path, platform::Clock& clock)
    : m_path(std::move(path)), m_clock(clock), m_queue(QStringLiteral("com.kestrelon.app.LearningStore"))
{
}

LearningStore::~LearningStore()
{
    // Closing on the queue keeps it from overlapping a job that is using the connection.
    m_queue.sync([this] {
        if (m_db)
            sqlite3_close(m_db);
        m_db = nullptr;
    });
}

// Gives the default location, file name included, whatever path a particular store was opened
// with.
QString LearningStore::storageDirDisplayPath()
{
    return defaultPath();
}

// Leaves m_db either open on a checked file or null. The order matters: the names are cleared
// before SQLite opens them, and both checks run before the first write.
void LearningStore::openDatabase()
{
    const QString folder = QFileInfo(m_path).absolutePath();
    platform::paths::ensurePrivateDirectory(folder);
    if (!keepNonFilesAside(m_path, m_clock.now().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))))
        return;
    // Creates the file with private permissions before SQLite can create it with wider ones.
    // SQLite accepts an empty file as a new database.
    makePrivate(m_path);
    const QByteArray name = QFile::encodeName(m_path);
    if (sqlite3_open_v2(name.constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        log().error(QStringLiteral("LearningStore open failed: %1").arg(errmsg(m_db)));
        // SQLite usually hands out a connection even when opening fails. It must still be closed,
        // after its error text has been read.
        sqlite3_close(m_db);
        m_db = nullptr;
        return;
    }
    // The file is only read now: something that is not a database, or a damaged one (cut short,
    // overwritten), is kept aside whole and a new database takes its place, so learning goes on
    // and nothing is overwritten.
    QString damage;
    // When setAside() succeeds, m_db is already a new, empty database and opening goes on with it.
    // Its version is 0, so the schema check below passes and does not set it aside again.
    if (isDamaged(&damage) && !setAside(damage))
        return;
    // One of this build's version but of another shape would fail every write for good. Checked
    // before anything is written, so the file kept aside is the file as it was.
    if (!schemaMatches(&damage) && !setAside(damage))
        return;
    exec(QStringLiteral("PRAGMA journal_mode = WAL;"));
    exec(QStringLiteral("PRAGMA synchronous = NORMAL;"));
    exec(QStringLiteral("PRAGMA foreign_keys = ON;"));
    // Repeated because switching to WAL may just have created the companion files.
    makePrivate(m_path);
    log().notice(QStringLiteral("LearningStore opened at %1").arg(m_path));
}

// quick_check returns the single row "ok" for a sound file and otherwise one row per problem. The
// reason is written to why just when the result is true.
bool LearningStore::isDamaged(QString* why)
{
    Statement check;
    const int prepared = sqlite3_prepare_v2(m_db, "PRAGMA quick_check;", -1, &check.stmt, nullptr);
    // Starts as the prepare result, so a file that fails before the first row is judged by the
    // same tests below. Otherwise it ends as the code that stopped the loop.
    int rc = prepared;
    QStringList problems;
    if (prepared == SQLITE_OK) {
        while ((rc = sqlite3_step(check.stmt)) == SQLITE_ROW) {
            const QString line = check.text(0).value_or(QString());
            if (line != QLatin1String("ok"))
                problems << line;
        }
    }
    // Busy or locked is not damage: only what SQLite found wrong in the file counts.
    const int primary = rc & 0xff;
    // The low byte holds the primary code, so extended codes are caught too: 267
    // (SQLITE_CORRUPT_VTAB) & 0xff is 11, SQLITE_CORRUPT.
    if (primary == SQLITE_NOTADB) {
        *why = QStringLiteral("not a database");
        return true;
    }
    if (primary == SQLITE_CORRUPT) {
        *why = QStringLiteral("damaged (%1)").arg(errmsg(m_db));
        return true;
    }
    // Problems reported as rows end with a normal SQLITE_DONE, so the code alone would miss them.
    // The first three are enough for the log.
    if (!problems.isEmpty()) {
        *why = QStringLiteral("damaged (%1)").arg(problems.mid(0, 3).join(QStringLiteral("; ")));
        return true;
    }
    return false;
}

// False means that the file must be set aside, so the method answers true whenever it cannot make
// the comparison, for instance when the version cannot be read or the reference cannot be opened.
bool LearningStore::schemaMatches(QString* why)
{
    // Only a file marked with this build's schema is held to it: a newer one is used as it is,
    // and an older one whose migration failed is migrated again at the next launch.
    {
        // A new file has user_version 0 and leaves here, to get its tables from runMigrations().
        // The block ends the statement before anything else happens to the connection.
        Statement s;
        if (!s.prepare(m_db, "PRAGMA user_version;") || sqlite3_step(s.stmt) != SQLITE_ROW ||
            sqlite3_column_int(s.stmt, 0) != targetSchemaVersion)
            return true;
    }
    // The reference: the schema this build creates, in memory.
    sqlite3* reference = nullptr;
    if (sqlite3_open(":memory:", &reference) != SQLITE_OK) {
        sqlite3_close(reference);
        return true;
    }
    for (const char* statement : kSchema)
        sqlite3_exec(reference, statement, nullptr, nullptr, nullptr);
    // Describes a table as "name TYPE" entries such as "before_text TEXT"; constraints and
    // defaults are not compared. A missing table gives an empty list rather than an error, so its
    // first wanted column already fails the match.
    const auto columns = [](sqlite3* db, const QString& table) {
        QStringList result;
        Statement info;
        const QByteArray sql = QStringLiteral("PRAGMA table_info(%1);").arg(table).toUtf8();
        if (info.prepare(db, sql.constData()))
            while (sqlite3_step(info.stmt) == SQLITE_ROW)
                result << info.text(1).value_or(QString()) + u' ' + info.text(2).value_or(QString());
        return result;
    };
    bool matches = true;
    for (const QString& table : tables) {
        // Columns a later build added are fine; one this build writes must be there.
        const QStringList present = columns(m_db, table);
        const QStringList wanted = columns(reference, table);
        if (!std::all_of(wanted.begin(), wanted.end(),
                         [&](const QString& c) { return present.contains(c); })) {
            *why = QStringLiteral("of another schema (table %1 is missing or lacks columns)").arg(table);
            matches = false;
            break;
        }
    }
    sqlite3_close(reference);
    return matches;
}

// On true, m_db is a new, empty database at the same path; on false it is null and the store stays
// off.
bool LearningStore::setAside(const QString& why)
{
    // Closed before the rename, since an open connection would go on working on the renamed file.
    sqlite3_close(m_db);
    m_db = nullptr;
    const QByteArray name = QFile::encodeName(m_path);
    const QString aside = m_path + QStringLiteral(".unreadable-") +
                          m_clock.now().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // QFile::rename() does not replace an existing file, so an earlier copy with the same stamp
    // survives and this attempt fails instead.
    if (!QFile::rename(m_path, aside)) {
        log().error(QStringLiteral("LearningStore open failed: %1 is %2 and could not be moved "
                                   "aside; learning stays off")
                        .arg(m_path, why));
        return false;
    }
    // The journal belongs to the file kept aside.
    QFile::rename(m_path + QStringLiteral("-wal"), aside + QStringLiteral("-wal"));
    // The shared-memory file is just an index that SQLite rebuilds from the journal. It is dropped
    // so that the new database does not meet the old one's.
    QFile::remove(m_path + QStringLiteral("-shm"));
    log().error(
        QStringLiteral("LearningStore: %1 is %2; kept as %3, starting a new one").arg(m_path, why, aside));
    // As in openDatabase(), the replacement is created private before SQLite opens it.
    makePrivate(m_path);
    if (sqlite3_open_v2(name.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        log().error(QStringLiteral("LearningStore open failed: %1").arg(errmsg(m_db)));
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    return true;
}

// Brings an older or new file to the target version in one transaction. A file of the same or a
// newer version is left untouched.
void LearningStore::runMigrations()
{
    if (!m_db)
        return;
    // Stays 0 if the version cannot be read, and the migration is then attempted from the start.
    int version = 0;
    {
        Statement s;
        if (s.prepare(m_db, "PRAGMA user_version;") && sqlite3_step(s.stmt) == SQLITE_ROW)
            version = sqlite3_column_int(s.stmt, 0);
    }
    if (version >= targetSchemaVersion)
        return;
    log().notice(
        QStringLiteral("LearningStore migrating from v%1 → v%2").arg(version).arg(targetSchemaVersion));
    // All or nothing: a schema that failed half-way is not marked done, so the next launch tries
    // again instead of running on a broken schema for good.
    bool ok = exec(QStringLiteral("BEGIN IMMEDIATE;"));
    // exec() stands before "&& ok" on purpose: the remaining statements still run after a failure
    // and log their own errors, while ok, once false, stays false.
    for (const char* statement : kSchema)
        ok = exec(QString::fromUtf8(statement)) && ok;
    // user_version is part of the transaction, so the version mark and the tables are committed
    // together or not at all.
    if (ok)
        ok = exec(QStringLiteral("PRAGMA user_version = %1;").arg(targetSchemaVersion));
    if (ok && exec(QStringLiteral("COMMIT;")))
        return;
    // Also reached when BEGIN itself failed; the rollback then fails too and is merely logged. The
    // connection stays open.
    exec(QStringLiteral("ROLLBACK;"));
    log().error(
        QStringLiteral("LearningStore migration to v%1 failed; it will be tried again at the next launch")
            .arg(targetSchemaVersion));
}

bool LearningStore::exec(const QString& sql)
{
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_exec(m_db, utf8.constData(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        log().error(QStringLiteral("LearningStore exec failed for SQL: %1 — %2").arg(sql, errmsg(m_db)));
        return false;
    }
    return true;
}

// Runs on the queue with m_db already checked by the caller. For columns a and b of table t it
// prepares "INSERT INTO t (a, b) VALUES (?, ?);".
void LearningStore::insert(const QString& table,
                           const std::vector<std::pair<QString, std::optional<QString>>>& columns)
{
    QStringList names;
    QStringList marks;
    for (const auto& column : columns) {
        names << column.first;
        marks << QStringLiteral("?");
    }
    // Names are this file's own constants; values only ever travel as bound parameters.
    const QByteArray sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3);")
                               .arg(table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")))
                               .toUtf8();
    Statement s;
    if (!s.prepare(m_db, sql.constData())) {
        log().error(QStringLiteral("LearningStore prepare failed: %1").arg(errmsg(m_db)));
        return;
    }
    // Parameters count from 1 and follow the same column order as the names above, so each value
    // lands under its own name.
    int index = 1;
    for (const auto& column : columns) {
        // A missing value is stored as NULL, while an empty string stays an empty string.
        if (column.second)
            s.bindText(index, *column.second);
        else
            sqlite3_bind_null(s.stmt, index);
        ++index;
    }
    // An INSERT ends with SQLITE_DONE. A failure is logged and goes no further, because the record
    // methods have already returned to their callers.
    if (sqlite3_step(s.stmt) != SQLITE_DONE)
        log().error(QStringLiteral("LearningStore step failed for %1: %2").arg(table, errmsg(m_db)));
}

// Runs work on the queue and waits for its result, so lambdas passed here may capture the caller's
// locals by reference.
template <typename F> auto LearningStore::onQueue(F&& work)
{
    return m_queue.syncResult(std::forward<F>(work));
}

bool LearningStore::isOpen()
{
    return onQueue([this] { return m_db != nullptr; });
}

void LearningStore::recordExemplar(const QString& feature, const std::optional<QString>& promptVersion,
                                   const std::optional<QString>& contextHash, const QString& artifactText)
{
    // Taken when the event is recorded, not when the queue gets to it, so a backlog does not shift
    // the times.
    const QString createdAt = isoNow(m_clock);
    // The job holds a weak pointer, so waiting work does not keep the store alive; once the store
    // is gone the record is dropped. Everything else is captured by value, because the caller will
    // have returned.
    std::weak_ptr<LearningStore> weak = weak_from_this();
    m_queue.async([weak, createdAt, feature, promptVersion, contextHash, artifactText] {
        auto self = weak.lock();
        if (!self || !self->m_db)
            return;
        self->insert(QStringLiteral("exemplar_bank"), {{QStringLiteral("created_at"), createdAt},
                                                       {QStringLiteral("feature"), feature},
                                                       {QStringLiteral("prompt_version"), promptVersion},
                                                       {QStringLiteral("context_hash"), contextHash},
                                                       {QStringLiteral("artifact_text"), artifactText}});
    });
}

void LearningStore::recordCorrection(const QString& feature, const std::optional<QString>& promptVersion,
                                     const std::optional<QString>& contextHash, const QString& before,
                                     const QString& after)
{
    const QString createdAt = isoNow(m_clock);
    std::weak_ptr<LearningStore> weak = weak_from_this();
    // Same path as recordExemplar(): lock the store, check the connection, insert, with both texts
    // in one row.
    m_queue.async([weak, createdAt, feature, promptVersion, contextHash, before, after] {
        auto self = weak.lock();
        if (!self || !self->m_db)
            return;
        self->insert(QStringLiteral("correction_pairs"), {{QStringLiteral("created_at"), createdAt},
                                                          {QStringLiteral("feature"), feature},
                                                          {QStringLiteral("prompt_version"), promptVersion},
                                                          {QStringLiteral("context_hash"), contextHash},
                                                          {QStringLiteral("before_text"), before},
                                                          {QStringLiteral("after_text"), after}});
    });
}

// Rows of the same second come back newest first too: the id breaks the tie.
std::vector<LearnedExemplar> LearningStore::recentExemplars(const QString& feature, int limit)
{
    return onQueue([&] {
        std::vector<LearnedExemplar> rows;
        if (!m_db)
            return rows;
        Statement s;
        // The filter and the first sort key match the index on (feature, created_at DESC).
        if (!s.prepare(m_db, "SELECT artifact_text, created_at FROM exemplar_bank WHERE feature = ? "
                             "ORDER BY created_at DESC, id DESC LIMIT ?;")) {
            log().error(QStringLiteral("recentExemplars prepare failed: %1").arg(errmsg(m_db)));
            return rows;
        }
        s.bindText(1, feature);
        // SQLite reads a negative LIMIT as no limit, and 0 returns no rows.
        sqlite3_bind_int(s.stmt, 2, limit);
        // Any code but SQLITE_ROW ends the loop, so an error part-way returns the rows read so
        // far.
        while (sqlite3_step(s.stmt) == SQLITE_ROW) {
            auto text = s.text(0);
            auto created = s.text(1);
            if (text && created)
                rows.push_back({*text, *created});
        }
        return rows;
    });
}

std::vector<LearnedCorrection> LearningStore::recentCorrections(const QString& feature, int limit)
{
    return onQueue([&] {
        std::vector<LearnedCorrection> rows;
        if (!m_db)
            return rows;
        Statement s;
        if (!s.prepare(m_db,
                       "SELECT before_text, after_text, created_at FROM correction_pairs WHERE feature = ? "
                       "ORDER BY created_at DESC, id DESC LIMIT ?;")) {
            log().error(QStringLiteral("recentCorrections prepare failed: %1").arg(errmsg(m_db)));
            return rows;
        }
        s.bindText(1, feature);
        sqlite3_bind_int(s.stmt, 2, limit);
        while (sqlite3_step(s.stmt) == SQLITE_ROW) {
            auto before = s.text(0);
            auto after = s.text(1);
            auto created = s.text(2);
            // The pair is useful just as a whole, so a row with a NULL text or time is left out;
            // the result may then be shorter than the limit.
            if (before && after && created)
                rows.push_back({*before, *after, *created});
        }
        return rows;
    });
}

// Unlike recentExemplars(), covers all features and returns the id with each entry, which
// deleteExemplar() needs.
std::vector<std::pair<qint64, LearnedExemplar>> LearningStore::allExemplars(int limit)
{
    return onQueue([&] {
        std::vector<std::pair<qint64, LearnedExemplar>> rows;
        if (!m_db)
            return rows;
        Statement s;
        if (!s.prepare(m_db, "SELECT id, artifact_text, created_at FROM exemplar_bank "
                             "ORDER BY created_at DESC, id DESC LIMIT ?;")) {
            log().error(QStringLiteral("allExemplars prepare failed: %1").arg(errmsg(m_db)));
            return rows;
        }
        sqlite3_bind_int(s.stmt, 1, limit);
        while (sqlite3_step(s.stmt) == SQLITE_ROW) {
            // Column 0 is the id here, so the texts start at 1.
            auto text = s.text(1);
            auto created = s.text(2);
            if (text && created)
                rows.push_back({sqlite3_column_int64(s.stmt, 0), {*text, *created}});
        }
        return rows;
    });
}

// The counterpart of allExemplars() for edits, with the same order, limit and skipping of
// incomplete rows.
std::vector<std::pair<qint64, LearnedCorrection>> LearningStore::allCorrections(int limit)
{
    return onQueue([&] {
        std::vector<std::pair<qint64, LearnedCorrection>> rows;
        if (!m_db)
            return rows;
        Statement s;
        if (!s.prepare(m_db, "SELECT id, before_text, after_text, created_at FROM correction_pairs "
                             "ORDER BY created_at DESC, id DESC LIMIT ?;")) {
            log().error(QStringLiteral("allCorrections prepare failed: %1").arg(errmsg(m_db)));
            return rows;
        }
        sqlite3_bind_int(s.stmt, 1, limit);
        while (sqlite3_step(s.stmt) == SQLITE_ROW) {
            auto before = s.text(1);
            auto after = s.text(2);
            auto created = s.text(3);
            if (before && after && created)
                rows.push_back({sqlite3_column_int64(s.stmt, 0), {*before, *after, *created}});
        }
        return rows;
    });
}

// Waits for the delete, so a read that follows no longer sees the row. An unknown id matches
// nothing and is no error. AUTOINCREMENT does not reuse ids, so a stale id cannot hit a newer
// entry.
void LearningStore::deleteExemplar(qint64 id)
{
    onQueue([&] {
        if (!m_db)
            return;
        Statement s;
        if (s.prepare(m_db, "DELETE FROM exemplar_bank WHERE id = ?;")) {
            sqlite3_bind_int64(s.stmt, 1, id);
            sqlite3_step(s.stmt);
        }
    });
}

void LearningStore::deleteCorrection(qint64 id)
{
    onQueue([&] {
        if (!m_db)
            return;
        Statement s;
        if (s.prepare(m_db, "DELETE FROM correction_pairs WHERE id = ?;")) {
            sqlite3_bind_int64(s.stmt, 1, id);
            sqlite3_step(s.stmt);
        }
    });
}

// Deletes rows but keeps tables and schema version, so recording can go on at once without a
// migration. The autoincrement counters are not reset, and new rows continue with higher ids.
void LearningStore::wipeAll()
{
    onQueue([&] {
        if (!m_db)
            return;
        for (const QString& table : tables)
            exec(QStringLiteral("DELETE FROM %1;").arg(table));
        log().notice(QStringLiteral("LearningStore wipeAll — all learning data cleared by user"));
    });
}

// With an open database there is an entry for each listed table, 0 if its count failed. With a
// closed one the map is empty, so callers should read it with a default.
QMap<QString, qint64> LearningStore::countSummary()
{
    return onQueue([&] {
        QMap<QString, qint64> counts;
        if (!m_db)
            return counts;
        for (const QString& table : tables) {
            Statement s;
            qint64 count = 0;
            const QByteArray sql = QStringLiteral("SELECT COUNT(*) FROM %1;").arg(table).toUtf8();
            if (s.prepare(m_db, sql.constData()) && sqlite3_step(s.stmt) == SQLITE_ROW)
                count = sqlite3_column_int64(s.stmt, 0);
            counts.insert(table, count);
        }
        return counts;
    });
}
