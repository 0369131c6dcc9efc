#include "AppDelegate.h"
#include "CalendarMonitor.h"
#include "CalendarPeekState.h"
#include "CalendarSource.h"
#include "EventKitProvider.h"
#include "MSGraphAuth.h"
#include "MSGraphCalendarProvider.h"
#include "MSGraphClient.h"
#include "MeetingPreference.h"
#include "MeetingStateMonitor.h"
#include "PreferenceNotifications.h"
#include "core/DetachedWork.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"

#include <QPointer>
#include <QUrl>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
    return logger;
}

} // namespace

void AppDelegate::buildCalendarProvider()
{
    platform::Clock& clock = this->clock();
    if (CalendarSource::current() == CalendarSource::outlook)
        m_calendarProvider =
            std::make_shared<MSGraphCalendarProvider>(std::make_shared<MSGraphClient>(), clock);
    else
        m_calendarProvider = std::make_shared<EventKitProvider>(clock);
    ++m_calendarGeneration;
}

void AppDelegate::applyPreMeetingPref()
{
    if (!MeetingPreference::preMeetingBriefing()) {
        if (m_calendarMonitor)
            m_calendarMonitor->stop();
        // Without the calendar the phase follows camera, microphone and meeting windows alone.
        m_meetingMonitor->setCalendarSnapshot(std::nullopt, std::nullopt);
        clearCalendarPeek();
        return;
    }
    // Asking the source may wait for the bus or the keychain: never on the main thread.
    QPointer<AppDelegate> self(this);
    const std::shared_ptr<CalendarProvider> provider = m_calendarProvider;
    const quint64 generation = m_calendarGeneration;
    platform::runDetached([self, provider, generation] {
        const bool granted = provider->requestPermission();
        platform::MainQueue::async([self, provider, generation, granted] {
            if (!self || self->m_calendarGeneration != generation || !MeetingPreference::preMeetingBriefing())
                return;
            if (!granted) {
                log().notice(QStringLiteral("Pre-meeting briefing on but calendar permission denied"));
                return;
            }
            platform::Clock& clock = self->clock();
            if (!self->m_calendarMonitor)
                self->m_calendarMonitor = std::make_unique<CalendarMonitor>(provider, clock);
            self->m_calendarMonitor->start();
        });
    });
}

void AppDelegate::clearCalendarPeek()
{
    // The camera's peek and the loadout matching read this title: a calendar that no longer feeds
    // it (another source, not signed in, or no longer polled) must not leave its meeting there.
    CalendarPeekState::shared().setNext(QString(), std::nullopt);
}

void AppDelegate::installCalendarObservers()
{
    auto& center = platform::NotificationCenter::defaultCenter();
    m_observers.push_back(
        center.addObserver(kestrelonCalendarSourceChanged, [this](const platform::Notification&) {
            log().notice(QStringLiteral("Calendar source changed to %1 — rebuilding pipeline")
                             .arg(CalendarSource::rawValue(CalendarSource::current())));
            if (m_calendarMonitor)
                m_calendarMonitor->stop();
            m_calendarMonitor.reset();
            buildCalendarProvider();
            // The old calendar's meetings go with it: no briefing or pre-meeting phase for them.
            m_pendingMeetingEvent.reset();
            m_pendingMeetingEvents.clear();
            m_meetingMonitor->setCalendarSnapshot(std::nullopt, std::nullopt);
            clearCalendarPeek();
            applyPreMeetingPref();
        }));
    m_observers.push_back(
        center.addObserver(kestrelonPreMeetingBriefingChanged,
                           [this](const platform::Notification&) { applyPreMeetingPref(); }));
    m_observers.push_back(
        center.addObserver(kestrelonPreMeetingLeadChanged, [this](const platform::Notification&) {
            if (m_calendarMonitor && MeetingPreference::preMeetingBriefing()) {
                m_calendarMonitor->stop();
                m_calendarMonitor->start();
            }
        }));
    m_observers.push_back(center.addObserver(
        QLatin1String(kestrelonUpcomingMeetingChanged), [](const platform::Notification& n) {
            // The next meeting, else the one running now.
            QVariant shown = n.userInfo.value(QStringLiteral("nextFuture"));
            if (!shown.canConvert<CalendarEvent>())
                shown = n.userInfo.value(QStringLiteral("inProgress"));
            if (shown.canConvert<CalendarEvent>()) {
                const auto event = shown.value<CalendarEvent>();
                CalendarPeekState::shared().setNext(event.title, event.startsAt);
            } else {
                CalendarPeekState::shared().setNext(QString(), std::nullopt);
            }
        }));
}

void AppDelegate::handleOAuth(const QString& url)
{
    // The waiting sign-in checks address and state; anything else is logged there and dropped.
    MSGraphAuth::handleRedirect(QUrl(url, QUrl::StrictMode));
}
