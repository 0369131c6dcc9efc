/*
 * Runs the assistant's conversation card: the renderer draws the card and its input into an image,
 * and child widgets for the answer, chips, question and vibe rows lie on top. Keys edit
 * inputBuffer, and sending leaves its results in messages and inFlight, from which
 * refreshTranscript rebuilds the whole answer text. layoutResponseArea then shares the body
 * rectangle among the children, and runs again after a change of size, scale or chips. Painting
 * and typing do nothing until setWidget has supplied a widget. Collapsing resizes the window
 * around the view and is remembered under the widget's ID.
 */
#include "AIPromptCanvasView.h"

#include "AIClient.h"
#include "AIEngineBadge.h"
#include "AIPromptStore.h"
#include "AiPrompt.h"
#include "BrandPalette.h"
#include "ChipFlowView.h"
#include "MarkdownRenderer.h"
#include "PreferenceNotifications.h"
#include "WidgetRenderer.h"
#include "WidgetStyle.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "graphics/FontTable.h"
#include "graphics/PainterCanvas.h"
#include "panels/WindowDrag.h"
#include "text/FontTraits.h"
#include "text/TextView.h"

#include "APIKeyStore.h"
#include "text/PlainText.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <cmath>

using platform::text::AttributedString;
using platform::text::Attributes;

namespace {

const QColor kTitleAmber(0xF5, 0xA6, 0x23);

QFont systemFont(double size, platform::FontWeight weight = platform::FontWeight::Regular)
{
    return platform::FontTable::systemFont(size, weight).qfont();
}

Attributes textStyle(const QFont& font, const QColor& color)
{
    Attributes a;
    a.font = font;
    a.color = color;
    return a;
}

// The widget ID is part of both keys, so each card keeps its own state. A changed prefix would
// orphan what is already saved.
QString collapsedKey(const QString& id)
{
    return QStringLiteral("kestrelon.hudWidget.collapsed.") + id;
}
QString expandedHeightKey(const QString& id)
{
    return QStringLiteral("kestrelon.hudWidget.expandedHeight.") + id;
}

// Typed characters the input keeps: no control characters (line feeds aside), no DEL, no
// invisible format characters.
QString filteredTyping(const QString& text)
{
    QString out;
    // Code points are examined, not UTF-16 units, because one of the ranges below lies above
    // 0xFFFF and would otherwise appear as two surrogates.
    for (const char32_t c : text.toUcs4()) {
        // A tab is 0x09 and is dropped, so "a", tab, "b" becomes "ab".
        if ((c < 0x20 && c != 0x0A) || c == 0x7F)
            continue;
        // The category test alone is not enough: variation selectors such as 0xFE0F are classed as
        // marks, not format characters.
        if (QChar::category(c) == QChar::Other_Format || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x034F ||
            (c >= 0xE0000 && c <= 0xE0FFF))
            continue;
        out += QString::fromUcs4(&c, 1);
    }
    return out;
}

} // namespace

