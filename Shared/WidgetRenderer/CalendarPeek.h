#pragma once

#include <QString>

// The calendar card's footer for a raw "calendar_event_starts_at" value, relative to the renderer's
// now ("in 5 min · 2:30 PM", "starting now · …", "underway · …"); empty when there is no start.
QString calendarPeekFooter(const QString& startsAtRaw);
