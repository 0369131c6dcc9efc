/*
 * Shows meeting scripts in floating panels that can scroll by themselves, one panel per widget id.
 * The controller caches the widget list and the meeting phase. On a change to either, or on a
 * visibility or preference notification, it works out one target opacity and then closes, hides,
 * opens or fades windows to match. Each window restores and saves its panel's frame and hosts a
 * canvas, which renders the Markdown, edits it in place and advances the scroll bar from a
 * repeating clock timer. Scripts edited here and panel frames live in the user defaults under keys
 * ending in the widget id.
 */
#include "TeleprompterWindow.h"

#include "BrandPalette.h"
#include "HUDSymbols.h"
#include "HUDWidgetKit.h"
#include "HUDWidgetVisibility.h"
#include "MarkdownRenderer.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "panels/ScreenFrames.h"
#include "panels/WindowDrag.h"
#include "text/TextView.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextFrame>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("Teleprompter"));
const QString teleprompterKind = QStringLiteral("teleprompter");
const QString playTitle = QStringLiteral("\u25B6 Play");
const QString pauseTitle = QStringLiteral("\u23F8 Pause");
const QString editTitle = QStringLiteral("\u270E Edit");
const QString doneTitle = QStringLiteral("\u2713 Done");

// Gives each widget its own set of frame entries: field "width" and id "abc" make
// "kestrelon.teleprompter.width.abc".
QString frameKey(const char* field, const QString& widgetID)
{
    // Both values go into one arg call, so a "%1" or "%2" inside a widget id is not replaced in a
    // second pass.
    return QStringLiteral("kestrelon.teleprompter.%1.%2").arg(QLatin1String(field), widgetID);
}

// The script follows the widget's font scale and family, as the other panels' text does.
QFont scriptFont(const std::optional<WidgetInfo>& widget, double baseSize = 16)
{
    return widget ? hudFont(*widget, baseSize, QFont::Normal, false) : hudSystemFont(baseSize);
}

// The alpha comes first, as #AARRGGBB, which Qt style sheets accept. An alpha of 0.85 gives a
// string that starts with #D9.
QString cssColor(const QColor& color)
{
    return color.name(QColor::HexArgb);
}

// Plain text with the script's insets.
class ScriptEditor : public QPlainTextEdit
{
public:
    // Viewport margins are protected in Qt's scroll area, hence the subclass. They match the 12
    // and 8 of applyTextInsets, so the text keeps its place when editing starts or ends.
    explicit ScriptEditor(QWidget* parent) : QPlainTextEdit(parent) { setViewportMargins(12, 8, 12, 8); }
};

// An empty rectangle, with no width or no height, would leave clampOnScreen no room and shrink a
// panel to nothing, so a plain 1280 by 720 area stands in.
QRectF visibleOrFallback(const QRectF& visible)
{
    return visible.isEmpty() ? QRectF(0, 0, 1280, 720) : visible;
}

} // namespace

// ---- Canvas --------------------------------------------------------------------------------------

const std::array<TeleprompterCanvasView::SpeedStep, 5> TeleprompterCanvasView::speedSteps{{
    {"Very slow", "very_slow", 5},
    {"Slow", "slow", 15},
    {"Medium", "medium", 30},
    {"Fast", "fast", 60},
    {"Very fast", "very_fast", 100},
}};

// The widget id is appended to this. Once such an entry exists, currentRawContent prefers it to
// the content in the widget's configuration.
const QString TeleprompterCanvasView::contentKeyPrefix = QStringLiteral("kestrelon.teleprompter.content.");

