#pragma once

#include "CalendarProvider.h"

namespace platform {
struct CalendarStoreEvent;
struct CalendarStoreParticipant;
enum class CalendarStoreAccess;
} // namespace platform

// The system calendar ("System calendar" to the user): every enabled calendar of the desktop's
// calendar store. Holds nothing between calls.
class EventKitProvider : public CalendarProvider
{
public:
    explicit EventKitProvider(platform::Clock& clock);

    bool hasPermission() const override;
    bool requestPermission() override;
    CalendarEventsResult events(const QDateTime& from, const QDateTime& to) override;

    static CalendarEvent toCalendarEvent(const platform::CalendarStoreEvent& event);
    static std::optional<QUrl> detectMeetingLink(const platform::CalendarStoreEvent& event,
                                                 const QString& eventID);
    static Attendee toAttendee(const platform::CalendarStoreParticipant& participant);
    // The same meeting gets the same id on every query; occurrences of one series differ.
    static QString stableID(const platform::CalendarStoreEvent& event);
    static QString statusString(platform::CalendarStoreAccess access);
};
