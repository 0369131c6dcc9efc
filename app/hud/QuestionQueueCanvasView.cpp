#include "QuestionQueueCanvasView.h"

#include "BrandPalette.h"

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

QuestionQueueCanvasView::QuestionQueueCanvasView(const QString& widgetID, QWidget* parent)
    : QWidget(parent), m_widgetID(widgetID),
      m_dragHandle(new HUDDragHandle(QStringLiteral("Question Queue"))), m_inputField(new HUDInputField),
      m_listScroll(new QScrollArea), m_listStack(new QVBoxLayout)
{
    applyHUDChrome(this, 12);
    m_inputField->setPlaceholderText(QStringLiteral("Type a question, press Return to add"));
    m_inputField->setFont(hudSystemFont(12));
    connect(m_inputField, &QLineEdit::returnPressed, this, &QuestionQueueCanvasView::addQuestion);

    m_listStack->setSpacing(4);
    m_listStack->setContentsMargins(0, 8, 0, 8);
    m_listStack->setAlignment(Qt::AlignTop);
    auto* document = new QWidget;
    auto* documentLayout = new QVBoxLayout(document);
    documentLayout->setContentsMargins(12, 0, 12, 0);
    documentLayout->addLayout(m_listStack);
    documentLayout->addStretch(1);
    document->setAutoFillBackground(false);
    m_listScroll->setWidget(document);
    m_listScroll->setWidgetResizable(true);
    m_listScroll->setFrameShape(QFrame::NoFrame);
    m_listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_listScroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_listScroll->viewport()->setAutoFillBackground(false);

    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(8);
    outer->setContentsMargins(12, 8, 12, 12);
    outer->addWidget(m_dragHandle);
    outer->addWidget(m_inputField);
    outer->addWidget(m_listScroll, 1);

    m_items = QuestionQueueStore::load(m_widgetID);
    rebuildList();
    m_changeObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonQuestionQueueChanged, [this](const platform::Notification& notification) {
            const QVariant id = notification.userInfo.value(QStringLiteral("widgetID"));
            if (id.typeId() == QMetaType::QString && id.toString() == m_widgetID)
                reloadItems();
        });
}

void QuestionQueueCanvasView::applyWidgetConfig(const WidgetInfo& widget)
{
    m_lastWidget = widget;
    setHUDChromeColor(this, hudBackgroundColor(widget).value_or(BrandPalette::brandCard()));
    m_dragHandle->applyConfig(widget);
    m_inputField->setFont(hudFont(widget, 12, QFont::Normal, false));
    // Questions prepared in the configuration join the list the user keeps (the save reloads it).
    if (const std::optional<QString> questions = widget.configString(QStringLiteral("questions")))
        QuestionQueueStore::addConfiguredQuestions(m_widgetID, *questions);
    rebuildList();
}

void QuestionQueueCanvasView::reloadItems()
{
    m_items = QuestionQueueStore::load(m_widgetID);
    rebuildList();
}

void QuestionQueueCanvasView::rebuildList()
{
    while (QLayoutItem* item = m_listStack->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Later: the row may be the sender of the click being handled.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const QFont bodyFont =
        m_lastWidget ? hudFont(*m_lastWidget, 12, QFont::Normal, false) : hudSystemFont(12);
    const QFont noteFont =
        m_lastWidget ? hudFont(*m_lastWidget, 11, QFont::Normal, false) : hudSystemFont(11);
    for (int index = 0; index < int(m_items.size()); ++index)
        m_listStack->addWidget(makeRow(index, m_items[size_t(index)], bodyFont));
    if (m_items.empty()) {
        auto* label = new QLabel(emptyText);
        label->setObjectName(QStringLiteral("emptyLabel"));
        label->setFont(noteFont);
        label->setWordWrap(true);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, BrandPalette::brandGray());
        label->setPalette(palette);
        m_listStack->addWidget(label);
    }
    keepFirstRowInView();
}

void QuestionQueueCanvasView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    keepFirstRowInView();
}

void QuestionQueueCanvasView::keepFirstRowInView()
{
    if (width() <= 0)
        return;
    // The list's width: the card's without its margins, then the rows' without the document's.
    const QMargins card = layout()->contentsMargins();
    const QMargins document = m_listScroll->widget()->layout()->contentsMargins();
    const QMargins rows = m_listStack->contentsMargins();
    const int width = this->width() - card.left() - card.right() - document.left() - document.right();
    m_listScroll->setMinimumHeight(rowsHeight(m_listStack, width, m_listScroll, 1) + rows.top() +
                                   rows.bottom());
}

QWidget* QuestionQueueCanvasView::makeRow(int index, const QuestionQueueItem& item, const QFont& bodyFont)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("questionRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* check = new QCheckBox;
    check->setChecked(item.done);
    check->setProperty("tag", index);
    check->setFocusPolicy(Qt::NoFocus);
    // Only as wide as its box: a check box that grows pushes the question away from it.
    check->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(check, &QCheckBox::toggled, this, [this, index](bool on) { rowToggled(index, on); });
    layout->addWidget(check, 0, Qt::AlignTop);

    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("questionLabel"));
    const QString text = QString::number(index + 1) + QStringLiteral(". ") + item.text;
    label->setFont(bodyFont);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setMaximumWidth(360);
    QFont font = bodyFont;
    font.setStrikeOut(item.done);
    label->setFont(font);
    label->setText(text);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     item.done ? BrandPalette::brandGray() : BrandPalette::brandWhite());
    label->setPalette(palette);
    // No alignment here: an aligned label keeps its narrow size hint and wraps after every word;
    // stretched, it wraps at the row's width and its height follows the lines it needs.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    layout->addWidget(label, 1);
    // The free space lies between the question and its ✕ once the question reaches its widest.
    layout->addStretch(0);

    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("removeButton"));
    remove->setText(QStringLiteral("\u2715"));
    remove->setFont(hudSystemFont(11));
    remove->setAutoRaise(true);
    remove->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The kit's small buttons: the glyph in the text colour, no box of the desktop's button look.
    remove->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: %1;"
                                         " padding: 0 4px; }"
                                         "QToolButton:hover { color: %2; }")
                              .arg(BrandPalette::brandGray().name(), BrandPalette::brandWhite().name()));
    remove->setProperty("tag", index);
    remove->setToolTip(QStringLiteral("Remove this question"));
    remove->setFocusPolicy(Qt::NoFocus);
    connect(remove, &QToolButton::clicked, this, [this, index] { rowDeleted(index); });
    layout->addWidget(remove, 0, Qt::AlignTop);
    return row;
}

void QuestionQueueCanvasView::addQuestion()
{
    const QString text = m_inputField->text().trimmed();
    if (text.isEmpty())
        return;
    m_items.push_back({QUuid::createUuid(), text, false});
    m_inputField->clear();
    QuestionQueueStore::save(m_items, m_widgetID);
    rebuildList();
}

void QuestionQueueCanvasView::rowToggled(int index, bool on)
{
    if (index < 0 || index >= int(m_items.size()))
        return;
    m_items[size_t(index)].done = on;
    QuestionQueueStore::save(m_items, m_widgetID);
    rebuildList();
}

void QuestionQueueCanvasView::rowDeleted(int index)
{
    if (index < 0 || index >= int(m_items.size()))
        return;
    m_items.erase(m_items.begin() + index);
    QuestionQueueStore::save(m_items, m_widgetID);
    rebuildList();
}
