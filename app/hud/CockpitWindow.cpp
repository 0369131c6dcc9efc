#include "CockpitWindow.h"

#include "BrandPalette.h"
#include "CockpitCard.h"
#include "HUDWidgetFrameStore.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "core/Logger.h"
#include "core/UserDefaults.h"
#include "panels/ResizeGrip.h"
#include "panels/ScreenFrames.h"

#include <QActionGroup>
#include <QChildEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace {
constexpr double headerHeight = 32;
const QString collapsedKey = QStringLiteral("kestrelon.cockpit.collapsed");
const QString expandedHeightKey = QStringLiteral("kestrelon.cockpit.expandedHeight");
const QString cardOrderKey = QStringLiteral("kestrelon.cockpit.card.order");
const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("hud-container"));

struct OpacityItem
{
    const char* title;
    int tag;
};
constexpr OpacityItem opacityItems[] = {
    {"100% · Opaque", 100}, {"90% · Default", 92}, {"75%", 75}, {"60%", 60}, {"40% · Translucent", 40},
};
} // namespace

// --- CockpitSplitView ---

CockpitSplitView::CockpitSplitView(QWidget* parent) : QSplitter(Qt::Vertical, parent)
{
    setObjectName(QString::fromLatin1(autosaveName));
    setHandleWidth(int(CockpitWindow::dividerThickness));
    setChildrenCollapsible(false);
    setStyleSheet(QStringLiteral("QSplitter::handle { background: transparent; }"
                                 "QSplitter::handle:hover { background: rgba(139,148,158,0.35); }"));
}

double CockpitSplitView::smallestHeight(const QWidget* view)
{
    const auto* card = qobject_cast<const CockpitCard*>(view);
    if (!card || !card->kind)
        return 180;
    if (card->collapsed())
        return 28;
    // A body that needs more (the assistant's answer under its input) gets it: the stack scrolls.
    // Its own minimum counts too: a card squeezed below it would cut the body off.
    const QWidget* content = card->body();
    const double body =
        content ? std::max(content->minimumSize().height(), content->minimumSizeHint().height()) + 22.0 : 0.0;
    return std::max(cockpit::isCompact(*card->kind) ? 120.0 : 180.0, body);
}

std::vector<double> CockpitSplitView::distribute(const std::vector<std::pair<double, bool>>& cards,
                                                 double height, double thickness)
{
    std::vector<double> heights;
    if (cards.empty())
        return heights;
    const double available = std::max(0.0, height - thickness * double(cards.size() - 1));
    double baseSum = 0, flexSum = 0;
    for (const auto& [base, collapsed] : cards) {
        baseSum += base;
        if (!collapsed)
            flexSum += base;
    }
    for (const auto& [base, collapsed] : cards) {
        if (baseSum <= available)
            heights.push_back(!collapsed && flexSum > 0 ? base + (available - baseSum) * base / flexSum
                                                        : base);
        else
            heights.push_back(base * available / baseSum);
    }
    return heights;
}

std::vector<CockpitCard*> CockpitSplitView::cards() const
{
    std::vector<CockpitCard*> list;
    for (int i = 0; i < count(); ++i)
        if (auto* card = qobject_cast<CockpitCard*>(widget(i)))
            list.push_back(card);
    return list;
}

void CockpitSplitView::refreshMinimums()
{
    double stack = 0;
    for (int i = 0; i < count(); ++i) {
        QWidget* view = widget(i);
        const auto* card = qobject_cast<const CockpitCard*>(view);
        view->setMinimumHeight(card && card->collapsed() ? 0 : 1);
        view->setMaximumHeight(card && card->collapsed() ? 28 : QWIDGETSIZE_MAX);
        stack += smallestHeight(view) + (i > 0 ? handleWidth() : 0);
    }
    // Cards are never squeezed below their smallest height: the stack scrolls instead.
    setMinimumHeight(int(std::ceil(stack)));
}

