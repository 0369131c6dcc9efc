#include "HUDWidgetKit.h"

#include "BrandPalette.h"
#include "HUDSymbols.h"
#include "core/UserDefaults.h"
#include "graphics/FontTable.h"
#include "panels/Panel.h"
#include "panels/WindowDrag.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <cmath>
#include <utility>

namespace {

bool g_handleAnimations = true;

// Paints a rounded fill and border under a widget's own painting, without a style sheet that
// would restyle its children.
class ChromePainter final : public QObject
{
public:
    ChromePainter(QWidget* view, double radius, QColor fill, double borderWidth)
        : QObject(view), m_radius(radius), m_fill(std::move(fill)), m_borderWidth(borderWidth)
    {
        view->installEventFilter(this);
    }
    QColor fill() const { return m_fill; }
    void setFill(const QColor& color) { m_fill = color; }
    QColor border() const { return m_border; }
    void setBorder(const QColor& color) { m_border = color; }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            auto* view = static_cast<QWidget*>(watched);
            QPainter painter(view);
            painter.setRenderHint(QPainter::Antialiasing);
            const double inset = m_border.alpha() > 0 ? m_borderWidth / 2 : 0;
            QPainterPath path;
            path.addRoundedRect(QRectF(view->rect()).adjusted(inset, inset, -inset, -inset), m_radius,
                                m_radius);
            painter.fillPath(path, m_fill);
            if (m_border.alpha() > 0)
                painter.strokePath(path, QPen(m_border, m_borderWidth));
        }
        return false;
    }

private:
    double m_radius;
    QColor m_fill;
    double m_borderWidth;
    QColor m_border = Qt::transparent;
};

ChromePainter* chromeOf(const QWidget* view, const char* name)
{
    return view ? view->findChild<ChromePainter*>(QLatin1String(name), Qt::FindDirectChildrenOnly) : nullptr;
}

const char* const cardChrome = "hudCardChrome";
const char* const inputChrome = "hudInputChrome";

platform::FontWeight fontWeight(QFont::Weight weight)
{
    if (weight >= QFont::Black)
        return platform::FontWeight::Black;
    if (weight >= QFont::ExtraBold)
        return platform::FontWeight::Heavy;
    if (weight >= QFont::Bold)
        return platform::FontWeight::Bold;
    if (weight >= QFont::DemiBold)
        return platform::FontWeight::Semibold;
    if (weight >= QFont::Medium)
        return platform::FontWeight::Medium;
    if (weight >= QFont::Normal)
        return platform::FontWeight::Regular;
    if (weight >= QFont::Light)
        return platform::FontWeight::Light;
    return platform::FontWeight::Thin;
}

std::optional<QString> configString(const WidgetInfo& widget, const QString& key)
{
    if (!widget.config)
        return std::nullopt;
    const auto it = widget.config->constFind(key);
    if (it == widget.config->constEnd())
        return std::nullopt;
    return it->stringValue();
}

QFont withPixelSize(QFont font, double size)
{
    font.setPixelSize(std::max(1, int(std::lround(size))));
    return font;
}

} // namespace

namespace HUDColors {

const QColor& titleAmber()
{
    static const QColor color =
        QColor::fromRgbF(0.9607843137254902f, 0.6509803921568628f, 0.13725490196078433f);
    return color;
}

const QColor& pillForeground()
{
    static const QColor color = QColor::fromRgbF(0.1f, 0.1f, 0.12f);
    return color;
}

} // namespace HUDColors

