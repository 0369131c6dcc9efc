#include "FlowRow.h"

#include <QWidget>
#include <algorithm>

FlowRow::FlowRow(int spacing, QWidget* parent) : QLayout(parent)
{
    setSpacing(spacing);
    setContentsMargins(0, 0, 0, 0);
}

FlowRow::~FlowRow()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowRow::addSeparator(QWidget* widget)
{
    addWidget(widget);
    m_separator.back() = true;
}

void FlowRow::addItem(QLayoutItem* item)
{
    m_items.append(item);
    m_separator.append(false);
}

QLayoutItem* FlowRow::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items[index] : nullptr;
}

QLayoutItem* FlowRow::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    m_separator.removeAt(index);
    return m_items.takeAt(index);
}

int FlowRow::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    return arrange(QRect(0, 0, width, 0), false) + m.top() + m.bottom();
}

QSize FlowRow::minimumSize() const
{
    // As narrow as the widest item; the height follows the width through heightForWidth.
    QSize size;
    for (QLayoutItem* item : m_items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowRow::setSeparatorsShown(bool shown)
{
    if (shown == m_separatorsShown)
        return;
    m_separatorsShown = shown;
    invalidate();
}

int FlowRow::lineWidth(bool separators) const
{
    int width = 0;
    for (qsizetype i = 0; i < m_items.size(); ++i)
        if (!m_items[i]->isEmpty() && (separators || !m_separator[i]))
            width += (width > 0 ? spacing() : 0) + m_items[i]->sizeHint().width();
    const QMargins m = contentsMargins();
    return width + m.left() + m.right();
}

QSize FlowRow::sizeHint() const
{
    int height = 0;
    for (qsizetype i = 0; i < m_items.size(); ++i)
        if (!m_items[i]->isEmpty())
            height = std::max(height, m_items[i]->sizeHint().height());
    const QMargins m = contentsMargins();
    return QSize(lineWidth(m_separatorsShown), height + m.top() + m.bottom());
}

void FlowRow::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect.marginsRemoved(contentsMargins()), true);
}

// Lays the items out in lines within rect's width; the height used.
int FlowRow::arrange(const QRect& rect, bool apply) const
{
    // Lines of item indexes, then each line centred vertically on its tallest item.
    QList<QList<qsizetype>> lines(1);
    int x = 0;
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items[i]->isEmpty())
            continue;
        if (m_separator[i] && !m_separatorsShown) {
            if (apply)
                m_items[i]->setGeometry(QRect(rect.topLeft(), QSize(0, 0)));
            continue;
        }
        const int w = m_items[i]->sizeHint().width();
        // Lines break only before a separator, when it and the item after it do not fit.
        if (m_separator[i] && !lines.back().isEmpty()) {
            const int groupWidth =
                w + (i + 1 < m_items.size() ? spacing() + m_items[i + 1]->sizeHint().width() : 0);
            if (x + spacing() + groupWidth > rect.width()) {
                lines.append(QList<qsizetype>());
                x = 0;
            }
        }
        if (lines.back().isEmpty() && m_separator[i]) {
            if (apply)
                m_items[i]->setGeometry(QRect(rect.topLeft(), QSize(0, 0)));
            continue;
        }
        x += (lines.back().isEmpty() ? 0 : spacing()) + w;
        lines.back().append(i);
    }
    int y = 0;
    for (const auto& line : lines) {
        int height = 0;
        for (qsizetype i : line)
            height = std::max(height, m_items[i]->sizeHint().height());
        int left = 0;
        for (qsizetype i : line) {
            const QSize hint = m_items[i]->sizeHint();
            if (apply)
                m_items[i]->setGeometry(QRect(rect.x() + left, rect.y() + y + (height - hint.height()) / 2,
                                              std::min(hint.width(), rect.width()), hint.height()));
            left += hint.width() + spacing();
        }
        y += height + (height > 0 ? spacing() : 0);
    }
    return std::max(0, y - spacing());
}
