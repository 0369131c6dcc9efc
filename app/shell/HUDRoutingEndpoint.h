#pragma once

#include "PrivateWidgetRouting.h"

#include <QStringList>
#include <optional>

// Where each configuration's private widgets arrive until the on-screen HUD exists: it keeps
// the last delivery and logs it, and draws nothing. Main thread only.
class HUDRoutingEndpoint final : public PrivateWidgetRouting
{
public:
    void update(const std::vector<WidgetInfo>& privateWidgets, HudLayout layout) override;

    const std::vector<WidgetInfo>& lastPrivateWidgets() const { return m_lastPrivateWidgets; }
    std::optional<HudLayout> lastLayout() const { return m_lastLayout; }
    int updateCount() const { return m_updateCount; }

private:
    std::vector<WidgetInfo> m_lastPrivateWidgets;
    std::optional<HudLayout> m_lastLayout;
    int m_updateCount = 0;
};
