#include "DeskModeHUDButton.h"

#include "BrandPalette.h"
#include "BriefingAvailabilityStore.h"
#include "DeskModePreference.h"
#include "DeskModeWindowPickerController.h"
#include "HUDController.h"
#include "HUDMenuPanel.h"
#include "HUDOpeners.h"
#include "HUDSymbols.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "MeetingPreference.h"
#include "MeetingStateMonitor.h"
#include "PiPPreference.h"
#include "RecapAvailabilityStore.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "panels/ScreenFrames.h"
#include "text/MenuText.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <algorithm>
#include <optional>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("control-hud"));

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

QString timeText(const QDateTime& startsAt)
{
    return startsAt.toLocalTime().toString(QStringLiteral("h:mm AP"));
}

bool isNumber(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

HUDController* hud()
{
    const auto& provider = HUDOpeners::shared().hudController;
    return provider ? provider() : nullptr;
}

} // namespace

DeskModeHUDButton& DeskModeHUDButton::shared()
{
    static auto* instance = new DeskModeHUDButton; // lives as long as the process
    return *instance;
}

DeskModeHUDButton::DeskModeHUDButton(platform::Clock& clock) : m_clock(clock) {}

DeskModeHUDButton::~DeskModeHUDButton()
{
    m_observers.clear();
    delete m_tooltipPopover.data();
    delete m_shownMenu.data();
    delete m_window.data();
}

const QStringList& DeskModeHUDButton::firstTimeTooltipLines()
{
    static const QStringList lines{
        QStringLiteral("Welcome to kestrelon's Control HUD"),
        QString(),
        QStringLiteral("This floating pill controls your camera + meeting widgets:"),
        QString(),
        QStringLiteral("• Camera / Desk Mode (left): click toggles between live camera and desktop view. "
                       "Right-click for source options."),
        QStringLiteral(
            "• Picture-in-picture: click toggles PiP overlay. Right-click to pick window or region."),
        QStringLiteral("• Pause: hide all HUD widgets without ending the meeting."),
        QStringLiteral("• Gear: end meeting, restore hidden widgets, change settings."),
        QString(),
        QStringLiteral(
            "Tip: buttons with a ⌄ chevron have a right-click menu. Hover any button for a quick reminder."),
    };
    return lines;
}

const QColor& DeskModeHUDButton::fill()
{
    static const QColor color = withAlpha(BrandPalette::brandNavy(), 0.92);
    return color;
}

const QColor& DeskModeHUDButton::containerFill()
{
    static const QColor color = withAlpha(BrandPalette::brandNavy(), 0.78);
    return color;
}

const QColor& DeskModeHUDButton::inactiveRing()
{
    return BrandPalette::brandBlue();
}

const QColor& DeskModeHUDButton::activeRing()
{
    return BrandPalette::brandAmber();
}

const QColor& DeskModeHUDButton::neutralRing()
{
    return BrandPalette::brandBorder();
}

bool DeskModeHUDButton::hasStoredPosition()
{
    const auto stored = platform::UserDefaults::standard().dictionaryForKey(positionKey);
    return stored && isNumber(stored->value(QStringLiteral("x"))) &&
           isNumber(stored->value(QStringLiteral("y")));
}

QPointF DeskModeHUDButton::defaultOrigin(double width, const QRectF& visibleFrame)
{
    const QRectF area = visibleFrame.isEmpty() ? QRectF(0, 0, 1920, 1080) : visibleFrame;
    const auto stored = platform::UserDefaults::standard().dictionaryForKey(positionKey);
    if (stored && isNumber(stored->value(QStringLiteral("x"))) &&
        isNumber(stored->value(QStringLiteral("y")))) {
        double x = stored->value(QStringLiteral("x")).toDouble();
        double y = stored->value(QStringLiteral("y")).toDouble();
        // In bottom-left space the area's top edge is y + height.
        const double left = area.x(), right = area.x() + area.width();
        const double bottom = area.y(), top = area.y() + area.height();
        if (x + width > right)
            x = right - width;
        if (x < left)
            x = left;
        if (y + pillHeight > top)
            y = top - pillHeight;
        if (y < bottom)
            y = bottom;
        return {x, y};
    }
    return {area.x() + area.width() - width - 24, area.y() + 24};
}

QPointF DeskModeHUDButton::defaultOrigin(double width) const
{
    return defaultOrigin(width, platform::panels::ScreenFrames::mainVisibleFrame());
}

void DeskModeHUDButton::start()
{
    if (m_window)
        return;
    buildWindow();
    observePhase();
    observePref();
}

