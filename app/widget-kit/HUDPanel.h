#pragma once

#include "panels/Panel.h"

// The window of the HUD and of every HUD widget window: it may take typing (become key) but is
// never the application's main window. Its creator sets everything else.
class HUDPanel : public platform::panels::Panel
{
    Q_OBJECT
public:
    explicit HUDPanel(QWidget* parent = nullptr) : Panel(parent) {}

    bool canBecomeKey() const override { return true; }
    bool canBecomeMain() const override { return false; }
};
