// The application delegate's menus and shortcuts: the tray icon with the application menu, the
// reopen click, the About panel, and the two global hotkeys.
#include "AppDelegate.h"
#include "AppEnvironment.h"
#include "AppHotkey.h"
#include "AppMenu.h"
#include "DeskModeWindowPickerController.h"
#include "HUDController.h"
#include "HUDOpeners.h"
#include "PiPPositionEditorController.h"
#include "PiPRegionPickerController.h"
#include "PiPWindowPickerController.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "panels/FrontWindow.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <utility>

namespace {

const platform::Logger& log()
{
    static const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("AppDelegate"));
    return logger;
}

// Hide hid the window and the application has not hidden, closed or shown it since: Unhide shows it.
const char* const hiddenByHideProperty = "kestrelonHiddenByHide";

// Hears what the application does to a window Hide hid. Qt drops a hide asked of a window hidden
// explicitly without a word: once Hide hid it, the window counts as not hidden explicitly, so that
// the application's hide reaches it as HideToParent.
class HiddenWindowWatch final : public QObject
{
public:
    static HiddenWindowWatch& shared()
    {
        static auto* watch = new HiddenWindowWatch(qApp);
        return *watch;
    }

    void hide(QWidget* window)
    {
        window->hide();
        window->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
        window->setProperty(hiddenByHideProperty, true);
        window->installEventFilter(this);
    }

    // Whether the application left the window as Hide hid it.
    bool release(QWidget* window)
    {
        window->removeEventFilter(this);
        const bool left = window->property(hiddenByHideProperty).toBool();
        window->setProperty(hiddenByHideProperty, QVariant());
        return left;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::HideToParent: // the meeting ended, say
        case QEvent::Close:
        case QEvent::Show:
            watched->setProperty(hiddenByHideProperty, false);
            break;
        default:
            break;
        }
        return false;
    }

private:
    using QObject::QObject;
};

} // namespace

void AppDelegate::installAppMenu()
{
    if (m_appMenu)
        return;
    QPointer<AppDelegate> self(this);
    const auto guarded = [self](void (AppDelegate::*operation)()) {
        return [self, operation] {
            if (self)
                (self.data()->*operation)();
        };
    };
    AppMenuActions actions;
    actions.showAboutPanel = guarded(&AppDelegate::showAboutPanel);
    // No in-application updater: the system's package manager brings new versions.
    actions.openSettings = guarded(&AppDelegate::openSettings);
    actions.openWidgetPreview = guarded(&AppDelegate::openWidgetPreview);
    actions.openHUDIntro = guarded(&AppDelegate::openHUDIntro);
    actions.openBriefingNow = [self] {
        if (self)
            self->openBriefingNow(std::nullopt);
    };
    actions.openBriefingFor = [self](const CalendarEvent& event) {
        if (self)
            self->openBriefingNow(event);
    };
    actions.openRecapNow = guarded(&AppDelegate::openRecapNow);
    actions.openDiagnosticWindowFromMenu = guarded(&AppDelegate::openDiagnosticWindowFromMenu);
    actions.openBugReport = guarded(&AppDelegate::openBugReport);
    actions.openCalloutPanel = guarded(&AppDelegate::openCalloutPanel);
    actions.openActionItems = guarded(&AppDelegate::showActionItems);
    actions.openQuestionQueue = guarded(&AppDelegate::menuOpenQuestionQueueAsync);
    actions.pickPiPWindow = [] { PiPWindowPickerController::show(); };
    actions.pickPiPRegion = [] { PiPRegionPickerController::show(); };
    actions.openPiPPositionEditor = [] { PiPPositionEditorController::show(); };
    actions.pickDeskModeWindow = [] { DeskModeWindowPickerController::show(); };
    actions.hide = guarded(&AppDelegate::hideApplication);
    actions.quit = [] { QCoreApplication::quit(); };
    m_appMenu = std::make_unique<AppMenu>(std::move(actions));
    m_appMenu->installAppMenu();
    m_appMenu->onTrayActivated = [self] {
        if (self && !self->unhideApplication())
            self->applicationShouldHandleReopen(hasVisibleWindows());
    };
    if (m_appMenu->showTrayIcon())
        log().notice(QStringLiteral("application menu installed on the tray icon"));
    else
        log().notice(
            QStringLiteral("no system tray: the application menu is the settings window's menu bar"));
}

bool AppDelegate::hasVisibleWindows()
{
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !window->isMinimized() && window->windowType() != Qt::Popup &&
            window->windowType() != Qt::ToolTip && !isTrayIconWindow(window))
            return true;
    return false;
}

bool AppDelegate::isTrayIconWindow(const QWidget* window)
{
    // On an XEmbed tray the icon is a top-level widget of its own: it is no window the user opened.
    return window->inherits("QSystemTrayIconSys");
}

