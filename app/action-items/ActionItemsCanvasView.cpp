/*
 * Shows the action items as rows grouped by meeting and turns clicks and edits on them into
 * changes of the stored list. A handler looks its item up by id in m_items, changes the full
 * stored list through the store's mutate(), replaces m_items with the visible part of the result
 * and calls rebuildList(). Change notifications lead to the same rebuild through reload(), and
 * meeting phase changes through setMeetingActive(). The rebuild reuses row widgets by item id, so
 * a row that stays visible keeps its widget and any edit in progress. Sending to a callout or a
 * message reads m_items and leaves the list unchanged.
 */
#include "ActionItemsCanvasView.h"

#include "ActionItemSender.h"
#include "ActionItemStore.h"
#include "ActionItemsEnvironment.h"
#include "BrandPalette.h"
#include "CalloutCommands.h"
#include "CalloutState.h"
#include "CrashReportingConfig.h"
#include "EditableLabel.h"
#include "FeatureCounterStore.h"
#include "FeedbackStore.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "core/Logger.h"
#include "panels/FrontWindow.h"
#include "text/PlainText.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("action-items"));
// Number of rows shown before the rest go behind the expander row; rebuildListPass() counts them
// across all groups together, not per group.
constexpr int collapsedLimit = 10;

// Callers append a further QToolButton rule with a font size, which adds to these rules because it
// sets a property they leave open. The dashed border marks the disabled state.
QString smallButtonStyle()
{
    return QStringLiteral(
               "QToolButton { color: %1; border: 1px solid rgba(139,148,158,0.6); border-radius: 5px;"
               " padding: 1px 5px; } QToolButton:disabled { color: rgba(139,148,158,0.6);"
               " border: 1px dashed rgba(139,148,158,0.35); }")
        .arg(BrandPalette::brandWhite().name());
}

// Takes the item as it was before the change. A missing prompt version is recorded as an empty
// string, and the context text is passed on as a hash.
void recordFeedback(const ActionItem& item, FeedbackEventType event, const QString& contextText,
                    const std::optional<FeedbackEvent::EditDiff>& diff = std::nullopt)
{
    // Only an accepted item is an example to imitate; an edited one is taught as a correction alone.
    const std::optional<QString> artifact =
        event == FeedbackEventType::accepted ? std::optional<QString>(item.text) : std::nullopt;
    FeedbackStore::record(FeatureMetric::actionItemsAuto, item.promptVersion.value_or(QString()), event,
                          FeedbackStore::hashContext(contextText), diff, artifact);
}

} // namespace

