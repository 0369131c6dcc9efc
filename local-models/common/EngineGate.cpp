#include "EngineGate.h"

#include "LineServer.h"
#include "ServingMark.h"

#include <algorithm>

ClientWatch::ClientWatch()
    : m_gone(LineServer::clientGoneCheck()), m_client(LineServer::currentClient()),
      m_application(LineServer::currentClientIsApplication()), m_requestID(LineServer::currentRequestID())
{
}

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
    ServingMark::clear();
    {
        std::lock_guard lock(m_gate->m_mutex);
        m_gate->m_busy = false;
        m_gate->m_holderIsApplication = false;
        m_gate->m_yield = false;
    }
    m_gate->m_changed.notify_all();
}

std::size_t EngineGate::waitingCount()
{
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

std::list<EngineGate::Waiter>::iterator EngineGate::next()
{
    // The application's first, in the order they came.
    const auto application = std::find_if(m_waiting.begin(), m_waiting.end(),
                                          [](const Waiter& w) { return w.watch->application(); });
    if (application != m_waiting.end())
        return application;
    // Then the request that gave the engine up to them: its work waits in memory.
    const auto resuming =
        std::find_if(m_waiting.begin(), m_waiting.end(), [](const Waiter& w) { return w.resuming; });
    if (resuming != m_waiting.end())
        return resuming;
    const auto lastTurn = [this](const Waiter& w) {
        const auto it = m_lastTurn.find(w.watch->client());
        return it == m_lastTurn.end() ? std::uint64_t(0) : it->second;
    };
    // Tickets rise along the list: the first of the least recently served client wins.
    auto best = m_waiting.begin();
    for (auto it = std::next(best); it != m_waiting.end(); ++it)
        if (lastTurn(*it) < lastTurn(*best))
            best = it;
    return best;
}

void EngineGate::noteTurn(qint64 client)
{
    m_lastTurn[client] = ++m_turns;
    if (m_lastTurn.size() <= maxRemembered)
        return;
    // Forgetting the client served longest ago gives it at most one early turn.
    auto oldest = m_lastTurn.end();
    for (auto it = m_lastTurn.begin(); it != m_lastTurn.end(); ++it) {
        const bool waiting = std::any_of(m_waiting.begin(), m_waiting.end(),
                                         [&](const Waiter& w) { return w.watch->client() == it->first; });
        if (!waiting && (oldest == m_lastTurn.end() || it->second < oldest->second))
            oldest = it;
    }
    if (oldest != m_lastTurn.end())
        m_lastTurn.erase(oldest);
}

EngineGate::Turn EngineGate::enter(ClientWatch& watch, Entry entry)
{
    const bool continuing = entry != Entry::fresh;
    std::unique_lock lock(m_mutex);
    const qint64 client = watch.client();
    const auto sameClient = [client](const Waiter& w) { return w.watch->client() == client; };
    // Counted also while the engine is free between turns: the waiters have not claimed it yet.
    if (!continuing && std::count_if(m_waiting.begin(), m_waiting.end(), sameClient) >= m_maxWaiting) {
        // Callers that gave up a moment ago are still queued until their threads wake; they must
        // not turn away the one that came after them.
        const auto live = std::count_if(m_waiting.begin(), m_waiting.end(), [&](const Waiter& w) {
            return sameClient(w) && !w.watch->goneNow();
        });
        if (live >= m_maxWaiting)
            throw RequestError(
                QStringLiteral("the %1 is busy: %2 requests are waiting").arg(m_name).arg(live));
    }
    const std::uint64_t ticket = m_nextTicket++;
    m_waiting.push_back({ticket, &watch, entry == Entry::resume});
    if (watch.application() && m_busy && !m_holderIsApplication)
        m_yield = true;
    for (;;) {
        if (!m_busy) {
            const auto chosen = next();
            if (chosen->ticket == ticket) {
                m_waiting.erase(chosen);
                m_busy = true;
                m_holderIsApplication = watch.application();
                m_yield = false; // nobody of the application waits, or it holds the engine itself
                noteTurn(client);
                lock.unlock();
                ServingMark::set(watch.requestID());
                return Turn(this);
            }
        }
        m_changed.wait_for(lock, ClientWatch::pollInterval);
        if (watch.abandoned()) {
            m_waiting.erase(std::find_if(m_waiting.begin(), m_waiting.end(),
                                         [ticket](const Waiter& w) { return w.ticket == ticket; }));
            if (std::none_of(m_waiting.begin(), m_waiting.end(),
                             [](const Waiter& w) { return w.watch->application(); }))
                m_yield = false;
            lock.unlock();
            m_changed.notify_all();
            ClientWatch::throwAbandoned();
        }
    }
}
