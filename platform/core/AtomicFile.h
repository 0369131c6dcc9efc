#pragma once

#include <QByteArray>
#include <QString>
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

// Reads a whole regular file, refusing anything larger than maxBytes.
std::optional<QByteArray> readFileLimited(const QString& path, qint64 maxBytes, QString* error = nullptr);

} // namespace platform
