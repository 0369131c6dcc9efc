#include "CalloutComposerWindow.h"

#include "CalloutComposerCanvasView.h"
#include "HUDWidgetFrameStore.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "panels/ResizeGrip.h"
#include "panels/ScreenFrames.h"

#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
constexpr int keyFadeMilliseconds = 150;
} // namespace

// --- CalloutComposerWindow ---

QRectF CalloutComposerWindow::initialFrame(const WidgetInfo& widget, const QRectF& visible)
{
    const QRectF v = visible.isEmpty() ? QRectF(0, 0, 1280, 720) : visible;
    const double width = std::max(v.width() * widget.size.width, minWidth);
    const double height = std::max(v.height() * widget.size.height, minHeight);
    const double x = v.x() + v.width() * widget.position.x;
    // The visible frame's bottom is subtracted as well: on a screen whose visible frame does not
    // start at 0 the window sits that much lower than a plain top-left mapping would put it.
    const double y = (v.y() + v.height()) - (v.y() + widget.position.y * v.height()) - height;
    return QRectF(x, y, width, height);
}

CalloutComposerWindow::CalloutComposerWindow(const WidgetInfo& widget)
    : m_widgetID(widget.id), m_widget(widget)
{
    setWindowTitle(QStringLiteral("Callout Composer"));
    setAttribute(Qt::WA_TranslucentBackground);
    setMinimumSize(int(minWidth), int(minHeight));
    const auto saved = HUDWidgetFrameStore::load(m_widgetID, QSizeF(minWidth, minHeight));
    setScreenFrame(saved.value_or(initialFrame(widget, platform::panels::ScreenFrames::mainVisibleFrame())));
    placeClearOfOthersWhenShown(!saved);
    setGivesWay(true); // makes room for others the application places
    m_canvas = new CalloutComposerCanvasView(m_widgetID);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_canvas);
    setAlphaValue(0);
    connect(this, &Panel::moved, this, &CalloutComposerWindow::saveFrame);
    connect(this, &Panel::resized, this, &CalloutComposerWindow::saveFrame);
    connect(this, &Panel::dragEnded, this, &CalloutComposerWindow::saveFrame);
    m_resizeGrip = new platform::panels::ResizeGrip(this);
    connect(m_resizeGrip, &platform::panels::ResizeGrip::resizeEnded, this,
            &CalloutComposerWindow::saveFrame);
    m_canvas->applyWidgetConfig(widget);
    m_canvas->installEventFilter(this);
    m_canvas->content()->installEventFilter(this); // its rows change inside the scroll area

    fitMinimumSizeToContent();
}

CalloutComposerWindow::~CalloutComposerWindow() = default;

bool CalloutComposerWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Content that needs more room grows the window; a window made narrower (its text wraps
    // taller) or shorter scrolls its content instead, so a place it was given holds.
    if (watched == m_canvas && event->type() == QEvent::Resize)
        fitMinimumSizeToContent(false);
    else if ((watched == m_canvas || watched == m_canvas->content()) && event->type() == QEvent::LayoutRequest)
        fitMinimumSizeToContent(true);
    return HUDPanel::eventFilter(watched, event);
}

void CalloutComposerWindow::fitMinimumSizeToContent(bool mayGrow)
{
    // Collapsed, the title bar owns the window's smallest size.
    if (m_canvas->dragHandle()->collapsed() || !m_canvas->contentScroll()->isVisibleTo(this))
        return;
    // The whole content at the window's width: the window grows to it when the content grows, and
    // keeps its smallest size to the least one, where the content scrolls under the title bar (a
    // place beside other panels may hold only that much at large type).
    // Measured as it will be drawn: the style sizes its controls when it polishes them.
    m_canvas->ensurePolished();
    QWidget* content = m_canvas->content();
    const QMargins margins = m_canvas->layout()->contentsMargins();
    const int chromeWidth =
        margins.left() + margins.right() + m_canvas->contentScroll()->verticalScrollBar()->sizeHint().width();
    const int neededWidth =
        std::max({int(minWidth), content->minimumSizeHint().width() + chromeWidth,
                  m_canvas->dragHandle()->minimumSizeHint().width() + margins.left() + margins.right()});
    const int width = std::max(this->width(), neededWidth);
    // What the scroll area gives the content when it has the room: its height for that width.
    const int contentHeight = content->hasHeightForWidth() ? content->heightForWidth(width - chromeWidth)
                                                           : content->sizeHint().height();
    const int whole =
        std::max(int(minHeight), margins.top() + m_canvas->dragHandle()->minimumHeight() +
                                     m_canvas->layout()->spacing() + contentHeight + margins.bottom());
    const bool grew = mayGrow && whole > m_wholeHeight;
    if (mayGrow)
        m_wholeHeight = whole;
    setMinimumSize(neededWidth, int(minHeight));
    if ((!grew || height() >= whole) && this->width() >= neededWidth)
        return;
    // Grown downwards and rightwards it could leave the screen: it keeps its frame on the
    // screen's usable part.
    QRect frame(pos(), QSize(width, grew ? std::max(height(), whole) : height()));
    if (const QScreen* screen = this->screen()) {
        const QRect available = screen->availableGeometry();
        frame.setHeight(std::min(frame.height(), available.height()));
        if (frame.bottom() > available.bottom())
            frame.moveBottom(available.bottom());
        if (frame.right() > available.right())
            frame.moveRight(std::max(available.right(), available.left() + frame.width() - 1));
        if (frame.left() < available.left())
            frame.moveLeft(available.left());
    }
    setGeometry(frame);
}

