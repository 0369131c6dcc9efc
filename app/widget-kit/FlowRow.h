#pragma once

#include <QLayout>
#include <QList>

// A row of small items that wraps onto further lines when the width runs out, so large type
// never cuts an item at the window's edge. Lines break before separators only, and a separator
// that would start a line is left out.
class FlowRow : public QLayout
{
public:
    explicit FlowRow(int spacing, QWidget* parent = nullptr);
    ~FlowRow() override;

    void addSeparator(QWidget* widget);
    // Off: the separators are left out everywhere (a row kept to one line that is short of room).
    void setSeparatorsShown(bool shown);
    // The width of the whole row on one line, with or without its separators.
    int lineWidth(bool separators) const;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    QList<bool> m_separator;
    bool m_separatorsShown = true;
};
