/*
 * Keeps one descriptor in reserve and spends it to accept and drop a waiting connection; failing
 * that, it resumes listening later through a timer on the queue.
 */
#include "AcceptShortage.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

UniqueFd openSpare()
{
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

} // namespace

AcceptShortage::AcceptShortage(SerialQueue& queue) : m_queue(queue), m_spare(openSpare()) {}

AcceptShortage::~AcceptShortage()
{
    cancel();
}

bool AcceptShortage::relieve(int listener, int error, std::function<void()> resume)
{
    if ((error == EMFILE || error == ENFILE) && m_spare.isValid()) {
        // Closing the spare frees the slot accept4() needs; the temporary then closes the accepted
        // socket within the statement, so openSpare() can have the slot again.
        m_spare.reset();
        const bool taken = UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)).isValid();
        m_spare = openSpare();
        if (taken)
            return true;
    }
    // Nothing to make room with: listen again a little later instead of spinning.
    m_backingOff = true;
    m_resume = m_queue.asyncAfter(kBackOff, [this, resume = std::move(resume)] {
        m_backingOff = false;
        resume();
    });
    return false;
}

void AcceptShortage::cancel()
{
    m_resume.cancel();
    m_backingOff = false;
}

} // namespace platform
