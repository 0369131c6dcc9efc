#pragma once

#include "WidgetModels.h"

#include <QString>
#include <optional>

// The camera background: none, blur with a radius, or the stored image.
class BackgroundPreference
{
public:
    enum class Mode { none, blur, image };
    enum class BlurLevel { light, medium, heavy }; // legacy; derived from the radius

    static QString rawValue(Mode mode);
    static std::optional<Mode> modeFromRawValue(const QString& raw);
    static QString rawValue(BlurLevel level);

    static constexpr double blurRadiusMin = 4.0;
    static constexpr double blurRadiusMax = 50.0;
    static constexpr double blurRadiusDefault = 22.0;

    static Mode mode();
    static void setMode(Mode mode); // counts switches to blur and image
    static double blurRadius();
    static void setBlurRadius(double radius);
    static BlurLevel blurLevel();
    static BlurLevel blurLevel(double radius);

    // What the camera extension is sent; none for mode none or a missing image.
    static std::optional<BackgroundConfig> currentConfig();
};
