#include "AppDelegate.h"
#include "AppMenu.h"
#include "SettingsWindowController.h"
#include <QMainWindow>

void AppDelegate::openSettings()
{
    if (!m_settingsWindowController)
        m_settingsWindowController = std::make_shared<SettingsWindowController>();
    // Without a tray the settings window carries the application menu.
    if (m_appMenu && !m_appMenu->trayIcon())
        m_appMenu->attachMenuBar(m_settingsWindowController->window());
    m_settingsWindowController->showAndActivate();
}
