#pragma once

#include "CockpitCardKind.h"
#include "HUDPanel.h"
#include "core/NotificationCenter.h"

#include <QPointer>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QSplitter>

class CockpitCard;
class QLabel;
class QMenu;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
namespace platform::panels {
class ResizeGrip;
}

// The Cockpit's stack of cards, top to bottom. A divider cannot squeeze a card below its smallest
// height (28 collapsed, 120 compact, 180 tall); when the stack is resized the expanded cards
// share the room beyond their smallest heights in proportion to them.
class CockpitSplitView final : public QSplitter
{
    Q_OBJECT
public:
    static constexpr const char* autosaveName = "kestrelon.cockpit.split.v2";

    explicit CockpitSplitView(QWidget* parent = nullptr);

    static double smallestHeight(const QWidget* view);
    // The heights the rule gives cards of these smallest heights (collapsed ones marked) in
    // `height` points with dividers `thickness` thick.
    static std::vector<double> distribute(const std::vector<std::pair<double, bool>>& cards, double height,
                                          double thickness);
    std::vector<CockpitCard*> cards() const;
    // Applies the rule to the current cards and height.
    void resizeSubviews();
    // Keeps each card's smallest height as its minimum (after a collapse or a new card).
    void refreshMinimums();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // A card whose body comes to need more height (a larger font scale) gets it at once, not at
    // the next card added or collapsed.
    void childEvent(QChildEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The Cockpit panel: a header titled "kestrelon HUD", the docked cards stacked top to bottom, and
// an empty state with buttons that bring back cards the user closed.
class CockpitWindow : public HUDPanel
{
    Q_OBJECT
public:
    struct Restore
    {
        QString title;
        std::function<void()> action;
    };

    static constexpr const char* frameID = "hud_container";
    static constexpr QSizeF contentMinimum{300, 260};

    CockpitWindow();
    ~CockpitWindow() override;

    void addOrReplaceSection(CockpitCardKind kind, const QString& title, QWidget* body,
                             std::function<void()> onClose);
    void removeSection(CockpitCardKind kind);
    // Scrolls the stack so the card stands in view: whole where it fits, else from its top.
    void scrollToSection(CockpitCardKind kind);
    void refreshEmptyState();

    std::map<CockpitCardKind, Restore> dismissedRestores;
    const std::map<CockpitCardKind, CockpitCard*>& sections() const { return m_sections; }
    std::function<void()> onCloseButtonClicked;

    // Kinds in stack order, top first.
    std::vector<CockpitCardKind> orderedKinds() const;
    QLabel* emptyStateLabel() const { return m_emptyStateLabel; }
    std::vector<QToolButton*> restoreButtons() const;
    void restoreClicked(int tag);
    QToolButton* closeButton() const { return m_closeButton; }
    QToolButton* collapseButton() const { return m_collapseButton; }
    CockpitSplitView* sectionSplit() const { return m_split; }

    // Collapse to the title bar (top edge kept) and back to the height it had.
    bool collapsed() const { return m_collapsed; }
    double expandedHeight() const { return m_expandedHeight; }
    void applyCollapsed(bool collapsed, bool animated);
    void toggleCollapseClicked();
    // Once per window, after it first shows: the collapse state of the last session.
    void restoreCollapsedStateIfNeeded();
    bool didRestoreCollapsedState() const { return m_didRestoreCollapsedState; }

    // The header's menu: "Opacity" with the background opacities, the current one checked.
    QMenu* buildHeaderMenu();
    void showHeaderContextMenu(QPoint globalPosition);
    static void opacityMenuPicked(int tag);

    // Card order: moves a card in the stack and saves the order of kinds.
    void reorderSection(CockpitCard* card, int toIndex);
    void saveOrder();
    void reapplyPersistedOrder();

    static QRectF defaultFrame(const QRectF& visibleFrame);
    // Its cards scroll: to make room for other panels it may be as small as a stored frame may.
    QSize placementMinimum() const override;

    struct CardHeight
    {
        bool collapsed;
        bool compact;
    };
    static constexpr double dividerThickness = 6;
    // The height the cards need (at least the empty state's), capped at 85 % of the visible height.
    static double neededHeight(const std::vector<CardHeight>& cards, std::optional<double> visibleHeight);
    // Raises the minimum height to what the cards need and grows the window to it (bottom edge
    // kept); forced, it also shrinks, keeping the top edge.
    void applyOccupantBasedMinHeight(bool forceMatchNeeded);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void saveFrame();
    void persistCollapseState();
    void resizeAnimated(const QRectF& frame, bool animated);

    QWidget* m_header;
    QLabel* m_titleLabel;
    QToolButton* m_closeButton;
    QToolButton* m_collapseButton;
    CockpitSplitView* m_split;
    QScrollArea* m_stackScroll;
    QWidget* m_bodyArea;
    platform::panels::ResizeGrip* m_resizeGrip = nullptr;
    bool m_collapsed = false;
    double m_expandedHeight = 0;
    std::optional<QSize> m_savedContentMinSize;
    bool m_didRestoreCollapsedState = false;
    QWidget* m_emptyState;
    QLabel* m_emptyStateLabel;
    QVBoxLayout* m_emptyButtons;
    std::map<CockpitCardKind, CockpitCard*> m_sections;
    platform::ObserverToken m_opacityObserver;
};
