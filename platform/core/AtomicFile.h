#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace platform {

struct AtomicWriteOptions
{
    mode_t mode = 0600;
    // Test seam: runs after the data is on disk under the temporary name, before the rename.
    std::function<void()> beforeRename;
};

// Writes all of data to fd, past interrupted and short writes; false on any other failure
// (errno tells which).
bool writeAll(int fd, const QByteArray& data);

// Replaces path whole: a temporary file created with the final mode (never wider), written,
// fsync'ed, then renamed over path. A reader sees the old or the new content, never a mix,
// and a crash before the rename leaves the old file untouched.
bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error = nullptr,
                         const AtomicWriteOptions& options = {});

// writeFileAtomically in two steps, for a replacement that must be on disk before anything else
// changes: prepare() writes and flushes the temporary file, commit() renames it over path. A file
// prepared but never committed is removed.
class PreparedFile
{
public:
    PreparedFile() = default;
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;
    ~PreparedFile();

    bool prepare(const QString& path, const QByteArray& data, QString* error = nullptr,
                 const AtomicWriteOptions& options = {});
    bool commit(QString* error = nullptr);
    void discard();

private:
    QString m_path;
    QByteArray m_directory;
    QByteArray m_target;
    QByteArray m_temp;
    int m_fd = -1;
};

// Whether errno names a full disk or an exhausted quota.
bool isOutOfSpace(int error);

// Removes the temporary files "<name>.tmp-<random>" that writes killed before their rename left
// in directory, once they are older than minAge (a write still running is never that old).
// Returns how many were removed.
int removeStaleTemporaryFiles(const QString& directory,
                              std::chrono::seconds minAge = std::chrono::seconds(60));

// In a folder other programs write too (the autostart folder, the desktop): removes only the
// temporary files of writes of the named files, left by a kill before their rename.
int removeStaleTemporaryFilesOf(const QString& directory, const QStringList& fileNames);

// Renames path (whatever it is: a file too large to read, a symlink, a folder) to asideName in
// the same folder, or to "<stem>-2<suffix>", "<stem>-3<suffix>"... when that name is taken, so
// an earlier kept file is never replaced. Returns the name used, or none with a reason.
std::optional<QString> moveAside(const QString& path, const QString& asideName, QString* error = nullptr);

// Writes data to a new file asideName (or "<stem>-2<suffix>"...) beside path, never replacing an
// earlier one: a copy of damaged content kept before the store saves over it.
std::optional<QString> keepCopyAside(const QString& path, const QString& asideName, const QByteArray& data,
                                     QString* error = nullptr);

// Opens path only when it is a regular file: never follows a symbolic link (unless followLinks)
// and never blocks on a fifo or device. flags are open(2) flags (O_RDONLY, O_WRONLY|O_APPEND...).
// Returns the descriptor (close-on-exec, blocking again), or -1 with a reason; *notRegular tells a
// link, fifo, folder or device apart from a file that is missing or cannot be opened now.
int openRegularFile(const QString& path, int flags, mode_t mode = 0600, QString* error = nullptr,
                    bool* notRegular = nullptr, bool followLinks = false);

// A file a process keeps open under a fixed name (a lock, a log, an append-only store).
struct OwnFile
{
    int fd = -1;                   // close-on-exec; -1 when no file could be had
    std::optional<QString> keptAs; // what was at the name instead, moved aside to make room
    QString problem;               // what was wrong at the name (with keptAs), or why fd is -1
};

// Opens path as a regular file of this user, created with mode when missing; never through a link,
// never blocking on a fifo. Whatever else is at its name (a link, fifo, folder, device, another
// user's file) is moved aside to asideName (or a free variant of it) and a new file is made. Logs
// nothing: the caller says what was kept aside, or why it failed.
OwnFile openOwnFile(const QString& path, int flags, mode_t mode, const QString& asideName);

class Logger;

// openOwnFile that logs what it kept aside; returns the descriptor, or -1 with the reason in error.
int openOwnFile(const QString& path, int flags, mode_t mode, const QString& asideName, const Logger& log,
                QString* error = nullptr);

// Reads a whole regular file, refusing anything larger than maxBytes, a link, a fifo or a folder.
std::optional<QByteArray> readFileLimited(const QString& path, qint64 maxBytes, QString* error = nullptr,
                                          bool followLinks = false);

struct StoreFileRead
{
    std::optional<QByteArray> data; // the content; none when missing, unreadable or kept aside
    bool blocked = false;           // there but unreadable for now (permissions, I/O): never save over it
    std::optional<QString> keptAs;  // where the file that could never be read went
};

// Reads a store's own file. What can never be read as that file (a link, fifo, folder or device,
// more than maxBytes, or content `valid` rejects) is moved aside under a new name each time and
// logged without its content, so the store starts empty and never saves over it.
StoreFileRead readStoreFile(const QString& path, qint64 maxBytes, const QString& asideName, const Logger& log,
                            const std::function<bool(const QByteArray&)>& valid = {});

// Writes a store's own file whole, as writeFileAtomically does. What is at its name but is not a
// regular file (a folder, fifo, link or device) would make the write fail or go astray: it is
// moved aside under asideName first and logged.
bool writeStoreFile(const QString& path, const QByteArray& data, const QString& asideName, const Logger& log,
                    QString* error = nullptr, const AtomicWriteOptions& options = {});

// Removes the temporary files of every writeFileAtomically in the private folders of this user's
// application data: called once at launch, when no write of ours can be under way.
int removeStaleTemporaryFilesAtLaunch(const QStringList& directories);

} // namespace platform
