#include "ActionItemsServices.h"

#include "ActionItemsEnvironment.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"

ActionItemsServices::ActionItemsServices()
    : m_owned(std::make_unique<ActionItemsWindowController>()), m_windowController(m_owned.get()),
      m_extractor(ActionItemExtractor::create())
{
}

ActionItemsServices::~ActionItemsServices()
{
    m_observers.clear();
    ActionItemsEnvironment::meetingPhase() = {};
    ActionItemsEnvironment::lastActiveMeeting() = {};
    ActionItemsEnvironment::setCurrentMeetingSource({});
    ActionItemsEnvironment::setCurrentMeetingContext(std::nullopt);
    m_extractor->shutdown();
}

std::unique_ptr<ActionItemsWindowController> ActionItemsServices::takeWindowController()
{
    return std::move(m_owned);
}

void ActionItemsServices::openAsync()
{
    if (m_windowController)
        m_windowController->openAsync();
}

void ActionItemsServices::start(std::function<MeetingPhase()> phase,
                                std::function<std::optional<CalendarEvent>()> lastActiveMeeting)
{
    ActionItemsEnvironment::meetingPhase() = [phase]() -> std::optional<MeetingPhase> { return phase(); };
    ActionItemsEnvironment::lastActiveMeeting() = lastActiveMeeting;
    ActionItemsEnvironment::setCurrentMeetingSource(lastActiveMeeting);
    auto& center = platform::NotificationCenter::defaultCenter();
    m_observers.push_back(
        center.addObserver(kestrelonTranscriptionEnabledChanged,
                           [this](const platform::Notification&) { applyTranscriptionPreference(); }));
    applyTranscriptionPreference();
}

void ActionItemsServices::applyTranscriptionPreference()
{
    if (MeetingPreference::transcriptionEnabled())
        m_extractor->start();
    else
        m_extractor->stop();
}