void CalloutComposerWindow::saveFrame()
{
    // Placing a window that is not showing is no choice of the user's.
    if (isVisible() && !m_canvas->dragHandle()->collapsed())
        HUDWidgetFrameStore::save(screenFrame(), m_widgetID);
}

void CalloutComposerWindow::changeEvent(QEvent* event)
{
    HUDPanel::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow())
            windowDidBecomeKey();
        else
            windowDidResignKey();
    }
}

void CalloutComposerWindow::windowDidBecomeKey()
{
    m_canvas->refreshPasteEnabled();
    m_canvas->textView()->setFocus(Qt::ActiveWindowFocusReason);
    if (commandedAlpha > 0)
        fadeTo(1.0, keyFadeMilliseconds);
}

void CalloutComposerWindow::windowDidResignKey()
{
    fadeTo(commandedAlpha, keyFadeMilliseconds);
}

// --- CalloutComposerWindowController ---

CalloutComposerWindowController::CalloutComposerWindowController()
{
    m_visibilityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonHUDWidgetVisibilityChanged,
        [this](const platform::Notification&) { applyEffectivePhase(); });
}

CalloutComposerWindowController::~CalloutComposerWindowController()
{
    m_visibilityObserver.reset();
    for (auto& [id, window] : m_windows)
        delete window.data();
}

CalloutComposerWindow* CalloutComposerWindowController::window(const QString& widgetID) const
{
    const auto it = m_windows.find(widgetID);
    return it == m_windows.end() ? nullptr : it->second.data();
}

void CalloutComposerWindowController::update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&)
{
    update(widgets);
}

void CalloutComposerWindowController::update(const std::vector<WidgetInfo>& composerWidgets)
{
    QSet<QString> ids;
    for (const WidgetInfo& widget : composerWidgets)
        ids.insert(widget.id);
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (ids.contains(it->first)) {
            ++it;
            continue;
        }
        // The widget's draft stays stored for when it comes back.
        if (CalloutComposerWindow* window = it->second.data()) {
            window->orderOut();
            window->deleteLater();
        }
        it = m_windows.erase(it);
    }
    for (const WidgetInfo& widget : composerWidgets) {
        if (CalloutComposerWindow* existing = window(widget.id)) {
            existing->setWidget(widget);
            existing->canvas()->applyWidgetConfig(widget);
            continue;
        }
        auto* window = new CalloutComposerWindow(widget);
        const auto dismiss = [] { HUDWidgetVisibility::shared().dismiss(kind); };
        window->dismissKind = dismiss;
        window->canvas()->dismissKind = dismiss;
        window->canvas()->dragHandle()->setOnClose(dismiss);
        window->canvas()->refreshStatus();
        window->canvas()->refreshPasteEnabled();
        applyVisibility(*window, !HUDWidgetVisibility::shared().isDismissed(kind) && m_summoned);
        m_windows[widget.id] = window;
    }
}

void CalloutComposerWindowController::setMeetingPhase(MeetingPhase phase)
{
    const MeetingPhase old = m_currentPhase;
    m_currentPhase = phase;
    if (phase == MeetingPhase::idle && old != MeetingPhase::idle && m_summoned)
        m_summoned = false;
    applyEffectivePhase();
}

void CalloutComposerWindowController::toggleSummoned()
{
    m_summoned = !m_summoned;
    applyEffectivePhase();
}

void CalloutComposerWindowController::applyEffectivePhase()
{
    const bool visible = !HUDWidgetVisibility::shared().isDismissed(kind) && m_summoned;
    for (auto& [id, window] : m_windows)
        if (window)
            applyVisibility(*window, visible);
}

void CalloutComposerWindowController::applyVisibility(CalloutComposerWindow& window, bool visible)
{
    if (!visible) {
        window.commandedAlpha = 0;
        window.setAlphaValue(0);
        window.orderOut();
        return;
    }
    window.commandedAlpha = 1.0;
    // A window taking typing keeps its alpha; it fades when it resigns.
    if (!window.isKeyWindow())
        window.setAlphaValue(1.0);
    if (!window.isVisible())
        window.orderFront();
}
