/*
 * Builds the wrap-up panel and keeps its notes box, buttons, status row and suggestion list
 * consistent with each other. Clicks leave through the on… callbacks, and the owner answers by
 * calling the setters, so no model or mail work happens here. setEvent resets the panel for a
 * meeting; a model's answer is framed by beginAIStreamReplace, which saves the notes, and
 * endAIStreamReplace, which keeps the answer or puts the notes back. The saved snapshot drives the
 * Revert button and lasts until a revert, a rejected answer or the user's next edit. The notes
 * view separates the program's changes from typing, because only typing may drop that snapshot.
 */
#include "WrapUpWindow.h"

#include "AIEngineBadge.h"
#include "BrandPalette.h"
#include "HUDSymbols.h"
#include "PanelButtonStyle.h"
#include "PreferenceNotifications.h"
#include "core/UserDefaults.h"
#include "graphics/FontTable.h"
#include "panels/CloseKeys.h"
#include "panels/ScreenFrames.h"

#include <QAction>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace {

// Default size in logical pixels; the constructor sets a lower limit of 560 by 420 for resizing.
constexpr double panelWidth = 700;
constexpr double panelHeight = 560;

// Makes a label without a parent; the layout it is added to gives it one. Callers whose text wraps
// have to replace the fixed height policy set here, as the status line and the suggestion rows do.
QLabel* label(const QString& text, int points, QFont::Weight weight, const QColor& color, double alpha = 1.0)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText); // titles, suggestions and errors come from outside
    QFont font = l->font();
    font.setFamily(QString::fromLatin1(platform::FontTable::systemFamily));
    font.setPixelSize(points); // the panel's sizes are screen points, one logical pixel each
    font.setWeight(weight);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(styleSheetRGBA(color, alpha)));
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed); // long titles are cut, never widen the panel
    return l;
}

// Makes a button that takes no focus, so clicking it leaves the keyboard in the notes box. The
// size 11 appears both in the font and in the style sheet; makeAISuggestedRow later replaces it in
// the sheet's text, so change the two together.
QPushButton* button(const QString& title, const QColor& tint, const QString& tooltip)
{
    auto* b = new QPushButton(title);
    QFont font = b->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    b->setFont(font);
    b->setToolTip(tooltip);
    b->setStyleSheet(panelButtonStyleSheet(tint, 11, 500));
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// The status row's two symbols, drawn here: the HUD set has neither.
QPixmap statusSymbol(bool success)
{
    // 28 device pixels at ratio 2 are 14 logical ones, the size of statusIcon. The coordinates
    // below therefore run from 0 to 14.
    QPixmap pixmap(28, 28);
    pixmap.setDevicePixelRatio(2.0);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    if (success) {
        p.setBrush(QColor(52, 199, 89));
        p.setPen(Qt::NoPen);
        // From 0.5 to 13.5, so the smoothed edge stays inside the pixmap.
        p.drawEllipse(QRectF(0.5, 0.5, 13, 13));
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(4, 7.2), QPointF(6.2, 9.4), QPointF(10.2, 4.8)}));
    } else {
        QPainterPath triangle;
        triangle.moveTo(7, 0.8);
        triangle.lineTo(13.4, 12.8);
        triangle.lineTo(0.6, 12.8);
        triangle.closeSubpath();
        p.fillPath(triangle, QColor(255, 149, 0));
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(7, 4.6), QPointF(7, 8.4));
        // With a round cap a single point is drawn as a dot as wide as the pen, which makes the
        // foot of the exclamation mark.
        p.drawPoint(QPointF(7, 10.8));
    }
    return pixmap;
}

} // namespace

// textChanged also fires when the program sets the text. The flag filters those changes out, so
// userEdited stands for the user's own edits.
WrapUpNotesView::WrapUpNotesView(QWidget* parent) : QPlainTextEdit(parent)
{
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_programmatic)
            emit userEdited();
    });
}

// Replaces the text without reporting a user edit. setPlainText also clears the undo history, so a
// remembered AI step would point at nothing and is reset to -1.
void WrapUpNotesView::setProgrammaticText(const QString& text)
{
    // textChanged is emitted while setPlainText runs, so raising the flag just around the call is
    // enough.
    m_programmatic = true;
    setPlainText(text);
    m_programmatic = false;
    m_aiWriteStep = -1;
}

