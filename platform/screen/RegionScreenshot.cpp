/*
 * Takes one frame of the primary screen, shows it frozen in an overlay and cuts the dragged
 * rectangle out of it. start() captures first and builds the overlay only when it has a picture;
 * the view then turns mouse and keys into onCommit or onCancel, which lead through commit() or
 * cancel() to finish(). The completion is moved out of m_completion before it runs, in finish() or
 * else in the destructor, so one overlay answers once. g_current tracks the overlay in progress,
 * which is what lets a new start() cancel it.
 */
#include "RegionScreenshot.h"

#include "core/Logger.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

namespace platform {

namespace {

const Logger& logger()
{
    static const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("region-screenshot"));
    return log;
}

// Does not own the overlay. It is cleared only by the overlay it points to: a cancelled one still
// waiting for its deferred deletion must not wipe out the pointer to its successor.
RegionScreenshot* g_current = nullptr;

// The display that shows `screen`, by its place on the X screen; the primary display when none
// matches.
std::optional<ShareableDisplay> displayFor(ScreenBackend& backend, QScreen* screen)
{
    auto content = backend.shareableContent();
    if (!content)
        return std::nullopt;
    if (screen) {
        const double scale = screen->devicePixelRatio();
        // Qt reports logical units while the backend's frames are compared in pixels: 1920x1080 at
        // the origin with a ratio of 2 becomes 3840x2160. The whole rectangle has to be equal, not
        // just the position.
        const QRect pixels(screen->geometry().topLeft() * scale, screen->geometry().size() * scale);
        for (const ShareableDisplay& display : content->displays)
            if (display.frame == pixels)
                return display;
    }
    if (const ShareableDisplay* main = content->display(backend.mainDisplayID()))
        return *main;
    return std::nullopt;
}

} // namespace

RegionSelectionView::RegionSelectionView(QSizeF minimumSize, QString hint, bool clampToView, QWidget* parent)
    : QWidget(parent), m_minimumSize(minimumSize), m_hint(std::move(hint)), m_clampToView(clampToView)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
    // Promises Qt that paintEvent() covers the whole widget, so no background is drawn first; the
    // backdrop or black fill there keeps that promise.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void RegionSelectionView::reset(const QImage& backdrop)
{
    m_backdrop = backdrop;
    m_startPoint.reset();
    m_currentRect = QRectF();
    update();
}

// The isEmpty() test matters when the minimum size is zero, where a rectangle without area would
// otherwise pass.
bool RegionSelectionView::isLargeEnough(const QRectF& rect) const
{
    return rect.width() >= m_minimumSize.width() && rect.height() >= m_minimumSize.height() &&
           !rect.isEmpty();
}

void RegionSelectionView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Without a compositor a window cannot be see-through: the screen as it was when the picker
    // opened stands in for what lies beneath.
    if (!m_backdrop.isNull())
        p.drawImage(QRectF(rect()), m_backdrop);
    else
        p.fillRect(rect(), Qt::black);
    p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.35f));

    QFont font = p.font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    // An empty selection, before a drag or after one was dropped as too small, shows the hint
    // instead of a frame.
    if (m_currentRect.isEmpty()) {
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter, m_hint);
        return;
    }
    if (!m_backdrop.isNull()) {
        // Maps view units to backdrop pixels, so the same part of the picture is drawn again over
        // the dimming. With a 3840 pixel backdrop in a 1920 wide view sx is 2, and a selection at
        // x = 100 reads from x = 200. The max() avoids dividing by zero.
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
    font.setPixelSize(12);
    p.setFont(font);
    const QFontMetricsF metrics(font);
    // Centred over the selection with its baseline about 8 above the top edge. Near the top of the
    // view the second value wins: with top 5, descent 3 and ascent 11 the baseline is max(-6, 13)
    // = 13, so the text stays visible.
    const QPointF origin(m_currentRect.center().x() - metrics.horizontalAdvance(size) / 2,
                         std::max(m_currentRect.top() - 8 - metrics.descent(), metrics.ascent() + 2));
    p.setPen(QColor::fromRgbF(0, 0, 0, 0.7f));
    // The dark copy, one unit lower, goes first to keep the white text readable on bright
    // pictures.
    p.drawText(origin + QPointF(0, 1), size);
    p.setPen(Qt::white);
    p.drawText(origin, size);
}

