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
#include "XInput.h"
#include "XStacking.h"
#include "panels/ScreenFit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QMainWindow>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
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

// The floating windows the tray opens outside a meeting (in one, the Cockpit's cards stand in).
inline const QStringList& summonedWindows()
{
    static const QStringList names{QStringLiteral("Action Items"), QStringLiteral("Question Queue")};
    return names;
}

// The widgets the application delivers mouse presses and releases to while it lives, and where.
class PressLog final : public QObject
{
public:
    PressLog() { qApp->installEventFilter(this); }
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) &&
            receiver->isWidgetType())
            seen << QStringLiteral("%1 %2 at %3,%4")
                        .arg(event->type() == QEvent::MouseButtonPress ? QLatin1String("press")
                                                                         : QLatin1String("release"),
                             QString::fromLatin1(receiver->metaObject()->className()))
                        .arg(static_cast<QMouseEvent*>(event)->globalPosition().x())
                        .arg(static_cast<QMouseEvent*>(event)->globalPosition().y());
        return false;
    }
    QStringList seen;
};

inline QWidget* visibleWindowTitled(const QString& title)
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == title)
            return window;
    return nullptr;
}

// Opens the tray menu and clicks through it to the item at the path, by titles in the menus as they
// show (a submenu fills itself when it opens). False when the item is missing or off, or the menu
// closed before the click.
inline bool clickThroughTray(QMenu* top, const QStringList& titles)
{
    QMenu* menu = top;
    const MenuCloseWatch closing(top);
    menu->popup(QGuiApplication::primaryScreen()->availableGeometry().center() - QPoint(200, 200));
    for (int step = 0; step < titles.size() && QTest::qWaitForWindowExposed(menu, 30000); ++step) {
        QAction* entry = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == titles[step])
                entry = action;
        if (!entry || !entry->isEnabled())
            break;
        const QPoint at = menu->actionGeometry(entry).center();
        if (step == titles.size() - 1) {
            // Chosen when the item went off, not merely when the menu closed: a menu closed under
            // the pointer takes no click.
            bool chosen = false;
            const QMetaObject::Connection seen =
                QObject::connect(entry, &QAction::triggered, entry, [&chosen] { chosen = true; });
            bool clicked = clickOn(menu, 1, at);
            QElapsedTimer acting;
            acting.start();
            clicked = clicked && QTest::qWaitFor([&chosen] { return chosen; });
            QObject::disconnect(seen);
            // What the application does on the item runs before the test sees it chosen.
            if (clicked && acting.elapsed() > 2000)
                qWarning() << "clickThroughTray:" << titles.join(u'/') << "took" << acting.elapsed()
                           << "ms to act";
            if (clicked)
                return true;
            qWarning() << "clickThroughTray:" << titles.join(u'/') << "was not chosen; the menu"
                       << (top->isVisible() ? "is open" : "closed") << "; the application is"
                       << QGuiApplication::applicationState() << closing.why();
            break;
        }
        QMenu* submenu = entry->menu();
        if (!submenu || !pointAt(menu, at) ||
            !QTest::qWaitFor([submenu] { return submenu->isVisible(); }, 10000))
            break;
        menu = submenu;
    }
    top->close();
    return false;
}

// Chooses the tray menu's item at the path, as the user does: with clicks through the menu, which
// the window opens with the X time of. A menu that a panel's activation closed under the pointer
// (xfwm4 activates a panel the HUD raises as a meeting starts) is opened again, as the user would.
inline bool chooseFromTray(AppDelegate& delegate, const QString& path)
{
    QMenu* top = delegate.appMenu()->mainMenu();
    QAction* item = itemAt(top, path);
    if (!item || !item->isEnabled())
        return false;
    const QStringList titles = path.split(u'/');
    return clickThroughTray(top, titles) || clickThroughTray(top, titles);
}

// The windows a later launch opens in the running instance (`kestrelon --open=NAME`), by the
// names userWindows() gives them.
inline const QHash<QString, QString>& launcherWindows()
{
    static const QHash<QString, QString> names{
        {QStringLiteral("Settings"), QStringLiteral("settings")},
        {QStringLiteral("widget preview"), QStringLiteral("widget-preview")},
        {QStringLiteral("Report a Bug"), QStringLiteral("report-bug")},
        {QStringLiteral("Callout"), QStringLiteral("callout")},
    };
    return names;
}

// Launches `executable --open=NAME` as the user's launcher does: it hands the request over to the
// running instance and ends.
inline bool openFromLauncher(const QString& executable, const QString& which)
{
    QProcess launch;
    launch.setProcessChannelMode(QProcess::ForwardedChannels);
    launch.start(executable, {QStringLiteral("--open=") + launcherWindows().value(which)});
    return launch.waitForFinished(60000) && launch.exitStatus() == QProcess::NormalExit &&
           launch.exitCode() == 0;
}

