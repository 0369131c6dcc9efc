#include "DeskModeSentinelConfig.h"

#include "SentinelFile.h"
#include "SharedProtocol.h"

DeskModeSentinelConfig readDeskModeSentinel(const platform::Logger& log)
{
    DeskModeSentinelConfig config;
    const SentinelFile file = SentinelFile::read(kestrelonDeskModeSentinelFileName);
    switch (file.outcome) {
    case SentinelFile::Outcome::NoContainer:
        log.error(QStringLiteral("app group container unavailable"));
        return config;
    case SentinelFile::Outcome::Unreadable:
        return config;
    case SentinelFile::Outcome::NotAnObject:
        log.error(QStringLiteral("sentinel JSON parse failed; treating as disabled"));
        return config;
    case SentinelFile::Outcome::Object:
        break;
    }
    using namespace SentinelFields;
    config.enabled = boolean(file.object, "enabled").value_or(false);
    config.source = string(file.object, "source").value_or(QStringLiteral("wholeDesktop"));
    config.windowID = uint32(file.object, "window_id");
    config.windowTitle = string(file.object, "window_title");
    return config;
}
