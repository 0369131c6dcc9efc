#pragma once

#include "CalendarEvent.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class QAction;
class QKeySequence;
class QMenu;
class QMenuBar;
class QSystemTrayIcon;
class QWidget;

// Where the application's commands go: the operations of the application delegate. An empty one
// leaves its item disabled.
struct AppMenuActions
{
    std::function<void()> showAboutPanel;
    std::function<void()> checkForUpdates;
    std::function<void()> openSettings;
    std::function<void()> openWidgetPreview;
    std::function<void()> openHUDIntro;
    std::function<void()> openBriefingNow; // no event: the panel picks
    std::function<void(const CalendarEvent&)> openBriefingFor;
    std::function<void()> openRecapNow;
    std::function<void()> openDiagnosticWindowFromMenu;
    std::function<void()> openBugReport;
    std::function<void()> openCalloutPanel;
    std::function<void()> openActionItems;
    std::function<void()> openQuestionQueue;
    std::function<void()> pickPiPWindow;
    std::function<void()> pickPiPRegion;
    std::function<void()> openPiPPositionEditor;
    std::function<void()> pickDeskModeWindow;
    std::function<void()> hide;
    std::function<void()> quit;
};

// The application menu and its stand-in for the Dock menu: one action list, built afresh for
// each menu, with submenus whose check marks follow the stored settings each time they open.
// On this desktop the main menu hangs on a tray icon (StatusNotifier where the desktop has it);
// without a tray it is the settings window's menu bar. Main thread.
class AppMenu : public QObject
{
    Q_OBJECT
public:
    // Tags of the items the refreshers look for.
    enum Tag {
        backgroundNone = 5001,
        backgroundBlur = 5002,
        backgroundImage = 5003,
        deskCamera = 5101,
        deskDesktop = 5102,
        deskWindow = 5103,
        deskShowFace = 5104,
        faceTopLeft = 5111,
        faceSizeSmall = 5121,
        pipOff = 5201,
        pipPickWindow = 5202,
        pipCurrent = 5203,
        pipPickRegion = 5204,
        pipCurrentSeparator = 5205,
        pipSizeSmall = 5211,
        pipCornerTopLeft = 5221,
        briefingFirst = 5201,
    };

    explicit AppMenu(AppMenuActions actions, QObject* parent = nullptr);
    ~AppMenu() override;

    // The main menu: the action list, then Hide and Quit. Built once and kept.
    QMenu* installAppMenu();
    QMenu* mainMenu() const { return m_mainMenu.get(); }
    // The Dock menu's stand-in: a new menu with a fresh action list; the caller owns it.
    QMenu* makeDockMenu();
    void makeAppActionMenuItems(QMenu* menu);
    // A new Picture-in-picture submenu (also shown by the HUD's control pill); parent owns it.
    QMenu* makePiPQuickToggleMenu(QWidget* parent = nullptr);

    // The tray icon carrying the main menu; none when the desktop has no tray.
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    bool showTrayIcon();
    // Gives a window the main menu as its menu bar (the desktop has no tray).
    void attachMenuBar(QWidget* window);
    // A click on the tray icon, as on the Dock icon.
    std::function<void()> onTrayActivated;

    // Refreshes the submenu about to open (check marks, the desk-mode window title, the briefing
    // list).
    void menuNeedsUpdate(QMenu* menu);

    // The keys the main menu shows, acted on in any of the application's windows: the menu hangs
    // on the tray (or one window's menu bar), where Qt would only take them while it is open.
    QAction* actionForKey(const QKeySequence& key) const;

    static int tag(const QAction* action);
    static QAction* itemWithTag(const QMenu* menu, int tag);

    // The settings the menus and the hotkey write.
    static void setPiPOff();
    static void setDeskModeOff();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillBackgroundQuickToggleMenu(QMenu* menu);
    void fillDeskModeQuickToggleMenu(QMenu* menu);
    void fillPiPQuickToggleMenu(QMenu* menu);
    void fillCockpitSubmenu(QMenu* menu);
    void refreshBriefingSubmenu(QMenu* menu);
    // A submenu of parent whose check marks are refreshed each time it opens.
    QMenu* addSubmenu(QMenu* parent, const QString& title);
    QAction* addItem(QMenu* menu, const QString& title, const std::function<void()>& action, int tag = 0);
    QAction* addItem(QMenu* menu, const QString& title, std::function<void()> AppMenuActions::*action,
                     int tag = 0);

    AppMenuActions m_actions;
    std::unique_ptr<QMenu> m_mainMenu;
    QSystemTrayIcon* m_tray = nullptr;
    QPointer<QMenuBar> m_menuBar;
};
