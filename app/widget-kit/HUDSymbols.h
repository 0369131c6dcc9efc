#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

// The few symbol images the HUD shows, drawn as simple vector glyphs (the desktop's icon
// themes name none of them alike). An unknown name draws nothing.
namespace HUDSymbols {

QStringList names();
bool has(const QString& name);
// A square image of pointSize, in the colour, sharp at the device pixel ratio.
QPixmap pixmap(const QString& name, double pointSize, const QColor& color, double devicePixelRatio = 2.0);
QIcon icon(const QString& name, double pointSize, const QColor& color);

} // namespace HUDSymbols