void RegionSelectionView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_startPoint = event->position();
    m_currentRect = QRectF();
    update();
}

void RegionSelectionView::mouseMoveEvent(QMouseEvent* event)
{
    // The start point doubles as the "drag in progress" flag; release, Return and Escape clear it,
    // and later moves then leave the selection alone.
    if (!m_startPoint)
        return;
    const QPointF a = *m_startPoint;
    const QPointF b = event->position();
    // Sorts the corners so that a drag in any direction gives a positive size: from (300,200) to
    // (100,50) yields (100,50) with 200x150.
    m_currentRect = QRectF(QPointF(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                           QPointF(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
    if (m_clampToView)
        m_currentRect = m_currentRect.intersected(QRectF(rect()));
    update();
}

void RegionSelectionView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_startPoint || event->button() != Qt::LeftButton)
        return;
    // Cleared before the callback runs, so the drag is already over whatever onCommit does.
    m_startPoint.reset();
    if (isLargeEnough(m_currentRect)) {
        if (onCommit)
            onCommit(m_currentRect);
        return;
    }
    // Too small, such as a plain click: the selection is dropped and the picker stays open for
    // another try.
    m_currentRect = QRectF();
    update();
}

void RegionSelectionView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (isLargeEnough(m_currentRect)) {
            // Ends a drag still in progress, so its release confirms nothing a second time.
            m_startPoint.reset();
            if (onCommit)
                onCommit(m_currentRect);
            return;
        }
        // Return without a large enough selection falls through to ignore(), like any key not
        // handled here.
        break;
    case Qt::Key_Escape:
        m_startPoint.reset();
        if (onCancel)
            onCancel();
        return;
    default:
        break;
    }
    event->ignore();
}

// Scales the selection from view units to picture pixels and rounds outwards, so partly covered
// pixels are kept. For a 3840 wide picture in a 1920 wide view, x = 10.25 and width 100.5 become
// 20.5 to 221.5, then pixels 20 up to 222: 202 columns.
QImage RegionScreenshot::crop(const QImage& picture, const QRectF& selection, const QSizeF& viewSize)
{
    if (picture.isNull() || viewSize.width() <= 0 || viewSize.height() <= 0)
        return {};
    const double sx = picture.width() / viewSize.width();
    const double sy = picture.height() / viewSize.height();
    const QRect pixels =
        QRectF(selection.x() * sx, selection.y() * sy, selection.width() * sx, selection.height() * sy)
            .toAlignedRect()
            .intersected(picture.rect());
    if (pixels.isEmpty())
        return {};
    return picture.copy(pixels);
}

RegionScreenshot* RegionScreenshot::current()
{
    return g_current;
}

