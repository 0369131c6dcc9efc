#pragma once

#include "core/Logger.h"

#include <QString>
#include <optional>

// What the picture-in-picture sentinel "pip-mode-enabled" asks Insetcaster to capture.
struct PiPSentinelConfig
{
    bool enabled = false;
    QString source = QStringLiteral("window");
    std::optional<quint32> windowID;
    std::optional<QString> windowTitle; // carried, drives nothing
    qint64 regionX = 0;
    qint64 regionY = 0;
    qint64 regionWidth = 0;
    qint64 regionHeight = 0;
    quint32 regionDisplayID = 0;

    bool isRegionMode() const { return source == QLatin1String("region"); }
};

// Reads the sentinel afresh; never fails: any problem gives the disabled default.
PiPSentinelConfig readPiPSentinel(const platform::Logger& log);
