#include "ChipFlowView.h"

#include <algorithm>

ChipFlowView::ChipFlowView(QWidget* parent) : QWidget(parent) {}

void ChipFlowView::setChips(const std::vector<QWidget*>& chips)
{
    for (QWidget* chip : m_chips)
        chip->deleteLater();
    m_chips = chips;
    for (QWidget* chip : m_chips) {
        chip->setParent(this);
        chip->show();
    }
    layoutChips();
}

QSizeF ChipFlowView::chipSize(const QWidget* chip, double width) const
{
    const QSize hint = chip->sizeHint();
    return {std::min(width, std::max(1.0, double(hint.width()))),
            std::max(minimumChipHeight, double(hint.height()))};
}

double ChipFlowView::measureHeight(double width) const
{
    if (m_chips.empty() || width <= 0)
        return 0;
    int rows = 1;
    double x = 0;
    double tallest = minimumChipHeight;
    for (const QWidget* chip : m_chips) {
        const QSizeF size = chipSize(chip, width);
        if (x > 0 && x + size.width() > width) {
            ++rows;
            x = 0;
        }
        x += size.width() + chipGap;
        tallest = std::max(tallest, size.height());
    }
    return tallest * rows + rowGap * (rows - 1);
}

void ChipFlowView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutChips();
}

void ChipFlowView::layoutChips()
{
    const double width = this->width();
    if (width <= 0)
        return;
    // Top-left coordinates here: rows stack downward from the top edge, chips top-aligned.
    double x = 0;
    double rowTop = 0;
    double rowHeight = 0;
    for (QWidget* chip : m_chips) {
        const QSizeF size = chipSize(chip, width);
        if (x > 0 && x + size.width() > width) {
            rowTop += rowHeight + rowGap;
            x = 0;
            rowHeight = 0;
        }
        chip->setGeometry(QRectF(x, rowTop, size.width(), size.height()).toRect());
        x += size.width() + chipGap;
        rowHeight = std::max(rowHeight, size.height());
    }
}
