/*
 * Polls a calendar provider on a timer and posts a notification when the running or upcoming
 * meetings change. The polling state lives on one serial queue, while the provider is queried on a
 * detached thread that reduces the answer with derive() and hands it back to the queue. There
 * publishIfChanged() compares it with what was last announced, stores it for snapshot() and posts
 * from the main thread. Every successful start opens a new generation, and its number travels with
 * queries and announcements so that late ones are recognised after a stop.
 */
#include "CalendarMonitor.h"

#include "CalendarProvider.h"
#include "core/Clock.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"
#include "core/UserDefaults.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <mutex>

using namespace std::chrono_literals;

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"),
                                         QStringLiteral("CalendarMonitor"));
    return logger;
}

constexpr auto kFirstPollDelay = 500ms;
constexpr auto kPollPeriod = 30000ms;

// Meetings one can be in: all-day entries and cancelled events are calendar noise here.
bool isJoinable(const CalendarEvent& event)
{
    return !event.isAllDay && !event.isCancelled;
}

// The order is kept, so two lists holding the same meetings in a different order compare as
// different.
QStringList ids(const QList<CalendarEvent>& events)
{
    QStringList list;
    for (const CalendarEvent& event : events)
        list << event.id;
    return list;
}

// No event gives nullopt, which differs from every id, so a meeting that appears or goes away
// counts as a change.
std::optional<QString> idOf(const std::optional<CalendarEvent>& event)
{
    return event ? std::optional<QString>(event->id) : std::nullopt;
}

QString timeText(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODate);
}

} // namespace

// Shared ownership lets queued blocks and detached queries hold weak pointers: work that comes
// back after the monitor is gone finds nothing to lock and ends quietly.
struct CalendarMonitor::State : std::enable_shared_from_this<CalendarMonitor::State>
{
    State(std::shared_ptr<CalendarProvider> p, platform::Clock& c, std::function<qint64()> lead)
        : provider(std::move(p)), clock(c), leadMinutes(std::move(lead)),
          queue(
              std::make_shared<platform::SerialQueue>(QStringLiteral("com.kestrelon.app.CalendarMonitor"), c))
    {
    }
    ~State()
    {
        // The last owner can be a block on the queue itself, which must not destroy its queue.
        if (queue->isCurrent())
            platform::MainQueue::async([q = std::move(queue)] {});
    }

    std::shared_ptr<CalendarProvider> provider;
    platform::Clock& clock;
    std::function<qint64()> leadMinutes;
    std::shared_ptr<platform::SerialQueue> queue;

    // On the queue.
    platform::TimerHandle firstPoll;
    platform::TimerHandle pollTimer;
    bool running = false;
    quint64 generation = 0;   // a new one per start; answers of an earlier one are dropped
    bool querying = false;    // one query at a time: a slow calendar must not pile them up
    bool tickSkipped = false; // a tick came while the query ran
    std::optional<CalendarEvent> nextFuture;
    std::optional<CalendarEvent> inProgress;
    QList<CalendarEvent> nextFutures;

    // The generation whose announcements may still reach observers: cleared by stop() at once, on
    // the caller's thread, so an announcement already queued to the main thread is dropped too.
    std::atomic<quint64> announcing{0};
    // Atomic because it is raised on the queue and read from the caller's thread.
    std::atomic<int> completedPolls{0};
    mutable std::mutex snapshotLock;
    Snapshot lastKnown;

    // An injected lead time can return anything, so it is bounded here: 0 or -3 becomes 5, and
    // large values stop at maxLeadMinutes. This is called on the queue and on the query's thread,
    // so leadMinutes must tolerate both.
    qint64 lookAheadMinutes() const
    {
        const qint64 minutes = leadMinutes ? leadMinutes() : storedLeadMinutes();
        return std::clamp<qint64>(minutes > 0 ? minutes : 5, 1, maxLeadMinutes);
    }

    void start()
    {
        if (running)
            return;
        // Without permission running stays false, so a later start() asks again instead of
        // returning early.
        if (!provider->hasPermission()) {
            log().notice(QStringLiteral("start: provider lacks permission, skipping"));
            return;
        }
        running = true;
        ++generation;
        announcing = generation;
        startPolling();
        log().notice(QStringLiteral("Polling at %1s with %2s lookahead")
                         .arg(double(kPollPeriod.count()) / 1000.0, 0, 'f', 6)
                         .arg(double(lookAheadMinutes() * 60), 0, 'f', 6));
    }

    void startPolling()
    {
        // The timers are owned by this object; a strong pointer in their blocks would form a cycle
        // and keep it alive.
        std::weak_ptr<State> weak = weak_from_this();
        const quint64 gen = generation;
        firstPoll = queue->asyncAfter(kFirstPollDelay, [weak, gen] {
            auto self = weak.lock();
            // A stop and a new start within the 500 ms delay leave running true again, so the
            // generation is needed to tell the old block from the new one.
            if (!self || !self->running || self->generation != gen)
                return;
            self->tick();
            self->pollTimer = self->queue->repeating(kPollPeriod, [weak] {
                if (auto s = weak.lock())
                    s->tick();
            });
        });
    }

