/*
 * Places widgets on a canvas and passes each to the routine for its kind. A list goes through a
 * filter for enabled widgets and a cap on their number; each one left then has its normalised
 * geometry turned into a rectangle, and its kind is looked up and dispatched inside a saved
 * graphics state. The shorter overloads funnel into the fullest drawWidget, so placement and state
 * handling exist once. The image variants wrap the bitmap in a canvas and join the same path.
 */
#include "WidgetRenderer.h"

#include <algorithm>

#include "WidgetKinds.h"
#include "graphics/Bitmap.h"
#include "graphics/PainterCanvas.h"

#include <algorithm>
#include <cmath>

namespace {

// Nothing marks a known kind that is deliberately not drawn here, while Generic catches the
// unknown ones. A new kind needs an entry here, a table row and a case in dispatch.
enum class Route {
    NameCard,
    SocialHandle,
    LocalTime,
    Weather,
    StockQuote,
    CompanyLogo,
    QRCode,
    Callout,
    CalendarPeek,
    QuestionQueue,
    HardStop,
    Pomodoro,
    Agenda,
    AiPrompt,
    Nothing,
    Generic
};

// The match is exact and case-sensitive, so "Weather" would get the generic card.
Route routeFor(const QString& kind)
{
    static const std::pair<const char*, Route> table[] = {
        {"name_card", Route::NameCard},
        {"social_handle", Route::SocialHandle},
        {"time", Route::LocalTime},
        {"weather", Route::Weather},
        {"stock_quote", Route::StockQuote},
        {"company_logo", Route::CompanyLogo},
        {"qr_code", Route::QRCode},
        {"callout", Route::Callout},
        {"calendar_peek", Route::CalendarPeek},
        {"question_queue", Route::QuestionQueue},
        {"hard_stop", Route::HardStop},
        {"pomodoro", Route::Pomodoro},
        {"agenda", Route::Agenda},
        {"ai_prompt", Route::AiPrompt},
        // These have windows of their own in the application.
        {"callout_composer", Route::Nothing},
        {"action_items", Route::Nothing},
        {"coach", Route::Nothing},
        {"live_captions", Route::Nothing},
    };
    for (const auto& [name, route] : table)
        if (kind == QLatin1String(name))
            return route;
    return Route::Generic;
}

// Only the hard stop, pomodoro, agenda and AI prompt routines receive the interactive flag and the
// hit rects; the others draw the same either way.
void dispatch(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& rect, bool interactive,
              std::vector<HitRect>& hitRects, const AIPromptState* aiState)
{
    switch (routeFor(widget.kind)) {
    case Route::NameCard:
        drawNameCard(widget, ctx, rect);
        break;
    case Route::SocialHandle:
        drawSocialHandle(widget, ctx, rect);
        break;
    case Route::LocalTime:
        drawLocalTime(widget, ctx, rect);
        break;
    case Route::Weather:
        drawWeather(widget, ctx, rect);
        break;
    case Route::StockQuote:
        drawStockQuote(widget, ctx, rect);
        break;
    case Route::CompanyLogo:
        drawCompanyLogo(widget, ctx, rect);
        break;
    case Route::QRCode:
        drawQRCode(widget, ctx, rect);
        break;
    case Route::Callout:
        drawCallout(widget, ctx, rect);
        break;
    case Route::CalendarPeek:
        drawCalendarPeek(widget, ctx, rect);
        break;
    case Route::QuestionQueue:
        drawQuestionQueue(widget, ctx, rect);
        break;
    case Route::HardStop:
        drawHardStop(widget, ctx, rect, interactive, hitRects);
        break;
    case Route::Pomodoro:
        drawPomodoro(widget, ctx, rect, interactive, hitRects);
        break;
    case Route::Agenda:
        drawAgenda(widget, ctx, rect, interactive, hitRects);
        break;
    case Route::AiPrompt:
        drawAiPrompt(widget, ctx, rect, interactive, hitRects, aiState);
        break;
    case Route::Nothing:
        break;
    case Route::Generic:
        drawGenericCard(widget, ctx, rect);
        break;
    }
}

} // namespace

