#pragma once

#include "CalendarProvider.h"

#include <QJsonObject>
#include <memory>

class MSGraphClient;

// Outlook through Microsoft Graph: the signed-in user's calendar view, every page of it.
class MSGraphCalendarProvider : public CalendarProvider
{
public:
    MSGraphCalendarProvider(std::shared_ptr<MSGraphClient> client, platform::Clock& clock);

    bool hasPermission() const override;
    bool requestPermission() override;
    CalendarEventsResult events(const QDateTime& from, const QDateTime& to) override;

    // None when the event's times cannot be read.
    static std::optional<CalendarEvent> toCalendarEvent(const QJsonObject& event);
    static std::optional<QDateTime> parseDate(const QString& text);

    // Pages followed before the answer counts as truncated.
    static constexpr int maxPages = 50;

private:
    std::shared_ptr<MSGraphClient> m_client;
};
