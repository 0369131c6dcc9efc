/*
 * Shows live speech figures in a small floating window and colours them by how they compare with
 * fixed bands. The controller keeps one CoachWindow per widget and gives each the meeting phase,
 * adjusted for whether the user has dismissed this kind of widget. A window owns a panel with a
 * CoachCanvasView in it, which reads the SpeechMetricsStore on each change notification and once a
 * second. CoachStack arranges the canvas, moving the figures into the title bar when height is
 * short. Once the user has moved or resized a window, its frame is saved under the widget's id.
 */
#include "CoachWindowController.h"

#include "BrandPalette.h"
#include "CrashReportingConfig.h"
#include "FlowRow.h"
#include "HUDPanel.h"
#include "HUDWidgetFrameStore.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "MeetingPanels.h"
#include "SentimentColors.h"
#include "panels/ScreenFrames.h"
#include "panels/WindowDrag.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace {

const QString coachKind = QStringLiteral("coach");

// The verdict on one figure. labelColorFor() turns it into a text colour, and dotColor() combines
// three of them.
enum class Signal { good, warning, bad };

// 130 to 170 is good, 110 to 129 and 171 to 190 are a warning, and the rest is bad, so 109 and 191
// are both bad. Zero means no pace yet and counts as good, so that silence does not turn the dot
// red.
Signal paceSignal(qint64 wpm)
{
    if (wpm <= 0 || (wpm >= 130 && wpm <= 170))
        return Signal::good;
    if ((wpm >= 110 && wpm <= 129) || (wpm >= 171 && wpm <= 190))
        return Signal::warning;
    return Signal::bad;
}

// Up to 3 is good, 4 to 7 is a warning, 8 or more is bad.
Signal fillerSignal(qint64 fillers)
{
    if (fillers <= 3)
        return Signal::good;
    return fillers <= 7 ? Signal::warning : Signal::bad;
}

// The limits belong to the worse side: exactly 0.6 is a warning and exactly 0.75 is bad.
Signal talkSignal(double ratio)
{
    if (ratio < 0.6)
        return Signal::good;
    return ratio < 0.75 ? Signal::warning : Signal::bad;
}

// A good figure stays in plain white; the healthy colour is kept for the status dot.
QColor labelColorFor(Signal signal)
{
    switch (signal) {
    case Signal::good:
        return BrandPalette::brandWhite();
    case Signal::warning:
        return CoachColors::amber();
    case Signal::bad:
        break;
    }
    return CoachColors::red();
}

// Changes one role in a copy of the palette and leaves the others alone. labelColor() reads the
// same role back.
void setLabelColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QLabel* separator()
{
    auto* label = new QLabel(QStringLiteral("\u00B7"));
    label->setFont(hudSystemFont(13));
    setLabelColor(label, BrandPalette::brandGray());
    return label;
}

} // namespace

// Coach's stack: the title bar, then the figures. A panel too short for both (where the other
// panels leave it only a narrow band at large type) shows the figures on one line in the title
// bar's row, in place of the title, leaving out the separators where the row is short of room.
class CoachStack final : public QVBoxLayout
{
public:
    // The handle, the figures and the row are borrowed. The layout arranges them but does not
    // delete them itself.
    CoachStack(QWidget* parent, HUDDragHandle* handle, QWidget* figures, FlowRow* row)
        : QVBoxLayout(parent), m_handle(handle), m_figures(figures), m_row(row)
    {
    }

    // The least height that shows every figure at a width: one row where the figures (with their
    // separators) fit in the title bar, else the title bar above the wrapped figures. Figures that
    // grow later (a longer meeting, a faster pace) keep to the row by leaving the separators out.
    // It is what the window reports as its height for a width, so a place beside the other panels
    // may give it no more.
    int heightForWidth(int width) const override
    {
        const int stacked = QVBoxLayout::heightForWidth(width);
        // Separators are counted here, while setGeometry() can do without them. The difference is
        // the room the figures have to grow in.
        return fitsInTitleBar(width, true) ? std::min(stacked, oneRowHeight()) : stacked;
    }
    // Must agree with heightForWidth(), or the base class would report the stacked height as the
    // minimum and rule out the single row.
    int minimumHeightForWidth(int width) const override { return heightForWidth(width); }