DeskModeHUDButton::CircleButton DeskModeHUDButton::makeCircleButton(
    const QString& name, const QColor& initialBorder, const QString& symbolName, bool hasDisclosureChevron,
    const QString& toolTip, std::function<void()> singleClick, std::function<void(QMouseEvent*)> rightClick)
{
    auto* view = new MouseEatingView;
    view->setObjectName(name);
    view->setFixedSize(44, 44);
    view->cornerRadius = 22;
    view->fill = fill();
    view->borderColor = initialBorder;
    view->borderWidth = 2.5;
    view->singleClickHandler = std::move(singleClick);
    view->rightClickHandler = std::move(rightClick);
    view->hoverHint = toolTip;

    auto* icon = new QLabel(view);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setGeometry(11, 11, 22, 22);
    icon->setAlignment(Qt::AlignCenter);
    setIcon(icon, symbolName, 18);
    if (hasDisclosureChevron) {
        auto* chevron = new QLabel(view);
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        chevron->setPixmap(HUDSymbols::pixmap(QStringLiteral("chevron.down"), 8, withAlpha(Qt::white, 0.5)));
        chevron->setGeometry(44 - 7 - 10, 44 - 6 - 10, 10, 10);
    }
    return {view, icon};
}

void DeskModeHUDButton::setIcon(QLabel* icon, const QString& symbol, double pointSize)
{
    if (!icon)
        return;
    icon->setPixmap(HUDSymbols::pixmap(symbol, pointSize, Qt::white));
    icon->setProperty("symbolName", symbol);
}

QString DeskModeHUDButton::symbolOf(const QLabel* icon)
{
    return icon ? icon->property("symbolName").toString() : QString();
}

void DeskModeHUDButton::buildWindow()
{
    const bool briefing = !BriefingAvailabilityStore::shared().currentEvents().isEmpty();
    const bool recap = RecapAvailabilityStore::shared().isAvailable();
    const bool composer = m_lastSeenPhase != MeetingPhase::preMeeting;
    const int n = buttonCount(briefing, recap, composer);
    const double width = pillWidth(n);
    const QPointF origin = defaultOrigin(width);

    auto* panel = new MovablePanel;
    panel->setWindowTitle(QStringLiteral("kestrelon Control HUD"));
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setFixedSize(int(width), int(pillHeight));
    panel->setScreenFrame(QRectF(origin, QSizeF(width, pillHeight)));
    // A place the user dragged it to is kept; the default one gives way to the other panels.
    panel->placeClearOfOthersWhenShown(!hasStoredPosition());

    auto* content = new MouseEatingView(panel);
    content->setObjectName(QStringLiteral("pill"));
    content->cornerRadius = 30;
    content->fill = containerFill();
    auto* stack = new QHBoxLayout(content);
    stack->setSpacing(8);
    stack->setContentsMargins(8, 8, 8, 8);
    auto* outer = new QHBoxLayout(panel);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(content);

    QPointer<DeskModeHUDButton> self(this);
    QPointer<MovablePanel> weakPanel(panel);
    const auto rightMenu = [self](void (DeskModeHUDButton::*show)(QPoint)) {
        return [self, show](QMouseEvent* event) {
            if (self)
                (self.data()->*show)(event->globalPosition().toPoint());
        };
    };
    const auto click = [self](void (DeskModeHUDButton::*action)()) {
        return [self, action] {
            if (self)
                (self.data()->*action)();
        };
    };

    CircleButton camera =
        makeCircleButton(QStringLiteral("camera"), inactiveRing(), QStringLiteral("video"), true,
                         QStringLiteral("Click to toggle Desk Mode · Right-click to pick source"),
                         click(&DeskModeHUDButton::handleDeskModeClick),
                         rightMenu(&DeskModeHUDButton::showDeskModeContextMenu));
    m_iconView = camera.icon;
    m_deskModeButton = camera.view;
    stack->addWidget(camera.view);

    CircleButton pip = makeCircleButton(
        QStringLiteral("pip"), inactiveRing(), QStringLiteral("pip"), true,
        QStringLiteral("Click to toggle Picture-in-picture · Right-click for source + size"),
        click(&DeskModeHUDButton::handlePiPClick), rightMenu(&DeskModeHUDButton::showPiPContextMenu));
    m_pipIconView = pip.icon;
    m_pipButtonView = pip.view;
    stack->addWidget(pip.view);

    if (composer) {
        CircleButton callout = makeCircleButton(
            QStringLiteral("callout"), inactiveRing(), QStringLiteral("captions.bubble.fill"), false,
            QStringLiteral("Show / hide Callout Composer · Shortcut Ctrl+Alt+Super+C"),
            click(&DeskModeHUDButton::handleCalloutComposerClick), {});
        m_calloutButtonView = callout.view;
        stack->addWidget(callout.view);
    }
    if (briefing) {
        CircleButton button = makeCircleButton(
            QStringLiteral("briefing"), activeRing(), QStringLiteral("calendar.badge.clock"), true,
            QStringLiteral("Open briefing for your next meeting · Right-click to dismiss"),
            click(&DeskModeHUDButton::handleBriefingClick),
            rightMenu(&DeskModeHUDButton::showBriefingContextMenu));
        m_briefingButtonView = button.view;
        stack->addWidget(button.view);
    }
    CircleButton pause = makeCircleButton(
        QStringLiteral("pause"), neutralRing(), QStringLiteral("pause.fill"), false,
        QStringLiteral("Pause / resume HUD widgets"), click(&DeskModeHUDButton::handlePauseClick), {});
    m_pauseIconView = pause.icon;
    stack->addWidget(pause.view);
    if (recap) {
        CircleButton button = makeCircleButton(
            QStringLiteral("recap"), neutralRing(), QStringLiteral("doc.text.fill"), true,
            QStringLiteral("Open your recap of the last meeting · Right-click to dismiss"),
            click(&DeskModeHUDButton::handleRecapClick), rightMenu(&DeskModeHUDButton::showRecapContextMenu));
        m_recapButtonView = button.view;
        stack->addWidget(button.view);
    }
    // A gear: the explanation calls it the gear, and a widget's close button points to "⚙".
    CircleButton gear = makeCircleButton(
        QStringLiteral("gear"), neutralRing(), QStringLiteral("gearshape.fill"), false,
        QStringLiteral("More meeting options"), click(&DeskModeHUDButton::handleGearClick), {});
    m_gearButtonView = gear.view;
    stack->addWidget(gear.view);

    panel->onDragEnd = [weakPanel] {
        if (!weakPanel)
            return;
        const QPointF origin = weakPanel->screenFrame().topLeft();
        platform::UserDefaults::standard().setValue(
            positionKey, QVariantMap{{QStringLiteral("x"), origin.x()}, {QStringLiteral("y"), origin.y()}});
    };
    m_window = panel;
    refreshIcon();
    refreshPauseIcon();
    refreshPiPIcon();
    // A rebuilt pill shows the composer's summoned state at once, not only after the next toggle.
    refreshCalloutRing();
}