// A null store means the shared one. A store passed in is used by reference, so it has to outlive
// this view.
ActionItemsCanvasView::ActionItemsCanvasView(ActionItemStore* store, QWidget* parent)
    : QWidget(parent), m_store(store ? *store : ActionItemStore::shared()),
      m_dragHandle(new HUDDragHandle(QStringLiteral("Action Items")))
{
    setAttribute(Qt::WA_TranslucentBackground);
    applyHUDChrome(this, 12);
    const QString gray = BrandPalette::brandGray().name();

    m_subtitle = new QLabel(
        QStringLiteral("Press Return to add. \u2192 Callout pushes one item to your active Callout "
                       "slot. The post-meeting wrap-up email pre-fills from this list."));
    m_subtitle->setWordWrap(true);
    m_subtitle->setFont(hudSystemFont(10));
    m_subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(gray));

    m_inputField = new HUDInputField;
    m_inputField->setPlaceholderText(QStringLiteral("Type an action item, press Return"));
    m_inputField->setFont(hudSystemFont(12));
    m_inputField->setFixedHeight(24);
    connect(m_inputField, &QLineEdit::returnPressed, this, &ActionItemsCanvasView::addItem);

    m_sendAllBtn = new HUDPillButton(QStringLiteral("Send All to Callout"));
    m_sendOpenBtn = new HUDPillButton(QStringLiteral("Send open items\u2026"));
    m_sendOpenBtn->setToolTip(
        QStringLiteral("Compose a message with all unchecked items. Recipients pre-fill from the "
                       "current meeting when one is active. Routes via Settings \u2192 Calendar "
                       "\u2192 Send wrap-ups via."));
    for (QPushButton* pill : {m_sendAllBtn, m_sendOpenBtn})
        pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_sendAllBtn, &QPushButton::clicked, this, &ActionItemsCanvasView::sendAllToCallout);
    connect(m_sendOpenBtn, &QPushButton::clicked, this, &ActionItemsCanvasView::sendOpenItems);

    auto* document = new QWidget;
    m_listStack = new QVBoxLayout(document);
    m_listStack->setContentsMargins(8, 8, 8, 8);
    m_listStack->setSpacing(4);
    // Keeps a short list at the top; without it the rows would spread over the free height of the
    // scroll area.
    m_listStack->setAlignment(Qt::AlignTop);
    m_listScroll = new QScrollArea;
    m_listScroll->setWidget(document);
    // Lets the content follow the viewport width, so long item texts wrap, which matters because
    // the horizontal scroll bar is switched off.
    m_listScroll->setWidgetResizable(true);
    m_listScroll->setFrameShape(QFrame::NoFrame);
    m_listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listScroll->setMinimumHeight(40);
    m_listScroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                       "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: rgba(139,148,158,0.45); border-radius: 3px;"
                       " min-height: 20px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));

    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 12);
    m_outer->setSpacing(0);
    m_outer->addWidget(m_dragHandle);
    // One widget under the title bar, so that collapsing to the title bar hides all of it.
    auto* bodyView = new QWidget;
    auto* body = new QVBoxLayout(bodyView);
    body->setContentsMargins(12, 4, 12, 0);
    body->setSpacing(6);
    body->addWidget(m_subtitle);
    body->addWidget(m_inputField);
    body->addWidget(m_sendAllBtn, 0, Qt::AlignLeft);
    body->addWidget(m_sendOpenBtn, 0, Qt::AlignLeft);
    body->addWidget(m_listScroll, 1);
    m_outer->addWidget(bodyView, 1);

    m_items = m_store.visibleItems();
    // The phase source is a callable that may be unset, and it may also report no phase. Both
    // count as no active meeting. This has to be settled before the first rebuildList(), which
    // enables the callout buttons from it.
    const auto& phase = ActionItemsEnvironment::meetingPhase();
    const std::optional<MeetingPhase> current = phase ? phase() : std::nullopt;
    m_meetingActiveForCallouts =
        current && (*current == MeetingPhase::background || *current == MeetingPhase::foreground);
    m_sendAllBtn->setToolTip(m_meetingActiveForCallouts ? sendAllActiveTip : sendAllInactiveTip);
    rebuildList();

    auto& center = platform::NotificationCenter::defaultCenter();
    // This view's own saves post this notification too, so a change made here can lead to a reload
    // besides the handler's own rebuild. Reading the store again gives the same list, so the
    // repeat does no harm.
    m_changeObserver =
        center.addObserver(kestrelonActionItemsChanged, [this](const platform::Notification&) { reload(); });
    m_archiveWindowObserver = center.addObserver(kestrelonActionItemArchiveWindowChanged,
                                                 [this](const platform::Notification&) { reload(); });
    m_meetingStateObserver = center.addObserver(
        QStringLiteral("kestrelonMeetingStateChanged"), [this](const platform::Notification& n) {
            // A notification whose phase is missing or not recognised leaves p empty and so counts
            // as inactive.
            const std::optional<MeetingPhase> p =
                meetingPhaseFromRawValue(n.userInfo.value(QStringLiteral("phase")).toString());
            setMeetingActive(p && (*p == MeetingPhase::background || *p == MeetingPhase::foreground));
        });
}

ActionItemsCanvasView::~ActionItemsCanvasView() = default;

void ActionItemsCanvasView::setMeetingActive(bool active)
{
    // A switch between the background and foreground phases leaves the flag as it is, so it causes
    // no rebuild.
    if (active == m_meetingActiveForCallouts)
        return;
    // The flag must change before the rebuild, because updateRow() reads it for the enabled state
    // and tooltip of each row's callout button.
    m_meetingActiveForCallouts = active;
    m_sendAllBtn->setToolTip(active ? sendAllActiveTip : sendAllInactiveTip);
    rebuildList();
}

void ActionItemsCanvasView::reload()
{
    m_items = m_store.visibleItems();
    rebuildList();
}

void ActionItemsCanvasView::setEmbeddedInContainer(bool embedded)
{
    m_embedded = embedded;
    m_dragHandle->setVisible(!embedded);
    m_subtitle->setVisible(!embedded);
    // The drag handle is hidden when embedded, so 8 pixels at the top stand in for the space it
    // gave.
    m_outer->setContentsMargins(0, embedded ? 8 : 0, 0, 12);
    if (embedded)
        setHUDChromeColor(this, Qt::transparent);
}

