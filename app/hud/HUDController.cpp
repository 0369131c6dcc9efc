#include "HUDController.h"

#include "CalloutComposerWindow.h"
#include "CockpitController.h"
#include "CockpitWindow.h"
#include "FeatureCounterStore.h"
#include "HUDCanvasView.h"
#include "HUDPanel.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "MeetingAgendaCanvasView.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "QuestionQueueWindowController.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "panels/Placement.h"
#include "panels/ScreenFrames.h"

#include <QHash>
#include <cmath>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("HUDController"));
const QString movableOriginXKey = QStringLiteral("kestrelon.hud.movable.origin.x");
const QString movableOriginYKey = QStringLiteral("kestrelon.hud.movable.origin.y");

bool isInactive(MeetingPhase phase)
{
    return phase == MeetingPhase::idle || phase == MeetingPhase::postMeeting;
}

template <typename T> std::unique_ptr<T> orPending(std::unique_ptr<T> given, std::unique_ptr<T> fallback)
{
    return given ? std::move(given) : std::move(fallback);
}

} // namespace

const std::vector<HUDController::DockablePanelKind>& HUDController::dockablePanelKinds()
{
    static const std::vector<DockablePanelKind> kinds{
        {CockpitCardKind::pomodoro, QStringLiteral("pomodoro"), QStringLiteral("Pomodoro")},
        {CockpitCardKind::hardStop, QStringLiteral("hard_stop"), QStringLiteral("Hard Stop")},
        {CockpitCardKind::meetingAgenda, QStringLiteral("agenda"), QStringLiteral("Meeting Agenda")},
    };
    return kinds;
}

HUDController::HUDController(Controllers controllers, platform::Clock& clock, QObject* parent)
    : QObject(parent), m_clock(clock)
{
    m_controllers.aiPrompt = orPending<AIPromptWidgetController>(
        std::move(controllers.aiPrompt), std::make_unique<PendingAIPromptController>());
    m_controllers.teleprompter = orPending<WidgetKindController>(std::move(controllers.teleprompter),
                                                                 std::make_unique<PendingWidgetController>());
    m_controllers.questionQueue = orPending<WidgetKindController>(
        std::move(controllers.questionQueue), std::make_unique<QuestionQueueWindowController>());
    m_controllers.calloutComposer = orPending<CalloutComposerWidgetController>(
        std::move(controllers.calloutComposer), std::make_unique<CalloutComposerWindowController>());
    m_controllers.actionItems = orPending<WidgetKindController>(std::move(controllers.actionItems),
                                                                std::make_unique<PendingWidgetController>());
    m_cockpit = std::make_unique<CockpitController>();
    m_controllers.coach = orPending<WidgetKindController>(std::move(controllers.coach),
                                                          std::make_unique<PendingWidgetController>());
    m_controllers.sentiment = orPending<WidgetKindController>(std::move(controllers.sentiment),
                                                              std::make_unique<PendingWidgetController>());
    m_controllers.liveCaptions = orPending<WidgetKindController>(std::move(controllers.liveCaptions),
                                                                 std::make_unique<PendingWidgetController>());
    makeAgendaView = [] { return new MeetingAgendaCanvasView; };
    bindAgendaView = [](QWidget* view) {
        const auto& provider = MeetingAgendaCanvasView::lastActiveMeeting();
        if (auto* agenda = qobject_cast<MeetingAgendaCanvasView*>(view))
            agenda->bind(provider ? provider() : std::nullopt);
    };
}

HUDController::~HUDController()
{
    m_pendingInactiveTimer.cancel();
    m_observers.clear();
    for (auto& [kind, canvas] : m_dockedPanelCanvases)
        delete canvas.data();
    delete m_meetingAgendaView.data();
    m_cockpit.reset();
    delete m_window.data();
}

void HUDController::start()
{
    ensureWindow(m_currentLayout, {});
    auto& center = platform::NotificationCenter::defaultCenter();
    m_observers.push_back(center.addObserver(kestrelonAutoShowHUDChanged,
                                             [this](const platform::Notification&) { applyVisibility(); }));
    m_observers.push_back(
        center.addObserver(kestrelonHUDWidgetVisibilityChanged,
                           [this](const platform::Notification&) { reevaluatePanelDocking(); }));
}

