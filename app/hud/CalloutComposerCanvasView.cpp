#include "CalloutComposerCanvasView.h"

#include "FlowRow.h"

#include "BrandPalette.h"
#include "Callout.h"
#include "CalloutCommands.h"
#include "CalloutComposerStores.h"
#include "CalloutScreenshot.h"
#include "CalloutState.h"
#include "EmojiPicker.h"
#include "core/Logger.h"
#include "panels/Panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// The room between two slot tick boxes on a line; none where the row wraps there.
class SlotGap final : public QWidget
{
public:
    QSize sizeHint() const override { return {14, 1}; }
};

const platform::Logger composerLogger(QStringLiteral("com.kestrelon.app"),
                                      QStringLiteral("callout-composer"));

int graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// The first `count` user-perceived characters.
QString leadingGraphemes(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            break;
        end = next;
    }
    return text.left(end);
}

QString labelStyle(const QColor& colour)
{
    return QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb));
}

QPushButton* roundedButton(const QString& title)
{
    auto* button = new QPushButton(title);
    button->setFont(hudSystemFont(12));
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: #F0F6FC; background: #2D333B; border: 1px solid #3A424D; border-radius: 6px;"
        " padding: 3px 10px; }"
        "QPushButton:hover { background: #363E48; }"
        "QPushButton:disabled { color: #6E7681; background: #22272E; }"));
    return button;
}

} // namespace

// --- ComposerTextView ---

void ComposerTextView::focusInEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusInEvent(event);
    if (onBecomeFirstResponder)
        onBecomeFirstResponder();
}

QSize ComposerTextView::sizeHint() const
{
    return QSize(QPlainTextEdit::sizeHint().width(), minimumHeight());
}

void ComposerTextView::focusOutEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusOutEvent(event);
    if (onResignFirstResponder)
        onResignFirstResponder();
}

// --- CalloutComposerCanvasView ---

const QStringList& CalloutComposerCanvasView::quickPickEmojis()
{
    static const QStringList emojis{
        QString::fromUcs4(U"\U0001F44D"), QString::fromUcs4(U"\u2764\uFE0F"),
        QString::fromUcs4(U"\u2705"),     QString::fromUcs4(U"\U0001F389"),
        QString::fromUcs4(U"\u2753"),     QString::fromUcs4(U"\U0001F440"),
        QString::fromUcs4(U"\U0001F525"), QString::fromUcs4(U"\U0001F680"),
    };
    return emojis;
}

QString CalloutComposerCanvasView::slotAbbreviation(const QString& slotID)
{
    if (slotID == QLatin1String("callout-1"))
        return QStringLiteral("LT");
    if (slotID == QLatin1String("callout-2"))
        return QStringLiteral("SD");
    if (slotID == QLatin1String("callout-3"))
        return QStringLiteral("TB");
    return slotID;
}

CalloutComposerCanvasView::CalloutComposerCanvasView(const QString& widgetID, QWidget* parent)
    : QWidget(parent), m_widgetID(widgetID)
{
    setAttribute(Qt::WA_TranslucentBackground);
    applyHUDChrome(this, 12);
    m_dragHandle = new HUDDragHandle(QStringLiteral("Callout Composer"));
    m_subtitle = new QLabel(
        QStringLiteral("Type, paste, or pick callout content. Tick the slots, then Show on Video."));
    m_slotTitleLabel = new QLabel(QStringLiteral("Target slots"));
    m_statusTitleLabel = new QLabel(QStringLiteral("Currently showing"));
    m_statusValue = new QLabel;
    m_textView = new ComposerTextView;
    m_showOnVideoBtn = new HUDPillButton(QStringLiteral("Show on Video"));
    m_quickEmojiRow = new QWidget;
    m_recentsTitleLabel = new QLabel(QStringLiteral("Recent"));
    m_recentsRow = new QWidget;
    m_pickEmojiBtn = roundedButton(QStringLiteral("More emojis\u2026"));
    m_pasteImageBtn = roundedButton(QStringLiteral("Paste Image"));
    m_screenshotBtn = roundedButton(QStringLiteral("Screenshot"));
    m_clearBtn = roundedButton(QStringLiteral("Clear Slots"));
    buildUI();
    m_textView->setPlainText(CalloutComposerDraftStore::load(widgetID));
    // Connected after the draft is in, so loading it is no edit.
    connect(m_textView, &QPlainTextEdit::textChanged, this, &CalloutComposerCanvasView::textDidChange);

    auto& center = platform::NotificationCenter::defaultCenter();
    m_stateObserver = center.addObserver(QString::fromLatin1(kestrelonCalloutChanged),
                                         [this](const platform::Notification&) { refreshStatus(); });
    m_slotObserver = center.addObserver(QString::fromLatin1(kestrelonCalloutActiveSlotChanged),
                                        [this](const platform::Notification&) {
                                            syncSlotCheckboxes();
                                            refreshStatus();
                                        });
}

