#pragma once

#include "WidgetModels.h"

#include <QImage>
#include <functional>
#include <vector>

// Draws the enabled widgets of a tick into a composed camera frame (32BGRA, top-left origin in
// memory). The shared widget renderer provides it; without one, frames carry no widgets.
using WidgetComposer = std::function<void(QImage& frame, const std::vector<WidgetInfo>& widgets)>;