    void stop()
    {
        announcing = 0;
        running = false;
        firstPoll.cancel();
        pollTimer.cancel();
        firstPoll = {};
        pollTimer = {};
        nextFuture.reset();
        inProgress.reset();
    }

    // Runs on the queue, which is why the querying flag needs no lock. Every path of the detached
    // query that still finds the state must lead to queryEnded(), or no later tick could query
    // again.
    void tick()
    {
        if (querying) {
            tickSkipped = true;
            log().debug(QStringLiteral("tick: the last query still runs; skipped"));
            return;
        }
        querying = true;
        tickSkipped = false;
        std::weak_ptr<State> weak = weak_from_this();
        const quint64 gen = generation;
        // The query may reach a network service: it never runs on the queue or the main thread.
        platform::runDetached([weak, gen] {
            std::shared_ptr<CalendarProvider> provider;
            qint64 minutes = 0;
            {
                // The strong pointer is dropped before the query, so a slow provider holds up only
                // itself and not the destruction of the state. Lead time 5 asks for the next 300
                // seconds.
                auto self = weak.lock();
                if (!self)
                    return;
                provider = self->provider;
                minutes = self->lookAheadMinutes();
            }
            const CalendarEventsResult result = provider->upcomingEvents(double(minutes * 60));
            auto self = weak.lock();
            if (!self)
                return;
            if (!result.ok()) {
                log().notice(
                    QStringLiteral("upcomingEvents failed: %1").arg(result.error->loggedDescription()));
                // A failed query leaves the last announced meetings in place; it just frees the
                // way for the next tick and counts as completed.
                self->queue->async([weak, gen] {
                    if (auto s = weak.lock()) {
                        s->queryEnded(gen);
                        ++s->completedPolls;
                    }
                });
                return;
            }
            if (result.events.isEmpty()) {
                log().debug(QStringLiteral("tick: no events in window"));
            } else {
                // Titles and links are private: counts and link hosts only.
                QStringList links;
                for (const CalendarEvent& event : result.events)
                    if (event.meetingLink)
                        links << redactedMeetingLink(*event.meetingLink);
                log().notice(
                    QStringLiteral("tick: %1 events; with link: %2")
                        .arg(result.events.size())
                        .arg(links.isEmpty() ? QStringLiteral("(none)") : links.join(QStringLiteral(", "))));
            }
            // Done on this thread because derive() works on its arguments alone and touches no
            // queue state.
            Snapshot derived = derive(result.events, self->clock.now());
            self->queue->async([weak, gen, derived = std::move(derived)] {
                if (auto s = weak.lock()) {
                    // Publishing comes before the count is raised, so whoever sees the new count
                    // also finds the snapshot updated.
                    s->publishIfChanged(gen, derived);
                    s->queryEnded(gen);
                    ++s->completedPolls;
                }
            });
        });
    }

    // Example: run 1 is stopped while its query hangs and run 2 starts. Run 2's first tick finds
    // querying set and is skipped; when run 1's answer arrives, its generation differs and the
    // tick is made up at once instead of a poll period later. Within the same run a skipped tick
    // is simply dropped.
    void queryEnded(quint64 gen)
    {
        querying = false;
        // The answer belonged to a run that has since been stopped: the current one has none yet,
        // so the tick it lost waits no longer than this.
        if (running && gen != generation && tickSkipped)
            tick();
        tickSkipped = false;
    }

    void publishIfChanged(quint64 gen, const Snapshot& derived)
    {
        // An answer that was in flight when stop() ran would bring back meetings the owner has
        // just cleared.
        if (!running || gen != generation)
            return;
        // When meeting A begins, it moves from nextFuture to inProgress, its id changes place and
        // the change is announced. A poll that finds the same ids in the same places posts
        // nothing.
        const bool due = idOf(derived.nextFuture) != idOf(nextFuture) ||
                         idOf(derived.inProgress) != idOf(inProgress) ||
                         ids(derived.nextFutures) != ids(nextFutures);
        if (!due)
            return;
        nextFuture = derived.nextFuture;
        inProgress = derived.inProgress;
        nextFutures = derived.nextFutures;
        {
            // The three fields above belong to the queue; this copy is the one other threads read,
            // hence the lock.
            std::lock_guard lock(snapshotLock);
            lastKnown = derived;
        }
        log().notice(QStringLiteral("Snapshot: nextFuture=%1 inProgress=%2 nextFutures=%3")
                         .arg(nextFuture ? QStringLiteral("@ ") + timeText(nextFuture->startsAt)
                                         : QStringLiteral("(none)"),
                              inProgress
                                  ? QStringLiteral("(%1 → %2)")
                                        .arg(timeText(inProgress->startsAt), timeText(inProgress->endsAt))
                                  : QStringLiteral("(none)"))
                         .arg(nextFutures.size()));
        // A key is left out when there is nothing for it, so observers must read a missing key as
        // no meeting.
        QVariantMap userInfo;
        if (nextFuture)
            userInfo.insert(QStringLiteral("nextFuture"), QVariant::fromValue(*nextFuture));
        if (inProgress)
            userInfo.insert(QStringLiteral("inProgress"), QVariant::fromValue(*inProgress));
        if (!nextFutures.isEmpty())
            userInfo.insert(QStringLiteral("nextFutures"), QVariant::fromValue(nextFutures));
        std::weak_ptr<State> weak = weak_from_this();
        platform::MainQueue::async([weak, gen, userInfo] {
            // Stopped or dropped since: the owner has cleared these meetings already.
            const auto self = weak.lock();
            if (!self || self->announcing.load() != gen)
                return;
            platform::NotificationCenter::defaultCenter().post(QLatin1String(kestrelonUpcomingMeetingChanged),
                                                               userInfo);
        });
    }
};