CalloutComposerCanvasView::~CalloutComposerCanvasView() = default;

void CalloutComposerCanvasView::buildUI()
{
    const QColor gray = BrandPalette::brandGray();
    const QFont small = hudSystemFont(11);
    const QFont smallBold = hudSystemFont(11, QFont::DemiBold);

    m_subtitle->setFont(small);
    m_subtitle->setWordWrap(true);
    m_subtitle->setStyleSheet(labelStyle(gray));
    m_slotTitleLabel->setFont(smallBold);
    m_slotTitleLabel->setStyleSheet(labelStyle(gray));

    // The tick boxes wrap onto a second line rather than widen a composer of large type.
    auto* slotRow = new FlowRow(0);
    for (const QString& id : CalloutCommands::slotIDs()) {
        if (slotRow->count() > 0) {
            slotRow->addSeparator(new SlotGap);
        }
        auto* box = new QCheckBox(CalloutCommands::slotNames().value(id));
        box->setObjectName(id);
        box->setProperty("identifier", id);
        box->setChecked(CalloutCommands::isSlotActive(id));
        box->setFocusPolicy(Qt::NoFocus);
        box->setFont(hudSystemFont(12));
        // A white label, and a white tick in a dark box: the style's own light box would leave
        // the tick unreadable on it.
        QPalette palette = box->palette();
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::WindowText, BrandPalette::brandWhite());
            palette.setColor(group, QPalette::Text, BrandPalette::brandWhite());
            palette.setColor(group, QPalette::Base, BrandPalette::brandNavy());
        }
        box->setPalette(palette);
        connect(box, &QCheckBox::clicked, this, [this, box] { slotCheckboxChanged(box); });
        m_slotCheckboxes.insert(id, box);
        slotRow->addWidget(box);
    }

    m_statusTitleLabel->setFont(smallBold);
    m_statusTitleLabel->setStyleSheet(labelStyle(gray));
    m_statusValue->setFont(small);
    m_statusValue->setWordWrap(true);
    m_statusValue->setTextFormat(Qt::PlainText);
    m_statusValue->setStyleSheet(labelStyle(gray));

    m_textView->setFont(hudSystemFont(13));
    m_textView->setMinimumHeight(80);
    m_textView->document()->setDocumentMargin(6);
    const auto textChrome = [this](const QColor& border) {
        m_textView->setStyleSheet(
            QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1.5px solid %3;"
                           " border-radius: 8px; }")
                .arg(HUDInputChrome::fillColor().name(QColor::HexArgb), BrandPalette::brandWhite().name(),
                     border.name(QColor::HexArgb)));
    };
    textChrome(Qt::transparent);
    QPointer<CalloutComposerCanvasView> self(this);
    m_textView->onBecomeFirstResponder = [self, textChrome] {
        if (!self)
            return;
        textChrome(HUDColors::titleAmber());
        // Scrolled out of sight in a short window, the field comes into view to be typed in.
        if (self->m_contentScroll)
            self->m_contentScroll->ensureWidgetVisible(self->m_textView, 0, 8);
    };
    m_textView->onResignFirstResponder = [self, textChrome] {
        if (self)
            textChrome(Qt::transparent);
    };

    m_showOnVideoBtn->setFocusPolicy(Qt::NoFocus);
    m_showOnVideoBtn->setToolTip(QStringLiteral("Ctrl+Return"));
    connect(m_showOnVideoBtn, &QPushButton::clicked, this, &CalloutComposerCanvasView::showOnVideoClicked);
    auto* shortcut = new QShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_Return), this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &CalloutComposerCanvasView::showOnVideoClicked);

    m_pickEmojiBtn->setToolTip(QStringLiteral("Open the emoji palette for more emoji"));
    connect(m_pickEmojiBtn, &QPushButton::clicked, this, &CalloutComposerCanvasView::pickEmojiClicked);
    configureEmojiStack(m_quickEmojiRow, quickPickEmojis());
    m_recentsTitleLabel->setFont(smallBold);
    m_recentsTitleLabel->setStyleSheet(labelStyle(gray));
    configureEmojiStack(m_recentsRow, RecentEmojiStore::load());
    m_recentsObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonRecentEmojisChanged, [this](const platform::Notification&) {
            configureEmojiStack(m_recentsRow, RecentEmojiStore::load());
        });

    connect(m_pasteImageBtn, &QPushButton::clicked, this, &CalloutComposerCanvasView::pasteImageClicked);
    m_screenshotBtn->setToolTip(
        QStringLiteral("Drag a region of your screen \u2014 the captured image lands in the slot."));
    connect(m_screenshotBtn, &QPushButton::clicked, this, &CalloutComposerCanvasView::screenshotClicked);
    connect(m_clearBtn, &QPushButton::clicked, this, &CalloutComposerCanvasView::clearClicked);

    auto* showRow = new QHBoxLayout;
    showRow->addStretch();
    showRow->addWidget(m_showOnVideoBtn);
    auto* imageRow = new QHBoxLayout;
    imageRow->setSpacing(8);
    imageRow->addWidget(m_pasteImageBtn);
    imageRow->addWidget(m_screenshotBtn);
    imageRow->addStretch();
    auto* emojiRow = new QHBoxLayout;
    emojiRow->setSpacing(8);
    emojiRow->addWidget(m_pickEmojiBtn);
    emojiRow->addWidget(m_clearBtn);
    emojiRow->addStretch();

    m_content = new QWidget;
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(6);
    content->addWidget(m_subtitle);
    content->addWidget(m_slotTitleLabel);
    content->addLayout(slotRow);
    content->addWidget(m_statusTitleLabel);
    content->addWidget(m_statusValue);
    content->addWidget(m_textView, 1);
    content->addWidget(m_quickEmojiRow);
    content->addWidget(m_recentsTitleLabel);
    content->addWidget(m_recentsRow);
    content->addLayout(showRow);
    content->addLayout(imageRow);
    content->addLayout(emojiRow);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 8, 12, 12);
    stack->setSpacing(6);
    stack->addWidget(m_dragHandle);
    m_contentScroll = new QScrollArea;
    m_contentScroll->setObjectName(QStringLiteral("composerContent"));
    m_contentScroll->setFrameShape(QFrame::NoFrame);
    m_contentScroll->setWidgetResizable(true);
    m_contentScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_contentScroll->setStyleSheet(
        QStringLiteral("QScrollArea#composerContent { background: transparent; }"));
    m_contentScroll->viewport()->setAutoFillBackground(false);
    m_contentScroll->setWidget(m_content);
    m_content->setAutoFillBackground(false); // the scroll area turns it on: the card shows through
    stack->addWidget(m_contentScroll, 1);
    refreshStatus();
}

