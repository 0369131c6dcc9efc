#include "EngineGate.h"

#include "LineServer.h"

#include <algorithm>

ClientWatch::ClientWatch() : m_gone(LineServer::clientGoneCheck()) {}

bool ClientWatch::abandoned()
{
    if (m_abandoned.load(std::memory_order_relaxed))
        return true;
    // The engines ask between every step of their graphs: one look at the socket per interval.
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastLook < pollInterval)
        return false;
    m_lastLook = now;
    if (m_gone())
        m_abandoned = true;
    return m_abandoned;
}

bool ClientWatch::goneNow()
{
    if (m_abandoned.load(std::memory_order_relaxed))
        return true;
    std::lock_guard lock(m_mutex);
    m_lastLook = std::chrono::steady_clock::now();
    if (m_gone())
        m_abandoned = true;
    return m_abandoned;
}

void ClientWatch::throwAbandoned()
{
    throw RequestError(QStringLiteral("the request was given up: its client went away"));
}

EngineGate::Turn::~Turn()
{
    if (!m_gate)
        return;
    {
        std::lock_guard lock(m_gate->m_mutex);
        m_gate->m_busy = false;
    }
    m_gate->m_changed.notify_all();
}

EngineGate::Turn EngineGate::enter(ClientWatch& watch)
{
    std::unique_lock lock(m_mutex);
    if (m_busy && int(m_waiting.size()) >= m_maxWaiting) {
        // Callers that gave up a moment ago are still queued until their threads wake; they must
        // not turn away the one that came after them.
        const auto live = std::count_if(m_waiting.begin(), m_waiting.end(),
                                        [](const Waiter& w) { return !w.watch->goneNow(); });
        if (live >= m_maxWaiting)
            throw RequestError(QStringLiteral("the %1 is busy: %2 requests are waiting").arg(m_name).arg(live));
    }
    const std::uint64_t ticket = m_nextTicket++;
    m_waiting.push_back({ticket, &watch});
    for (;;) {
        if (!m_busy && m_waiting.front().ticket == ticket) {
            m_waiting.pop_front();
            m_busy = true;
            return Turn(this);
        }
        m_changed.wait_for(lock, ClientWatch::pollInterval);
        if (watch.abandoned()) {
            m_waiting.erase(std::find_if(m_waiting.begin(), m_waiting.end(),
                                         [ticket](const Waiter& w) { return w.ticket == ticket; }));
            lock.unlock();
            m_changed.notify_all();
            ClientWatch::throwAbandoned();
        }
    }
}