std::vector<MouseEatingView*> DeskModeHUDButton::buttons() const
{
    std::vector<MouseEatingView*> list;
    if (!m_window)
        return list;
    const auto* content = m_window->findChild<MouseEatingView*>(QStringLiteral("pill"));
    if (!content || !content->layout())
        return list;
    for (int i = 0; i < content->layout()->count(); ++i)
        if (auto* view = qobject_cast<MouseEatingView*>(content->layout()->itemAt(i)->widget()))
            list.push_back(view);
    return list;
}

MouseEatingView* DeskModeHUDButton::button(const QString& name) const
{
    for (MouseEatingView* view : buttons())
        if (view->objectName() == name)
            return view;
    return nullptr;
}

void DeskModeHUDButton::observePhase()
{
    if (m_observingPhase)
        return;
    m_observingPhase = true;
    QPointer<DeskModeHUDButton> self(this);
    m_observers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonMeetingStateChanged, [self](const platform::Notification& notification) {
            const QVariant phase = notification.userInfo.value(QStringLiteral("phase"));
            if (!self || phase.typeId() != QMetaType::QString)
                return;
            if (const auto parsed = meetingPhaseFromRawValue(phase.toString()))
                self->applyPhase(*parsed);
        }));
}

void DeskModeHUDButton::observePref()
{
    if (m_observingPrefs)
        return;
    m_observingPrefs = true;
    auto& center = platform::NotificationCenter::defaultCenter();
    QPointer<DeskModeHUDButton> self(this);
    const auto on = [&](const QString& name, std::function<void(DeskModeHUDButton&)> reaction) {
        m_observers.push_back(center.addObserver(name, [self, reaction](const platform::Notification&) {
            if (self)
                reaction(*self);
        }));
    };
    on(kestrelonDeskModeEnabledChanged, [](DeskModeHUDButton& b) { b.refreshIcon(); });
    on(kestrelonDeskModeFaceCamChanged, [](DeskModeHUDButton& b) { b.refreshIcon(); });
    on(kestrelonHUDPauseChanged, [](DeskModeHUDButton& b) { b.refreshPauseIcon(); });
    on(kestrelonCalloutComposerSummonedChanged, [](DeskModeHUDButton& b) { b.refreshCalloutRing(); });
    on(kestrelonPiPEnabledChanged, [](DeskModeHUDButton& b) { b.refreshPiPIcon(); });
    on(kestrelonRecapAvailabilityChanged, [](DeskModeHUDButton& b) {
        const RecapAvailabilityStore& recap = RecapAvailabilityStore::shared();
        const bool pulse = (recap.isAvailable() && !b.m_lastNotifiedRecapAvailable) ||
                           (recap.transcriptReady() && !b.m_lastNotifiedTranscriptReady);
        b.m_lastNotifiedRecapAvailable = recap.isAvailable();
        b.m_lastNotifiedTranscriptReady = recap.transcriptReady();
        b.rebuildOnRecapChange(pulse);
    });
    on(kestrelonBriefingAvailabilityChanged, [](DeskModeHUDButton& b) {
        const bool available = !BriefingAvailabilityStore::shared().currentEvents().isEmpty();
        const bool pulse = available && !b.m_lastNotifiedBriefingAvailable;
        b.m_lastNotifiedBriefingAvailable = available;
        b.rebuildOnBriefingChange(pulse);
    });
}

