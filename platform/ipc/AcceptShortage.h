#pragma once

#include "UniqueFd.h"
#include "core/SerialQueue.h"

#include <chrono>
#include <functional>

namespace platform {

// Out of descriptors, accept() fails while the connection stays queued, so a level-triggered
// notifier fires again at once and the process spins, logging on every turn. Every listener on
// a queue handles that here: a spare descriptor, given up for a moment, takes the waiting
// connection off the listener and closes it; when even that fails, the listener pauses.
class AcceptShortage
{
public:
    static constexpr std::chrono::milliseconds kBackOff{250};

    explicit AcceptShortage(SerialQueue& queue);
    ~AcceptShortage(); // cancels a pending resume
    AcceptShortage(const AcceptShortage&) = delete;
    AcceptShortage& operator=(const AcceptShortage&) = delete;

    // After accept() on listener failed with error (other than EINTR, EAGAIN and ECONNABORTED):
    // true when a waiting connection was taken off and closed and accepting may go on; false when
    // the caller must stop reading the listener (disable its notifier), and resume runs on the
    // queue after kBackOff.
    bool relieve(int listener, int error, std::function<void()> resume);
    bool isBackingOff() const { return m_backingOff; }
    void cancel();

private:
    SerialQueue& m_queue;
    UniqueFd m_spare;
    bool m_backingOff = false;
    TimerHandle m_resume;
};

} // namespace platform
