#include "ActionItemsWindowController.h"

#include "ActionItemStore.h"
#include "ActionItemsCanvasView.h"
#include "CockpitCardHost.h"
#include "FeatureCounterStore.h"
#include "HUDPanel.h"
#include "HUDWidgetFrameStore.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "core/Logger.h"
#include "panels/CloseKeys.h"
#include "panels/ScreenFrames.h"

#include <QEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("action-items"));
constexpr int fadeMs = 150;
} // namespace

ActionItemsWindow::ActionItemsWindow(const WidgetInfo& widget, ActionItemStore* store)
    : m_widgetID(widget.id), m_widget(widget)
{
    const auto saved = HUDWidgetFrameStore::load(m_widgetID, QSizeF(minWidth, minHeight));
    const QRectF frame = saved.value_or(initialFrame(widget));
    m_window = new HUDPanel;
    m_window->placeClearOfOthersWhenShown(!saved);
    m_window->setGivesWay(true); // makes room for others the application places
    m_window->setAttribute(Qt::WA_TranslucentBackground);
    m_window->setMinimumSize(int(minWidth), int(minHeight));
    m_window->setAlphaValue(0);
    m_canvas = new ActionItemsCanvasView(store, m_window);
    m_canvas->setEmbeddedInContainer(false);
    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_canvas);
    m_window->setScreenFrame(frame);
    m_windowObject = m_window;
    m_window->installEventFilter(this);
    // Larger type or a narrower window needs more height: the window grows with its content.
    m_canvas->installEventFilter(this);
    connect(m_window, &platform::panels::Panel::moved, this, &ActionItemsWindow::saveFrame);
    connect(m_window, &platform::panels::Panel::resized, this, &ActionItemsWindow::saveFrame);
    m_canvas->applyWidgetConfig(widget);
    fitToContent();
}

ActionItemsWindow::~ActionItemsWindow()
{
    if (m_window) {
        m_canvas->removeEventFilter(this);
        m_window->removeEventFilter(this);
        delete m_window.data();
    }
}

QRectF ActionItemsWindow::initialFrame(const WidgetInfo& widget)
{
    QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
    if (visible.isEmpty())
        visible = QRectF(0, 0, 1280, 720);
    return initialFrame(widget, visible);
}

QRectF ActionItemsWindow::initialFrame(const WidgetInfo& widget, const QRectF& v)
{
    const double w = std::max(v.width() * widget.size.width, 300.0);
    const double h = std::max(v.height() * widget.size.height, 240.0);
    const double x = v.x() + v.width() * widget.position.x;
    // Bottom-left screen space, the formula the HUD widget windows share.
    const double y = v.y() + v.height() - (v.y() + v.height() * widget.position.y) - h;
    return QRectF(x, y, w, h);
}

void ActionItemsWindow::showAndPosition()
{
    m_window->orderFront();
    m_canvas->rebuildList();
}

void ActionItemsWindow::setMeetingPhase(MeetingPhase)
{
    // The summoned window stays fully visible in every phase.
    m_commandedAlpha = 1.0;
    if (!m_window->isKeyWindow())
        m_window->setAlphaValue(m_commandedAlpha);
    if (!m_window->isVisible())
        m_window->orderFront();
}

void ActionItemsWindow::close()
{
    m_window->orderOut();
}

bool ActionItemsWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_canvas && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
        fitToContent();
    // Compared as a QObject: the filter also sees events of a window being destroyed.
    if (watched == static_cast<QObject*>(m_windowObject)) {
        if (event->type() == QEvent::WindowActivate && m_commandedAlpha > 0 && m_window)
            m_window->fadeTo(1.0, fadeMs);
        else if (event->type() == QEvent::WindowDeactivate && m_window)
            m_window->fadeTo(m_commandedAlpha, fadeMs);
    }
    return QObject::eventFilter(watched, event);
}

void ActionItemsWindow::fitToContent()
{
    // Collapsed, the title bar owns the window's smallest size.
    if (!m_window || m_canvas->dragHandle()->collapsed() || !m_canvas->inputField()->isVisibleTo(m_canvas))
        return;
    fitWindowToContent(m_window, m_canvas, QSize(int(minWidth), int(minHeight)));
}

void ActionItemsWindow::saveFrame()
{
    HUDWidgetFrameStore::save(m_window->screenFrame(), m_widgetID);
}

ActionItemsWindowController::ActionItemsWindowController(ActionItemStore* store) : m_store(store)
{
    m_visibilityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonHUDWidgetVisibilityChanged,
        [this](const platform::Notification&) { applyEffectivePhase(); });
}

ActionItemsWindowController::~ActionItemsWindowController()
{
    m_visibilityObserver.reset();
    delete m_cardCanvas.data();
}

WidgetInfo ActionItemsWindowController::asyncWidget()
{
    WidgetInfo widget;
    widget.id = QStringLiteral("async-cockpit-action-items");
    widget.kind = kind;
    widget.name = title;
    widget.enabled = true;
    widget.position = {0.55, 0.2};
    widget.size = {0.25, 0.5};
    widget.renderTarget = QStringLiteral("private");
    return widget;
}

