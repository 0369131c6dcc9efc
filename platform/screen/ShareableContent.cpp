/*
 * Finds windows and displays by id in a content snapshot and builds the filters that name a
 * capture target. Each factory sets the kind and just the fields that kind uses; the rest keep
 * their defaults, so the defaulted comparison works between filters of the same kind.
 */
#include "ShareableContent.h"

namespace platform {

// The pointer leads into the vector, so it lasts only as long as this content and its unchanged
// list.
const ShareableWindow* ShareableContent::window(quint32 windowID) const
{
    for (const auto& w : windows)
        if (w.windowID == windowID)
            return &w;
    return nullptr;
}

const ShareableDisplay* ShareableContent::display(quint32 displayID) const
{
    for (const auto& d : displays)
        if (d.displayID == displayID)
            return &d;
    return nullptr;
}

ContentFilter ContentFilter::window(quint32 windowID)
{
    ContentFilter f;
    f.m_kind = Kind::Window;
    f.m_windowID = windowID;
    return f;
}

ContentFilter ContentFilter::display(quint32 displayID)
{
    ContentFilter f;
    f.m_kind = Kind::Display;
    f.m_displayID = displayID;
    return f;
}

ContentFilter ContentFilter::region(quint32 displayID, const QRect& rect)
{
    ContentFilter f;
    f.m_kind = Kind::Region;
    f.m_displayID = displayID;
    f.m_rect = rect;
    return f;
}

QString ContentFilter::description() const
{
    switch (m_kind) {
    case Kind::Window:
        return QStringLiteral("window id=%1").arg(m_windowID);
    case Kind::Display:
        return QStringLiteral("display id=%1").arg(m_displayID);
    case Kind::Region:
        // For example "region 640x480 at (10,20) on display 66".
        return QStringLiteral("region %1x%2 at (%3,%4) on display %5")
            .arg(m_rect.width())
            .arg(m_rect.height())
            .arg(m_rect.x())
            .arg(m_rect.y())
            .arg(m_displayID);
    }
    return {};
}

} // namespace platform
