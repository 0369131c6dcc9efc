/*
 * Shows the current room tone in small floating panels and turns a click on one into a request for
 * a suggestion. The controller keeps the windows in step with the widget list and the meeting
 * phase; a window owns its panel, frame and opacity, and the canvas inside draws the reading. The
 * canvas pulls from the store on a change notification and once a second, so no reading is passed
 * down through the window. A click goes out as a notification carrying the snapshot.
 */
#include "SentimentWindowController.h"

#include "BrandPalette.h"
#include "CrashReportingConfig.h"
#include "FeatureCounterStore.h"
#include "HUDPanel.h"
#include "HUDWidgetFrameStore.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "MeetingPanels.h"
#include "TextUnits.h"
#include "core/Logger.h"
#include "graphics/FontTable.h"
#include "panels/ScreenFrames.h"
#include "text/PlainText.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("sentiment-widget"));
const QString sentimentKind = QStringLiteral("sentiment");

QString cssColor(const QColor& color)
{
    // HexArgb keeps the alpha, which the default form of name() would drop; the faded "ask AI"
    // colour depends on it.
    return color.name(QColor::HexArgb);
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

// ---- Canvas --------------------------------------------------------------------------------------

const QString SentimentCanvasView::tooltipHeader =
    QStringLiteral("Room Vibe \u2014 reads the meeting transcript and surfaces the room's tone.\n\n"
                   "\u2022 neutral \u2014 baseline, no strong signal\n"
                   "\u2022 engaged \u2014 questions, agreement, active discussion\n"
                   "\u2022 tense \u2014 friction words, hedging, indirect language\n\n"
                   "Click to ask AI Assistant for a context-aware suggestion.");

SentimentCanvasView::SentimentCanvasView(SentimentStore& store, FeatureCounterStore* counters,
                                         QWidget* parent)
    : QWidget(parent), m_store(store), m_counters(counters),
      m_dragHandle(new HUDDragHandle(QStringLiteral("Room Vibe"), this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    applyHUDChrome(this, 12);

    // The row and its labels are made before the observer and the timer below, because refresh()
    // writes to them without checking for null.
    m_actionRow = new ActionRowView(this);
    m_actionRow->setFixedHeight(24);
    m_actionRow->setCursorOnHover(QCursor(Qt::PointingHandCursor));
    m_dot = new StatusDotView(m_actionRow);
    m_dot->setFixedSize(10, 10);
    m_label = new QLabel(QStringLiteral("\u2014"), m_actionRow);
    m_label->setFont(hudSystemFont(13, QFont::Medium));
    m_label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(BrandPalette::brandWhite())));
    m_askAffordance = new QLabel(QStringLiteral("ask AI \u2728"), m_actionRow);
    m_askAffordance->setFont(platform::FontTable::systemFont(11, platform::FontWeight::Semibold).qfont());
    m_askAffordance->setToolTip(
        QStringLiteral("Click to ask AI Assistant for a suggestion based on the current room tone."));
    // Captures only the canvas pointer, so the copy kept by onHoverChanged stays usable after the
    // constructor returns. The row is a child of the canvas and does not outlive it.
    const auto affordanceColor = [this](double alpha) {
        m_askAffordance->setStyleSheet(
            QStringLiteral("color: %1;").arg(cssColor(withAlpha(BrandPalette::brandAmber(), alpha))));
    };
    affordanceColor(0.75);
    m_actionRow->onHoverChanged = [affordanceColor](bool hovering) {
        affordanceColor(hovering ? 1.0 : 0.75);
    };
    m_actionRow->onClick = [this] { handleClick(); };

    auto* rowLayout = new QHBoxLayout(m_actionRow);
    rowLayout->setContentsMargins(12, 0, 12, 0);
    rowLayout->setSpacing(8);
    rowLayout->addWidget(m_dot, 0, Qt::AlignVCenter);
    rowLayout->addWidget(m_label, 0, Qt::AlignVCenter);
    // Takes up the spare width, which holds the dot and label at the left and the "ask AI" text at
    // the right.
    rowLayout->addStretch(1);
    rowLayout->addSpacing(0);
    rowLayout->addWidget(m_askAffordance, 0, Qt::AlignVCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 12);
    layout->setSpacing(4);
    layout->addWidget(m_dragHandle);
    layout->addWidget(m_actionRow);
    layout->addStretch(1);

    m_observer = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonSentimentChanged, [this](const platform::Notification&) { refresh(); });
    // Polls the store as well, so the display catches up within about a second even without a
    // notification.
    m_refreshTimer.setInterval(1000);
    m_refreshTimer.callOnTimeout(this, [this] { refresh(); });
    m_refreshTimer.start();
}

