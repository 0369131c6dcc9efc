#pragma once

#include "CockpitCardKind.h"
#include "HUDPanel.h"
#include "core/NotificationCenter.h"

#include <QPointer>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class CockpitCard;
class QLabel;
class QToolButton;
class QVBoxLayout;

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

    CockpitWindow();
    ~CockpitWindow() override;

    void addOrReplaceSection(CockpitCardKind kind, const QString& title, QWidget* body,
                             std::function<void()> onClose);
    void removeSection(CockpitCardKind kind);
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

    static QRectF defaultFrame(const QRectF& visibleFrame);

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

private:
    void saveFrame();

    QWidget* m_header;
    QLabel* m_titleLabel;
    QToolButton* m_closeButton;
    QWidget* m_stack;
    QVBoxLayout* m_stackLayout;
    QWidget* m_emptyState;
    QLabel* m_emptyStateLabel;
    QVBoxLayout* m_emptyButtons;
    std::map<CockpitCardKind, CockpitCard*> m_sections;
    platform::ObserverToken m_opacityObserver;
};