    void setGeometry(const QRect& rect) override
    {
        // Too low for the stack. Hidden figures need no room, so they do not count as low.
        const bool low = !m_figures->isHidden() && rect.height() < QVBoxLayout::heightForWidth(rect.width());
        // The row is taken when the figures fit it without separators, or when the height at least
        // holds a full row. In the second case the figures are squeezed until the wider window
        // arrives.
        const bool oneRow = low && (fitsInTitleBar(rect.width(), false) || oneRowHeight() <= rect.height());
        if (low && !fitsInTitleBar(rect.width(), false))
            widenForOneRow(rect.width());
        // Separators are dropped just for a row that is short of room, and come back once it is
        // wide enough. The stacked form keeps them.
        m_row->setSeparatorsShown(!oneRow || fitsInTitleBar(rect.width(), true));
        m_handle->titleLabel()->setVisible(!oneRow);
        if (!oneRow) {
            QVBoxLayout::setGeometry(rect);
            return;
        }
        // Skips QVBoxLayout on purpose: the base call records the rectangle, and the lines below
        // place both widgets by hand.
        QLayout::setGeometry(rect);
        const QRect inner = rect.marginsRemoved(contentsMargins());
        m_handle->setGeometry(inner.left(), inner.top(), inner.width(), m_handle->height());
        // This rectangle is relative to the handle, so the inner offsets are added when the
        // figures are placed.
        const QRect title = m_handle->titleRect(inner.width());
        const int line = m_row->sizeHint().height();
        // Lines up the bottom of the figures with the bottom of the title. QRect::bottom() is the
        // last pixel inside, hence the 1: a bottom of 23 and a line of 16 give 24 - 16 = 8.
        // gripBottom is the floor, so the figures do not cover the grip.
        const int top = std::max(HUDDragHandle::gripBottom, title.bottom() + 1 - line);
        m_figures->setGeometry(inner.left() + title.left(), inner.top() + top, title.width(), line);
        // The figures now overlap the handle and must lie above it to be seen.
        m_figures->raise();
    }

private:
    // Figures grown past the row (a long meeting, a fast pace) widen the window by what they
    // need; a window the application placed then moves clear of the others again.
    void widenForOneRow(int width)
    {
        const QMargins m = contentsMargins();
        // Swaps the title's width for that of the full line: a width of 300 with a title of 200
        // and a line of 240 gives 340.
        const int wanted =
            width - m_handle->titleRect(width - m.left() - m.right()).width() + m_row->lineWidth(true);
        // Resizing from within setGeometry() would re-enter the layout, so the call is queued. The
        // window may be gone by the time it runs, which the QPointer detects.
        QPointer<QWidget> window(m_handle->window());
        QMetaObject::invokeMethod(
            m_handle,
            [window, wanted] {
                // Several layout passes can queue the same request; once the window is wide enough
                // the rest do nothing.
                if (!window || window->width() >= wanted)
                    return;
                const QScreen* screen = window->screen();
                // The space from the window's left edge to the right edge of the screen.
                // QRect::right() is the last pixel inside, hence the 1. Without a screen there is
                // no limit.
                const int room = screen ? screen->availableGeometry().right() + 1 - window->x() : wanted;
                // Grows as far as the screen allows but does not shrink: from 300 with 340 wanted,
                // a room of 320 gives 320 and a room of 250 leaves 300.
                window->resize(std::min(wanted, std::max(room, window->width())), window->height());
            },
            Qt::QueuedConnection);
    }
    int oneRowHeight() const
    {
        const QMargins m = contentsMargins();
        return m.top() + m_handle->height() + m.bottom();
    }
    // Compares the line, with or without separators, with the space the title has inside the
    // margins.
    bool fitsInTitleBar(int width, bool separators) const
    {
        const QMargins m = contentsMargins();
        const int inner = width - m.left() - m.right();
        return m_row->lineWidth(separators) <= m_handle->titleRect(inner).width();
    }

    HUDDragHandle* m_handle;
    QWidget* m_figures;
    FlowRow* m_row;
};

namespace CoachColors {
const QColor& healthy()
{
    static const QColor color(79, 142, 247);
    return color;
}
const QColor& amber()
{
    static const QColor color(245, 166, 35);
    return color;
}
const QColor& red()
{
    static const QColor color(229, 72, 77);
    return color;
}
// Returned by value because the transparency is set on a copy, leaving the brand colour as it is.
QColor idle()
{
    QColor color = BrandPalette::brandWhite();
    color.setAlphaF(0.3f);
    return color;
}
} // namespace CoachColors

// ---- Canvas --------------------------------------------------------------------------------------

