/*
 * Turns a widget's kind and text settings into colours and fonts, and draws its text within a
 * given width. Colours go from nonEmptySetting through parseHexColor and fall back to a default
 * when either gives nothing. Fonts go through widgetFontScale into widgetTextFont, and fittedFont
 * and withFontScaleAtMost build on that pair, so they must count the scale exactly once. The
 * drawing functions work in y-up space, where the next line down has a smaller y. No state is kept
 * apart from constants created on first use.
 */
#include "WidgetStyle.h"

#include "graphics/Numbers.h"
#include "graphics/TextLine.h"

#include <cmath>
#include <vector>

namespace {

// Components run from 0 to 1 here and, except for alpha, from 0 to 255 in hex below; mixing the
// two scales gives wrong colours.
QColor rgb(double r, double g, double b, double a)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}
QColor hex(int r, int g, int b, double a)
{
    return rgb(r / 255.0, g / 255.0, b / 255.0, a);
}

// The setting's text when it is a non-empty string.
std::optional<QString> nonEmptySetting(const WidgetInfo& widget, const QString& key)
{
    // An absent setting and an empty one look the same to callers, so clearing a field brings the
    // default back.
    if (!widget.config || widget.config->isEmpty())
        return std::nullopt;
    auto value = widget.configString(key);
    if (!value || value->isEmpty())
        return std::nullopt;
    return value;
}

} // namespace

const QColor& brandBlue()
{
    // A function-local static is built on the first call, and C++ makes that initialisation
    // thread-safe. The caller gets a reference to the shared object, while widgetColors copies it
    // into its result.
    static const QColor color = hex(79, 142, 247, 1);
    return color;
}
const QColor& brandCyan()
{
    static const QColor color = hex(0, 194, 255, 1);
    return color;
}
const QColor& brandAmber()
{
    static const QColor color = hex(245, 166, 35, 1);
    return color;
}
const QColor& brandRed()
{
    static const QColor color = hex(229, 72, 77, 1);
    return color;
}

WidgetColors widgetColors(const QString& kind)
{
    const auto is = [&](const char* name) { return kind == QLatin1String(name); };
    if (is("name_card"))
        return {rgb(0.12, 0.16, 0.23, 0.78), rgb(0.62, 0.78, 1.0, 1.0)};
    if (is("social_handle"))
        return {rgb(0.15, 0.35, 0.70, 0.75), rgb(0.50, 0.75, 1.0, 1.0)};
    if (is("time"))
        return {rgb(0.10, 0.55, 0.45, 0.75), rgb(0.30, 0.90, 0.75, 1.0)};
    if (is("weather"))
        return {rgb(0.18, 0.40, 0.62, 0.78), rgb(0.62, 0.85, 1.0, 1.0)};
    if (is("stock_quote"))
        return {rgb(0.10, 0.12, 0.20, 0.80), rgb(0.85, 0.85, 0.92, 1.0)};
    if (is("company_logo"))
        return {rgb(0.20, 0.20, 0.30, 0.75), rgb(0.70, 0.70, 0.85, 1.0)};
    if (is("qr_code"))
        return {rgb(1.0, 1.0, 1.0, 0.96), rgb(0.05, 0.06, 0.09, 1.0)};
    if (is("callout"))
        return {hex(13, 17, 23, 0.88), brandBlue()};
    if (is("calendar_peek"))
        return {hex(6, 41, 58, 0.88), brandCyan()};
    if (is("question_queue"))
        return {hex(14, 31, 62, 0.88), brandBlue()};
    if (is("agenda") || is("coach") || is("callout_composer"))
        return {hex(14, 31, 62, 0.85), brandBlue()};
    if (is("ai_prompt"))
        return {hex(42, 28, 6, 0.86), brandAmber()};
    if (is("hard_stop"))
        return {hex(58, 20, 25, 0.85), brandRed()};
    if (is("pomodoro") || is("action_items") || is("live_captions"))
        return {hex(6, 41, 53, 0.85), brandCyan()};
    // A kind that matches none of the names above gets this neutral grey, so a new kind still has
    // usable colours before it has its own entry.
    return {rgb(0.25, 0.25, 0.30, 0.75), rgb(0.70, 0.70, 0.75, 1.0)};
}

