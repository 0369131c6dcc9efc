#pragma once

#include "HUDWidgetKit.h"
#include "QuestionQueueStore.h"
#include "core/NotificationCenter.h"

#include <QWidget>
#include <optional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

// The question list: title bar, an input that adds a question on Return, and numbered rows with
// a tick box and a remove button. The body of the Cockpit card and of the summoned window; every
// view of one list follows the stored list.
class QuestionQueueCanvasView : public QWidget
{
    Q_OBJECT
public:
    static inline const QString emptyText =
        QStringLiteral("No questions yet — type one above and press Return.");

    explicit QuestionQueueCanvasView(const QString& widgetID, QWidget* parent = nullptr);

    void applyWidgetConfig(const WidgetInfo& widget);
    void reloadItems();

    // The actions; an index that is no longer valid is ignored.
    void addQuestion();
    void rowToggled(int index, bool on);
    void rowDeleted(int index);

    const QString& widgetID() const { return m_widgetID; }
    const std::vector<QuestionQueueItem>& items() const { return m_items; }
    HUDDragHandle* dragHandle() const { return m_dragHandle; }
    HUDInputField* inputField() const { return m_inputField; }
    QVBoxLayout* listStack() const { return m_listStack; }
    const std::optional<WidgetInfo>& lastWidget() const { return m_lastWidget; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildList();
    // The list keeps its first row whole in view: at large type a card made short gives it that
    // much rather than a sliver under a cramped scroll bar.
    void keepFirstRowInView();
    QWidget* makeRow(int index, const QuestionQueueItem& item, const QFont& bodyFont);

    QString m_widgetID;
    std::vector<QuestionQueueItem> m_items;
    HUDDragHandle* m_dragHandle;
    HUDInputField* m_inputField;
    QScrollArea* m_listScroll;
    QVBoxLayout* m_listStack;
    platform::ObserverToken m_changeObserver;
    std::optional<WidgetInfo> m_lastWidget;
};
