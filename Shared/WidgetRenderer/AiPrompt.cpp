/*
 * Draws the AI prompt card: header, input box, send button and answer. The geometry comes from
 * layoutFor, which both the drawing and aiPromptResponseBodyRect use, so a host that draws the
 * answer itself gets the same rectangle as long as it passes the same flags and font scale. Y
 * grows upward, so a rectangle's bottom() is its visual upper edge. Hit areas are added only for
 * an interactive card.
 */
#include "AiPrompt.h"

#include "HardStop.h"
#include "WidgetClock.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"

#include <cmath>

namespace {

// The card's boxes in the canvas's y-up space. The first two are filled in for a non-interactive
// card as well, but are meaningful only when it is interactive.
struct Layout
{
    QRectF inputBox;
    QRectF sendButton;
    QRectF responseArea;
};

// The input's text rectangle holds three lines of the input font: 48 pixels at scale 1, more at a
// larger scale, so the placeholder is not cut while the card has room below it.
double inputGrowth(double fontScale)
{
    // A scale of 1.5 adds 24, making the input box 80 high instead of 56; a scale below 1 adds
    // nothing, so the box never shrinks.
    return 48 * (std::max(fontScale, 1.0) - 1);
}

// Offsets are taken down from the card's upper edge, so extra card height goes to the response
// area. An embedded card has no header and moves everything up by 36.
Layout layoutFor(const QRectF& rect, bool interactive, bool embedded, double fontScale)
{
    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom();
    const double W = rect.width();
    const double grown = interactive ? inputGrowth(fontScale) : 0;
    // The growth lowers the box's lower edge and is also added to its height, so its upper edge
    // stays put; the send button moves down by the same amount and keeps its gap of 8 under the
    // box.
    const double inputY = maxY - (embedded ? 68 : 104) - grown;
    const double sendY = maxY - (embedded ? 104 : 140) - grown;
    const double top = interactive ? maxY - (embedded ? 104 : 140) - grown : maxY - (embedded ? 0 : 36);
    const double bottom = minY + (embedded ? 12 : 26);
    // The area ends 12 below the send button, or below the header when there is no input. An
    // interactive, non-embedded card of height 300 at scale 1 has top 160 and bottom 26, which
    // leaves 122; a card too low gets height 0 rather than a negative one.
    return {QRectF(minX + 12, inputY, W - 24, 56 + grown), QRectF(maxX - 108, sendY, 96, 28),
            QRectF(minX + 12, bottom, W - 24, std::max(0.0, top - 12 - bottom))};
}

// The answer text's rectangle: the response area without the 15 pixels under its top that hold the label.
QRectF answerRect(const QRectF& area)
{
    return QRectF(area.left(), area.top(), area.width(), std::max(0.0, area.bottom() - 11 - 4 - area.top()));
}

void drawLine(platform::Canvas& ctx, const QString& text, const platform::Font& font, const QColor& color,
              QPointF origin)
{
    if (!text.isEmpty())
        ctx.drawTextLine(platform::TextLine(text, font, color), origin);
}

constexpr qsizetype kLayoutWindow = 4096;

// Characters that may end a wrapped line; drawBoxText strips them so that they are not drawn as
// glyphs.
bool isLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar(0x2029) || c == QChar(0x2028) || c == QChar(0x85) ||
           c == u'\v';
}

// Text wrapped at the rectangle's width from its top; lines that do not fit in its height are not drawn.
void drawBoxText(const QString& text, const QRectF& rect, platform::Canvas& ctx, const platform::Font& font,
                 const QColor& color)
{
    // The negated comparisons also turn away not-a-number sizes.
    if (text.isEmpty() || !(rect.width() > 0) || !(rect.height() > 0))
        return;
    const double lineHeight = font.ascent() + font.descent() + font.leading();
    double top = rect.bottom(); // maxY in y-up space
    qsizetype start = 0;
    while (start < text.size()) {
        // A line is drawn only if its descent also fits. With ascent 12, descent 3 and leading 1,
        // a box 48 high starting at 0 has baselines at 36, 20 and 4; the next would be at -12, so
        // three lines are drawn.
        const double baseline = top - font.ascent();
        if (baseline - font.descent() < rect.top())
            break;
        // No line in a card holds thousands of characters: lay out a bounded window, not the whole rest.
        const qsizetype count =
            platform::suggestLineBreak(text.mid(start, kLayoutWindow), font, 0, rect.width());
        // A break that takes no characters would leave start where it is and loop forever.
        if (count < 1)
            break;
        // Only the drawn copy loses its line breaks; start still advances by the full count, so
        // they are consumed. A blank line becomes an empty part, which draws nothing but still
        // takes up its height.
        QString part = text.mid(start, count);
        while (!part.isEmpty() && isLineBreak(part.back()))
            part.chop(1);
        drawLine(ctx, part, font, color, QPointF(rect.left(), baseline));
        start += count;
        top -= lineHeight;
    }
}