// The recogniser here is our local speech model, which drops these sounds as the original did.
const QString CoachCanvasView::tooltipText = QStringLiteral(
    "Crutches counted: like, actually, literally, basically, right, well, so, you know, I mean, kind of, "
    "sort of.\n\n"
    "The on-device speech recognizer filters um, uh, ah, er, hmm before they reach this widget, so they "
    "aren't tracked.\n\n"
    "WPM is your average pace measured only over time you've been speaking \u2014 pauses don't drop it; it "
    "stabilizes after a minute or so. Healthy band 130\u2013170.\n"
    "Talk-time % is share of the meeting you've been speaking \u2014 tuned for 1:1s, amber above 60%, red "
    "above 75%.");

// Builds the child widgets without parents; adding them to the layouts gives them one. The store
// is held by reference and must outlive the canvas.
CoachCanvasView::CoachCanvasView(SpeechMetricsStore& store, QWidget* parent)
    : QWidget(parent), m_store(store), m_dragHandle(new HUDDragHandle(QStringLiteral("Coach")))
{
    applyHUDChrome(this, 12);
    setToolTip(tooltipText);

    m_statusDot = new StatusDotView;
    m_statusDot->setFixedSize(8, 8);
    m_statusDot->color = CoachColors::idle();
    // The font is a starting value, which applyWidgetConfig() replaces with the widget's own.
    const auto valueLabel = [](const QString& text) {
        auto* label = new QLabel(text);
        label->setFont(hudFont(WidgetInfo{}, 13, QFont::Medium, true));
        setLabelColor(label, BrandPalette::brandWhite());
        return label;
    };
    m_durationLabel = valueLabel(QStringLiteral("0:00"));
    m_wpmLabel = valueLabel(QStringLiteral("\u2014 wpm"));
    m_crutchesLabel = valueLabel(QStringLiteral("0 crutches"));
    m_talkLabel = valueLabel(QStringLiteral("0% talk"));

    // Wraps at large type instead of cutting the figures at the window's edge.
    m_figures = new QWidget;
    m_figures->setAttribute(Qt::WA_TransparentForMouseEvents); // a press on them drags the window
    auto* row = new FlowRow(8, m_figures);
    row->addWidget(m_statusDot);
    row->addWidget(m_durationLabel);
    // Added by a call of its own so that the row knows which items setSeparatorsShown() may hide.
    row->addSeparator(separator());
    row->addWidget(m_wpmLabel);
    row->addSeparator(separator());
    row->addWidget(m_crutchesLabel);
    row->addSeparator(separator());
    row->addWidget(m_talkLabel);

    m_stack = new CoachStack(this, m_dragHandle, m_figures, row);
    m_stack->setSpacing(4);
    m_stack->setContentsMargins(12, 8, 12, 12);
    m_stack->addWidget(m_dragHandle);
    m_stack->addWidget(m_figures);
    // Takes up spare height, so the title and the figures stay at the top of a tall panel.
    m_stack->addStretch(1);

    // A change shows at once through the notification. The timer below also refreshes when none is
    // posted.
    m_observer = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonSpeechMetricsChanged, [this](const platform::Notification&) { refresh(); });
    m_refreshTimer.setInterval(1000);
    m_refreshTimer.setTimerType(Qt::CoarseTimer);
    m_refreshTimer.callOnTimeout(this, [this] { refresh(); });
    m_refreshTimer.start();
}

// Both callbacks use this object, so both are cut off before its members go.
CoachCanvasView::~CoachCanvasView()
{
    m_observer.reset();
    m_refreshTimer.stop();
}

// Applies the widget's colours and font. Without a background of its own the widget gets the card
// colour.
void CoachCanvasView::applyWidgetConfig(const WidgetInfo& widget)
{
    setHUDChromeColor(this, hudBackgroundColor(widget).value_or(BrandPalette::brandCard()));
    m_dragHandle->applyConfig(widget);
    const QFont font = hudFont(widget, 13, QFont::Medium, true);
    for (QLabel* label : {m_durationLabel, m_wpmLabel, m_crutchesLabel, m_talkLabel})
        label->setFont(font);
}