SentimentCanvasView::~SentimentCanvasView()
{
    // The observer's callback captures this and touches the child widgets, so it is let go before
    // the base class deletes them.
    m_observer.reset();
    m_refreshTimer.stop();
}

void SentimentCanvasView::applyWidget(const WidgetInfo& widget)
{
    // A widget without a background colour of its own falls back to the brand card colour, which
    // also resets a colour set by an earlier configuration.
    setHUDChromeColor(this, hudBackgroundColor(widget).value_or(BrandPalette::brandCard()));
    m_dragHandle->applyConfig(widget);
    m_label->setFont(hudFont(widget, 13, QFont::Medium, false));
}

void SentimentCanvasView::showCloseButton(std::function<void()> onClose)
{
    m_dragHandle->setOnClose(std::move(onClose));
}

QString SentimentCanvasView::labelText(const SentimentSnapshot& snapshot)
{
    // The missing time is tested before the tone: no reading yet shows "listening…", while a
    // reading that came out unknown shows a dash.
    if (!snapshot.updatedAt)
        return QStringLiteral("listening\u2026");
    if (snapshot.tone == SentimentSnapshot::Tone::unknown)
        return QStringLiteral("\u2014");
    return SentimentSnapshot::rawValue(snapshot.tone);
}

QString SentimentCanvasView::buildTooltip(const SentimentSnapshot& snapshot)
{
    // Without a usable reading the tooltip is just the general explanation, with no confidence or
    // transcript.
    if (!snapshot.updatedAt || snapshot.tone == SentimentSnapshot::Tone::unknown)
        return tooltipHeader;
    QStringList lines;
    // The confidence is a fraction shown as a whole percentage: 0.65 reads "65%".
    lines << QStringLiteral("Current: %1 (confidence %2%)")
                 .arg(SentimentSnapshot::rawValue(snapshot.tone))
                 .arg(snapshot.confidence * 100, 0, 'f', 0);
    if (snapshot.source == SentimentSnapshot::Source::llm) {
        lines << QStringLiteral("Source: on-device AI judgment");
    } else if (snapshot.source == SentimentSnapshot::Source::lexical && !snapshot.triggerWords.isEmpty()) {
        // Keeps the first six different words in their given order, so a word that triggered many
        // times is listed once.
        QStringList distinct;
        for (const QString& word : snapshot.triggerWords) {
            if (!distinct.contains(word))
                distinct << word;
            if (distinct.size() == 6)
                break;
        }
        lines << QStringLiteral("Heard: ") + distinct.join(QStringLiteral(", "));
    }
    QString window = snapshot.windowText.trimmed();
    if (!window.isEmpty()) {
        // A window of 180 units is shown whole; from 181 on, its last 180 follow an ellipsis,
        // which keeps the most recent words.
        if (textunits::length(window) >= 181)
            window = QStringLiteral("\u2026") + textunits::suffix(window, 180);
        // The leading newline adds to the one from join(), leaving a blank line above this
        // section.
        lines << QStringLiteral("\nRecent transcript:\n") + window;
    }
    return tooltipHeader + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
}

