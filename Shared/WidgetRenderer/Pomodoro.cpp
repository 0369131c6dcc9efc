#include "Pomodoro.h"

#include "HardStop.h"
#include "WidgetClock.h"
#include "WidgetKinds.h"
#include "WidgetSettings.h"
#include "WidgetStyle.h"
#include "graphics/Numbers.h"

#include <cmath>

namespace {

enum class RunState { Running, Done, Ready };

struct Run
{
    double rawMinutes = 25;
    double total = 0;
    double remaining = 0;
    double progress = 0;
    RunState state = RunState::Running;
};

Run workOutRun(const WidgetInfo& widget)
{
    Run run;
    if (const auto text = widget.configString(QStringLiteral("duration_minutes")))
        run.rawMinutes = platform::parseDouble(*text).value_or(25);
    const double minutes = (std::isnan(run.rawMinutes) || run.rawMinutes < 0) ? 0 : run.rawMinutes;
    run.total = minutes * 60;

    double elapsed = 0;
    if (widget.updatedAt) {
        if (const auto start = widgetTimestamp(*widget.updatedAt))
            elapsed = std::max(0.0, double(start->msecsTo(widgetNow())) / 1000.0);
    }
    run.remaining = std::max(0.0, run.total - elapsed);
    bool ready = false;
    if (run.total > 0) {
        ready = elapsed > 2 * run.total;
        run.progress = ready ? 0 : std::min(elapsed / run.total, 1.0);
    }
    const bool done = run.remaining <= 0;
    run.state = ready ? RunState::Ready : done ? RunState::Done : RunState::Running;
    return run;
}

void drawCentredLabel(platform::Canvas& ctx, const QString& label, const platform::Font& font,
                      const QColor& color, const QRectF& box, double baselineY)
{
    const platform::TextLine line(label, font, color);
    if (line.isEmpty())
        return;
    ctx.drawTextLine(line, QPointF(box.center().x() - line.opticalBounds().width() / 2, baselineY));
}

} // namespace

void drawPomodoroButton(const QString& label, const QRectF& rect, const QColor& accent, platform::Canvas& ctx)
{
    ctx.setFillColor(accent);
    ctx.fillRoundedRect(rect, rect.height() / 2);
    const double fontSize = std::max(0.55 * rect.height(), 9.0);
    drawCentredLabel(ctx, label, platform::FontTable::font(QStringLiteral("Helvetica-Bold"), fontSize),
                     QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1), rect, rect.center().y() - 0.32 * fontSize);
}

void drawPomodoro(const WidgetInfo& given, platform::Canvas& ctx, const QRectF& rect, bool interactive,
                  std::vector<HitRect>& hitRects)
{
    const WidgetInfo widget = withFontScaleAtMost(given, 1.0);
    const Run run = workOutRun(widget);
    const bool running = run.state == RunState::Running;

    drawShadowedCard(rect, 12, effectiveBackground(widget), ctx);

    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom();
    const double W = rect.width(), H = rect.height();
    const QColor fg = widgetColors(widget.kind).fg;
    const double pad = std::max(0.12 * H, 8.0);
    const double titleSize = std::max(0.18 * H, 8.0);

    const QString header =
        run.state == RunState::Ready ? QStringLiteral("FOCUS · READY") : QStringLiteral("FOCUS");
    // On the HUD the duration chip and the restart button share the top edge with the title.
    const double b = std::max(0.3 * H, 16.0);
    const double chipH = std::max(0.22 * H, 16.0);
    const double chipW = std::max(2.6 * chipH, 48.0);
    const double chipRight = running ? maxX - pad - b - std::max(6.0, shiftButtonGap(b)) : maxX - pad;
    const QRectF chip(chipRight - chipW, maxY - pad - chipH, chipW, chipH);
    const double titleRoom = interactive ? chip.left() - 6 - (minX + pad) : W - 2 * pad;
    drawLineWithin(header, fittedFont(widget, header, titleSize, true, titleRoom), fg,
                   QPointF(minX + pad, maxY - titleSize - 4), titleRoom, ctx);

    const double bigSize = std::max(0.42 * H, 16.0);
    QString big;
    QColor bigColor = QColor::fromRgbF(1, 1, 1, 1);
    switch (run.state) {
    case RunState::Running:
        big = formatRemaining(run.remaining, QStringLiteral("DONE"));
        break;
    case RunState::Done:
        big = QStringLiteral("DONE");
        break;
    case RunState::Ready:
        big = formatRemaining(run.total, QStringLiteral("DONE"));
        bigColor = QColor::fromRgbF(1, 1, 1, 0.55f);
        break;
    }
    const platform::Font bigFont = fittedFont(widget, big, bigSize, true, W - 2 * pad);
    double bigBaseline = rect.center().y() - 0.3 * bigSize;
    // Figures that reach under the duration chip (a tall card at a large font scale) go below it.
    const double figuresTop = bigFont.metrics().capHeight();
    if (interactive &&
        minX + pad + platform::TextLine(big, bigFont, bigColor).opticalBounds().width() > chip.left() &&
        bigBaseline + figuresTop > chip.top())
        bigBaseline = chip.top() - figuresTop - 0.12 * bigFont.size(); // a gap that grows with the type
    drawLineWithin(big, bigFont, bigColor, QPointF(minX + pad, bigBaseline), W - 2 * pad, ctx);

    if (interactive) {
        ctx.setFillColor(QColor::fromRgbF(1, 1, 1, 0.1f));
        ctx.fillRoundedRect(chip, chipH / 2);
        QColor ring = fg;
        ring.setAlphaF(0.7f);
        ctx.setStrokeColor(ring);
        ctx.setLineWidth(1);
        ctx.strokeRoundedRect(chip, chipH / 2);
        const double labelSize = std::max(0.5 * chipH, 8.0);
        drawCentredLabel(ctx, wholeNumberText(run.rawMinutes) + QStringLiteral(" MIN"),
                         platform::FontTable::font(QStringLiteral("Helvetica-Bold"), labelSize),
                         QColor::fromRgbF(1, 1, 1, 1), chip, chip.center().y() - 0.32 * labelSize);
        hitRects.emplace_back(chip, widget.id, QStringLiteral("cycle_duration"));

        if (!running) {
            // START or RESTART takes the progress bar's place.
            const QRectF button(minX + pad, minY + 0.5 * pad, W - 2 * pad, std::max(0.26 * H, 14.0));
            drawPomodoroButton(run.state == RunState::Ready ? QStringLiteral("START")
                                                            : QStringLiteral("RESTART"),
                               button, fg, ctx);
            hitRects.emplace_back(button, widget.id, QStringLiteral("start_timer"));
            return;
        }
    }

    const double barH = std::max(0.05 * H, 2.0);
    ctx.setFillColor(QColor::fromRgbF(1, 1, 1, 0.2f));
    ctx.fillRect(QRectF(minX + pad, minY + 0.5 * pad, W - 2 * pad, barH));
    ctx.setFillColor(fg);
    ctx.fillRect(QRectF(minX + pad, minY + 0.5 * pad, run.progress * (W - 2 * pad), barH));

    if (interactive) {
        const QRectF circle(maxX - pad - b, maxY - pad - b, b, b);
        drawHardStopShiftButton(QStringLiteral("↻"), circle, fg, ctx);
        hitRects.emplace_back(circle, widget.id, QStringLiteral("start_timer"));
    }
}
