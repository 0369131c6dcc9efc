#include "panels/ResizeGrip.h"

#include "panels/Panel.h"
#include "panels/PanelHints.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWindow>
#include <utility>

namespace platform::panels {

namespace {
std::optional<ResizeGrip::Mode> g_forcedMode;
std::optional<ResizeGrip::Mode> g_lastMode;
constexpr int kGripSize = 16;
// How long the window's size must stay still before a window manager's resize counts as over.
constexpr int kSettleMilliseconds = 400;
// How often a grip that keeps its window from focus checks the pointer is still over it.
constexpr int kPointerWatchMilliseconds = 150;
} // namespace

void ResizeGrip::setForcedMode(std::optional<Mode> mode)
{
    g_forcedMode = mode;
}

std::optional<ResizeGrip::Mode> ResizeGrip::lastMode()
{
    return g_lastMode;
}

ResizeGrip::ResizeGrip(QWidget* window) : QWidget(window), m_window(window)
{
    setObjectName(QStringLiteral("resizeGrip"));
    setFixedSize(kGripSize, kGripSize);
    setCursor(Qt::SizeFDiagCursor);
    setFocusPolicy(Qt::NoFocus);
    setToolTip(QStringLiteral("Drag to resize"));
    m_settle = new QTimer(this);
    m_settle->setSingleShot(true);
    m_settle->setInterval(kSettleMilliseconds);
    connect(m_settle, &QTimer::timeout, this, [this] {
        // A hand that rests mid-drag is still resizing: only the release ends it, or a later
        // size would never be remembered.
        if (m_systemResize && PanelHints::pointerButtonHeld().value_or(false))
            m_settle->start();
        else
            endResize();
    });
    // Leave events do not always come: a window manager's resize keeps the release, and with it
    // Qt's note that the pointer left. The pointer's place decides instead.
    m_pointerWatch = new QTimer(this);
    m_pointerWatch->setInterval(kPointerWatchMilliseconds);
    connect(m_pointerWatch, &QTimer::timeout, this, [this] {
        if (!m_systemResize && !m_manualResize && !pointerOverGrip() && !pressMayBeOnItsWay())
            refuseFocus(false);
    });
    window->installEventFilter(this);
    placeInCorner();
}

void ResizeGrip::placeInCorner()
{
    if (!m_window)
        return;
    move(m_window->width() - width(), m_window->height() - height());
    raise();
}

void ResizeGrip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 150), 1.5, Qt::SolidLine, Qt::RoundCap));
    // Three short diagonals in the corner, the familiar grip.
    for (int offset : {4, 8, 12})
        painter.drawLine(QPointF(width() - 3, height() - 3 - offset),
                         QPointF(width() - 3 - offset, height() - 3));
}

void ResizeGrip::refuseFocus(bool refuse)
{
    QWindow* handle = m_window ? m_window->windowHandle() : nullptr;
    if (!handle || refuse == m_refusingFocus)
        return;
    if (refuse) {
        // A window that refuses focus anyway, or has it already, needs nothing.
        if ((handle->flags() & Qt::WindowDoesNotAcceptFocus) || handle->isActive())
            return;
        // Qt asks for activation on a press in a window that accepts focus, and a click-to-focus
        // window manager focuses it: both must read the refusal before the press arrives.
        handle->setFlags(handle->flags() | Qt::WindowDoesNotAcceptFocus);
        m_pointerWatch->start();
        m_activeBeforeRefusal = PanelHints::activeWindow().value_or(0);
    } else {
        handle->setFlags(handle->flags() & ~Qt::WindowDoesNotAcceptFocus);
        m_pointerWatch->stop();
    }
    m_refusingFocus = refuse;
}

bool ResizeGrip::pointerOverGrip() const
{
    return isVisible() && rect().contains(mapFromGlobal(QCursor::pos()));
}

void ResizeGrip::handFocusBack()
{
    // mutter looks at a queued press before the refusal queued ahead of it and focuses the panel
    // on the press: the window the user was in gets the keyboard back.
    const bool pressed = std::exchange(m_pressedWhileRefusing, false);
    QWindow* handle = m_window ? m_window->windowHandle() : nullptr;
    if (!pressed || !handle || !m_activeBeforeRefusal)
        return;
    if (PanelHints::activeWindow().value_or(0) == quint32(handle->winId()))
        PanelHints::activate(m_activeBeforeRefusal);
}

bool ResizeGrip::pressMayBeOnItsWay() const
{
    // A click-to-focus window manager holds the press until it has looked at it (seconds on a busy
    // machine), while the hand already drags on: the refusal holds until the button is up.
    return PanelHints::pointerButtonHeld().value_or(false);
}

void ResizeGrip::enterEvent(QEnterEvent* event)
{
    refuseFocus(true);
    QWidget::enterEvent(event);
}

void ResizeGrip::leaveEvent(QEvent* event)
{
    if (!m_systemResize && !m_manualResize && !pressMayBeOnItsWay())
        refuseFocus(false);
    QWidget::leaveEvent(event);
}

void ResizeGrip::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_window) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    m_pressedWhileRefusing = m_refusingFocus;
    if (auto* panel = qobject_cast<Panel*>(m_window.data()))
        panel->userChoseFrame();
    QWindow* handle = m_window->windowHandle();
    if (g_forcedMode != Mode::Manual && handle && handle->startSystemResize(Qt::RightEdge | Qt::BottomEdge)) {
        g_lastMode = Mode::System;
        m_systemResize = true;
        m_settle->start();
        return;
    }
    g_lastMode = Mode::Manual;
    m_manualResize = true;
    m_pressGlobal = event->globalPosition().toPoint();
    m_startSize = m_window->size();
    qApp->installEventFilter(this);
}

bool ResizeGrip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::Hide)
        refuseFocus(false);
    if (watched == m_window && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        placeInCorner();
        if (m_systemResize && event->type() == QEvent::Resize)
            m_settle->start();
    }
    if (m_manualResize &&
        (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonRelease)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (m_window) {
            const QPoint delta = mouse->globalPosition().toPoint() - m_pressGlobal;
            m_window->resize((m_startSize + QSize(delta.x(), delta.y()))
                                 .expandedTo(m_window->minimumSize())
                                 .boundedTo(m_window->maximumSize()));
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            qApp->removeEventFilter(this);
            m_manualResize = false;
            endResize();
        }
        // The resize owns the pointer until release.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ResizeGrip::endResize()
{
    m_systemResize = false;
    m_settle->stop();
    handFocusBack();
    // The pointer still over the grip keeps the refusal until it leaves.
    if (!pointerOverGrip())
        refuseFocus(false);
    emit resizeEnded();
}

} // namespace platform::panels