struct Answer
{
    QString text;
    QColor color;
};

// Picks the text and colour for the response body. A null state means no assistant is attached and
// gives the settings hint. The visitor needs one overload per alternative, so a new response state
// does not compile until it is handled here.
Answer answerFor(const AIPromptState* state)
{
    const QColor white = QColor::fromRgbF(1, 1, 1, 1);
    const QColor dim = QColor::fromRgbF(1, 1, 1, 0.55f);
    if (!state)
        return {QStringLiteral("Configure provider and key in Settings (Ctrl+,)."), dim};
    struct Visitor
    {
        QColor white, dim;
        Answer operator()(const AIResponseState::Response& r) const { return {r.text, white}; }
        Answer operator()(const AIResponseState::Error& e) const
        {
            return {QStringLiteral("Error: ") + e.message, QColor::fromRgbF(1.0f, 0.5f, 0.5f, 1)};
        }
        Answer operator()(const AIResponseState::Idle&) const
        {
            return {QStringLiteral("Send a prompt to see a response here."), dim};
        }
        Answer operator()(const AIResponseState::Sending&) const
        {
            return {QStringLiteral("Thinking…"), white};
        }
    };
    return std::visit(Visitor{white, dim}, state->response.value);
}

} // namespace

QRectF aiPromptResponseBodyRect(const QRectF& rect, bool interactive, bool embedded, double fontScale)
{
    // The limit of 16 must stay equal to the one in drawAiPrompt, or a host would place its view
    // where the card shows no label. An area 122 high gives an answer rectangle 107 high.
    const QRectF area = layoutFor(rect, interactive, embedded, fontScale).responseArea;
    if (!(area.height() > 16))
        return QRectF(0, 0, 0, 0);
    return answerRect(area);
}

QString shortModelLabel(const QString& model)
{
    if (model.isEmpty())
        return {};
    // Empty pieces are skipped before counting, so "a--b" has two and comes back unchanged, while
    // "a--b-c" has three and becomes "b-c".
    const QStringList pieces = model.split(u'-', Qt::SkipEmptyParts);
    if (pieces.size() > 2)
        return pieces.mid(1).join(u'-');
    return model;
}

