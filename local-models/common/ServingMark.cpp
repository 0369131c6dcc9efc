#include "ServingMark.h"

#include "core/AtomicFile.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace ServingMark {

namespace {

std::mutex g_mutex;
int g_fd = -1;

} // namespace

QString pathFor(const QString& socketPath)
{
    const QString suffix = QStringLiteral(".sock");
    return (socketPath.endsWith(suffix) ? socketPath.chopped(suffix.size()) : socketPath) +
           QStringLiteral(".serving");
}

bool open(const QString& path)
{
    // Not truncated here: a predecessor's mark stays readable until this process serves.
    const int fd = platform::openRegularFile(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return false;
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0)
        ::close(g_fd);
    g_fd = fd;
    return true;
}

void set(const QString& requestID) noexcept
{
    std::lock_guard lock(g_mutex);
    if (g_fd < 0)
        return;
    const QByteArray line = requestID.toUtf8().left(128) + '\n';
    if (::ftruncate(g_fd, 0) == 0)
        (void)::pwrite(g_fd, line.constData(), size_t(line.size()), 0);
}

void clear() noexcept
{
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0)
        (void)::ftruncate(g_fd, 0);
}

} // namespace ServingMark
