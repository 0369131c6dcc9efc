/*
 * Decides from a snapshot of the connection table and changes nothing itself. The process's own
 * cap is tested first, then free room, then the longest-waiting connection, and last an idle one.
 */
#include "Admission.h"

#include <map>

namespace platform {

Admission decideAdmission(const std::vector<OpenConnection>& open, pid_t peer, AdmissionLimits limits)
{
    std::map<pid_t, int> held;
    for (const OpenConnection& c : open)
        ++held[c.peer];
    const int mine = held.count(peer) ? held[peer] : 0;
    const auto longestWaiting = [&](bool ownOnly) {
        int found = -1;
        for (int i = 0; i < int(open.size()); ++i) {
            const OpenConnection& c = open[std::size_t(i)];
            if (c.state != OpenConnection::State::waiting || (ownOnly && c.peer != peer))
                continue;
            if (found < 0 || c.since < open[std::size_t(found)].since)
                found = i;
        }
        return found;
    };
    // At the cap with none of its own waiting, own is -1 and the newcomer is refused, even if the
    // table has room.
    if (mine >= limits.perPeer) {
        const int own = longestWaiting(true);
        return {own >= 0, own};
    }
    if (int(open.size()) < limits.total)
        return {true, -1};
    if (const int waiting = longestWaiting(false); waiting >= 0)
        return {true, waiting};
    int found = -1;
    for (int i = 0; i < int(open.size()); ++i) {
        const OpenConnection& c = open[std::size_t(i)];
        // The +1 counts the newcomer: with mine at 2, a process holding 3 is spared and one
        // holding 4 may lose a connection.
        if (c.state != OpenConnection::State::idle || held[c.peer] <= mine + 1)
            continue;
        if (found < 0) {
            found = i;
            continue;
        }
        const OpenConnection& best = open[std::size_t(found)];
        if (held[c.peer] > held[best.peer] || (held[c.peer] == held[best.peer] && c.since < best.since))
            found = i;
    }
    return {found >= 0, found};
}

} // namespace platform