std::optional<QColor> colorFromKestrelonHex(const QString& text)
{
    QString hex = text.trimmed();
    if (hex.startsWith(u'#'))
        hex.remove(0, 1);
    if (hex.size() != 6 && hex.size() != 8)
        return std::nullopt;
    // Only hexadecimal digits: no sign, no "0x", no spaces inside.
    for (const QChar c : hex)
        if (!(c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return std::nullopt;
    bool ok = false;
    const quint64 value = hex.toULongLong(&ok, 16);
    if (!ok)
        return std::nullopt;
    if (hex.size() == 6)
        return QColor::fromRgb(int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff));
    return QColor::fromRgb(int((value >> 24) & 0xff), int((value >> 16) & 0xff), int((value >> 8) & 0xff),
                           int(value & 0xff));
}

double hudFontScale(const WidgetInfo& widget)
{
    const auto text = configString(widget, QStringLiteral("font_scale"));
    if (!text)
        return 1.0;
    bool ok = false;
    const double scale = text->toDouble(&ok);
    // The whole text must be the number (toDouble skips surrounding spaces); "nan" and "inf" must
    // never reach a font size.
    if (!ok || *text != text->trimmed() || !std::isfinite(scale))
        return 1.0;
    return std::clamp(scale, 0.5, 2.0);
}

std::optional<QString> hudFontFamily(const WidgetInfo& widget)
{
    const auto family = configString(widget, QStringLiteral("font_family"));
    if (!family || family->isEmpty())
        return std::nullopt;
    return family;
}

QFont hudSystemFont(double size, QFont::Weight weight)
{
    return withPixelSize(platform::FontTable::systemFont(size, fontWeight(weight)).qfont(), size);
}

QFont hudFont(const WidgetInfo& widget, double baseSize, QFont::Weight weight, bool monospacedDigit)
{
    const double size = baseSize * hudFontScale(widget);
    if (const auto family = hudFontFamily(widget); family && QFontDatabase::hasFamily(*family)) {
        QFont font(*family);
        font = withPixelSize(font, size);
        if (weight != QFont::Normal)
            font.setWeight(weight);
        return font;
    }
    if (monospacedDigit)
        return withPixelSize(platform::FontTable::monospacedDigitSystemFont(size, fontWeight(weight)).qfont(),
                             size);
    return hudSystemFont(size, weight);
}

std::optional<QColor> hudBackgroundColor(const WidgetInfo& widget)
{
    const auto text = configString(widget, QStringLiteral("bg_color"));
    if (!text || text->isEmpty())
        return std::nullopt;
    return colorFromKestrelonHex(*text);
}

void setTickBoxFont(QCheckBox* box, const QFont& font)
{
    const int indicator = std::max(13, int(std::lround(0.8 * QFontMetricsF(font).height())));
    box->setFont(font);
    box->setStyleSheet(QStringLiteral("QCheckBox::indicator { width: %1px; height: %1px; }").arg(indicator));
}

int rowsHeight(const QLayout* rows, int width, const QScrollArea* list, int count)
{
    const int wrapped = width - list->verticalScrollBar()->sizeHint().width();
    int height = 0;
    int measured = 0;
    for (int i = 0; i < rows->count() && measured < count; ++i) {
        QWidget* row = rows->itemAt(i)->widget();
        // A stretch below the rows, or a row the list hides.
        if (!row || (row->isHidden() && row->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            continue;
        row->ensurePolished();
        for (QWidget* child : row->findChildren<QWidget*>())
            child->ensurePolished();
        if (measured++ > 0)
            height += rows->spacing();
        // Measured as a widget, not as a layout item: a row just added to a shown list is shown
        // only once the event loop runs, and until then its item counts as empty (no height).
        height += row->hasHeightForWidth() ? row->heightForWidth(wrapped) : row->sizeHint().height();
    }
    return height;
}

void fitWindowToContent(QWidget* window, QWidget* content, QSize floor)
{
    const int neededWidth = std::max(floor.width(), content->minimumSizeHint().width());
    const int width = std::max(window->width(), neededWidth);
    int contentHeight = content->minimumSizeHint().height();
    if (QLayout* layout = content->layout(); layout && layout->hasHeightForWidth())
        contentHeight = std::max(contentHeight, layout->minimumHeightForWidth(width));
    const int needed = std::max(floor.height(), contentHeight);
    if (needed == window->minimumHeight() && neededWidth == window->minimumWidth())
        return;
    window->setMinimumSize(neededWidth, needed);
    if (window->height() >= needed && window->width() >= neededWidth)
        return;
    // Grown downwards and rightwards it could leave the screen: it keeps its frame on the
    // screen's usable part.
    QRect frame(window->pos(), QSize(width, std::max(window->height(), needed)));
    if (const QScreen* screen = window->screen()) {
        const QRect available = screen->availableGeometry();
        if (frame.bottom() > available.bottom())
            frame.moveBottom(std::max(available.bottom(), available.top() + frame.height() - 1));
        if (frame.top() < available.top())
            frame.moveTop(available.top());
        if (frame.right() > available.right())
            frame.moveRight(std::max(available.right(), available.left() + frame.width() - 1));
        if (frame.left() < available.left())
            frame.moveLeft(available.left());
    }
    window->setGeometry(frame);
}

void applyHUDChrome(QWidget* view, double cornerRadius)
{
    if (chromeOf(view, cardChrome))
        return;
    auto* chrome = new ChromePainter(view, cornerRadius, BrandPalette::brandCard(), 0);
    chrome->setObjectName(QLatin1String(cardChrome));
}

void setHUDChromeColor(QWidget* view, const QColor& color)
{
    if (auto* chrome = chromeOf(view, cardChrome)) {
        chrome->setFill(color);
        view->update();
    }
}

QColor hudChromeColor(const QWidget* view)
{
    const auto* chrome = chromeOf(view, cardChrome);
    return chrome ? chrome->fill() : QColor();
}

namespace HUDInputChrome {

const QColor& fillColor()
{
    static const QColor color(255, 255, 255, int(std::lround(0.1 * 255)));
    return color;
}

void apply(QWidget* view)
{
    if (chromeOf(view, inputChrome))
        return;
    auto* chrome = new ChromePainter(view, 8, fillColor(), 1.5);
    chrome->setObjectName(QLatin1String(inputChrome));
}

void setBorderColor(QWidget* view, const QColor& color)
{
    if (auto* chrome = chromeOf(view, inputChrome)) {
        chrome->setBorder(color);
        view->update();
    }
}

QColor borderColor(const QWidget* view)
{
    const auto* chrome = chromeOf(view, inputChrome);
    return chrome ? chrome->border() : QColor();
}

} // namespace HUDInputChrome

// MARK: - Title bar

QString HUDDragHandle::collapsedKey(const QString& widgetID)
{
    return QStringLiteral("kestrelon.hudWidget.collapsed.") + widgetID;
}

QString HUDDragHandle::expandedHeightKey(const QString& widgetID)
{
    return QStringLiteral("kestrelon.hudWidget.expandedHeight.") + widgetID;
}

void HUDDragHandle::setAnimationsEnabled(bool enabled)
{
    g_handleAnimations = enabled;
}

HUDDragHandle::HUDDragHandle(const QString& title, QWidget* parent)
    : QWidget(parent), m_titleLabel(new QLabel(title, this)), m_collapseButton(new QToolButton(this)),
      m_closeButton(new QToolButton(this))
{
    setProperty(platform::panels::Panel::titleStripProperty, true);
    m_titleLabel->setFont(hudSystemFont(12, QFont::Bold));
    fitHeightToTitle();
    QPalette palette = m_titleLabel->palette();
    palette.setColor(QPalette::WindowText, HUDColors::titleAmber());
    m_titleLabel->setPalette(palette);

    for (QToolButton* button : {m_collapseButton, m_closeButton}) {
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    }
    configureCollapseButton(false);
    m_closeButton->setIcon(HUDSymbols::icon(QStringLiteral("xmark"), 12, BrandPalette::brandGray()));
    m_closeButton->setIconSize(QSize(12, 12));
    m_closeButton->setAccessibleName(QStringLiteral("Close widget"));
    m_closeButton->setToolTip(
        QStringLiteral("Hide this widget for the rest of the meeting (restore from the Control HUD ⚙)"));
    m_closeButton->hide();
    connect(m_collapseButton, &QToolButton::clicked, this, &HUDDragHandle::toggleCollapseClicked);
    connect(m_closeButton, &QToolButton::clicked, this, &HUDDragHandle::closeClicked);
}

void HUDDragHandle::setOnClose(std::function<void()> action)
{
    m_onClose = std::move(action);
    m_closeButton->setVisible(bool(m_onClose));
    layoutChildren();
}

void HUDDragHandle::applyConfig(const WidgetInfo& widget)
{
    m_titleLabel->setFont(hudFont(widget, 12, QFont::Bold, false));
    fitHeightToTitle();
    m_collapseButton->setIcon(
        HUDSymbols::icon(m_collapsed ? QStringLiteral("chevron.right") : QStringLiteral("chevron.down"), 14,
                         HUDColors::titleAmber()));
    layoutChildren();
    if (m_didRestoreCollapsedState)
        return;
    m_widgetID = widget.id;
    m_didRestoreCollapsedState = true;
    // On the next turn, once the handle sits in its window.
    QTimer::singleShot(0, this, [this] { restoreCollapsedState(); });
}

void HUDDragHandle::configureCollapseButton(bool collapsed)
{
    m_collapseButton->setIcon(
        HUDSymbols::icon(collapsed ? QStringLiteral("chevron.right") : QStringLiteral("chevron.down"), 14,
                         HUDColors::titleAmber()));
    m_collapseButton->setIconSize(QSize(14, 14));
    m_collapseButton->setAccessibleName(collapsed ? QStringLiteral("Expand widget")
                                                  : QStringLiteral("Collapse to title bar"));
    m_collapseButton->setToolTip(collapsed ? QStringLiteral("Expand widget")
                                           : QStringLiteral("Collapse to title bar"));
}

void HUDDragHandle::applyCollapsed(bool collapsed, bool animated)
{
    QWidget* win = window();
    if (!win || win == this)
        return;
    const QRect frame = win->geometry();
    QRect target;
    if (collapsed) {
        if (!m_collapsed) {
            m_expandedHeight = frame.height();
            m_savedContentMinSize = win->minimumSize();
        }
        toggleSiblingsForCollapse(true);
        const int barHeight = collapsedWindowHeight();
        win->setMinimumSize(win->minimumWidth(), barHeight);
        // Qt frames grow downward: keeping y keeps the top edge.
        target = QRect(frame.x(), frame.y(), frame.width(), barHeight);
    } else {
        const double height = m_expandedHeight > collapsedHeight ? m_expandedHeight : defaultExpandedHeight;
        toggleSiblingsForCollapse(false);
        target = QRect(frame.x(), frame.y(), frame.width(), int(std::lround(height)));
    }
    if (animated && g_handleAnimations && win->isVisible()) {
        auto* animation = new QPropertyAnimation(win, "geometry", win);
        animation->setDuration(180);
        animation->setEndValue(target);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        win->setGeometry(target);
    }
    if (!collapsed && m_savedContentMinSize)
        win->setMinimumSize(*m_savedContentMinSize);
    m_collapsed = collapsed;
    configureCollapseButton(collapsed);
}

void HUDDragHandle::toggleSiblingsForCollapse(bool hidden)
{
    // The nearest vertical stack around the handle; everything else arranged in it hides.
    QWidget* child = this;
    for (QWidget* ancestor = parentWidget(); ancestor;
         child = ancestor, ancestor = ancestor->parentWidget()) {
        auto* stack = qobject_cast<QBoxLayout*>(ancestor->layout());
        if (!stack ||
            (stack->direction() != QBoxLayout::TopToBottom && stack->direction() != QBoxLayout::BottomToTop))
            continue;
        for (int i = 0; i < stack->count(); ++i) {
            QLayoutItem* item = stack->itemAt(i);
            if (QWidget* arranged = item->widget(); arranged && arranged != child)
                arranged->setVisible(!hidden);
            else if (QLayout* nested = item->layout())
                toggleNestedForCollapse(nested, hidden);
        }
        return;
    }
}

void HUDDragHandle::toggleNestedForCollapse(QLayout* layout, bool hidden)
{
    // A row laid out without a widget of its own would stay over the collapsed bar. Only what the
    // collapse hid comes back, so a row's own hidden parts stay hidden.
    if (!hidden) {
        for (const QPointer<QWidget>& widget : std::exchange(m_collapsedNested, {}))
            if (widget)
                widget->show();
        return;
    }
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget(); widget && !widget->isHidden()) {
            widget->hide();
            m_collapsedNested.emplace_back(widget);
        } else if (QLayout* nested = item->layout()) {
            toggleNestedForCollapse(nested, true);
        }
    }
}

void HUDDragHandle::toggleCollapseClicked()
{
    applyCollapsed(!m_collapsed, true);
    persistCollapseState();
}

void HUDDragHandle::closeClicked()
{
    if (m_onClose)
        m_onClose();
}

void HUDDragHandle::persistCollapseState()
{
    if (!m_widgetID)
        return;
    auto& defaults = platform::UserDefaults::standard();
    defaults.setValue(collapsedKey(*m_widgetID), m_collapsed);
    if (m_expandedHeight > collapsedHeight)
        defaults.setValue(expandedHeightKey(*m_widgetID), m_expandedHeight);
}

void HUDDragHandle::restoreCollapsedState()
{
    QWidget* win = window();
    if (!m_widgetID || !win || win == this)
        return;
    auto& defaults = platform::UserDefaults::standard();
    const double stored = defaults.doubleForKey(expandedHeightKey(*m_widgetID));
    m_expandedHeight = stored > collapsedHeight ? stored : win->height();
    if (defaults.boolForKey(collapsedKey(*m_widgetID))) {
        const double keep = m_expandedHeight;
        applyCollapsed(true, false);
        m_expandedHeight = keep;
    }
}

int HUDDragHandle::collapsedWindowHeight() const
{
    // The bar sits at the top of its stacks: their top margins lie above it. Its laid-out place
    // is no guide, since a stack may centre a lone bar while its siblings are hidden.
    int top = 0;
    for (const QWidget* w = this; !w->isWindow() && w->parentWidget(); w = w->parentWidget()) {
        const QLayout* layout = w->parentWidget()->layout();
        top += layout ? layout->contentsMargins().top() : w->y();
    }
    return std::max(int(collapsedHeight), top + height() + 4);
}

void HUDDragHandle::fitHeightToTitle()
{
    // At a larger font scale a fixed bar would put the title over the grip and above the bar.
    const int needed = gripBottom + m_titleLabel->sizeHint().height() + 3;
    const int target = std::max(baseHeight, needed);
    if (minimumHeight() == target && maximumHeight() == target)
        return;
    setFixedHeight(target);
    if (!m_collapsed)
        return;
    // Once the layout has placed the new bar, the collapsed window follows it.
    QTimer::singleShot(0, this, [this] {
        QWidget* win = window();
        if (!m_collapsed || !win || win == this)
            return;
        win->setMinimumSize(win->minimumWidth(), collapsedWindowHeight());
        win->resize(win->width(), collapsedWindowHeight());
    });
}

namespace {
constexpr QSize collapseSize(20, 16);
} // namespace

QRect HUDDragHandle::titleRect(int width) const
{
    const int collapseLeft = width - 12 - collapseSize.width();
    const int right = (m_closeButton->isVisibleTo(this) ? collapseLeft - 8 - 18 : collapseLeft) - 6;
    const int titleHeight = m_titleLabel->sizeHint().height();
    return QRect(12, height() - 3 - titleHeight, std::max(0, right - 12), titleHeight);
}

void HUDDragHandle::layoutChildren()
{
    const int centreY = height() / 2 + 2;
    const QRect collapse(width() - 12 - collapseSize.width(), centreY - collapseSize.height() / 2,
                         collapseSize.width(), collapseSize.height());
    m_collapseButton->setGeometry(collapse);
    const QRect close(collapse.left() - 8 - 18, centreY - 8, 18, 16);
    m_closeButton->setGeometry(close);
    m_titleLabel->setGeometry(titleRect(width()));
}

void HUDDragHandle::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutChildren();
}

