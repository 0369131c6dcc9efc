/*
 * Runs the window that promotes emoji, text or an image to a callout slot and shows what the
 * active slot holds. The click handlers pass their work to CalloutState, CalloutCommands or
 * CalloutScreenshot, and the status line follows through two notification observers that call
 * refresh(), which reads the slot anew. Beside that, a process-wide counter rises with each
 * clipboard change, and a repeating timer compares it with the last count seen to decide when
 * Paste Image must be checked again. showAndActivate() starts the timer; closing or hiding the
 * window stops it.
 */
#include "CalloutWindowController.h"

#include "panels/FrontWindow.h"
#include "panels/ScreenFit.h"

#include "CalloutCommands.h"
#include "CalloutScreenshot.h"
#include "CalloutState.h"
#include "EmojiPicker.h"

#include <QPointer>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <atomic>

namespace {

// Shared by all controllers and only compared for equality with a remembered count, so the number
// itself means nothing.
std::atomic<quint64> g_clipboardChanges{0};

// Connects once per process: a second connection would count each change twice. Without a
// clipboard the flag stays unset, so a later call tries again. The connection outlives any
// controller, which is why its lambda touches nothing but the global counter.
void watchClipboard()
{
    static bool watching = false;
    if (watching || !QGuiApplication::clipboard())
        return;
    watching = true;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [] { ++g_clipboardChanges; });
}

bool clipboardHasImage()
{
    // A missing clipboard or missing data counts as no image.
    const QMimeData* data = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->mimeData() : nullptr;
    return data && data->hasImage();
}

QLabel* sectionLabel(const QString& text)
{
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* note(const QString& text)
{
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    label->setWordWrap(true);
    label->setFixedWidth(320); // a fixed width gives the wrapped text its full height
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QFrame* separator()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The first n user-perceived characters, so an emoji sequence or a flag is never cut apart.
QString firstGraphemes(const QString& text, int n, int* total)
{
    // Walks from boundary to boundary, each step being one character as the user sees it. For a
    // flag followed by "a" and n = 1, the first boundary lies at 4, since a flag takes four UTF-16
    // units, so cut is 4 and total is 2. The walk goes on past the cut because the caller needs
    // the full count. With fewer than n characters cut stays -1 and the whole text is returned.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype cut = -1;
    while (finder.toNextBoundary() != -1) {
        ++count;
        if (count == n)
            cut = finder.position();
    }
    *total = count;
    return cut < 0 ? text : text.left(cut);
}

} // namespace

// The window has no parent, so the destructor deletes it. The controls start without a parent too
// and get one when buildUI() puts them into the form's layouts; a control added here must be added
// there as well.
CalloutWindowController::CalloutWindowController(platform::Clock& clock)
    : m_clock(clock), m_window(new QWidget(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint)),
      m_slotPicker(new QComboBox), m_statusValue(new QLabel), m_emojiField(new QLineEdit),
      m_pickEmojiBtn(new QPushButton(QStringLiteral("Pick…"))),
      m_showEmojiBtn(new QPushButton(QStringLiteral("Show on Video"))),
      m_pasteImageBtn(new QPushButton(QStringLiteral("Paste Image"))),
      m_screenshotBtn(new QPushButton(QStringLiteral("Screenshot"))),
      m_clearBtn(new QPushButton(QStringLiteral("Clear This Slot"))),
      m_clearAllBtn(new QPushButton(QStringLiteral("Clear All Slots")))
{
    // A dialog rather than a tool window: a window manager stacks a tool window among the floating
    // panels instead of in front of them.
    watchClipboard();
    m_lastChangeCount = clipboardChangeCount();
    m_window->setWindowTitle(QStringLiteral("Callout"));
    m_window->setObjectName(QStringLiteral("calloutWindow"));
    // The window is a plain QWidget, so the controller learns of its closing and hiding through
    // this filter.
    m_window->installEventFilter(this);
    // Escape closes it, as it closes the application's other dialogs.
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), m_window), &QShortcut::activated,
                     m_window.data(), &QWidget::close);
    buildUI();
    observeStateChanges();
}

