#include "MeetingAgendaCanvasView.h"

#include "BrandPalette.h"
#include "core/Logger.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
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
    m_titleLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 10pt;").arg(gray));
    m_inputField = new QLineEdit;
    m_inputField->setPlaceholderText(QStringLiteral("Type an agenda item, press Return"));
    m_inputField->setStyleSheet(
        QStringLiteral("QLineEdit { background: #1C2330; color: %1; border: 1.5px solid transparent;"
                       " border-radius: 8px; padding: 4px 6px; font-size: 12pt; }"
                       "QLineEdit:focus { border-color: #F5A623; }")
            .arg(BrandPalette::brandWhite().name()));
    connect(m_inputField, &QLineEdit::returnPressed, this, &MeetingAgendaCanvasView::addItem);

    m_listHost = new QWidget;
    m_listLayout = new QVBoxLayout(m_listHost);
    m_listLayout->setContentsMargins(4, 6, 4, 6);
    m_listLayout->setSpacing(4);
    m_listLayout->setAlignment(Qt::AlignTop);
    auto* scroll = new QScrollArea;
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

void MeetingAgendaCanvasView::reloadFromStore()
{
    m_items = m_eventID ? m_store.load(*m_eventID, m_event ? m_event->notes : std::nullopt)
                        : std::vector<MeetingAgendaItem>{};
    rebuildList();
}

void MeetingAgendaCanvasView::rebuildList()
{
    while (QLayoutItem* item = m_listLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QString gray = BrandPalette::brandGray().name();
    if (m_items.empty()) {
        auto* empty = new QLabel(QStringLiteral("Nothing yet. Add an item above to get started."));
        empty->setWordWrap(true);
        empty->setStyleSheet(QStringLiteral("color: %1; font-size: 11pt;").arg(gray));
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
        check->setChecked(item.done);
        check->setProperty("tag", int(i));
        connect(check, &QCheckBox::clicked, this, [this, i] { toggleDone(int(i)); });
        auto* text = new QLabel(item.text);
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        text->setStyleSheet(
            item.done ? QStringLiteral("color: %1; font-size: 12pt; text-decoration: line-through;").arg(gray)
                      : QStringLiteral("color: %1; font-size: 12pt;").arg(BrandPalette::brandWhite().name()));
        auto* remove = new QToolButton;
        remove->setText(QStringLiteral("\u2715"));
        remove->setToolTip(QStringLiteral("Remove item"));
        remove->setAccessibleName(QStringLiteral("Delete item"));
        remove->setAutoRaise(true);
        remove->setFocusPolicy(Qt::NoFocus);
        remove->setProperty("tag", int(i));
        remove->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; }").arg(gray));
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