void HUDDragHandle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, int(std::lround(0.45 * 255))));
    painter.drawRoundedRect(QRectF((width() - 36) / 2.0, 6, 36, 4), 2, 2);
}

void HUDDragHandle::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && window() != this)
        platform::panels::WindowDrag::begin(window(), event->globalPosition().toPoint());
    QWidget::mousePressEvent(event);
}

// MARK: - Pill button

HUDPillButton::HUDPillButton(const QString& title, QWidget* parent) : QPushButton(parent), m_titleText(title)
{
    setText(title);
    setFont(hudSystemFont(12, QFont::Bold));
    setFixedHeight(28);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void HUDPillButton::setTitleFont(const QFont& font)
{
    setFont(font);
    setFixedHeight(sizeHint().height());
    updateGeometry();
}

QSize HUDPillButton::sizeHint() const
{
    const QFontMetricsF metrics(font());
    // 28 high, taller where a scaled title needs it so its letters are not cut.
    const int height = std::max(28, int(std::ceil(metrics.height())) + 8);
    return QSize(int(std::ceil(metrics.horizontalAdvance(m_titleText))) + 28, height);
}

void HUDPillButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(drawnOpacity());
    painter.setPen(Qt::NoPen);
    painter.setBrush(HUDColors::titleAmber());
    const double radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    painter.setPen(HUDColors::pillForeground());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, m_titleText);
}