// Cuts off fractions and treats negative time as zero: 65.9 gives 1:05. Minutes are not turned
// into hours, so 3725 seconds read 62:05.
QString CoachCanvasView::durationText(double seconds)
{
    const qint64 s = qint64(std::floor(std::max(seconds, 0.0)));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Grey marks a pace not yet measured. paceSignal() alone would call it good and make it white.
QColor CoachCanvasView::paceColor(qint64 wordsPerMinute)
{
    if (wordsPerMinute < 1)
        return BrandPalette::brandGray();
    return labelColorFor(paceSignal(wordsPerMinute));
}

QColor CoachCanvasView::crutchesColor(qint64 fillers)
{
    return labelColorFor(fillerSignal(fillers));
}

QColor CoachCanvasView::talkColor(double ratio)
{
    return labelColorFor(talkSignal(ratio));
}

// The dot takes the worst of the three verdicts: 150 words a minute, 5 fillers and a talk share of
// 0.5 give good, warning and good, hence amber. It is idle while pace and talk share are both
// zero, whatever the filler count.
QColor CoachCanvasView::dotColor(const SpeechMetrics& m)
{
    if (m.wordsPerMinute == 0 && m.talkTimeRatio == 0)
        return CoachColors::idle();
    const Signal verdicts[] = {paceSignal(m.wordsPerMinute), fillerSignal(m.fillerCount60s),
                               talkSignal(m.talkTimeRatio)};
    // Bad is looked for before warning, or a mixture of the two would show amber.
    if (std::find(std::begin(verdicts), std::end(verdicts), Signal::bad) != std::end(verdicts))
        return CoachColors::red();
    if (std::find(std::begin(verdicts), std::end(verdicts), Signal::warning) != std::end(verdicts))
        return CoachColors::amber();
    return CoachColors::healthy();
}

QColor CoachCanvasView::labelColor(const QLabel* label)
{
    return label->palette().color(QPalette::WindowText);
}

void CoachCanvasView::refresh()
{
    CrashReportingConfig::timeMainThread(QStringLiteral("hud.coach"), QStringLiteral("refresh"), 50, [this] {
        // One reading serves all the labels and the dot, so they agree with one another.
        const SpeechMetrics m = m_store.current();
        m_durationLabel->setText(durationText(m.meetingDurationSeconds));
        m_wpmLabel->setText(m.wordsPerMinute < 1 ? QStringLiteral("\u2014 wpm")
                                                 : QStringLiteral("%1 wpm").arg(m.wordsPerMinute));
        setLabelColor(m_wpmLabel, paceColor(m.wordsPerMinute));
        m_crutchesLabel->setText(QStringLiteral("%1 crutches").arg(m.fillerCount60s));
        setLabelColor(m_crutchesLabel, crutchesColor(m.fillerCount60s));
        // The text is rounded but the colour is not: 0.596 reads "60% talk" and still counts as
        // below the 0.6 limit.
        m_talkLabel->setText(QStringLiteral("%1% talk").arg(std::lround(m.talkTimeRatio * 100)));
        setLabelColor(m_talkLabel, talkColor(m.talkTimeRatio));
        m_statusDot->color = dotColor(m);
        // The colour is a plain field, so the repaint has to be asked for.
        m_statusDot->update();
    });
}

// A left press anywhere on the canvas that no child takes starts dragging the window. Screen
// coordinates are used because the canvas moves along with it.
void CoachCanvasView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        platform::panels::WindowDrag::begin(window(), event->globalPosition().toPoint());
}

// ---- Window --------------------------------------------------------------------------------------

QRectF CoachWindow::initialFrame(const WidgetInfo& widget, const QRectF& visibleFrame)
{
    // With no usable screen frame, a 1280 by 720 area takes its place so that the fractions below
    // still give a window.
    const QRectF visible = visibleFrame.isEmpty() ? QRectF(0, 0, 1280, 720) : visibleFrame;
    // Size and position are fractions of the visible frame, but the window does not go below its
    // minimum.
    const double width = std::max(visible.width() * widget.size.width, minWidth);
    const double height = std::max(visible.height() * widget.size.height, minHeight);
    const double x = visible.left() + visible.width() * widget.position.x;
    // Bottom-left space: measured down from the top of the visible frame, as the other HUD windows.
    const double top = visible.top() + visible.height();
    // Here y grows upwards and names the lower edge. In a 720 high frame from 0, a position of 0.1
    // and a height of 120 give 720 - 72 - 120 = 528, which puts the upper edge 72 below the top.
    const double y = top - visible.height() * widget.position.y - height;
    return HUDWidgetFrameStore::clampOnScreen(QRectF(x, y, width, height), visible);
}