// Builds the rendered view, the raw editor and the hint as siblings that share one rectangle, and
// switches between them by showing and hiding. Fonts set here are defaults until setWidget brings
// the widget's own.
TeleprompterCanvasView::TeleprompterCanvasView(platform::Clock& clock, QWidget* parent)
    : QWidget(parent), m_clock(clock)
{
    setAttribute(Qt::WA_TranslucentBackground);

    m_textView = new platform::text::TextView(this);
    m_textView->setFrameShape(QFrame::NoFrame);
    m_textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_textView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_textView->setLineWrapMode(QTextEdit::WidgetWidth);
    m_textView->viewport()->setAutoFillBackground(false);
    // A slim scroller over the text, out of the way of the script.
    m_textView->setStyleSheet(
        QStringLiteral("QTextBrowser { background: transparent; color: %1; }"
                       "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: rgba(255,255,255,0.28); border-radius: 3px;"
                       " min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(cssColor(BrandPalette::brandWhite())));
    m_textView->setFont(scriptFont(std::nullopt));
    connect(m_textView->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &TeleprompterCanvasView::scrollViewDidScroll);
    connect(m_textView->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { hideCutLineAtTheTop(); });
    m_textView->viewport()->installEventFilter(this); // its mask follows its size

    // Editing shows the raw script as plain text in the same place.
    m_editor = new ScriptEditor(this);
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setFont(scriptFont(std::nullopt));
    m_editor->viewport()->setAutoFillBackground(false);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }")
                                .arg(cssColor(BrandPalette::brandWhite())));
    // The insets come from the viewport margins alone; a document margin would be added on top of
    // them.
    m_editor->document()->setDocumentMargin(0);
    m_editor->hide();
    m_editor->setPlaceholderText(QStringLiteral("Write or paste your script here (Markdown)."));

    m_emptyHint = new QLabel(emptyScriptHint, this);
    m_emptyHint->setObjectName(QStringLiteral("emptyScriptHint"));
    m_emptyHint->setTextFormat(Qt::PlainText);
    m_emptyHint->setWordWrap(true);
    m_emptyHint->setAlignment(Qt::AlignCenter);
    // The hint lies over the text view, so the mouse has to pass through to what is beneath.
    m_emptyHint->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_emptyHint->setStyleSheet(QStringLiteral("QLabel { background: transparent; color: %1; }")
                                   .arg(cssColor(BrandPalette::brandWhite())));
    m_emptyHint->setFont(scriptFont(std::nullopt, 13));
    m_emptyHint->hide();

    // The controls must exist before layoutSubareas runs, because it positions each of them
    // through its pointer.
    configureControls();
    layoutSubareas();
}

// The timer callback holds a plain pointer to this canvas, so the timer is cancelled before the
// members go.
TeleprompterCanvasView::~TeleprompterCanvasView()
{
    m_scrollTimer.cancel();
}

// Creates the control row and the close button and connects them. The close button starts hidden;
// the controller shows it once a dismiss callback is in place.
void TeleprompterCanvasView::configureControls()
{
    const auto button = [this](const QString& title, const QFont& font, const QString& tooltip) {
        auto* b = new QPushButton(title, this);
        b->setFont(font);
        // A click on a control must not take the keyboard focus away from the script editor.
        b->setFocusPolicy(Qt::NoFocus);
        b->setToolTip(tooltip);
        b->setStyleSheet(
            QStringLiteral("QPushButton { color: white; background: rgba(255,255,255,0.12);"
                           " border: 1px solid rgba(255,255,255,0.18); border-radius: 6px; padding: 0; }"
                           "QPushButton:pressed { background: rgba(255,255,255,0.24); }"
                           "QPushButton:disabled { color: rgba(255,255,255,0.35); }"));
        return b;
    };
    m_editButton = button(editTitle, hudSystemFont(11, QFont::Medium),
                          QStringLiteral("Edit the script (paste from clipboard or type)"));
    m_playButton = button(playTitle, hudSystemFont(11, QFont::Medium), QString());
    m_speedDownButton =
        button(QStringLiteral("\u25BC"), hudSystemFont(11, QFont::Bold), QStringLiteral("Slow down"));
    m_speedLabel = new QLabel(QString::fromLatin1(speedSteps[size_t(m_speedIndex)].label), this);
    m_speedLabel->setFont(hudSystemFont(11, QFont::Medium));
    m_speedLabel->setAlignment(Qt::AlignCenter);
    QColor labelColor = BrandPalette::brandWhite();
    labelColor.setAlphaF(0.85f);
    m_speedLabel->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(labelColor)));
    m_speedUpButton =
        button(QStringLiteral("\u25B2"), hudSystemFont(11, QFont::Bold), QStringLiteral("Speed up"));
    m_resetButton = button(QStringLiteral("\u21BA"), hudSystemFont(12), QStringLiteral("Back to top"));
    m_closeButton = new QToolButton(this);
    m_closeButton->setIcon(HUDSymbols::icon(QStringLiteral("xmark"), 12, BrandPalette::brandGray()));
    m_closeButton->setIconSize(QSize(12, 12));
    m_closeButton->setAutoRaise(true);
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    m_closeButton->setAccessibleName(QStringLiteral("Close widget"));
    m_closeButton->setToolTip(QStringLiteral(
        "Hide Teleprompter for the rest of the meeting (restore from the Control HUD \u2699)"));
    m_closeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    m_closeButton->hide();

    connect(m_editButton, &QPushButton::clicked, this, &TeleprompterCanvasView::toggleEdit);
    connect(m_playButton, &QPushButton::clicked, this, &TeleprompterCanvasView::togglePlay);
    connect(m_speedDownButton, &QPushButton::clicked, this, &TeleprompterCanvasView::speedDown);
    connect(m_speedUpButton, &QPushButton::clicked, this, &TeleprompterCanvasView::speedUp);
    connect(m_resetButton, &QPushButton::clicked, this, &TeleprompterCanvasView::resetToTop);
    connect(m_closeButton, &QToolButton::clicked, this, &TeleprompterCanvasView::closeButtonClicked);
}