void drawAiPrompt(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect, bool interactive,
                  std::vector<HitRect>& hitRects, const AIPromptState* aiState)
{
    // Without a state the card counts as standalone and gets its header, handle and corner grip.
    const bool embedded = aiState && aiState->embedded;
    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom();
    const double W = rect.width();
    const QColor fg = widgetColors(widget.kind).fg;
    const Layout layout = layoutFor(rect, interactive, embedded, widgetFontScale(widget));

    drawShadowedCard(rect, 12, effectiveBackground(widget), ctx);

    if (!embedded) {
        ctx.setFillColor(QColor::fromRgbF(1, 1, 1, 0.45f));
        ctx.fillRoundedRect(QRectF(rect.center().x() - 18, maxY - 10, 36, 4), 2);
        QString header;
        // An override replaces the whole header, even when it is empty, in which case drawLine
        // draws nothing.
        if (aiState && aiState->headerOverride) {
            header = *aiState->headerOverride;
        } else {
            const QString provider =
                widget.configString(QStringLiteral("provider")).value_or(QStringLiteral("anthropic"));
            const QString model = widget.configString(QStringLiteral("model")).value_or(QString());
            header = QStringLiteral("AI · ") + provider.toUpper() + u' ' + shortModelLabel(model);
        }
        drawLine(ctx, header, widgetTextFont(widget, 12, true), fg, QPointF(minX + 12, maxY - 28));
    }

    if (interactive) {
        const bool focused = aiState && aiState->isFocused;
        const QPainterPath box = platform::Canvas::roundedRectPath(layout.inputBox, 8);
        ctx.setFillColor(QColor::fromRgbF(1, 1, 1, 0.1f));
        ctx.fillPath(box);
        if (focused) {
            ctx.setStrokeColor(fg);
            ctx.setLineWidth(1.5);
            ctx.strokePath(box);
        }
        const QRectF textRect(minX + 20, layout.inputBox.top() + 4, W - 40, layout.inputBox.height() - 8);
        const platform::Font inputFont = widgetTextFont(widget, 13, false);
        // Half a second on, half a second off, in step with the wall clock.
        const bool caretOn = (widgetNow().toMSecsSinceEpoch() / 500) % 2 == 0;
        const QString input = aiState ? aiState->inputBuffer : QString();
        const QColor placeholder = QColor::fromRgbF(1, 1, 1, 0.35f);
        // With text present the caret is a character appended to it, so it wraps along with the
        // last line. The placeholder cannot carry it that way, so a focused empty box draws a
        // separate bar instead.
        if (!input.isEmpty()) {
            drawBoxText(focused && caretOn ? input + QStringLiteral("▍") : input, textRect, ctx, inputFont,
                        QColor::fromRgbF(1, 1, 1, 1));
        } else if (!focused) {
            drawBoxText(QStringLiteral("Click to focus, then type a prompt…"), textRect, ctx, inputFont,
                        placeholder);
        } else {
            // Shifted right by 8 to leave room for the bar caret drawn at the left edge.
            drawBoxText(QStringLiteral("Type your prompt — Enter to send, Shift+Enter for newline"),
                        QRectF(textRect.left() + 8, textRect.top(), std::max(0.0, textRect.width() - 8),
                               textRect.height()),
                        ctx, inputFont, placeholder);
            if (caretOn) {
                ctx.setFillColor(QColor::fromRgbF(1, 1, 1, 1));
                // In y-up space this is the upper left of the text rectangle, beside the
                // placeholder's first line.
                ctx.fillRect(QRectF(textRect.left() + 1, textRect.bottom() - 14, 2, 13));
            }
        }
        // The whole box takes the click, not just the inset text rectangle.
        hitRects.emplace_back(layout.inputBox, widget.id, QStringLiteral("focus_input"));

        const QRectF& send = layout.sendButton;
        ctx.setFillColor(fg);
        ctx.fillRoundedRect(send, 14);
        // The hint is right-aligned by its measured width and ends 8 before the button.
        if (aiState && aiState->hasHistory) {
            const platform::TextLine hint(QStringLiteral("Ctrl+K clears history"),
                                          platform::FontTable::font(QStringLiteral("Helvetica"), 11),
                                          QColor::fromRgbF(1, 1, 1, 0.55f));
            ctx.drawTextLine(
                hint, QPointF(send.left() - 8 - hint.opticalBounds().width(), send.center().y() - 3.52));
        }
        const platform::TextLine label(QStringLiteral("SEND ⏎"),
                                       platform::FontTable::font(QStringLiteral("Helvetica-Bold"), 12),
                                       QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1));
        // Centred by measured width. The baseline sits 0.32 of the font size below the middle,
        // 3.84 for size 12 and 3.52 for the hint's size 11, so both texts look vertically centred;
        // change the offset together with the size.
        ctx.drawTextLine(
            label, QPointF(send.center().x() - label.opticalBounds().width() / 2, send.center().y() - 3.84));
        hitRects.emplace_back(send, widget.id, QStringLiteral("send_prompt"));
    }

    const QRectF& area = layout.responseArea;
    if (area.height() > 16) {
        drawLine(ctx, QStringLiteral("RESPONSE"), widgetTextFont(widget, 11, true),
                 QColor::fromRgbF(1, 1, 1, 0.55f), QPointF(area.left(), area.bottom() - 11));
        // When the host draws the body, the label above still appears and only the answer text is
        // left out.
        if (!(aiState && aiState->responseBodyHandledExternally)) {
            const Answer answer = answerFor(aiState);
            drawBoxText(answer.text, answerRect(area), ctx, widgetTextFont(widget, 13, false), answer.color);
        }
    }

    if (!embedded) {
        ctx.setStrokeColor(QColor::fromRgbF(1, 1, 1, 0.55f));
        ctx.setLineWidth(1.25);
        ctx.setLineCap(platform::LineCap::Round);
        QPainterPath grip;
        // Four parallel diagonals in the visual lower right corner, each joining a point d above
        // the corner to a point d left of it.
        for (const double d : {2.0, 6.0, 10.0, 14.0}) {
            grip.moveTo(maxX - 4, minY + 4 + d);
            grip.lineTo(maxX - 4 - d, minY + 4);
        }
        ctx.strokePath(grip);
        // The state is not saved around this block, so the cap is put back by hand for whatever is
        // drawn next.
        ctx.setLineCap(platform::LineCap::Butt);
    }
}