void HUDController::update(const std::vector<WidgetInfo>& privateWidgets, HudLayout layout)
{
    ++m_configurationCount;
    if (layout != m_currentLayout) {
        logger.notice(
            QStringLiteral("HUD layout changed: %1 → %2").arg(m_currentLayout.rawValue(), layout.rawValue()));
        m_currentLayout = layout;
    }

    static const QHash<QString, int> listOfKind{
        {QStringLiteral("ai_prompt"), 0},      {QStringLiteral("teleprompter"), 1},
        {QStringLiteral("question_queue"), 2}, {QStringLiteral("callout_composer"), 3},
        {QStringLiteral("action_items"), 4},   {QStringLiteral("coach"), 5},
        {QStringLiteral("sentiment"), 6},      {QStringLiteral("live_captions"), 7},
    };
    std::vector<WidgetInfo> lists[8];
    std::map<QString, WidgetInfo> panelIndex;
    std::vector<WidgetInfo> canvasList;
    for (const WidgetInfo& widget : privateWidgets) {
        if (const auto it = listOfKind.constFind(widget.kind); it != listOfKind.constEnd()) {
            lists[*it].push_back(widget);
        } else if (widget.kind == QLatin1String("pomodoro") || widget.kind == QLatin1String("hard_stop") ||
                   widget.kind == QLatin1String("agenda")) {
            // One card per kind: the first widget of the kind is the one shown.
            panelIndex.emplace(widget.kind, widget);
        } else {
            canvasList.push_back(widget);
        }
    }

    // The HUD column keeps its place: it is laid out before the windows that are placed clear of it.
    m_cachedPanelWidgets = canvasList;
    ensureWindow(layout, canvasList);
    if (m_canvas) {
        m_canvas->widgets = canvasList;
        m_canvas->layout = layout;
        m_canvas->update();
        m_canvas->refreshRedrawTimer();
    }
    applyWindowShape();
    applyVisibility();
    // The captions strip keeps its row under the meeting window: it comes before the panels that
    // are placed clear of it.
    m_controllers.liveCaptions->update(lists[7], *m_cockpit);

    for (const DockablePanelKind& row : dockablePanelKinds()) {
        if (const auto it = panelIndex.find(row.widgetKind); it != panelIndex.end())
            dockPanelWidget(it->second, row.occupant, row.title);
        else
            undockPanelWidget(row.occupant);
    }

    std::vector<WidgetInfo>& aiList = lists[0];
    std::vector<WidgetInfo> sentimentList = lists[6];
    const bool sentimentRow = !aiList.empty() && !sentimentList.empty();
    if (!aiList.empty())
        sentimentList.clear();

    m_controllers.aiPrompt->setSentimentRowEnabled(sentimentRow);
    m_controllers.aiPrompt->update(aiList, *m_cockpit);
    m_controllers.aiPrompt->updateCockpitForceVisibility();
    m_controllers.teleprompter->update(lists[1], *m_cockpit);
    m_controllers.questionQueue->update(lists[2], *m_cockpit);
    m_controllers.calloutComposer->update(lists[3], *m_cockpit);
    m_controllers.actionItems->update(lists[4], *m_cockpit);
    m_controllers.coach->update(lists[5], *m_cockpit);
    m_controllers.sentiment->update(sentimentList, *m_cockpit);
}

void HUDController::dockPanelWidget(const WidgetInfo& widget, CockpitCardKind occupant, const QString& title)
{
    m_lastDockedPanelWidget.insert_or_assign(occupant, widget);
    const QString kind = cockpit::rawValue(occupant);
    if (occupant == CockpitCardKind::meetingAgenda) {
        dockMeetingAgenda(widget, title, kind);
        return;
    }
    if (!HUDWidgetVisibility::shared().isDismissed(kind)) {
        QPointer<HUDCanvasView>& canvas = m_dockedPanelCanvases[occupant];
        if (!canvas) {
            canvas = new HUDCanvasView(nullptr, m_clock);
            canvas->forceInteractive = true;
            m_cockpit->addCard(occupant, title, canvas,
                               [kind] { HUDWidgetVisibility::shared().dismiss(kind); });
        }
        // The card's text follows its height, as in the HUD column: larger type makes it taller.
        canvas->setMinimumHeight(int(std::lround(96 * std::max(hudFontScale(widget), 1.0))));
        WidgetInfo filling = widget;
        filling.position = {0, 0};
        filling.size = {1, 1};
        canvas->widgets = {filling};
        canvas->layout = m_currentLayout;
        canvas->update();
        canvas->refreshRedrawTimer();
        return;
    }
    if (auto it = m_dockedPanelCanvases.find(occupant); it != m_dockedPanelCanvases.end()) {
        m_cockpit->removeCard(occupant);
        delete it->second.data();
        m_dockedPanelCanvases.erase(it);
    }
    addRestoreEntry(occupant, title, kind);
}