void ActionItemsCanvasView::applyWidgetConfig(const WidgetInfo& widget)
{
    // Remembered because rows are created and updated later: bodyFont() reads it on each
    // updateRow(), and the rebuild at the end brings the new font to the rows already there.
    m_lastWidget = widget;
    setHUDChromeColor(this, hudBackgroundColor(widget).value_or(BrandPalette::brandCard()));
    m_dragHandle->applyConfig(widget);
    m_subtitle->setFont(hudFont(widget, 10, QFont::Normal, false));
    m_inputField->setFont(hudFont(widget, 12, QFont::Normal, false));
    m_sendAllBtn->setTitleFont(hudFont(widget, 12, QFont::Bold, false));
    m_sendOpenBtn->setTitleFont(hudFont(widget, 12, QFont::Bold, false));
    rebuildList();
}

// Falls back to the 12 point system font until applyWidgetConfig() has supplied a widget.
QFont ActionItemsCanvasView::bodyFont() const
{
    return m_lastWidget ? hudFont(*m_lastWidget, 12, QFont::Normal, false) : hudSystemFont(12);
}

void ActionItemsCanvasView::addItem()
{
    const QString text = m_inputField->text().trimmed();
    // Input made up of white space alone adds nothing and stays in the field.
    if (text.isEmpty())
        return;
    ActionItem item;
    item.id = QUuid::createUuid();
    item.text = text;
    // Without a current meeting both fields stay unset, and groupedItems() then puts the item in
    // the group that has no meeting id.
    if (const auto context = ActionItemsEnvironment::currentMeetingContext()) {
        item.meetingID = context->id;
        item.meetingTitle = context->title;
    }
    m_inputField->clear();
    // Appended to the full stored list: done items the archive window hides stay stored.
    m_items = ActionItemStore::visible(m_store.mutate([&](std::vector<ActionItem>& list) {
        list.push_back(item);
        return true;
    }),
                                       QDateTime::currentDateTimeUtc(),
                                       MeetingPreference::actionItemArchiveWindowSeconds());
    rebuildList();
}

// Groups items by meeting id, keeping list order inside each group. Groups with a meeting come
// first, the one whose last item stands latest in the list leading, and the group without a
// meeting goes last. For A(m1), B(none), C(m2), D(m1) the last positions are m1=3, none=1 and
// m2=2, which gives m1 with A and D, then m2 with C, then B.
std::vector<ActionItemsCanvasView::Group>
ActionItemsCanvasView::groupedItems(const std::vector<ActionItem>& items)
{
    struct Working
    {
        Group group;
        size_t lastPosition = 0;
    };
    std::vector<Working> groups;
    for (size_t position = 0; position < items.size(); ++position) {
        const ActionItem& item = items[position];
        // Two empty ids compare equal, so all items without a meeting share one group.
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Working& w) { return w.group.meetingID == item.meetingID; });
        if (it == groups.end()) {
            // The first item of a meeting names its group; titles on later items are not looked
            // at. A blank title falls back to a fixed word, so a header always has text.
            QString title = item.meetingTitle.value_or(QString()).trimmed();
            if (title.isEmpty())
                title = item.meetingID ? QStringLiteral("Meeting") : QStringLiteral("Earlier");
            groups.push_back({Group{item.meetingID, title, {}}, position});
            it = std::prev(groups.end());
        }
        it->group.items.push_back(item);
        it->lastPosition = position;
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Working& a, const Working& b) {
        if (a.group.meetingID.has_value() != b.group.meetingID.has_value())
            return a.group.meetingID.has_value();
        // A sort comparator must answer false for equal elements. There is at most one group
        // without an id, so this covers it being compared with itself.
        if (!a.group.meetingID)
            return false;
        return a.lastPosition > b.lastPosition;
    });
    std::vector<Group> result;
    for (Working& w : groups)
        result.push_back(std::move(w.group));
    return result;
}

void ActionItemsCanvasView::toggleShowAll()
{
    m_showAllItems = !m_showAllItems;
    rebuildList();
}