RegionScreenshot* RegionScreenshot::start(Completion completion, std::shared_ptr<ScreenBackend> backend)
{
    // The earlier caller gets its empty answer here, before the new capture begins.
    if (g_current)
        g_current->cancel();
    QScreen* screen = QGuiApplication::primaryScreen();
    std::optional<QImage> picture;
    if (backend) {
        if (const auto display = displayFor(*backend, screen)) {
            StreamConfiguration configuration;
            // The default of 1920x1080 would scale a larger display down; asking for the display's
            // own size keeps every pixel.
            configuration.outputSize = display->frame.size();
            auto source = backend->openSource(ContentFilter::display(display->displayID), configuration);
            if (source) {
                // A frame without an error but with another status, such as Idle, also leaves the
                // picture unset; that case is not logged.
                CaptureResult frame = source.value()->captureFrame();
                if (!frame.error && frame.status == FrameStatus::Complete && !frame.image.isNull())
                    picture = frame.image;
                else if (frame.error)
                    logger().error(QStringLiteral("Screen capture failed: %1").arg(frame.error->message));
            } else {
                logger().error(QStringLiteral("Screen capture failed: %1").arg(source.error().message));
            }
        } else {
            logger().error(QStringLiteral("Screen capture failed: no display to capture"));
        }
    }
    // The completion runs before start() returns, so callers must be ready for it by then.
    if (!picture) {
        if (completion)
            completion(std::nullopt);
        return nullptr;
    }
    g_current = new RegionScreenshot(screen, std::move(*picture), std::move(completion));
    RegionScreenshot* overlay = g_current;
    overlay->show();
    overlay->raise();
    overlay->activateWindow();
    overlay->m_view->setFocus();
    // The window manager does not manage the overlay, so it takes the keys itself.
    overlay->m_view->grabKeyboard();
    return overlay;
}

RegionScreenshot::RegionScreenshot(QScreen* screen, QImage picture, Completion completion)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint),
      m_picture(std::move(picture)), m_completion(std::move(completion))
{
    // Closing the window deletes it, and the destructor then answers a caller that is still
    // waiting.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("kestrelon screenshot"));
    setGeometry(screen ? screen->geometry() : QRect(QPoint(0, 0), m_picture.size()));
    m_view =
        new RegionSelectionView(QSizeF(4, 4), QStringLiteral("Drag to capture a region · Esc to cancel"));
    auto* layout = new QVBoxLayout(this);
    // Without margins the view fills the overlay, which commit() relies on when it takes the
    // view's size as that of the whole picture.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_view->reset(m_picture);
    // The callbacks hold a guarded pointer, which turns null when the overlay is destroyed, rather
    // than a bare this.
    QPointer<RegionScreenshot> self(this);
    m_view->onCommit = [self](const QRectF& rect) {
        if (self)
            self->commit(rect);
    };
    m_view->onCancel = [self] {
        if (self)
            self->cancel();
    };
}

RegionScreenshot::~RegionScreenshot()
{
    if (g_current == this)
        g_current = nullptr;
    // Closed without an answer (for example by the application quitting): the caller still hears.
    if (m_completion)
        std::exchange(m_completion, nullptr)(std::nullopt);
}

void RegionScreenshot::commit(const QRectF& selection)
{
    // The selection is in view units, so the logged size can differ from the one shown while
    // dragging on a scaled screen. A selection wholly outside the picture gives a null cut and is
    // answered with none.
    QImage cut = crop(m_picture, selection, QSizeF(m_view->size()));
    logger().notice(QStringLiteral("Region captured: %1 × %2").arg(cut.width()).arg(cut.height()));
    finish(cut.isNull() ? std::nullopt : std::optional(std::move(cut)));
}

void RegionScreenshot::cancel()
{
    logger().notice(QStringLiteral("Region screenshot cancelled"));
    finish(std::nullopt);
}

// Shared end of commit() and cancel(). The global pointer, the completion and the keyboard are let
// go before the callback runs, so the callback may call start() again. A second call finds no
// completion and answers nobody.
void RegionScreenshot::finish(std::optional<QImage> result)
{
    if (g_current == this)
        g_current = nullptr;
    Completion completion = std::exchange(m_completion, nullptr);
    m_view->releaseKeyboard();
    hide();
    // Deferred because this usually runs inside an event handler of the child view, which must not
    // be destroyed under its own feet.
    deleteLater();
    if (completion)
        completion(std::move(result));
}

void RegionScreenshot::hideEvent(QHideEvent* event)
{
    // Also covers hiding that does not go through finish(); a grab left in place would keep the
    // keys from other windows.
    m_view->releaseKeyboard();
    QWidget::hideEvent(event);
}

} // namespace platform