// Turns an AI answer already in the box into one undoable change: the old notes are put back, then
// replaced by the answer in a single step. Undo then returns to the notes at once instead of
// walking back through the streamed pieces.
void WrapUpNotesView::registerAIWrite(const QString& before)
{
    // Read first, because the next setPlainText overwrites it.
    const QString written = toPlainText();
    m_programmatic = true;
    setPlainText(before); // a fresh undo stack holding only the AI write below
    QTextCursor cursor(document());
    // The edit block joins the removal of the old text and the insertion of the new into one step.
    // Without it an undo could stop at an empty box.
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(written);
    cursor.endEditBlock();
    // An unmodified document starts a new undo step with the next edit, so typing that follows
    // is never merged into the AI write.
    document()->setModified(false);
    m_programmatic = false;
    // The depth of the undo stack right after the write marks the AI step; undoActionName compares
    // against it later.
    m_aiWriteStep = document()->availableUndoSteps();
}

// Names the next undo only while the stack is as deep as it was after the AI write. Typing makes
// it deeper and undoing makes it shallower, and both give an empty name.
QString WrapUpNotesView::undoActionName() const
{
    // The test for more than 0 rules out -1, which stands for no AI write, and a write that left
    // no step at all.
    if (m_aiWriteStep > 0 && document()->availableUndoSteps() == m_aiWriteStep)
        return QStringLiteral("AI Write");
    return {};
}

void WrapUpNotesView::undoStep()
{
    // Undoing the AI write puts the notes back; it is the program's step, not the user's edit.
    const bool aiStep = !undoActionName().isEmpty();
    // While the flag is up the undo sends no userEdited, so textDidChange does not run. Undoing
    // ordinary typing leaves it down and counts as an edit.
    m_programmatic = aiStep;
    undo();
    m_programmatic = false;
}

