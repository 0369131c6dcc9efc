/*
 * Replaces files whole, opens paths only when they are regular files, and keeps unusable files
 * under another name instead of deleting them. Writes go through PreparedFile: prepare must
 * succeed before commit, and its open descriptor marks a temporary file that still has to be
 * committed or removed. The store functions build on this: readStoreFile reads through
 * openRegularFile and hands unusable content to moveAside, while writeStoreFile frees the name
 * before an atomic write. System call failures travel through errno, which fail turns into text,
 * so cleanup must not come between the two unless errno is saved. The sweeping functions find
 * leftovers by the name pattern that prepare and keepCopyAside share.
 */
#include "AtomicFile.h"

#include "Logger.h"
#include "Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Continues after a short write from where it stopped: with 10 bytes to write and 4 accepted, the
// next call starts at offset 4 and asks for 6. Empty data succeeds without a call.
bool writeAll(int fd, const QByteArray& data)
{
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since a write that makes no progress would otherwise keep
        // this loop running forever.
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// Returns false in every case, so a caller can report and leave in one statement. It reads errno
// when called, so call it before any cleanup that could overwrite errno.
static bool fail(QString* error, const QString& what)
{
    // Both texts go in through one arg call, so a percent sign in a file name inside what is not
    // taken for a placeholder.
    if (error)
        *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(errno)));
    return false;
}

PreparedFile::~PreparedFile()
{
    discard();
}

// m_fd alone decides whether there is something to remove. After a successful commit it is -1, so
// the destructor does not touch the file that now has its final name. Calling this repeatedly is
// harmless.
void PreparedFile::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_temp.constData());
    }
    m_fd = -1;
}

// Can be called again on the same object: whatever an earlier call left uncommitted is discarded
// first. On success the descriptor stays open until commit or discard.
bool PreparedFile::prepare(const QString& path, const QByteArray& data, QString* error,
                           const AtomicWriteOptions& options)
{
    discard();
    m_path = path;
    const QFileInfo info(path);
    // Both paths are made absolute here, so a change of working directory between prepare and
    // commit does not redirect the rename.
    m_directory = QFile::encodeName(info.absolutePath());
    m_target = QFile::encodeName(info.absoluteFilePath());
    int fd = -1;
    // O_EXCL refuses a name that already exists, even a link, so each collision draws a new random
    // number, up to 16 times; any other error ends the search. The temporary file sits beside the
    // target because rename cannot cross file systems.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        m_temp = m_target + ".tmp-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd = ::open(m_temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
        if (fd < 0 && errno != EEXIST)
            return fail(error, QStringLiteral("cannot create temporary file for %1").arg(path));
    }
    if (fd < 0)
        return fail(error, QStringLiteral("cannot create temporary file for %1").arg(path));
    // Set only once the temporary file is ours: after a failed open, discard must not unlink a
    // file that someone else made under that name.
    m_fd = fd;

    // Closing and unlinking in discard may change errno, so the original value is put back before
    // fail turns it into text.
    auto abandon = [&](const QString& what) {
        const int saved = errno;
        discard();
        errno = saved;
        return fail(error, what);
    };
    // The umask can only narrow the mode; fchmod makes it exact.
    if (::fchmod(fd, options.mode) != 0)
        return abandon(QStringLiteral("cannot set mode of %1").arg(path));
    if (!writeAll(fd, data))
        return abandon(QStringLiteral("cannot write %1").arg(path));
    // Flushed before any rename; otherwise a power loss could leave the new name on disk without
    // its content.
    if (::fsync(fd) != 0)
        return abandon(QStringLiteral("cannot flush %1").arg(path));
    return true;
}

// Works once per prepare: success or a failed rename resets m_fd, and a further call reports that
// nothing is prepared.
bool PreparedFile::commit(QString* error)
{
    if (m_fd < 0)
        return fail(error, QStringLiteral("nothing prepared for %1").arg(m_path));
    if (::rename(m_temp.constData(), m_target.constData()) != 0) {
        const int saved = errno;
        discard();
        errno = saved;
        return fail(error, QStringLiteral("cannot replace %1").arg(m_path));
    }
    ::close(m_fd);
    m_fd = -1;
    // The rename is an entry in the folder, so the folder is flushed as well to make it last
    // through a power loss. The new content is already in place here, so the outcome does not
    // alter the result.
    const int dirfd = ::open(m_directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}

bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error,
                         const AtomicWriteOptions& options)
{
    PreparedFile file;
    if (!file.prepare(path, data, error, options))
        return false;
    if (options.beforeRename)
        options.beforeRename();
    return file.commit(error);
}

