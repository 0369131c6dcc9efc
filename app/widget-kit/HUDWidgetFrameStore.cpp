#include "HUDWidgetFrameStore.h"

#include "core/UserDefaults.h"
#include "panels/ScreenFrames.h"

#include <array>

namespace HUDWidgetFrameStore {

namespace {

std::array<QString, 4> keys(const QString& widgetID)
{
    const QString suffix = QLatin1Char('.') + widgetID;
    return {QStringLiteral("kestrelon.hud.widget.origin.x") + suffix,
            QStringLiteral("kestrelon.hud.widget.origin.y") + suffix,
            QStringLiteral("kestrelon.hud.widget.width") + suffix,
            QStringLiteral("kestrelon.hud.widget.height") + suffix};
}

} // namespace

void save(const QRectF& frame, const QString& widgetID)
{
    auto& defaults = platform::UserDefaults::standard();
    const auto k = keys(widgetID);
    defaults.setValue(k[0], frame.x());
    defaults.setValue(k[1], frame.y());
    defaults.setValue(k[2], frame.width());
    defaults.setValue(k[3], frame.height());
}

std::optional<QRectF> load(const QString& widgetID, const QSizeF& minSize)
{
    return load(widgetID, minSize, platform::panels::ScreenFrames::mainVisibleFrame());
}

std::optional<QRectF> load(const QString& widgetID, const QSizeF& minSize, const QRectF& visibleFrame)
{
    auto& defaults = platform::UserDefaults::standard();
    const auto k = keys(widgetID);
    for (const QString& key : k)
        if (!defaults.contains(key))
            return std::nullopt;
    const QRectF rect(defaults.doubleForKey(k[0]), defaults.doubleForKey(k[1]),
                      std::max(defaults.doubleForKey(k[2]), minSize.width()),
                      std::max(defaults.doubleForKey(k[3]), minSize.height()));
    return clampOnScreen(rect, visibleFrame);
}

QRectF clampOnScreen(const QRectF& rect, const QRectF& v)
{
    if (v.isEmpty())
        return rect;
    const double width = std::min(rect.width(), v.width());
    const double height = std::min(rect.height(), v.height());
    double x = rect.x();
    if (x + width > v.x() + v.width())
        x = v.x() + v.width() - width;
    if (x < v.x())
        x = v.x();
    double y = rect.y();
    if (y + height > v.y() + v.height())
        y = v.y() + v.height() - height;
    if (y < v.y())
        y = v.y();
    return QRectF(x, y, width, height);
}

} // namespace HUDWidgetFrameStore