// The tray menu's item that opens each of the other userWindows(), and the title of the window.
inline const QHash<QString, std::pair<QString, QString>>& trayItems()
{
    static const QHash<QString, std::pair<QString, QString>> items{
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
    return items;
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
        const auto shown = [&picker] {
            return QTest::qWaitFor([&picker] { return picker() && picker()->isVisible(); }) &&
                   QTest::qWaitForWindowExposed(picker(), 30000);
        };
        // Opened a second time, as the user does after a first look.
        if (!chooseFromTray(delegate, item) || !shown())
            return nullptr;
        picker()->cancel();
        return chooseFromTray(delegate, item) && shown() ? picker() : nullptr;
    }
    if (which == QLatin1String("Action Items") || which == QLatin1String("Question Queue")) {
        const bool actionItems = which == QLatin1String("Action Items");
        if (!chooseFromTray(delegate, actionItems ? QStringLiteral("Cockpit/Show Action Items")
                                                  : QStringLiteral("Cockpit/Show Question Queue")))
            return nullptr;
        const char* content = actionItems ? "ActionItemsCanvasView" : "QuestionQueueCanvasView";
        QWidget* window = nullptr;
        (void)QTest::qWaitFor([&] {
            for (QWidget* candidate : QApplication::topLevelWidgets())
                for (QWidget* child : candidate->findChildren<QWidget*>())
                    if (candidate->isVisible() && child->inherits(content))
                        return bool(window = candidate);
            return false;
        });
        return window;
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
        if (!QTest::qWaitForWindowExposed(*openedFrom, 30000))
            return nullptr;
        // A click of the user's on the button, where Settings shows it.
        if (auto* scroll = settings->learningViewBtn->window()->findChild<QScrollArea*>())
            scroll->ensureWidgetVisible(settings->learningViewBtn);
        // The click goes where the window manager has the button: wait until it has Settings where
        // Qt has it, and where it stays (a window being placed is moved on to the screen once its
        // frame is known), as a hand waits for a window that comes up to stop moving.
        const auto whereSeen = [&] { return xClientRect(*openedFrom); };
        const auto standsWhereQtHasIt = [&] {
            using namespace platform::panels;
            const ScreenFit::Fit fit = ScreenFit::fitted(*openedFrom, (*openedFrom)->size());
            if (!ScreenFit::frameKnown(*openedFrom) || fit.size != (*openedFrom)->size() ||
                fit.topLeft != (*openedFrom)->pos())
                return false;
            const qreal ratio = (*openedFrom)->devicePixelRatioF();
            const QRect qt = (*openedFrom)->geometry();
            const QRect seen = whereSeen();
            return !seen.isEmpty() && std::abs(seen.x() - qt.x() * ratio) <= 2 &&
                   std::abs(seen.y() - qt.y() * ratio) <= 2 && std::abs(seen.width() - qt.width() * ratio) <= 2 &&
                   std::abs(seen.height() - qt.height() * ratio) <= 2;
        };
        if (!QTest::qWaitFor(standsWhereQtHasIt, 30000)) {
            qWarning() << "Settings does not stand where Qt has it:" << (*openedFrom)->geometry()
                       << "; the X server has it at" << whereSeen() << "(device pixels)";
            return nullptr;
        }
        QPushButton* button = settings->learningViewBtn;
        int clicks = 0;
        QObject::connect(button, &QPushButton::clicked, button, [&clicks] { ++clicks; });
        // Should the click not reach the button: where the application's presses went.
        PressLog presses;
        if (!clickOn(button)) {
            qWarning() << "the pointer never rested on the button at"
                       << button->mapToGlobal(button->rect().center()) << "; Qt has under it"
                       << QApplication::widgetAt(button->mapToGlobal(button->rect().center()))
                       << "popup" << QApplication::activePopupWidget();
            return nullptr;
        }
        QWidget* learning = &LearningInsightsWindowController::shared();
        if (QTest::qWaitFor([learning] { return learning->isVisible(); }, 30000))
            return learning;
        qWarning() << "clicked at" << button->mapToGlobal(button->rect().center()) << "; the button saw"
                   << clicks << "click(s), down" << button->isDown() << "enabled" << button->isEnabled()
                   << "popup" << QApplication::activePopupWidget() << "active" << QApplication::activeWindow()
                   << "; presses and releases went to" << presses.seen << "; X has the pointer in Settings"
                   << pointerIsIn(button->window()) << "; Settings at" << button->window()->geometry()
                   << "X:" << xClientRect(button->window());
        return nullptr;
    }
    const auto entry = trayItems().value(which);
    if (!chooseFromTray(delegate, entry.first))
        return nullptr;
    // As long as its exposure may take on a busy machine.
    QWidget* window = nullptr;
    (void)QTest::qWaitFor([&] { return (window = visibleWindowTitled(entry.second)); }, 30000);
    return window;
}

// Opens one of launcherWindows() with `executable --open=NAME`. None when it did not open.
inline QWidget* openUserWindowFromLauncher(const QString& executable, const QString& which)
{
    if (!openFromLauncher(executable, which))
        return nullptr;
    QWidget* window = nullptr;
    (void)QTest::qWaitFor([&] { return (window = visibleWindowTitled(trayItems().value(which).second)); },
                          30000);
    return window;
}
