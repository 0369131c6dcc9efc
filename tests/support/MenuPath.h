#pragma once

#include <QAction>
#include <QMenu>
#include <QString>

// The item at a path of titles ("Desk Mode/Face Size/Large"), opening each submenu on the way
// as the user would, so their check marks are refreshed first.
inline QAction* itemAt(QMenu* menu, const QString& path)
{
    QAction* found = nullptr;
    for (const QString& title : path.split(u'/')) {
        if (!menu)
            return nullptr;
        Q_EMIT menu->aboutToShow();
        found = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == title)
                found = action;
        if (!found)
            return nullptr;
        menu = found->menu();
    }
    if (menu)
        Q_EMIT menu->aboutToShow();
    return found;
}
