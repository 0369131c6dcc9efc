/*
 * Draws a callout card with an accent bar and either an image or wrapped text. A usable image
 * takes the place of the text; one that cannot be decoded falls back to it. The text size follows
 * from the card's height and the line limit, except that short, mostly emoji text is sized as a
 * single line.
 */
#include "Callout.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "graphics/ImageDecoding.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <charconv>
#include <unicode/uchar.h>

namespace {

// Any 64-bit value counts before the clamp, so "25000000000" is 10 lines, not the default.
int calloutMaxLines(const WidgetInfo& widget)
{
    const QByteArray text = widget.configString(QStringLiteral("max_lines")).value_or(QString()).toLatin1();
    const char* begin = text.constData();
    const char* end = begin + text.size();
    // One optional sign: from_chars takes a minus itself but no plus.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-')
            return 3;
    }
    if (begin == end || *begin == '+')
        return 3;
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be one number: "12px", or a value beyond 64 bits, gives the default 3.
    // Numbers outside the range are clamped instead, so "0" and "-4" both give 1.
    if (ec != std::errc() || ptr != end)
        return 3;
    return int(std::clamp(value, 1LL, 10LL));
}

} // namespace

bool isEmojiCluster(const QString& cluster)
{
    // Works on full code points, as many emoji take two QChars. U+FE0F asks for emoji display of
    // the character before it, so a plain symbol followed by it counts too.
    for (const char32_t scalar : cluster.toUcs4()) {
        if (scalar == 0xFE0F || u_hasBinaryProperty(UChar32(scalar), UCHAR_EMOJI_PRESENTATION))
            return true;
    }
    return false;
}

// True for one to eight visible characters of which at least half are emoji. Graphemes are
// counted, so a joined emoji is one, and inner spaces count as non-emoji: "🎉🎉ok" is 2 of 4 and
// passes, "👍 ok" is 1 of 4 and does not.
bool isEmojiReactionContent(const QString& text)
{
    const QString trimmed = text.trimmed();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
    int total = 0, emoji = 0;
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end == start)
            continue;
        ++total;
        if (total > 8)
            return false;
        if (isEmojiCluster(trimmed.mid(start, end - start)))
            ++emoji;
        start = end;
    }
    return total > 0 && double(emoji) / double(total) >= 0.5;
}

void drawCallout(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect)
{
    const QString text = widget.configString(QStringLiteral("text")).value_or(QString());
    const QString imageB64 = widget.configString(QStringLiteral("image_b64")).value_or(QString());
    // With neither text nor image not even the card background is drawn.
    if (text.isEmpty() && imageB64.isEmpty())
        return;
    const int maxLines = calloutMaxLines(widget);

    const double W = rect.width(), H = rect.height();
    const double r = std::max(0.12 * H, 8.0);
    const double pad = std::max(0.10 * H, 10.0);
    const double bar = std::max(0.012 * W, 3.0);

    // The saved state confines the shadow to the card; without the restore, the bar and content
    // would cast one too.
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, QColor::fromRgbF(0, 0, 0, 0.45f));
    ctx.setFillColor(effectiveBackground(widget));
    ctx.fillRoundedRect(rect, r);
    ctx.restoreGState();

    ctx.setFillColor(widgetColors(widget.kind).fg);
    ctx.fillRect(QRectF(rect.left(), rect.top(), bar, H));

    if (!imageB64.isEmpty()) {
        const auto bytes = platform::decodeBase64Strict(imageB64);
        const auto image = bytes ? platform::decodeImageBounded(*bytes) : std::nullopt;
        if (image && image->width() > 0 && image->height() > 0) {
            const QRectF inner = rect.adjusted(pad, pad, -pad, -pad);
            // The smaller ratio fits the whole image and keeps its proportions: 400 by 200 in a
            // 100 by 100 space gives 0.25, drawn 100 by 50 and centred. Small images are enlarged
            // the same way.
            const double scale = std::min(inner.width() / image->width(), inner.height() / image->height());
            if (scale > 0) {
                const double w = scale * image->width(), h = scale * image->height();
                ctx.drawImage(*image, QRectF(inner.center().x() - w / 2, inner.center().y() - h / 2, w, h));
            }
            // Reached even when the padding leaves no room and nothing was drawn, so a decoded
            // image never gives way to the text.
            return;
        }
    }

    const int lines = isEmojiReactionContent(text) ? 1 : maxLines;
    // 1.2 is the line height per unit of font size. At H = 100 the padding is 10, so three lines
    // give 80 / 3.6 = 22.2 and an emoji reaction 66.7; below 13 the size stops shrinking.
    const double fontSize = std::max((H - 2 * pad) / (lines * 1.2), 13.0);
    const QRectF textRect(rect.left() + bar + pad, rect.top() + pad, W - bar - 2 * pad, H - 2 * pad);
    drawWrappedText(text, textRect, ctx, widgetTextFont(widget, fontSize, false), effectiveTextColor(widget),
                    maxLines);
}