// Callers use this rather than rebuildListPass(), so that each pass is timed under a label with
// the item count and the mode. m_items and the flags must be up to date before the call.
void ActionItemsCanvasView::rebuildList()
{
    const QString label = QStringLiteral("rebuildList(items=%1,showAll=%2)")
                              .arg(m_items.size())
                              .arg(m_showAllItems ? QStringLiteral("true") : QStringLiteral("false"));
    CrashReportingConfig::timeMainThread(QStringLiteral("hud.action_items"), label, 50,
                                         [this] { rebuildListPass(); });
}

void ActionItemsCanvasView::rebuildListPass()
{
    // Counts over all of m_items, including rows behind the expander, since both send buttons act
    // on those too. Sending to the callout also needs an active meeting; composing a message does
    // not.
    const auto open =
        std::count_if(m_items.begin(), m_items.end(), [](const ActionItem& i) { return !i.done; });
    m_sendAllBtn->setEnabled(open > 0 && m_meetingActiveForCallouts);
    m_sendOpenBtn->setEnabled(open > 0);

    // Take every view out of the stack; kept rows go back in place, headers are made anew.
    while (QLayoutItem* layoutItem = m_listStack->takeAt(0))
        delete layoutItem;
    for (QWidget* header : m_sectionHeaderViews)
        delete header;
    m_sectionHeaderViews.clear();
    // The pointer may be null when the last pass needed no expander, and deleting null does
    // nothing.
    delete m_expanderRow.data();

    if (m_items.empty()) {
        // Deleting a row also deletes its child widgets, so the whole map is cleared right after
        // and no stale pointers remain in it.
        for (const RowRefs& refs : std::as_const(m_rowRefs))
            delete refs.row;
        m_rowRefs.clear();
        // Consecutive passes over an empty list reuse the placeholder; the first pass that has
        // items deletes it.
        if (!m_emptyPlaceholder) {
            m_emptyPlaceholder = new QLabel(QStringLiteral(
                "Nothing yet. Type a follow-up above, or let the AI add them as it hears commitments"));
            m_emptyPlaceholder->setWordWrap(true);
            m_emptyPlaceholder->setStyleSheet(
                QStringLiteral("color: %1; font-size: 11px;").arg(BrandPalette::brandGray().name()));
        }
        m_listStack->addWidget(m_emptyPlaceholder);
        return;
    }
    delete m_emptyPlaceholder.data();

    const std::vector<Group> groups = groupedItems(m_items);
    QSet<QUuid> visible;
    // The budget is spent in display order, group by group, so a collapsed list shows its top
    // rows. With 14 items the first 10 ids become visible and hidden is 4; with all shown, the
    // budget equals the item count and hidden is 0. Both the set and m_rowRefs are keyed by id, so
    // the ids have to be distinct.
    int budget = m_showAllItems ? int(m_items.size()) : collapsedLimit;
    for (const Group& group : groups)
        for (const ActionItem& item : group.items)
            if (budget-- > 0)
                visible.insert(item.id);
    const int hidden = int(m_items.size()) - int(visible.size());
    // Rows that left the visible set go first, so the loop below finds in m_rowRefs only rows it
    // will place. erase() returns the next position, which is why the iterator advances only in
    // the other branch.
    for (auto it = m_rowRefs.begin(); it != m_rowRefs.end();) {
        if (!visible.contains(it.key())) {
            delete it->row;
            it = m_rowRefs.erase(it);
        } else {
            ++it;
        }
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        // A group wholly beyond the budget gets no header either. The first group always has a
        // visible item, because the list is not empty here and the budget starts at 1 or more.
        if (std::none_of(group.items.begin(), group.items.end(),
                         [&](const ActionItem& i) { return visible.contains(i.id); }))
            continue;
        // The count is the size of the whole group, not of its visible part: a first group of 12
        // items shows 12 above 10 rows while collapsed.
        QWidget* header = makeSectionHeader(group.title, int(group.items.size()), g == 0);
        m_sectionHeaderViews.push_back(header);
        m_listStack->addWidget(header);
        for (const ActionItem& item : group.items) {
            if (!visible.contains(item.id))
                continue;
            // An existing row is updated in place instead of being made anew, so focus and an open
            // edit survive a rebuild triggered by another writer.
            auto it = m_rowRefs.find(item.id);
            if (it == m_rowRefs.end())
                it = m_rowRefs.insert(item.id, makeRow(item));
            else
                updateRow(*it, item);
            m_listStack->addWidget(it->row);
        }
    }
    // With everything shown hidden is 0, so the flag itself keeps this row in the list as the way
    // back to the collapsed state.
    if (hidden >= 1 || m_showAllItems) {
        const QString title =
            m_showAllItems ? QStringLiteral("Show fewer")
                           : QStringLiteral("Show %1 older item%2").arg(hidden).arg(hidden == 1 ? "" : "s");
        m_expanderRow = new QWidget;
        auto* layout = new QHBoxLayout(m_expanderRow);
        layout->setContentsMargins(0, 4, 0, 0);
        m_expanderButton = new QPushButton(title);
        m_expanderButton->setFlat(true);
        m_expanderButton->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; font-weight: 600; font-size: 10px;"
                           " border: none; text-align: left; }")
                .arg(BrandPalette::brandGray().name()));
        connect(m_expanderButton, &QPushButton::clicked, this, &ActionItemsCanvasView::toggleShowAll);
        layout->addWidget(m_expanderButton);
        layout->addStretch(1);
        m_listStack->addWidget(m_expanderRow);
    }
}