void CockpitSplitView::resizeSubviews()
{
    const std::vector<CockpitCard*> list = cards();
    if (list.empty() || list.size() != size_t(count()))
        return;
    std::vector<std::pair<double, bool>> bases;
    for (const CockpitCard* card : list)
        bases.emplace_back(smallestHeight(card), card->collapsed());
    const std::vector<double> heights = distribute(bases, height(), handleWidth());
    QList<int> sizes;
    for (double h : heights)
        sizes << int(std::lround(h));
    setSizes(sizes);
}

void CockpitSplitView::resizeEvent(QResizeEvent* event)
{
    QSplitter::resizeEvent(event);
    resizeSubviews();
}

void CockpitSplitView::childEvent(QChildEvent* event)
{
    QSplitter::childEvent(event);
    if (event->added() && qobject_cast<CockpitCard*>(event->child()))
        event->child()->installEventFilter(this);
}

bool CockpitSplitView::eventFilter(QObject* watched, QEvent* event)
{
    // A body's new size hint reaches its card as a layout request.
    if (event->type() == QEvent::LayoutRequest && qobject_cast<CockpitCard*>(watched)) {
        const int before = minimumHeight();
        refreshMinimums();
        if (minimumHeight() != before)
            resizeSubviews();
    }
    return QSplitter::eventFilter(watched, event);
}

// --- CockpitWindow ---

QRectF CockpitWindow::defaultFrame(const QRectF& visible)
{
    const QRectF v = visible.isEmpty() ? QRectF(0, 0, 1280, 720) : visible;
    const double height = std::min(0.75 * v.height(), 720.0);
    return QRectF(v.x() + v.width() - 380 - 24, v.y() + 24, 380, height);
}

double CockpitWindow::neededHeight(const std::vector<CardHeight>& cards, std::optional<double> visibleHeight)
{
    double needed = 260;
    size_t count = 1;
    if (!cards.empty()) {
        needed = 38;
        for (const CardHeight& card : cards)
            needed += card.collapsed ? 28 : card.compact ? 142 : 222;
        count = cards.size();
    }
    needed += dividerThickness * double(count - 1) + 12;
    if (visibleHeight && needed > 0.85 * *visibleHeight)
        needed = 0.85 * *visibleHeight;
    return needed;
}

void CockpitWindow::applyOccupantBasedMinHeight(bool force)
{
    std::vector<CardHeight> cards;
    for (const auto& [kind, card] : m_sections)
        cards.push_back({card->collapsed(), cockpit::isCompact(kind)});
    const QRectF visible = platform::panels::ScreenFrames::mainVisibleFrame();
    const std::optional<double> visibleHeight =
        visible.isEmpty() ? std::nullopt : std::optional(visible.height());
    const double needed = neededHeight(cards, visibleHeight);
    const double uncapped = neededHeight(cards, std::nullopt);
    if (needed < uncapped)
        logger.notice(QStringLiteral("applyOccupantBasedMinHeight · capping needed=%1 → %2 for screen=%3")
                          .arg(uncapped)
                          .arg(needed)
                          .arg(*visibleHeight));
    const QRectF frame = screenFrame();
    const auto logNoResize = [&] {
        logger.notice(QStringLiteral("applyOccupantBasedMinHeight · no resize · count=%1 collapsed=%2 "
                                     "needed=%3 actual=%4 force=%5")
                          .arg(std::max<size_t>(cards.size(), 1))
                          .arg(m_collapsed ? QStringLiteral("true") : QStringLiteral("false"))
                          .arg(needed)
                          .arg(frame.height())
                          .arg(force ? QStringLiteral("true") : QStringLiteral("false")));
    };
    if (m_collapsed) {
        // Collapsed, the window stays a title bar: the minimum applies once it expands.
        m_savedContentMinSize = QSize(minimumWidth(), int(std::ceil(needed)));
        logNoResize();
        return;
    }
    // Lowered first so a forced shrink is allowed; raised after the new frame is set.
    setMinimumHeight(std::min(int(std::ceil(needed)), int(frame.height())));
    const bool resize = force ? std::abs(frame.height() - needed) > 0.5 : frame.height() < needed;
    if (!resize) {
        setMinimumHeight(int(std::ceil(needed)));
        logNoResize();
        return;
    }
    double y = force ? frame.y() + frame.height() - needed : frame.y();
    if (!visible.isEmpty()) {
        if (y + needed > visible.y() + visible.height())
            y = visible.y() + visible.height() - needed;
        if (y < visible.y())
            y = visible.y();
    }
    setScreenFrame(QRectF(frame.x(), y, frame.width(), needed));
    setMinimumHeight(int(std::ceil(needed)));
    HUDWidgetFrameStore::save(screenFrame(), QString::fromLatin1(frameID));
    const QRectF resized = screenFrame();
    logger.notice(QStringLiteral("applyOccupantBasedMinHeight · resized frame=(%1, %2, %3, %4) (force=%5)")
                      .arg(resized.x())
                      .arg(resized.y())
                      .arg(resized.width())
                      .arg(resized.height())
                      .arg(force ? QStringLiteral("true") : QStringLiteral("false")));
}

