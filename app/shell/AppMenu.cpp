/*
 * Builds the application's menu once and offers it as the tray icon's menu and as a window's menu
 * bar; the dock menu and the picture-in-picture popup get items of their own from the same fill
 * methods. Items carry a numeric tag, and when a submenu is about to open, menuNeedsUpdate() tells
 * from the tags which one it is and has its ticks set from the stored preferences, so changes made
 * elsewhere show up. Clicks either write a preference or call an operation from AppMenuActions. An
 * event filter on the application makes the main menu's shortcuts work from its windows.
 */
#include "AppMenu.h"

#include "BackgroundImageStore.h"
#include "BackgroundPreference.h"
#include "BriefingAvailabilityStore.h"
#include "DeskModePreference.h"
#include "PiPPreference.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "text/MenuText.h"
#include "panels/Placement.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSystemTrayIcon>

namespace {

const char* const kTag = "kestrelonTag";
const char* const kBriefingSubmenu = "kestrelonBriefingSubmenu";
const char* const kEventID = "kestrelonEventID";

QString processName()
{
    return QCoreApplication::applicationName();
}

// Does nothing when the menu has no item with this tag. Items are created plain, so they are made
// checkable here. Qt flips a checkable item on each click by itself; the refresh at the next
// opening puts the tick back in line with the stored value.
void setChecked(QMenu* menu, int tag, bool on)
{
    if (QAction* item = AppMenu::itemWithTag(menu, tag)) {
        item->setCheckable(true);
        item->setChecked(on);
    }
}

// Treats a run of consecutive tags as a one-of-many choice: with a count of 4 and index 2,
// firstTag + 2 is ticked and the other three are cleared. An index of -1 clears them all.
void setAll(QMenu* menu, int firstTag, int count, int onIndex)
{
    for (int i = 0; i < count; ++i)
        setChecked(menu, firstTag + i, i == onIndex);
}

// The result is the corner's place in the Face Position submenu and must follow the order in which
// fillDeskModeQuickToggleMenu() adds the items.
int indexOf(DeskModeFaceCamCorner corner)
{
    switch (corner) {
    case DeskModeFaceCamCorner::topLeft:
        return 0;
    case DeskModeFaceCamCorner::topRight:
        return 1;
    case DeskModeFaceCamCorner::bottomLeft:
        return 2;
    case DeskModeFaceCamCorner::bottomRight:
        break;
    }
    return 3;
}

// As above for the Position submenu, except that a custom position has no item there: it gives -1,
// and setAll() then leaves every corner unticked.
int indexOf(PiPCorner corner)
{
    switch (corner) {
    case PiPCorner::topLeft:
        return 0;
    case PiPCorner::topRight:
        return 1;
    case PiPCorner::bottomLeft:
        return 2;
    case PiPCorner::bottomRight:
        return 3;
    case PiPCorner::custom:
        break;
    }
    return -1;
}

void refreshBackground(QMenu* menu)
{
    const BackgroundPreference::Mode mode = BackgroundPreference::mode();
    setChecked(menu, AppMenu::backgroundNone, mode == BackgroundPreference::Mode::none);
    setChecked(menu, AppMenu::backgroundBlur, mode == BackgroundPreference::Mode::blur);
    setChecked(menu, AppMenu::backgroundImage, mode == BackgroundPreference::Mode::image);
}

void refreshDeskMode(QMenu* menu)
{
    // Both migrations run before the reads below, so the ticks show the values they leave behind
    // and not older ones.
    DeskModePreference::migrateFromLegacyIfNeeded();
    DeskModePreference::resetForMenuBarMigrationIfNeeded();
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    const bool enabled = defaults.boolForKey(DeskModePreference::enabledKey);
    const DeskModeSource source = DeskModePreference::source();
    // Camera is the entry for desk mode being off, so it is ticked whatever source is still
    // stored.
    setChecked(menu, AppMenu::deskCamera, !enabled);
    setChecked(menu, AppMenu::deskDesktop, enabled && source == DeskModeSource::wholeDesktop);
    if (QAction* window = AppMenu::itemWithTag(menu, AppMenu::deskWindow)) {
        const bool on = enabled && source == DeskModeSource::window;
        // The title is shown only while a window is the active source: a stored title "Notes"
        // gives "Window — Notes", but with desk mode off the label goes back to "Window…".
        const QString title = defaults.stringForKey(DeskModePreference::windowTitleKey).value_or(QString());
        window->setText(on && !title.isEmpty()
                            ? platform::text::menuItemText(QStringLiteral("Window — "), title)
                            : QStringLiteral("Window…"));
        window->setCheckable(true);
        window->setChecked(on);
    }
    setChecked(menu, AppMenu::deskShowFace, defaults.boolForKey(DeskModePreference::faceOverlayKey));
}

void refreshPiP(QMenu* menu)
{
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    const bool enabled = defaults.boolForKey(PiPPreference::enabledKey);
    // With enabled, this splits the state three ways, so exactly one of the next three items is
    // ticked: enabled with a region ticks Pick Region alone, and disabled ticks Off whatever the
    // source.
    const bool region = PiPPreference::source() == PiPSource::region;
    setChecked(menu, AppMenu::pipOff, !enabled);
    setChecked(menu, AppMenu::pipPickWindow, enabled && !region);
    setChecked(menu, AppMenu::pipPickRegion, enabled && region);
    // The picked window's title only while that window is what the inset shows.
    const QString title = defaults.stringForKey(PiPPreference::windowTitleKey).value_or(QString());
    const bool current = enabled && !region && !title.isEmpty();
    if (QAction* line = AppMenu::itemWithTag(menu, AppMenu::pipCurrent)) {
        line->setText(current ? platform::text::menuItemText(QStringLiteral("Current: "), title) : QString());
        line->setVisible(current);
    }
    if (QAction* separator = AppMenu::itemWithTag(menu, AppMenu::pipCurrentSeparator))
        separator->setVisible(current);
}

void refreshPiPSize(QMenu* menu)
{
    // A stored zero counts as 20 percent, so Medium is ticked.
    qint64 size = platform::UserDefaults::standard().integerForKey(PiPPreference::sizePercentKey);
    if (size == 0)
        size = 20;
    // Turns the percentage into the item's place in the Size submenu: 25 gives 2 and ticks Large.
    // A value between the steps, such as 18, gives -1 and ticks nothing.
    const int index = size == 15 ? 0 : size == 20 ? 1 : size == 25 ? 2 : size == 30 ? 3 : -1;
    setAll(menu, AppMenu::pipSizeSmall, 4, index);
}

QIcon trayIconPicture()
{
    // A camera lens in the brand's blue, legible at tray sizes.
    QIcon icon;
    // Each size is drawn on its own rather than scaled from one picture, which keeps the edges
    // sharp.
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset keeps the smoothed edge inside the pixmap. At size 16 the disc is
        // 15 wide around (8, 8), with a white ring of radius 4.16 and a dark centre of radius 2.24
        // on top.
        const QRectF outer(0.5, 0.5, size - 1.0, size - 1.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x2F, 0x6F, 0xEB));
        painter.drawEllipse(outer);
        painter.setBrush(Qt::white);
        painter.drawEllipse(outer.center(), size * 0.26, size * 0.26);
        painter.setBrush(QColor(0x12, 0x2B, 0x5C));
        painter.drawEllipse(outer.center(), size * 0.14, size * 0.14);
        // Painting has to end before the pixmap is handed to the icon, since a pixmap should not
        // be copied while a painter is active on it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

AppMenu::AppMenu(AppMenuActions actions, QObject* parent) : QObject(parent), m_actions(std::move(actions)) {}

AppMenu::~AppMenu()
{
    // The icon has no parent and does not own its context menu. Deleting it here, before the
    // members are destroyed, means it is gone before the menu it points to.
    delete m_tray;
}

QAction* AppMenu::actionForKey(const QKeySequence& key) const
{
    if (!m_mainMenu)
        return nullptr;
    // A stack of menus still to search takes the place of recursion. All direct items of a menu
    // are tried before its submenus, so an outer item wins over a nested one with the same key.
    // Entries that open a submenu are searched, not matched, and disabled items are passed over.
    std::vector<const QMenu*> menus{m_mainMenu.get()};
    while (!menus.empty()) {
        const QMenu* menu = menus.back();
        menus.pop_back();
        for (QAction* action : menu->actions()) {
            if (action->menu())
                menus.push_back(action->menu());
            else if (action->isEnabled() && !action->shortcut().isEmpty() &&
                     action->shortcut().matches(key) == QKeySequence::ExactMatch)
                return action;
        }
    }
    return nullptr;
}

bool AppMenu::eventFilter(QObject* watched, QEvent* event)
{
    // A key the focused window did not take as its own shortcut arrives as a key press: the
    // menu's shortcuts act on it unless a modal dialog waits for an answer.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() && !QApplication::activeModalWidget()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Ctrl, Alt or Meta must be held, so ordinary typing does not search the menus; Shift
        // alone is not enough.
        if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
            if (QAction* action = actionForKey(QKeySequence(key->keyCombination()))) {
                action->trigger();
                // Consumes the key press, so the focused widget does not act on it as well.
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

int AppMenu::tag(const QAction* action)
{
    // Zero means untagged: a null action gives it, and so does an item whose property was never
    // set. Real tags must therefore differ from zero.
    return action ? action->property(kTag).toInt() : 0;
}

// Looks at the menu's direct items only, not into submenus. menuNeedsUpdate() depends on this: a
// deeper search would mistake a parent menu for one of its submenus.
QAction* AppMenu::itemWithTag(const QMenu* menu, int tag)
{
    for (QAction* action : menu->actions())
        if (AppMenu::tag(action) == tag)
            return action;
    return nullptr;
}

// An empty action makes a disabled line, which the placeholders and the current-window line use. A
// tag of zero is not stored.
QAction* AppMenu::addItem(QMenu* menu, const QString& title, const std::function<void()>& action, int tag)
{
    QAction* item = menu->addAction(title);
    if (tag)
        item->setProperty(kTag, tag);
    if (action)
        connect(item, &QAction::triggered, this, [action] { action(); });
    else
        item->setEnabled(false);
    return item;
}

// Variant for the operations the application supplies: the pointer to member, such as
// &AppMenuActions::quit, names the field of m_actions to call.
QAction* AppMenu::addItem(QMenu* menu, const QString& title, std::function<void()> AppMenuActions::*action,
                          int tag)
{
    // Read when clicked, so the operations may be set after the menu is built.
    QAction* item = addItem(
        menu, title,
        [this, action] {
            if (m_actions.*action)
                (m_actions.*action)();
        },
        tag);
    item->setEnabled(bool(m_actions.*action));
    return item;
}

QMenu* AppMenu::addSubmenu(QMenu* parent, const QString& title)
{
    QMenu* menu = parent->addMenu(title);
    // Fires each time the submenu opens, so its ticks are read afresh then rather than kept up to
    // date in between.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { menuNeedsUpdate(menu); });
    return menu;
}

QMenu* AppMenu::installAppMenu()
{
    // Later calls return the same menu. The tray and the menu bar thus share one set of items, and
    // the event filter below is installed once. The QApplication must exist by the first call.
    if (m_mainMenu)
        return m_mainMenu.get();
    m_mainMenu = std::make_unique<QMenu>();
    m_mainMenu->setTitle(QStringLiteral("Kestrelon"));
    makeAppActionMenuItems(m_mainMenu.get());
    m_mainMenu->addSeparator();
    // No key: Linux desktops have no application-hide key, and Ctrl+H means other things there.
    addItem(m_mainMenu.get(), QStringLiteral("Hide ") + processName(), &AppMenuActions::hide);
    m_mainMenu->addSeparator();
    QAction* quit = addItem(m_mainMenu.get(), QStringLiteral("Quit ") + processName(), &AppMenuActions::quit);
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    qApp->installEventFilter(this);
    return m_mainMenu.get();
}

// The caller owns the result. Its items are separate from the main menu's, and actionForKey() does
// not search them, so Ctrl+, has one item to trigger even when both menus exist.
QMenu* AppMenu::makeDockMenu()
{
    auto* menu = new QMenu;
    makeAppActionMenuItems(menu);
    return menu;
}

// Makes a fresh set of items and submenus at each call, because the main menu and the dock menu
// both use it.
void AppMenu::makeAppActionMenuItems(QMenu* menu)
{
    addItem(menu, QStringLiteral("About ") + processName(), &AppMenuActions::showAboutPanel);
    menu->addSeparator();
    addItem(menu, QStringLiteral("Check for Updates…"), &AppMenuActions::checkForUpdates);
    menu->addSeparator();
    addItem(menu, QStringLiteral("Settings…"), &AppMenuActions::openSettings)
        ->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    menu->addSeparator();
    addItem(menu, QStringLiteral("Preview Widgets…"), &AppMenuActions::openWidgetPreview);
    addItem(menu, QStringLiteral("HUD Demo…"), &AppMenuActions::openHUDIntro);
    menu->addSeparator();
    fillBackgroundQuickToggleMenu(addSubmenu(menu, QStringLiteral("Background")));
    fillDeskModeQuickToggleMenu(addSubmenu(menu, QStringLiteral("Desk Mode")));
    fillPiPQuickToggleMenu(addSubmenu(menu, QStringLiteral("Picture-in-picture")));
    // Added without addSubmenu(), as the cockpit entries have no state to refresh on opening.
    fillCockpitSubmenu(menu->addMenu(QStringLiteral("Cockpit")));
    menu->addSeparator();

    // The item opens the briefing; its submenu lists the meetings whose briefing waits.
    QMenu* briefing = addSubmenu(menu, QStringLiteral("Pre-meeting briefing"));
    // The mark lets menuNeedsUpdate() tell this list from the other submenus.
    briefing->setProperty(kBriefingSubmenu, true);
    // More than a placeholder: its tag is what menuNeedsUpdate() looks for on the first opening.
    // Without a tagged item the list would never be filled.
    addItem(briefing, QStringLiteral("(Refreshing…)"), std::function<void()>(), briefingFirst);
    QAction* briefingItem = briefing->menuAction();
    connect(briefingItem, &QAction::triggered, this, [this] {
        if (m_actions.openBriefingNow)
            m_actions.openBriefingNow();
    });
    addItem(menu, QStringLiteral("Recap last meeting"), &AppMenuActions::openRecapNow);
    addItem(menu, QStringLiteral("Run Diagnostic…"), &AppMenuActions::openDiagnosticWindowFromMenu);
    addItem(menu, QStringLiteral("Report a Bug…"), &AppMenuActions::openBugReport);
    menu->addSeparator();
    addItem(menu, QStringLiteral("Callout…"), &AppMenuActions::openCalloutPanel);
}

void AppMenu::fillBackgroundQuickToggleMenu(QMenu* menu)
{
    addItem(
        menu, QStringLiteral("None"), [] { BackgroundPreference::setMode(BackgroundPreference::Mode::none); },
        backgroundNone);
    addItem(
        menu, QStringLiteral("Blur"), [] { BackgroundPreference::setMode(BackgroundPreference::Mode::blur); },
        backgroundBlur);
    addItem(
        menu, QStringLiteral("Custom Image…"),
        [this] {
            // The mode changes only when an image is stored; otherwise the current background
            // stays while the settings open.
            if (BackgroundImageStore::hasCustomImage())
                BackgroundPreference::setMode(BackgroundPreference::Mode::image);
            else if (m_actions.openSettings)
                m_actions.openSettings(); // the user picks an image there
        },
        backgroundImage);
    // Sets the ticks at once, so they are right even before the menu has first been opened.
    refreshBackground(menu);
}

void AppMenu::fillDeskModeQuickToggleMenu(QMenu* menu)
{
    addItem(
        menu, QStringLiteral("Camera"), [] { setDeskModeOff(); }, deskCamera);
    addItem(
        menu, QStringLiteral("Desktop"),
        [] {
            // The source is stored before desk mode is switched on, so it is never enabled with
            // the previous source still in place.
            DeskModePreference::setSource(DeskModeSource::wholeDesktop);
            DeskModePreference::setEnabled(true);
        },
        deskDesktop);
    addItem(menu, QStringLiteral("Window…"), &AppMenuActions::pickDeskModeWindow, deskWindow);
    menu->addSeparator();
    addItem(
        menu, QStringLiteral("Show My Face"),
        [] {
            // The new value is the opposite of the stored one, not of the item's tick, which Qt
            // may already have flipped by the time this runs.
            DeskModePreference::setFaceCamOverlay(
                !platform::UserDefaults::standard().boolForKey(DeskModePreference::faceOverlayKey));
        },
        deskShowFace);

    QMenu* corner = addSubmenu(menu, QStringLiteral("Face Position"));
    const std::pair<DeskModeFaceCamCorner, const char*> corners[] = {
        {DeskModeFaceCamCorner::topLeft, "Top Left"},
        {DeskModeFaceCamCorner::topRight, "Top Right"},
        {DeskModeFaceCamCorner::bottomLeft, "Bottom Left"},
        {DeskModeFaceCamCorner::bottomRight, "Bottom Right"}};
    // Tags count up from faceTopLeft in table order, so the table, the tag values and indexOf()
    // have to agree: Bottom Left is third, gets faceTopLeft + 2, and indexOf() returns 2 for it.
    // Reordering one alone would tick the wrong corner.
    int tag = faceTopLeft;
    for (const auto& [value, title] : corners)
        addItem(
            corner, QString::fromUtf8(title),
            [value = value] {
                platform::UserDefaults::standard().setValue(DeskModePreference::faceCornerKey,
                                                            DeskModePreference::rawValue(value));
                // Posted after the value is stored and without carrying it, so an observer that
                // reads the preference finds the new one.
                platform::NotificationCenter::defaultCenter().post(kestrelonDeskModeFaceCamChanged);
            },
            tag++);
    menuNeedsUpdate(corner);

    QMenu* size = addSubmenu(menu, QStringLiteral("Face Size"));
    // menuNeedsUpdate() uses the enum's numeric value as the index, so this table must keep the
    // enum's order.
    const std::pair<DeskModeFaceCamSize, const char*> sizes[] = {{DeskModeFaceCamSize::small, "Small"},
                                                                 {DeskModeFaceCamSize::medium, "Medium"},
                                                                 {DeskModeFaceCamSize::large, "Large"}};
    tag = faceSizeSmall;
    for (const auto& [value, title] : sizes)
        addItem(
            size, QString::fromUtf8(title),
            [value = value] {
                platform::UserDefaults::standard().setValue(DeskModePreference::faceSizeKey,
                                                            DeskModePreference::rawValue(value));
                platform::NotificationCenter::defaultCenter().post(kestrelonDeskModeFaceCamChanged);
            },
            tag++);
    menuNeedsUpdate(size);
    refreshDeskMode(menu);
}

QMenu* AppMenu::makePiPQuickToggleMenu(QWidget* parent)
{
    auto* menu = new QMenu(QStringLiteral("Picture-in-picture"), parent);
    // This menu is not made by addSubmenu(), so it needs its own connection to be refreshed on
    // opening. With a null parent the caller has to delete it.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { menuNeedsUpdate(menu); });
    fillPiPQuickToggleMenu(menu);
    return menu;
}

void AppMenu::fillPiPQuickToggleMenu(QMenu* menu)
{
    addItem(
        menu, QStringLiteral("Off"), [] { setPiPOff(); }, pipOff);
    addItem(menu, QStringLiteral("Pick Window…"), &AppMenuActions::pickPiPWindow, pipPickWindow);
    addItem(menu, QStringLiteral("Pick Region…"), &AppMenuActions::pickPiPRegion, pipPickRegion);
    addItem(menu, QStringLiteral("Show Preview…"), &AppMenuActions::openWidgetPreview);
    menu->addSeparator();

    QMenu* size = addSubmenu(menu, QStringLiteral("Size"));
    // The order must match the index that refreshPiPSize() works out: 25 is third here and has
    // index 2 there.
    const std::pair<int, const char*> sizes[] = {
        {15, "Small (15%)"}, {20, "Medium (20%)"}, {25, "Large (25%)"}, {30, "Extra Large (30%)"}};
    int tag = pipSizeSmall;
    for (const auto& [percent, title] : sizes)
        addItem(
            size, QString::fromUtf8(title), [percent = percent] { PiPPreference::setSizePercent(percent); },
            tag++);
    menuNeedsUpdate(size);

    QMenu* position = addSubmenu(menu, QStringLiteral("Position"));
    const std::pair<PiPCorner, const char*> corners[] = {{PiPCorner::topLeft, "Top Left"},
                                                         {PiPCorner::topRight, "Top Right"},
                                                         {PiPCorner::bottomLeft, "Bottom Left"},
                                                         {PiPCorner::bottomRight, "Bottom Right"}};
    tag = pipCornerTopLeft;
    for (const auto& [corner, title] : corners)
        addItem(
            position, QString::fromUtf8(title), [corner = corner] { PiPPreference::setCorner(corner); },
            tag++);
    menuNeedsUpdate(position);

    addItem(menu, QStringLiteral("Edit Position…"), &AppMenuActions::openPiPPositionEditor);
    // The current-window line is kept and shown or hidden as the menu opens: the main menu is
    // built once.
    menu->addSeparator()->setProperty(kTag, int(pipCurrentSeparator));
    addItem(menu, QString(), std::function<void()>(), pipCurrent);
    // Comes last because refreshPiP() finds the separator and the current-window line by tag; both
    // must exist for it to hide them when no window is shown.
    refreshPiP(menu);
}

void AppMenu::fillCockpitSubmenu(QMenu* menu)
{
    addItem(menu, QStringLiteral("Show Action Items"), &AppMenuActions::openActionItems)
        ->setToolTip(
            QStringLiteral("Open your Action Items list outside of a meeting — review, send, or capture new "
                           "items asynchronously."));
    addItem(menu, QStringLiteral("Show Question Queue"), &AppMenuActions::openQuestionQueue)
        ->setToolTip(QStringLiteral(
            "Open your Question Queue outside of a meeting — review queued questions from past calls."));
    // QMenu shows no tooltips unless asked to, so the texts set above would stay invisible.
    menu->setToolTipsVisible(true);
}

// Recognises a menu by a tagged item among its direct entries and refreshes only that one; a menu
// with none of these tags is left alone. The briefing mark keeps that list and the
// picture-in-picture menu apart even if a tag should match both. A new submenu with ticks needs a
// branch here.
void AppMenu::menuNeedsUpdate(QMenu* menu)
{
    const bool briefing = menu->property(kBriefingSubmenu).toBool();
    if (itemWithTag(menu, backgroundNone))
        refreshBackground(menu);
    else if (itemWithTag(menu, deskCamera))
        refreshDeskMode(menu);
    else if (itemWithTag(menu, faceTopLeft))
        setAll(menu, faceTopLeft, 4, indexOf(DeskModePreference::faceCamCorner()));
    else if (itemWithTag(menu, faceSizeSmall))
        setAll(menu, faceSizeSmall, 3, int(DeskModePreference::faceCamSize()));
    else if (itemWithTag(menu, pipOff) && !briefing)
        refreshPiP(menu);
    else if (itemWithTag(menu, pipSizeSmall))
        refreshPiPSize(menu);
    else if (itemWithTag(menu, pipCornerTopLeft))
        setAll(menu, pipCornerTopLeft, 4, indexOf(PiPPreference::corner()));
    else if (itemWithTag(menu, briefingFirst) && briefing)
        refreshBriefingSubmenu(menu);
}

void AppMenu::refreshBriefingSubmenu(QMenu* menu)
{
    // The list is rebuilt at each opening. Whatever comes first, a meeting or the empty notice,
    // carries briefingFirst again, or the next opening would not recognise the menu. With three
    // meetings the tags are briefingFirst, 0 and 0.
    menu->clear();
    const QList<CalendarEvent> events = BriefingAvailabilityStore::shared().currentEvents();
    if (events.isEmpty()) {
        addItem(menu, QStringLiteral("No briefing available"), std::function<void()>(), briefingFirst);
        return;
    }
    bool first = true;
    for (const CalendarEvent& event : events) {
        // The start is shown in local time, so 14:05 with the title "Review" reads "2:05 PM  ·
        // Review".
        const QString title = platform::text::menuItemText(
            event.startsAt.toLocalTime().toString(QStringLiteral("h:mm AP")) + QStringLiteral("  ·  "),
            event.title);
        // Only the ID is kept for the click. The event is looked up again then, so the briefing
        // opens with the data held at that moment and not with a copy from when the menu opened.
        const QString id = event.id;
        QAction* item = addItem(
            menu, title,
            [this, id] {
                // The event may have left the list since the menu opened.
                for (const CalendarEvent& waiting : BriefingAvailabilityStore::shared().currentEvents())
                    if (waiting.id == id) {
                        if (m_actions.openBriefingFor)
                            m_actions.openBriefingFor(waiting);
                        return;
                    }
            },
            first ? int(briefingFirst) : 0);
        item->setProperty(kEventID, id);
        first = false;
    }
    menu->addSeparator();
    // One call without an event serves both labels, so it is not limited to the meetings listed
    // when the menu opened; the count only chooses the wording.
    addItem(menu,
            events.size() == 1 ? QStringLiteral("Dismiss briefing") : QStringLiteral("Dismiss all briefings"),
            [] { BriefingAvailabilityStore::shared().dismiss(); });
}

// Static, so it works without a menu. The flag and the sentinel are written before the
// notification, so observers find both in their new state. Source, size and corner are not touched
// here.
void AppMenu::setPiPOff()
{
    platform::UserDefaults::standard().setValue(PiPPreference::enabledKey, false);
    PiPPreference::writeSentinel();
    platform::NotificationCenter::defaultCenter().post(kestrelonPiPEnabledChanged);
}

// Keeps the same order as setPiPOff(), for the same reason.
void AppMenu::setDeskModeOff()
{
    platform::UserDefaults::standard().setValue(DeskModePreference::enabledKey, false);
    DeskModePreference::writeSentinel(false);
    platform::NotificationCenter::defaultCenter().post(kestrelonDeskModeEnabledChanged);
}

bool AppMenu::showTrayIcon()
{
    // False tells the caller that there is no tray to hold the menu, so it has to be offered
    // elsewhere, for instance through attachMenuBar().
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    if (!m_tray) {
        m_tray = new QSystemTrayIcon(trayIconPicture());
        m_tray->setToolTip(QStringLiteral("Kestrelon"));
        // The icon only refers to the menu, which m_mainMenu goes on owning.
        m_tray->setContextMenu(installAppMenu());
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Trigger is a plain click. Other reasons are ignored; the context menu in particular
            // is opened by Qt itself.
            if (reason == QSystemTrayIcon::Trigger && onTrayActivated)
                onTrayActivated();
        });
        // Panels the application opens keep clear of the icon.
        platform::panels::Placement::setReservedAreas([tray = QPointer<QSystemTrayIcon>(m_tray)] {
            // Asked whenever a position is worked out, so it follows an icon that moves. A hidden
            // or deleted icon reserves nothing; the QPointer matters because this callback can
            // outlive the icon.
            return tray && tray->isVisible() ? QList<QRect>{tray->geometry()} : QList<QRect>{};
        });
    }
    m_tray->show();
    return true;
}

void AppMenu::attachMenuBar(QWidget* window)
{
    // The first window given keeps the menu bar; further calls do nothing while one is attached,
    // which lets callers repeat this each time they show the window.
    if (!window || m_menuBar)
        return;
    auto* bar = new QMenuBar(window);
    bar->addMenu(installAppMenu());
    // A QMainWindow is tried first because it has a place of its own for the bar, although it has
    // a layout too. Other windows take it through their layout; with no layout the bar is simply a
    // child of the window.
    if (auto* main = qobject_cast<QMainWindow*>(window))
        main->setMenuBar(bar);
    else if (window->layout())
        window->layout()->setMenuBar(bar);
    m_menuBar = bar;
}