// Takes the undo key away from the base class, whose own undo would bypass undoStep and report
// undoing the AI write as typing. In a read-only box the key goes on to the base class.
void WrapUpNotesView::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Undo) && !isReadOnly()) {
        event->accept();
        emit undoRequested();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// Builds the widgets first and connects them near the end. Most values set here are placeholders
// until setEvent and the other setters run.
WrapUpWindow::WrapUpWindow(platform::Clock& clock) : m_clock(clock)
{
    panel = new WrapUpPanel();
    panel->setObjectName(QStringLiteral("WrapUpPanel"));
    // Lets the area outside the card's rounded corners show what lies behind the panel.
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setMinimumSize(560, 420);
    panel->setScreenFrame(initialFrame());

    auto* card = new QFrame(panel);
    card->setObjectName(QStringLiteral("card"));
    card->setStyleSheet(QStringLiteral("QFrame#card { background: %1; border-radius: 12px; }")
                            .arg(styleSheetRGBA(BrandPalette::brandNavy(), 0.96)));
    auto* cardLayout = new QVBoxLayout(panel);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->addWidget(card);

    auto* outer = new QHBoxLayout(card);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(16);

    auto* main = new QVBoxLayout();
    main->setSpacing(6);
    auto* kicker = label(QStringLiteral("POST-MEETING WRAP-UP"), 9, QFont::Bold, BrandPalette::brandAmber());
    titleField = label(QString(), 14, QFont::DemiBold, BrandPalette::brandWhite());
    attendeesField = label(QString(), 11, QFont::Normal, BrandPalette::brandGray());
    main->addWidget(kicker);
    // A spacer adds to the layout's own spacing of 6, so 2 - 6 = -4 leaves a gap of 2. The other
    // differences work the same way and change if setSpacing does.
    main->addSpacing(2 - 6);
    main->addWidget(titleField);
    main->addSpacing(4 - 6);
    main->addWidget(attendeesField);
    main->addSpacing(10 - 6);

    speakingSummaryGroup = new QWidget();
    auto* tone = new QVBoxLayout(speakingSummaryGroup);
    tone->setContentsMargins(0, 0, 0, 0);
    tone->setSpacing(2);
    tone->addWidget(label(QStringLiteral("ROOM TONE"), 9, QFont::Bold, BrandPalette::brandAmber()));
    speakingSummaryLine = label(QString(), 12, QFont::Medium, BrandPalette::brandWhite(), 0.92);
    speakingSummaryDisclaimer = label(QString(), 11, QFont::Normal, BrandPalette::brandGray());
    tone->addWidget(speakingSummaryLine);
    tone->addSpacing(1);
    tone->addWidget(speakingSummaryDisclaimer);
    // Stays hidden until setRoomToneSummary gets a long enough summary.
    speakingSummaryGroup->hide();
    main->addWidget(speakingSummaryGroup);
    main->addSpacing(10 - 6);

    actionItemsView = new WrapUpNotesView();
    actionItemsView->setObjectName(QStringLiteral("notes"));
    QFont notesFont = actionItemsView->font();
    notesFont.setFamily(QString::fromLatin1(platform::FontTable::systemFamily));
    notesFont.setPixelSize(13);
    actionItemsView->setFont(notesFont);
    actionItemsView->setFrameShape(QFrame::NoFrame);
    actionItemsView->setStyleSheet(
        QStringLiteral("QPlainTextEdit { color: %1; background: %2; border-radius: 6px; padding: 6px 4px; }")
            .arg(styleSheetRGBA(BrandPalette::brandWhite(), 0.92),
                 styleSheetRGBA(BrandPalette::brandCard(), 0.5)));
    // An empty box says what it is for, in a grey that reads on the card.
    actionItemsView->setPlaceholderText(
        QStringLiteral("Type your notes and action items for the follow-up here."));
    QPalette notesPalette = actionItemsView->palette();
    notesPalette.setColor(QPalette::PlaceholderText, BrandPalette::brandGray());
    actionItemsView->setPalette(notesPalette);
    actionItemsView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The only stretching item in the column, so the notes box takes the spare height.
    main->addWidget(actionItemsView, 1);
    main->addSpacing(10 - 6);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8); // Inter runs wider than the system font the sizes were chosen for
    polishButton =
        button(QStringLiteral("Polish with AI →"), BrandPalette::brandAmber(),
               QStringLiteral("AI-drafts a clean follow-up email from your notes (uses your AI Assistant's "
                              "configured provider + key)"));
    draftButton =
        button(QStringLiteral("Draft from transcript →"), BrandPalette::brandAmber(),
               QStringLiteral("AI-summarizes the meeting's captured transcript into a follow-up email "
                              "(transcription must be on in Settings; uses your AI Assistant's configured "
                              "provider + key)"));
    sendButton =
        button(QStringLiteral("Send to attendees →"), BrandPalette::brandGray(),
               QStringLiteral("Opens your default mail client with the body and attendees pre-filled"));
    revertButton =
        button(QStringLiteral("Revert"), BrandPalette::brandGray(),
               QStringLiteral("Restore your notes from before the AI wrote here (Ctrl+Z also works)."));
    // The buttons start disabled, and updateButtonStates enables them once there is text, an
    // engine or a transcript as each needs.
    polishButton->setEnabled(false);
    draftButton->setEnabled(false);
    // Shown by setTranscriptAvailable, and only when the transcript preference is on.
    draftButton->hide();
    sendButton->setEnabled(false);
    revertButton->hide();
    for (QPushButton* b : {polishButton, draftButton, sendButton, revertButton})
        buttons->addWidget(b);
    buttons->addStretch(1);
    main->addLayout(buttons);
    main->addSpacing(8 - 6);

    statusContainer = new QWidget();
    auto* statusColumn = new QVBoxLayout(statusContainer);
    statusColumn->setContentsMargins(0, 0, 0, 0);
    statusColumn->setSpacing(4);
    statusRow = new QWidget();
    auto* row = new QHBoxLayout(statusRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    statusSpinner = label(QStringLiteral("◌"), 10, QFont::Bold, BrandPalette::brandAmber());
    statusSpinner->setFixedSize(14, 14);
    statusSpinner->hide();
    statusIcon = new QLabel();
    statusIcon->setFixedSize(14, 14);
    statusIcon->hide();
    statusField = label(QString(), 10, QFont::Normal, BrandPalette::brandGray());
    // Progress lines run long ("… — Draft from transcript will enable when complete."): wrap them.
    statusField->setWordWrap(true);
    // The height has to follow the wrapped text, which the fixed policy from label() would not
    // allow.
    statusField->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(statusSpinner);
    row->addWidget(statusIcon);
    row->addWidget(statusField, 1);
    row->setAlignment(statusSpinner, Qt::AlignTop);
    row->setAlignment(statusIcon, Qt::AlignTop);
    statusProgressBar = new QProgressBar();
    statusProgressBar->setRange(0, 100);
    statusProgressBar->setValue(0);
    statusProgressBar->setTextVisible(false);
    statusProgressBar->setFixedHeight(10);
    statusProgressBar->hide();
    statusColumn->addWidget(statusRow);
    statusColumn->addWidget(statusProgressBar);
    statusRow->hide();
    statusContainer->hide();
    main->addWidget(statusContainer);
    outer->addLayout(main, 1);

    auto* sideWidget = new QWidget();
    // With the default width of 700, the margins and spacing take 48 and this column 240, so the
    // notes side gets 412. Extra width goes to the notes side.
    sideWidget->setFixedWidth(240);
    auto* side = new QVBoxLayout(sideWidget);
    // The top margin keeps the headings below the close button and the badge: the column starts at
    // 14 + 28 = 42, and the button ends at 32.
    side->setContentsMargins(0, 28, 0, 0);
    side->setSpacing(10);
    side->addWidget(label(QStringLiteral("AI ASSIST"), 9, QFont::Bold, BrandPalette::brandAmber()));
    side->addSpacing(6 - 10);
    side->addWidget(
        label(QStringLiteral("Suggested action items"), 10, QFont::DemiBold, BrandPalette::brandWhite()));
    auto* scroll = new QScrollArea();
    scroll->setFixedWidth(230);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* items = new QWidget();
    aiItemsStack = new QVBoxLayout(items);
    aiItemsStack->setContentsMargins(0, 0, 0, 0);
    aiItemsStack->setSpacing(3);
    // This stretch has to stay the last item: it pushes the rows to the top, and
    // setAISuggestedItems inserts before it and leaves it in place when clearing.
    aiItemsStack->addStretch(1);
    scroll->setWidget(items);
    side->addWidget(scroll, 1);
    aiItemsEmptyLabel =
        label(QStringLiteral("Nothing auto-detected."), 10, QFont::Normal, BrandPalette::brandGray());
    side->addWidget(aiItemsEmptyLabel);
    outer->addWidget(sideWidget);

    // A child of the card outside any layout, so placeOverlay has to position it by hand, as it
    // does the badge.
    closeButton = new QToolButton(card);
    closeButton->setIcon(HUDSymbols::icon(QStringLiteral("xmark"), 12, BrandPalette::brandGray()));
    closeButton->setAccessibleName(QStringLiteral("Close wrap-up"));
    closeButton->setToolTip(QStringLiteral("Close wrap-up"));
    closeButton->setAutoRaise(true);
    closeButton->setFixedSize(22, 22);
    closeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    engineBadge = new AIEngineBadge(std::nullopt, card);
    // Works from the right edge inwards: on a card 700 wide the button sits at x = 668 and the
    // badge ends at 660. The badge is resized first because its position depends on its width.
    const auto placeOverlay = [this, card] {
        closeButton->move(card->width() - 10 - 22, 10);
        engineBadge->adjustSize();
        engineBadge->move(closeButton->x() - 8 - engineBadge->width(), 10 + (22 - engineBadge->height()) / 2);
    };
    connect(panel, &platform::panels::Panel::resized, this, placeOverlay);
    placeOverlay();
    // The AI buttons follow the engine the badge names.
    for (const QString& name : {kestrelonLocalAIEnabledChanged, kestrelonAIKeySaved, kestrelonAIKeyRemoved})
        m_engineObservers.push_back(platform::NotificationCenter::defaultCenter().addObserver(
            name, [this](const platform::Notification&) { updateButtonStates(); }));

    undoAction = new QAction(QStringLiteral("Undo"), panel);
    undoAction->setShortcut(QKeySequence::Undo);
    // The shortcut works while the panel or one of its children has the focus. In the notes box
    // the key can arrive as undoRequested instead, and both routes end in the same lambda below.
    undoAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    panel->addAction(undoAction);
    actionItemsView->setUndoRedoEnabled(true);
    // The action's enabled state is tested here too, because undoRequested comes straight from the
    // text box and does not pass through the action.
    const auto undoStep = [this] {
        if (!undoAction->isEnabled())
            return;
        actionItemsView->undoStep();
        refreshUndoAction();
    };
    connect(undoAction, &QAction::triggered, this, undoStep);
    connect(actionItemsView, &WrapUpNotesView::undoRequested, this, undoStep);

    connect(polishButton, &QPushButton::clicked, this, &WrapUpWindow::polishClicked);
    connect(draftButton, &QPushButton::clicked, this, &WrapUpWindow::draftClicked);
    connect(sendButton, &QPushButton::clicked, this, &WrapUpWindow::sendClicked);
    connect(revertButton, &QPushButton::clicked, this, &WrapUpWindow::revertClicked);
    connect(closeButton, &QToolButton::clicked, this, &WrapUpWindow::closeButtonClicked);
    // Escape and Ctrl+W close it as its × does.
    platform::panels::CloseKeys::install(panel, [self = QPointer<WrapUpWindow>(this)] {
        if (self)
            self->closeButtonClicked();
    });
    connect(actionItemsView, &WrapUpNotesView::userEdited, this, &WrapUpWindow::textDidChange);
    connect(actionItemsView->document(), &QTextDocument::undoAvailable, this,
            [this] { refreshUndoAction(); });
    // The step is on the stack only after the change signals: name it once it is.
    connect(actionItemsView->document(), &QTextDocument::undoCommandAdded, this,
            [this] { refreshUndoAction(); });
    connect(panel, &platform::panels::Panel::moved, this, &WrapUpWindow::persistFrame);
    connect(panel, &platform::panels::Panel::resized, this, &WrapUpWindow::persistFrame);
    panel->resize(int(panelWidth), int(panelHeight));
    // Called directly as well, since Qt holds back the resize event of a hidden widget until it is
    // shown.
    placeOverlay();
}

// The timer is cancelled before the widgets go, so no late clear reaches a deleted label. The
// panel was created without a parent, so it is deleted here and takes its child widgets with it.
WrapUpWindow::~WrapUpWindow()
{
    statusAutoClear.cancel();
    delete panel;
}

// The default place: centred horizontally, 60 from the edge with the largest y. On a visible frame
// of 1440 by 900 at the origin that is x = 720 - 350 = 370 and y = 900 - 560 - 60 = 280.
QRectF WrapUpWindow::initialFrame()
{
    // Worked out at the first call and kept for the process, so a later change of screens does not
    // move it.
    static const QRectF frame = [] {
        const QRectF v = platform::panels::ScreenFrames::mainVisibleFrame();
        // With no usable screen the panel falls back to a fixed position.
        if (v.isEmpty())
            return QRectF(100, 100, panelWidth, panelHeight);
        return QRectF(v.center().x() - panelWidth / 2, v.y() + v.height() - panelHeight - 60, panelWidth,
                      panelHeight);
    }();
    return frame;
}

// Returns the stored frame only if it is complete and still reachable on a screen; otherwise none,
// so the caller has to choose a place itself.
std::optional<QRectF> WrapUpWindow::savedFrame()
{
    const std::optional<QVariantMap> stored = platform::UserDefaults::standard().dictionaryForKey(frameKey);
    if (!stored || stored->isEmpty())
        return std::nullopt;
    double values[4];
    const char* keys[] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        const QVariant value = stored->value(QLatin1String(keys[i]));
        bool ok = false;
        values[i] = value.toDouble(&ok);
        // One missing or non-numeric value rejects the whole frame instead of mixing stored and
        // default numbers.
        if (!value.isValid() || !ok)
            return std::nullopt;
    }
    const QRectF frame(values[0], values[1], values[2], values[3]);
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRectF overlap = frame.intersected(platform::panels::ScreenFrames::visibleFrame(screen));
        // At least 200 by 200 must lie on one single screen; parts on two screens are not added
        // up. A frame 700 wide at x = 1300 on a screen 1440 wide overlaps by 140 and is refused,
        // while at x = 1200 it overlaps by 240 and passes if the height does.
        if (overlap.width() >= 200 && overlap.height() >= 200)
            return frame;
    }
    return std::nullopt;
}

