#include "MeetingAgendaCanvasView.h"

#include "BrandPalette.h"
#include "HUDWidgetKit.h"
#include "core/Logger.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("meeting-agenda-canvas"));
} // namespace

std::function<std::optional<AgendaEvent>()>& MeetingAgendaCanvasView::lastActiveMeeting()
{
    static std::function<std::optional<AgendaEvent>()> provider;
    return provider;
}

MeetingAgendaCanvasView::MeetingAgendaCanvasView(MeetingAgendaStore& store, QWidget* parent)
    : QWidget(parent), m_store(store)
{
    const QString gray = BrandPalette::brandGray().name();
    m_titleLabel =
        new QLabel(QStringLiteral("Type below to add items, or check off as you go. Items persist for this "
                                  "meeting only."));
    m_titleLabel->setWordWrap(true);
    m_inputField = new QLineEdit;
    m_inputField->setPlaceholderText(QStringLiteral("Type an agenda item, press Return"));
    connect(m_inputField, &QLineEdit::returnPressed, this, &MeetingAgendaCanvasView::addItem);

    m_listHost = new QWidget;
    m_listLayout = new QVBoxLayout(m_listHost);
    m_listLayout->setContentsMargins(4, 6, 4, 6);
    m_listLayout->setSpacing(4);
    auto* scroll = new QScrollArea;
    m_list = scroll;
    scroll->setWidget(m_listHost);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 12);
    outer->setSpacing(6);
    outer->addWidget(m_titleLabel);
    outer->addWidget(m_inputField);
    outer->addWidget(scroll, 1);
    applyFonts();

    m_eventID = draftID;
    reloadFromStore();

    auto& center = platform::NotificationCenter::defaultCenter();
    m_changeObserver =
        center.addObserver(kestrelonMeetingAgendaChanged, [this](const platform::Notification& n) {
            const QVariant changed = n.userInfo.value(QStringLiteral("eventID"));
            if (!m_eventID || changed.typeId() != QMetaType::QString || changed.toString() != *m_eventID)
                return;
            m_items = m_store.load(*m_eventID, std::nullopt);
            rebuildList();
        });
    m_meetingStateObserver = center.addObserver(QStringLiteral("kestrelonMeetingStateChanged"),
                                                [this](const platform::Notification&) {
                                                    const auto& provider = lastActiveMeeting();
                                                    bind(provider ? provider() : std::nullopt);
                                                });
}

MeetingAgendaCanvasView::~MeetingAgendaCanvasView() = default;

void MeetingAgendaCanvasView::bind(const std::optional<AgendaEvent>& event)
{
    m_event = event;
    const QString id = event ? event->id : draftID;
    const std::optional<QString> previous = m_eventID;
    m_eventID = id;
    if (previous == id)
        return;
    reloadFromStore();
}

void MeetingAgendaCanvasView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    keepTextWhole();
}

void MeetingAgendaCanvasView::keepTextWhole()
{
    const QLayout* outer = layout();
    if (!outer || width() <= 0)
        return;
    const QMargins margins = outer->contentsMargins();
    const int inner = width() - margins.left() - margins.right();
    // Measured in the fonts their style sheets give them.
    m_titleLabel->ensurePolished();
    m_titleLabel->setMinimumHeight(m_titleLabel->heightForWidth(inner));
    // Every row whole in view: the Cockpit's stack scrolls the card, and a list scrolling inside
    // it would leave a row cut under the input.
    const QMargins listMargins = m_listLayout->contentsMargins();
    const int rows = rowsHeight(m_listLayout, inner - listMargins.left() - listMargins.right(), m_list,
                                m_listLayout->count());
    m_list->setMinimumHeight(rows + listMargins.top() + listMargins.bottom());
}

void MeetingAgendaCanvasView::setFontScale(double scale)
{
    if (scale == m_fontScale)
        return;
    m_fontScale = scale;
    applyFonts();
    rebuildList();
}

QString MeetingAgendaCanvasView::fontSize(double points) const
{
    return QStringLiteral("font-size: %1pt;").arg(points * m_fontScale);
}