// The panel is built fully transparent; the phase applied later decides how it shows. The canvas
// is a child of the panel and is deleted with it.
CoachWindow::CoachWindow(const WidgetInfo& widget, SpeechMetricsStore& store)
    : m_widgetID(widget.id), m_widget(widget), m_panel(std::make_unique<HUDPanel>())
{
    const auto saved = HUDWidgetFrameStore::load(widget.id, QSizeF(minWidth, minHeight));
    const QRectF frame =
        saved.value_or(initialFrame(widget, platform::panels::ScreenFrames::mainVisibleFrame()));
    // A saved frame is where the user left the window, so it is kept. A computed one may move
    // clear of other panels.
    m_panel->placeClearOfOthersWhenShown(!saved);
    m_panel->setGivesWay(true); // makes room for others the application places
    m_panel->setWindowTitle(QStringLiteral("Coach"));
    m_panel->setMinimumSize(int(minWidth), int(minHeight));
    m_panel->setAttribute(Qt::WA_TranslucentBackground);
    m_canvas = new CoachCanvasView(store, m_panel.get());
    auto* layout = new QVBoxLayout(m_panel.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_canvas);
    // Set before the signals are connected, so this first placement is not saved as if the user
    // had chosen it.
    m_panel->setScreenFrame(frame);
    m_panel->setAlphaValue(0);
    m_panel->installEventFilter(this);
    connect(m_panel.get(), &platform::panels::Panel::dragEnded, this, &CoachWindow::saveFrame);
    connect(m_panel.get(), &platform::panels::Panel::resized, this, &CoachWindow::saveFrame);
    m_canvas->applyWidgetConfig(widget);
}

// The filter comes off first, so hiding the panel sends no events to a window that is being
// destroyed.
CoachWindow::~CoachWindow()
{
    m_panel->removeEventFilter(this);
    m_panel->orderOut();
}

void CoachWindow::setWidget(const WidgetInfo& widget)
{
    m_widget = widget;
    m_canvas->applyWidgetConfig(widget);
}

// Resizes while the panel is hidden are not the user's, so they do not replace the saved frame.
void CoachWindow::saveFrame()
{
    if (m_panel->isVisible())
        HUDWidgetFrameStore::save(m_panel->screenFrame(), m_widgetID);
}

// Watches the panel's events without consuming them. The fade works from commandedAlpha, the value
// the current phase set.
bool CoachWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_panel.get())
        MeetingPanels::fadeOnKeyChange(*m_panel, *event, commandedAlpha);
    return QObject::eventFilter(watched, event);
}

// ---- Controller ----------------------------------------------------------------------------------

CoachWindowController::CoachWindowController(SpeechMetricsStore& store) : m_store(store)
{
    // When a widget kind is dismissed or brought back, the phase is worked out again for the open
    // windows.
    m_visibilityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonHUDWidgetVisibilityChanged,
        [this](const platform::Notification&) { applyEffectivePhase(); });
}

CoachWindowController::~CoachWindowController()
{
    m_visibilityObserver.reset();
}

void CoachWindowController::update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&)
{
    update(widgets);
}

void CoachWindowController::update(const std::vector<WidgetInfo>& coachWidgets)
{
    // The function passed in returns a finished window: close actions set, figures filled in and
    // phase applied.
    MeetingPanels::sync(m_windows, coachWidgets, [this](const WidgetInfo& widget) {
        auto window = std::make_unique<CoachWindow>(widget, m_store);
        // Dismisses the whole kind, not one window. It captures nothing, so it does not depend on
        // the window it is attached to.
        const auto dismiss = [] { HUDWidgetVisibility::shared().dismiss(coachKind); };
        window->dismissKind = dismiss;
        window->canvas()->dismissKind = dismiss;
        window->canvas()->dragHandle()->setOnClose(dismiss);
        window->canvas()->dragHandle()->closeButton()->show();
        // Shown by the phase: a panel shown and hidden again at once would keep the place it
        // was given with nothing else up.
        window->canvas()->refresh();
        // Comes after refresh(), so the window appears with current figures instead of its
        // starting texts.
        applyPhase(*window, effectivePhase());
        return window;
    });
}

// The phase is remembered as given, even while the widget is dismissed, so bringing it back
// restores the right state.
void CoachWindowController::setMeetingPhase(MeetingPhase phase)
{
    m_currentPhase = phase;
    applyEffectivePhase();
}

double CoachWindowController::alphaFor(MeetingPhase phase)
{
    return MeetingPanels::alphaFor(phase);
}

// Combines the meeting's phase with the visibility of this kind at each call. The result is not
// stored, so it cannot go stale.
MeetingPhase CoachWindowController::effectivePhase() const
{
    return MeetingPanels::effectivePhase(coachKind, m_currentPhase);
}

void CoachWindowController::applyEffectivePhase()
{
    const MeetingPhase phase = effectivePhase();
    for (auto& [id, window] : m_windows)
        applyPhase(*window, phase);
}

// Keeps the resulting alpha in the window, where eventFilter() needs it for later fades.
void CoachWindowController::applyPhase(CoachWindow& window, MeetingPhase phase)
{
    window.commandedAlpha = MeetingPanels::applyPhase(*window.panel(), phase);
}