QWidget* ActionItemsCanvasView::makeSectionHeader(const QString& title, int count, bool isFirst)
{
    auto* header = new QWidget;
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, isFirst ? 0 : 6, 0, 2);
    layout->setSpacing(6);
    auto* name = new QLabel(title);
    // Titles come from meeting data, so the label must not interpret them as rich text. Tooltips
    // have no such format setting and detect markup on their own, hence the escaping there.
    name->setTextFormat(Qt::PlainText);
    name->setToolTip(platform::text::escapedIfMarkup(title));
    name->setStyleSheet(QStringLiteral("color: %1; font-weight: 600; font-size: 10px;")
                            .arg(BrandPalette::brandGray().name()));
    auto* number = new QLabel(QString::number(count));
    // The name sets the number apart from the title label, which has the same widget type.
    number->setObjectName(QStringLiteral("count"));
    number->setStyleSheet(QStringLiteral("color: rgba(139,148,158,0.65); font-size: 10px;"));
    layout->addWidget(name);
    layout->addWidget(number);
    layout->addStretch(1);
    return header;
}

// Builds the widgets and connections of a row; text, font, colours and button state are left to
// updateRow(), so new and reused rows go through the same code.
ActionItemsCanvasView::RowRefs ActionItemsCanvasView::makeRow(const ActionItem& item)
{
    RowRefs refs;
    refs.row = new QWidget;
    refs.row->setObjectName(item.id.toString(QUuid::WithoutBraces).toUpper());
    auto* layout = new QHBoxLayout(refs.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // The handlers capture the id and not the item: the reference ends with this call, and the
    // item may have changed by the time of a click, so they look it up again.
    const QUuid id = item.id;
    refs.toggle = new QCheckBox;
    // clicked is emitted for user clicks and not for setChecked(), so updateRow() can set the box
    // without setting off rowToggled(). With toggled, a reload would write back to the store.
    connect(refs.toggle, &QCheckBox::clicked, this, [this, id](bool on) { rowToggled(id, on); });
    layout->addWidget(refs.toggle, 0, Qt::AlignTop);
    // The badge is decided once, when the row is made, and updateRow() does not revisit it. This
    // assumes an item's source stays the same for the life of its id.
    if (item.source == ActionItemSource::autoDetected) {
        refs.badge = new QLabel(QStringLiteral("auto"));
        refs.badge->setToolTip(QStringLiteral(
            "Auto-detected from the live transcript. Click \u2715 to dismiss if this isn't right."));
        refs.badge->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; font-size: 9px;")
                                      .arg(BrandPalette::brandAmber().name()));
        layout->addWidget(refs.badge, 0, Qt::AlignTop);
    }
    refs.label = new EditableLabel(item.text);
    // onCommit is a plain callback, not a Qt connection that ends with its receiver, so the
    // guarded pointer covers a commit that comes after the view is gone.
    QPointer<ActionItemsCanvasView> self(this);
    refs.label->onCommit = [self, id](const QString& text) {
        if (self)
            self->commitEdit(id, text);
    };
    layout->addWidget(refs.label, 1);
    refs.calloutBtn = new QToolButton;
    refs.calloutBtn->setText(QStringLiteral("\u2192 Callout"));
    refs.calloutBtn->setStyleSheet(smallButtonStyle() + QStringLiteral("QToolButton { font-size: 10px; }"));
    connect(refs.calloutBtn, &QToolButton::clicked, this, [this, id] { rowToCallout(id); });
    refs.deleteBtn = new QToolButton;
    refs.deleteBtn->setText(QStringLiteral("\u2715"));
    refs.deleteBtn->setToolTip(QStringLiteral("Remove this item"));
    refs.deleteBtn->setStyleSheet(smallButtonStyle() + QStringLiteral("QToolButton { font-size: 11px; }"));
    connect(refs.deleteBtn, &QToolButton::clicked, this, [this, id] { rowDeleted(id); });
    layout->addWidget(refs.calloutBtn, 0, Qt::AlignTop);
    layout->addWidget(refs.deleteBtn, 0, Qt::AlignTop);
    // The menu is offered on the label as well as on the row around it. The position in the signal
    // is relative to the widget that sent it, so that widget is passed along for the conversion to
    // screen coordinates.
    for (QWidget* target : {refs.row, static_cast<QWidget*>(refs.label->label())}) {
        target->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(target, &QWidget::customContextMenuRequested, this,
                [this, id, target](const QPoint& at) { showContextMenu(id, target, at); });
    }
    updateRow(refs, item);
    return refs;
}

