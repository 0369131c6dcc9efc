#include "HUDRoutingEndpoint.h"

#include "core/Logger.h"

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
}

void HUDRoutingEndpoint::update(const std::vector<WidgetInfo>& privateWidgets, HudLayout layout)
{
    m_lastPrivateWidgets = privateWidgets;
    m_lastLayout = layout;
    ++m_updateCount;
    QStringList ids;
    for (const WidgetInfo& widget : privateWidgets)
        ids << widget.id;
    logger.notice(QStringLiteral("HUD routing: %1 private widgets [%2]")
                      .arg(privateWidgets.size())
                      .arg(ids.join(QStringLiteral(", "))));
}
