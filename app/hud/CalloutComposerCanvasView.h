#pragma once

#include "HUDWidgetKit.h"
#include "WidgetModels.h"
#include "core/NotificationCenter.h"

#include <QMap>
#include <QPlainTextEdit>
#include <QWidget>
#include <functional>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

// The composer's text field: plain text, with a focus ring drawn by its owner.
class ComposerTextView : public QPlainTextEdit
{
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
    std::function<void()> onBecomeFirstResponder;
    std::function<void()> onResignFirstResponder;
    // Its least height: the field takes what room the window has beyond that.
    QSize sizeHint() const override;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The content of one callout composer window: text (with quick, recent and more emoji), the
// target slots, "Show on Video", an image from the clipboard or a region of the screen into the
// first ticked slot, clearing the ticked slots, and a status line of what every slot holds.
// Owns no callout state: it writes through the callout commands and redraws from their
// notifications. Main thread.
class CalloutComposerCanvasView final : public QWidget
{
    Q_OBJECT
public:
    static const QStringList& quickPickEmojis();
    static QString slotAbbreviation(const QString& slotID);

    explicit CalloutComposerCanvasView(const QString& widgetID, QWidget* parent = nullptr);
    ~CalloutComposerCanvasView() override;

    const QString& widgetID() const { return m_widgetID; }
    HUDDragHandle* dragHandle() const { return m_dragHandle; }
    // Everything below the title bar (hidden while collapsed), in a scroll area: a window given
    // less than its whole height scrolls it under the title bar.
    QWidget* content() const { return m_content; }
    QScrollArea* contentScroll() const { return m_contentScroll; }
    std::function<void()> dismissKind;

    void applyWidgetConfig(const WidgetInfo& widget);
    void refreshStatus();
    void refreshPasteEnabled();
    QStringList selectedSlotIDs() const;

    // Actions of the buttons.
    void showOnVideoClicked();
    void quickEmojiClicked(const QString& emoji);
    void pickEmojiClicked();
    void pasteImageClicked();
    void screenshotClicked();
    void clearClicked();
    void slotCheckboxChanged(QCheckBox* sender);
    void insertAtCursor(const QString& text);

    ComposerTextView* textView() const { return m_textView; }
    QLabel* statusValue() const { return m_statusValue; }
    const QMap<QString, QCheckBox*>& slotCheckboxes() const { return m_slotCheckboxes; }
    HUDPillButton* showOnVideoButton() const { return m_showOnVideoBtn; }
    QPushButton* pasteImageButton() const { return m_pasteImageBtn; }
    QPushButton* screenshotButton() const { return m_screenshotBtn; }
    QPushButton* clearButton() const { return m_clearBtn; }
    QPushButton* pickEmojiButton() const { return m_pickEmojiBtn; }
    QLabel* recentsTitleLabel() const { return m_recentsTitleLabel; }
    // The emoji of a row's buttons, in order.
    QStringList quickEmojiRowEmojis() const;
    QStringList recentsRowEmojis() const;
    std::vector<QToolButton*> recentsRowButtons() const;

private:
    void buildUI();
    void configureEmojiStack(QWidget* row, const QStringList& emojis);
    void syncSlotCheckboxes();
    void textDidChange();
    void recordRecentEmojiNearCursor();

    QString m_widgetID;
    HUDDragHandle* m_dragHandle;
    QWidget* m_content;
    QScrollArea* m_contentScroll = nullptr;
    QLabel* m_subtitle;
    QLabel* m_slotTitleLabel;
    QLabel* m_statusTitleLabel;
    QMap<QString, QCheckBox*> m_slotCheckboxes;
    QLabel* m_statusValue;
    ComposerTextView* m_textView;
    HUDPillButton* m_showOnVideoBtn;
    QWidget* m_quickEmojiRow;
    QLabel* m_recentsTitleLabel;
    QWidget* m_recentsRow;
    QPushButton* m_pickEmojiBtn;
    QPushButton* m_pasteImageBtn;
    QPushButton* m_screenshotBtn;
    QPushButton* m_clearBtn;
    platform::ObserverToken m_recentsObserver;
    platform::ObserverToken m_stateObserver;
    platform::ObserverToken m_slotObserver;
};