// The control row sits on the bottom edge, the text fills what is above it (Qt counts from the top).
void TeleprompterCanvasView::layoutSubareas()
{
    const int w = width();
    const int h = height();
    // The 54 is the 16 of the drag strip plus 38 for the control row. At a height of 320 the text
    // runs from 16 to 282 and the buttons from 286 to 314. A panel lower than 54 gets an empty
    // text area, not a negative one.
    const QRect scroll(0, 16, w, std::max(h - 54, 0));
    m_textView->setGeometry(scroll);
    hideCutLineAtTheTop();
    m_editor->setGeometry(scroll);
    m_emptyHint->setGeometry(scroll.adjusted(24, 0, -24, 0));
    const int rowTop = h - 34;
    m_editButton->setGeometry(6, rowTop, 60, 28);
    m_playButton->setGeometry(72, rowTop, 64, 28);
    m_speedDownButton->setGeometry(142, rowTop, 26, 28);
    m_speedLabel->setGeometry(170, h - 30, 70, 18);
    m_speedUpButton->setGeometry(242, rowTop, 26, 28);
    m_resetButton->setGeometry(w - 36, rowTop, 30, 28);
    // Reaches from 6 down to 28 and so overlaps the text area, which starts at 16. It stays
    // clickable because it was created after the text view and is stacked above it.
    m_closeButton->setGeometry(w - 28, 6, 22, 22);
}

void TeleprompterCanvasView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutSubareas();
    update();
}

// With an opacity of 0 the background is left out, and just the grab bar is drawn behind the child
// widgets.
void TeleprompterCanvasView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double opacity = parsedOpacity();
    if (opacity > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(path, QColor::fromRgbF(0.06f, 0.07f, 0.10f, float(opacity)));
    }
    QPainterPath grab;
    grab.addRoundedRect(QRectF(width() / 2.0 - 24, 4, 48, 4), 2, 2);
    painter.fillPath(grab, QColor::fromRgbF(1, 1, 1, 0.45f));
}

void TeleprompterCanvasView::mousePressEvent(QMouseEvent* event)
{
    // The strip above the text (with the grab bar) moves the panel.
    if (event->button() == Qt::LeftButton && event->position().y() < 16) {
        platform::panels::WindowDrag::begin(window(), event->globalPosition().toPoint());
        return;
    }
    QWidget::mousePressEvent(event);
}

// Turns the percentage text in bg_opacity into a factor from 0 to 1: "60" gives 0.6, "-5" gives 0
// and "150" gives 1. A missing value counts as 60, and text that is no finite number gives 0.6 as
// well.
double TeleprompterCanvasView::parsedOpacity(const std::optional<WidgetInfo>& widget)
{
    const QString raw =
        widget ? widget->configString(QStringLiteral("bg_opacity")).value_or(QStringLiteral("60"))
               : QStringLiteral("60");
    bool ok = false;
    const double value = raw.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return 0.6;
    if (value < 100)
        return std::max(value, 0.0) / 100.0;
    return 1.0;
}

double TeleprompterCanvasView::parsedOpacity() const
{
    return parsedOpacity(m_widget);
}

// Picks the script to show: the locally saved one if its key exists, else the configured content,
// else nothing.
QString TeleprompterCanvasView::currentRawContent() const
{
    if (!m_widget)
        return QString();
    const platform::UserDefaults& defaults = platform::UserDefaults::standard();
    const QString key = contentKeyPrefix + m_widget->id;
    // Tests for the key and not for text, so a script the user saved as empty stays empty and the
    // configured content does not come back.
    if (defaults.contains(key))
        return defaults.stringForKey(key).value_or(QString());
    return m_widget->configString(QStringLiteral("content")).value_or(QString());
}