AIPromptCanvasView::AIPromptCanvasView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Without a focus policy the view would get no key events, and the input it draws has no
    // widget of its own to receive them.
    setFocusPolicy(Qt::StrongFocus);
    textView = new platform::text::TextView(this);
    textView->setStyleSheet(
        QStringLiteral("QTextBrowser { background: transparent; color: %1; }"
                       "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
                       "QScrollBar::handle:vertical { background: rgba(255,255,255,70); border-radius: 3px; "
                       "min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(BrandPalette::brandWhite().name()));
    textView->viewport()->setAutoFillBackground(false);
    textView->setFont(platform::text::screenFont(systemFont(13)));
    // A bar that is always there keeps the text width the same, so lines do not wrap anew when the
    // answer outgrows the area.
    textView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView->contextMenuExtender = [this](QMenu* menu) { appendCalloutItems(menu); };
    chipsContainer = new ChipFlowView(this);
    chipsContainer->hide();

    collapseButton = new QToolButton(this);
    collapseButton->setAutoRaise(true);
    // The title bar buttons take no focus, so a click on them leaves the keyboard with the input.
    collapseButton->setFocusPolicy(Qt::NoFocus);
    configureCollapseButton(false);
    // The order matters: persistCollapseState saves the flag and height that applyCollapsed has
    // just set.
    connect(collapseButton, &QToolButton::clicked, this, [this] {
        applyCollapsed(!collapsed, true);
        persistCollapseState();
    });
    engineBadge = new AIEngineBadge(std::nullopt, this);
    closeButton = new QToolButton(this);
    closeButton->setAutoRaise(true);
    closeButton->setFocusPolicy(Qt::NoFocus);
    closeButton->setText(QStringLiteral("✕"));
    closeButton->setToolTip(
        QStringLiteral("Hide AI Assistant for the rest of the meeting (restore from the Control HUD ⚙)"));
    closeButton->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; font-weight: 600; }")
                                   .arg(BrandPalette::brandGray().name()));
    closeButton->hide();
    // Tested at the click, so the callback may be set or changed after construction.
    connect(closeButton, &QToolButton::clicked, this, [this] {
        if (dismissKind)
            dismissKind();
    });

    // Both rows have to be built before the first layout, which shows or hides them without a null
    // test.
    buildQuestionPillUI();
    buildRoomVibeRowUI();

    // The observers hold a guarded pointer, so a notification that arrives after the view is gone
    // finds null.
    QPointer<AIPromptCanvasView> self(this);
    auto& center = platform::NotificationCenter::defaultCenter();
    m_questionObserver =
        center.addObserver(assistant::kestrelonQuestionDetected, [self](const platform::Notification&) {
            if (self)
                self->refreshQuestionPill();
        });
    m_sentimentObserver =
        center.addObserver(assistant::kestrelonSentimentChanged, [self](const platform::Notification&) {
            if (self)
                self->refreshRoomVibeRow();
        });
    m_engineToggleObserver =
        center.addObserver(kestrelonLocalAIEnabledChanged, [self](const platform::Notification&) {
            if (self) {
                self->refreshTranscript(); // the empty-state hint depends on the engine
                self->update();
            }
        });
    m_sentimentRefreshTimer = new QTimer(this);
    m_sentimentRefreshTimer->setInterval(1000);
    connect(m_sentimentRefreshTimer, &QTimer::timeout, this, [this] { refreshRoomVibeRow(); });
    m_sentimentRefreshTimer->start();

    layoutResponseArea();
    refreshTranscript();
}

AIPromptCanvasView::~AIPromptCanvasView()
{
    cancelSendTask();
}

// The symbol and name tell what a click will do, not the present state: a collapsed card offers to
// expand.
void AIPromptCanvasView::configureCollapseButton(bool isCollapsed)
{
    collapseButton->setText(isCollapsed ? QStringLiteral("›") : QStringLiteral("⌄"));
    collapseButton->setAccessibleName(isCollapsed ? QStringLiteral("Expand widget")
                                                  : QStringLiteral("Collapse to title bar"));
    collapseButton->setToolTip(collapseButton->accessibleName());
    collapseButton->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; font-size: 14px; "
                                                 "font-weight: 600; }")
                                      .arg(kTitleAmber.name()));
}

// Called again for the same widget, for example after a settings change, it keeps the conversation
// in memory. Only a different ID loads messages from the store, which would otherwise replace
// turns shown now.
void AIPromptCanvasView::setWidget(const WidgetInfo& info)
{
    const bool sameID = widget && widget->id == info.id;
    widget = info;
    if (!sameID) {
        messages = AIPromptStore::load(info.id);
        refreshTranscript();
    }
    // A new font scale moves the drawn input's bottom, and the answer under it.
    layoutResponseArea();
    updateGeometry();
    // Restoring happens once in the view's life, so a later update does not undo what the user has
    // since done with the chevron. The flag is set before the timer, so a second call cannot queue
    // another restore.
    if (!didRestoreCollapsedState) {
        didRestoreCollapsedState = true;
        QPointer<AIPromptCanvasView> self(this);
        // Put off to the next turn of the event loop, because restoreCollapsedState needs the
        // window around the view and gives up when there is none yet.
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->restoreCollapsedState();
        });
    }
    update();
}

