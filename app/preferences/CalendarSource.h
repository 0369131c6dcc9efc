#pragma once

#include <QString>
#include <optional>

// Where meetings come from; the stored choice is CalendarSource::current().
struct CalendarSource
{
    enum Value { apple, outlook };

    static QString rawValue(Value source);
    static std::optional<Value> fromRawValue(const QString& raw);
    static QString displayName(Value source);

    static Value current();
    static void setCurrent(Value source);
};