std::optional<QColor> parseHexColor(const QString& text)
{
    QStringView s = QStringView(text).trimmed();
    if (s.startsWith(u'#'))
        s = s.mid(1);
    // The length, counted after the "#", decides the layout: six characters leave alpha at 1,
    // eight carry it in the last two.
    if (s.size() != 6 && s.size() != 8)
        return std::nullopt;
    const bool eight = s.size() == 8;
    // A hexadecimal number from the start: optional 0x, then digits up to the first other character.
    QStringView digits = s;
    if (digits.size() >= 2 && digits[0] == u'0' && (digits[1] == u'x' || digits[1] == u'X'))
        digits = digits.mid(2);
    quint64 v = 0;
    int count = 0;
    for (QChar c : digits) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c.unicode() - u'0';
        else if (c >= u'a' && c <= u'f')
            d = c.unicode() - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            d = c.unicode() - u'A' + 10;
        else
            break;
        // Each digit shifts the earlier ones up by four bits. Eight digits fill 32 bits, which the
        // 64-bit value holds without overflow.
        v = v * 16 + quint64(d);
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    int r, g, b;
    double a = 1;
    // "FF800080" becomes 0xFF800080, so red is 255, green 128, blue 0 and alpha 128 / 255, about
    // 0.5. "FF8000" has no alpha byte, so its red sits at bit 16 instead of 24.
    if (eight) {
        r = int((v >> 24) & 0xff);
        g = int((v >> 16) & 0xff);
        b = int((v >> 8) & 0xff);
        a = double(v & 0xff) / 255.0;
    } else {
        r = int((v >> 16) & 0xff);
        g = int((v >> 8) & 0xff);
        b = int(v & 0xff);
    }
    return hex(r, g, b, a);
}

QColor effectiveBackground(const WidgetInfo& widget)
{
    // Two ways lead to the default: no text at all, or text that parseHexColor turns down.
    if (auto text = nonEmptySetting(widget, QStringLiteral("bg_color")))
        if (auto color = parseHexColor(*text))
            return *color;
    return widgetColors(widget.kind).bg;
}

QColor effectiveTextColor(const WidgetInfo& widget)
{
    if (auto text = nonEmptySetting(widget, QStringLiteral("text_color")))
        if (auto color = parseHexColor(*text))
            return *color;
    // The fallback is the same for all kinds; the fg colour of widgetColors plays no part here.
    return QColor::fromRgbF(1, 1, 1, 1);
}

double widgetFontScale(const WidgetInfo& widget)
{
    const auto text = widget.config ? widget.configString(QStringLiteral("font_scale")) : std::nullopt;
    if (!text)
        return 1.0;
    const auto value = platform::parseDouble(*text);
    if (!value)
        return 1.0;
    // NaN compares false with everything, so without its own test it would pass both limits and
    // reach the font size.
    if (std::isnan(*value) || *value < 0.5)
        return 0.5;
    if (*value > 2.0)
        return 2.0;
    return *value;
}

WidgetInfo withFontScaleAtMost(const WidgetInfo& widget, double most)
{
    // A scale that is already low enough keeps the widget as it is, so this function can lower a
    // scale but not raise one.
    if (widgetFontScale(widget) <= most)
        return widget;
    WidgetInfo lowered = widget;
    WidgetConfig config = widget.config.value_or(WidgetConfig{});
    // Settings are text, so the limit is written as text and widgetFontScale reads it back through
    // the same parser and limits. A limit below 0.5 therefore still ends up as 0.5.
    config[QStringLiteral("font_scale")] = JSONValue::string(QString::number(most));
    lowered.config = std::move(config);
    return lowered;
}

platform::Font fittedFont(const WidgetInfo& widget, const QString& text, double size, bool bold, double room,
                          double smallest)
{
    const platform::Font font = widgetTextFont(widget, size, bold);
    if (room <= 0 || text.isEmpty())
        return font;
    const double width = platform::TextLine(text, font, Qt::white).width();
    if (width <= room)
        return font;
    // widgetTextFont multiplies by the scale again, so sizes here are unscaled and the limit is
    // divided by it. With smallest 7 and scale 2 the floor is 3.5, which comes out as a size of 7.
    const double scale = widgetFontScale(widget);
    const double floor = smallest / scale;
    // Widths do not follow the size exactly (hinting): shrink again while the fitted text is still
    // a little wide, so a text that can be whole is not cut by the ellipsis.
    double fitted = std::max(size * room / width, floor);
    platform::Font result = widgetTextFont(widget, fitted, bold);
    // The first guess is proportional: size 20, room 150 and width 200 give 15. Each further pass
    // takes one percent extra off so that it makes progress, and four passes bound the number of
    // measurements. Text that is still too wide at the floor is left for the drawing function to
    // cut.
    for (int pass = 0; pass < 4 && fitted > floor; ++pass) {
        const double fittedWidth = platform::TextLine(text, result, Qt::white).width();
        if (fittedWidth <= room)
            break;
        fitted = std::max(fitted * room / fittedWidth * 0.99, floor);
        result = widgetTextFont(widget, fitted, bold);
    }
    return result;
}

