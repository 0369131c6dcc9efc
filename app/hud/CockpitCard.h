#pragma once

#include "CockpitCardKind.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QSplitter;
class QToolButton;
class QVBoxLayout;

// One docked widget in the Cockpit: a rounded tile with a 22-point header (title, collapse
// chevron, ×) above the widget's own view.
class CockpitCard : public QWidget
{
    Q_OBJECT
public:
    CockpitCard(const QString& title, QWidget* body, QWidget* parent = nullptr);

    void setBody(QWidget* body);
    QWidget* body() const { return m_body; }
    void setTitle(const QString& title);
    QString title() const;

    std::function<void()> onClose;
    std::optional<CockpitCardKind> kind;
    bool collapsed() const { return m_collapsed; }
    void applyCollapsed(bool collapsed);

    QToolButton* closeButton() const { return m_closeButton; }
    QToolButton* collapseButton() const { return m_collapseButton; }

    static constexpr int headerHeight = 22;
    // "Move up", "Move to top", "Move down", "Move to bottom" as the card's place allows; none
    // outside a stack or for a lone card.
    QMenu* buildReorderMenu();
    void moveUpClicked() { moveBy(-1); }
    void moveDownClicked() { moveBy(1); }
    void moveToTopClicked();
    void moveToBottomClicked();

signals:
    void collapsedChanged();
    // Asks the Cockpit to move the card to this index of its stack.
    void moveRequested(int toIndex);

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void collapseClicked();
    void moveBy(int delta);
    QSplitter* stack() const;

    QLabel* m_titleLabel;
    QToolButton* m_closeButton;
    QToolButton* m_collapseButton;
    QVBoxLayout* m_layout;
    QPointer<QWidget> m_body;
    bool m_collapsed = false;
};
