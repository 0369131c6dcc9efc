#pragma once

#include "panels/Panel.h"

#include <QPointer>

class QAction;
class QMenu;
namespace platform::panels {
class PopoverDismissal;
}

// Shows a menu's items in a floating panel that never takes focus and never grabs the pointer
// (a Qt pop-up menu would grab both from the meeting application). A click on an item triggers
// it and closes the panel; a submenu opens beside it; a click outside the whole chain (this
// panel and its open submenus) closes all.
class HUDMenuPanel : public platform::panels::Panel
{
    Q_OBJECT
public:
    // Takes ownership of the menu (it holds the items' actions). Shown with its top-left at the
    // global point.
    static HUDMenuPanel* popUp(QMenu* menu, QPoint globalTopLeft, HUDMenuPanel* parentPanel = nullptr);
    // Shown just below the anchor (a button, in global coordinates), or just above it where the
    // screen has no room below.
    static HUDMenuPanel* popUpBeside(QMenu* menu, const QRect& anchor);
    ~HUDMenuPanel() override;

    bool canBecomeKey() const override { return false; }
    QMenu* menu() const { return m_menu; }
    // The open submenu, if any.
    HUDMenuPanel* submenu() const { return m_submenu; }
    // Triggers the item (as a click on its row would) and closes the menu.
    void choose(QAction* action);
    void closeAll();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HUDMenuPanel(QMenu* menu, HUDMenuPanel* parentPanel);
    void build();

    QMenu* m_menu;
    QPointer<HUDMenuPanel> m_parentPanel;
    QPointer<HUDMenuPanel> m_submenu;
    platform::panels::PopoverDismissal* m_dismissal = nullptr; // the chain's root only
};
