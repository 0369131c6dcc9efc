#pragma once

#include "MeetingAgendaStore.h"
#include "core/NotificationCenter.h"

#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

// What the agenda card needs of a calendar event.
struct AgendaEvent
{
    QString id;
    std::optional<QString> notes;
};

// The body of the Cockpit's agenda card: the checklist of the meeting last attributed to a
// calendar event, or of the draft agenda while there is none. Main thread.
class MeetingAgendaCanvasView : public QWidget
{
    Q_OBJECT
public:
    static inline const QString draftID = QStringLiteral("draft");
    // The meeting the meeting monitor last attributed; none until that monitor exists.
    static std::function<std::optional<AgendaEvent>()>& lastActiveMeeting();

    explicit MeetingAgendaCanvasView(MeetingAgendaStore& store = MeetingAgendaStore::shared(),
                                     QWidget* parent = nullptr);
    ~MeetingAgendaCanvasView() override;

    void bind(const std::optional<AgendaEvent>& event);
    // The agenda widget's font scale (1 at creation): every text of the card follows it.
    void setFontScale(double scale);
    double fontScale() const { return m_fontScale; }
    std::optional<QString> eventID() const { return m_eventID; }
    const std::vector<MeetingAgendaItem>& items() const { return m_items; }

    void addItem();
    void toggleDone(int index);
    void deleteItem(int index);

    QLineEdit* inputField() const { return m_inputField; }

    QVBoxLayout* listLayout() const { return m_listLayout; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Its wrapped explanation and the list's rows keep their lines at the card's width: the
    // Cockpit gives the card that much (its stack scrolls) rather than cut them.
    void keepTextWhole();
    void reloadFromStore();
    void rebuildList();
    void fillList();
    void saveIfBound();
    void applyFonts();
    QString fontSize(double points) const;

    MeetingAgendaStore& m_store;
    std::optional<QString> m_eventID;
    std::optional<AgendaEvent> m_event;
    std::vector<MeetingAgendaItem> m_items;
    double m_fontScale = 1;
    QLabel* m_titleLabel;
    QScrollArea* m_list;
    QLineEdit* m_inputField;
    QWidget* m_listHost;
    QVBoxLayout* m_listLayout;
    platform::ObserverToken m_changeObserver;
    platform::ObserverToken m_meetingStateObserver;
};