bool AppDelegate::applicationShouldHandleReopen(bool visibleWindows)
{
    if (visibleWindows)
        return true;
    if (m_appMenu && !m_appMenu->trayIcon()) {
        // Without a tray the settings window carries the application menu: it is the way in.
        log().notice(QStringLiteral("reopen with no visible windows and no tray — opening Settings"));
        openSettings();
        return true;
    }
    log().notice(QStringLiteral("dock-icon reopen with no visible windows — opening Action Items async"));
    showActionItems();
    return true;
}

void AppDelegate::openFromLauncher(const QString& window)
{
    const std::pair<const char*, std::function<void()>> windows[] = {
        {"settings", [this] { openSettings(); }},
        {"action-items", [this] { showActionItems(); }},
        {"widget-preview", [this] { openWidgetPreview(); }},
        {"report-bug", [this] { openBugReport(); }},
        {"callout", [this] { openCalloutPanel(); }},
    };
    for (const auto& [name, open] : windows)
        if (window == QLatin1String(name)) {
            open();
            return;
        }
    log().notice(QStringLiteral("launcher asked for an unknown window; ignored"));
}

void AppDelegate::showAboutPanel()
{
    const QString shortVersion = platform::BundleInfo::main().shortVersion();
    const std::optional<QString> phase = AppEnvironment::releasePhase(shortVersion);
    const QString version = phase ? shortVersion + QStringLiteral(" — ") + *phase : shortVersion;
    auto* about = new QMessageBox(
        QMessageBox::NoIcon, QStringLiteral("About Kestrelon"),
        QStringLiteral("<b>Kestrelon</b><br>Version %1").arg(version.toHtmlEscaped()), QMessageBox::Ok);
    about->setObjectName(QStringLiteral("aboutPanel"));
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setModal(false);
    platform::panels::FrontWindow::present(about);
}

void AppDelegate::openDashboardURL()
{
    HUDOpeners::openDashboard();
}

void AppDelegate::setPiPOff()
{
    AppMenu::setPiPOff();
}

void AppDelegate::setDeskModeOff()
{
    AppMenu::setDeskModeOff();
}

void AppDelegate::hideApplication()
{
    // The tray icon is a window of ours too: hidden, it would leave no way back. What an earlier
    // Hide hid stays hidden by it.
    std::vector<QWidget*> shown;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowType() != Qt::Popup && window->windowType() != Qt::ToolTip &&
            !isTrayIconWindow(window))
            shown.push_back(window);
    for (QWidget* window : shown) {
        HiddenWindowWatch::shared().hide(window);
        m_hiddenByHide.emplace_back(window);
    }
}

bool AppDelegate::unhideApplication()
{
    // What would show had the user not hidden it: not what the application hid or closed since.
    bool shown = false;
    for (const QPointer<QWidget>& window : std::exchange(m_hiddenByHide, {}))
        if (window && HiddenWindowWatch::shared().release(window) && !window->isVisible()) {
            window->show();
            shown = true;
        }
    return shown;
}

void AppDelegate::registerPiPKillHotkey()
{
    if (m_pipKillHotkey)
        return;
    AppHotkey::Texts texts;
    texts.registered = QStringLiteral("PiP kill hotkey Ctrl+Alt+Super+P registered (global + local)");
    texts.localOnly =
        QStringLiteral("PiP kill hotkey: not available on the whole display (%1). It works in kestrelon's own "
                       "windows; the tray menu's Off always works.");
    texts.firedGlobal = QStringLiteral("PiP kill hotkey fired (global) — disabling PiP");
    texts.firedLocal = QStringLiteral("PiP kill hotkey fired (local) — disabling PiP");
    m_pipKillHotkey = std::make_unique<AppHotkey>(Qt::Key_P, texts, [] { AppMenu::setPiPOff(); });
}

void AppDelegate::unregisterPiPKillHotkey()
{
    m_pipKillHotkey.reset();
}

void AppDelegate::registerCalloutComposerHotkey()
{
    if (m_calloutComposerHotkey)
        return;
    AppHotkey::Texts texts;
    texts.registered = QStringLiteral("Callout Composer hotkey Ctrl+Alt+Super+C registered (global + local)");
    texts.localOnly = QStringLiteral(
        "Callout Composer hotkey: not available on the whole display (%1). It works in kestrelon's own windows.");
    texts.firedGlobal = QStringLiteral("Callout Composer hotkey fired (global)");
    texts.firedLocal = QStringLiteral("Callout Composer hotkey fired (local)");
    QPointer<AppDelegate> self(this);
    m_calloutComposerHotkey = std::make_unique<AppHotkey>(Qt::Key_C, texts, [self] {
        if (self)
            self->m_hud->toggleCalloutComposer();
    });
}
