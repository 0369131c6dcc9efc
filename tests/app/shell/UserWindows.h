#pragma once

// The windows a user opens, each from its own entry point in the launched application (the tray
// menu, Settings), and where the X server has them.
#include "AppDelegate.h"
#include "AppMenu.h"
#include "DeskModeWindowPickerController.h"
#include "LearningInsightsWindowController.h"
#include "MenuPath.h"
#include "PiPPositionEditorController.h"
#include "PiPWindowPickerController.h"
#include "SettingsWindowController.h"

#include <QApplication>
#include <QHash>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <xcb/xcb.h>

inline const QStringList& userWindows()
{
    static const QStringList names{QStringLiteral("picture-in-picture window picker"),
                                   QStringLiteral("desk mode window picker"),
                                   QStringLiteral("Report a Bug"),
                                   QStringLiteral("Callout"),
                                   QStringLiteral("HUD Demo"),
                                   QStringLiteral("learning"),
                                   QStringLiteral("Diagnostic"),
                                   QStringLiteral("Settings"),
                                   QStringLiteral("widget preview"),
                                   QStringLiteral("position editor")};
    return names;
}

inline QWidget* visibleWindowTitled(const QString& title)
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == title)
            return window;
    return nullptr;
}

// Chooses the tray menu's item at the path, as the user does; false when it is missing or off.
inline bool chooseFromTray(AppDelegate& delegate, const QString& path)
{
    QAction* item = itemAt(delegate.appMenu()->mainMenu(), path);
    if (!item || !item->isEnabled())
        return false;
    item->trigger();
    return true;
}

// Opens one of userWindows() the way the user does; `openedFrom` gets the window it was opened
// from, if any. None when it did not open.
inline QWidget* openUserWindow(AppDelegate& delegate, const QString& which, QWidget** openedFrom)
{
    *openedFrom = nullptr;
    if (which == QLatin1String("picture-in-picture window picker") ||
        which == QLatin1String("desk mode window picker")) {
        const bool desk = which.startsWith(QLatin1String("desk"));
        const QString item =
            desk ? QStringLiteral("Desk Mode/Window…") : QStringLiteral("Picture-in-picture/Pick Window…");
        const auto picker = [desk]() -> WindowPickerController* {
            return desk ? static_cast<WindowPickerController*>(DeskModeWindowPickerController::instance())
                        : PiPWindowPickerController::instance();
        };
        // Opened a second time, as the user does after a first look.
        if (!chooseFromTray(delegate, item) || !QTest::qWaitForWindowExposed(picker()))
            return nullptr;
        picker()->cancel();
        return chooseFromTray(delegate, item) ? picker() : nullptr;
    }
    if (which == QLatin1String("position editor"))
        return chooseFromTray(delegate, QStringLiteral("Picture-in-picture/Edit Position…"))
                   ? PiPPositionEditorController::instance()
                   : nullptr;
    if (which == QLatin1String("learning")) {
        if (!chooseFromTray(delegate, QStringLiteral("Settings…")))
            return nullptr;
        SettingsWindowController* settings = delegate.settingsWindowController();
        settings->showSection(SettingsWindowController::Section::privacy, false);
        *openedFrom = settings->window();
        if (!QTest::qWaitForWindowExposed(*openedFrom))
            return nullptr;
        settings->learningViewBtn->click();
        return &LearningInsightsWindowController::shared();
    }
    static const QHash<QString, std::pair<QString, QString>> fromTheTray{
        {QStringLiteral("Settings"), {QStringLiteral("Settings…"), QStringLiteral("kestrelon Settings")}},
        {QStringLiteral("Report a Bug"), {QStringLiteral("Report a Bug…"), QStringLiteral("Report a Bug")}},
        {QStringLiteral("Callout"), {QStringLiteral("Callout…"), QStringLiteral("Callout")}},
        {QStringLiteral("HUD Demo"),
         {QStringLiteral("HUD Demo…"), QStringLiteral("HUD Demo — What You See Only You See")}},
        {QStringLiteral("Diagnostic"),
         {QStringLiteral("Run Diagnostic…"), QStringLiteral("kestrelon Diagnostic")}},
        {QStringLiteral("widget preview"),
         {QStringLiteral("Preview Widgets…"), QStringLiteral("Preview Your Widgets")}},
    };
    const auto entry = fromTheTray.value(which);
    if (!chooseFromTray(delegate, entry.first))
        return nullptr;
    QWidget* window = nullptr;
    (void)QTest::qWaitFor([&] { return (window = visibleWindowTitled(entry.second)); });
    return window;
}

struct OnScreen
{
    QRect frame;    // the window manager's frame, in device pixels
    int level = -1; // place in the X server's stacking, higher is above
};

// Where the X server has each window's frame and how high it stands.
inline QHash<const QWidget*, OnScreen> xStacking(const QList<QWidget*>& windows)
{
    QHash<const QWidget*, OnScreen> found;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        return found;
    const auto tree = [c](xcb_window_t w) {
        return std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)>(
            xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), &std::free);
    };
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto rootTree = tree(root);
    if (!rootTree)
        return found;
    const xcb_window_t* children = xcb_query_tree_children(rootTree.get());
    const int count = xcb_query_tree_children_length(rootTree.get());
    for (QWidget* window : windows) {
        // The native window's own id (Qt may have made a new one since the widget took its id),
        // up to the child of the root that holds it: its frame under a reparenting window manager.
        xcb_window_t frame = xcb_window_t(window->windowHandle()->winId());
        for (int depth = 0; depth < 8; ++depth) {
            const auto up = tree(frame);
            if (!up || up->parent == root || up->parent == XCB_WINDOW_NONE)
                break;
            frame = up->parent;
        }
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr), &std::free);
        for (int i = 0; i < count; ++i)
            if (children[i] == frame && geometry)
                found.insert(window,
                             {QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                                    geometry->height + 2 * geometry->border_width),
                              i});
    }
    return found;
}