bool isOutOfSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// The wildcard listing is only a first sieve; the expression then demands the exact ending. The
// largest 64-bit number takes 13 digits in base 36, hence the limit of 13.
int removeStaleTemporaryFiles(const QString& directory, std::chrono::seconds minAge)
{
    const QDir dir(directory);
    // Exactly what writeFileAtomically names them: a 64-bit number in base 36.
    static const QRegularExpression temporary(QStringLiteral("^.+\\.tmp-[0-9a-z]{1,13}$"));
    const time_t now = ::time(nullptr);
    int removed = 0;
    for (const QString& name :
         dir.entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (!temporary.match(name).hasMatch())
            continue;
        const QByteArray full = QFile::encodeName(dir.filePath(name));
        // lstat judges the entry itself, so a link is skipped whatever it points to, and so are
        // files of other users. With a minAge of 60, a file changed 59 seconds ago stays and one
        // changed 60 seconds ago goes.
        struct stat st = {};
        if (::lstat(full.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            now - st.st_mtime < time_t(minAge.count()))
            continue;
        if (::unlink(full.constData()) == 0)
            ++removed;
    }
    return removed;
}

// Applies no age limit, so a write of one of these names still under way would lose its temporary
// file and fail at its rename.
int removeStaleTemporaryFilesOf(const QString& directory, const QStringList& fileNames)
{
    const QDir dir(directory);
    const uid_t user = ::geteuid();
    int removed = 0;
    for (const QString& fileName : fileNames) {
        // Escaped so that a dot in the file name matches only a dot, not any character.
        const QRegularExpression temporary(QStringLiteral("^%1\\.tmp-[0-9a-z]{1,13}$")
                                               .arg(QRegularExpression::escape(fileName)));
        for (const QString& name : dir.entryList({fileName + QStringLiteral(".tmp-*")},
                                                 QDir::Files | QDir::Hidden | QDir::System)) {
            if (!temporary.match(name).hasMatch())
                continue;
            const QByteArray full = QFile::encodeName(dir.filePath(name));
            struct stat st = {};
            if (::lstat(full.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user &&
                ::unlink(full.constData()) == 0)
                ++removed;
        }
    }
    return removed;
}

// Fails with ENOENT in errno when nothing is at path; openOwnFile relies on that to tell a
// vanished entry from one that cannot be moved.
std::optional<QString> moveAside(const QString& path, const QString& asideName, QString* error)
{
    const QFileInfo info(path);
    const QFileInfo aside(info.absoluteDir().filePath(asideName));
    const QByteArray from = QFile::encodeName(info.absoluteFilePath());
    // Splits at the last dot so that the number lands before the suffix: "store.bad.json" gives
    // the stem "store.bad" and then "store.bad-2.json". A name without a dot just gets "-2" at its
    // end.
    const QString suffix = aside.suffix().isEmpty() ? QString() : u'.' + aside.suffix();
    const QString stem = aside.absoluteFilePath().chopped(suffix.size());
    for (int n = 1; n <= 1000; ++n) {
        const QString candidate =
            n == 1 ? aside.absoluteFilePath() : QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(suffix);
        const QByteArray to = QFile::encodeName(candidate);
        // Never over an earlier kept file.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return candidate;
        // Only a taken name is worth another number; any other error would meet the next candidate
        // as well.
        if (errno != EEXIST) {
            fail(error, QStringLiteral("cannot move %1 aside").arg(path));
            return std::nullopt;
        }
    }
    if (error)
        *error = QStringLiteral("no free name to keep %1 aside").arg(path);
    return std::nullopt;
}

// Has two phases: the data is written and flushed under a random name, then that file is renamed
// to the first free candidate. Returns the absolute path used; on failure the random name is
// unlinked again.
std::optional<QString> keepCopyAside(const QString& path, const QString& asideName, const QByteArray& data,
                                     QString* error)
{
    const QFileInfo info(path);
    const QString aside = info.absoluteDir().filePath(asideName);
    // Written whole under a temporary name first; only the rename picks the free name.
    const QString staging = aside + QStringLiteral(".staging");
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    QByteArray tempName;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // Ends like the names prepare makes, so removeStaleTemporaryFiles also recognises a copy
        // left by a kill before the rename.
        tempName = QFile::encodeName(staging) + ".tmp-" +
                   QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        fail(error, QStringLiteral("cannot create a copy of %1").arg(path));
        return std::nullopt;
    }
    // Stops at the first step that fails, so the errno saved below belongs to that step and not to
    // the close after it.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data);
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(tempName.constData());
        errno = saved;
        fail(error, QStringLiteral("cannot write a copy of %1").arg(path));
        return std::nullopt;
    }
    const QFileInfo asideInfo(aside);
    const QString suffix = asideInfo.suffix().isEmpty() ? QString() : u'.' + asideInfo.suffix();
    const QString stem = asideInfo.absoluteFilePath().chopped(suffix.size());
    for (int n = 1; n <= 1000; ++n) {
        const QString candidate =
            n == 1 ? asideInfo.absoluteFilePath() : QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(suffix);
        // RENAME_NOREPLACE makes the check for a free name and the rename a single step, so a file
        // appearing in between is not overwritten.
        if (::renameat2(AT_FDCWD, tempName.constData(), AT_FDCWD, QFile::encodeName(candidate).constData(),
                        RENAME_NOREPLACE) == 0) {
            const int dirfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirfd >= 0) {
                ::fsync(dirfd);
                ::close(dirfd);
            }
            return candidate;
        }
        if (errno != EEXIST)
            break;
    }
    // Reported before the unlink, which could overwrite the errno of the failed rename.
    fail(error, QStringLiteral("cannot keep a copy of %1").arg(path));
    ::unlink(tempName.constData());
    return std::nullopt;
}

