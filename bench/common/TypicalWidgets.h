#pragma once

#include "WidgetModels.h"

#include <vector>

// Ten widgets as a meeting typically shows them, with live-looking settings (times relative to now).
std::vector<WidgetInfo> typicalWidgets();