// Runs on the panel's move and resize signals, so the last frame is stored without a save on
// closing. The four keys have to match those read by savedFrame.
void WrapUpWindow::persistFrame()
{
    const QRectF frame = panel->screenFrame();
    platform::UserDefaults::standard().setValue(frameKey, QVariantMap{{QStringLiteral("x"), frame.x()},
                                                                      {QStringLiteral("y"), frame.y()},
                                                                      {QStringLiteral("w"), frame.width()},
                                                                      {QStringLiteral("h"), frame.height()}});
}

// Prepares the panel for a meeting: title, attendee count, empty notes, no status. The
// suggestions, the room tone and the transcript flag are left alone and have setters of their own.
void WrapUpWindow::setEvent(const CalendarEvent& event)
{
    const qint64 seconds =
        event.startsAt.isValid() && event.endsAt.isValid() ? event.startsAt.secsTo(event.endsAt) : 0;
    // Whole minutes, rounded down. Below one minute, or with an invalid or reversed time span, the
    // title stands alone.
    const qint64 minutes = seconds / 60;
    titleField->setText(minutes >= 1 ? event.title + QStringLiteral(" · %1 min").arg(minutes) : event.title);
    const qsizetype n = event.attendees.size();
    attendeesField->setText(n == 0   ? QStringLiteral("Solo event")
                            : n == 1 ? QStringLiteral("1 attendee")
                                     : QStringLiteral("%1 attendees").arg(n));
    setNotes(QString());
    // Lets onUserTyped fire once more for this meeting.
    didFireTyped = false;
    showStatus(QString(), StatusKind::info);
    polishButton->setEnabled(true);
    // The caption has to be reset before updateButtonStates below, which leaves the button alone
    // while it reads "Polishing…".
    polishButton->setText(QStringLiteral("Polish with AI →"));
    actionItemsView->setReadOnly(false);
    updateButtonStates();
    refreshUndoAction();
}