void CalloutComposerCanvasView::configureEmojiStack(QWidget* row, const QStringList& emojis)
{
    delete row->layout();
    for (QWidget* child : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        delete child;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    QFont font = QApplication::font();
    if (!EmojiPicker::emojiFontFamily().isEmpty())
        font.setFamilies({EmojiPicker::emojiFontFamily()});
    font.setPixelSize(18);
    for (const QString& emoji : emojis) {
        auto* button = new QToolButton;
        button->setText(emoji);
        button->setFont(font);
        button->setToolTip(QStringLiteral("Insert ") + emoji);
        button->setProperty("identifier", emoji);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFixedSize(30, 30);
        button->setStyleSheet(
            QStringLiteral("QToolButton { background: #2D333B; border: none; border-radius: 6px; }"
                           "QToolButton:hover { background: #3A424D; }"));
        connect(button, &QToolButton::clicked, this, [this, button] {
            const QString id = button->property("identifier").toString();
            quickEmojiClicked(id.isEmpty() ? button->text() : id);
        });
        layout->addWidget(button);
    }
    layout->addStretch();
    if (row == m_recentsRow) {
        m_recentsTitleLabel->setVisible(!emojis.isEmpty());
        m_recentsRow->setVisible(!emojis.isEmpty());
    }
}

namespace {
QStringList rowEmojis(const QWidget* row)
{
    QStringList emojis;
    for (const QToolButton* button : row->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        emojis << button->property("identifier").toString();
    return emojis;
}
} // namespace

QStringList CalloutComposerCanvasView::quickEmojiRowEmojis() const
{
    return rowEmojis(m_quickEmojiRow);
}

QStringList CalloutComposerCanvasView::recentsRowEmojis() const
{
    return rowEmojis(m_recentsRow);
}

std::vector<QToolButton*> CalloutComposerCanvasView::recentsRowButtons() const
{
    const QList<QToolButton*> all = m_recentsRow->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly);
    return {all.begin(), all.end()};
}

void CalloutComposerCanvasView::applyWidgetConfig(const WidgetInfo& widget)
{
    setHUDChromeColor(this, hudBackgroundColor(widget).value_or(BrandPalette::brandCard()));
    m_dragHandle->applyConfig(widget);
    m_showOnVideoBtn->setTitleFont(hudFont(widget, 12, QFont::Bold, false));
    m_subtitle->setFont(hudFont(widget, 11, QFont::Normal, false));
    m_slotTitleLabel->setFont(hudFont(widget, 11, QFont::DemiBold, false));
    m_statusTitleLabel->setFont(hudFont(widget, 11, QFont::DemiBold, false));
    m_statusValue->setFont(hudFont(widget, 11, QFont::Normal, false));
    m_textView->setFont(hudFont(widget, 13, QFont::Normal, false));
    // Every text of the composer follows the widget's font scale, or small labels look broken.
    m_recentsTitleLabel->setFont(hudFont(widget, 11, QFont::DemiBold, false));
    const QFont boxFont = hudFont(widget, 12, QFont::Normal, false);
    for (QCheckBox* box : std::as_const(m_slotCheckboxes))
        setTickBoxFont(box, boxFont);
    for (QPushButton* button : {m_pickEmojiBtn, m_pasteImageBtn, m_screenshotBtn, m_clearBtn})
        button->setFont(hudFont(widget, 12, QFont::Normal, false));
}

QStringList CalloutComposerCanvasView::selectedSlotIDs() const
{
    QStringList selected;
    for (const QString& id : CalloutCommands::slotIDs())
        if (CalloutCommands::isSlotActive(id))
            selected << id;
    if (selected.isEmpty())
        selected << QStringLiteral("callout-1");
    return selected;
}

void CalloutComposerCanvasView::slotCheckboxChanged(QCheckBox* sender)
{
    const QString id = sender ? sender->property("identifier").toString() : QString();
    if (id.isEmpty())
        return;
    CalloutCommands::setSlotActive(id, sender->isChecked());
    refreshStatus();
}

void CalloutComposerCanvasView::syncSlotCheckboxes()
{
    for (const QString& id : CalloutCommands::slotIDs())
        if (QCheckBox* box = m_slotCheckboxes.value(id))
            box->setChecked(CalloutCommands::isSlotActive(id));
}

void CalloutComposerCanvasView::refreshStatus()
{
    QStringList parts;
    bool anyContent = false;
    for (const QString& id : CalloutCommands::slotIDs()) {
        const std::optional<CalloutState::Content> content = CalloutState::shared().content(id);
        const QString abbreviation = slotAbbreviation(id);
        if (!content) {
            parts << abbreviation + QStringLiteral(": \u2014");
            continue;
        }
        anyContent = true;
        if (content->kind == CalloutState::Content::Kind::Text) {
            QString text = content->text;
            if (graphemeCount(text) >= 37)
                text = leadingGraphemes(text, 33) + QStringLiteral("\u2026");
            parts << abbreviation + QStringLiteral(": \"") + text + QLatin1Char('"');
        } else {
            parts << abbreviation + QStringLiteral(": image (") +
                         QString::number(content->image.size() / 1024) + QStringLiteral(" KB)");
        }
    }
    m_statusValue->setText(parts.join(QStringLiteral("    ")));
    m_statusValue->setStyleSheet(
        labelStyle(anyContent ? BrandPalette::brandWhite() : BrandPalette::brandGray()));
    m_clearBtn->setEnabled(anyContent);
}

void CalloutComposerCanvasView::showOnVideoClicked()
{
    const QString trimmed = m_textView->toPlainText().trimmed();
    if (trimmed.isEmpty())
        return;
    const QStringList targets = selectedSlotIDs();
    for (const QString& slot : targets)
        CalloutState::shared().promoteText(trimmed, slot);
    composerLogger.notice(QStringLiteral("Composer promoted %1 chars to %2 slot(s)")
                              .arg(graphemeCount(trimmed))
                              .arg(targets.size()));
}

void CalloutComposerCanvasView::pasteImageClicked()
{
    CalloutCommands::pasteImage(selectedSlotIDs().constFirst());
}

void CalloutComposerCanvasView::screenshotClicked()
{
    CalloutScreenshot::capture(selectedSlotIDs().constFirst());
}

void CalloutComposerCanvasView::clearClicked()
{
    for (const QString& slot : selectedSlotIDs())
        CalloutState::shared().clear(slot);
}

void CalloutComposerCanvasView::quickEmojiClicked(const QString& emoji)
{
    if (emoji.isEmpty())
        return;
    insertAtCursor(emoji);
    RecentEmojiStore::record(emoji);
}

void CalloutComposerCanvasView::insertAtCursor(const QString& text)
{
    m_textView->setFocus(Qt::OtherFocusReason);
    if (!m_textView->isReadOnly()) {
        // Replaces the selection; the text change saves the draft and records the emoji.
        m_textView->textCursor().insertText(text);
        return;
    }
    m_textView->setPlainText(m_textView->toPlainText() + text);
    CalloutComposerDraftStore::save(m_textView->toPlainText(), m_widgetID);
}

void CalloutComposerCanvasView::pickEmojiClicked()
{
    m_textView->setFocus(Qt::OtherFocusReason);
    QPointer<CalloutComposerCanvasView> self(this);
    EmojiPicker::showBelow(m_pickEmojiBtn, [self](const QString& emoji) {
        if (self)
            self->insertAtCursor(emoji); // recorded as recent through the text change
    });
}

void CalloutComposerCanvasView::textDidChange()
{
    CalloutComposerDraftStore::save(m_textView->toPlainText(), m_widgetID);
    recordRecentEmojiNearCursor();
}

void CalloutComposerCanvasView::recordRecentEmojiNearCursor()
{
    const QString text = m_textView->toPlainText();
    const int location = m_textView->textCursor().position();
    if (location < 1 || location > text.size())
        return;
    const QString head = text.left(location);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, head);
    finder.toEnd();
    const qsizetype start = finder.toPreviousBoundary();
    if (start < 0)
        return;
    const QString cluster = head.mid(start);
    if (isEmojiCluster(cluster))
        RecentEmojiStore::record(cluster);
}

void CalloutComposerCanvasView::refreshPasteEnabled()
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    m_pasteImageBtn->setEnabled(data && data->hasImage());
}
