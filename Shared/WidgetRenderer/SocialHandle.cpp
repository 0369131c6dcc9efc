/*
 * Draws a pill with a platform's mark at the left and the user's handle beside it. The free-form
 * platform setting is first folded to a fixed key through a table, and the key then selects one of
 * five marks built from fills, strokes and text. The marks size their parts as fractions of the
 * rectangle they are given, so they scale with the card. They set colours and line widths without
 * saving the graphics state, so a caller that needs its own values must set them again.
 */
#include "SocialHandle.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"

#include <QPainterPath>
#include <algorithm>

namespace {

// The initializer lists do not own their elements; these last because the table itself is static.
// Short names such as "in" belong among the exact ones: as a fragment, "in" would claim
// "instagram" for the first row.
struct PlatformRow
{
    const char* key;
    std::initializer_list<const char*> exact;
    std::initializer_list<const char*> containing;
};

// Tried in order: a row's exact names, then its fragments, before the next row.
const PlatformRow kPlatformRows[] = {
    {"linkedin", {"linkedin", "li", "lkd", "in"}, {"linked"}},
    {"github", {"github", "gh", "git"}, {"hub"}},
    {"x", {"x", "twitter"}, {"twit", "tweet"}},
    {"instagram", {"instagram", "ig", "insta"}, {"gram"}},
};

// Splits 0xRRGGBB into its bytes: 0x0A66C2 becomes 10, 102, 194.
QColor rgb(int hex)
{
    return QColor((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF);
}

} // namespace

QString socialPlatformKey(const QString& platform)
{
    // Matching ignores case and outer spaces. " GitHub.com " becomes "github.com", misses the
    // exact names and matches the fragment "hub", while "gitlab" matches nothing and ends as
    // "web", as does an empty name.
    const QString name = platform.toLower().trimmed();
    for (const PlatformRow& row : kPlatformRows) {
        for (const char* exact : row.exact)
            if (name == QLatin1String(exact))
                return QLatin1String(row.key);
        for (const char* part : row.containing)
            if (name.contains(QLatin1String(part)))
                return QLatin1String(row.key);
    }
    return QStringLiteral("web");
}

void drawLinkedInMark(platform::Canvas& ctx, const QRectF& r)
{
    ctx.setFillColor(rgb(0x0A66C2));
    ctx.fillRoundedRect(r, 0.22 * r.width());
    const double f = 0.62 * r.height();
    const platform::TextLine line(QStringLiteral("in"), platform::FontTable::font(QStringLiteral("Helvetica-Bold"), f),
                                  Qt::white);
    // The measured width centres the word across; the baseline sits 0.32 of the font size below
    // the centre to balance the letters by eye. In a square of 100 the size is 62 and the drop
    // about 20.
    const double w = line.opticalBounds().width();
    ctx.drawTextLine(line, QPointF(r.center().x() - w / 2, r.center().y() - 0.32 * f));
}

void drawGitHubMark(platform::Canvas& ctx, const QRectF& r)
{
    const QColor ink = rgb(0x181717);
    ctx.setFillColor(ink);
    ctx.fillEllipse(r);

    // The head is laid out in units of s around a centre slightly below the middle, with b growing
    // upwards. In a square of 100, s is 32 and the outline reaches about 34 from that centre, well
    // inside the disc's radius of 50.
    const double s = 0.32 * r.width();
    const double cx = r.center().x(), cy = r.center().y() - 0.02 * r.height();
    const auto p = [&](double a, double b) { return QPointF(cx + a * s, cy + b * s); };
    QPainterPath head;
    // Under Qt's default odd-even rule, a doubly covered patch of the outline would be left
    // unfilled.
    head.setFillRule(Qt::WindingFill);
    // The outline starts at the left cheek, goes up over both ears, down the right side and back
    // along the bottom.
    head.moveTo(p(-0.95, 0.2));
    head.cubicTo(p(-1, 0.75), p(-0.85, 1.05), p(-0.55, 1.05));
    head.lineTo(p(-0.4, 0.65));
    head.lineTo(p(-0.2, 1.05));
    head.cubicTo(p(0, 1.1), p(0, 1.1), p(0.2, 1.05));
    head.lineTo(p(0.4, 0.65));
    head.lineTo(p(0.55, 1.05));
    head.cubicTo(p(0.85, 1.05), p(1, 0.75), p(0.95, 0.2));
    head.cubicTo(p(0.95, -0.3), p(0.7, -0.85), p(0.3, -0.95));
    head.lineTo(p(0.45, -1.05));
    head.lineTo(p(0.1, -1.05));
    head.lineTo(p(0.25, -0.95));
    head.cubicTo(p(0, -0.85), p(0, -0.85), p(-0.3, -0.95));
    head.lineTo(p(-0.45, -1.05));
    head.lineTo(p(-0.1, -1.05));
    head.lineTo(p(-0.3, -0.95));
    head.cubicTo(p(-0.7, -0.85), p(-0.95, -0.3), p(-0.95, 0.2));
    head.closeSubpath();
    ctx.setFillColor(Qt::white);
    ctx.fillPath(head);

    ctx.setFillColor(ink);
    const double eye = 0.18 * s;
    // The rectangle grows right and up from the given corner. An eye is 0.18 units wide, so the
    // two span -0.42 to -0.24 and 0.24 to 0.42, mirrored about the centre.
    ctx.fillEllipse(QRectF(p(-0.42, 0.05), QSizeF(eye, eye)));
    ctx.fillEllipse(QRectF(p(0.24, 0.05), QSizeF(eye, eye)));
}

void drawXMark(platform::Canvas& ctx, const QRectF& r)
{
    ctx.setFillColor(Qt::black);
    ctx.fillEllipse(r);
    const double inset = 0.3 * r.width();
    const QRectF inner = r.adjusted(inset, inset, -inset, -inset);
    ctx.setStrokeColor(Qt::white);
    // The inner square is 0.4 of the full width, so a mark of 100 gets strokes 8.8 wide.
    ctx.setLineWidth(0.22 * inner.width());
    // QRectF's top() is the low y here: the user space grows upwards.
    ctx.strokeLine(QPointF(inner.left(), inner.bottom()), QPointF(inner.right(), inner.top()));
    ctx.strokeLine(QPointF(inner.right(), inner.bottom()), QPointF(inner.left(), inner.top()));
}

void drawInstagramMark(platform::Canvas& ctx, const QRectF& r)
{
    ctx.setFillColor(rgb(0xE1306C));
    ctx.fillRoundedRect(r, 0.22 * r.width());
    const double inset = 0.18 * r.width();
    const QRectF inner = r.adjusted(inset, inset, -inset, -inset);
    const double radius = 0.22 * inner.width();
    // The lower bound keeps the outline visible on small marks.
    const double l = std::max(0.07 * r.width(), 1.5);
    ctx.setStrokeColor(Qt::white);
    ctx.setLineWidth(l);
    ctx.strokeRoundedRect(inner, radius);
    const double lens = 0.45 * inner.width();
    ctx.setLineWidth(0.85 * l);
    ctx.strokeEllipse(QRectF(inner.center().x() - lens / 2, inner.center().y() - lens / 2, lens, lens));
    const double t = 0.10 * inner.width();
    ctx.setFillColor(Qt::white);
    // The dot is centred where the corner's arc has its centre. bottom() is the high y, so this is
    // the upper right corner.
    ctx.fillEllipse(QRectF(inner.right() - radius - t / 2, inner.bottom() - radius - t / 2, t, t));
}

void drawWebMark(platform::Canvas& ctx, const QRectF& r)
{
    ctx.setFillColor(QColor::fromRgbF(0.30f, 0.55f, 0.85f));
    ctx.fillEllipse(r);
    const double inset = 0.2 * r.width();
    const QRectF inner = r.adjusted(inset, inset, -inset, -inset);
    ctx.setStrokeColor(Qt::white);
    ctx.setLineWidth(std::max(0.05 * r.width(), 1.5));
    ctx.strokeEllipse(inner);
    const QPointF c = inner.center();
    ctx.strokeLine(QPointF(c.x(), inner.top()), QPointF(c.x(), inner.bottom()));
    ctx.strokeLine(QPointF(inner.left(), c.y()), QPointF(inner.right(), c.y()));
    // The two narrow ellipses read as a parallel and a meridian, adding curvature to the straight
    // cross.
    ctx.strokeEllipse(QRectF(inner.left(), c.y() - 0.05 * inner.height(), inner.width(), 0.1 * inner.height()));
    ctx.strokeEllipse(QRectF(c.x() - 0.18 * inner.width(), inner.top(), 0.36 * inner.width(), inner.height()));
}

// No bitmap artwork ships with the renderer, so every key draws its vector mark.
void drawSocialPlatformIcon(const QString& key, platform::Canvas& ctx, const QRectF& rect)
{
    if (key == QLatin1String("linkedin"))
        drawLinkedInMark(ctx, rect);
    else if (key == QLatin1String("instagram"))
        drawInstagramMark(ctx, rect);
    else if (key == QLatin1String("github"))
        drawGitHubMark(ctx, rect);
    else if (key == QLatin1String("x"))
        drawXMark(ctx, rect);
    else
        drawWebMark(ctx, rect);
}

void drawSocialHandle(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    const double H = rect.height();
    const double midY = rect.center().y();
    const QString key = socialPlatformKey(widget.configString(QStringLiteral("platform")).value_or(QString()));
    const double pad = std::max(0.18 * H, 6.0);

    // The shadow is confined to the pill; without the restore the mark and the handle would cast
    // one too.
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, QColor::fromRgbF(0, 0, 0, 0.45f));
    ctx.setFillColor(effectiveBackground(widget));
    ctx.fillRoundedRect(rect, H / 2);
    ctx.restoreGState();

    const double d = H - pad;
    // The mark is pad / 2 away from the left, upper and lower edges alike. With H 50, pad is 9 and
    // the mark is 41 across, inset by 4.5.
    const QRectF mark(rect.left() + pad / 2, midY - d / 2, d, d);
    drawSocialPlatformIcon(key, ctx, mark);

    const QString handle = widget.configString(QStringLiteral("handle")).value_or(QString());
    // Without a handle the pill and its mark still stand.
    if (handle.isEmpty())
        return;
    const double size = std::max(0.42 * H, 10.0);
    ctx.drawTextLine(platform::TextLine(handle, widgetTextFont(widget, size, false), effectiveTextColor(widget)),
                     QPointF(mark.right() + 0.6 * pad, midY - 0.35 * size));
}
