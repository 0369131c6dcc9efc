/*
 * Shows the assistant either as one floating panel per widget or as a single card inside a cockpit
 * container. Notifications, phase changes and widget updates lead to the same decision: once a
 * container is recorded, applyVisibility() hands over to applyCockpitMode(), otherwise it derives
 * visibility and opacity from dismissal, preference, phase and pins. Briefings and sentiment
 * prompts go to the card if there is one, else to a floating window, created if need be. Pins set
 * by a briefing or the wrap-up companion are shared state that later passes read, so they are
 * changed before visibility is recomputed.
 */
#include "AIPromptWindowController.h"

#include "AIEngineBadge.h"
#include "AIPromptCanvasView.h"
#include "CockpitCardHost.h"
#include "HUDWidgetVisibility.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "panels/ScreenFrames.h"

#include <QEvent>
#include <QToolButton>
#include <algorithm>
#include <cmath>

namespace {

const platform::Logger& logger()
{
    static const platform::Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("AIPromptWindow"));
    return log;
}

// Dismissal is stored per kind, not per widget, so dismissing one assistant window applies to the
// kind as a whole until it is restored.
const QString kKind = QStringLiteral("ai_prompt");

QString frameKey(const char* name, const QString& id)
{
    return QStringLiteral("kestrelon.aiPromptWindow.") + QLatin1String(name) + QLatin1Char('.') + id;
}

} // namespace

// The default frame is the same spot for each widget, so only without a saved frame is the panel
// placed clear of others. The event filter goes in after the canvas exists, because a resize event
// uses it.
AIPromptWindow::AIPromptWindow(const WidgetInfo& widget) : widgetID(widget.id)
{
    const auto saved = loadFrame(widget.id);
    const QRectF frame = saved.value_or(defaultFrame());
    panel = new AIPromptResizablePanel;
    panel->placeClearOfOthersWhenShown(!saved);
    panel->setGivesWay(true); // makes room for others the application places
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setMinimumSize(260, 280);
    panel->setScreenFrame(frame);
    canvas = new AIPromptCanvasView(panel);
    canvas->setGeometry(0, 0, int(frame.width()), int(frame.height()));
    canvas->setWidget(widget);
    panel->installEventFilter(this);
    QObject::connect(panel, &platform::panels::Panel::dragEnded, this,
                     [this] { saveFrame(panel->screenFrame(), widgetID); });
}

AIPromptWindow::~AIPromptWindow()
{
    delete panel;
}

