#pragma once

#include <QByteArray>
#include <QString>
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

// Replaces path whole: a temporary file created with the final mode (never wider), written,
// fsync'ed, then renamed over path. A reader sees the old or the new content, never a mix,
// and a crash before the rename leaves the old file untouched.
bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error = nullptr,
                         const AtomicWriteOptions& options = {});

// Removes the temporary files "<name>.tmp-<random>" that writes killed before their rename left
// in directory, once they are older than minAge (a write still running is never that old).
// Returns how many were removed.
int removeStaleTemporaryFiles(const QString& directory,
                              std::chrono::seconds minAge = std::chrono::seconds(60));

// Renames path (whatever it is: a file too large to read, a symlink, a folder) to asideName in
// the same folder, or to "<stem>-2<suffix>", "<stem>-3<suffix>"... when that name is taken, so
// an earlier kept file is never replaced. Returns the name used, or none with a reason.
std::optional<QString> moveAside(const QString& path, const QString& asideName, QString* error = nullptr);

// Reads a whole regular file, refusing anything larger than maxBytes.
std::optional<QByteArray> readFileLimited(const QString& path, qint64 maxBytes, QString* error = nullptr);

} // namespace platform