void AIPromptCanvasView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The title bar is filled from the right. At a width of 300 the chevron starts at 272 and the
    // badge ends at 266, 6 short of it.
    const QSize badge = engineBadge->sizeHint();
    const QSize chevron(20, 18);
    collapseButton->setGeometry(width() - 8 - chevron.width(), 4, chevron.width(), chevron.height());
    engineBadge->setGeometry(collapseButton->x() - 6 - badge.width(), 6, badge.width(), badge.height());
    // isHidden asks whether the badge was hidden explicitly. isVisible would also be false while
    // the window is not yet shown, and the close button would then land on the badge.
    const QWidget* leftOf = engineBadge->isHidden() ? collapseButton : static_cast<QWidget*>(engineBadge);
    closeButton->setGeometry(leftOf->x() - 8 - 18, collapseButton->y(), 18, chevron.height());
    layoutResponseArea();
    update();
}

QSize AIPromptCanvasView::minimumSizeHint() const
{
    // What the drawn input, send button and label take from the height (see the renderer's layout).
    const double chrome = (isEmbeddedInContainer ? 143 : 193) + inputGrowth();
    // The 36 and 30 are the row heights of 30 and 24 in layoutResponseArea plus a gap of 6 each;
    // the two places must change together.
    const double rows =
        (currentQuestion ? 36 : 0) + (sentimentRowEnabled ? 30 : 0) +
        (followUpChips.isEmpty() ? 0 : chipsContainer->measureHeight(std::max(width() - 24, 100)) + 6);
    // Room for three lines of answer, so the text is not squeezed out at the smallest size.
    const double answerLines = 3 * QFontMetricsF(textView->font()).lineSpacing() + 8;
    return QSize(200, int(std::ceil(chrome + rows + answerLines)));
}

double AIPromptCanvasView::fontScale() const
{
    return widget ? widgetFontScale(*widget) : 1.0;
}

// Measures what the font scale costs by laying out the same probe with and without it. If the body
// shrinks from 800 to 780, the minimum height grows by 20.
double AIPromptCanvasView::inputGrowth() const
{
    const QRectF probe(0, 0, 1000, 1000);
    return aiPromptResponseBodyRect(probe, true, isEmbeddedInContainer).height() -
           aiPromptResponseBodyRect(probe, true, isEmbeddedInContainer, fontScale()).height();
}

// Stacks the parts in the body from the bottom up: answer, chips, question, vibe row. With a body
// 200 high from 0, a question and a vibe row but no chips, the answer gets 200 - 36 - 30 = 134,
// the question lies at 140 to 170 and the vibe row at 176 to 200. Parts that are absent take
// neither height nor gap.
void AIPromptCanvasView::layoutResponseArea()
{
    const double h = height();
    const QRectF body =
        aiPromptResponseBodyRect(QRectF(0, 0, width(), h), true, isEmbeddedInContainer, fontScale());
    const double pill = currentQuestion ? 30 : 0;
    const double pillGap = currentQuestion ? 6 : 0;
    const double chips = followUpChips.isEmpty() ? 0 : chipsContainer->measureHeight(body.width());
    const double chipGap = followUpChips.isEmpty() ? 0 : 6;
    const double vibe = sentimentRowEnabled ? 24 : 0;
    const double vibeGap = sentimentRowEnabled ? 6 : 0;
    const double textHeight =
        std::max(0.0, body.height() - chips - chipGap - pill - pillGap - vibe - vibeGap);
    // Body rectangles are bottom-left; widgets are placed top-left.
    const auto place = [h](QWidget* w, const QRectF& r) {
        // The vertical flip: in a view 300 high, a rectangle at 40 with height 100 has its top at
        // 300 - 40 - 100 = 160.
        w->setGeometry(QRectF(r.x(), h - r.y() - r.height(), r.width(), r.height()).toRect());
    };
    place(textView, QRectF(body.x(), body.y(), body.width(), textHeight));
    // A collapsed window leaves no height for the answer, and an empty text view is hidden.
    textView->setVisible(textHeight > 0);
    if (!followUpChips.isEmpty()) {
        place(chipsContainer, QRectF(body.x(), body.y() + textHeight + 6, body.width(), chips));
        chipsContainer->show();
    } else {
        chipsContainer->hide();
    }
    if (currentQuestion) {
        // In this bottom-left space QRectF::bottom(), which is y plus height, is the upper edge,
        // so the rows are measured down from it.
        place(questionPillContainer, QRectF(body.x(), body.bottom() - vibe - vibeGap - 30, body.width(), 30));
        questionPillContainer->show();
    } else {
        questionPillContainer->hide();
    }
    if (sentimentRowEnabled) {
        place(roomVibeRow, QRectF(body.x(), body.bottom() - 24, body.width(), 24));
        roomVibeRow->show();
    } else {
        roomVibeRow->hide();
    }
}