CockpitWindow::CockpitWindow()
{
    setWindowTitle(QStringLiteral("kestrelon HUD"));
    setAttribute(Qt::WA_TranslucentBackground);
    setMinimumWidth(300);

    m_header = new QWidget(this);
    m_header->setFixedHeight(int(headerHeight));
    m_header->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    m_titleLabel = new QLabel(QStringLiteral("kestrelon HUD"));
    QColor titleColour = BrandPalette::brandWhite();
    titleColour.setAlphaF(0.85f);
    m_titleLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 600;")
                                    .arg(titleColour.name(QColor::HexArgb)));
    m_titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_closeButton = new QToolButton;
    m_closeButton->setText(QStringLiteral("\u2715"));
    m_closeButton->setAccessibleName(QStringLiteral("Hide Cockpit"));
    m_closeButton->setToolTip(QStringLiteral(
        "Hide the Cockpit for the rest of the meeting (returns automatically on the next meeting)."));
    m_closeButton->setAutoRaise(true);
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    m_closeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; font: 600 12pt; }")
                                     .arg(BrandPalette::brandGray().name()));
    connect(m_closeButton, &QToolButton::clicked, this, [this] {
        if (onCloseButtonClicked)
            onCloseButtonClicked();
    });
    m_collapseButton = new QToolButton;
    m_collapseButton->setText(QStringLiteral("\u2304"));
    m_collapseButton->setAccessibleName(QStringLiteral("Collapse to title bar"));
    m_collapseButton->setToolTip(QStringLiteral("Collapse to title bar"));
    m_collapseButton->setAutoRaise(true);
    m_collapseButton->setFocusPolicy(Qt::NoFocus);
    m_collapseButton->setMinimumSize(20, 16);
    m_collapseButton->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; font: 600 14pt; }")
                                        .arg(BrandPalette::brandGray().name()));
    connect(m_collapseButton, &QToolButton::clicked, this, &CockpitWindow::toggleCollapseClicked);
    auto* headerLayout = new QHBoxLayout(m_header);
    headerLayout->setContentsMargins(12, 0, 12, 0);
    headerLayout->setSpacing(8);
    headerLayout->addWidget(m_titleLabel, 1);
    headerLayout->addWidget(m_closeButton);
    headerLayout->addWidget(m_collapseButton);

    m_split = new CockpitSplitView;

    m_emptyState = new QWidget;
    m_emptyStateLabel = new QLabel;
    m_emptyStateLabel->setAlignment(Qt::AlignCenter);
    m_emptyStateLabel->setWordWrap(true);
    m_emptyStateLabel->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(BrandPalette::brandGray().name()));
    m_emptyButtons = new QVBoxLayout;
    m_emptyButtons->setSpacing(6);
    auto* emptyLayout = new QVBoxLayout(m_emptyState);
    emptyLayout->setContentsMargins(12, 0, 12, 0);
    emptyLayout->setSpacing(12);
    emptyLayout->addStretch();
    emptyLayout->addWidget(m_emptyStateLabel);
    emptyLayout->addLayout(m_emptyButtons);
    emptyLayout->addStretch();
    m_emptyState->hide();

    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 12);
    body->setSpacing(6);
    body->addWidget(m_header);
    m_bodyArea = new QWidget;
    auto* inner = new QVBoxLayout(m_bodyArea);
    inner->setContentsMargins(12, 0, 12, 0);
    // Cards that do not fit in the window's height scroll.
    m_stackScroll = new QScrollArea;
    m_stackScroll->setObjectName(QStringLiteral("cockpitStack"));
    m_stackScroll->setFrameShape(QFrame::NoFrame);
    m_stackScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_stackScroll->setWidgetResizable(true);
    m_stackScroll->setStyleSheet(QStringLiteral("QScrollArea#cockpitStack { background: transparent; }"));
    m_stackScroll->viewport()->setAutoFillBackground(false);
    m_stackScroll->setWidget(m_split);
    m_split->setAutoFillBackground(false);
    inner->addWidget(m_stackScroll, 1);
    inner->addWidget(m_emptyState, 1);
    body->addWidget(m_bodyArea, 1);

    const auto saved = HUDWidgetFrameStore::load(QString::fromLatin1(frameID), contentMinimum);
    setScreenFrame(saved.value_or(defaultFrame(platform::panels::ScreenFrames::mainVisibleFrame())));
    placeClearOfOthersWhenShown(!saved);
    setGivesWay(true, true); // its cards scroll: where nothing else makes room, it gives up height
    setAlphaValue(0);
    connect(this, &Panel::moved, this, &CockpitWindow::saveFrame);
    connect(this, &Panel::dragEnded, this, &CockpitWindow::saveFrame);
    m_resizeGrip = new platform::panels::ResizeGrip(this);
    connect(m_resizeGrip, &platform::panels::ResizeGrip::resizeEnded, this, &CockpitWindow::saveFrame);

    m_opacityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonCockpitOpacityChanged, [this](const platform::Notification&) { update(); });
    // The user's divider positions; the resize rule takes over at the next resize.
    if (const auto state = platform::UserDefaults::standard().dataForKey(
            QString::fromLatin1(CockpitSplitView::autosaveName)))
        m_split->restoreState(*state);
    connect(m_split, &QSplitter::splitterMoved, this, [this] {
        platform::UserDefaults::standard().setValue(QString::fromLatin1(CockpitSplitView::autosaveName),
                                                    m_split->saveState());
    });
    refreshEmptyState();
}