void DeskModeHUDButton::applyPhase(MeetingPhase phase)
{
    if (!m_window)
        return;
    const bool wasPreMeeting = m_lastSeenPhase == MeetingPhase::preMeeting;
    // A list opened for the phase that ends (the briefings of the meeting ahead) goes with it.
    if (phase != m_lastSeenPhase)
        closeShownMenu();
    m_lastSeenPhase = phase;
    if ((phase == MeetingPhase::preMeeting) != wasPreMeeting) {
        rebuildPill(QStringLiteral("preMeeting edge"));
        if (!m_window)
            return;
    }
    if (phase == MeetingPhase::idle) {
        m_window->orderOut();
        if (m_tooltipPopover)
            m_tooltipPopover->close();
        return;
    }
    if (!MeetingPreference::autoShowHUD())
        return;
    if (!m_window->isVisible() && !hasStoredPosition()) {
        // Each meeting's panels may stand elsewhere: the default place is found again.
        m_window->setScreenFrame(QRectF(defaultOrigin(m_window->width()), QSizeF(m_window->size())));
        m_window->placeClearOfOthersWhenShown();
    }
    m_window->orderFront();
    refreshIcon();
    refreshPauseIcon();
    refreshPiPIcon();
    considerShowingFirstTimeTooltip();
}

void DeskModeHUDButton::forgetViews()
{
    m_iconView = nullptr;
    m_deskModeButton = nullptr;
    m_pauseIconView = nullptr;
    m_gearButtonView = nullptr;
    m_pipIconView = nullptr;
    m_pipButtonView = nullptr;
    m_calloutButtonView = nullptr;
    m_recapButtonView = nullptr;
    m_briefingButtonView = nullptr;
}

void DeskModeHUDButton::rebuildPill(const QString& reason)
{
    const bool wasVisible = m_window && m_window->isVisible();
    const std::optional<QRectF> shownFrame =
        wasVisible ? std::optional<QRectF>(m_window->screenFrame()) : std::nullopt;
    if (m_tooltipPopover)
        m_tooltipPopover->close();
    m_tooltipPopover = nullptr;
    // Its menu points at buttons that go, and lists what changed.
    closeShownMenu();
    if (m_window) {
        m_window->orderOut();
        // Deleted later: the rebuild may run inside one of its own buttons' handlers.
        m_window->deleteLater();
        m_window = nullptr;
    }
    forgetViews();
    buildWindow();
    if (shownFrame && !hasStoredPosition()) {
        // A button more or less: the pill stays where it stands (its right edge, as in the corner
        // it starts from) instead of starting over from its default place.
        const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
        const double width = m_window->width();
        double x = shownFrame->x() + shownFrame->width() - width;
        if (!visible.isEmpty())
            x = std::clamp(x, visible.x(), std::max(visible.x(), visible.x() + visible.width() - width));
        m_window->setScreenFrame(QRectF(QPointF(x, shownFrame->y()), QSizeF(width, pillHeight)));
        // Not placed again as it shows: a new width need not fit beside panels that are about to
        // go (the meeting's, as the recap button comes), and the pill would jump across the screen.
        m_window->placeClearOfOthersWhenShown(false);
    }
    if (wasVisible) {
        m_window->orderFront();
        refreshIcon();
        refreshPauseIcon();
        refreshPiPIcon();
    }
    int stale = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* other = qobject_cast<MovablePanel*>(widget);
            other && other != m_window && other->isVisible())
            ++stale;
    if (stale > 0)
        logger.error(QStringLiteral("Control HUD rebuild leaked %1 stale panel(s) — reason=%2")
                         .arg(stale)
                         .arg(reason));
    logger.notice(QStringLiteral("rebuildPill: reason=%1 briefing=%2 recap=%3")
                      .arg(reason)
                      .arg(m_briefingButtonView ? 1 : 0)
                      .arg(m_recapButtonView ? 1 : 0));
}