// Checks in two stages: open itself refuses some kinds of entry, and fstat catches those that do
// open, such as a folder or a fifo opened for reading.
int openRegularFile(const QString& path, int flags, mode_t mode, QString* error, bool* notRegular,
                    bool followLinks)
{
    if (notRegular)
        *notRegular = false;
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking: opening a fifo would otherwise wait for a peer that never comes.
    const int fd = ::open(name.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW),
                          mode);
    if (fd < 0) {
        // A link (ELOOP), a fifo without a reader (ENXIO), a folder opened for writing (EISDIR).
        const bool never = errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == ENODEV;
        if (notRegular)
            *notRegular = never;
        fail(error, never ? QStringLiteral("%1 is not a regular file").arg(path)
                          : QStringLiteral("cannot open %1").arg(path));
        return -1;
    }
    // Asks the open descriptor, not the path, so the answer holds for the very file returned even
    // if the name has since been given to something else.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (notRegular)
            *notRegular = true;
        if (error)
            *error = QStringLiteral("%1 is not a regular file").arg(path);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Each round opens or creates the file; if the name holds something unusable, that is moved aside
// and the next round tries again. After three rounds without success fd stays -1 and problem holds
// the last reason.
OwnFile openOwnFile(const QString& path, int flags, mode_t mode, const QString& asideName)
{
    OwnFile result;
    // A few rounds: another process may put something at the name between the move and the open.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool notRegular = false;
        QString problem;
        int fd = openRegularFile(path, flags | O_CREAT, mode, &problem, &notRegular);
        struct stat st
        {
        };
        // A regular file of another user is treated like a wrong kind of entry, so it takes the
        // same way aside below.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
            ::close(fd);
            fd = -1;
            notRegular = true;
            problem = QStringLiteral("%1 belongs to another user").arg(path);
        }
        if (fd >= 0) {
            result.fd = fd;
            return result;
        }
        result.problem = problem;
        // The entry may be a proper file that just cannot be opened now, for instance for lack of
        // permission, so it is left in place.
        if (!notRegular)
            return result;
        QString moveError;
        // ENOENT means the entry disappeared before it could be moved; the name is free, so the
        // next round simply tries again.
        if (std::optional<QString> kept = moveAside(path, asideName, &moveError)) {
            result.keptAs = std::move(kept);
        } else if (errno != ENOENT) {
            result.problem = QStringLiteral("%1 and could not be kept aside (%2)").arg(problem, moveError);
            return result;
        }
    }
    return result;
}

int openOwnFile(const QString& path, int flags, mode_t mode, const QString& asideName, const Logger& log,
                QString* error)
{
    const OwnFile file = openOwnFile(path, flags, mode, asideName);
    // problem may be set even when fd is valid, as it then describes what was moved away; it
    // becomes an error only when fd is -1.
    if (file.keptAs)
        log.error(QStringLiteral("%1: kept it as %2").arg(file.problem, *file.keptAs));
    if (file.fd < 0 && error)
        *error = file.problem;
    return file.fd;
}