// Shows the group from 10 seconds of data on: 9 seconds hide it just as no summary does.
void WrapUpWindow::setRoomToneSummary(const std::optional<SentimentTimelineSummary>& summary)
{
    if (summary && summary->totalSeconds >= 10) {
        speakingSummaryLine->setText(summary->headline());
        speakingSummaryDisclaimer->setText(summary->breakdown());
        speakingSummaryGroup->show();
    } else {
        speakingSummaryGroup->hide();
    }
}

QWidget* WrapUpWindow::makeAISuggestedRow(const ActionItem& item)
{
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QLabel* text = label(item.text, 10, QFont::Normal, BrandPalette::brandWhite(), 0.92);
    // Undoes the cut-off set by label(): a long suggestion wraps within 180 pixels and the row
    // grows in height.
    text->setWordWrap(true);
    text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    text->setMaximumWidth(180);
    auto* add = button(QStringLiteral("Add ↓"), BrandPalette::brandAmber(),
                       QStringLiteral("Add this suggested item to your notes."));
    // Only the style sheet's size is changed, by text replacement. It works as long as
    // panelButtonStyleSheet writes the size exactly as "font-size: 11px".
    add->setStyleSheet(
        add->styleSheet().replace(QStringLiteral("font-size: 11px"), QStringLiteral("font-size: 9px")));
    // The button carries the item's id, not its position, so a click still finds the right item
    // after the list has changed.
    add->setObjectName(item.id.toString(QUuid::WithoutBraces).toUpper());
    connect(add, &QPushButton::clicked, this, [this, add] { addAISuggestedClicked(add->objectName()); });
    layout->addWidget(text, 1, Qt::AlignTop);
    layout->addWidget(add, 0, Qt::AlignTop);
    return row;
}