void HUDController::addRestoreEntry(CockpitCardKind occupant, const QString& title, const QString& widgetKind)
{
    m_cockpit->ensureWindow();
    if (CockpitWindow* window = m_cockpit->window()) {
        window->dismissedRestores[occupant] = {
            title, [widgetKind] { HUDWidgetVisibility::shared().restore(widgetKind); }};
        window->refreshEmptyState();
        m_cockpit->applyVisibility();
    }
}

void HUDController::dockMeetingAgenda(const WidgetInfo& widget, const QString& title,
                                      const QString& widgetKind)
{
    if (HUDWidgetVisibility::shared().isDismissed(widgetKind)) {
        if (m_meetingAgendaView) {
            m_cockpit->removeCard(CockpitCardKind::meetingAgenda);
            delete m_meetingAgendaView.data();
        }
        addRestoreEntry(CockpitCardKind::meetingAgenda, title, widgetKind);
        return;
    }
    if (!m_meetingAgendaView) {
        if (!makeAgendaView)
            return; // no agenda view in this build of the HUD
        m_meetingAgendaView = makeAgendaView();
        m_cockpit->addCard(CockpitCardKind::meetingAgenda, title, m_meetingAgendaView,
                           [widgetKind] { HUDWidgetVisibility::shared().dismiss(widgetKind); });
    }
    if (auto* agenda = qobject_cast<MeetingAgendaCanvasView*>(m_meetingAgendaView.data()))
        agenda->setFontScale(hudFontScale(widget));
    if (bindAgendaView)
        bindAgendaView(m_meetingAgendaView);
}

void HUDController::undockPanelWidget(CockpitCardKind occupant)
{
    m_lastDockedPanelWidget.erase(occupant);
    if (occupant == CockpitCardKind::meetingAgenda && m_meetingAgendaView) {
        m_cockpit->detachCard(occupant);
        delete m_meetingAgendaView.data();
        return;
    }
    if (auto it = m_dockedPanelCanvases.find(occupant);
        occupant != CockpitCardKind::meetingAgenda && it != m_dockedPanelCanvases.end()) {
        m_cockpit->detachCard(occupant);
        delete it->second.data();
        m_dockedPanelCanvases.erase(it);
        return;
    }
    m_cockpit->clearDismissedRestore(occupant);
}

void HUDController::reevaluatePanelDocking()
{
    for (const DockablePanelKind& row : dockablePanelKinds())
        if (const auto it = m_lastDockedPanelWidget.find(row.occupant); it != m_lastDockedPanelWidget.end()) {
            const WidgetInfo widget = it->second; // docking replaces the entry
            dockPanelWidget(widget, row.occupant, row.title);
        }
}

QuestionQueueWindowController* HUDController::questionQueueController() const
{
    return dynamic_cast<QuestionQueueWindowController*>(m_controllers.questionQueue.get());
}

HUDCanvasView* HUDController::dockedCanvas(CockpitCardKind kind) const
{
    const auto it = m_dockedPanelCanvases.find(kind);
    return it == m_dockedPanelCanvases.end() ? nullptr : it->second.data();
}

void HUDController::setMeetingPhase(MeetingPhase p)
{
    if (!isInactive(p)) {
        if (m_pendingInactivePhase) {
            m_pendingInactiveTimer.cancel();
            logger.notice(QStringLiteral("pending %1 cancelled by %2")
                              .arg(rawValue(*m_pendingInactivePhase), rawValue(p)));
            m_pendingInactiveTimer = {};
            m_pendingInactivePhase.reset();
        }
        if (p != m_phase)
            applyPhaseChange(p);
        return;
    }
    if (p == m_phase || p == m_pendingInactivePhase)
        return;
    m_pendingInactiveTimer.cancel();
    m_pendingInactivePhase = p;
    QPointer<HUDController> self(this);
    m_pendingInactiveTimer = m_clock.schedule(inactiveDebounce, this, [this] {
        const std::optional<MeetingPhase> taken = m_pendingInactivePhase;
        m_pendingInactivePhase.reset();
        m_pendingInactiveTimer = {};
        if (taken && *taken != m_phase)
            applyPhaseChange(*taken);
    });
    logger.notice(QStringLiteral("Phase → %1 (debounced %2s)").arg(rawValue(p)).arg(1.25));
}