namespace {

// Sorts failures by what a store may do next: missing lets it start empty, never means the entry
// can be moved aside, and now means it must stay where it is because a later read may succeed.
enum class ReadProblem { none, missing, never, now };

std::optional<QByteArray> readLimited(const QString& path, qint64 maxBytes, QString* error, bool followLinks,
                                      ReadProblem* problem)
{
    bool notRegular = false;
    const int fd = openRegularFile(path, O_RDONLY, 0, error, &notRegular, followLinks);
    if (fd < 0) {
        *problem = notRegular ? ReadProblem::never : errno == ENOENT ? ReadProblem::missing : ReadProblem::now;
        return std::nullopt;
    }
    struct stat st{};
    // Turns away a large file before reading any of it. The limit is inclusive: with maxBytes 100,
    // a file of 100 bytes passes and one of 101 does not.
    if (::fstat(fd, &st) != 0 || st.st_size > maxBytes) {
        ::close(fd);
        *problem = ReadProblem::never;
        if (error)
            *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes);
        return std::nullopt;
    }
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(error, QStringLiteral("cannot read %1").arg(path));
            ::close(fd);
            *problem = ReadProblem::now;
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, n);
        // Checked again after each block because the file can grow after fstat; data therefore
        // exceeds the limit by at most one buffer before the read is given up.
        if (data.size() > maxBytes) {
            ::close(fd);
            *problem = ReadProblem::never;
            if (error)
                *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes);
            return std::nullopt;
        }
    }
    ::close(fd);
    *problem = ReadProblem::none;
    return data;
}

} // namespace

// Drops the kind of problem, so the caller learns of a missing file and a refused one alike
// through an empty result and the error text.
std::optional<QByteArray> readFileLimited(const QString& path, qint64 maxBytes, QString* error, bool followLinks)
{
    ReadProblem problem = ReadProblem::none;
    return readLimited(path, maxBytes, error, followLinks, &problem);
}

// An empty file is not a missing one: it yields present data of size zero, which valid may still
// reject.
StoreFileRead readStoreFile(const QString& path, qint64 maxBytes, const QString& asideName, const Logger& log,
                            const std::function<bool(const QByteArray&)>& valid)
{
    StoreFileRead result;
    ReadProblem problem = ReadProblem::none;
    QString error;
    result.data = readLimited(path, maxBytes, &error, false, &problem);
    // Nothing is logged and blocked stays false, so a store without a file yet starts empty and
    // may save.
    if (problem == ReadProblem::missing)
        return result;
    if (problem == ReadProblem::now) {
        result.blocked = true;
        log.error(QStringLiteral("%1; not saving over it").arg(error));
        return result;
    }
    if (problem == ReadProblem::none) {
        if (!valid || valid(*result.data))
            return result;
        // Rejected content must not reach the caller, for whom present data means a usable file.
        result.data.reset();
        error = QStringLiteral("%1 is not readable as this store's file").arg(path);
    }
    QString moveError;
    result.keptAs = moveAside(path, asideName, &moveError);
    // The unusable file is still at its name, so saving has to be blocked or it would be
    // overwritten.
    if (!result.keptAs) {
        result.blocked = true;
        log.error(QStringLiteral("%1 and could not be kept aside (%2); not saving over it").arg(error, moveError));
        return result;
    }
    log.error(QStringLiteral("%1: kept it as %2, starting empty").arg(error, *result.keptAs));
    return result;
}

// Does not know the outcome of an earlier read: a caller that got blocked from readStoreFile has
// to refrain from calling this itself.
bool writeStoreFile(const QString& path, const QByteArray& data, const QString& asideName, const Logger& log,
                    QString* error, const AtomicWriteOptions& options)
{
    struct stat st{};
    // lstat sees a link as a link rather than as its target. When nothing is at the name it fails,
    // and the write goes ahead.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        QString moveError;
        const std::optional<QString> kept = moveAside(path, asideName, &moveError);
        if (!kept) {
            log.error(QStringLiteral("%1 is not a regular file and could not be kept aside (%2)").arg(path, moveError));
            if (error)
                *error = QStringLiteral("%1 is not a regular file").arg(path);
            return false;
        }
        log.error(QStringLiteral("%1 is not a regular file: kept it as %2").arg(path, *kept));
    }
    return writeFileAtomically(path, data, error, options);
}

// The age of zero takes even files written a moment ago, so this must run before any write into
// these folders starts. Folders that fail the privacy check are skipped.
int removeStaleTemporaryFilesAtLaunch(const QStringList& directories)
{
    int removed = 0;
    for (const QString& directory : directories)
        if (paths::isPrivateDirectory(directory))
            removed += removeStaleTemporaryFiles(directory, std::chrono::seconds(0));
    return removed;
}

} // namespace platform