void SentimentCanvasView::refresh()
{
    QElapsedTimer timer;
    timer.start();
    // One copy serves the label, the colours and the tooltip, so they agree even if the store is
    // updated meanwhile.
    const SentimentSnapshot snapshot = m_store.current();
    m_label->setText(labelText(snapshot));
    QColor labelColor;
    QColor dotColor;
    switch (snapshot.tone) {
    case SentimentSnapshot::Tone::engaged:
        labelColor = dotColor = SentimentColors::engaged();
        break;
    case SentimentSnapshot::Tone::tense:
        labelColor = dotColor = SentimentColors::tense();
        break;
    // Neutral and unknown give the label and the dot different colours; for engaged and tense they
    // share one.
    case SentimentSnapshot::Tone::neutral:
        labelColor = BrandPalette::brandWhite();
        dotColor = SentimentColors::neutral();
        break;
    case SentimentSnapshot::Tone::unknown:
        labelColor = BrandPalette::brandGray();
        dotColor = SentimentColors::idle();
        break;
    }
    m_label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(labelColor)));
    m_dot->color = dotColor;
    // Assigning the colour field does not repaint the dot, so the repaint is requested here.
    m_dot->update();
    // Qt shows a tooltip that looks like rich text as markup, and this one contains transcript
    // words, which must appear as they are.
    const QString tooltip = platform::text::escapedIfMarkup(buildTooltip(snapshot));
    setToolTip(tooltip);
    m_actionRow->setToolTip(tooltip);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    // A refresh of 50 ms or more leaves a breadcrumb, as this work blocks the interface thread and
    // recurs every second.
    if (ms >= 50) {
        CrashReportingConfig::breadcrumb(
            QStringLiteral("hud.sentiment"),
            QStringLiteral("slow main-thread: refresh took %1 ms").arg(ms, 0, 'f', 0),
            QVariantMap{{QStringLiteral("ms"), ms}, {QStringLiteral("threshold_ms"), 50}});
    }
}

void SentimentCanvasView::handleClick()
{
    // Read from the store at the click and then used for both the log line and the notification,
    // so the two describe the same reading.
    const SentimentSnapshot snapshot = m_store.current();
    (m_counters ? *m_counters : FeatureCounterStore::shared()).increment(FeatureCounter::roomVibeClicks, 1);
    logger.notice(QStringLiteral("indicator clicked \u2014 tone=%1 score=%2 source=%3")
                      .arg(SentimentSnapshot::rawValue(snapshot.tone))
                      .arg(snapshot.score, 0, 'f', 2)
                      .arg(SentimentSnapshot::rawValue(snapshot.source)));
    // The snapshot travels by value inside the QVariant, which relies on its metatype declaration.
    // Later updates of the store do not alter what the receiver gets.
    platform::NotificationCenter::defaultCenter().post(
        kestrelonSentimentClickToSuggest,
        QVariantMap{{kestrelonSentimentSnapshot, QVariant::fromValue(snapshot)}});
}

// ---- Window --------------------------------------------------------------------------------------

QRectF SentimentWindow::initialFrame(const WidgetInfo& widget, const QRectF& visibleFrame)
{
    // An empty screen frame would reduce the fractions below to nothing, so a 1280 by 720 area
    // takes its place.
    const QRectF visible = visibleFrame.isEmpty() ? QRectF(0, 0, 1280, 720) : visibleFrame;
    // Size and position are fractions of the visible frame: 0.25 of 1280 asks for 320, and the
    // minimum wins if it is larger.
    const double width = std::max(visible.width() * widget.size.width, minWidth);
    const double height = std::max(visible.height() * widget.size.height, minHeight);
    const double x = visible.left() + visible.width() * widget.position.x;
    // Bottom-left space: the top of the visible frame is its bottom + height.
    const double top = visible.top() + visible.height();
    // position.y runs down from the top while y is the panel's lower edge. With a frame 720 high
    // starting at 0, position.y 0.1 and a height of 72, y is 720 - 72 - 72 = 576.
    const double y = top - visible.height() * widget.position.y - height;
    return HUDWidgetFrameStore::clampOnScreen(QRectF(x, y, width, height), visible);
}

SentimentWindow::SentimentWindow(const WidgetInfo& widget, SentimentStore& store)
    : m_widget(widget), m_panel(std::make_unique<HUDPanel>())
{
    const QSizeF minSize(minWidth, minHeight);
    const auto saved = HUDWidgetFrameStore::load(widget.id, minSize);
    // A saved frame wins over the widget's configured place, which matters only until the first
    // save.
    const QRectF frame =
        saved.value_or(initialFrame(widget, platform::panels::ScreenFrames::mainVisibleFrame()));
    // Only a default place may be shifted to avoid other panels; one restored from a save is kept
    // where it was.
    m_panel->placeClearOfOthersWhenShown(!saved);
    m_panel->setGivesWay(true); // makes room for others the application places
    m_panel->setWindowTitle(QStringLiteral("Room Vibe"));
    m_panel->setMinimumSize(int(minWidth), int(minHeight));
    m_panel->setAttribute(Qt::WA_TranslucentBackground);
    m_canvas = new SentimentCanvasView(store, nullptr, m_panel.get());
    auto* layout = new QVBoxLayout(m_panel.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_canvas);
    m_panel->setScreenFrame(frame);
    // Starts fully transparent; applyPhase() sets the opacity that belongs to the meeting phase.
    m_panel->setAlphaValue(0);
    m_panel->installEventFilter(this);
    // Connected after the initial frame is set, so placing the panel here is not recorded as a
    // move by the user.
    connect(m_panel.get(), &platform::panels::Panel::dragEnded, this, &SentimentWindow::saveFrame);
    connect(m_panel.get(), &platform::panels::Panel::resized, this, &SentimentWindow::saveFrame);
    m_canvas->applyWidget(widget);
}