CalloutWindowController::~CalloutWindowController()
{
    // The timer, the observers and the filter all call back into this object, so they go before
    // the window. Deleting a visible window hides it, and that event must not reach a controller
    // being destroyed.
    stopClipboardPolling();
    m_stateObserver.reset();
    m_slotObserver.reset();
    if (m_window)
        m_window->removeEventFilter(this);
    delete m_window.data();
}

quint64 CalloutWindowController::clipboardChangeCount()
{
    return g_clipboardChanges.load();
}

void CalloutWindowController::buildUI()
{
    // The form scrolls where the screen leaves the window less than its height.
    auto* page = new QWidget;
    auto* window = new QVBoxLayout(m_window);
    window->setContentsMargins(0, 0, 0, 0);
    window->addWidget(platform::panels::ScreenFit::verticalScroller(page));
    auto* stack = new QVBoxLayout(page);
    stack->setSpacing(8);
    stack->setContentsMargins(18, 16, 18, 16);

    auto* title = new QLabel(QStringLiteral("Promote to Video"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(16);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    stack->addWidget(title);
    stack->addWidget(note(QStringLiteral(
        "Anything you promote here shows on your outgoing camera feed inside whichever Callout slot you've "
        "chosen below. Enable the matching Callout slot on the dashboard first.")));
    stack->addWidget(separator());
    stack->addWidget(sectionLabel(QStringLiteral("Promoting to slot")));
    const auto names = CalloutCommands::slotNames();
    // The slot's ID is stored as the item's data, which syncSlotPicker() and slotPickerChanged()
    // rely on. A slot without a name shows its ID.
    for (const QString& slot : CalloutCommands::slotIDs())
        m_slotPicker->addItem(names.value(slot, slot), slot);
    syncSlotPicker();
    // activated fires only when the user picks an item, so setCurrentIndex() in syncSlotPicker()
    // does not loop back into slotPickerChanged().
    connect(m_slotPicker, &QComboBox::activated, this, &CalloutWindowController::slotPickerChanged);
    stack->addWidget(m_slotPicker);
    stack->addWidget(separator());
    stack->addWidget(sectionLabel(QStringLiteral("Currently showing in this slot")));
    QFont statusFont = m_statusValue->font();
    statusFont.setPixelSize(13);
    m_statusValue->setFont(statusFont);
    m_statusValue->setWordWrap(true);
    // Promoted text is shown as typed; by default a label would render text that looks like HTML.
    m_statusValue->setTextFormat(Qt::PlainText);
    m_statusValue->setFixedWidth(320);
    stack->addWidget(m_statusValue);
    stack->addWidget(separator());
    stack->addWidget(sectionLabel(QStringLiteral("Type or paste emoji")));

    auto* emojiRow = new QHBoxLayout;
    emojiRow->setSpacing(8);
    m_emojiField->setPlaceholderText(QStringLiteral("🎉"));
    QFont emojiFont = m_emojiField->font();
    emojiFont.setPixelSize(18);
    m_emojiField->setFont(emojiFont);
    m_emojiField->setAlignment(Qt::AlignCenter);
    m_emojiField->setFixedWidth(240);
    // Return reaches the handler through this connection, as the window is not a QDialog, which
    // would press its default button.
    connect(m_emojiField, &QLineEdit::returnPressed, this, &CalloutWindowController::showEmojiClicked);
    m_pickEmojiBtn->setToolTip(QStringLiteral("Open the emoji picker"));
    connect(m_pickEmojiBtn, &QPushButton::clicked, this, &CalloutWindowController::pickEmojiClicked);
    emojiRow->addWidget(m_emojiField);
    emojiRow->addWidget(m_pickEmojiBtn);
    stack->addLayout(emojiRow);

    auto* showRow = new QHBoxLayout;
    showRow->addStretch(1);
    m_showEmojiBtn->setDefault(true);
    connect(m_showEmojiBtn, &QPushButton::clicked, this, &CalloutWindowController::showEmojiClicked);
    showRow->addWidget(m_showEmojiBtn);
    stack->addLayout(showRow);
    stack->addWidget(
        note(QStringLiteral("Click Pick… to open the emoji picker — whatever you pick lands in the "
                            "field. Press Return or click Show on Video to promote.")));
    stack->addWidget(separator());
    stack->addWidget(sectionLabel(QStringLiteral("Image")));
    auto* imageRow = new QHBoxLayout;
    imageRow->setSpacing(8);
    m_screenshotBtn->setToolTip(
        QStringLiteral("Drag a region of your screen — the captured image lands in the callout."));
    connect(m_pasteImageBtn, &QPushButton::clicked, this, &CalloutWindowController::pasteImageClicked);
    connect(m_screenshotBtn, &QPushButton::clicked, this, &CalloutWindowController::screenshotClicked);
    imageRow->addWidget(m_pasteImageBtn);
    imageRow->addWidget(m_screenshotBtn);
    imageRow->addStretch(1);
    stack->addLayout(imageRow);
    stack->addWidget(note(QStringLiteral("Paste reads a PNG / JPEG from your clipboard. Screenshot lets you "
                                         "drag a region of your screen. Either "
                                         "way the image is downscaled to 1024 px and JPEG-encoded under 200 "
                                         "KB before it goes on your video.")));
    stack->addWidget(separator());
    auto* clearRow = new QHBoxLayout;
    clearRow->setSpacing(8);
    connect(m_clearBtn, &QPushButton::clicked, this, &CalloutWindowController::clearClicked);
    connect(m_clearAllBtn, &QPushButton::clicked, this, &CalloutWindowController::clearAllClicked);
    clearRow->addWidget(m_clearBtn);
    clearRow->addWidget(m_clearAllBtn);
    clearRow->addStretch(1);
    stack->addLayout(clearRow);
    stack->addStretch(1);
    // Its wrapped content whole, as wide as the system's fonts need; where the screen leaves the
    // window less height, the form scrolls.
    const int width = std::max(360, page->minimumSizeHint().width());
    // Wrapped labels make the height depend on the width, so the width is settled first. Labels of
    // 320 and margins of 18 on both sides need 356, which fits in 360. If the content needs 520 in
    // height the window gets 520; if it needs 400 it gets 460, and the stretch above takes up the
    // rest.
    const int needed =
        stack->hasHeightForWidth() ? stack->totalHeightForWidth(width) : stack->sizeHint().height();
    m_window->resize(width, std::max(460, needed));
}

void CalloutWindowController::observeStateChanges()
{
    auto& center = platform::NotificationCenter::defaultCenter();
    m_stateObserver = center.addObserver(QString::fromLatin1(kestrelonCalloutChanged),
                                         [this](const platform::Notification&) { refresh(); });
    // The active slot can also change outside this window, so the picker is brought into line
    // along with the status.
    m_slotObserver = center.addObserver(QString::fromLatin1(kestrelonCalloutActiveSlotChanged),
                                        [this](const platform::Notification&) {
                                            syncSlotPicker();
                                            refresh();
                                        });
}

void CalloutWindowController::syncSlotPicker()
{
    // An active slot that is not in the list gives -1, and the picker keeps its selection.
    const int index = m_slotPicker->findData(CalloutCommands::activeSlotID());
    if (index >= 0)
        m_slotPicker->setCurrentIndex(index);
}

QString CalloutWindowController::statusText(const QString& slotID)
{
    const auto content = CalloutState::shared().content(slotID);
    if (!content)
        return QStringLiteral("Nothing promoted in this slot.");
    // Whole kilobytes, rounded down: 2047 bytes read as 1 KB, and fewer than 1024 as 0 KB.
    if (content->kind == CalloutState::Content::Kind::Image)
        return QStringLiteral("image (%1 KB)").arg(content->image.size() / 1024);
    int total = 0;
    // Text of up to 60 characters is shown whole. At 61 it is cut to 57 plus the ellipsis, so a
    // shortened text is always clearly shorter than the limit.
    QString shown = firstGraphemes(content->text, 57, &total);
    if (total <= 60)
        shown = content->text;
    else
        shown += QStringLiteral("…");
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

void CalloutWindowController::refresh()
{
    // Goes by the active slot, not by the picker's selection. Clear All looks at all slots, so it
    // can be enabled while Clear is not, when only another slot holds something.
    const QString slot = CalloutCommands::activeSlotID();
    const bool has = CalloutState::shared().content(slot).has_value();
    m_statusValue->setText(statusText(slot));
    m_statusValue->setForegroundRole(has ? QPalette::WindowText : QPalette::PlaceholderText);
    m_clearBtn->setEnabled(has);
    m_clearAllBtn->setEnabled(!CalloutState::shared().allSlots().empty());
    refreshPasteEnabled();
}

void CalloutWindowController::refreshPasteEnabled()
{
    m_pasteImageBtn->setEnabled(clipboardHasImage());
}

void CalloutWindowController::showAndActivate()
{
    // The pointer is null once the window has been destroyed elsewhere.
    if (!m_window)
        return;
    platform::panels::FrontWindow::present(m_window);
    refresh();
    startClipboardPolling();
}

void CalloutWindowController::startClipboardPolling()
{
    // Showing a window that is already open comes here again; without the cancel the old timer
    // would be replaced while still scheduled. The current count is taken as seen because
    // showAndActivate() has just refreshed the button.
    m_clipboardTimer.cancel();
    m_lastChangeCount = clipboardChangeCount();
    m_clipboardTimer = m_clock.scheduleRepeating(clipboardPollInterval, this, [this] { clipboardTick(); });
}

void CalloutWindowController::stopClipboardPolling()
{
    // Closing a visible window brings both a Close and a Hide event, so this has to stand being
    // called twice in a row.
    m_clipboardTimer.cancel();
    m_clipboardTimer = {};
}

void CalloutWindowController::clipboardTick()
{
    // Several changes between two ticks cost one check: if the count went from 4 to 7, the button
    // is refreshed once and 7 is remembered.
    const quint64 count = clipboardChangeCount();
    if (count == m_lastChangeCount)
        return;
    m_lastChangeCount = count;
    refreshPasteEnabled();
}

bool CalloutWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && (event->type() == QEvent::Close || event->type() == QEvent::Hide))
        stopClipboardPolling();
    // The event is passed on, not swallowed, so the window still closes.
    return QObject::eventFilter(watched, event);
}

void CalloutWindowController::slotPickerChanged(int index)
{
    // An index without an item gives an invalid QVariant, which fails the type check and leaves
    // the active slot alone.
    const QVariant slot = m_slotPicker->itemData(index);
    if (slot.typeId() != QMetaType::QString)
        return;
    CalloutCommands::setActiveSlotID(slot.toString());
    refresh();
}

void CalloutWindowController::showEmojiClicked()
{
    // Blank input promotes nothing and stays in the field. The field is cleared only after its
    // text has been handed over.
    const QString text = m_emojiField->text().trimmed();
    if (text.isEmpty())
        return;
    CalloutState::shared().promoteText(text, CalloutCommands::activeSlotID());
    m_emojiField->clear();
}

void CalloutWindowController::pickEmojiClicked()
{
    // Moving the cursor to the end also drops any selection, which insert() would otherwise
    // replace, so the picked emoji is added after the text already there. The callback holds a
    // guarded pointer because the picker may answer after the field is gone.
    m_emojiField->setFocus();
    m_emojiField->setCursorPosition(int(m_emojiField->text().size()));
    QPointer<QLineEdit> field(m_emojiField);
    EmojiPicker::showBelow(m_pickEmojiBtn, [field](const QString& emoji) {
        if (field)
            field->insert(emoji); // at the cursor, as typing it would
    });
}

void CalloutWindowController::pasteImageClicked()
{
    CalloutCommands::pasteImage();
}

void CalloutWindowController::screenshotClicked()
{
    // With no slot given, capture() takes the one active at the click and the overlay keeps it, so
    // switching slots during the drag does not redirect the image.
    CalloutScreenshot::capture();
}

void CalloutWindowController::clearClicked()
{
    // Reads the active slot at the click, the same one refresh() used to enable the button.
    CalloutState::shared().clear(CalloutCommands::activeSlotID());
}

void CalloutWindowController::clearAllClicked()
{
    CalloutState::shared().clearAll();
}
