#pragma once

#include "core/Clock.h"
#include "core/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The "Callout" window: puts an emoji or short text, a pasted picture or a screenshot of a screen
// region into the chosen callout slot, or clears slots, and shows what the chosen slot holds. It
// owns no callout data: the slots live in the callout state, the chosen slot in the commands.
class CalloutWindowController : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds clipboardPollInterval{1000};
    explicit CalloutWindowController(platform::Clock& clock = platform::Clock::system());
    ~CalloutWindowController() override;

    // The text shown for a slot's content ("Nothing promoted in this slot." when empty).
    static QString statusText(const QString& slotID);
    // The clipboard's changes so far (our stand-in for a change count).
    static quint64 clipboardChangeCount();

    // Shows the window, makes it key, then refreshes and restarts the clipboard poll.
    void showAndActivate();
    void refresh();
    void startClipboardPolling();
    void stopClipboardPolling();
    bool isPolling() const { return m_clipboardTimer.isValid() && !m_clipboardTimer.isCancelled(); }

    void slotPickerChanged(int index);
    void showEmojiClicked();
    void pickEmojiClicked();
    void pasteImageClicked();
    void screenshotClicked();
    void clearClicked();
    void clearAllClicked();

    QWidget* window() const { return m_window; }
    QComboBox* slotPicker() const { return m_slotPicker; }
    QLabel* statusValue() const { return m_statusValue; }
    QLineEdit* emojiField() const { return m_emojiField; }
    QPushButton* pasteImageButton() const { return m_pasteImageBtn; }
    QPushButton* clearButton() const { return m_clearBtn; }
    QPushButton* clearAllButton() const { return m_clearAllBtn; }
    QPushButton* showEmojiButton() const { return m_showEmojiBtn; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUI();
    void observeStateChanges();
    void syncSlotPicker();
    void refreshPasteEnabled();
    void clipboardTick();

    platform::Clock& m_clock;
    QPointer<QWidget> m_window;
    QComboBox* m_slotPicker;
    QLabel* m_statusValue;
    QLineEdit* m_emojiField;
    QPushButton* m_pickEmojiBtn;
    QPushButton* m_showEmojiBtn;
    QPushButton* m_pasteImageBtn;
    QPushButton* m_screenshotBtn;
    QPushButton* m_clearBtn;
    QPushButton* m_clearAllBtn;
    platform::ObserverToken m_stateObserver;
    platform::ObserverToken m_slotObserver;
    platform::TimerHandle m_clipboardTimer;
    quint64 m_lastChangeCount = 0;
};