SentimentWindow::~SentimentWindow()
{
    // Removed first, so that events caused by hiding the panel do not reach a window that is being
    // destroyed.
    m_panel->removeEventFilter(this);
    m_panel->orderOut();
}

void SentimentWindow::setWidget(const WidgetInfo& widget)
{
    // saveFrame() stores under this widget's id, so the copy must follow the configuration. The
    // panel itself is not moved or resized here.
    m_widget = widget;
    m_canvas->applyWidget(widget);
}

void SentimentWindow::saveFrame()
{
    // Frame changes of a hidden panel are not stored, so they cannot replace the place where it
    // was last seen.
    if (m_panel->isVisible())
        HUDWidgetFrameStore::save(m_panel->screenFrame(), m_widget.id);
}

bool SentimentWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Passes on the opacity last set by the phase, so a fade on gaining or losing key status has
    // the right base value. The event is not consumed and goes on to the panel.
    if (watched == m_panel.get())
        MeetingPanels::fadeOnKeyChange(*m_panel, *event, commandedAlpha);
    return QObject::eventFilter(watched, event);
}

// ---- Controller ----------------------------------------------------------------------------------

SentimentWindowController::SentimentWindowController(SentimentStore& store) : m_store(store)
{
    // A change of widget visibility can alter the effective phase without a new meeting phase, so
    // it is worked out again here.
    m_visibilityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonHUDWidgetVisibilityChanged,
        [this](const platform::Notification&) { applyEffectivePhase(); });
}

SentimentWindowController::~SentimentWindowController()
{
    m_visibilityObserver.reset();
}

// The card host is not used; this overload forwards to the one that makes windows.
void SentimentWindowController::update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&)
{
    update(widgets);
}

void SentimentWindowController::update(const std::vector<WidgetInfo>& sentimentWidgets)
{
    MeetingPanels::sync(m_windows, sentimentWidgets, [this](const WidgetInfo& widget) {
        auto window = std::make_unique<SentimentWindow>(widget, m_store);
        // Dismisses by kind and not by widget id, so the close button speaks for the Room Vibe
        // kind as a whole.
        const auto dismiss = [] { HUDWidgetVisibility::shared().dismiss(sentimentKind); };
        window->dismissKind = dismiss;
        window->canvas()->showCloseButton(dismiss);
        // Shown by the phase: a panel shown and hidden again at once would keep the place it
        // was given with nothing else up.
        window->canvas()->refresh();
        // Uses the stored phase, so a window made in the middle of a meeting does not wait for the
        // next phase change to get its opacity.
        applyPhase(*window, MeetingPanels::effectivePhase(sentimentKind, m_currentPhase));
        return window;
    });
}

void SentimentWindowController::setMeetingPhase(MeetingPhase phase)
{
    // Stored before it is applied, because applyEffectivePhase() and windows made later read it
    // from the member.
    m_currentPhase = phase;
    applyEffectivePhase();
}

double SentimentWindowController::alphaFor(MeetingPhase phase)
{
    return MeetingPanels::alphaFor(phase);
}

void SentimentWindowController::applyEffectivePhase()
{
    // Worked out once and shared by the windows, as it depends on the widget kind and the current
    // phase, not on a single window.
    const MeetingPhase phase = MeetingPanels::effectivePhase(sentimentKind, m_currentPhase);
    for (auto& [id, window] : m_windows)
        applyPhase(*window, phase);
}

void SentimentWindowController::applyPhase(SentimentWindow& window, MeetingPhase phase)
{
    // Keeps the resulting opacity in the window, where eventFilter() picks it up at the next
    // event; without it a fade would work from an outdated value.
    window.commandedAlpha = MeetingPanels::applyPhase(*window.panel(), phase);
}
