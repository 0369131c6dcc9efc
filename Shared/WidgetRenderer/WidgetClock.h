#pragma once
#include <QDateTime>
#include <optional>
// The renderer's notion of now: the current time, or a fixed time set by tests.
QDateTime widgetNow();
void setWidgetNowForTesting(std::optional<QDateTime> now);
