#include "AppDelegate.h"
#include "SettingsWindowController.h"

void AppDelegate::openSettings()
{
    if (!m_settingsWindowController)
        m_settingsWindowController = std::make_shared<SettingsWindowController>();
    m_settingsWindowController->showAndActivate();
}
