#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

// Where the user left each movable HUD window: four values per widget id in the user defaults,
// in bottom-left screen points. Main thread.
namespace HUDWidgetFrameStore {

void save(const QRectF& frame, const QString& widgetID);
// The saved frame raised to minSize, then fitted onto the main screen's visible frame; none when
// any of the four values is missing.
std::optional<QRectF> load(const QString& widgetID, const QSizeF& minSize);
std::optional<QRectF> load(const QString& widgetID, const QSizeF& minSize, const QRectF& visibleFrame);
// Fits a rectangle into the visible frame: size first, then position. An empty visible frame
// (no screen) leaves it unchanged.
QRectF clampOnScreen(const QRectF& rect, const QRectF& visibleFrame);

} // namespace HUDWidgetFrameStore
