#include "HUDSymbols.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>

namespace {

using Draw = std::function<void(QPainter&, double s, const QColor& c)>;

QPen stroke(const QColor& c, double width)
{
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

const std::map<QString, Draw>& table()
{
    static const std::map<QString, Draw> glyphs{
        {QStringLiteral("video"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawRoundedRect(QRectF(0.04 * s, 0.26 * s, 0.62 * s, 0.48 * s), 0.1 * s, 0.1 * s);
             QPainterPath lens;
             lens.moveTo(0.7 * s, 0.43 * s);
             lens.lineTo(0.96 * s, 0.28 * s);
             lens.lineTo(0.96 * s, 0.72 * s);
             lens.lineTo(0.7 * s, 0.57 * s);
             lens.closeSubpath();
             p.drawPath(lens);
         }},
        {QStringLiteral("pip"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(stroke(c, 0.08 * s));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(0.08 * s, 0.18 * s, 0.84 * s, 0.64 * s), 0.08 * s, 0.08 * s);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawRoundedRect(QRectF(0.5 * s, 0.48 * s, 0.32 * s, 0.24 * s), 0.04 * s, 0.04 * s);
         }},
        {QStringLiteral("captions.bubble.fill"),
         [](QPainter& p, double s, const QColor& c) {
             QPainterPath bubble;
             bubble.addRoundedRect(QRectF(0.06 * s, 0.14 * s, 0.88 * s, 0.58 * s), 0.14 * s, 0.14 * s);
             QPainterPath tail;
             tail.moveTo(0.26 * s, 0.68 * s);
             tail.lineTo(0.22 * s, 0.9 * s);
             tail.lineTo(0.46 * s, 0.7 * s);
             tail.closeSubpath();
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawPath(bubble.united(tail));
             p.setPen(stroke(Qt::black, 0.07 * s));
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             p.drawLine(QPointF(0.22 * s, 0.36 * s), QPointF(0.5 * s, 0.36 * s));
             p.drawLine(QPointF(0.6 * s, 0.36 * s), QPointF(0.78 * s, 0.36 * s));
             p.drawLine(QPointF(0.22 * s, 0.52 * s), QPointF(0.38 * s, 0.52 * s));
             p.drawLine(QPointF(0.48 * s, 0.52 * s), QPointF(0.78 * s, 0.52 * s));
         }},
        {QStringLiteral("calendar.badge.clock"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(stroke(c, 0.08 * s));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(0.06 * s, 0.14 * s, 0.66 * s, 0.62 * s), 0.08 * s, 0.08 * s);
             p.drawLine(QPointF(0.06 * s, 0.32 * s), QPointF(0.72 * s, 0.32 * s));
             p.drawLine(QPointF(0.24 * s, 0.06 * s), QPointF(0.24 * s, 0.2 * s));
             p.drawLine(QPointF(0.54 * s, 0.06 * s), QPointF(0.54 * s, 0.2 * s));
             p.setBrush(c);
             p.drawEllipse(QPointF(0.72 * s, 0.72 * s), 0.22 * s, 0.22 * s);
             p.setPen(stroke(Qt::black, 0.06 * s));
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             p.drawLine(QPointF(0.72 * s, 0.72 * s), QPointF(0.72 * s, 0.6 * s));
             p.drawLine(QPointF(0.72 * s, 0.72 * s), QPointF(0.82 * s, 0.76 * s));
         }},
        {QStringLiteral("pause.fill"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawRoundedRect(QRectF(0.2 * s, 0.14 * s, 0.2 * s, 0.72 * s), 0.05 * s, 0.05 * s);
             p.drawRoundedRect(QRectF(0.6 * s, 0.14 * s, 0.2 * s, 0.72 * s), 0.05 * s, 0.05 * s);
         }},
        {QStringLiteral("play.fill"),
         [](QPainter& p, double s, const QColor& c) {
             QPainterPath tri;
             tri.moveTo(0.24 * s, 0.12 * s);
             tri.lineTo(0.88 * s, 0.5 * s);
             tri.lineTo(0.24 * s, 0.88 * s);
             tri.closeSubpath();
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawPath(tri);
         }},
        {QStringLiteral("doc.text.fill"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawRoundedRect(QRectF(0.18 * s, 0.06 * s, 0.64 * s, 0.88 * s), 0.08 * s, 0.08 * s);
             p.setPen(stroke(Qt::black, 0.06 * s));
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             for (double y : {0.3, 0.46, 0.62})
                 p.drawLine(QPointF(0.32 * s, y * s), QPointF(0.68 * s, y * s));
         }},
        {QStringLiteral("ellipsis"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (double x : {0.2, 0.5, 0.8})
                 p.drawEllipse(QPointF(x * s, 0.5 * s), 0.09 * s, 0.09 * s);
         }},
        {QStringLiteral("gearshape.fill"),
         [](QPainter& p, double s, const QColor& c) {
             // Eight square teeth around a ring, with a hole in the middle.
             const QPointF centre(0.5 * s, 0.5 * s);
             QPainterPath gear;
             const int teeth = 8;
             const double outer = 0.46 * s, inner = 0.35 * s;
             for (int i = 0; i < teeth * 4; ++i) {
                 const double angle = (i - 0.5) * std::numbers::pi / (teeth * 2);
                 const double radius = (i % 4 == 0 || i % 4 == 1) ? outer : inner;
                 const QPointF point = centre + QPointF(std::cos(angle), std::sin(angle)) * radius;
                 if (i == 0)
                     gear.moveTo(point);
                 else
                     gear.lineTo(point);
             }
             gear.closeSubpath();
             QPainterPath hole;
             hole.addEllipse(centre, 0.14 * s, 0.14 * s);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawPath(gear.subtracted(hole));
         }},
        {QStringLiteral("macwindow"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(stroke(c, 0.08 * s));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(0.08 * s, 0.16 * s, 0.84 * s, 0.68 * s), 0.08 * s, 0.08 * s);
             p.drawLine(QPointF(0.08 * s, 0.34 * s), QPointF(0.92 * s, 0.34 * s));
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (double x : {0.18, 0.28, 0.38})
                 p.drawEllipse(QPointF(x * s, 0.25 * s), 0.035 * s, 0.035 * s);
         }},
        {QStringLiteral("rectangle.on.rectangle"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(stroke(c, 0.08 * s));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(0.26 * s, 0.14 * s, 0.66 * s, 0.5 * s), 0.07 * s, 0.07 * s);
             p.drawRoundedRect(QRectF(0.08 * s, 0.36 * s, 0.66 * s, 0.5 * s), 0.07 * s, 0.07 * s);
         }},
        {QStringLiteral("rectangle.dashed"),
         [](QPainter& p, double s, const QColor& c) {
             QPen pen = stroke(c, 0.08 * s);
             pen.setDashPattern({1.5, 1.5});
             p.setPen(pen);
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(0.08 * s, 0.2 * s, 0.84 * s, 0.6 * s), 0.06 * s, 0.06 * s);
         }},
        {QStringLiteral("chevron.down"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(stroke(c, 0.14 * s));
             p.drawPolyline(QPolygonF(
                 {QPointF(0.2 * s, 0.36 * s), QPointF(0.5 * s, 0.66 * s), QPointF(0.8 * s, 0.36 * s)}));
         }},
        {QStringLiteral("chevron.right"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(stroke(c, 0.14 * s));
             p.drawPolyline(QPolygonF(
                 {QPointF(0.36 * s, 0.2 * s), QPointF(0.66 * s, 0.5 * s), QPointF(0.36 * s, 0.8 * s)}));
         }},
        {QStringLiteral("xmark"),
         [](QPainter& p, double s, const QColor& c) {
             p.setPen(stroke(c, 0.12 * s));
             p.drawLine(QPointF(0.22 * s, 0.22 * s), QPointF(0.78 * s, 0.78 * s));
             p.drawLine(QPointF(0.78 * s, 0.22 * s), QPointF(0.22 * s, 0.78 * s));
         }},
    };
    return glyphs;
}

} // namespace

namespace HUDSymbols {

QStringList names()
{
    QStringList list;
    for (const auto& [name, draw] : table())
        list << name;
    return list;
}

bool has(const QString& name)
{
    return table().count(name) > 0;
}

QPixmap pixmap(const QString& name, double pointSize, const QColor& color, double devicePixelRatio)
{
    const int side = std::max(1, int(std::ceil(pointSize * devicePixelRatio)));
    QPixmap image(side, side);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(devicePixelRatio);
    const auto it = table().find(name);
    if (it == table().end())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    it->second(painter, pointSize, color);
    return image;
}

QIcon icon(const QString& name, double pointSize, const QColor& color)
{
    QIcon result;
    result.addPixmap(pixmap(name, pointSize, color, 1.0));
    result.addPixmap(pixmap(name, pointSize, color, 2.0));
    return result;
}

} // namespace HUDSymbols
