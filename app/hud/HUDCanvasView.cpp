#include "HUDCanvasView.h"

#include "WidgetStyle.h"

#include "BrandPalette.h"
#include "WidgetRenderer.h"
#include "core/Json.h"
#include "graphics/PainterCanvas.h"
#include "panels/WindowDrag.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

using namespace std::chrono_literals;

const QString HUDCanvasView::tooltipText = QStringLiteral(
    "Tip: if widget text looks backwards in your Zoom/Teams preview, untick \"Mirror my video\" in your "
    "video app's settings. Other participants always see widgets the right way; the mirror only flips your "
    "local self-view.");

HUDCanvasView::HUDCanvasView(QWidget* parent, platform::Clock& clock) : QWidget(parent), m_clock(clock)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setToolTip(tooltipText);
}

HUDCanvasView::~HUDCanvasView()
{
    m_redrawTimer.cancel();
}

void HUDCanvasView::refreshRedrawTimer()
{
    static const QStringList clockKinds{QStringLiteral("time"), QStringLiteral("hard_stop"),
                                        QStringLiteral("pomodoro"), QStringLiteral("agenda")};
    const bool wanted = std::any_of(widgets.begin(), widgets.end(),
                                    [](const WidgetInfo& w) { return clockKinds.contains(w.kind); });
    if (wanted && !m_redrawTimer.isValid()) {
        // The timer dies with this view (its context), so it never outlives it.
        m_redrawTimer = m_clock.scheduleRepeating(1s, this, [this] { update(); });
    } else if (!wanted && m_redrawTimer.isValid()) {
        m_redrawTimer.cancel();
        m_redrawTimer = {};
    }
}

QImage HUDCanvasView::render(QSizeF size, qreal dpr)
{
    QImage image(QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    m_lastHitRects.clear();
    if (image.isNull())
        return image;
    platform::PainterCanvas ctx(image);
    ctx.scale(dpr, dpr);
    if (layout.value == HudLayout::movable)
        drawDragHandle(ctx, size);
    const QRectF bounds(QPointF(0, 0), size);
    const bool interactive = forceInteractive || layout.value == HudLayout::movable;
    for (const WidgetInfo& widget : arrangedWidgets(size)) {
        if (isColumn())
            drawWidget(widget, ctx, bounds, interactive, m_lastHitRects);
        else
            drawWidget(widget, ctx, bounds); // free placement collects nothing for tapping
    }
    return image;
}

std::vector<WidgetInfo> HUDCanvasView::arrangedWidgets(QSizeF size) const
{
    if (isColumn())
        return column(size, topInset());
    std::vector<WidgetInfo> placed;
    for (const WidgetInfo& widget : widgets)
        if (widget.enabled)
            placed.push_back(applyOverrides(widget));
    return placed;
}

std::vector<WidgetInfo> HUDCanvasView::column(QSizeF size, double topInset) const
{
    std::vector<WidgetInfo> placed;
    const double w = size.width();
    const double h = size.height();
    if (w - 24 <= 0 || h <= 0)
        return placed;
    double y = topInset + 12;
    for (const WidgetInfo& widget : widgets) {
        if (!widget.enabled)
            continue;
        // A card's text follows its height: larger type makes the card taller.
        double height = std::max(widget.size.height * h, 60.0) * std::max(widgetFontScale(widget), 1.0);
        height = std::min(height, h - y - 12);
        if (height < 48)
            break;
        WidgetInfo one = applyOverrides(widget);
        one.position = {12 / w, y / h};
        one.size = {(w - 24) / w, height / h};
        placed.push_back(std::move(one));
        y += height + 8;
        if (y >= h - 12)
            break;
    }
    return placed;
}

QRegion HUDCanvasView::coveredRegion(QSizeF size) const
{
    QRegion region;
    const QRectF bounds(QPointF(0, 0), size);
    for (const WidgetInfo& widget : arrangedWidgets(size))
        if (const std::optional<QRectF> r = widgetRect(widget, bounds))
            region +=
                QRectF(r->x(), size.height() - r->y() - r->height(), r->width(), r->height()).toAlignedRect();
    return region;
}

void HUDCanvasView::drawDragHandle(platform::Canvas& ctx, QSizeF size)
{
    QPainterPath handle;
    handle.addRoundedRect(QRectF(size.width() / 2 - 20, size.height() - 10, 40, 4), 2, 2);
    QColor colour = BrandPalette::brandWhite();
    colour.setAlphaF(0.45f);
    ctx.setFillColor(colour);
    ctx.fillPath(handle);
}

void HUDCanvasView::paintEvent(QPaintEvent*)
{
    const QImage image = render(QSizeF(size()), devicePixelRatioF());
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    QImage shown = image;
    shown.setDevicePixelRatio(devicePixelRatioF());
    painter.drawImage(QPointF(0, 0), shown);
}

bool HUDCanvasView::tap(QPointF point)
{
    for (const HitRect& hit : m_lastHitRects) {
        if (hit.rect.contains(point)) {
            handleAction(hit.action, hit.widgetID);
            return true;
        }
    }
    return false;
}

void HUDCanvasView::mousePressEvent(QMouseEvent* event)
{
    if (layout.value != HudLayout::movable && !forceInteractive) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The renderer's targets live in a bottom-left space.
    const QPointF local = event->position();
    if (tap(QPointF(local.x(), height() - local.y())))
        return;
    if (!forceInteractive)
        platform::panels::WindowDrag::begin(window(), event->globalPosition().toPoint());
}

void HUDCanvasView::handleAction(const QString& action, const QString& widgetID)
{
    if (action == QLatin1String("start_timer")) {
        m_startedAtOverrides.insert(widgetID, m_clock.now());
        update();
    } else if (action == QLatin1String("cycle_duration")) {
        const double current = m_durationOverrides.contains(widgetID) ? m_durationOverrides.value(widgetID)
                                                                      : widgetDurationMinutes(widgetID);
        m_durationOverrides.insert(widgetID, nextDuration(current));
        m_startedAtOverrides.insert(widgetID, m_clock.now());
        update();
    } else if (action == QLatin1String("shift_end_time_minus")) {
        shiftEndTime(widgetID, -15);
    } else if (action == QLatin1String("shift_end_time_plus")) {
        shiftEndTime(widgetID, 15);
    }
}

double HUDCanvasView::nextDuration(double current)
{
    for (size_t i = 0; i < pomodoroPresets.size(); ++i)
        if (pomodoroPresets[i] == current)
            return pomodoroPresets[(i + 1) % pomodoroPresets.size()];
    for (double preset : pomodoroPresets)
        if (preset > current)
            return preset;
    return pomodoroPresets.front();
}

double HUDCanvasView::durationMinutes(const WidgetInfo& widget)
{
    const QString text =
        widget.configString(QStringLiteral("duration_minutes")).value_or(QStringLiteral("25"));
    // The whole text must be a number; leading white space is not.
    if (text.isEmpty() || text.front().isSpace() || text.back().isSpace())
        return 25;
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value) ? value : 25;
}

