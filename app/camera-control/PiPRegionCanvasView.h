#pragma once

#include "screen/RegionScreenshot.h"

// The region picker's full-screen surface: the screen dimmed, the dragged selection clear with
// its size above it. Letting go of a selection of at least 100 × 60, or Return, confirms; Escape
// cancels. The selection is not clamped to the view.
class PiPRegionCanvasView : public platform::RegionSelectionView
{
    Q_OBJECT
public:
    static constexpr double minWidth = 100;
    static constexpr double minHeight = 60;

    explicit PiPRegionCanvasView(QWidget* parent = nullptr);
};