// Rebuilds the complete text on each call: the finished turns first, then the one in flight. The
// hint for an empty conversation appears only when there are no messages and nothing is being
// sent, so a failed first send shows its error and not the hint.
void AIPromptCanvasView::refreshTranscript()
{
    ++transcriptRenders;
    // This pass already renders the streamed text as it stands now, so a render still marked as
    // pending is covered.
    m_streamRenderPending = false;
    const QFont body = systemFont(13);
    const Attributes label = textStyle(systemFont(11, platform::FontWeight::Bold), BrandPalette::brandGray());
    const QColor white = BrandPalette::brandWhite();
    AttributedString text;
    QHash<QString, AttributedString> rendered; // the turns shown now, kept for the next refresh
    if (messages.empty() && inFlight.kind == InFlight::Kind::idle) {
        const std::optional<QString> hint =
            widget ? widget->configString(QStringLiteral("provider")) : std::optional<QString>();
        const QString provider = hint.value_or(QStringLiteral("anthropic"));
        // With the local switch on no key is needed: sends go to the local model.
        const bool local = AIEngineResolver::current(hint).kind == AIEngineKind::Kind::local;
        const QString message =
            !local && !APIKeyStore::exists(provider)
                ? QStringLiteral("No ") + AIClientFactory::displayName(provider) +
                      QStringLiteral(
                          " API key set.\n\nOpen Settings (Ctrl+,) to paste one — keys stay in your "
                          "keyring. There's a \"Get key →\" link there if you don't have one yet.")
                : QStringLiteral("Send a prompt to start a conversation.\nCtrl+K clears history.");
        text.append(message, textStyle(body, BrandPalette::brandGray()));
    } else {
        for (const AIMessage& m : messages) {
            // A message with a header shows that line alone. Its role and text are left out of the
            // view, though it stays in the messages.
            if (m.displayHeader && !m.displayHeader->isEmpty()) {
                text.append(
                    *m.displayHeader + QStringLiteral("\n\n"),
                    textStyle(systemFont(12, platform::FontWeight::Semibold), BrandPalette::brandAmber()));
                continue;
            }
            const bool assistantTurn = m.role == QLatin1String("assistant");
            text.append(m.role.toUpper(), label);
            if (assistantTurn && m.engineSource && !m.engineSource->isEmpty()) {
                const QString source =
                    *m.engineSource == QLatin1String("local") ? QStringLiteral("local AI") : *m.engineSource;
                QFont italic = systemFont(11);
                italic.setItalic(true);
                text.append(QStringLiteral(" · via ") + source, textStyle(italic, BrandPalette::brandGray()));
            }
            text.append(QStringLiteral("\n"), label);
            if (assistantTurn) {
                // Markdown is rendered once per distinct reply text and reused on later refreshes.
                // Streaming text changes with each piece, so it is rendered anew below and not
                // kept.
                auto found = m_renderedTurns.constFind(m.text);
                if (found == m_renderedTurns.constEnd())
                    found = m_renderedTurns.insert(m.text, MarkdownRenderer::render(m.text, body, white));
                text.append(*found);
                rendered.insert(m.text, *found);
            } else {
                text.append(m.text, textStyle(body, white));
            }
            text.append(QStringLiteral("\n\n"), textStyle(body, white));
        }
        switch (inFlight.kind) {
        case InFlight::Kind::streaming:
            text.append(QStringLiteral("ASSISTANT\n"), label);
            text.append(MarkdownRenderer::render(inFlight.text, body, white));
            text.append(QStringLiteral("\n"), textStyle(body, white));
            break;
        case InFlight::Kind::error:
            text.append(QStringLiteral("ERROR\n"), label);
            // The renderer's error red: pure red reads below 4.5:1 on the card.
            text.append(inFlight.text + QStringLiteral("\n"),
                        textStyle(body, QColor::fromRgbF(1, 0.5f, 0.5f)));
            break;
        case InFlight::Kind::sending:
            text.append(QStringLiteral("ASSISTANT\n"), label);
            text.append(QStringLiteral("Thinking…\n"), textStyle(body, white));
            break;
        case InFlight::Kind::idle:
            break;
        }
    }
    // Keeps just the turns shown in this pass, so cleared or replaced replies do not pile up in
    // the cache.
    m_renderedTurns = std::move(rendered);
    textView->setAttributedText(text);
    // The layout comes before the scroll, because the end position depends on the height the text
    // view is given.
    layoutResponseArea();
    textView->scrollToEnd();
}