void drawLineWithin(const QString& text, const platform::Font& font, const QColor& color, QPointF origin,
                    double room, platform::Canvas& ctx)
{
    if (text.isEmpty() || room <= 0)
        return;
    const platform::TextLine line(text, font, color);
    if (line.width() <= room) {
        ctx.drawTextLine(line, origin);
        return;
    }
    // When the room does not even allow a truncated line, nothing is drawn, so the text cannot run
    // over its neighbours.
    const auto truncated = line.truncated(room);
    if (truncated)
        ctx.drawTextLine(*truncated, origin);
}

platform::Font widgetTextFont(const WidgetInfo& widget, double baseSize, bool bold)
{
    static const QString helvetica = QStringLiteral("Helvetica");
    const auto family = nonEmptySetting(widget, QStringLiteral("font_family"));
    // Both branches are existing objects, so the reference copies nothing; family lives until the
    // end of the function and helvetica is static.
    const QString& name = family ? *family : helvetica;
    const double size = baseSize * widgetFontScale(widget);
    return bold ? platform::FontTable::boldFont(name, size) : platform::FontTable::font(name, size);
}

void drawWrappedText(const QString& text, const QRectF& rect, platform::Canvas& ctx,
                     const platform::Font& font, const QColor& color, int maxLines)
{
    if (maxLines <= 0 || text.isEmpty())
        return;
    const qsizetype length = text.size();
    struct Range
    {
        qsizetype start;
        qsizetype count;
    };
    std::vector<Range> lines;
    // The reservation is capped, so a huge maxLines does not allocate memory for lines the text
    // may not have.
    lines.reserve(size_t(std::min(maxLines, 64)));
    qsizetype start = 0;
    while (start < length && int(lines.size()) < maxLines) {
        const qsizetype count = platform::suggestLineBreak(text, font, start, rect.width());
        // A count of zero would leave start where it is and loop forever. Ending here leaves text
        // over, which the drawing loop below marks with an ellipsis.
        if (count < 1)
            break;
        lines.push_back({start, count});
        start += count;
    }
    if (lines.empty())
        return;

    const double lineHeight = std::ceil(font.ascent() + font.descent() + font.leading());
    double baseline = rect.bottom() - lineHeight; // maxY in y-up space
    for (size_t i = 0; i < lines.size(); ++i) {
        const Range& range = lines[i];
        platform::TextLine line;
        // The last line takes the whole remaining text, not just its own range, because truncated
        // needs something too wide in order to add the ellipsis.
        if (i + 1 == lines.size() && start < length) {
            platform::TextLine rest(text.mid(range.start), font, color);
            auto truncated = rest.truncated(rect.width());
            line = truncated ? std::move(*truncated) : std::move(rest);
        } else {
            // Trailing breaking spaces and line breaks are not drawn.
            QString part = text.mid(range.start, range.count);
            while (!part.isEmpty() &&
                   (part.back() == u'\n' || part.back() == u'\r' || part.back() == QChar(0x2029) ||
                    part.back() == QChar(0x85) || part.back() == u'\v'))
                part.chop(1);
            line = platform::TextLine(std::move(part), font, color);
        }
        ctx.drawTextLine(line, QPointF(rect.left(), baseline));
        // The check follows the drawing, so the first line appears even in a rect lower than one
        // line.
        baseline -= lineHeight;
        if (baseline < rect.top()) // minY in y-up space
            break;
    }
}

void drawSingleLineClamped(const QString& text, const QRectF& rect, platform::Canvas& ctx,
                           const platform::Font& font, const QColor& color)
{
    if (text.isEmpty())
        return;
    platform::TextLine line(text, font, color);
    // Centres the span from descent to ascent. With centre 20, ascent 12 and descent 4 the
    // baseline is 20 - 8 + 4 = 16, and the text covers 12 to 28.
    const double baselineY = rect.center().y() - (line.ascent() + line.descent()) / 2 + line.descent();
    const QPointF origin(rect.left(), baselineY);
    if (rect.width() >= line.opticalBounds().width()) {
        ctx.drawTextLine(line, origin);
        return;
    }
    auto truncated = line.truncated(rect.width());
    // Unlike drawLineWithin, this draws the full line when truncation gives no result.
    ctx.drawTextLine(truncated ? *truncated : line, origin);
}

QString stripFractionalSeconds(const QString& text)
{
    const qsizetype dot = text.indexOf(u'.');
    if (dot < 0)
        return text;
    qsizetype end = dot + 1;
    while (end < text.size()) {
        char32_t code = text[end].unicode();
        qsizetype width = 1;
        // A digit outside the basic plane takes two UTF-16 units. They are joined before the test
        // and skipped together, so the cut cannot fall inside a pair.
        if (QChar::isHighSurrogate(code) && end + 1 < text.size() && text[end + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text[end], text[end + 1]);
            width = 2;
        }
        if (!QChar::isNumber(code))
            break;
        end += width;
    }
    return text.left(dot) + text.mid(end);
}