CalendarMonitor::CalendarMonitor(std::shared_ptr<CalendarProvider> provider, platform::Clock& clock,
                                 std::function<qint64()> leadMinutes)
    : m_state(std::make_shared<State>(std::move(provider), clock, std::move(leadMinutes)))
{
    qRegisterMetaType<CalendarEvent>();
    qRegisterMetaType<QList<CalendarEvent>>();
}

CalendarMonitor::~CalendarMonitor()
{
    // Cleared before waiting for the queue, so announcements already bound for the main thread are
    // refused meanwhile. The synchronous stop then has the timers cancelled before the destructor
    // returns.
    m_state->announcing = 0;
    std::weak_ptr<State> weak = m_state;
    m_state->queue->sync([weak] {
        if (auto s = weak.lock())
            s->stop();
    });
}

// Returns at once: the permission check and the first poll happen later on the queue.
void CalendarMonitor::start()
{
    std::weak_ptr<State> weak = m_state;
    m_state->queue->async([weak] {
        if (auto s = weak.lock())
            s->start();
    });
}

void CalendarMonitor::stop()
{
    m_state->announcing = 0;
    std::weak_ptr<State> weak = m_state;
    m_state->queue->async([weak] {
        if (auto s = weak.lock())
            s->stop();
    });
}

// Waits for blocks queued earlier, but not for a query still running on its detached thread.
void CalendarMonitor::waitForQueue() const
{
    m_state->queue->sync([] {});
}

// Counts failed queries and answers of stopped runs too, but not skipped ticks.
int CalendarMonitor::completedPolls() const
{
    return m_state->completedPolls.load();
}

// The running meeting takes precedence over the next one; one from 10:00 to 10:30 gives 1800, and
// no meeting gives 0. The event is a reference into lastKnown, so the lock must be held until the
// result is computed.
double CalendarMonitor::snapshotUpcomingDurationSeconds() const
{
    std::lock_guard lock(m_state->snapshotLock);
    const std::optional<CalendarEvent>& event =
        m_state->lastKnown.inProgress ? m_state->lastKnown.inProgress : m_state->lastKnown.nextFuture;
    if (!event)
        return 0;
    return double(event->startsAt.msecsTo(event->endsAt)) / 1000.0;
}

CalendarMonitor::Snapshot CalendarMonitor::snapshot() const
{
    std::lock_guard lock(m_state->snapshotLock);
    return m_state->lastKnown;
}

qint64 CalendarMonitor::storedLeadMinutes()
{
    // Zero or a negative stored value falls back to 5 minutes.
    const qint64 minutes =
        platform::UserDefaults::standard().integerForKey(QStringLiteral("kestrelonPreMeetingLeadMinutes"));
    return std::min(minutes > 0 ? minutes : 5, maxLeadMinutes);
}

CalendarMonitor::Snapshot CalendarMonitor::derive(const QList<CalendarEvent>& events, const QDateTime& now)
{
    Snapshot snapshot;
    for (const CalendarEvent& event : events) {
        if (!isJoinable(event))
            continue;
        // With now at 10:00, a meeting from 10:00 to 10:30 is running, while one from 9:30 to
        // 10:00 is over and lands nowhere. If several are running, the first in the list is kept.
        if (event.startsAt > now) {
            if (!snapshot.nextFuture)
                snapshot.nextFuture = event;
            snapshot.nextFutures << event;
        } else if (event.endsAt > now && !snapshot.inProgress) {
            snapshot.inProgress = event;
        }
    }
    // Stable, so meetings with the same start keep the provider's order and do not swap between
    // polls, which would look like a change.
    std::stable_sort(snapshot.nextFutures.begin(), snapshot.nextFutures.end(),
                     [](const CalendarEvent& a, const CalendarEvent& b) { return a.startsAt < b.startsAt; });
    return snapshot;
}