void DeskModeHUDButton::rebuildOnRecapChange(bool pulse)
{
    rebuildPill(QStringLiteral("recap change"));
    if (!pulse || !RecapAvailabilityStore::shared().isAvailable())
        return;
    QPointer<DeskModeHUDButton> self(this);
    m_clock.schedule(std::chrono::milliseconds(50), &m_timerContext, [self] {
        if (self)
            self->pulseRing(self->m_recapButtonView, QStringLiteral("recap"), true);
    });
}

void DeskModeHUDButton::rebuildOnBriefingChange(bool pulse)
{
    rebuildPill(QStringLiteral("briefing change"));
    if (!pulse || BriefingAvailabilityStore::shared().currentEvents().isEmpty())
        return;
    QPointer<DeskModeHUDButton> self(this);
    m_clock.schedule(std::chrono::milliseconds(50), &m_timerContext, [self] {
        if (self)
            self->pulseRing(self->m_briefingButtonView, QStringLiteral("briefing"), false);
    });
}

void DeskModeHUDButton::pulseRing(MouseEatingView* view, const QString& keyPrefix, bool animateColor)
{
    if (!view)
        return;
    if (animateColor)
        view->addRingAnimation(keyPrefix + QStringLiteral(".pulse.color"), neutralRing(), activeRing());
    view->addRingAnimation(keyPrefix + QStringLiteral(".pulse.width"), 2.5, 4.0);
}

// MARK: - Icons and rings

void DeskModeHUDButton::refreshIcon()
{
    if (!m_iconView || !m_deskModeButton)
        return;
    const bool active = DeskModePreference::enabled();
    const bool window = DeskModePreference::source() == DeskModeSource::window;
    setIcon(m_iconView,
            !active  ? QStringLiteral("video")
            : window ? QStringLiteral("macwindow")
                     : QStringLiteral("rectangle.on.rectangle"),
            22);
    m_deskModeButton->borderColor = active ? activeRing() : inactiveRing();
    m_deskModeButton->update();
    logger.notice(QStringLiteral("refreshIcon: active=%1 source=%2 ring=%3")
                      .arg(active ? 1 : 0)
                      .arg(window ? QStringLiteral("window") : QStringLiteral("wholeDesktop"))
                      .arg(active ? QStringLiteral("amber") : QStringLiteral("blue")));
}