// Sets the script's insets on the root frame, inside the document, so they scroll with the text.
// The top margin of 8 is therefore seen at the start of the script and not at every position.
void TeleprompterCanvasView::applyTextInsets()
{
    QTextFrameFormat format = m_textView->document()->rootFrame()->frameFormat();
    format.setLeftMargin(12);
    format.setRightMargin(12);
    format.setTopMargin(8);
    format.setBottomMargin(8);
    m_textView->document()->rootFrame()->setFrameFormat(format);
}

// Renders the current script again with the widget's font. While editing it does nothing, since
// the view is hidden then and toggleEdit calls it when the edit ends.
void TeleprompterCanvasView::refreshContent()
{
    if (m_isEditing)
        return;
    // A new rendering keeps the reader's place (the top for a new panel), and that is no move by hand.
    QScrollBar* bar = m_textView->verticalScrollBar();
    const int keep = bar->value();
    // Replacing the text and moving the cursor can both move the scroll bar. Without this mark
    // scrollViewDidScroll could take that for the user's hand and stop a running script.
    m_autoStepping = true;
    m_textView->document()->setDocumentMargin(0);
    m_textView->setAttributedText(
        MarkdownRenderer::render(currentRawContent(), scriptFont(m_widget), BrandPalette::brandWhite()));
    applyTextInsets();
    m_textView->moveCursor(QTextCursor::Start);
    // The scroll bar limits the value to its range, so a script that became shorter ends up at its
    // last position.
    bar->setValue(keep);
    m_autoStepping = false;
    // Called directly because the scroll bar sends no signal when its value stays the same, though
    // the lines under it may have changed.
    hideCutLineAtTheTop();
    m_emptyHint->setVisible(currentRawContent().trimmed().isEmpty());
}

// Takes over a widget's data, and is called again for the same widget on each visibility pass.
// Content, fonts and a configured speed are applied each time, but the auto start just once per
// widget id, so a later pass does not restart a script the user has paused.
void TeleprompterCanvasView::setWidget(const WidgetInfo& widget)
{
    if (!m_widget || m_widget->id != widget.id)
        m_hasAppliedAutoStart = false;
    m_widget = widget;
    m_textView->setFont(scriptFont(m_widget));
    m_editor->setFont(scriptFont(m_widget));
    m_emptyHint->setFont(scriptFont(m_widget, 13));
    refreshContent();
    update();
    if (const std::optional<QString> speed = widget.configString(QStringLiteral("scroll_speed"))) {
        for (size_t i = 0; i < speedSteps.size(); ++i) {
            // An unknown speed key matches no step and leaves the current speed as it is.
            if (*speed == QLatin1String(speedSteps[i].key)) {
                m_speedIndex = int(i);
                m_speedLabel->setText(QString::fromLatin1(speedSteps[i].label));
            }
        }
    }
    if (!m_hasAppliedAutoStart) {
        // A missing entry, or any value other than exactly "true", leaves the script standing.
        m_isScrolling = widget.configString(QStringLiteral("auto_scroll")) == QStringLiteral("true");
        m_playButton->setText(m_isScrolling ? pauseTitle : playTitle);
        updateScrollTimer();
        m_hasAppliedAutoStart = true;
    }
}

int TeleprompterCanvasView::scrollPosition() const
{
    return m_textView->verticalScrollBar()->value();
}

// Brings the timer in line with m_isScrolling; call it after each change of that flag. The old
// timer is cancelled first, so two never drive the scroll bar together.
void TeleprompterCanvasView::updateScrollTimer()
{
    m_scrollTimer.cancel();
    m_scrollTimer = {};
    if (!m_isScrolling)
        return;
    // Starting the measure here keeps the time spent paused out of the first tick.
    m_lastTickUptime = m_clock.uptime();
    m_scrollTimer = m_clock.scheduleRepeating(tickInterval, this, [this] { scrollTick(); });
    // The start position becomes the reference by which scrollViewDidScroll recognises a move by
    // hand.
    m_lastAutoY = scrollPosition();
}