void AIPromptCanvasView::setFollowUpChips(const QStringList& chips)
{
    followUpChips = chips;
    std::vector<QWidget*> buttons;
    for (int i = 0; i < chips.size(); ++i) {
        auto* chip = new QPushButton;
        QFont font = platform::text::screenFont(systemFont(11, platform::FontWeight::Medium));
        chip->setFont(font);
        // The tooltip holds the full title, as the button may show a shortened one. It is escaped
        // because Qt would display text that looks like markup as rich text.
        chip->setToolTip(platform::text::escapedIfMarkup(chips[i]));
        chip->setFocusPolicy(Qt::NoFocus);
        chip->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: rgba(255,255,255,18); border: 1px "
                           "solid rgba(245,166,35,110); border-radius: 9px; padding: 2px 8px; }")
                .arg(BrandPalette::brandAmber().name()));
        chip->setText(chips[i]);
        chip->setProperty("chipTag", i);
        connect(chip, &QPushButton::clicked, this, [this, i] { chipClicked(i); });
        buttons.push_back(chip);
    }
    chipsContainer->setChips(buttons);
    // Titles too long for the row are cut with an ellipsis.
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto* chip = static_cast<QPushButton*>(buttons[i]);
        // At a width of 300 a title gets 260. The lower bound keeps the room positive in a very
        // narrow view.
        const double room = std::max(1.0, double(width()) - 40);
        chip->setText(QFontMetricsF(chip->font()).elidedText(chips[qsizetype(i)], Qt::ElideRight, room));
    }
    layoutResponseArea();
}

void AIPromptCanvasView::chipClicked(int tag)
{
    if (tag < 0 || tag >= followUpChips.size())
        return;
    // Copied before the chips are cleared, since clearing empties the list it is read from. The
    // full title is sent, not the shortened button text, and it replaces whatever was typed.
    inputBuffer = followUpChips[tag];
    setFollowUpChips({});
    sendPrompt();
}

// Draws in logical units onto an image in device pixels: at a ratio of 1.5 a width of 301 needs
// 451.5 pixels and gets 452. Drawing also refills lastHitRects, so clicks are matched against the
// card as last painted.
QImage AIPromptCanvasView::renderCard()
{
    const qreal dpr = devicePixelRatioF();
    QImage image(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    lastHitRects.clear();
    if (!widget || image.isNull())
        return image;
    platform::PainterCanvas ctx(image);
    ctx.scale(dpr, dpr);
    const bool hasHistory = inFlight.kind == InFlight::Kind::streaming || !messages.empty();
    const std::optional<QString> hint = widget->configString(QStringLiteral("provider"));
    std::optional<QString> header;
    if (AIEngineResolver::current(hint).kind == AIEngineKind::Kind::local)
        header = QStringLiteral("AI · LOCAL");
    const AIPromptState state(inputBuffer, AIResponseState::idle(), isFocused, true, hasHistory, header,
                              isEmbeddedInContainer);
    // The renderer places a widget by its normalised position and size. A copy set to fill the
    // whole area leaves the stored position untouched.
    WidgetInfo card = *widget;
    card.position = {0, 0};
    card.size = {1, 1};
    card.enabled = true;
    drawWidget(card, ctx, QRectF(0, 0, width(), height()), true, lastHitRects, &state);
    return image;
}

void AIPromptCanvasView::paintEvent(QPaintEvent*)
{
    if (!widget)
        return;
    QImage image = renderCard();
    // Set after drawing, so that the painter shows the image at its logical size and not enlarged
    // by the ratio.
    image.setDevicePixelRatio(devicePixelRatioF());
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image);
}