void DeskModeHUDButton::refreshPauseIcon()
{
    if (!m_pauseIconView)
        return;
    HUDController* controller = hud();
    const bool paused = controller && controller->userPausedHUD();
    setIcon(m_pauseIconView, paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"), 22);
    logger.notice(QStringLiteral("refreshPauseIcon: paused=%1").arg(paused ? 1 : 0));
}

void DeskModeHUDButton::refreshPiPIcon()
{
    if (!m_pipIconView || !m_pipButtonView)
        return;
    const bool active = platform::UserDefaults::standard().boolForKey(PiPPreference::enabledKey);
    const bool region = PiPPreference::source() == PiPSource::region;
    setIcon(m_pipIconView,
            !active  ? QStringLiteral("pip")
            : region ? QStringLiteral("rectangle.dashed")
                     : QStringLiteral("macwindow"),
            18);
    m_pipButtonView->borderColor = active ? activeRing() : inactiveRing();
    m_pipButtonView->update();
    logger.notice(QStringLiteral("refreshPiPIcon: active=%1 source=%2")
                      .arg(active ? 1 : 0)
                      .arg(region ? QStringLiteral("region") : QStringLiteral("window")));
}

void DeskModeHUDButton::refreshCalloutRing()
{
    if (!m_calloutButtonView)
        return;
    HUDController* controller = hud();
    // The composer's summoned state lives with the HUD controller's composer.
    bool summoned = false;
    if (controller)
        summoned = controller->calloutComposerSummoned();
    m_calloutButtonView->borderColor = summoned ? activeRing() : inactiveRing();
    m_calloutButtonView->update();
    logger.notice(QStringLiteral("refreshCalloutRing · summoned=%1").arg(summoned ? 1 : 0));
}

// MARK: - Clicks

void DeskModeHUDButton::handleDeskModeClick()
{
    DeskModePreference::setEnabled(!DeskModePreference::enabled());
    logger.notice(QStringLiteral("Desk Mode toggle → enabled=%1").arg(DeskModePreference::enabled() ? 1 : 0));
}

void DeskModeHUDButton::handlePiPClick()
{
    auto& defaults = platform::UserDefaults::standard();
    if (defaults.boolForKey(PiPPreference::enabledKey)) {
        defaults.setValue(PiPPreference::enabledKey, false);
        PiPPreference::writeSentinel();
        platform::NotificationCenter::defaultCenter().post(kestrelonPiPEnabledChanged);
        logger.notice(QStringLiteral("PiP toggle → off (via Control HUD)"));
        return;
    }
    // Out-of-range stored ids read as 0.
    const bool priorSource = PiPPreference::source() == PiPSource::window
                                 ? PiPPreference::windowID() != 0
                                 : PiPPreference::regionDisplayID() != 0;
    if (priorSource) {
        PiPPreference::setEnabled(true);
        logger.notice(QStringLiteral("PiP toggle → on (via Control HUD, prior source)"));
        return;
    }
    logger.notice(QStringLiteral("PiP first-use from Control HUD — opening window picker"));
    if (HUDOpeners::shared().pickPiPWindow)
        HUDOpeners::shared().pickPiPWindow();
}

void DeskModeHUDButton::handleCalloutComposerClick()
{
    if (HUDController* controller = hud())
        controller->toggleCalloutComposer();
    logger.notice(QStringLiteral("Callout Composer toggle clicked (Control HUD)"));
}

void DeskModeHUDButton::handleBriefingClick()
{
    const QList<CalendarEvent> events = BriefingAvailabilityStore::shared().currentEvents();
    if (events.isEmpty())
        return;
    if (events.size() == 1) {
        if (HUDOpeners::shared().openBriefingNow)
            HUDOpeners::shared().openBriefingNow(events.first());
        return;
    }
    showBriefingPickerMenu();
}

void DeskModeHUDButton::handlePauseClick()
{
    if (HUDController* controller = hud())
        controller->toggleHUDPause();
}

void DeskModeHUDButton::handleRecapClick()
{
    if (HUDOpeners::shared().openRecapNow)
        HUDOpeners::shared().openRecapNow();
}

// MARK: - First-time explanation

void DeskModeHUDButton::considerShowingFirstTimeTooltip()
{
    auto& defaults = platform::UserDefaults::standard();
    if (defaults.boolForKey(onboardingShownKey))
        return;
    defaults.setValue(tooltipShownKey, true);
    defaults.setValue(onboardingShownKey, true);
    QPointer<DeskModeHUDButton> self(this);
    m_clock.schedule(std::chrono::milliseconds(600), &m_timerContext, [self] {
        if (self)
            self->showFirstTimeTooltip();
    });
}

void DeskModeHUDButton::showFirstTimeTooltip()
{
    if (!m_window)
        return;
    auto* content = m_window->findChild<MouseEatingView*>(QStringLiteral("pill"));
    if (!content)
        return;
    auto* popover = new HUDPopover(firstTimeTooltipLines().join(QLatin1Char('\n')), 12, 296, 12);
    popover->setFixedWidth(320);
    popover->showRelativeTo(content, HUDPopover::Edge::top);
    m_tooltipPopover = popover;
    QPointer<HUDPopover> weak(popover);
    m_clock.schedule(std::chrono::seconds(20), &m_timerContext, [weak] {
        if (weak)
            weak->close();
    });
}

// MARK: - Menus

namespace {

QAction* addItem(QMenu* menu, const QString& title, std::function<void()> action)
{
    QAction* item = menu->addAction(title);
    QObject::connect(item, &QAction::triggered, menu, [action = std::move(action)] { action(); });
    return item;
}

} // namespace

void DeskModeHUDButton::showMenu(QMenu* menu, QPoint globalTopLeft)
{
    closeShownMenu();
    m_shownMenu = HUDMenuPanel::popUp(menu, globalTopLeft);
}

void DeskModeHUDButton::showMenuBeside(QMenu* menu, QWidget* button)
{
    closeShownMenu();
    // Below or above the whole pill, in line with the button.
    const QRect pill = button->window()->frameGeometry();
    const QPoint at = button->mapToGlobal(QPoint(0, 0));
    m_shownMenu = HUDMenuPanel::popUpBeside(menu, QRect(at.x(), pill.top(), button->width(), pill.height()));
}

void DeskModeHUDButton::closeShownMenu()
{
    if (m_shownMenu)
        m_shownMenu->closeAll();
    m_shownMenu = nullptr;
}

QMenu* DeskModeHUDButton::makeDeskModeMenu()
{
    auto* menu = new QMenu;
    const bool on = DeskModePreference::enabled();
    const bool window = DeskModePreference::source() == DeskModeSource::window;
    QPointer<DeskModeHUDButton> self(this);
    QAction* camera = addItem(menu, QStringLiteral("Camera"), [self] {
        if (self)
            self->menuPickCamera();
    });
    QAction* desktop = addItem(menu, QStringLiteral("Desktop"), [self] {
        if (self)
            self->menuPickDesktop();
    });
    QAction* picked = addItem(menu, QStringLiteral("Window…"), [self] {
        if (self)
            self->menuPickWindow();
    });
    for (QAction* item : {camera, desktop, picked})
        item->setCheckable(true);
    camera->setChecked(!on);
    desktop->setChecked(on && !window);
    picked->setChecked(on && window);
    if (on && window) {
        const auto title =
            platform::UserDefaults::standard().stringForKey(DeskModePreference::windowTitleKey);
        if (title && !title->isEmpty())
            picked->setText(platform::text::menuItemText(QStringLiteral("Window — "), *title));
    }
    return menu;
}

QMenu* DeskModeHUDButton::makeBriefingContextMenu()
{
    auto* menu = new QMenu;
    const QList<CalendarEvent> events = BriefingAvailabilityStore::shared().currentEvents();
    QPointer<DeskModeHUDButton> self(this);
    for (const CalendarEvent& event : events) {
        QAction* item = addItem(
            menu,
            platform::text::menuItemText(
                QStringLiteral("Open  ") + timeText(event.startsAt) + QStringLiteral("  ·  "), event.title),
            [self, id = event.id] {
                if (self)
                    self->menuPickBriefingEvent(id);
            });
        item->setData(event.id);
    }
    if (!events.isEmpty())
        menu->addSeparator();
    addItem(menu,
            events.size() > 1 ? QStringLiteral("Dismiss all briefings") : QStringLiteral("Dismiss briefing"),
            [self] {
                if (self)
                    self->menuDismissBriefing();
            });
    return menu;
}

QMenu* DeskModeHUDButton::makeBriefingPickerMenu()
{
    auto* menu = new QMenu;
    QPointer<DeskModeHUDButton> self(this);
    for (const CalendarEvent& event : BriefingAvailabilityStore::shared().currentEvents()) {
        QAction* item = addItem(
            menu,
            platform::text::menuItemText(timeText(event.startsAt) + QStringLiteral("  ·  "), event.title),
            [self, id = event.id] {
                if (self)
                    self->menuPickBriefingEvent(id);
            });
        item->setData(event.id);
    }
    menu->addSeparator();
    addItem(menu, QStringLiteral("Dismiss all briefings"), [self] {
        if (self)
            self->menuDismissBriefing();
    });
    return menu;
}

QMenu* DeskModeHUDButton::makeRecapContextMenu()
{
    auto* menu = new QMenu;
    QPointer<DeskModeHUDButton> self(this);
    addItem(menu, QStringLiteral("Open recap now"), [self] {
        if (self)
            self->menuOpenRecap();
    });
    menu->addSeparator();
    addItem(menu, QStringLiteral("Dismiss recap"), [self] {
        if (self)
            self->menuDismissRecap();
    });
    return menu;
}

QMenu* DeskModeHUDButton::makeGearMenu()
{
    auto* menu = new QMenu;
    QPointer<DeskModeHUDButton> self(this);
    addItem(menu, QStringLiteral("End meeting now"), [self] {
        if (self)
            self->menuEndMeeting();
    });
    addItem(menu, QStringLiteral("Restore HUD"), [self] {
        if (self)
            self->menuResetToAuto();
    });
    const QStringList dismissed = HUDWidgetVisibility::shared().dismissedKinds();
    if (!dismissed.isEmpty()) {
        menu->addSeparator();
        menu->addAction(QStringLiteral("Hidden widgets"))->setEnabled(false);
        const auto& names = HUDWidgetVisibility::displayNames();
        for (const QString& kind : dismissed) {
            const auto it = names.find(kind);
            QAction* item = addItem(menu, QStringLiteral("Show ") + (it != names.end() ? it->second : kind),
                                    [self, kind] {
                                        if (self)
                                            self->menuRestoreKind(kind);
                                    });
            item->setData(kind);
        }
        addItem(menu, QStringLiteral("Show all hidden widgets"), [self] {
            if (self)
                self->menuRestoreAllKinds();
        });
    }
    menu->addSeparator();
    QAction* settings = addItem(menu, QStringLiteral("Settings…"), [self] {
        if (self)
            self->menuOpenSettings();
    });
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    addItem(menu, QStringLiteral("Open Dashboard…"), [self] {
        if (self)
            self->menuOpenDashboard();
    });
    return menu;
}

void DeskModeHUDButton::showDeskModeContextMenu(QPoint globalPoint)
{
    showMenu(makeDeskModeMenu(), globalPoint);
}

void DeskModeHUDButton::showPiPContextMenu(QPoint globalPoint)
{
    // The application's own picture-in-picture menu; without an application, nothing.
    const auto& make = HUDOpeners::shared().makePiPQuickToggleMenu;
    if (QMenu* menu = make ? make() : nullptr)
        showMenu(menu, globalPoint);
}

void DeskModeHUDButton::showBriefingContextMenu(QPoint globalPoint)
{
    showMenu(makeBriefingContextMenu(), globalPoint);
}

void DeskModeHUDButton::showBriefingPickerMenu()
{
    if (!m_window || !m_briefingButtonView)
        return;
    showMenuBeside(makeBriefingPickerMenu(), m_briefingButtonView);
}

void DeskModeHUDButton::showRecapContextMenu(QPoint globalPoint)
{
    showMenu(makeRecapContextMenu(), globalPoint);
}

void DeskModeHUDButton::handleGearClick()
{
    if (!m_gearButtonView)
        return;
    showMenuBeside(makeGearMenu(), m_gearButtonView);
}

void DeskModeHUDButton::menuPickCamera()
{
    DeskModePreference::setEnabled(false);
}

void DeskModeHUDButton::menuPickDesktop()
{
    DeskModePreference::setSource(DeskModeSource::wholeDesktop);
    DeskModePreference::setEnabled(true);
}

void DeskModeHUDButton::menuPickWindow()
{
    DeskModeWindowPickerController::show();
}

void DeskModeHUDButton::menuPickBriefingEvent(const QVariant& eventID)
{
    for (const CalendarEvent& event : BriefingAvailabilityStore::shared().currentEvents())
        if (eventID.typeId() == QMetaType::QString && event.id == eventID.toString()) {
            if (HUDOpeners::shared().openBriefingNow)
                HUDOpeners::shared().openBriefingNow(event);
            return;
        }
}

void DeskModeHUDButton::menuDismissBriefing()
{
    BriefingAvailabilityStore::shared().dismiss();
}

void DeskModeHUDButton::menuOpenRecap()
{
    if (HUDOpeners::shared().openRecapNow)
        HUDOpeners::shared().openRecapNow();
}

void DeskModeHUDButton::menuDismissRecap()
{
    RecapAvailabilityStore::shared().dismiss();
}

void DeskModeHUDButton::menuEndMeeting()
{
    if (HUDOpeners::shared().endMeetingManually)
        HUDOpeners::shared().endMeetingManually();
}

void DeskModeHUDButton::menuResetToAuto()
{
    HUDController* controller = hud();
    if (!controller)
        return;
    if (controller->userPausedHUD())
        controller->toggleHUDPause();
    HUDWidgetVisibility::shared().restoreAll();
}

void DeskModeHUDButton::menuRestoreKind(const QVariant& kind)
{
    if (kind.typeId() == QMetaType::QString)
        HUDWidgetVisibility::shared().restore(kind.toString());
}

void DeskModeHUDButton::menuRestoreAllKinds()
{
    HUDWidgetVisibility::shared().restoreAll();
}

void DeskModeHUDButton::menuOpenSettings()
{
    if (HUDOpeners::shared().openSettings)
        HUDOpeners::shared().openSettings();
}

void DeskModeHUDButton::menuOpenDashboard()
{
    if (HUDOpeners::shared().openDashboardURL)
        HUDOpeners::shared().openDashboardURL();
}