// Moves the text by elapsed time and not by a fixed step per tick, so late ticks do not change the
// reading speed. The scroll bar takes whole numbers, so the remainder is carried over. At 30
// points per second, a tick of 0.02 seconds adds 0.6 and moves nothing; the next makes 1.2, moves
// by 1 and keeps 0.2.
void TeleprompterCanvasView::scrollTick()
{
    const std::chrono::milliseconds now = m_clock.uptime();
    // The cap keeps a long gap between ticks, such as a stalled event loop, from throwing the text
    // far ahead of the reader.
    const double elapsed = std::min(double((now - m_lastTickUptime).count()) / 1000.0, maxTickSeconds);
    m_lastTickUptime = now;
    m_scrollFractional += speedSteps[size_t(m_speedIndex)].pointsPerSecond * std::max(elapsed, 0.0);
    const double whole = std::floor(m_scrollFractional);
    if (whole < 1)
        return;
    m_scrollFractional -= whole;
    QScrollBar* bar = m_textView->verticalScrollBar();
    m_autoStepping = true;
    bar->setValue(bar->value() + int(whole));
    m_autoStepping = false;
    // Read back from the bar and not computed, because the bar stops at its maximum.
    m_lastAutoY = bar->value();
    const double used = m_textView->usedTextHeight();
    // Ends the play when the last line is in view, with one point of tolerance for rounding. A
    // script shorter than the view, say 200 high in 266, stops at its first whole step.
    if (used - 1 <= m_textView->viewport()->height() + m_lastAutoY)
        stopScrolling();
}

// Hears every change of the scroll bar and tells the user's moves from the canvas's own by
// m_autoStepping. Small shifts are tolerated: with the last automatic position at 100, a move to
// 102 plays on and one to 103 stops.
void TeleprompterCanvasView::scrollViewDidScroll(int position)
{
    // Any move the tick did not make (a wheel, the scroll bar, back to top) takes over.
    if (m_isScrolling && !m_autoStepping && std::abs(position - m_lastAutoY) > 2)
        stopScrolling();
}

bool TeleprompterCanvasView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_textView->viewport() && event->type() == QEvent::Resize)
        hideCutLineAtTheTop();
    return QWidget::eventFilter(watched, event);
}

// Finds the first line whose top is at or below the view's upper edge and masks what lies above
// it. Scrolled to 25 with line tops at 8 and 28, the first line sits at -17 and the second at 3,
// so the upper 3 pixels are hidden. At position 0, or when no such line is found, the mask is
// removed.
void TeleprompterCanvasView::hideCutLineAtTheTop()
{
    // A line scrolled partly past the top would leave the feet of its letters as dots above the
    // first line read: the view shows nothing above its first whole line.
    QWidget* viewport = m_textView->viewport();
    const int position = scrollPosition();
    int cut = 0;
    bool found = false;
    if (position > 0) {
        QAbstractTextDocumentLayout* layout = m_textView->document()->documentLayout();
        // Starts with the block at the view's top left corner and not with the first of the
        // script, as this runs on each scroll step.
        for (QTextBlock block = m_textView->cursorForPosition(QPoint(0, 0)).block();
             block.isValid() && !found; block = block.next()) {
            const QRectF box = layout->blockBoundingRect(block);
            const QTextLayout* lines = block.layout();
            for (int i = 0; lines && i < lines->lineCount() && !found; ++i) {
                // Line positions are relative to their block and the block's box to the document;
                // subtracting the scroll position gives the place in the view.
                const double top = box.top() + lines->lineAt(i).y() - position;
                found = top >= 0;
                cut = found ? int(std::floor(top)) : 0;
            }
            // A block that begins below the view ends the search, so a long script is not walked
            // to its end.
            if (box.top() - position > viewport->height())
                break;
        }
    }
    if (cut <= 0)
        viewport->clearMask();
    else
        viewport->setMask(QRegion(0, cut, viewport->width(), std::max(0, viewport->height() - cut)));
}

// Also used by scrollTick at the end of the script, by a move by hand and when editing starts. It
// keeps the position, so Play goes on from there.
void TeleprompterCanvasView::stopScrolling()
{
    m_isScrolling = false;
    m_playButton->setText(playTitle);
    updateScrollTimer();
}

void TeleprompterCanvasView::togglePlay()
{
    if (m_isEditing)
        return;
    m_isScrolling = !m_isScrolling;
    m_playButton->setText(m_isScrolling ? pauseTitle : playTitle);
    updateScrollTimer();
}