void AIPromptCanvasView::mousePressEvent(QMouseEvent* event)
{
    // The renderer's targets live in a bottom-left space.
    const QPointF local = event->position();
    // In a view 200 high, a press at 30 from the top is tested at 170.
    const QPointF point(local.x(), height() - local.y());
    for (const HitRect& hit : lastHitRects) {
        if (hit.rect.contains(point)) {
            handleAction(hit.action);
            return;
        }
    }
    // A press that meets no target drags the window, so the empty parts of the card serve as a
    // handle.
    platform::panels::WindowDrag::begin(window(), event->globalPosition().toPoint());
}

void AIPromptCanvasView::handleAction(const QString& action)
{
    if (action == QLatin1String("focus_input")) {
        isFocused = true;
        updateCursorTimer();
        refreshTranscript();
        // The window is activated first, because key events go to the focus widget of the active
        // window.
        window()->activateWindow();
        setFocus(Qt::MouseFocusReason);
        update();
    } else if (action == QLatin1String("send_prompt")) {
        sendPrompt();
    }
}

// The timer exists only while the input is focused, so an idle card is not repainted twice a
// second. Clearing the pointer lets the next focus create a new one, and repeated calls in the
// same state change nothing.
void AIPromptCanvasView::updateCursorTimer()
{
    if (isFocused && !m_cursorTimer) {
        m_cursorTimer = new QTimer(this);
        m_cursorTimer->setInterval(500);
        connect(m_cursorTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        m_cursorTimer->start();
    } else if (!isFocused && m_cursorTimer) {
        m_cursorTimer->stop();
        m_cursorTimer->deleteLater();
        m_cursorTimer = nullptr;
    }
}

bool AIPromptCanvasView::handleKeyEquivalent(QKeyEvent* event)
{
    // Other flags, such as the keypad's, are masked out before the exact comparison, so
    // Ctrl+Shift+K does not clear the conversation.
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (mods == Qt::ControlModifier && event->key() == Qt::Key_K) {
        clearConversation();
        return true;
    }
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && event->key() == Qt::Key_T) {
        injectTranscriptContext();
        return true;
    }
    return false;
}

bool AIPromptCanvasView::event(QEvent* e)
{
    // Take the two key equivalents before any application shortcut sees them.
    if (e->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(e);
        const Qt::KeyboardModifiers mods = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
        if ((mods == Qt::ControlModifier && key->key() == Qt::Key_K) ||
            (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key->key() == Qt::Key_T)) {
            // Once the override is accepted, Qt delivers the key as an ordinary key press, and
            // keyPressEvent passes it to handleKeyEquivalent.
            e->accept();
            return true;
        }
    }
    return QWidget::event(e);
}

