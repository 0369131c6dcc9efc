#include "AppDelegate.h"
#include "AppMenu.h"
#include "MeetingStateMonitor.h"
#include "SettingsWindowController.h"
#include <QMainWindow>
#include <QPointer>

void AppDelegate::openSettings()
{
    if (!m_settingsWindowController) {
        SettingsWindowController::Services services;
        QPointer<AppDelegate> self(this);
        services.openWidgetPreview = [self] {
            if (self)
                self->openWidgetPreview();
        };
        services.openHUDIntro = [self] {
            if (self)
                self->openHUDIntro();
        };
        // The live preview counts as our own camera consumer for the application's meeting monitor.
        services.incrementSelfStreamConsumer = [self] {
            if (self)
                self->meetingMonitor().incrementSelfStreamConsumer();
        };
        services.decrementSelfStreamConsumer = [self] {
            if (self)
                self->meetingMonitor().decrementSelfStreamConsumer();
        };
        m_settingsWindowController = std::make_shared<SettingsWindowController>(std::move(services));
    }
    // Without a tray the settings window carries the application menu.
    if (m_appMenu && !m_appMenu->trayIcon())
        m_appMenu->attachMenuBar(m_settingsWindowController->window());
    m_settingsWindowController->showAndActivate();
}