// Brings a row in line with its item. Values are compared before they are set, so a rebuild in
// which nothing changed does not restyle or lay out the row again.
void ActionItemsCanvasView::updateRow(RowRefs& refs, const ActionItem& item)
{
    if (refs.toggle->isChecked() != item.done)
        refs.toggle->setChecked(item.done);
    // Leaves a label that is being edited alone, or a reload would replace what the user is
    // typing. The checkbox above still follows the item; everything below waits for a later pass.
    if (refs.label->isEditing())
        return;
    QFont font = bodyFont();
    font.setStrikeOut(item.done);
    if (refs.label->label()->font() != font)
        refs.label->label()->setFont(font);
    refs.label->setText(item.text);
    const QString style =
        QStringLiteral("color: %1;")
            .arg(item.done ? BrandPalette::brandGray().name() : BrandPalette::brandWhite().name());
    if (refs.label->label()->styleSheet() != style)
        refs.label->label()->setStyleSheet(style);
    // A done item cannot be promoted even during a meeting, while the tooltip below depends on the
    // meeting alone.
    const bool enabled = !item.done && m_meetingActiveForCallouts;
    if (refs.calloutBtn->isEnabled() != enabled)
        refs.calloutBtn->setEnabled(enabled);
    const QString tip = m_meetingActiveForCallouts ? calloutActiveTip : calloutInactiveTip;
    if (refs.calloutBtn->toolTip() != tip)
        refs.calloutBtn->setToolTip(tip);
}

void ActionItemsCanvasView::showContextMenu(const QUuid& id, QWidget* from, const QPoint& at)
{
    QMenu menu(this);
    const QString uuid = id.toString(QUuid::WithoutBraces).toUpper();
    QAction* sendTo = menu.addAction(QStringLiteral("Send to\u2026"));
    // The id travels in the action and is read back after exec(), which runs its own event loop. A
    // rebuild in that time can delete the row, and with it the connection that holds the id this
    // parameter refers to.
    sendTo->setData(uuid);
    sendTo->setToolTip(QStringLiteral(
        "Compose a message with this item. Routes via Settings \u2192 Calendar \u2192 Send wrap-ups via."));
    QAction* copy = menu.addAction(QStringLiteral("Copy text"));
    copy->setData(uuid);
    QAction* chosen = menu.exec(from->mapToGlobal(at));
    // Closing the menu without a choice returns null.
    if (!chosen)
        return;
    const QUuid chosenID = QUuid::fromString(chosen->data().toString());
    if (chosenID.isNull())
        return;
    if (chosen == sendTo)
        rowSendTo(chosenID);
    else if (chosen == copy)
        rowCopyText(chosenID);
}

// Searches the visible items, not the whole store, and returns a copy. Handlers stop when the id
// is gone, and the copy keeps the old values for feedback after m_items has been replaced.
std::optional<ActionItem> ActionItemsCanvasView::find(const QUuid& id) const
{
    const auto it =
        std::find_if(m_items.begin(), m_items.end(), [&](const ActionItem& i) { return i.id == id; });
    return it == m_items.end() ? std::nullopt : std::optional<ActionItem>(*it);
}