void AIPromptCanvasView::keyPressEvent(QKeyEvent* event)
{
    if (handleKeyEquivalent(event))
        return;
    // Other Ctrl combinations go to the base class, so they can reach a parent and their text does
    // not end up in the input.
    if (!widget || (event->modifiers() & Qt::ControlModifier)) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (event->modifiers() & Qt::ShiftModifier) {
            inputBuffer += QLatin1Char('\n');
            update();
        } else {
            sendPrompt();
        }
        return;
    case Qt::Key_Backspace:
        if (!inputBuffer.isEmpty()) {
            // Deletes one whole user-perceived character: an "e" followed by a combining accent
            // goes in one step. Removing a single UTF-16 unit could leave half an emoji behind.
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, inputBuffer);
            finder.toEnd();
            const qsizetype cut = finder.toPreviousBoundary();
            inputBuffer.truncate(cut < 0 ? 0 : cut);
        }
        update();
        return;
    case Qt::Key_Escape:
        // The typed text stays in the buffer; only the drawn focus and its timer end.
        isFocused = false;
        updateCursorTimer();
        update();
        return;
    default:
        break;
    }
    // Arrow and modifier keys carry no text, so they leave the input alone and do not count as
    // engagement.
    const QString typed = filteredTyping(event->text());
    if (!typed.isEmpty()) {
        inputBuffer += typed;
        userHasEngaged = true;
        update();
    }
}

void AIPromptCanvasView::restoreCollapsedState()
{
    QWidget* w = window();
    if (!widget || !w || w == this)
        return;
    auto& defaults = platform::UserDefaults::standard();
    const double stored = defaults.doubleForKey(expandedHeightKey(widget->id));
    // 32 is the height of the collapsed title bar, so a stored value up to that is no use for
    // expanding and the window's present height serves instead.
    expandedHeight = stored > 32 ? stored : w->height();
    if (defaults.boolForKey(collapsedKey(widget->id))) {
        // applyCollapsed overwrites expandedHeight with the window's present height. With 420
        // stored and a window opened at 360, expanding later would give 360 if the value were not
        // put back.
        const double keep = expandedHeight;
        applyCollapsed(true, false);
        expandedHeight = keep;
    }
}

// Acts on the window around the view and does nothing when the view is itself the top level. The
// collapsed flag changes at once, even while the animation runs, so the caller can save it
// straight away.
void AIPromptCanvasView::applyCollapsed(bool collapse, bool animated)
{
    QWidget* w = window();
    if (!w || w == this)
        return;
    if (resizeAnimation)
        resizeAnimation->stop(); // deleted when stopped; a new one starts from where it was
    QRect frame = w->geometry();
    std::optional<QSize> minimumAfter;
    if (collapse) {
        // Saved only on the way from expanded to collapsed. A repeated collapse would otherwise
        // record 32 and the reduced minimum as the values to go back to.
        if (!collapsed) {
            expandedHeight = frame.height();
            savedContentMinSize = w->minimumSize();
        }
        // The minimum has to come down first, because Qt does not let a window shrink below it.
        w->setMinimumSize(w->minimumWidth(), 32);
        // Top-left coordinates: the top edge stays where it is.
        frame.setHeight(32);
    } else {
        // With no usable height on record the window opens to 360.
        const double target = expandedHeight > 32 ? expandedHeight : 360;
        frame.setHeight(int(target));
        minimumAfter = savedContentMinSize;
    }
    if (animated && w->isVisible()) {
        // The minimum size comes back once the window has grown, so the first steps are not clamped.
        auto* animation = new QPropertyAnimation(w, "geometry", this);
        animation->setDuration(180);
        animation->setEndValue(frame);
        if (minimumAfter) {
            QPointer<QWidget> target(w);
            // The size is captured by value and the window through a guarded pointer, since the
            // window may close before the animation ends.
            connect(animation, &QPropertyAnimation::finished, this, [target, size = *minimumAfter] {
                if (target)
                    target->setMinimumSize(size);
            });
        }
        resizeAnimation = animation;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        if (minimumAfter)
            w->setMinimumSize(*minimumAfter);
        w->setGeometry(frame);
    }
    collapsed = collapse;
    configureCollapseButton(collapse);
}

void AIPromptCanvasView::persistCollapseState()
{
    if (!widget)
        return;
    auto& defaults = platform::UserDefaults::standard();
    defaults.setValue(collapsedKey(widget->id), collapsed);
    // A height of 32 or less is not written, so a usable height saved earlier is kept.
    if (expandedHeight > 32)
        defaults.setValue(expandedHeightKey(widget->id), expandedHeight);
}
