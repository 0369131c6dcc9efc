#pragma once

#include <QWidget>
#include <vector>

// Wraps its chips into rows (6 between chips, 4 between rows, rows from the top) and tells the
// height it needs for a width from the chips' own sizes, without a layout pass.
class ChipFlowView : public QWidget
{
    Q_OBJECT
public:
    explicit ChipFlowView(QWidget* parent = nullptr);

    void setChips(const std::vector<QWidget*>& chips);
    std::vector<QWidget*> chips() const { return m_chips; }
    double measureHeight(double width) const;

    static constexpr double chipGap = 6;
    static constexpr double rowGap = 4;
    static constexpr double minimumChipHeight = 22;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutChips();
    QSizeF chipSize(const QWidget* chip, double width) const;

    std::vector<QWidget*> m_chips;
};