void WrapUpWindow::setAISuggestedItems(const std::vector<ActionItem>& items)
{
    // The copy is what addAISuggestedClicked searches, so it must match the rows built below.
    aiSuggestedItems = items;
    // Empties the layout down to its trailing stretch. takeAt hands over ownership of the layout
    // item but not of its widget, so both are deleted here.
    while (aiItemsStack->count() > 1) {
        QLayoutItem* entry = aiItemsStack->takeAt(0);
        delete entry->widget();
        delete entry;
    }
    if (items.empty()) {
        aiItemsEmptyLabel->show();
        return;
    }
    // Inserting just before the stretch keeps the given order: the first row goes to index 0, the
    // second to index 1.
    for (const ActionItem& item : items)
        aiItemsStack->insertWidget(aiItemsStack->count() - 1, makeAISuggestedRow(item));
    aiItemsEmptyLabel->hide();
}

// With the preference off the button is hidden and the remembered availability stays as it was.
// Otherwise the button is shown even without a transcript, disabled and with a tooltip that
// explains the wait.
void WrapUpWindow::setTranscriptAvailable(bool available, bool prefEnabled)
{
    if (!prefEnabled) {
        draftButton->hide();
        return;
    }
    draftButton->show();
    m_transcriptAvailable = available;
    updateButtonStates();
}

// A negative percentage means the progress is unknown and shows the spinner; any other value shows
// the bar. Both sit inside statusContainer, which only showStatus makes visible.
void WrapUpWindow::setTranscribingProgress(double percent)
{
    if (percent < 0) {
        statusProgressBar->hide();
        statusSpinner->show();
        spinnerRunning = true;
        return;
    }
    // Capped at 95, so the bar never looks finished while work goes on: 42.7 shows as 42 and 99 as
    // 95.
    statusProgressBar->setValue(int(std::min(percent, 95.0)));
    statusProgressBar->show();
    statusSpinner->hide();
    spinnerRunning = false;
}

