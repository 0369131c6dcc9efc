#pragma once

#include <chrono>
#include <sys/types.h>
#include <vector>

namespace platform {

// What a server knows of one open connection when a newcomer needs room.
struct OpenConnection
{
    enum class State {
        waiting, // owes a whole message: none finished yet, or one begun and not finished
        idle,    // finished its messages and waits for the next (a long-lived client)
        busy,    // being served: never closed to make room
    };
    pid_t peer = 0;
    State state = State::waiting;
    // waiting: when the message it owes began (the accept, or its first byte); idle: when its
    // last message finished.
    std::chrono::milliseconds since{0};
};

struct AdmissionLimits
{
    int total = 0;
    int perPeer = 0;
};

// Whether a newcomer of peer gets in, and which open connection (an index into open) is closed
// first to make room; -1 when none needs to be. When a table is full, the connection that has
// owed its message the longest makes room, so slow and silent connections cannot shut a
// legitimate client out. Only when nobody owes a message does an idle connection make room, and
// only one of the process holding the most, and more than the newcomer's process would: a
// client sitting idle between messages is never closed for a flood of fresh ones. A process at
// its own cap only makes room among its own connections.
struct Admission
{
    bool admitted = false;
    int evict = -1;
};
Admission decideAdmission(const std::vector<OpenConnection>& open, pid_t peer, AdmissionLimits limits);

} // namespace platform