// Stops at the last step. The running timer needs no restart, since scrollTick looks up the speed
// on each tick.
void TeleprompterCanvasView::speedUp()
{
    m_speedIndex = std::min(m_speedIndex + 1, int(speedSteps.size()) - 1);
    m_speedLabel->setText(QString::fromLatin1(speedSteps[size_t(m_speedIndex)].label));
}

void TeleprompterCanvasView::speedDown()
{
    m_speedIndex = std::max(m_speedIndex - 1, 0);
    m_speedLabel->setText(QString::fromLatin1(speedSteps[size_t(m_speedIndex)].label));
}

void TeleprompterCanvasView::resetToTop()
{
    // During play this jump reaches scrollViewDidScroll while m_lastAutoY still holds the old
    // position, so from more than 2 down it also stops the play.
    m_textView->verticalScrollBar()->setValue(0);
    m_lastAutoY = 0;
    m_scrollFractional = 0;
}

// Switches between reading and editing. Starting stops the play and loads the raw Markdown into
// the editor; finishing saves the text, renders it and returns to the top without resuming the
// play.
void TeleprompterCanvasView::toggleEdit()
{
    if (!m_isEditing) {
        if (m_isScrolling)
            stopScrolling();
        m_isEditing = true;
        m_editButton->setText(doneTitle);
        m_editor->setPlainText(currentRawContent());
        m_textView->hide();
        m_emptyHint->hide();
        m_editor->show();
        m_playButton->setEnabled(false);
        // Typing needs an active window, so the panel is made key before the editor gets the
        // focus. Outside such a panel the cast gives null and this step is skipped.
        if (auto* panel = qobject_cast<platform::panels::Panel*>(window()))
            panel->makeKeyAndOrderFront();
        m_editor->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString text = m_editor->toPlainText();
    if (m_widget) {
        platform::UserDefaults& defaults = platform::UserDefaults::standard();
        // Written even when the text is empty; the key's presence is what makes currentRawContent
        // prefer it to the configured script.
        defaults.setValue(contentKeyPrefix + m_widget->id, text);
        defaults.sync();
        logger.notice(
            QStringLiteral("saved local script (%1 chars) for widget %2").arg(text.size()).arg(m_widget->id));
    }
    // Must be cleared before refreshContent, which returns at once while editing is on and would
    // leave the old text on view.
    m_isEditing = false;
    m_editButton->setText(editTitle);
    m_editor->hide();
    m_textView->show();
    refreshContent();
    m_scrollFractional = 0;
    // Comes after refreshContent, because that restores the earlier reading position.
    m_textView->verticalScrollBar()->setValue(0);
    m_playButton->setEnabled(true);
}

void TeleprompterCanvasView::closeButtonClicked()
{
    if (dismissKind)
        dismissKind();
}

// ---- Window --------------------------------------------------------------------------------------

TeleprompterWindow::TeleprompterWindow(const WidgetInfo& widget, platform::Clock& clock)
    : m_widgetID(widget.id), m_panel(std::make_unique<TeleprompterPanel>())
{
    // Empty when this widget has no complete saved frame. Then the default frame is used, and the
    // panel is asked to keep clear of others when shown; a saved place is taken as it is.
    const auto saved = loadFrame(widget.id);
    const QRectF frame = saved.value_or(defaultFrame());
    m_panel->placeClearOfOthersWhenShown(!saved);
    m_panel->setGivesWay(true); // makes room for others the application places
    m_panel->setWindowTitle(QStringLiteral("Teleprompter"));
    m_panel->setMinimumSize(int(minWidth), int(minHeight));
    m_panel->setAttribute(Qt::WA_TranslucentBackground);
    m_canvas = new TeleprompterCanvasView(clock, m_panel.get());
    auto* layout = new QVBoxLayout(m_panel.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_canvas);
    m_panel->setScreenFrame(frame);
    m_canvas->setWidget(widget);
    m_panel->installEventFilter(this);
    // Connected after the first placement, so restoring the frame does not save it again.
    connect(m_panel.get(), &platform::panels::Panel::dragEnded, this, &TeleprompterWindow::saveCurrentFrame);
    connect(m_panel.get(), &platform::panels::Panel::moved, this, &TeleprompterWindow::saveCurrentFrame);
    connect(m_panel.get(), &platform::panels::Panel::resized, this, &TeleprompterWindow::saveCurrentFrame);
}

// The filter goes first, so that a deactivation caused by hiding the panel does not start a fade
// in a window being destroyed.
TeleprompterWindow::~TeleprompterWindow()
{
    m_panel->removeEventFilter(this);
    m_panel->orderOut();
}

void TeleprompterWindow::fade(double alpha, int durationMs)
{
    m_panel->fadeTo(alpha, durationMs);
}

// Moves and size changes of a hidden panel are not the user's choice of place, so they are not
// stored.
void TeleprompterWindow::saveCurrentFrame()
{
    if (m_panel->isVisible())
        saveFrame(m_panel->screenFrame(), m_widgetID);
}

// Shows the panel at full opacity while it is active and returns it to commandedAlpha afterwards,
// for example 0.4 in the background phase. The event is passed on, not consumed.
bool TeleprompterWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_panel.get()) {
        if (event->type() == QEvent::WindowActivate)
            fade(1.0, 150);
        else if (event->type() == QEvent::WindowDeactivate)
            fade(commandedAlpha, 150);
    }
    return QObject::eventFilter(watched, event);
}