// Sets the text and makes the spinner, bar and icon fit the kind. An empty text hides the whole
// row, which is how callers clear it.
void WrapUpWindow::showStatus(const QString& text, StatusKind kind)
{
    // A timer left from an earlier success would otherwise wipe the new message before its time.
    statusAutoClear.cancel();
    statusAutoClear = {};
    statusKind = kind;
    statusField->setText(text);
    statusField->setVisible(!text.isEmpty());
    statusRow->setVisible(!text.isEmpty());
    statusContainer->setVisible(!text.isEmpty());
    const auto color = [this](const QColor& c) {
        statusField->setStyleSheet(
            QStringLiteral("color: %1; background: transparent;").arg(styleSheetRGBA(c)));
    };
    switch (kind) {
    case StatusKind::info:
        statusSpinner->hide();
        spinnerRunning = false;
        statusProgressBar->hide();
        statusIcon->hide();
        color(BrandPalette::brandGray());
        break;
    case StatusKind::progress:
        // The bar and the spinner exclude each other, so a running bar is kept when only the text
        // changes. isHidden looks at the bar's own state and still works while the container is
        // hidden.
        if (statusProgressBar->isHidden()) {
            statusSpinner->show();
            spinnerRunning = true;
        }
        statusIcon->hide();
        color(BrandPalette::brandGray());
        break;
    case StatusKind::success: {
        statusSpinner->hide();
        spinnerRunning = false;
        statusProgressBar->hide();
        statusIcon->setPixmap(statusSymbol(true));
        statusIcon->setAccessibleName(QStringLiteral("Transcript ready"));
        statusIcon->show();
        color(BrandPalette::brandWhite());
        QPointer<WrapUpWindow> weak(this);
        // A success clears itself after 4 seconds; the other kinds stay until the next status or
        // until the user types.
        statusAutoClear = m_clock.schedule(std::chrono::milliseconds(4000), &m_timerContext, [weak] {
            if (weak)
                weak->showStatus(QString(), StatusKind::info);
        });
        break;
    }
    case StatusKind::error:
        statusSpinner->hide();
        spinnerRunning = false;
        statusProgressBar->hide();
        statusIcon->setPixmap(statusSymbol(false));
        statusIcon->setAccessibleName(QStringLiteral("Status error"));
        statusIcon->show();
        color(BrandPalette::brandGray());
        break;
    }
}

// Derives the buttons' enabled states and hints from the text, the engine and the transcript flag.
// It has to be called after a change to any of them that sends no userEdited.
void WrapUpWindow::updateButtonStates()
{
    // Notes made of spaces or line breaks alone count as empty.
    const bool hasText = !notes().trimmed().isEmpty();
    // The AI buttons need an engine; without one they say how to get one.
    const bool engine = AIEngineResolver::current().kind != AIEngineKind::Kind::none;
    // While the caption says a polish is running, the button keeps the state it was given, so a
    // text change cannot enable it for a second run.
    if (polishButton->text() != QStringLiteral("Polishing…"))
        polishButton->setEnabled(hasText && engine);
    polishButton->setToolTip(engine
                                 ? QStringLiteral("AI-drafts a clean follow-up email from your notes (uses "
                                                  "your AI Assistant's configured provider + key)")
                                 : noEngineHint);
    // Sending needs no engine, and drafting below needs no notes.
    sendButton->setEnabled(hasText);
    draftButton->setEnabled(m_transcriptAvailable && engine);
    draftButton->setToolTip(
        !engine ? noEngineHint
        : m_transcriptAvailable
            ? QStringLiteral("AI-summarizes the meeting's captured transcript into a follow-up email")
            : QStringLiteral("Transcribing meeting audio in the background — the Draft button "
                             "enables itself when the transcript is ready (typically 30–60 "
                             "seconds)"));
}

// Clears the box for an incoming answer. It relies on setNotes not counting as a user edit,
// because textDidChange would drop the snapshot just taken.
void WrapUpWindow::beginAIStreamReplace()
{
    // Saved before the box is cleared; this is what a failed answer or Revert goes back to.
    preAIStreamSnapshot = notes();
    setNotes(QString());
    actionItemsView->verticalScrollBar()->setValue(0);
    revertButton->hide();
    refreshUndoAction();
}

