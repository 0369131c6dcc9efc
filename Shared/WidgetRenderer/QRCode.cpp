/*
 * Turns a URL setting into a scannable card: the text is encoded to an image, which is then scaled
 * onto a pale rounded tile with an optional label under it. A URL that is blank or cannot be
 * encoded gets the generic card instead, and this is settled before anything is drawn, so the two
 * looks never mix.
 */
#include "QRCode.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "graphics/QREncoder.h"

#include <algorithm>

std::optional<QImage> makeQRCode(const QString& text)
{
    // The image has a module of margin on both sides, so a code 21 modules wide gives (21 + 2) ×
    // 12 = 276 pixels.
    const auto matrix = platform::encodeQRCode(text.toUtf8(), platform::QRCorrectionLevel::M);
    if (!matrix)
        return std::nullopt;
    // One module of white margin, so the code reads even where the tile is tight.
    QImage image = platform::qrCodeImage(*matrix, 12, 1);
    if (image.isNull())
        return std::nullopt;
    return image;
}

void drawQRCode(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    const QString url = widget.configString(QStringLiteral("url")).value_or(QString()).trimmed();
    const QString label = widget.configString(QStringLiteral("label")).value_or(QString()).trimmed();
    // Trimming has already made a URL of spaces empty, so it is not encoded.
    const auto image = url.isEmpty() ? std::nullopt : makeQRCode(url);
    if (!image) {
        drawGenericCard(widget, ctx, rect);
        return;
    }

    ctx.setFillColor(QColor::fromRgbF(1, 1, 1, 0.96f));
    ctx.fillRoundedRect(rect, 6);

    const double inset = std::max(0.06 * std::min(rect.width(), rect.height()), 4.0);
    const QRectF inner = rect.adjusted(inset, inset, -inset, -inset);
    const double labelHeight = label.isEmpty() ? 0 : std::max(0.14 * inner.height(), 12.0);
    // In y-up space top() is the low edge, so raising the area by labelHeight leaves the strip
    // below the code.
    const QRectF area(inner.left(), inner.top() + labelHeight, inner.width(), inner.height() - labelHeight);
    const double side = std::min(area.width(), area.height());

    // A labelled tile 20 high has inset 4, inner height 12 and label height 12, which leaves side
    // 0 and no code to draw.
    if (side > 0) {
        ctx.saveGState();
        ctx.setImageInterpolation(false); // nearest neighbour keeps the modules sharp
        ctx.drawImage(*image, QRectF(area.center().x() - side / 2, area.center().y() - side / 2, side, side));
        ctx.restoreGState();
    }

    if (label.isEmpty())
        return;
    const QRectF strip(inner.left(), inner.top(), inner.width(), labelHeight);
    const platform::TextLine line(label,
                                  platform::FontTable::font(QStringLiteral("HelveticaNeue-Medium"),
                                                            std::max(0.65 * labelHeight, 9.0)),
                                  QColor::fromRgbF(0.05f, 0.06f, 0.09f));
    const QRectF bounds = line.opticalBounds();
    ctx.drawTextLine(line, QPointF(strip.center().x() - bounds.width() / 2, strip.center().y() - bounds.height() / 2));
}
