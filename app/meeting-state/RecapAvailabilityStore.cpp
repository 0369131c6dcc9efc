/*
 * Holds at most one pending recap, its event and a transcript flag, and posts
 * kestrelonRecapAvailabilityChanged after each change. markAvailable() opens the recap and arms a
 * timer; consume(), dismiss() and that timer all end it through clear(). Calls that do not fit the
 * current state return without posting.
 */
#include "RecapAvailabilityStore.h"

#include "core/Logger.h"
#include "core/NotificationCenter.h"

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("recap"));
}

RecapAvailabilityStore& RecapAvailabilityStore::shared()
{
    static RecapAvailabilityStore store;
    return store;
}

RecapAvailabilityStore::RecapAvailabilityStore(platform::Clock& clock) : m_clock(clock) {}

RecapAvailabilityStore::~RecapAvailabilityStore()
{
    // The timer callback captures this, so it must not stay scheduled past the store's lifetime.
    m_autoClearTimer.cancel();
}

QString RecapAvailabilityStore::currentID() const
{
    return m_currentEvent ? m_currentEvent->id : QStringLiteral("?");
}

void RecapAvailabilityStore::markAvailable(const CalendarEvent& event)
{
    // A repeat for the same event keeps the running timer and the transcript flag; it does not
    // extend the recap. A different id replaces the current one.
    if (m_isAvailable && m_currentEvent && m_currentEvent->id == event.id) {
        logger.notice(
            QStringLiteral("recap: markAvailable ignored — already available for event %1").arg(event.id));
        return;
    }
    m_isAvailable = true;
    m_currentEvent = event;
    m_transcriptReady = false;
    // The previous event's timer would otherwise clear the new recap too early.
    m_autoClearTimer.cancel();
    m_autoClearTimer = m_clock.schedule(autoClearAfter, &m_timerContext, [this] {
        if (!m_isAvailable)
            return;
        logger.notice(QStringLiteral("recap: auto-cleared after %1s for event %2")
                          .arg(qint64(autoClearAfter.count()))
                          .arg(currentID()));
        clear();
    });
    // Meeting titles stay out of the log; the id names the event.
    logger.notice(QStringLiteral("recap: marked available for event %1").arg(event.id));
    platform::NotificationCenter::defaultCenter().post(kestrelonRecapAvailabilityChanged);
}

void RecapAvailabilityStore::markTranscriptReady()
{
    // Without a recap, readiness is dropped, not remembered for a later markAvailable().
    if (!m_isAvailable || m_transcriptReady)
        return;
    m_transcriptReady = true;
    logger.notice(QStringLiteral("recap: transcript ready for event %1").arg(currentID()));
    platform::NotificationCenter::defaultCenter().post(kestrelonRecapAvailabilityChanged);
}

void RecapAvailabilityStore::consume()
{
    if (!m_isAvailable)
        return;
    // Logged before clear(), which resets the event and would leave currentID() returning "?".
    logger.notice(QStringLiteral("recap: consumed for event %1").arg(currentID()));
    clear();
}

void RecapAvailabilityStore::dismiss()
{
    if (!m_isAvailable)
        return;
    logger.notice(QStringLiteral("recap: dismissed by user for event %1").arg(currentID()));
    clear();
}

// Does not check for a recap itself; callers do, which avoids needless posts. Posting comes last
// so observers find the state already reset.
void RecapAvailabilityStore::clear()
{
    m_autoClearTimer.cancel();
    m_autoClearTimer = {};
    m_isAvailable = false;
    m_currentEvent.reset();
    m_transcriptReady = false;
    platform::NotificationCenter::defaultCenter().post(kestrelonRecapAvailabilityChanged);
}