void HUDController::applyLaunchPhase(MeetingPhase p)
{
    m_pendingInactiveTimer.cancel();
    m_pendingInactiveTimer = {};
    m_pendingInactivePhase.reset();
    if (p != m_phase)
        applyPhaseChange(p);
}

void HUDController::applyPhaseChange(MeetingPhase p)
{
    m_phase = p;
    logger.notice(QStringLiteral("Phase → %1").arg(rawValue(p)));
    const bool newMeeting = p == MeetingPhase::preMeeting ||
                            (p == MeetingPhase::foreground && m_priorAppliedPhase == MeetingPhase::idle);
    if (newMeeting) {
        if (m_userPausedHUD) {
            m_userPausedHUD = false;
            logger.notice(
                QStringLiteral("userPausedHUD cleared on new meeting start (phase=%1)").arg(rawValue(p)));
        }
        HUDWidgetVisibility::shared().restoreAll();
    }
    m_priorAppliedPhase = p;
    applyVisibility();
    pushEffectivePhase();
}

void HUDController::pushEffectivePhase()
{
    const MeetingPhase e = effectivePhase();
    // The captions strip first, in its row under the meeting window; then the Cockpit: the
    // floating panels shown with them are placed clear of both, as they are when they are up.
    m_controllers.liveCaptions->setMeetingPhase(e);
    m_cockpit->setMeetingPhase(e);
    m_controllers.aiPrompt->setMeetingPhase(e);
    m_controllers.teleprompter->setMeetingPhase(e);
    m_controllers.questionQueue->setMeetingPhase(e);
    m_controllers.calloutComposer->setMeetingPhase(e);
    m_controllers.actionItems->setMeetingPhase(e);
    m_controllers.coach->setMeetingPhase(e);
    m_controllers.sentiment->setMeetingPhase(e);
}

void HUDController::toggleHUDPause()
{
    m_userPausedHUD = !m_userPausedHUD;
    logger.notice(QStringLiteral("userPausedHUD → %1").arg(m_userPausedHUD ? 1 : 0));
    FeatureCounterStore::shared().incrementRaw(m_userPausedHUD ? QStringLiteral("hud_user_paused")
                                                               : QStringLiteral("hud_user_resumed"));
    applyVisibility();
    pushEffectivePhase();
    platform::NotificationCenter::defaultCenter().post(kestrelonHUDPauseChanged);
}

void HUDController::toggleCalloutComposer()
{
    m_controllers.calloutComposer->toggleSummoned();
    logger.notice(QStringLiteral("toggleCalloutComposer · summoned=%1")
                      .arg(m_controllers.calloutComposer->summoned() ? 1 : 0));
    platform::NotificationCenter::defaultCenter().post(kestrelonCalloutComposerSummonedChanged);
}

double HUDController::targetAlphaFor(bool hasWidgets, bool autoShow, MeetingPhase phase)
{
    if (!hasWidgets)
        return 0;
    if (!autoShow)
        return 1;
    if (phase == MeetingPhase::foreground)
        return 1;
    if (phase == MeetingPhase::background)
        return 0.4;
    return 0;
}

void HUDController::applyVisibility()
{
    if (!m_window)
        return;
    // The user's pause hides every HUD widget, the column of drawn cards with the rest.
    const double target = m_userPausedHUD ? 0
                                          : targetAlphaFor(!m_cachedPanelWidgets.empty(),
                                                           MeetingPreference::autoShowHUD(), m_phase);
    m_targetAlpha = target;
    if (target > 0) {
        // The areas the desktop keeps may have come since it was placed (the tray icon docks late).
        ensureWindow(m_currentLayout, m_cachedPanelWidgets);
        m_window->orderFront();
    }
    QPointer<HUDPanel> window = m_window;
    m_window->fadeTo(target, fadeMilliseconds, [window, target] {
        if (window && target == 0 && window->alphaValue() == 0)
            window->orderOut();
    });
}

