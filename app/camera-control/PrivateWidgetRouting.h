#pragma once

#include "WidgetModels.h"

#include <vector>

// The receiver of each configuration's private widgets: the on-screen HUD controller implements
// it. Called on the main thread for every configuration that is published, also with an empty
// list, so the HUD closes what is no longer configured.
class PrivateWidgetRouting
{
public:
    virtual ~PrivateWidgetRouting() = default;
    virtual void update(const std::vector<WidgetInfo>& privateWidgets, HudLayout layout) = 0;
};