std::optional<QRectF> TeleprompterWindow::loadFrame(const QString& widgetID)
{
    return loadFrame(widgetID, platform::panels::ScreenFrames::mainVisibleFrame());
}

// Needs all four stored numbers; if one is missing, the frame counts as not saved. The size is
// raised to the minimum first and then fitted to the screen, so on a screen smaller than the
// minimum the screen wins.
std::optional<QRectF> TeleprompterWindow::loadFrame(const QString& widgetID, const QRectF& visibleFrame)
{
    const platform::UserDefaults& defaults = platform::UserDefaults::standard();
    const std::optional<double> x = defaults.numberForKey(frameKey("originX", widgetID));
    const std::optional<double> y = defaults.numberForKey(frameKey("originY", widgetID));
    const std::optional<double> w = defaults.numberForKey(frameKey("width", widgetID));
    const std::optional<double> h = defaults.numberForKey(frameKey("height", widgetID));
    if (!x || !y || !w || !h)
        return std::nullopt;
    return clampOnScreen(QRectF(*x, *y, std::max(*w, minWidth), std::max(*h, minHeight)),
                         visibleOrFallback(visibleFrame));
}

void TeleprompterWindow::saveFrame(const QRectF& frame, const QString& widgetID)
{
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    defaults.setValue(frameKey("originX", widgetID), frame.x());
    defaults.setValue(frameKey("originY", widgetID), frame.y());
    defaults.setValue(frameKey("width", widgetID), frame.width());
    defaults.setValue(frameKey("height", widgetID), frame.height());
}

QRectF TeleprompterWindow::defaultFrame()
{
    return defaultFrame(platform::panels::ScreenFrames::mainVisibleFrame());
}

// Centred across the area and near its far edge in y. For 1280 by 720 at the origin this gives x
// 410 and y 340, so the 320 high panel ends at 660, 60 short of the edge.
QRectF TeleprompterWindow::defaultFrame(const QRectF& visibleFrame)
{
    const QRectF v = visibleOrFallback(visibleFrame);
    return QRectF(v.center().x() - 230, v.y() + v.height() - 380, 460, 320);
}

// Cuts the size to the area first, so that the shifts below can bring the whole frame inside. In
// an area of 1280 by 720, a 460 by 320 frame at (1000, -50) moves to (820, 0).
QRectF TeleprompterWindow::clampOnScreen(const QRectF& frame, const QRectF& v)
{
    const double width = std::min(frame.width(), v.width());
    const double height = std::min(frame.height(), v.height());
    double x = std::max(frame.x(), v.x());
    double y = std::max(frame.y(), v.y());
    if (x + width > v.x() + v.width())
        x = v.x() + v.width() - width;
    if (y + height > v.y() + v.height())
        y = v.y() + v.height() - height;
    return QRectF(x, y, width, height);
}

// ---- Controller ----------------------------------------------------------------------------------

TeleprompterWindowController::TeleprompterWindowController(platform::Clock& clock) : m_clock(clock)
{
    auto& center = platform::NotificationCenter::defaultCenter();
    m_observers.push_back(center.addObserver(kestrelonAutoShowHUDChanged,
                                             [this](const platform::Notification&) { applyVisibility(); }));
    m_observers.push_back(center.addObserver(kestrelonHUDWidgetVisibilityChanged,
                                             [this](const platform::Notification&) { applyVisibility(); }));
}

