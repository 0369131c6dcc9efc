#include "AtomicFile.h"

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

static bool fail(QString* error, const QString& what)
{
    if (error)
        *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(errno)));
    return false;
}

bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error,
                         const AtomicWriteOptions& options)
{
    const QFileInfo info(path);
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = target + ".tmp-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
        if (fd < 0 && errno != EEXIST)
            return fail(error, QStringLiteral("cannot create temporary file for %1").arg(path));
    }
    if (fd < 0)
        return fail(error, QStringLiteral("cannot create temporary file for %1").arg(path));

    auto abandon = [&](const QString& what) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temp.constData());
        errno = saved;
        return fail(error, what);
    };
    // The umask can only narrow the mode; fchmod makes it exact.
    if (::fchmod(fd, options.mode) != 0)
        return abandon(QStringLiteral("cannot set mode of %1").arg(path));
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon(QStringLiteral("cannot write %1").arg(path));
        }
        written += n;
    }
    if (::fsync(fd) != 0)
        return abandon(QStringLiteral("cannot flush %1").arg(path));
    if (options.beforeRename)
        options.beforeRename();
    if (::rename(temp.constData(), target.constData()) != 0)
        return abandon(QStringLiteral("cannot replace %1").arg(path));
    ::close(fd);
    const int dirfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}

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
        struct stat st = {};
        if (::lstat(full.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            now - st.st_mtime < time_t(minAge.count()))
            continue;
        if (::unlink(full.constData()) == 0)
            ++removed;
    }
    return removed;
}

std::optional<QString> moveAside(const QString& path, const QString& asideName, QString* error)
{
    const QFileInfo info(path);
    const QFileInfo aside(info.absoluteDir().filePath(asideName));
    const QByteArray from = QFile::encodeName(info.absoluteFilePath());
    const QString suffix = aside.suffix().isEmpty() ? QString() : u'.' + aside.suffix();
    const QString stem = aside.absoluteFilePath().chopped(suffix.size());
    for (int n = 1; n <= 100; ++n) {
        const QString candidate =
            n == 1 ? aside.absoluteFilePath() : QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(suffix);
        const QByteArray to = QFile::encodeName(candidate);
        // Never over an earlier kept file.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST) {
            fail(error, QStringLiteral("cannot move %1 aside").arg(path));
            return std::nullopt;
        }
    }
    if (error)
        *error = QStringLiteral("no free name to keep %1 aside").arg(path);
    return std::nullopt;
}

std::optional<QByteArray> readFileLimited(const QString& path, qint64 maxBytes, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        fail(error, QStringLiteral("cannot open %1").arg(path));
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1 is not a regular file").arg(path);
        return std::nullopt;
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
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
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, n);
        if (data.size() > maxBytes) {
            ::close(fd);
            if (error)
                *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes);
            return std::nullopt;
        }
    }
    ::close(fd);
    return data;
}

} // namespace platform
