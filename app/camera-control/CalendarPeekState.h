#pragma once

#include <QDateTime>
#include <QString>
#include <mutex>
#include <optional>

inline constexpr char kestrelonCalendarPeekChanged[] = "kestrelonCalendarPeekChanged";

// The next meeting's title and start, for calendar-peek widgets. Process-wide, lock-guarded.
class CalendarPeekState
{
public:
    struct Snapshot
    {
        QString title;
        std::optional<QDateTime> startsAt;
    };

    static CalendarPeekState& shared();
    CalendarPeekState() = default;

    // Stores both; posts kestrelonCalendarPeekChanged (after unlocking) only when something changed.
    void setNext(const QString& title, const std::optional<QDateTime>& startsAt);

    QString title() const;
    std::optional<QDateTime> startsAt() const;
    // Title and start read as one pair.
    Snapshot snapshot() const;

private:
    mutable std::mutex m_lock;
    QString m_title;
    std::optional<QDateTime> m_startsAt;
};
