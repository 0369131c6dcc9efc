/*
 * Keeps the camera background choice in the user defaults and assembles the configuration made
 * from it. The setters write first and then post kestrelonBackgroundConfigChanged, so an observer
 * that calls currentConfig() in response reads the new values. The radius is the leading value:
 * the named blur level is computed from it, and the old stored level is consulted only while no
 * radius exists.
 */
#include "BackgroundPreference.h"

#include "FeatureCounterStore.h"
#include "PreferenceNotifications.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <algorithm>
#include <cmath>

namespace {

const QString kMode = QStringLiteral("kestrelon.background.mode");
const QString kBlurRadius = QStringLiteral("kestrelon.background.blurRadius");
const QString kLegacyBlurLevel = QStringLiteral("kestrelon.background.blurLevel");
const QString kCustomImageData = QStringLiteral("kestrelon.background.customImageData");

platform::UserDefaults& defaults()
{
    return platform::UserDefaults::standard();
}

} // namespace

QString BackgroundPreference::rawValue(Mode mode)
{
    switch (mode) {
    case Mode::blur:
        return QStringLiteral("blur");
    case Mode::image:
        return QStringLiteral("image");
    case Mode::none:
        break;
    }
    return QStringLiteral("none");
}

std::optional<BackgroundPreference::Mode> BackgroundPreference::modeFromRawValue(const QString& raw)
{
    for (auto mode : {Mode::none, Mode::blur, Mode::image})
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

QString BackgroundPreference::rawValue(BlurLevel level)
{
    switch (level) {
    case BlurLevel::light:
        return QStringLiteral("light");
    case BlurLevel::heavy:
        return QStringLiteral("heavy");
    case BlurLevel::medium:
        break;
    }
    return QStringLiteral("medium");
}

BackgroundPreference::Mode BackgroundPreference::mode()
{
    // A missing or unknown stored string both end up as none.
    return modeFromRawValue(defaults().stringForKey(kMode).value_or(QString())).value_or(Mode::none);
}

void BackgroundPreference::setMode(Mode newMode)
{
    // Read before the write below, since the counter must see the old mode. Setting blur twice
    // counts once, and switching to none counts nothing.
    const Mode previous = mode();
    if (newMode != previous && newMode != Mode::none)
        FeatureCounterStore::shared().incrementRaw(
            newMode == Mode::blur ? QStringLiteral("bg_enabled_blur") : QStringLiteral("bg_enabled_image"));
    defaults().setValue(kMode, rawValue(newMode));
    platform::NotificationCenter::defaultCenter().post(kestrelonBackgroundConfigChanged);
}

double BackgroundPreference::blurRadius()
{
    // Once a radius is stored it hides the legacy level for good. Until then "light" reads as 12,
    // "heavy" as 36, and everything else as the default 22.
    if (defaults().contains(kBlurRadius))
        return defaults().doubleForKey(kBlurRadius);
    const QString legacy = defaults().stringForKey(kLegacyBlurLevel).value_or(QString());
    if (legacy == QLatin1String("light"))
        return 12.0;
    if (legacy == QLatin1String("heavy"))
        return 36.0;
    return blurRadiusDefault;
}

void BackgroundPreference::setBlurRadius(double radius)
{
    // NaN needs its own case because its comparisons are all false, so std::clamp would pass it
    // through.
    const double clamped =
        std::isnan(radius) ? blurRadiusDefault : std::clamp(radius, blurRadiusMin, blurRadiusMax);
    defaults().setValue(kBlurRadius, clamped);
    platform::NotificationCenter::defaultCenter().post(kestrelonBackgroundConfigChanged);
}

BackgroundPreference::BlurLevel BackgroundPreference::blurLevel(double radius)
{
    // The limits keep the legacy levels stable through a round trip: 12 gives light again, 36
    // heavy, and the default 22 medium.
    if (radius <= 16)
        return BlurLevel::light;
    if (radius >= 30)
        return BlurLevel::heavy;
    return BlurLevel::medium;
}

BackgroundPreference::BlurLevel BackgroundPreference::blurLevel()
{
    return blurLevel(blurRadius());
}

std::optional<BackgroundConfig> BackgroundPreference::currentConfig()
{
    switch (mode()) {
    case Mode::none:
        return std::nullopt;
    case Mode::blur: {
        // Read once, so that the level and the radius sent together cannot disagree.
        const double radius = blurRadius();
        BackgroundConfig config;
        config.mode = QStringLiteral("blur");
        config.blurLevel = rawValue(blurLevel(radius));
        config.blurRadius = radius;
        return config;
    }
    case Mode::image: {
        const auto bytes = defaults().dataForKey(kCustomImageData);
        // Image mode without stored bytes yields no configuration, the same result as mode none,
        // although mode() still says image.
        if (!bytes || bytes->isEmpty())
            return std::nullopt;
        BackgroundConfig config;
        config.mode = QStringLiteral("image");
        // Base64 is plain ASCII, so the Latin-1 conversion loses nothing.
        config.imageData = QString::fromLatin1(bytes->toBase64());
        return config;
    }
    }
    return std::nullopt;
}
