/*
 * Builds and shows a single fixed-size window around the position canvas, with a status line and a
 * snap button. The canvas and the button both write to PiPPreference, and the status text is then
 * read back from there rather than from the widgets. show() creates the window on first use and
 * rereads the settings on each call, since they may have changed while it was closed. The canvas
 * is sized once, in the constructor, after the layout is complete.
 */
#include "PiPPositionEditorController.h"

#include "CaptureWindowStyle.h"
#include "PiPPositionCanvasView.h"
#include "PiPPreference.h"
#include "ResolutionPreference.h"
#include "panels/FrontWindow.h"
#include "panels/ScreenFit.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

using namespace CaptureWindowStyle;

namespace {

// Null until the first show(), so callers of instance() must allow for that.
PiPPositionEditorController* g_editor = nullptr; // kept for the life of the process

constexpr int kWindowWidth = 560;
constexpr int kMargin = 16;

// Custom has no title of its own and would read as Bottom Right; statusText() handles it before
// calling here.
QString cornerTitle(PiPCorner corner)
{
    switch (corner) {
    case PiPCorner::topLeft:
        return QStringLiteral("Top Left");
    case PiPCorner::topRight:
        return QStringLiteral("Top Right");
    case PiPCorner::bottomLeft:
        return QStringLiteral("Bottom Left");
    case PiPCorner::bottomRight:
    case PiPCorner::custom:
        break;
    }
    return QStringLiteral("Bottom Right");
}

} // namespace

PiPPositionEditorController::PiPPositionEditorController() : QWidget(nullptr)
{
    setWindowTitle(QStringLiteral("Picture-in-picture Position"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);

    auto* heading = new QLabel(QStringLiteral("Drag to position"));
    heading->setFont(systemFont(14, QFont::DemiBold));
    auto* explanation = m_explanation = new QLabel;
    // Needs m_explanation assigned, and must run before the canvas is fitted, because the wrapped
    // text adds to the height measured there.
    refreshExplanation();
    explanation->setWordWrap(true);
    explanation->setFont(systemFont(11));
    makeSecondary(explanation);

    // The frame's 16:9 shape at the stack's width (fitCanvasToScreen).
    m_canvasView = new PiPPositionCanvasView;

    m_statusLabel = new QLabel;
    m_statusLabel->setFont(systemFont(11));
    // Ignoring the text's own width keeps a longer status from widening the window, whose size
    // follows the layout.
    m_statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    makeSecondary(m_statusLabel);
    // It snaps to the nearest corner, so it says so.
    m_snapBtn = new QPushButton(QStringLiteral("Snap to Nearest Corner"));

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    bottom->addWidget(m_statusLabel, 1);
    bottom->addStretch();
    bottom->addWidget(m_snapBtn);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    stack->setSpacing(10);
    stack->addWidget(heading);
    stack->addWidget(explanation);
    stack->addWidget(m_canvasView, 0, Qt::AlignHCenter);
    stack->addLayout(bottom);
    // The window takes the layout's size hint and cannot be resized by hand, so a smaller canvas
    // gives a smaller window.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    setFixedWidth(kWindowWidth);
    // Comes after every widget is in the layout, because the fit measures the height of the whole
    // stack.
    fitCanvasToScreen();

    // The canvas holds this callback, so it keeps a guarded pointer that turns null once the
    // window is destroyed instead of a bare this.
    QPointer<PiPPositionEditorController> self(this);
    m_canvasView->onDragEnd = [self] {
        if (self)
            self->refreshStatus();
    };
    connect(m_snapBtn, &QPushButton::clicked, this, &PiPPositionEditorController::snapToCorner);
}

void PiPPositionEditorController::fitCanvasToScreen()
{
    // A screen that scales every window (a desktop font at 192 dpi) may leave less height than the
    // full canvas needs: the frame's picture shrinks, keeping its 16:9 shape.
    const int fullWidth = kWindowWidth - 2 * kMargin;
    // 528 wide inside the margins gives 297 high.
    const int fullHeight = int(std::lround(fullWidth * 0.5625));
    // The full size goes in first, so that the size hint below tells how high the window would be
    // with nothing shrunk.
    m_canvasView->setFixedSize(fullWidth, fullHeight);
    adjustSize();
    // Asks for the largest height a widget can have, so the height that comes back is what the
    // screen allows, not what the window needs.
    const int room = platform::panels::ScreenFit::fitted(this, QSize(width(), QWIDGETSIZE_MAX)).size.height();
    // Takes the overshoot off the canvas alone: with a hint of 420 and room for 400, 297 becomes
    // 277, and the width 492. Spare room never enlarges it, and it stops at a third, 99 high and
    // 176 wide.
    const int height = std::clamp(fullHeight - (sizeHint().height() - room), fullHeight / 3, fullHeight);
    m_canvasView->setFixedSize(int(std::lround(height / 0.5625)), height);
}

void PiPPositionEditorController::show()
{
    const bool created = !g_editor;
    if (created)
        g_editor = new PiPPositionEditorController;
    g_editor->m_canvasView->refreshFromPreference();
    g_editor->refreshStatus();
    g_editor->refreshExplanation();
    if (created) {
        // Placed before it shows, so a window that keeps others clear of itself sees where.
        g_editor->adjustSize();
        // Centred only on creation, so a later show() leaves the window where the user moved it.
        // The size must be settled by then, as half of it is subtracted.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            g_editor->move(screen->availableGeometry().center() - g_editor->rect().center());
    }
    platform::panels::FrontWindow::present(g_editor);
}

void PiPPositionEditorController::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Closing keeps the object, as delete-on-close is not set here, so g_editor stays valid
        // for the next show().
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

PiPPositionEditorController* PiPPositionEditorController::instance()
{
    return g_editor;
}

QString PiPPositionEditorController::statusText()
{
    // Describes what is stored, so the text does not follow the inset during a drag; it changes
    // when the release has written the settings.
    const PiPCorner corner = PiPPreference::corner();
    if (corner != PiPCorner::custom)
        return QStringLiteral("Snapped: ") + cornerTitle(corner);
    return QString::asprintf("Custom: x=%.0f%%, y=%.0f%%", PiPPreference::xFraction() * 100,
                             PiPPreference::yFraction() * 100);
}

void PiPPositionEditorController::refreshExplanation()
{
    // The frame the camera sends now, which the Video setting chooses.
    m_explanation->setText(
        QStringLiteral(
            "The dark rectangle below is your outgoing camera frame (%1). Drag the highlighted inset "
            "to place Picture-in-picture anywhere within it. Drag near an edge to snap to a corner.")
            .arg(ResolutionPreference::preferHighRes() ? QStringLiteral("1920×1080")
                                                       : QStringLiteral("1280×720")));
}

void PiPPositionEditorController::refreshStatus()
{
    m_statusLabel->setText(statusText());
}

void PiPPositionEditorController::snapToCorner()
{
    // Starts from the position as drawn, which also works when only a named corner and no
    // fractions are stored.
    const PiPPreference::Fractions f = PiPPositionCanvasView::shownFractions();
    const bool left = f.x < 0.5;
    const bool top = f.y < 0.5;
    // Exactly 0.5 counts as right or bottom: a point at x 0.45, y 0.6 goes to Bottom Left. The
    // corner's fractions replace a free position, which is not kept.
    PiPPreference::setCorner(top ? (left ? PiPCorner::topLeft : PiPCorner::topRight)
                                 : (left ? PiPCorner::bottomLeft : PiPCorner::bottomRight));
    m_canvasView->refreshFromPreference();
    refreshStatus();
}