void MeetingAgendaCanvasView::applyFonts()
{
    m_titleLabel->setStyleSheet(
        QStringLiteral("color: %1; %2").arg(BrandPalette::brandGray().name(), fontSize(10)));
    m_inputField->setStyleSheet(
        QStringLiteral("QLineEdit { background: #1C2330; color: %1; border: 1.5px solid transparent;"
                       " border-radius: 8px; padding: 4px 6px; %2 }"
                       "QLineEdit:focus { border-color: #F5A623; }")
            .arg(BrandPalette::brandWhite().name(), fontSize(12)));
    keepTextWhole();
}

void MeetingAgendaCanvasView::reloadFromStore()
{
    m_items = m_eventID ? m_store.load(*m_eventID, m_event ? m_event->notes : std::nullopt)
                        : std::vector<MeetingAgendaItem>{};
    rebuildList();
}

void MeetingAgendaCanvasView::rebuildList()
{
    fillList();
    // The rows stand at the top, each as tall as its wrapped text (an aligned row would get only
    // the height its text has on one wide line).
    m_listLayout->addStretch(1);
    keepTextWhole();
}

void MeetingAgendaCanvasView::fillList()
{
    while (QLayoutItem* item = m_listLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QString gray = BrandPalette::brandGray().name();
    if (m_items.empty()) {
        auto* empty = new QLabel(QStringLiteral("Nothing yet. Add an item above to get started."));
        empty->setWordWrap(true);
        empty->setStyleSheet(QStringLiteral("color: %1; %2").arg(gray, fontSize(11)));
        m_listLayout->addWidget(empty);
        return;
    }
    for (size_t i = 0; i < m_items.size(); ++i) {
        const MeetingAgendaItem& item = m_items[i];
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* check = new QCheckBox;
        QFont itemFont = font();
        itemFont.setPointSizeF(12 * m_fontScale);
        setTickBoxFont(check, itemFont);
        check->setChecked(item.done);
        check->setProperty("tag", int(i));
        connect(check, &QCheckBox::clicked, this, [this, i] { toggleDone(int(i)); });
        auto* text = new QLabel(item.text);
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        text->setStyleSheet(
            item.done ? QStringLiteral("color: %1; %2 text-decoration: line-through;").arg(gray, fontSize(12))
                      : QStringLiteral("color: %1; %2").arg(BrandPalette::brandWhite().name(), fontSize(12)));
        auto* remove = new QToolButton;
        remove->setText(QStringLiteral("\u2715"));
        remove->setToolTip(QStringLiteral("Remove item"));
        remove->setAccessibleName(QStringLiteral("Delete item"));
        remove->setAutoRaise(true);
        remove->setFocusPolicy(Qt::NoFocus);
        remove->setProperty("tag", int(i));
        remove->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; }").arg(gray));
        QFont removeFont = remove->font();
        removeFont.setPointSizeF(removeFont.pointSizeF() * m_fontScale);
        remove->setFont(removeFont);
        connect(remove, &QToolButton::clicked, this, [this, i] { deleteItem(int(i)); });
        layout->addWidget(check);
        layout->addWidget(text, 1);
        layout->addWidget(remove);
        m_listLayout->addWidget(row);
    }
}

void MeetingAgendaCanvasView::saveIfBound()
{
    if (m_eventID)
        m_store.save(*m_eventID, m_items);
}

void MeetingAgendaCanvasView::addItem()
{
    const QString text = m_inputField->text().trimmed();
    if (text.isEmpty())
        return;
    // The item text is the user's: the log says only where it went.
    logger.notice(QStringLiteral("addItem · eventID=%1 length=%2")
                      .arg(m_eventID.value_or(QStringLiteral("nil")))
                      .arg(text.size()));
    m_items.push_back({QUuid::createUuid(), text, false, QDateTime::currentDateTimeUtc()});
    m_inputField->clear();
    saveIfBound();
    rebuildList();
}

void MeetingAgendaCanvasView::toggleDone(int index)
{
    if (index < 0 || size_t(index) >= m_items.size())
        return;
    m_items[size_t(index)].done = !m_items[size_t(index)].done;
    saveIfBound();
    rebuildList();
}

void MeetingAgendaCanvasView::deleteItem(int index)
{
    if (index < 0 || size_t(index) >= m_items.size())
        return;
    m_items.erase(m_items.begin() + index);
    saveIfBound();
    rebuildList();
}
