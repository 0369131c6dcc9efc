#include "PiPRegionCanvasView.h"

#include "CaptureWindowStyle.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

PiPRegionCanvasView::PiPRegionCanvasView(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setCursor(Qt::CrossCursor);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PiPRegionCanvasView::reset(const QImage& backdrop)
{
    m_backdrop = backdrop;
    m_startPoint.reset();
    m_currentRect = QRectF();
    update();
}

bool PiPRegionCanvasView::isLargeEnough(const QRectF& rect)
{
    return rect.width() >= minWidth && rect.height() >= minHeight;
}

void PiPRegionCanvasView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Without a compositor a window cannot be see-through, so the screen as it was when the
    // picker opened stands in for what lies beneath.
    if (!m_backdrop.isNull())
        p.drawImage(QRectF(rect()), m_backdrop);
    else
        p.fillRect(rect(), Qt::black);
    p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.35));

    if (m_currentRect.isEmpty()) {
        p.setFont(CaptureWindowStyle::systemFont(14, QFont::Medium));
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter,
                   QStringLiteral("Click and drag to select a region · ESC to cancel"));
        return;
    }
    // The selection shows the screen undimmed.
    if (!m_backdrop.isNull()) {
        const double sx = m_backdrop.width() / double(std::max(1, width()));
        const double sy = m_backdrop.height() / double(std::max(1, height()));
        p.drawImage(m_currentRect, m_backdrop,
                    QRectF(m_currentRect.x() * sx, m_currentRect.y() * sy, m_currentRect.width() * sx,
                           m_currentRect.height() * sy));
    } else {
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(m_currentRect, Qt::black);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(m_currentRect);

    const QString size = QStringLiteral("%1 × %2")
                             .arg(qint64(std::floor(m_currentRect.width())))
                             .arg(qint64(std::floor(m_currentRect.height())));
    p.setFont(CaptureWindowStyle::systemFont(12, QFont::Medium));
    const QFontMetricsF metrics(p.font());
    // Centred over the selection, its baseline line 8 above the top edge.
    const QPointF origin(m_currentRect.center().x() - metrics.horizontalAdvance(size) / 2,
                         m_currentRect.top() - 8 - metrics.descent());
    p.setPen(QColor::fromRgbF(0, 0, 0, 0.7));
    p.drawText(origin + QPointF(0, 1), size);
    p.setPen(Qt::white);
    p.drawText(origin, size);
}

void PiPRegionCanvasView::mousePressEvent(QMouseEvent* event)
{
    m_startPoint = event->position();
    m_currentRect = QRectF();
    update();
}

void PiPRegionCanvasView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_startPoint)
        return;
    const QPointF a = *m_startPoint;
    const QPointF b = event->position();
    // Not clamped to the view.
    m_currentRect = QRectF(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()),
                           std::abs(a.y() - b.y()));
    update();
}

void PiPRegionCanvasView::mouseReleaseEvent(QMouseEvent*)
{
    if (!m_startPoint)
        return;
    m_startPoint.reset();
    if (isLargeEnough(m_currentRect)) {
        if (onCommit)
            onCommit(m_currentRect);
        return;
    }
    m_currentRect = QRectF();
    update();
}

void PiPRegionCanvasView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (isLargeEnough(m_currentRect)) {
            // Ends a drag still in progress, so its mouse-up confirms nothing a second time.
            m_startPoint.reset();
            if (onCommit)
                onCommit(m_currentRect);
            return;
        }
        break;
    case Qt::Key_Escape:
        m_startPoint.reset();
        if (onCancel)
            onCancel();
        return;
    default:
        break;
    }
    event->ignore(); // passed on
}
