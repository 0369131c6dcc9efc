#include "WidgetKinds.h"
#include "WidgetStyle.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <algorithm>

namespace {

const QColor kCardShadow = QColor::fromRgbF(0, 0, 0, 0.45f);
const QColor kTextShadow = QColor::fromRgbF(0, 0, 0, 0.75f);

struct NameCardTexts
{
    QString name;
    QString role;
    QString company;
    QString pronouns;
};

// Empty lines are skipped: an empty setting leaves its line out rather than drawing nothing.
void drawLine(platform::Canvas& ctx, const QString& text, const platform::Font& font, const QColor& color,
              QPointF origin)
{
    if (!text.isEmpty())
        ctx.drawTextLine(platform::TextLine(text, font, color), origin);
}

QString detailLine(std::initializer_list<QString> parts)
{
    QStringList kept;
    for (const QString& part : parts)
        if (!part.isEmpty())
            kept << part;
    return kept.join(QStringLiteral(" \u00B7 "));
}

qsizetype graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

void drawNameCardMinimal(const WidgetInfo& widget, const QRectF& rect, const NameCardTexts& t, platform::Canvas& ctx)
{
    const double H = rect.height();
    const double nameSize = std::max(0.42 * H, 16.0);
    const double detailSize = std::max(0.24 * H, 11.0);
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 6, kTextShadow);
    drawLine(ctx, t.name, widgetTextFont(widget, nameSize, true), effectiveTextColor(widget),
             QPointF(rect.left(), rect.bottom() - nameSize));
    drawLine(ctx, detailLine({t.role, t.company, t.pronouns}), widgetTextFont(widget, detailSize, false),
             QColor::fromRgbF(1, 1, 1, 0.85f), QPointF(rect.left(), rect.bottom() - nameSize - detailSize - 4));
    ctx.restoreGState();
}

void drawNameCardBroadcast(const WidgetInfo& widget, const QRectF& rect, const NameCardTexts& t,
                           platform::Canvas& ctx)
{
    const double W = rect.width(), H = rect.height();
    const double minX = rect.left(), minY = rect.top(), maxY = rect.bottom();
    const double s = 0.28 * W;

    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, kCardShadow);
    QColor tag = widgetColors(widget.kind).fg;
    tag.setAlphaF(0.92f);
    ctx.setFillColor(tag);
    ctx.fillRect(QRectF(minX, minY, s, H));
    ctx.setFillColor(effectiveBackground(widget));
    ctx.fillRect(QRectF(minX + s, minY, W - s, H));
    ctx.restoreGState();

    const double nameSize = std::max(0.42 * H, 14.0);
    const double detailSize = std::max(0.24 * H, 10.0);
    const double tagSize = std::max(0.30 * H, 11.0);
    drawLine(ctx, t.role.toUpper(), widgetTextFont(widget, tagSize, true), Qt::white,
             QPointF(minX + 12, rect.center().y() - tagSize / 2));
    const double nameY = maxY - nameSize - 0.18 * H;
    drawLine(ctx, t.name, widgetTextFont(widget, nameSize, true), effectiveTextColor(widget),
             QPointF(minX + s + 12, nameY));
    drawLine(ctx, detailLine({t.company, t.pronouns}), widgetTextFont(widget, detailSize, false),
             QColor::fromRgbF(1, 1, 1, 0.80f), QPointF(minX + s + 12, nameY - detailSize - 4));
}

void drawNameCardCard(const WidgetInfo& widget, const QRectF& rect, const NameCardTexts& t, platform::Canvas& ctx)
{
    const double W = rect.width(), H = rect.height();
    const double minX = rect.left(), minY = rect.top(), maxY = rect.bottom();
    const double pad = std::max(0.10 * H, 8.0);

    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, kCardShadow);
    ctx.setFillColor(effectiveBackground(widget));
    ctx.fillRoundedRect(rect, 12);
    ctx.restoreGState();

    const double nameSize = std::max(0.36 * H, 14.0);
    const double detailSize = std::max(0.20 * H, 10.0);
    const double pillSize = std::max(0.16 * H, 8.0);
    drawLine(ctx, t.name, widgetTextFont(widget, nameSize, true), effectiveTextColor(widget),
             QPointF(minX + pad, maxY - pad - nameSize));
    drawLine(ctx, detailLine({t.role, t.company}), widgetTextFont(widget, detailSize, false),
             QColor::fromRgbF(1, 1, 1, 0.75f), QPointF(minX + pad, maxY - pad - nameSize - detailSize - 4));

    if (t.pronouns.isEmpty())
        return;
    const double ph = pillSize + 8;
    // The pill never outgrows the card; the text inside it is left whole.
    const double pw = std::min(pillSize * double(graphemeCount(t.pronouns)) * 0.65 + 16, W - 2 * pad);
    const QRectF pill(minX + pad, minY + pad / 2, pw, ph);
    ctx.setFillColor(QColor::fromRgbF(1, 1, 1, 0.18f));
    ctx.fillRoundedRect(pill, ph / 2);
    drawLine(ctx, t.pronouns, widgetTextFont(widget, pillSize, true), widgetColors(widget.kind).fg,
             QPointF(pill.left() + 8, pill.top() + 4));
}

} // namespace

void drawNameCard(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    const auto setting = [&](const char* key) {
        return widget.configString(QLatin1String(key)).value_or(QString());
    };
    const NameCardTexts texts{setting("name"), setting("role"), setting("company"), setting("pronouns")};
    const QString templ = setting("template");
    if (templ == QLatin1String("minimal"))
        drawNameCardMinimal(widget, rect, texts, ctx);
    else if (templ == QLatin1String("broadcast"))
        drawNameCardBroadcast(widget, rect, texts, ctx);
    else
        drawNameCardCard(widget, rect, texts, ctx);
}
