#pragma once

#include "ActionItem.h"
#include "HUDWidgetKit.h"
#include "WidgetModels.h"
#include "core/NotificationCenter.h"

#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class ActionItemStore;
class EditableLabel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The action-item list: a field to add an item, "Send All to Callout" and "Send open items…",
// and the items grouped by meeting, each row with a check box, its editable text, "→ Callout",
// "✕" and a context menu ("Send to…", "Copy text"). The body of the Cockpit card (embedded) and
// the content of the summoned window. Every change goes to the store as a change of the full
// stored list. Main thread.
class ActionItemsCanvasView : public QWidget
{
    Q_OBJECT
public:
    struct RowRefs
    {
        QWidget* row = nullptr;
        QCheckBox* toggle = nullptr;
        EditableLabel* label = nullptr;
        QToolButton* calloutBtn = nullptr;
        QToolButton* deleteBtn = nullptr;
        QLabel* badge = nullptr;
    };
    struct Group
    {
        std::optional<QString> meetingID;
        QString title;
        std::vector<ActionItem> items;
    };

    explicit ActionItemsCanvasView(ActionItemStore* store = nullptr, QWidget* parent = nullptr);
    ~ActionItemsCanvasView() override;

    void setEmbeddedInContainer(bool embedded);
    void applyWidgetConfig(const WidgetInfo& widget);
    void rebuildList();
    void addItem();
    void toggleShowAll();
    static std::vector<Group> groupedItems(const std::vector<ActionItem>& items);

    // Row and list actions, by the item's id.
    void rowToggled(const QUuid& id, bool on);
    void rowDeleted(const QUuid& id);
    void rowToCallout(const QUuid& id);
    void sendAllToCallout();
    void sendOpenItems();
    void rowSendTo(const QUuid& id);
    void rowCopyText(const QUuid& id);
    void commitEdit(const QUuid& id, const QString& text);

    std::function<void()> dismissKind;
    // The title bar; its close button shows once the summoned window gives it a close action.
    HUDDragHandle* dragHandle() const { return m_dragHandle; }
    QToolButton* closeButton() const { return m_dragHandle->closeButton(); }

    const std::vector<ActionItem>& items() const { return m_items; }
    const QHash<QUuid, RowRefs>& rowRefs() const { return m_rowRefs; }
    QLineEdit* inputField() const { return m_inputField; }
    QPushButton* sendAllButton() const { return m_sendAllBtn; }
    QPushButton* sendOpenButton() const { return m_sendOpenBtn; }
    QLabel* emptyPlaceholder() const { return m_emptyPlaceholder; }
    QPushButton* expanderButton() const { return m_expanderButton; }
    const std::vector<QWidget*>& sectionHeaderViews() const { return m_sectionHeaderViews; }
    QVBoxLayout* listStack() const { return m_listStack; }
    bool meetingActiveForCallouts() const { return m_meetingActiveForCallouts; }
    bool isEmbedded() const { return m_embedded; }

    static inline const QString calloutActiveTip =
        QStringLiteral("Push this item to your active Callout slot.");
    static inline const QString calloutInactiveTip = QStringLiteral(
        "Callouts overlay your video feed during meetings. Available once a meeting is in progress.");
    static inline const QString sendAllActiveTip =
        QStringLiteral("Push all unchecked items to your active Callout slot.");
    static inline const QString sendAllInactiveTip =
        QStringLiteral("Callouts overlay your video feed during meetings. This button enables once a meeting "
                       "is in progress.");

private:
    void showSendFailure();
    void reload();
    void rebuildListPass();
    RowRefs makeRow(const ActionItem& item);
    void updateRow(RowRefs& refs, const ActionItem& item);
    QWidget* makeSectionHeader(const QString& title, int count, bool isFirst);
    void showContextMenu(const QUuid& id, QWidget* from, const QPoint& at);
    std::optional<ActionItem> find(const QUuid& id) const;
    // Applies change to the stored item with this id, under the store's lock.
    void changeStored(const QUuid& id, const std::function<void(ActionItem&)>& change);
    void setMeetingActive(bool active);
    QFont bodyFont() const;

    ActionItemStore& m_store;
    std::vector<ActionItem> m_items;
    HUDDragHandle* m_dragHandle;
    QLabel* m_subtitle;
    HUDInputField* m_inputField;
    HUDPillButton* m_sendAllBtn;
    HUDPillButton* m_sendOpenBtn;
    QPointer<QMessageBox> m_sendFailure;
    QScrollArea* m_listScroll;
    QVBoxLayout* m_listStack;
    QVBoxLayout* m_outer;
    bool m_embedded = false;
    bool m_meetingActiveForCallouts = false;
    bool m_showAllItems = false;
    std::optional<WidgetInfo> m_lastWidget;
    QHash<QUuid, RowRefs> m_rowRefs;
    std::vector<QWidget*> m_sectionHeaderViews;
    QPointer<QLabel> m_emptyPlaceholder;
    QPointer<QWidget> m_expanderRow;
    QPointer<QPushButton> m_expanderButton;
    platform::ObserverToken m_changeObserver;
    platform::ObserverToken m_archiveWindowObserver;
    platform::ObserverToken m_meetingStateObserver;
};
