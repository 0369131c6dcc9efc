#pragma once

#include "WidgetModels.h"

#include <QImage>
#include <functional>
#include <vector>

// Draws the enabled widgets of a tick into a composed camera frame (32BGRA, top-left origin in
// memory). Streams use the shared widget renderer; tests and benchmarks may swap it.
using WidgetComposer = std::function<void(QImage& frame, const std::vector<WidgetInfo>& widgets)>;