CockpitWindow::~CockpitWindow() = default;

QSize CockpitWindow::placementMinimum() const
{
    return contentMinimum.toSize().boundedTo(minimumSize());
}

void CockpitWindow::saveFrame()
{
    if (isVisible())
        HUDWidgetFrameStore::save(screenFrame(), QString::fromLatin1(frameID));
}

void CockpitWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QPainterPath body;
    body.addRoundedRect(QRectF(rect()), 12, 12);
    QColor navy = BrandPalette::brandNavy();
    navy.setAlphaF(float(MeetingPreference::cockpitOpacity()));
    painter.fillPath(body, navy);
    painter.setClipPath(body);
    QColor card = BrandPalette::brandCard();
    card.setAlphaF(0.88f);
    painter.fillRect(QRectF(0, 0, width(), headerHeight), card);
}

void CockpitWindow::mousePressEvent(QMouseEvent* event)
{
    // The header is the drag strip.
    if (event->button() == Qt::LeftButton && event->position().y() < headerHeight) {
        performDrag(event->globalPosition().toPoint());
        return;
    }
    HUDPanel::mousePressEvent(event);
}

void CockpitWindow::contextMenuEvent(QContextMenuEvent* event)
{
    if (event->pos().y() < headerHeight) {
        showHeaderContextMenu(event->globalPos());
        return;
    }
    HUDPanel::contextMenuEvent(event);
}