// Applies change to the item in the freshly loaded list, not to the copy in m_items, so edits by
// another writer are kept. If the id is no longer stored, nothing is saved, but m_items still
// takes over the loaded list. Callers have to call rebuildList() afterwards.
void ActionItemsCanvasView::changeStored(const QUuid& id, const std::function<void(ActionItem&)>& change)
{
    const std::vector<ActionItem> stored = m_store.mutate([&](std::vector<ActionItem>& list) {
        const auto it =
            std::find_if(list.begin(), list.end(), [&](const ActionItem& i) { return i.id == id; });
        if (it == list.end())
            return false;
        change(*it);
        return true;
    });
    m_items = ActionItemStore::visible(stored, QDateTime::currentDateTimeUtc(),
                                       MeetingPreference::actionItemArchiveWindowSeconds());
}

void ActionItemsCanvasView::rowToggled(const QUuid& id, bool on)
{
    const std::optional<ActionItem> item = find(id);
    if (!item)
        return;
    changeStored(id, [on](ActionItem& stored) {
        stored.done = on;
        // done and doneAt change together. An item just ticked stays visible until the archive
        // window has passed since this time, and unticking clears the time, so a later tick starts
        // the window afresh.
        stored.doneAt = on ? std::optional<QDateTime>(QDateTime::currentDateTimeUtc()) : std::nullopt;
    });
    // Only ticking an auto-detected item counts as accepting it; unticking records nothing and
    // takes nothing back.
    if (item->source == ActionItemSource::autoDetected && on) {
        FeatureCounterStore::shared().increment(FeatureCounter::actionItemsAutoCompleted, 1);
        recordFeedback(*item, FeedbackEventType::accepted, item->text);
    }
    rebuildList();
}

void ActionItemsCanvasView::rowDeleted(const QUuid& id)
{
    const std::optional<ActionItem> item = find(id);
    if (!item)
        return;
    const std::vector<ActionItem> stored = m_store.mutate([&](std::vector<ActionItem>& list) {
        const auto before = list.size();
        list.erase(std::remove_if(list.begin(), list.end(), [&](const ActionItem& i) { return i.id == id; }),
                   list.end());
        // False when the item was already gone from the stored list, which spares a write and a
        // notification that would change nothing.
        return list.size() != before;
    });
    m_items = ActionItemStore::visible(stored, QDateTime::currentDateTimeUtc(),
                                       MeetingPreference::actionItemArchiveWindowSeconds());
    // Removing an auto-detected item counts as a dismissal. Its text is used only for the context
    // hash here, and no artifact is passed, so it does not become an example.
    if (item->source == ActionItemSource::autoDetected) {
        FeatureCounterStore::shared().increment(FeatureCounter::actionItemsAutoDismissed, 1);
        FeedbackStore::record(FeatureMetric::actionItemsAuto, item->promptVersion.value_or(QString()),
                              FeedbackEventType::dismissed, FeedbackStore::hashContext(item->text));
    }
    rebuildList();
}

void ActionItemsCanvasView::rowToCallout(const QUuid& id)
{
    const std::optional<ActionItem> item = find(id);
    if (!item)
        return;
    // The slot is read at the time of the click and used for both the promotion and the log line,
    // so the two agree.
    const QString slot = CalloutCommands::activeSlotID();
    CalloutState::shared().promoteText(item->text, slot);
    logger.notice(
        QStringLiteral("promoted item %1 to slot %2").arg(id.toString(QUuid::WithoutBraces).toUpper(), slot));
    // Promoting an auto-detected item counts as accepting it, as ticking it does, but the item
    // stays open in the list.
    if (item->source == ActionItemSource::autoDetected)
        recordFeedback(*item, FeedbackEventType::accepted, item->text);
}

void ActionItemsCanvasView::sendAllToCallout()
{
    QStringList lines;
    // Goes through all open items, also those the collapsed list does not show. Items A and B
    // become two lines, each starting with a bullet. Unlike rowToCallout(), this records no
    // feedback.
    for (const ActionItem& item : m_items)
        if (!item.done)
            lines << QStringLiteral("\u2022 ") + item.text;
    if (lines.isEmpty())
        return;
    const QString slot = CalloutCommands::activeSlotID();
    CalloutState::shared().promoteText(lines.join('\n'), slot);
    logger.notice(QStringLiteral("promoted all %1 open items to slot %2").arg(lines.size()).arg(slot));
}

