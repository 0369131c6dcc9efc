/*
 * Translates the meeting source between its enum, its stored string and its display text, and
 * keeps the current choice in the user defaults. A change is written first and announced
 * afterwards, so observers calling current() see the new source.
 */
#include "CalendarSource.h"

#include "PreferenceNotifications.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

static const QString kCalendarSource = QStringLiteral("kestrelonCalendarSource");

QString CalendarSource::rawValue(Value source)
{
    // These strings are what gets stored; fromRawValue must accept the same ones.
    return source == outlook ? QStringLiteral("outlook") : QStringLiteral("apple");
}

std::optional<CalendarSource::Value> CalendarSource::fromRawValue(const QString& raw)
{
    if (raw == QLatin1String("apple"))
        return apple;
    if (raw == QLatin1String("outlook"))
        return outlook;
    return std::nullopt;
}

QString CalendarSource::displayName(Value source)
{
    return source == outlook ? QStringLiteral("Outlook") : QStringLiteral("System Calendar");
}

CalendarSource::Value CalendarSource::current()
{
    const auto raw = platform::UserDefaults::standard().stringForKey(kCalendarSource);
    // No stored choice or an unknown string falls back to apple.
    return fromRawValue(raw.value_or(QString())).value_or(apple);
}

void CalendarSource::setCurrent(Value source)
{
    platform::UserDefaults::standard().setValue(kCalendarSource, rawValue(source));
    platform::NotificationCenter::defaultCenter().post(kestrelonCalendarSourceChanged);
}