QMenu* CockpitWindow::buildHeaderMenu()
{
    auto* menu = new QMenu(QStringLiteral("Cockpit"), this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QMenu* opacity = menu->addMenu(QStringLiteral("Opacity"));
    opacity->setTitle(QStringLiteral("Opacity"));
    const double current = MeetingPreference::cockpitOpacity();
    for (const OpacityItem& item : opacityItems) {
        QAction* action = opacity->addAction(QString::fromUtf8(item.title));
        action->setData(item.tag);
        action->setCheckable(true);
        action->setChecked(std::abs(current - item.tag / 100.0) < 0.01);
        const int tag = item.tag;
        connect(action, &QAction::triggered, this, [tag] { opacityMenuPicked(tag); });
    }
    return menu;
}

void CockpitWindow::showHeaderContextMenu(QPoint globalPosition)
{
    buildHeaderMenu()->popup(globalPosition);
}

void CockpitWindow::opacityMenuPicked(int tag)
{
    // The setter posts the change; the background follows through its observer.
    MeetingPreference::setCockpitOpacity(tag / 100.0);
}

void CockpitWindow::resizeAnimated(const QRectF& frame, bool animated)
{
    if (!animated || !animationsEnabled() || !QWidget::isVisible()) {
        setScreenFrame(frame);
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(180);
    animation->setStartValue(screenFrame());
    animation->setEndValue(frame);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setScreenFrame(value.toRectF()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void CockpitWindow::applyCollapsed(bool collapsed, bool animated)
{
    const QRectF frame = screenFrame();
    const double top = frame.y() + frame.height();
    double target = 0;
    if (collapsed) {
        if (!m_collapsed) {
            m_expandedHeight = frame.height();
            m_savedContentMinSize = minimumSize();
        }
        setMinimumSize(minimumWidth(), int(headerHeight));
        target = headerHeight;
        m_collapsed = true;
        m_collapseButton->setText(QStringLiteral("\u203A"));
        m_collapseButton->setAccessibleName(QStringLiteral("Expand Cockpit"));
        m_collapseButton->setToolTip(QStringLiteral("Expand Cockpit"));
    } else {
        target = m_expandedHeight > headerHeight ? m_expandedHeight : 420;
        setMinimumSize(m_savedContentMinSize.value_or(QSize(300, 260)));
        m_collapsed = false;
        m_collapseButton->setText(QStringLiteral("\u2304"));
        m_collapseButton->setAccessibleName(QStringLiteral("Collapse to title bar"));
        m_collapseButton->setToolTip(QStringLiteral("Collapse to title bar"));
    }
    // The body leaves the layout while collapsed, so the window may be as short as its header.
    m_bodyArea->setVisible(!m_collapsed);
    m_resizeGrip->setVisible(!m_collapsed);
    if (QLayout* body = layout())
        body->activate();
    resizeAnimated(QRectF(frame.x(), top - target, frame.width(), target), animated);
    refreshEmptyState();
}

void CockpitWindow::toggleCollapseClicked()
{
    applyCollapsed(!m_collapsed, true);
    persistCollapseState();
}

void CockpitWindow::persistCollapseState()
{
    auto& defaults = platform::UserDefaults::standard();
    defaults.setValue(collapsedKey, m_collapsed);
    if (m_expandedHeight > headerHeight)
        defaults.setValue(expandedHeightKey, m_expandedHeight);
}

void CockpitWindow::restoreCollapsedStateIfNeeded()
{
    if (m_didRestoreCollapsedState)
        return;
    m_didRestoreCollapsedState = true;
    auto& defaults = platform::UserDefaults::standard();
    const double stored = defaults.doubleForKey(expandedHeightKey);
    const double expanded = stored > headerHeight ? stored : screenFrame().height();
    m_expandedHeight = expanded;
    if (defaults.boolForKey(collapsedKey)) {
        applyCollapsed(true, false);
        // Collapsing remembers the current height, which after a relaunch is the stored
        // collapsed frame: the height to expand to is the one stored with the flag.
        m_expandedHeight = expanded;
    }
}

void CockpitWindow::reorderSection(CockpitCard* card, int toIndex)
{
    const int from = m_split->indexOf(card);
    if (from < 0 || from == toIndex)
        return;
    const int target = std::clamp(toIndex, 0, m_split->count() - 1);
    if (target == from)
        return;
    m_split->insertWidget(target, card);
    m_split->resizeSubviews();
    saveOrder();
    logger.notice(QStringLiteral("reorderSection kind=%1 from=%2 to=%3")
                      .arg(card->kind ? cockpit::rawValue(*card->kind) : QStringLiteral("?"))
                      .arg(from)
                      .arg(target));
}

void CockpitWindow::saveOrder()
{
    QStringList order;
    for (const CockpitCardKind kind : orderedKinds())
        order << cockpit::rawValue(kind);
    platform::UserDefaults::standard().setValue(cardOrderKey, order);
}

void CockpitWindow::reapplyPersistedOrder()
{
    const QVariant stored = platform::UserDefaults::standard().object(cardOrderKey);
    QStringList saved;
    if (stored.typeId() == QMetaType::QStringList) {
        saved = stored.toStringList();
    } else if (stored.typeId() == QMetaType::QVariantList) {
        for (const QVariant& value : stored.toList()) {
            if (value.typeId() != QMetaType::QString)
                return; // not a list of strings: no saved order
            saved << value.toString();
        }
    }
    if (saved.isEmpty())
        return;
    std::vector<CockpitCard*> cards = m_split->cards();
    std::vector<CockpitCard*> sorted = cards;
    const auto rank = [&saved](const CockpitCard* card) {
        const qsizetype index = saved.indexOf(card->kind ? cockpit::rawValue(*card->kind) : QString());
        return index < 0 ? std::numeric_limits<qsizetype>::max() : index;
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&rank](const CockpitCard* a, const CockpitCard* b) { return rank(a) < rank(b); });
    if (sorted == cards)
        return;
    for (int i = 0; i < int(sorted.size()); ++i)
        m_split->insertWidget(i, sorted[size_t(i)]);
    m_split->resizeSubviews();
}

void CockpitWindow::addOrReplaceSection(CockpitCardKind kind, const QString& title, QWidget* body,
                                        std::function<void()> onClose)
{
    if (auto it = m_sections.find(kind); it != m_sections.end()) {
        it->second->setBody(body);
        it->second->setTitle(title);
        it->second->onClose = std::move(onClose);
        return;
    }
    auto* card = new CockpitCard(title, body);
    card->kind = kind;
    if (platform::UserDefaults::standard().boolForKey(QStringLiteral("kestrelon.cockpit.card.") +
                                                      cockpit::rawValue(kind) + QStringLiteral(".collapsed")))
        card->applyCollapsed(true);
    card->onClose = std::move(onClose);
    m_split->addWidget(card);
    m_split->refreshMinimums();
    connect(card, &CockpitCard::collapsedChanged, this, [this] {
        m_split->refreshMinimums();
        applyOccupantBasedMinHeight(true);
        m_split->resizeSubviews();
    });
    connect(card, &CockpitCard::moveRequested, this,
            [this, card](int toIndex) { reorderSection(card, toIndex); });
    m_sections.emplace(kind, card);
    logger.notice(QStringLiteral("addOrReplaceSection · kind=%1 sections=%2")
                      .arg(cockpit::rawValue(kind))
                      .arg(m_sections.size()));
    m_split->resizeSubviews();
    QPointer<CockpitWindow> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->m_split->resizeSubviews();
    });
    dismissedRestores.erase(kind);
    refreshEmptyState();
    applyOccupantBasedMinHeight(false);
    reapplyPersistedOrder();
}

void CockpitWindow::scrollToSection(CockpitCardKind kind)
{
    const auto found = m_sections.find(kind);
    if (found == m_sections.end())
        return;
    // Positions as laid out now, not at the next pass of the event loop.
    if (QLayout* outer = layout())
        outer->activate();
    const CockpitCard* card = found->second;
    QScrollBar* bar = m_stackScroll->verticalScrollBar();
    const int top = card->mapTo(m_split, QPoint(0, 0)).y();
    const int bottom = top + card->height();
    const int shown = m_stackScroll->viewport()->height();
    if (top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + shown)
        bar->setValue(std::min(top, bottom - shown));
}

void CockpitWindow::removeSection(CockpitCardKind kind)
{
    auto it = m_sections.find(kind);
    if (it == m_sections.end())
        return;
    CockpitCard* card = it->second;
    m_sections.erase(it);
    card->hide();
    card->setParent(nullptr);
    // The body belongs to its caller: hand it back before the card goes.
    if (QWidget* body = card->body()) {
        body->hide();
        body->setParent(nullptr);
    }
    card->deleteLater();
    m_split->refreshMinimums();
    m_split->resizeSubviews();
    refreshEmptyState();
    applyOccupantBasedMinHeight(false);
}

std::vector<CockpitCardKind> CockpitWindow::orderedKinds() const
{
    std::vector<CockpitCardKind> kinds;
    for (const CockpitCard* card : m_split->cards())
        if (card->kind)
            kinds.push_back(*card->kind);
    return kinds;
}

void CockpitWindow::refreshEmptyState()
{
    m_emptyState->setVisible(!m_collapsed && m_sections.empty());
    m_stackScroll->setVisible(!m_collapsed && !m_sections.empty());
    while (QLayoutItem* item = m_emptyButtons->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Buttons in the order of the kinds' raw values.
    std::vector<CockpitCardKind> kinds;
    for (const auto& [kind, restore] : dismissedRestores)
        kinds.push_back(kind);
    std::sort(kinds.begin(), kinds.end(), [](CockpitCardKind a, CockpitCardKind b) {
        return cockpit::rawValue(a) < cockpit::rawValue(b);
    });
    for (CockpitCardKind kind : kinds) {
        const QString title = dismissedRestores.at(kind).title;
        auto* button = new QToolButton;
        button->setText(QStringLiteral("Show ") + title);
        button->setToolTip(QStringLiteral("Re-add ") + title +
                           QStringLiteral(" to the Cockpit for the rest of this meeting."));
        button->setProperty("tag", cockpit::position(kind));
        // A rounded outline with blue text on the Cockpit, not the desktop's white button box.
        button->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-size: 11px; font-weight: 500;"
                                             " border: 1px solid #3A424D; border-radius: 6px;"
                                             " background: transparent; padding: 3px 10px; }"
                                             "QToolButton:hover { border-color: %1; }")
                                  .arg(BrandPalette::brandBlue().name()));
        const int tag = cockpit::position(kind);
        connect(button, &QToolButton::clicked, this, [this, tag] { restoreClicked(tag); });
        m_emptyButtons->addWidget(button, 0, Qt::AlignHCenter);
    }
    m_emptyStateLabel->setText(dismissedRestores.empty()
                                   ? QStringLiteral("Widgets will appear here during a meeting.")
                                   : QStringLiteral("Widgets hidden via \u00D7 \u2014 restore below."));
}

std::vector<QToolButton*> CockpitWindow::restoreButtons() const
{
    std::vector<QToolButton*> buttons;
    for (int i = 0; i < m_emptyButtons->count(); ++i)
        if (auto* button = qobject_cast<QToolButton*>(m_emptyButtons->itemAt(i)->widget()))
            buttons.push_back(button);
    return buttons;
}

void CockpitWindow::restoreClicked(int tag)
{
    if (tag < 1 || tag > int(cockpit::allKinds().size()))
        return;
    const CockpitCardKind kind = cockpit::allKinds()[size_t(tag - 1)];
    auto it = dismissedRestores.find(kind);
    if (it == dismissedRestores.end() || !it->second.action)
        return;
    // The action may dock the card, which erases the entry: run a copy.
    const std::function<void()> action = it->second.action;
    action();
}
