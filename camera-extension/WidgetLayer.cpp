#include "WidgetLayer.h"

#include "WidgetRenderer.h"
#include "imageops/ImageOps.h"

#include <algorithm>
#include <cstring>

namespace {

// Runs closer than this are blended as one: a few transparent pixels cost less than a new run.
constexpr int kRunGap = 16;
// As many equal pixels side by side (a card's body) are kept once: blending them reads no source.
constexpr int kSolidRun = 32;

} // namespace

qint64 WidgetLayer::contentTick(const WidgetInfo& widget, qint64 nowMs)
{
    // Clock widgets show hours and minutes; countdowns and progress whole seconds; the prompt's
    // caret blinks every half second.
    qint64 step = 0;
    if (widget.kind == QLatin1String("time"))
        step = 60'000;
    else if (widget.kind == QLatin1String("pomodoro") || widget.kind == QLatin1String("agenda") ||
             widget.kind == QLatin1String("hard_stop") || widget.kind == QLatin1String("calendar_peek"))
        step = 1000;
    else if (widget.kind == QLatin1String("ai_prompt"))
        step = 500;
    if (step == 0)
        return 0;
    // Countdowns round down what is left, counters what has passed: one changes right after a
    // whole step, the other on it. The instant on the step is a tick of its own, so both hold
    // still within a tick.
    const qint64 whole = nowMs >= 0 ? nowMs / step : -((-nowMs + step - 1) / step);
    return 2 * whole + (nowMs - whole * step != 0 ? 1 : 0);
}

void WidgetLayer::compose(QImage& frame, const std::vector<WidgetInfo>& widgets, qint64 nowMs)
{
    if (frame.isNull() || frame.format() != QImage::Format_ARGB32_Premultiplied)
        return;
    prepare(frame.size(), widgets, nowMs);
    blendRows(frame, 0, frame.height());
}

void WidgetLayer::prepare(QSize size, const std::vector<WidgetInfo>& widgets, qint64 nowMs)
{
    std::vector<qint64> ticks;
    ticks.reserve(widgets.size());
    for (const WidgetInfo& w : widgets)
        ticks.push_back(contentTick(w, nowMs));
    if (m_layer.size() != size || ticks != m_ticks || widgets != m_widgets) {
        m_widgets = widgets;
        m_ticks = std::move(ticks);
        redraw(size);
    }
}

void WidgetLayer::blendRows(QImage& frame, int first, int last) const
{
    if (frame.isNull() || frame.format() != QImage::Format_ARGB32_Premultiplied ||
        frame.size() != m_layer.size())
        return;
    first = std::max(first, 0);
    last = std::min(last, frame.height());
    if (first >= last)
        return;
    const platform::ImageView target = platform::ImageView::of(frame);
    const auto* packed = reinterpret_cast<const uchar*>(m_packed.data());
    for (size_t i = m_rowRuns[size_t(first)]; i < m_rowRuns[size_t(last)]; ++i) {
        const Run& run = m_runs[i];
        if (run.solid)
            platform::ImageOps::sourceOverColor(packed + run.packed * 4, target.row(run.y) + run.x0 * 4,
                                                run.x1 - run.x0);
        else
            platform::ImageOps::sourceOver(packed + run.packed * 4, target.row(run.y) + run.x0 * 4,
                                           run.x1 - run.x0);
    }
}

void WidgetLayer::redraw(QSize size)
{
    ++m_redraws;
    if (m_layer.size() != size)
        m_layer = QImage(size, QImage::Format_ARGB32_Premultiplied);
    m_runs.clear();
    m_packed.clear();
    m_rowRuns.assign(size_t(std::max(size.height(), 0)) + 1, 0);
    if (m_layer.isNull())
        return;
    m_layer.fill(Qt::transparent);
    drawWidgets(m_widgets, m_layer);
    // Transparent pixels (all zero when premultiplied) leave the frame as it is.
    for (int y = 0; y < m_layer.height(); ++y) {
        m_rowRuns[size_t(y)] = m_runs.size();
        const auto* row = reinterpret_cast<const quint32*>(m_layer.constScanLine(y));
        int x = 0;
        const int w = m_layer.width();
        while (x < w) {
            while (x < w && row[x] == 0)
                ++x;
            if (x == w)
                break;
            const int start = x;
            int end = x;
            while (x < w) {
                if (row[x] != 0) {
                    end = ++x;
                    continue;
                }
                int gap = x;
                while (gap < w && row[gap] == 0 && gap - end < kRunGap)
                    ++gap;
                if (gap == w || row[gap] == 0)
                    break;
                x = gap;
            }
            addRuns(y, row, start, end);
            x = std::max(x, end);
        }
    }
    m_rowRuns[size_t(m_layer.height())] = m_runs.size();
}

// Pixels start ... end - 1 of row y: long stretches of one pixel as solid runs, the rest packed.
void WidgetLayer::addRuns(int y, const quint32* row, int start, int end)
{
    int packedFrom = start;
    auto addPacked = [&](int to) {
        if (packedFrom < to) {
            m_runs.push_back({y, packedFrom, to, m_packed.size(), false});
            m_packed.insert(m_packed.end(), row + packedFrom, row + to);
        }
    };
    for (int x = start; x < end;) {
        int same = x + 1;
        while (same < end && row[same] == row[x])
            ++same;
        if (same - x >= kSolidRun) {
            addPacked(x);
            if (row[x] != 0) {
                m_runs.push_back({y, x, same, m_packed.size(), true});
                m_packed.push_back(row[x]);
            }
            packedFrom = same;
        }
        x = same;
    }
    addPacked(end);
}
