#pragma once

#include "WidgetModels.h"

#include <QColor>
#include <QFont>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLayout;
class QScrollArea;
class QToolButton;

// The small kit every HUD widget window is built from: card look, per-widget font and
// background from the configuration, the title bar with collapse and close, the amber pill
// button and the input look. Main thread.

namespace HUDColors {
const QColor& titleAmber();     // #F5A623
const QColor& pillForeground(); // the pill's title
} // namespace HUDColors

// #RRGGBB or #RRGGBBAA ("#" optional, white space around ignored); none for anything else.
std::optional<QColor> colorFromKestrelonHex(const QString& text);

// Only string values of "font_scale", "font_family" and "bg_color" count.
double hudFontScale(const WidgetInfo& widget); // 0.5 to 2.0, 1.0 when unusable
std::optional<QString> hudFontFamily(const WidgetInfo& widget);
QFont hudFont(const WidgetInfo& widget, double baseSize, QFont::Weight weight, bool monospacedDigit);
std::optional<QColor> hudBackgroundColor(const WidgetInfo& widget);

// The system UI font at a size in points (pixels on screen).
QFont hudSystemFont(double size, QFont::Weight weight = QFont::Normal);

// The card look: a rounded background in brandCard (or the colour given later).
void applyHUDChrome(QWidget* view, double cornerRadius);
void setHUDChromeColor(QWidget* view, const QColor& color);
QColor hudChromeColor(const QWidget* view);

// Raises a widget window's smallest size to what its content needs at the window's width
// (wrapped text included), never below floor, and grows the window to it within its screen's
// usable part. Callers skip it while collapsed: the title bar then owns the window's size.
void fitWindowToContent(QWidget* window, QWidget* content, QSize floor);

// Gives a tick box its font and a box that grows with it, or large type gets a tiny box beside it.
void setTickBoxFont(QCheckBox* box, const QFont& font);

// The height a list's first `count` rows need wrapped at `width` beside the list's scroll bar
// (so that showing the bar never cuts them), spacing between them included, measured in the
// fonts their style sheets give them; 0 for an empty list. A card keeps at least that much of
// its list in view, however short it is made.
int rowsHeight(const QLayout* rows, int width, const QScrollArea* list, int count);

namespace HUDInputChrome {
const QColor& fillColor(); // white at 10 %
// The input look for any container: fill, radius 8, a 1.5-point border, clear until focused.
void apply(QWidget* view);
void setBorderColor(QWidget* view, const QColor& color);
QColor borderColor(const QWidget* view);
} // namespace HUDInputChrome

// The title bar of a widget window: grip, title, collapse to a 32-point bar, close. Dragging it
// moves its window; the collapsed state is kept per widget id. It is 28 high, taller when its
// title's font needs more, and the collapsed bar grows with it.
class HUDDragHandle : public QWidget
{
    Q_OBJECT
public:
    static constexpr double collapsedHeight = 32;
    static constexpr double defaultExpandedHeight = 300;
    static constexpr int baseHeight = 28;
    static constexpr int gripBottom = 10; // the title starts below the grip
    static QString collapsedKey(const QString& widgetID);
    static QString expandedHeightKey(const QString& widgetID);
    // Off: collapsing resizes at once (tests).
    static void setAnimationsEnabled(bool enabled);

    explicit HUDDragHandle(const QString& title, QWidget* parent = nullptr);

    void setOnClose(std::function<void()> action);
    void applyConfig(const WidgetInfo& widget);
    void applyCollapsed(bool collapsed, bool animated);
    void toggleCollapseClicked();
    void closeClicked();

    QLabel* titleLabel() const { return m_titleLabel; }
    QToolButton* collapseButton() const { return m_collapseButton; }
    QToolButton* closeButton() const { return m_closeButton; }
    std::optional<QString> widgetID() const { return m_widgetID; }
    bool collapsed() const { return m_collapsed; }
    double expandedHeight() const { return m_expandedHeight; }
    // The window's height while collapsed: the whole title bar shows.
    int collapsedWindowHeight() const;
    // Where the title stands in a bar of this width: right of the grip's margin, left of the
    // buttons, below the grip.
    QRect titleRect(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void configureCollapseButton(bool collapsed);
    void toggleSiblingsForCollapse(bool hidden);
    void toggleNestedForCollapse(QLayout* layout, bool hidden);
    void persistCollapseState();
    void restoreCollapsedState();
    void layoutChildren();
    void fitHeightToTitle();

    QLabel* m_titleLabel;
    QToolButton* m_collapseButton;
    QToolButton* m_closeButton;
    std::function<void()> m_onClose;
    std::optional<QString> m_widgetID;
    bool m_collapsed = false;
    double m_expandedHeight = 0;
    std::optional<QSize> m_savedContentMinSize;
    std::vector<QPointer<QWidget>> m_collapsedNested;
    bool m_didRestoreCollapsedState = false;
};

// The amber pill: 28 high (more for a larger title font), the title's width plus 28 wide, 70 % opaque while
// pressed and 40 % while disabled (a disabled pill must not look like one that acts).
class HUDPillButton : public QPushButton
{
    Q_OBJECT
public:
    explicit HUDPillButton(const QString& title, QWidget* parent = nullptr);
    void setTitleFont(const QFont& font);
    QString titleText() const { return m_titleText; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    double drawnOpacity() const { return !isEnabled() ? 0.4 : isDown() ? 0.7 : 1.0; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_titleText;
};

// A single-line input in the HUD look, with an amber border while it has focus.
class HUDInputField : public QLineEdit
{
    Q_OBJECT
public:
    static constexpr int horizontalInset = 8;
    explicit HUDInputField(QWidget* parent = nullptr);
    QColor borderColor() const { return HUDInputChrome::borderColor(this); }

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// A multi-line input that reports gaining and losing focus, so its container can show the
// focus border.
class HUDTextView : public QTextEdit
{
    Q_OBJECT
public:
    explicit HUDTextView(QWidget* parent = nullptr);
    std::function<void()> onBecomeFirstResponder;
    std::function<void()> onResignFirstResponder;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};