const WidgetInfo* HUDCanvasView::findWidget(const QString& id) const
{
    for (const WidgetInfo& widget : widgets)
        if (widget.id == id)
            return &widget;
    return nullptr;
}

double HUDCanvasView::widgetDurationMinutes(const QString& id) const
{
    const WidgetInfo* widget = findWidget(id);
    return widget ? durationMinutes(*widget) : 25;
}

std::optional<QString> HUDCanvasView::widgetEndTime(const QString& id) const
{
    const WidgetInfo* widget = findWidget(id);
    return widget ? widget->configString(QStringLiteral("end_time")) : std::nullopt;
}

std::optional<std::pair<int, int>> HUDCanvasView::parseEndTimeHM(const QString& text)
{
    const QStringList pieces = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    bool okHour = false;
    bool okMinute = false;
    const int hour = pieces[0].toInt(&okHour, 10);
    const int minute = pieces[1].toInt(&okMinute, 10);
    if (!okHour || !okMinute || hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return std::nullopt;
    return std::pair{hour, minute};
}

std::optional<QString> HUDCanvasView::shiftedEndTime(const QString& base, int minutes)
{
    const auto hm = parseEndTimeHM(base);
    if (!hm)
        return std::nullopt;
    const int t = std::clamp(hm->first * 60 + hm->second + minutes, 0, 1439);
    return QString::asprintf("%02d:%02d", t / 60, t % 60);
}

void HUDCanvasView::shiftEndTime(const QString& id, int minutes)
{
    const QString base = m_endTimeOverrides.contains(id)
                             ? m_endTimeOverrides.value(id)
                             : widgetEndTime(id).value_or(QStringLiteral("15:00"));
    const std::optional<QString> shifted = shiftedEndTime(base, minutes);
    if (!shifted)
        return;
    m_endTimeOverrides.insert(id, *shifted);
    update();
}

WidgetInfo HUDCanvasView::applyOverrides(const WidgetInfo& widget) const
{
    const auto started = m_startedAtOverrides.constFind(widget.id);
    const auto duration = m_durationOverrides.constFind(widget.id);
    const auto endTime = m_endTimeOverrides.constFind(widget.id);
    const bool hasStart = started != m_startedAtOverrides.constEnd();
    const bool hasDuration = duration != m_durationOverrides.constEnd();
    const bool hasEnd = endTime != m_endTimeOverrides.constEnd();
    if (!hasStart && !hasDuration && !hasEnd)
        return widget;
    WidgetInfo copy = widget;
    if (hasStart)
        copy.updatedAt = platform::isoDateString(*started);
    WidgetConfig config = widget.config.value_or(WidgetConfig{});
    if (hasDuration)
        config.insert(QStringLiteral("duration_minutes"),
                      JSONValue::string(QString::number(qint64(*duration))));
    if (hasEnd)
        config.insert(QStringLiteral("end_time"), JSONValue::string(*endTime));
    copy.config = config;
    return copy;
}