QRectF HUDController::frame(HudLayout layout, int widgetCount, const QRectF& v, std::optional<QPointF> origin)
{
    switch (layout.value) {
    case HudLayout::panelRight:
        return QRectF(v.right() - 320, v.y(), 320, v.height());
    case HudLayout::freeform:
        return v;
    case HudLayout::movable:
        break;
    }
    const int n = std::max(widgetCount, 1);
    const double wanted = std::max(n * 80.0 + 24 + 12, 120.0);
    const double height = std::min(wanted, 0.8 * v.height());
    const QPointF o = origin.value_or(QPointF(v.right() - 320 - 24, v.bottom() - height - 24));
    // QRectF's right()/bottom() are x + width and y + height: in bottom-left space "bottom" is the top.
    const double x = std::min(std::max(o.x(), v.x()), std::max(v.right() - 320, v.x()));
    const double y = std::min(std::max(o.y(), v.y()), std::max(v.bottom() - height, v.y()));
    return QRectF(x, y, 320, height);
}

QRectF HUDController::belowReservedAreas(const QRectF& column)
{
    // The column runs down from the top; an area the desktop keeps there (the tray icon) ends
    // the column's top above it.
    QRectF result = column;
    for (const QRect& area : platform::panels::Placement::reservedAreas()) {
        const QRectF reserved = platform::panels::ScreenFrames::fromQt(QRectF(area));
        if (!reserved.intersects(result) || reserved.center().y() < result.center().y())
            continue;
        const double top = std::min(result.y() + result.height(), reserved.y());
        result.setHeight(std::max(0.0, top - result.y()));
    }
    return result;
}

std::optional<QPointF> HUDController::loadMovableOrigin()
{
    auto& defaults = platform::UserDefaults::standard();
    if (!defaults.contains(movableOriginXKey) || !defaults.contains(movableOriginYKey))
        return std::nullopt;
    return QPointF(defaults.doubleForKey(movableOriginXKey), defaults.doubleForKey(movableOriginYKey));
}

HUDPanel* HUDController::ensureWindow(HudLayout layout, const std::vector<WidgetInfo>& widgets)
{
    const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
    const bool haveScreen = !visible.isEmpty();
    QRectF wanted = frame(layout, int(widgets.size()), visible,
                          layout.value == HudLayout::movable ? loadMovableOrigin() : std::nullopt);
    if (layout.value == HudLayout::panelRight && haveScreen)
        wanted = belowReservedAreas(wanted);
    if (m_window) {
        // Without a screen the last frame is kept.
        if (haveScreen && m_window->screenFrame() != wanted)
            m_window->setScreenFrame(wanted);
    } else {
        m_window = new HUDPanel;
        m_window->setWindowTitle(QStringLiteral("kestrelon HUD widgets"));
        m_window->setAttribute(Qt::WA_TranslucentBackground);
        platform::panels::Placement::setAnchored(m_window, true);
        if (haveScreen)
            m_window->setScreenFrame(wanted);
        m_window->setAlphaValue(0);
        m_canvas = new HUDCanvasView(m_window, m_clock);
        m_canvas->setGeometry(QRect(QPoint(0, 0), m_window->size()));
        connect(m_window, &platform::panels::Panel::resized, m_canvas, [this] {
            m_canvas->setGeometry(QRect(QPoint(0, 0), m_window->size()));
            applyWindowShape();
        });
        connect(m_window, &platform::panels::Panel::moved, this, &HUDController::windowDidMove);
    }
    m_window->setIgnoresMouseEvents(layout.value != HudLayout::movable);
    return m_window;
}

void HUDController::applyWindowShape()
{
    if (!m_window || !m_canvas)
        return;
    // The movable HUD is one small interactive card: it keeps its whole frame.
    if (m_currentLayout.value == HudLayout::movable) {
        m_window->setShape({});
        return;
    }
    m_window->setShape(m_canvas->coveredRegion(QSizeF(m_window->size())));
}

void HUDController::windowDidMove()
{
    if (m_currentLayout.value != HudLayout::movable || !m_window || !m_window->isVisible())
        return;
    const QRectF frame = m_window->screenFrame();
    auto& defaults = platform::UserDefaults::standard();
    defaults.setValue(movableOriginXKey, frame.x());
    defaults.setValue(movableOriginYKey, frame.y());
}
