#include "QuestionQueueWindowController.h"

#include "CockpitController.h"
#include "CockpitWindow.h"
#include "FeatureCounterStore.h"
#include "HUDPanel.h"
#include "HUDWidgetFrameStore.h"
#include "HUDWidgetVisibility.h"
#include "core/Logger.h"
#include "panels/CloseKeys.h"
#include "panels/ResizeGrip.h"
#include "panels/ScreenFrames.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("question-queue"));
const QString kind = QStringLiteral("question_queue");
const QString title = QStringLiteral("Question Queue");

bool isLive(MeetingPhase phase)
{
    return phase == MeetingPhase::background || phase == MeetingPhase::foreground;
}

} // namespace

// MARK: - Window

QuestionQueueWindow::QuestionQueueWindow(const WidgetInfo& widget) : m_widgetID(widget.id), m_widget(widget)
{
    const auto saved = HUDWidgetFrameStore::load(m_widgetID, minSize);
    const QRectF frame =
        saved.value_or(initialFrame(widget, platform::panels::ScreenFrames::mainVisibleFrame()));
    m_panel = new HUDPanel;
    m_panel->placeClearOfOthersWhenShown(!saved);
    m_panel->setGivesWay(true); // makes room for others the application places
    m_panel->setWindowTitle(title);
    m_panel->setAttribute(Qt::WA_TranslucentBackground);
    m_panel->setMinimumSize(minSize.toSize());
    m_panel->setScreenFrame(frame);
    m_panel->setAlphaValue(0);
    m_canvas = new QuestionQueueCanvasView(m_widgetID, m_panel);
    auto* layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_canvas);
    m_panel->installEventFilter(this);
    connect(m_panel, &platform::panels::Panel::moved, this, &QuestionQueueWindow::saveFrame);
    connect(m_panel, &platform::panels::Panel::resized, this, &QuestionQueueWindow::saveFrame);
    auto* grip = new platform::panels::ResizeGrip(m_panel);
    connect(grip, &platform::panels::ResizeGrip::resizeEnded, this, &QuestionQueueWindow::saveFrame);
    m_canvas->applyWidgetConfig(widget);
}

QuestionQueueWindow::~QuestionQueueWindow()
{
    if (m_panel) {
        // The panel's own destruction sends events: not to this filter any more.
        m_panel->removeEventFilter(this);
        delete m_panel.data();
    }
}

QRectF QuestionQueueWindow::initialFrame(const WidgetInfo& widget, const QRectF& visibleFrame)
{
    const QRectF v = visibleFrame.isEmpty() ? QRectF(0, 0, 1280, 720) : visibleFrame;
    const double width = std::max(v.width() * widget.size.width, 260.0);
    const double height = std::max(v.height() * widget.size.height, 200.0);
    const double x = v.x() + v.width() * widget.position.x;
    // y is measured from the top of the visible frame (bottom-left space: its top is y + height).
    const double y = v.y() + v.height() - v.height() * widget.position.y - height;
    return QRectF(x, y, width, height);
}

void QuestionQueueWindow::showAndPosition()
{
    if (!m_panel)
        return;
    m_panel->orderFront();
    m_canvas->reloadItems();
}

void QuestionQueueWindow::setMeetingPhase(MeetingPhase)
{
    if (!m_panel)
        return;
    m_commandedAlpha = 1.0;
    if (!m_panel->isKeyWindow())
        m_panel->setAlphaValue(1.0);
    if (!m_panel->isVisible())
        m_panel->orderFront();
}

void QuestionQueueWindow::close()
{
    if (m_panel)
        m_panel->orderOut();
}

bool QuestionQueueWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_panel) {
        if (event->type() == QEvent::WindowActivate)
            m_panel->fadeTo(1.0, 150);
        else if (event->type() == QEvent::WindowDeactivate)
            m_panel->fadeTo(m_commandedAlpha, 150);
    }
    return QObject::eventFilter(watched, event);
}

void QuestionQueueWindow::saveFrame()
{
    if (m_panel && m_panel->isVisible())
        HUDWidgetFrameStore::save(m_panel->screenFrame(), m_widgetID);
}

// MARK: - Controller

WidgetInfo QuestionQueueWindowController::summonedWidget()
{
    WidgetInfo widget;
    widget.id = summonedWidgetID;
    widget.kind = kind;
    widget.name = title;
    widget.enabled = true;
    widget.position = {0.55, 0.2};
    widget.size = {0.3, 0.5};
    widget.renderTarget = QStringLiteral("private");
    return widget;
}

QuestionQueueWindowController::QuestionQueueWindowController()
{
    m_visibilityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonHUDWidgetVisibilityChanged,
        [this](const platform::Notification&) { applyEffectivePhase(); });
}

QuestionQueueWindowController::~QuestionQueueWindowController()
{
    m_visibilityObserver.reset();
    delete m_cardCanvas.data();
}

