#pragma once

#include "LineServer.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

// Whether the client of one request is still there, for the engines to stop work nobody will
// read. Made on the request's thread; abandoned() may be called from any thread (the engines'
// abort callbacks run on their workers) and looks at the connection at most every pollInterval.
// The client is the program at the other end of the request's connection (LineServer).
class ClientWatch
{
public:
    ClientWatch();
    explicit ClientWatch(std::function<bool()> gone, qint64 client = 0, bool application = false,
                         QString requestID = {})
        : m_gone(std::move(gone)), m_client(client), m_application(application),
          m_requestID(std::move(requestID))
    {
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    bool abandoned();
    // Looks at the connection now, whatever the interval: for deciding whether a waiter still counts.
    bool goneNow();
    // The error a request ends with once its client has gone (written to nobody, but logged).
    [[noreturn]] static void throwAbandoned();

    static constexpr std::chrono::milliseconds pollInterval{50};

    qint64 client() const { return m_client; }
    // The request comes from the application that started this process.
    bool application() const { return m_application; }
    const QString& requestID() const { return m_requestID; }

private:
    std::function<bool()> m_gone;
    qint64 m_client = 0;
    bool m_application = false;
    QString m_requestID;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastLook{};
    std::atomic<bool> m_abandoned{false};
};

// One request at a time on an engine. The application's requests go first: its live windows have a
// deadline, and while one waits, another program's request holding the engine is asked to give it
// up at its next step (yieldRequested) and to take its turn again afterwards, before any other
// program's: it carries on where it stopped, so only one request of other programs is under way
// at a time, and with it one model and its work in memory, whatever the number of clients. Other
// clients take turns: the next new request comes from the waiting client served longest ago, and
// a client's own requests keep their order, so one client's queue cannot starve another's. A
// request whose client leaves while it waits gives up its place, and each client has at most
// maxWaiting waiting at once: beyond that its request is refused at once instead of holding a
// thread for work that would be late anyway. Waiters whose clients have already left do not count, even
// before their own threads have noticed. The request holding the engine is written to the process's
// ServingMark.
class EngineGate
{
public:
    EngineGate(QString engineName, int maxWaiting) : m_name(std::move(engineName)), m_maxWaiting(maxWaiting)
    {
    }

    class Turn
    {
    public:
        explicit Turn(EngineGate* gate) : m_gate(gate) {}
        Turn(Turn&& other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        EngineGate* m_gate;
    };

    enum class Entry {
        fresh,    // a request's first turn
        nextPart, // the next part of a request's work (a piece of a long recording), in its order
        resume,   // after giving the engine up to the application: before other programs' turns
    };
    // Blocks until it is this request's turn; throws RequestError when the client goes meanwhile
    // or too many are waiting. A request that already had a turn is never turned away as one too
    // many.
    Turn enter(ClientWatch& watch, Entry entry = Entry::fresh);

    // Whether the request holding the engine should give it up: an application's request waits
    // behind another program's. Any thread (the engines' abort callbacks).
    bool yieldRequested() const { return m_yield.load(std::memory_order_relaxed); }
    // Requests waiting for their turn.
    std::size_t waitingCount();

private:
    struct Waiter
    {
        std::uint64_t ticket;
        ClientWatch* watch;
        bool resuming; // it gave the engine up and carries on where it stopped
    };
    // The waiter whose turn is next. Under m_mutex, with someone waiting.
    std::list<Waiter>::iterator next();
    void noteTurn(qint64 client);

    QString m_name;
    int m_maxWaiting;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Waiter> m_waiting;
    std::uint64_t m_nextTicket = 0;
    bool m_busy = false;
    bool m_holderIsApplication = false;
    std::atomic<bool> m_yield{false};
    // When each client last had a turn, for the clients seen lately.
    std::map<qint64, std::uint64_t> m_lastTurn;
    std::uint64_t m_turns = 0;
    static constexpr std::size_t maxRemembered = 256;
};

// The engines' abort callback for a request's work: stops at the next step when the client has
// gone, or when the application waits for the engine while another program's request holds it
// (that request then takes its turn again and carries on where it stopped).
struct StopWhen
{
    ClientWatch* watch;
    const EngineGate* gate; // none: the request does not give way
    std::atomic<bool> gaveWay{false};

    // For the engines' C callbacks (ggml_abort_callback): data is a StopWhen.
    static bool callback(void* data)
    {
        auto* stop = static_cast<StopWhen*>(data);
        if (stop->watch->abandoned())
            return true;
        if (stop->gate && stop->gate->yieldRequested()) {
            stop->gaveWay = true;
            return true;
        }
        return false;
    }
};

// Where another program's work gives the engine up to the application without losing any of it:
// at a step of its own, on the thread that runs it, the request lets its turn go and takes it
// again (before any other program's) once the application's requests are done, then carries on.
// Its work stays in memory meanwhile. Several threads of one request may call atStep at once.
struct GiveWay
{
    // gate none: the request does not give way (the application's).
    GiveWay(ClientWatch* watch, EngineGate* gate, std::optional<EngineGate::Turn>* turn)
        : watch(watch), gate(gate), turn(turn)
    {
    }

    ClientWatch* watch;
    EngineGate* gate;
    std::optional<EngineGate::Turn>* turn;
    std::mutex mutex;
    std::atomic<bool> gone{false};

    void atStep()
    {
        if (!gate || !gate->yieldRequested() || gone)
            return;
        std::lock_guard lock(mutex);
        if (!gate->yieldRequested() || gone)
            return; // another thread of the request gave way meanwhile
        turn->reset();
        try {
            turn->emplace(gate->enter(*watch, EngineGate::Entry::resume));
        } catch (const RequestError&) {
            gone = true; // its client left while it waited: the engine stops at its next step
        }
    }
    bool abandoned()
    {
        if (!gone && watch->abandoned())
            gone = true;
        return gone;
    }
};