std::optional<QRectF> widgetRect(const WidgetInfo& widget, const QRectF& bounds)
{
    const double W = bounds.width(), H = bounds.height();
    const double w = W * widget.size.width;
    const double h = H * widget.size.height;
    // Written as a negation so that a NaN size, for which every comparison is false, is rejected
    // as well.
    if (!(w > 4 && h > 4))
        return std::nullopt;
    const double x = bounds.left() + W * widget.position.x;
    // Flips y from the top to the bottom origin. In bounds of 1000 × 500 at the origin, position
    // (0.1, 0.2) and size (0.3, 0.4) give w 300, h 200, x 100 and y = 500 - 100 - 200 = 200.
    const double y = bounds.top() + H - H * widget.position.y - h; // bounds.top() is minY here
    // A position that is not a number (or overflows) cannot be placed anywhere.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h))
        return std::nullopt;
    return QRectF(x, y, w, h);
}

void drawWidget(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& bounds, bool interactive,
                std::vector<HitRect>& hitRects, const AIPromptState* aiState)
{
    const auto rect = widgetRect(widget, bounds);
    if (!rect)
        return;
    // Taken before the save, so that unwinding to this depth removes that save too.
    const int depth = ctx.gStateDepth();
    ctx.saveGState();
    dispatch(widget, ctx, *rect, interactive, hitRects, aiState);
    // Also undoes saves a routine left unbalanced.
    while (ctx.gStateDepth() > depth)
        ctx.restoreGState();
}

void drawWidget(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& bounds, bool interactive,
                std::vector<HitRect>& hitRects)
{
    drawWidget(widget, ctx, bounds, interactive, hitRects, nullptr);
}

void drawWidget(const WidgetInfo& widget, platform::Canvas& ctx, const QRectF& bounds)
{
    // The full variant needs a list to append to; nothing reads this one.
    std::vector<HitRect> discarded;
    drawWidget(widget, ctx, bounds, false, discarded, nullptr);
}

std::size_t limitDrawnWidgets(std::vector<WidgetInfo>& widgets)
{
    std::size_t kept = 0;
    // The count is captured by reference because remove_if may copy its predicate. Disabled
    // widgets stay and use up no place: of 40 enabled and 5 disabled ones, 8 are dropped and 37
    // remain.
    const auto end = std::remove_if(widgets.begin(), widgets.end(), [&kept](const WidgetInfo& widget) {
        if (!widget.enabled)
            return false;
        return ++kept > kMaximumDrawnWidgets;
    });
    // Counted before the erase, which invalidates the end iterator.
    const auto dropped = std::size_t(widgets.end() - end);
    widgets.erase(end, widgets.end());
    return dropped;
}

void drawWidgets(const std::vector<WidgetInfo>& widgets, platform::Canvas& ctx)
{
    const QRectF bounds = ctx.bounds();
    std::size_t drawn = 0;
    for (const WidgetInfo& widget : widgets) {
        if (!widget.enabled)
            continue;
        // The cap is applied here too, so it holds for lists that never went through
        // limitDrawnWidgets.
        if (++drawn > kMaximumDrawnWidgets)
            break;
        drawWidget(widget, ctx, bounds);
    }
}

void drawWidgets(const std::vector<WidgetInfo>& widgets, QImage& frame)
{
    // A null frame or one in another pixel format is left untouched.
    if (frame.isNull() || frame.format() != platform::kBitmapFormat)
        return;
    platform::PainterCanvas canvas(frame);
    drawWidgets(widgets, canvas);
}

QImage renderWidgets(const std::vector<WidgetInfo>& widgets, QSize size)
{
    QImage image = platform::makeBitmap(size);
    // If no bitmap could be made, the caller gets the null image back.
    if (!image.isNull())
        drawWidgets(widgets, image);
    return image;
}