void QuestionQueueWindowController::applyCockpitMode(const std::vector<WidgetInfo>& widgets,
                                                     CockpitCardHost& container)
{
    m_lastCockpit = &container;
    m_lastCockpitWidgets = widgets;
    if (HUDWidgetVisibility::shared().isDismissed(kind)) {
        if (m_cardCanvas) {
            container.removeCard(CockpitCardKind::questionQueue);
            m_cardCanvas->deleteLater();
            m_cardCanvas = nullptr;
        }
        container.showDismissedRestore(CockpitCardKind::questionQueue, title,
                                       [] { HUDWidgetVisibility::shared().restore(kind); });
        return;
    }
    if (widgets.empty()) {
        if (m_cardCanvas) {
            container.detachCard(CockpitCardKind::questionQueue);
            m_cardCanvas->deleteLater();
            m_cardCanvas = nullptr;
        } else {
            container.clearDismissedRestore(CockpitCardKind::questionQueue);
        }
        return;
    }
    const WidgetInfo& first = widgets.front();
    if (!m_cardCanvas) {
        m_cardCanvas = new QuestionQueueCanvasView(first.id);
        // The card has a title bar of its own.
        m_cardCanvas->dragHandle()->hide();
        container.addCard(CockpitCardKind::questionQueue, title, m_cardCanvas,
                          [] { HUDWidgetVisibility::shared().dismiss(kind); });
    }
    m_cardCanvas->applyWidgetConfig(first);
}

void QuestionQueueWindowController::applyEffectivePhase()
{
    const bool dismissed = HUDWidgetVisibility::shared().isDismissed(kind);
    if (m_lastCockpit) {
        if (dismissed && m_cardCanvas) {
            m_lastCockpit->removeCard(CockpitCardKind::questionQueue);
            m_cardCanvas->deleteLater();
            m_cardCanvas = nullptr;
        } else if (!dismissed && !m_cardCanvas && !m_lastCockpitWidgets.empty()) {
            const std::vector<WidgetInfo> widgets = m_lastCockpitWidgets;
            applyCockpitMode(widgets, *m_lastCockpit);
        }
        return;
    }
    if (m_asyncSummonedWindow)
        m_asyncSummonedWindow->setMeetingPhase(dismissed ? MeetingPhase::idle : m_currentPhase);
}

void QuestionQueueWindowController::setMeetingPhase(MeetingPhase phase)
{
    if (isLive(phase) && !isLive(m_currentPhase) && m_cardCanvas && m_asyncSummonedWindow) {
        closeSummonedWindow();
        logger.notice(QStringLiteral("setMeetingPhase: closing async window — cockpit taking over"));
    }
    m_currentPhase = phase;
    applyEffectivePhase();
}

void QuestionQueueWindowController::openAsync()
{
    FeatureCounterStore::shared().incrementRaw(QStringLiteral("cockpit_async_summoned_question_queue"));
    if (isLive(m_currentPhase) && m_cardCanvas && m_cardCanvas->window() != m_cardCanvas) {
        if (auto* cockpit = qobject_cast<platform::panels::Panel*>(m_cardCanvas->window()))
            cockpit->makeKeyAndOrderFront();
        // The card may stand below the fold of the Cockpit's stack.
        if (m_lastCockpit)
            m_lastCockpit->revealCard(CockpitCardKind::questionQueue);
        logger.notice(QStringLiteral("openAsync: cockpit visible with card, bringing forward"));
        return;
    }
    if (m_asyncSummonedWindow) {
        if (HUDPanel* panel = m_asyncSummonedWindow->window())
            panel->makeKeyAndOrderFront();
        logger.notice(QStringLiteral("openAsync: existing async window, bringing forward"));
        return;
    }
    auto window = std::make_unique<QuestionQueueWindow>(summonedWidget());
    window->isUserSummoned = true;
    // Deferred: the click or key that closes it runs inside the window.
    const auto closeLater = [this] {
        QTimer::singleShot(0, &m_timerContext, [this] { closeSummonedWindow(); });
    };
    window->canvas()->dragHandle()->setOnClose(closeLater);
    // Opened from the tray like the windows the user opens there, it closes by Escape and Ctrl+W.
    if (HUDPanel* panel = window->window())
        platform::panels::CloseKeys::install(panel, closeLater);
    window->showAndPosition();
    window->setMeetingPhase(m_currentPhase);
    m_asyncSummonedWindow = std::move(window);
    if (HUDPanel* panel = m_asyncSummonedWindow->window())
        panel->makeKeyAndOrderFront();
    logger.notice(QStringLiteral("openAsync: created standalone async window"));
}

void QuestionQueueWindowController::closeSummonedWindow()
{
    if (!m_asyncSummonedWindow)
        return;
    m_asyncSummonedWindow->close();
    m_asyncSummonedWindow.reset();
}