// Ends what beginAIStreamReplace started. Without a snapshot, because none was taken or the user
// has edited since, it leaves the text as it is.
void WrapUpWindow::endAIStreamReplace(bool keepResult)
{
    if (!preAIStreamSnapshot)
        return;
    // A rejected answer puts the notes back and drops the snapshot, so there is nothing left to
    // revert.
    if (!keepResult) {
        setNotes(*preAIStreamSnapshot);
        preAIStreamSnapshot.reset();
        revertButton->hide();
        refreshUndoAction();
        return;
    }
    // The box already holds the answer; this makes it undoable. The snapshot is kept on purpose,
    // so Revert and the undo key both lead back to the notes.
    actionItemsView->registerAIWrite(*preAIStreamSnapshot);
    revertButton->show();
    refreshUndoAction();
}

// Puts the notes back if a snapshot exists. Unlike revertClicked it refreshes the buttons and the
// undo action even when there is none.
void WrapUpWindow::restoreSnapshot()
{
    if (preAIStreamSnapshot)
        setNotes(*preAIStreamSnapshot);
    preAIStreamSnapshot.reset();
    revertButton->hide();
    updateButtonStates();
    refreshUndoAction();
}

void WrapUpWindow::revertClicked()
{
    // Without a snapshot there is nothing to restore, and the current text must not be touched.
    if (!preAIStreamSnapshot)
        return;
    setNotes(*preAIStreamSnapshot);
    preAIStreamSnapshot.reset();
    revertButton->hide();
    updateButtonStates();
    refreshUndoAction();
}

// Runs for the user's edits only, including undoing their own typing.
void WrapUpWindow::textDidChange()
{
    updateButtonStates();
    // Typing dismisses whatever status is showing, which also stops the spinner and hides the
    // progress bar.
    if (statusField->isVisible())
        showStatus(QString(), StatusKind::info);
    // Once the answer has been edited, Revert would discard the user's own changes along with it,
    // so the offer ends. The undo stack can still walk back.
    if (preAIStreamSnapshot) {
        preAIStreamSnapshot.reset();
        revertButton->hide();
    }
    if (!didFireTyped && !notes().isEmpty()) {
        // Set before the callback, so an edit made from inside it cannot fire it again. An edit
        // that leaves the box empty does not use up the one call.
        didFireTyped = true;
        if (onUserTyped)
            onUserTyped();
    }
    refreshUndoAction();
}

// Keeps the action in step with the undo stack: after an AI write it reads "Undo AI Write",
// otherwise plain "Undo", and it is disabled when there is nothing to undo.
void WrapUpWindow::refreshUndoAction()
{
    const QString name = actionItemsView->undoActionName();
    undoAction->setText(name.isEmpty() ? QStringLiteral("Undo") : QStringLiteral("Undo ") + name);
    undoAction->setEnabled(actionItemsView->document()->isUndoAvailable());
}

// Only passes the click on; with no callback set nothing happens. The other click handlers below
// work the same way.
void WrapUpWindow::polishClicked()
{
    if (onPolish)
        onPolish();
}

void WrapUpWindow::draftClicked()
{
    if (onDraftFromTranscript)
        onDraftFromTranscript();
}

void WrapUpWindow::sendClicked()
{
    if (onSend)
        onSend();
}

// The close button, Escape and Ctrl+W all end here. The panel is not hidden by this code: the
// owner decides that in onUserDismiss.
void WrapUpWindow::closeButtonClicked()
{
    if (onUserDismiss)
        onUserDismiss();
}

// Finds the clicked suggestion by its id and hands it to the owner. An id that is no longer in the
// list is ignored.
void WrapUpWindow::addAISuggestedClicked(const QString& identifier)
{
    const QUuid id = QUuid::fromString(identifier);
    // Text that is not a valid id parses to a null one and must not be matched against the items.
    if (identifier.isEmpty() || id.isNull())
        return;
    for (const ActionItem& item : aiSuggestedItems) {
        if (item.id == id) {
            // A copy: the promotion replaces the list this item lives in.
            const ActionItem chosen = item;
            if (onPromoteAISuggestedItem)
                onPromoteAISuggestedItem(chosen);
            // Leaves at once: the callback may have replaced the list, so the loop must not step
            // on with its old iterators.
            return;
        }
    }
}