bool AIPromptWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == panel) {
        switch (event->type()) {
        case QEvent::Resize:
            canvas->setGeometry(panel->rect());
            break;
        case QEvent::WindowActivate:
            // Activation raises the panel to full opacity without changing commandedAlpha, so
            // losing activation can fade back to the value last commanded, for example 0.4.
            if (commandedAlpha > 0)
                fade(1.0, 150);
            break;
        case QEvent::WindowDeactivate:
            fade(commandedAlpha, 150);
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void AIPromptWindow::fade(double alpha, int durationMs)
{
    panel->fadeTo(alpha, durationMs);
}

// All four numbers must be present, else the caller takes the default frame. Sizes below the
// panel's minimum are raised, so a stored width of 200 becomes 260, before the frame is fitted to
// the screen.
std::optional<QRectF> AIPromptWindow::loadFrame(const QString& widgetID)
{
    auto& defaults = platform::UserDefaults::standard();
    const auto x = defaults.numberForKey(frameKey("originX", widgetID));
    const auto y = defaults.numberForKey(frameKey("originY", widgetID));
    const auto w = defaults.numberForKey(frameKey("width", widgetID));
    const auto h = defaults.numberForKey(frameKey("height", widgetID));
    if (!x || !y || !w || !h)
        return std::nullopt;
    return clampOnScreen(QRectF(*x, *y, std::max(260.0, *w), std::max(280.0, *h)));
}

void AIPromptWindow::saveFrame(const QRectF& frame, const QString& widgetID)
{
    auto& defaults = platform::UserDefaults::standard();
    defaults.setValue(frameKey("originX", widgetID), frame.x());
    defaults.setValue(frameKey("originY", widgetID), frame.y());
    defaults.setValue(frameKey("width", widgetID), frame.width());
    defaults.setValue(frameKey("height", widgetID), frame.height());
}

// Shrinks first, then moves: once the size fits, pulling the far edge in cannot push the near edge
// out. With a visible frame of 1440 by 900 at the origin, a 380 wide frame at x = 1300 ends at
// 1680 and is moved to x = 1060.
QRectF AIPromptWindow::clampOnScreen(const QRectF& frame)
{
    const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
    if (visible.isEmpty())
        return frame; // no screen at all: nothing to clamp against
    QRectF r = frame;
    r.setWidth(std::min(r.width(), visible.width()));
    r.setHeight(std::min(r.height(), visible.height()));
    r.moveLeft(std::max(r.x(), visible.left()));
    r.moveTop(std::max(r.y(), visible.top())); // bottom-left space: top() is the lowest y
    if (r.right() > visible.right())
        r.moveLeft(visible.right() - r.width());
    if (r.bottom() > visible.bottom())
        r.moveTop(visible.bottom() - r.height());
    return r;
}

// For a visible frame of 1440 by 900 at the origin this gives x = 1036 and y = 196. At a height of
// 600, y would be -104 and the clamp lifts it to 0.
QRectF AIPromptWindow::defaultFrame()
{
    const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
    if (visible.isEmpty())
        return QRectF(0, 0, 380, 460);
    // 24 from the right edge, the top 244 below the top of the visible frame; clamped, so a short
    // screen still shows the whole panel.
    return clampOnScreen(QRectF(visible.right() - 380 - 24, visible.bottom() - 460 - 24 - 220, 380, 460));
}

AIPromptWindowController::AIPromptWindowController()
{
    auto& center = platform::NotificationCenter::defaultCenter();
    // Observers die with the controller (their tokens), so `this` stays valid in them.
    m_observers.push_back(center.addObserver(kestrelonAutoShowHUDChanged,
                                             [this](const platform::Notification&) { applyVisibility(); }));
    m_observers.push_back(
        center.addObserver(kestrelonWrapUpCompanionActive, [this](const platform::Notification&) {
            // The flag is set before the two calls that read it. applyVisibility() runs first,
            // since in the cockpit it may create or delete the card that
            // updateCockpitForceVisibility() looks at.
            wrapUpCompanionPinned = true;
            applyVisibility();
            updateCockpitForceVisibility();
        }));
    m_observers.push_back(
        center.addObserver(kestrelonWrapUpCompanionInactive, [this](const platform::Notification&) {
            wrapUpCompanionPinned = false;
            applyVisibility();
            updateCockpitForceVisibility();
        }));
    m_observers.push_back(center.addObserver(kestrelonHUDWidgetVisibilityChanged,
                                             [this](const platform::Notification&) { applyVisibility(); }));
}

AIPromptWindowController::~AIPromptWindowController()
{
    // The card may already have been deleted elsewhere; the QPointer is then null and delete does
    // nothing.
    delete cardCanvas.data();
}

std::function<void()> AIPromptWindowController::dismissAction() const
{
    return [] { HUDWidgetVisibility::shared().dismiss(kKind); };
}

void AIPromptWindowController::syncRoomVibeRow(AIPromptCanvasView* canvas)
{
    if (canvas->sentimentRowEnabled == sentimentRowEnabled)
        return;
    // The flag must precede the refresh, which returns early while it is false.
    canvas->sentimentRowEnabled = sentimentRowEnabled;
    canvas->roomVibeRow->setVisible(sentimentRowEnabled);
    canvas->refreshRoomVibeRow();
    canvas->layoutResponseArea();
}

// Records the opacity even for the key window but does not fade it, so a panel in use keeps its
// look; its deactivation then fades to the recorded value.
void AIPromptWindowController::showWindow(AIPromptWindow* window, double alpha)
{
    window->panel->orderFront();
    window->commandedAlpha = alpha;
    if (!window->panel->isKeyWindow())
        window->fade(alpha, 250);
}

void AIPromptWindowController::applyVisibility()
{
    if (lastCockpit) {
        applyCockpitMode(lastCockpitWidgets, lastCockpit);
        return;
    }
    for (auto it = windows.begin(); it != windows.end();) {
        const bool configured = std::any_of(cachedWidgets.begin(), cachedWidgets.end(),
                                            [&](const WidgetInfo& w) { return w.id == it->first; });
        if (!configured) {
            logger().notice(QStringLiteral("closing window for widget %1").arg(it->first));
            it->second->panel->orderOut();
            it = windows.erase(it);
        } else {
            ++it;
        }
    }
    // First match wins: dismissal hides, then autoShowHUD() returning false shows at full opacity
    // in every phase, and only after that does the phase decide. For example, idle without the
    // wrap-up pin stays hidden, and with it shows at 0.4.
    const bool dismissed = HUDWidgetVisibility::shared().isDismissed(kKind);
    bool visible = false;
    double alpha = 0;
    if (dismissed) {
    } else if (!MeetingPreference::autoShowHUD()) {
        visible = true;
        alpha = 1.0;
    } else if (phase == MeetingPhase::idle || phase == MeetingPhase::preMeeting) {
        visible = wrapUpCompanionPinned;
        alpha = visible ? 0.4 : 0;
    } else if (phase == MeetingPhase::foreground) {
        visible = true;
        alpha = 1.0;
    } else {
        visible = true;
        alpha = 0.4;
    }
    for (const WidgetInfo& widget : cachedWidgets) {
        bool show = visible;
        double shownAlpha = alpha;
        // A pinned briefing overrides the common result for its own widget in preMeeting, so that
        // window shows at 1.0 while the others may stay hidden.
        if (briefingPinnedIDs.count(widget.id) && phase == MeetingPhase::preMeeting) {
            show = true;
            shownAlpha = 1.0;
        }
        auto found = windows.find(widget.id);
        if (!show) {
            if (found != windows.end()) {
                found->second->canvas->setWidget(widget);
                found->second->panel->orderOut();
            }
            continue;
        }
        if (found != windows.end()) {
            found->second->canvas->setWidget(widget);
        } else {
            logger().notice(QStringLiteral("opening window for widget %1").arg(widget.id));
            auto window = std::make_unique<AIPromptWindow>(widget);
            window->dismissKind = dismissAction();
            window->canvas->dismissKind = dismissAction();
            window->canvas->closeButton->show();
            syncRoomVibeRow(window->canvas);
            found = windows.emplace(widget.id, std::move(window)).first;
        }
        showWindow(found->second.get(), shownAlpha);
    }
}

void AIPromptWindowController::update(const std::vector<WidgetInfo>& widgets, CockpitCardHost& cockpit)
{
    cachedWidgets = widgets;
    applyCockpitMode(widgets, &cockpit);
}

// Runs on visibility changes too, not just on a switch of mode, so it must cope with being
// repeated: the card canvas is created once and then reused. Floating windows are closed first so
// the assistant does not appear twice.
void AIPromptWindowController::applyCockpitMode(const std::vector<WidgetInfo>& widgets,
                                                CockpitCardHost* container)
{
    for (auto& [id, window] : windows)
        window->panel->orderOut();
    windows.clear();
    lastCockpit = container;
    // applyVisibility() passes lastCockpitWidgets itself as widgets, so the two may be one vector;
    // assigning it to itself keeps the content, clearing it first would not.
    lastCockpitWidgets = widgets;
    if (!container)
        return;
    if (HUDWidgetVisibility::shared().isDismissed(kKind)) {
        if (cardCanvas) {
            // The closed card's canvas goes too, with its timers, observers and running request.
            container->removeCard(CockpitCardKind::aiAssistant);
            delete cardCanvas.data();
            cardCanvas = nullptr;
        }
        cockpitBriefingPinned = false;
        container->showDismissedRestore(CockpitCardKind::aiAssistant, QStringLiteral("AI Assistant"),
                                        [] { HUDWidgetVisibility::shared().restore(kKind); });
        return;
    }
    // With no widget the card is detached before its canvas is deleted; with no card, only the
    // restore entry left by a dismissal has to go.
    if (widgets.empty()) {
        if (cardCanvas) {
            container->detachCard(CockpitCardKind::aiAssistant);
            delete cardCanvas.data();
            cardCanvas = nullptr;
        } else {
            container->clearDismissedRestore(CockpitCardKind::aiAssistant);
        }
        cockpitBriefingPinned = false;
        return;
    }
    if (!cardCanvas) {
        auto* canvas = new AIPromptCanvasView;
        canvas->collapseButton->hide();
        canvas->closeButton->hide();
        canvas->engineBadge->hide();
        canvas->isEmbeddedInContainer = true;
        canvas->layoutResponseArea();
        canvas->update();
        cardCanvas = canvas;
        container->addCard(CockpitCardKind::aiAssistant, QStringLiteral("AI Assistant"), canvas,
                           dismissAction());
    }
    cardCanvas->setWidget(widgets.front());
    // Its drawn input grows with the font scale: the answer keeps its room under it.
    cardCanvas->setMinimumHeight(320 + int(std::ceil(cardCanvas->inputGrowth())));
    syncRoomVibeRow(cardCanvas);
}

// Pins are tested from strongest to weakest, and nullopt means no forced opacity. Idle with a
// briefing the user has not engaged with falls through to the wrap-up pin, which gives 0.4 if set.
void AIPromptWindowController::updateCockpitForceVisibility()
{
    if (!lastCockpit)
        return;
    const bool engaged = cardCanvas && cardCanvas->userHasEngaged;
    std::optional<double> alpha;
    if (cockpitBriefingPinned && phase == MeetingPhase::preMeeting)
        alpha = 1.0;
    else if (cockpitBriefingPinned && phase == MeetingPhase::idle && engaged)
        alpha = 0.4;
    else if (wrapUpCompanionPinned && (phase == MeetingPhase::idle || phase == MeetingPhase::postMeeting))
        alpha = 0.4;
    lastCockpit->setForceVisible(alpha);
}

// Briefing pins last through preMeeting and survive into idle if the user has engaged with the
// card; other changes of phase clear them. The early return keeps a repeated phase from
// recomputing visibility.
void AIPromptWindowController::setMeetingPhase(MeetingPhase newPhase)
{
    if (newPhase == phase)
        return;
    phase = newPhase;
    const bool keepPins = newPhase == MeetingPhase::idle && cardCanvas && cardCanvas->userHasEngaged;
    if (newPhase != MeetingPhase::preMeeting && !keepPins) {
        briefingPinnedIDs.clear();
        cockpitBriefingPinned = false;
    }
    applyVisibility();
    updateCockpitForceVisibility();
}

// Returns a pointer still owned by windows, so it is valid until that entry is erased. An existing
// window is preferred, otherwise one is made for the first configured widget; null means no widget
// is configured and the caller must drop the handoff.
AIPromptWindow* AIPromptWindowController::handOffWindow(const char* what)
{
    if (!windows.empty())
        return windows.begin()->second.get();
    if (cachedWidgets.empty()) {
        logger().notice(QLatin1String(what) +
                        QStringLiteral(": no ai_prompt widget enabled — handoff dropped"));
        return nullptr;
    }
    logger().notice(
        QLatin1String(what) +
        QStringLiteral(": creating window on demand for widget %1").arg(cachedWidgets.front().id));
    auto window = std::make_unique<AIPromptWindow>(cachedWidgets.front());
    syncRoomVibeRow(window->canvas);
    return windows.emplace(cachedWidgets.front().id, std::move(window)).first->second.get();
}

void AIPromptWindowController::injectBriefing(const CalendarEvent& event, const QString& briefing,
                                              const QStringList& followUps)
{
    if (cardCanvas) {
        cardCanvas->injectBriefing(event, briefing, followUps);
        cockpitBriefingPinned = true;
        updateCockpitForceVisibility();
        return;
    }
    AIPromptWindow* window = handOffWindow("injectBriefing");
    if (!window)
        return;
    // Pinned before showing, so that a later applyVisibility() in preMeeting keeps the window at
    // 1.0 instead of hiding it.
    briefingPinnedIDs.insert(window->widgetID);
    window->canvas->injectBriefing(event, briefing, followUps);
    showWindow(window, 1.0);
}

// Unlike a briefing this sets no pin: a floating window is shown at 1.0 now, and the next
// applyVisibility() treats it by the usual rules.
void AIPromptWindowController::injectSentimentSuggestion(const assistant::SentimentSnapshot& snapshot)
{
    auto& services = assistant::Services::shared();
    const QString prompt =
        services.composeSentimentPrompt ? services.composeSentimentPrompt(snapshot) : QString();
    const QString header = QStringLiteral("💡 Room Vibe suggestion (") +
                           assistant::SentimentSnapshot::rawValue(snapshot.tone) + QStringLiteral(")");
    if (cardCanvas) {
        cardCanvas->injectPromptAndSend(prompt, header);
        return;
    }
    AIPromptWindow* window = handOffWindow("injectSentimentSuggestion");
    if (!window)
        return;
    window->canvas->injectPromptAndSend(prompt, header);
    showWindow(window, 1.0);
}