void ActionItemsWindowController::applyCockpitMode(const std::vector<WidgetInfo>& widgets,
                                                   CockpitCardHost& container)
{
    // The HUD controller owns both the cockpit and this controller, so the cockpit outlives it.
    m_lastCockpit = &container;
    m_lastCockpitWidgets = widgets;
    const bool dismissed = HUDWidgetVisibility::shared().isDismissed(kind);
    if (!dismissed && widgets.empty()) {
        if (m_cardCanvas) {
            container.detachCard(CockpitCardKind::actionItems);
            delete m_cardCanvas.data(); // the cockpit hands the body back
        } else {
            container.clearDismissedRestore(CockpitCardKind::actionItems);
        }
        return;
    }
    if (!dismissed) {
        if (!m_cardCanvas) {
            m_cardCanvas = new ActionItemsCanvasView(m_store);
            m_cardCanvas->setEmbeddedInContainer(true);
            container.addCard(CockpitCardKind::actionItems, title, m_cardCanvas,
                              [] { HUDWidgetVisibility::shared().dismiss(kind); });
        }
        m_cardCanvas->applyWidgetConfig(widgets.front());
        return;
    }
    if (m_cardCanvas) {
        container.removeCard(CockpitCardKind::actionItems);
        delete m_cardCanvas.data(); // the cockpit hands the body back
    }
    container.showDismissedRestore(CockpitCardKind::actionItems, title,
                                   [] { HUDWidgetVisibility::shared().restore(kind); });
}

void ActionItemsWindowController::applyEffectivePhase()
{
    if (m_lastCockpit) {
        const bool dismissed = HUDWidgetVisibility::shared().isDismissed(kind);
        if (dismissed && m_cardCanvas) {
            m_lastCockpit->removeCard(CockpitCardKind::actionItems);
            delete m_cardCanvas.data(); // the cockpit hands the body back
        } else if (!dismissed && !m_cardCanvas && !m_lastCockpitWidgets.empty()) {
            applyCockpitMode(m_lastCockpitWidgets, *m_lastCockpit);
        }
        return;
    }
    const MeetingPhase effective =
        HUDWidgetVisibility::shared().isDismissed(kind) ? MeetingPhase::idle : m_currentPhase;
    if (m_asyncSummonedWindow)
        m_asyncSummonedWindow->setMeetingPhase(effective);
}

void ActionItemsWindowController::setMeetingPhase(MeetingPhase phase)
{
    const auto active = [](MeetingPhase p) {
        return p == MeetingPhase::background || p == MeetingPhase::foreground;
    };
    if (active(phase) && !active(m_currentPhase) && m_cardCanvas && m_asyncSummonedWindow) {
        m_asyncSummonedWindow->close();
        m_asyncSummonedWindow.reset();
        logger.notice(QStringLiteral("setMeetingPhase: closing async window \u2014 cockpit taking over"));
    }
    m_currentPhase = phase;
    applyEffectivePhase();
}

void ActionItemsWindowController::openAsync()
{
    FeatureCounterStore::shared().increment(FeatureCounter::cockpitAsyncSummonedActionItems, 1);
    const bool active =
        m_currentPhase == MeetingPhase::background || m_currentPhase == MeetingPhase::foreground;
    if (active && m_cardCanvas && m_cardCanvas->window() && m_cardCanvas->window() != m_cardCanvas) {
        if (auto* panel = qobject_cast<platform::panels::Panel*>(m_cardCanvas->window()))
            panel->makeKeyAndOrderFront();
        // The card may stand below the fold of the Cockpit's stack.
        if (m_lastCockpit)
            m_lastCockpit->revealCard(CockpitCardKind::actionItems);
        logger.notice(QStringLiteral("openAsync: cockpit visible with card, bringing forward"));
        return;
    }
    if (m_asyncSummonedWindow) {
        m_asyncSummonedWindow->window()->makeKeyAndOrderFront();
        logger.notice(QStringLiteral("openAsync: existing async window, bringing forward"));
        return;
    }
    m_asyncSummonedWindow = std::make_unique<ActionItemsWindow>(asyncWidget(), m_store);
    ActionItemsWindow* window = m_asyncSummonedWindow.get();
    window->isUserSummoned = true;
    const auto closeAction = [this] {
        if (!m_asyncSummonedWindow)
            return;
        m_asyncSummonedWindow->close();
        // Deleted later: the close button that runs this belongs to the window.
        m_asyncSummonedWindow.release()->deleteLater();
    };
    window->dismissKind = closeAction;
    window->canvas()->dismissKind = closeAction;
    window->canvas()->dragHandle()->setOnClose(closeAction);
    // Opened from the tray like the windows the user opens there, it closes by Escape and Ctrl+W.
    platform::panels::CloseKeys::install(window->window(), closeAction);
    window->showAndPosition();
    window->setMeetingPhase(m_currentPhase);
    window->window()->makeKeyAndOrderFront();
    logger.notice(QStringLiteral("openAsync: created standalone async window"));
}
