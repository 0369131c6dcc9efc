#include "HardStop.h"

#include "WidgetClock.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "graphics/Numbers.h"

#include <algorithm>
#include <cmath>

namespace {

// 2^63: the first double outside the signed 64-bit range.
constexpr double kInt64Limit = 9223372036854775808.0;

QColor remainingColor(std::optional<double> remaining)
{
    if (!remaining || *remaining >= 300)
        return QColor::fromRgbF(1, 1, 1, 1);
    if (*remaining < 0)
        return QColor::fromRgbF(1.0f, 0.3f, 0.3f, 1);
    if (*remaining < 60)
        return QColor::fromRgbF(1.0f, 0.55f, 0.4f, 1);
    return QColor::fromRgbF(1.0f, 0.85f, 0.4f, 1);
}

} // namespace

std::optional<QDateTime> parseLocalEndTime(const QString& text)
{
    const QStringList pieces = text.split(u':', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    const auto hour = platform::parseInt(pieces[0]);
    const auto minute = platform::parseInt(pieces[1]);
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59)
        return std::nullopt;
    const QDate today = widgetNow().toLocalTime().date();
    const QDateTime end(today, QTime(*hour, *minute), Qt::LocalTime);
    if (!end.isValid())
        return std::nullopt;
    return end;
}

QString formatRemaining(double seconds, const QString& pastLabel)
{
    if (seconds < 0)
        return pastLabel;
    if (std::isnan(seconds))
        return QStringLiteral("—");
    const double whole = std::floor(seconds);
    if (whole >= kInt64Limit)
        return QStringLiteral("∞");
    const qint64 s = qint64(whole);
    if (s >= 3600)
        return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
    if (s >= 60)
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1s").arg(s);
}

QString wholeNumberText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("0");
    const double whole = std::trunc(value);
    if (whole >= kInt64Limit)
        return QStringLiteral("∞");
    if (whole < -kInt64Limit)
        return QStringLiteral("-∞");
    return QString::number(qint64(whole));
}

void drawShadowedCard(const QRectF& rect, double radius, const QColor& background, platform::Canvas& ctx)
{
    ctx.saveGState();
    ctx.setShadow(QPointF(0, -2), 8, QColor::fromRgbF(0, 0, 0, 0.45f));
    ctx.setFillColor(background);
    ctx.fillRoundedRect(rect, radius);
    ctx.restoreGState();
}

double shiftButtonGap(double buttonSize)
{
    return std::max(4.0, 0.25 * buttonSize);
}

void drawHardStopShiftButton(const QString& glyph, const QRectF& rect, const QColor& accent,
                             platform::Canvas& ctx)
{
    QColor fill = accent;
    fill.setAlphaF(0.85f);
    ctx.setFillColor(fill);
    ctx.fillEllipse(rect);

    const double fontSize = 0.65 * rect.height();
    const platform::TextLine line(glyph, platform::FontTable::font(QStringLiteral("Helvetica-Bold"), fontSize),
                                  QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1));
    if (line.isEmpty())
        return;
    ctx.drawTextLine(line, QPointF(rect.center().x() - line.opticalBounds().width() / 2,
                                   rect.center().y() - 0.34 * fontSize));
}

void drawHardStop(const WidgetInfo& given, platform::Canvas& ctx, const QRectF& rect, bool interactive,
                  std::vector<HitRect>& hitRects)
{
    const WidgetInfo widget = withFontScaleAtMost(given, 1.0);
    const QString endText = widget.configString(QStringLiteral("end_time")).value_or(QString());
    const auto end = parseLocalEndTime(endText);
    std::optional<double> remaining; // none: no end time, which counts as +infinity
    if (end)
        remaining = double(widgetNow().msecsTo(*end)) / 1000.0;

    drawShadowedCard(rect, 12, effectiveBackground(widget), ctx);

    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom();
    const double H = rect.height();
    const QColor fg = widgetColors(widget.kind).fg;
    const double pad = std::max(0.12 * H, 8.0);
    const double titleSize = std::max(0.18 * H, 8.0);

    // The private HUD's card has −/+ buttons in its top-right corner: there the texts keep left of
    // them (shrinking when they must) and the big figure stays clear of the footnote.
    const double b = std::max(0.3 * H, 16.0);
    const QRectF plus(maxX - pad - b, maxY - pad - b, b, b);
    const QRectF minus(maxX - pad - 2 * b - shiftButtonGap(b), maxY - pad - b, b, b);
    const double room = minus.left() - 6 - (minX + pad);
    const double fullRoom = rect.width() - 2 * pad;
    const auto roomAt = [&](double top) {
        return interactive && room > 0 && top > minus.top() ? room : fullRoom;
    };
    const auto fitted = [&](const QString& text, double size, bool bold, double top) {
        return fittedFont(widget, text, size, bold, roomAt(top), 6);
    };

    const platform::Font titleFont = fitted(QStringLiteral("HARD STOP"), titleSize, true, maxY);
    drawLineWithin(QStringLiteral("HARD STOP"), titleFont, fg, QPointF(minX + pad, maxY - titleSize - 4),
                   roomAt(maxY), ctx);

    const double bigSize = std::max(0.42 * H, 16.0);
    const QString big = end ? formatRemaining(*remaining, QStringLiteral("ENDED")) : QStringLiteral("—");
    const double bigBaseline = rect.center().y() - 0.3 * bigSize;
    const platform::Font bigFont =
        fitted(big, bigSize, true, bigBaseline + widgetTextFont(widget, bigSize, true).ascent());

    const QString footnote = endText.isEmpty() ? QStringLiteral("set end_time in dashboard")
                                               : QStringLiteral("ends at ") + endText;
    const platform::Font footnoteFont = fittedFont(widget, footnote, std::max(0.18 * H, 8.0), false, fullRoom);
    const QPointF footnoteOrigin(minX + pad, minY + 0.5 * pad);
    double baseline = bigBaseline;
    if (interactive)
        baseline =
            std::max(baseline, footnoteOrigin.y() + footnoteFont.ascent() + std::abs(bigFont.descent()) + 2);
    drawLineWithin(big, bigFont, remainingColor(remaining), QPointF(minX + pad, baseline),
                   roomAt(baseline + bigFont.ascent()), ctx);
    drawLineWithin(footnote, footnoteFont, QColor::fromRgbF(1, 1, 1, 0.65f), footnoteOrigin, fullRoom, ctx);

    if (!interactive)
        return;
    drawHardStopShiftButton(QStringLiteral("−"), minus, fg, ctx);
    drawHardStopShiftButton(QStringLiteral("+"), plus, fg, ctx);
    hitRects.emplace_back(minus, widget.id, QStringLiteral("shift_end_time_minus"));
    hitRects.emplace_back(plus, widget.id, QStringLiteral("shift_end_time_plus"));
}