// MARK: - Inputs

HUDInputField::HUDInputField(QWidget* parent) : QLineEdit(parent)
{
    setFrame(false);
    setTextMargins(horizontalInset, 0, horizontalInset, 0);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, BrandPalette::brandWhite());
    palette.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 110));
    setPalette(palette);
    // Also under a window's style sheet (the Cockpit's), which would paint a plain white field.
    setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: %1; }")
                      .arg(BrandPalette::brandWhite().name()));
    setFont(hudSystemFont(13));
    setMinimumHeight(28);
    HUDInputChrome::apply(this);
    // The border goes when editing ends, also when focus stays (Return).
    connect(this, &QLineEdit::editingFinished, this,
            [this] { HUDInputChrome::setBorderColor(this, Qt::transparent); });
}

void HUDInputField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    HUDInputChrome::setBorderColor(this, HUDColors::titleAmber());
}

void HUDInputField::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    HUDInputChrome::setBorderColor(this, Qt::transparent);
}

void HUDInputField::changeEvent(QEvent* event)
{
    QLineEdit::changeEvent(event);
    // 28 high, taller for a larger font so the letters' feet stay inside the field.
    if (event->type() == QEvent::FontChange)
        setMinimumHeight(std::max(28, QFontMetrics(font()).height() + 8));
}

HUDTextView::HUDTextView(QWidget* parent) : QTextEdit(parent) {}

void HUDTextView::focusInEvent(QFocusEvent* event)
{
    QTextEdit::focusInEvent(event);
    if (onBecomeFirstResponder)
        onBecomeFirstResponder();
}

void HUDTextView::focusOutEvent(QFocusEvent* event)
{
    QTextEdit::focusOutEvent(event);
    if (onResignFirstResponder)
        onResignFirstResponder();
}
