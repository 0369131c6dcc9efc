#pragma once

#include "WidgetModels.h"

#include <QImage>
#include <vector>

// The enabled widgets of the camera frames, drawn once into a transparent layer and blended over
// every frame. The layer is drawn again only when the widgets, the frame size or what a widget
// shows at the current time may have changed (a clock each minute, a countdown each second), so
// a frame costs one blend of the covered pixels instead of painting every widget.
class WidgetLayer
{
public:
    // Draws widgets over frame (ARGB32 premultiplied) as drawWidgets(widgets, frame) would, at
    // the widgets' clock time nowMs (milliseconds since the epoch).
    void compose(QImage& frame, const std::vector<WidgetInfo>& widgets, qint64 nowMs);
    // The same in two steps, so that a frame can take the layer row by row while it is still
    // being composed: prepare() draws the layer again when needed, blendRows() blends it over
    // rows first ... last - 1 of a frame of that size.
    void prepare(QSize size, const std::vector<WidgetInfo>& widgets, qint64 nowMs);
    void blendRows(QImage& frame, int first, int last) const;
    // How often the layer was drawn (tests and benchmarks).
    int redraws() const { return m_redraws; }

    // Changes whenever a widget of this kind may look different at nowMs: always 0 for kinds
    // that do not read the clock. Progress bars move a fraction of a pixel per second and are
    // drawn at the second.
    static qint64 contentTick(const WidgetInfo& widget, qint64 nowMs);

private:
    struct Run
    {
        int y;
        int x0;
        int x1;
        size_t packed; // where its pixels start in m_packed
        bool solid;    // one pixel repeated: m_packed holds it once
    };
    void redraw(QSize size);
    void addRuns(int y, const quint32* row, int start, int end);

    QImage m_layer;
    std::vector<WidgetInfo> m_widgets;
    std::vector<qint64> m_ticks;
    std::vector<Run> m_runs;       // the layer's pixels that are not fully transparent, row by row
    std::vector<size_t> m_rowRuns; // the first run of each row, and one past the last
    // The runs' pixels one after another (a solid run's pixel once): the blend reads them as one
    // stream, which the cache fetches ahead, instead of a few short pieces of every row that each
    // start with a miss.
    std::vector<quint32> m_packed;
    int m_redraws = 0;
};
