/*
 * Builds a comparable fingerprint of the file that a path leads to, through symbolic links; an
 * empty path or a failed stat() gives the default value with size -1.
 */
#include "FileIdentity.h"

#include <QFile>
#include <sys/stat.h>

namespace platform {

FileIdentity FileIdentity::of(const QString& path)
{
    struct stat st = {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
            std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

} // namespace platform
