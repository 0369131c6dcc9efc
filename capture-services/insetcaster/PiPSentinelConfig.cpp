#include "PiPSentinelConfig.h"

#include "SentinelFile.h"
#include "SharedProtocol.h"

PiPSentinelConfig readPiPSentinel(const platform::Logger& log)
{
    PiPSentinelConfig config;
    const SentinelFile file = SentinelFile::read(kestrelonPiPModeSentinelFileName);
    if (file.outcome == SentinelFile::Outcome::NoContainer)
        log.error(QStringLiteral("app group container unavailable"));
    if (file.outcome != SentinelFile::Outcome::Object)
        return config;
    using namespace SentinelFields;
    const QJsonObject& o = file.object;
    config.enabled = boolean(o, "enabled").value_or(false);
    config.source = string(o, "source").value_or(QStringLiteral("window"));
    config.windowID = uint32(o, "window_id");
    config.windowTitle = string(o, "window_title");
    config.regionX = int64(o, "region_x").value_or(0);
    config.regionY = int64(o, "region_y").value_or(0);
    config.regionWidth = int64(o, "region_width").value_or(0);
    config.regionHeight = int64(o, "region_height").value_or(0);
    config.regionDisplayID = uint32(o, "region_display_id").value_or(0);
    return config;
}