void ActionItemsCanvasView::sendOpenItems()
{
    std::vector<ActionItem> open;
    for (const ActionItem& item : m_items)
        if (!item.done)
            open.push_back(item);
    if (open.empty())
        return;
    // The source of the last meeting may be unset, in which case the items are sent without one.
    const auto& last = ActionItemsEnvironment::lastActiveMeeting();
    const bool handedOff = ActionItemSender::send(open, last ? last() : std::nullopt);
    logger.notice(QStringLiteral("composed send for %1 open items (method=%2)")
                      .arg(open.size())
                      .arg(MeetingPreference::rawValue(MeetingPreference::wrapUpComposeMethod())));
    // The result says only whether something took the draft. Nothing is marked done or removed
    // either way, so the user can try again.
    if (!handedOff)
        showSendFailure();
}

void ActionItemsCanvasView::showSendFailure()
{
    const MeetingPreference::WrapUpComposeMethod method = MeetingPreference::wrapUpComposeMethod();
    logger.error(QStringLiteral("send failed: nothing took the draft (method=%1)")
                     .arg(MeetingPreference::rawValue(method)));
    QString text;
    // Stays empty for the clipboard method. It is set on the box in every case, so a hint from an
    // earlier failure with another method is cleared.
    QString hint;
    switch (method) {
    case MeetingPreference::WrapUpComposeMethod::mailto:
        text = QStringLiteral("Couldn't open your mail app.");
        hint = QStringLiteral("Switch Settings → Calendar → 'Send wrap-ups via' to clipboard if this keeps "
                              "happening.");
        break;
    case MeetingPreference::WrapUpComposeMethod::outlookWeb:
        text = QStringLiteral("Couldn't open Outlook on the web.");
        hint = QStringLiteral("Switch to clipboard in Settings if this keeps happening.");
        break;
    case MeetingPreference::WrapUpComposeMethod::clipboard:
        text = QStringLiteral("Couldn't copy the action items to the clipboard.");
        break;
    }
    // One notice at a time, refreshed when the next send fails too; the list stays usable.
    if (!m_sendFailure) {
        m_sendFailure = new QMessageBox(QMessageBox::Warning, QStringLiteral("Send action items"), text,
                                        QMessageBox::Ok, this);
        m_sendFailure->setObjectName(QStringLiteral("actionItemsSendFailed"));
        // Closing the box deletes it. The test above relies on m_sendFailure being null from then
        // on, so that the next failure makes a new box.
        m_sendFailure->setAttribute(Qt::WA_DeleteOnClose);
        m_sendFailure->setModal(false);
        m_sendFailure->setTextFormat(Qt::PlainText);
    }
    m_sendFailure->setText(text);
    m_sendFailure->setInformativeText(hint);
    platform::panels::FrontWindow::present(m_sendFailure);
}

void ActionItemsCanvasView::rowSendTo(const QUuid& id)
{
    const std::optional<ActionItem> item = find(id);
    if (!item)
        return;
    const auto& last = ActionItemsEnvironment::lastActiveMeeting();
    // Sends this one item whether it is done or not, unlike sendOpenItems(), which filters.
    const bool handedOff = ActionItemSender::send({*item}, last ? last() : std::nullopt);
    logger.notice(
        QStringLiteral("composed single-item send (id=%1)").arg(id.toString(QUuid::WithoutBraces).toUpper()));
    if (!handedOff)
        showSendFailure();
}

void ActionItemsCanvasView::rowCopyText(const QUuid& id)
{
    const std::optional<ActionItem> item = find(id);
    if (!item)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(item->text);
    // The log line names the item by its id and leaves the text out.
    logger.notice(
        QStringLiteral("copied item text (id=%1)").arg(id.toString(QUuid::WithoutBraces).toUpper()));
}

void ActionItemsCanvasView::commitEdit(const QUuid& id, const QString& text)
{
    const std::optional<ActionItem> item = find(id);
    if (!item)
        return;
    // item is the copy from before the edit, so its text is the old side of the diff: changing
    // "Call Ann" to "Call Ann Monday" records both. The edited event carries no artifact, so the
    // text is recorded as a correction alone.
    if (item->source == ActionItemSource::autoDetected) {
        FeatureCounterStore::shared().increment(FeatureCounter::actionItemsAutoEdited, 1);
        recordFeedback(*item, FeedbackEventType::edited, item->text,
                       FeedbackEvent::EditDiff{item->text, text});
    }
    changeStored(id, [&](ActionItem& stored) { stored.text = text; });
    // changeStored() has updated only m_items; this pass brings the new text to the row.
    rebuildList();
}
