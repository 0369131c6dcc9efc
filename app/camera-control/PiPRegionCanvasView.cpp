/*
 * Sets up the region selection view with its smallest accepted size and its hint text.
 */
#include "PiPRegionCanvasView.h"

PiPRegionCanvasView::PiPRegionCanvasView(QWidget* parent)
    : platform::RegionSelectionView(QSizeF(minWidth, minHeight),
                                    QStringLiteral("Click and drag to select a region · ESC to cancel"),
                                    false, parent)
{
}
