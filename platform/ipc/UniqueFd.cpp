/*
 * Closes the held descriptor before taking another, and duplicates one without passing it on
 * across exec.
 */
#include "UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

UniqueFd UniqueFd::duplicate() const
{
    if (m_fd < 0)
        return {};
    return UniqueFd(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
}

} // namespace platform
