#include "panels/Panel.h"

#include "panels/Placement.h"
#include "panels/ScreenFrames.h"
#include "panels/WindowDrag.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVariantAnimation>
#include <QWindow>

namespace platform::panels {

namespace {
bool g_animationsEnabled = true;
} // namespace

bool Panel::animationsEnabled()
{
    return g_animationsEnabled;
}

void Panel::setAnimationsEnabled(bool enabled)
{
    g_animationsEnabled = enabled;
}

Panel::Panel(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    applyFlags();
}

Panel::~Panel()
{
    stopFade();
}

void Panel::applyFlags()
{
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (m_hints.above)
        flags |= Qt::WindowStaysOnTopHint;
    if (!canBecomeKey())
        flags |= Qt::WindowDoesNotAcceptFocus;
    if (m_ignoresMouse) {
        // A reparenting window manager's frame would take the clicks the window lets through:
        // a pass-through panel has no frame.
        flags |= Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint;
    }
    const bool bypassChanges =
        windowHandle() && bool(windowHandle()->flags() & Qt::X11BypassWindowManagerHint) != m_ignoresMouse;
    if (bypassChanges) {
        const bool visible = isVisible();
        const QRect frame = geometry();
        setWindowFlags(flags);
        setGeometry(frame);
        if (visible)
            orderFront();
    } else if (windowHandle()) {
        // Changing the widget's flags would hide and re-create the window: change the native
        // window's in place.
        overrideWindowFlags(flags);
        windowHandle()->setFlags(flags);
    } else {
        setWindowFlags(flags);
    }
}

QRectF Panel::screenFrame() const
{
    return ScreenFrames::fromQt(QRectF(geometry()));
}

void Panel::setScreenFrame(const QRectF& frame)
{
    setGeometry(ScreenFrames::toQt(frame).toRect());
}

void Panel::orderFront()
{
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    if (!isVisible())
        show();
    raise();
}

void Panel::makeKeyAndOrderFront()
{
    if (!isVisible())
        show();
    raise();
    if (canBecomeKey())
        activateWindow();
}

void Panel::orderOut()
{
    hide();
}

bool Panel::isKeyWindow() const
{
    return isActiveWindow();
}

void Panel::setIgnoresMouseEvents(bool ignores)
{
    if (ignores == m_ignoresMouse)
        return;
    m_ignoresMouse = ignores;
    applyFlags();
}

void Panel::setHints(const PanelHints::Hints& hints)
{
    m_hints = hints;
    applyFlags();
    if (windowHandle())
        PanelHints::apply(windowHandle(), m_hints);
}

void Panel::setAlphaValue(double alpha)
{
    stopFade();
    m_alpha = std::clamp(alpha, 0.0, 1.0);
    setWindowOpacity(m_alpha);
}

void Panel::stopFade()
{
    if (m_fade) {
        m_fade->stop();
        delete m_fade.data();
    }
}

bool Panel::isFading() const
{
    return m_fade && m_fade->state() == QAbstractAnimation::Running;
}

void Panel::fadeTo(double alpha, int durationMs, std::function<void()> completion)
{
    stopFade();
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (!g_animationsEnabled || durationMs <= 0 || qFuzzyCompare(alpha + 1, m_alpha + 1)) {
        m_alpha = alpha;
        setWindowOpacity(alpha);
        if (completion)
            completion();
        return;
    }
    auto* fade = new QVariantAnimation(this);
    fade->setStartValue(m_alpha);
    fade->setEndValue(alpha);
    fade->setDuration(durationMs);
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_alpha = value.toDouble();
        setWindowOpacity(m_alpha);
    });
    connect(fade, &QVariantAnimation::finished, this,
            [this, fade, alpha, completion = std::move(completion)] {
                m_alpha = alpha;
                setWindowOpacity(alpha);
                fade->deleteLater();
                if (completion)
                    completion();
            });
    m_fade = fade;
    fade->start();
}

void Panel::performDrag(QPoint globalPress)
{
    m_autoPlaced = false; // the user chooses its place from now on
    WindowDrag::begin(this, globalPress, [this] { emit dragEnded(); });
}

void Panel::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    emit moved();
}

void Panel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A panel the application placed that grows over another one (its content came in after it
    // was placed) moves clear again.
    if (m_autoPlaced && !m_placing && isVisible() &&
        Placement::takenRegion(this).intersects(Placement::coveredRegion(this)))
        placeClearOfOthers();
    emit resized();
}

void Panel::placeClearOfOthers()
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect placed = Placement::clearOf(geometry(), Placement::takenRegion(this), area);
    m_autoPlaced = true;
    if (placed != geometry()) {
        m_placing = true;
        setGeometry(placed);
        m_placing = false;
    }
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* other = qobject_cast<Panel*>(window); other && other != this && other->isVisible())
            other->otherPanelPlaced(placed);
}

void Panel::showEvent(QShowEvent* event)
{
    // Placed before it is mapped, so it never shows over another panel first.
    if (m_placeWhenShown) {
        m_placeWhenShown = false;
        placeClearOfOthers();
    }
    QWidget::showEvent(event);
    // Qt rewrites the window state when it maps the window; say ours again once it is mapped.
    PanelHints::apply(windowHandle(), m_hints);
}

} // namespace platform::panels