TeleprompterWindowController::~TeleprompterWindowController()
{
    m_observers.clear();
}

void TeleprompterWindowController::update(const std::vector<WidgetInfo>& widgets, CockpitCardHost&)
{
    setCachedWidgets(widgets);
}

void TeleprompterWindowController::setCachedWidgets(const std::vector<WidgetInfo>& widgets)
{
    m_cachedWidgets = widgets;
    applyVisibility();
}

void TeleprompterWindowController::setMeetingPhase(MeetingPhase phase)
{
    // An unchanged phase is dropped, since applyVisibility would order the shown panels to the
    // front again.
    if (phase == m_phase)
        return;
    m_phase = phase;
    applyVisibility();
}

// Gives the opacity for all teleprompter windows, or no value when they should be hidden. A
// dismissal outranks the rest. With auto show off the phase does not matter and the result is 1;
// with it on, the foreground phase gives 1, the background phase 0.4 and the others hide.
std::optional<double> TeleprompterWindowController::targetAlpha(bool dismissed, bool autoShowHUD,
                                                                MeetingPhase phase)
{
    if (dismissed)
        return std::nullopt;
    if (!autoShowHUD)
        return 1.0;
    switch (phase) {
    case MeetingPhase::foreground:
        return 1.0;
    case MeetingPhase::background:
        return 0.4;
    case MeetingPhase::idle:
    case MeetingPhase::preMeeting:
    case MeetingPhase::postMeeting:
        break;
    }
    return std::nullopt;
}

// Brings the windows in line with the cached widgets, the preference, the dismissal and the phase.
// It can be run again at any such change: existing windows are updated and kept, and new ones are
// made just for widgets that have none.
void TeleprompterWindowController::applyVisibility()
{
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        const bool kept = std::any_of(m_cachedWidgets.begin(), m_cachedWidgets.end(),
                                      [&](const WidgetInfo& w) { return w.id == it->first; });
        if (kept) {
            ++it;
            continue;
        }
        logger.notice(QStringLiteral("closing window for widget %1").arg(it->first));
        // Erasing destroys the window and makes its iterator invalid, so the loop goes on from the
        // one erase returns.
        it = m_windows.erase(it);
    }
    const std::optional<double> target =
        targetAlpha(HUDWidgetVisibility::shared().isDismissed(teleprompterKind),
                    MeetingPreference::autoShowHUD(), m_phase);
    for (const WidgetInfo& widget : m_cachedWidgets) {
        const auto found = m_windows.find(widget.id);
        if (!target) {
            if (found != m_windows.end()) {
                // A hidden window still gets the new data. It stays in the map, so its reading
                // position and an unfinished edit are there when it is shown again.
                found->second->canvas()->setWidget(widget);
                found->second->panel()->orderOut();
            }
            continue;
        }
        TeleprompterWindow* window = nullptr;
        if (found != m_windows.end()) {
            window = found->second.get();
            window->canvas()->setWidget(widget);
        } else {
            logger.notice(QStringLiteral("opening window for widget %1").arg(widget.id));
            auto created = std::make_unique<TeleprompterWindow>(widget, m_clock);
            // Dismisses the kind and not one widget id, so closing one teleprompter hides the
            // others too at the next pass.
            const auto dismiss = [] { HUDWidgetVisibility::shared().dismiss(teleprompterKind); };
            created->dismissKind = dismiss;
            created->canvas()->dismissKind = dismiss;
            created->canvas()->closeButton()->show();
            window = created.get();
            m_windows.emplace(widget.id, std::move(created));
        }
        window->panel()->orderFront();
        // Stored even when the fade is skipped. A key panel keeps its opacity while in use, and
        // the window's event filter fades it to this value when it is deactivated.
        window->commandedAlpha = *target;
        if (!window->panel()->isKeyWindow())
            window->fade(*target, 250);
    }
}

// Activates the first visible panel in the order of the widget list. Hidden panels are passed
// over, so this does not undo a dismissal; false means there was none to raise.
bool TeleprompterWindowController::bringToFront()
{
    for (const WidgetInfo& widget : m_cachedWidgets) {
        const auto found = m_windows.find(widget.id);
        if (found != m_windows.end() && found->second->panel()->isVisible()) {
            found->second->panel()->makeKeyAndOrderFront();
            return true;
        }
    }
    return false;
}
