#pragma once

#include "core/Logger.h"

#include <QString>
#include <optional>

// What the desk-mode sentinel "desk-mode-enabled" asks Tablecaster to capture.
struct DeskModeSentinelConfig
{
    bool enabled = false;
    QString source = QStringLiteral("wholeDesktop");
    std::optional<quint32> windowID;
    std::optional<QString> windowTitle; // carried, drives nothing

    // A window is captured only for the source "window" with a window number; else the main display.
    bool capturesWindow() const { return source == QLatin1String("window") && windowID.has_value(); }
};

// Reads the sentinel afresh; never fails: any problem gives the disabled default.
DeskModeSentinelConfig readDeskModeSentinel(const platform::Logger& log);
