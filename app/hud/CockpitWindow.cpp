#include "CockpitWindow.h"

#include "BrandPalette.h"
#include "CockpitCard.h"
#include "HUDWidgetFrameStore.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "core/UserDefaults.h"
#include "panels/ScreenFrames.h"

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
} // namespace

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
    const QRectF frame = screenFrame();
    // Lowered first so a forced shrink is allowed; raised after the new frame is set.
    setMinimumHeight(std::min(int(std::ceil(needed)), int(frame.height())));
    const bool resize = force ? std::abs(frame.height() - needed) > 0.5 : frame.height() < needed;
    if (!resize) {
        setMinimumHeight(int(std::ceil(needed)));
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
    auto* headerLayout = new QHBoxLayout(m_header);
    headerLayout->setContentsMargins(12, 0, 8, 0);
    headerLayout->addWidget(m_titleLabel, 1);
    headerLayout->addWidget(m_closeButton);

    m_stack = new QWidget;
    m_stackLayout = new QVBoxLayout(m_stack);
    m_stackLayout->setContentsMargins(0, 0, 0, 0);
    m_stackLayout->setSpacing(6);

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
    auto* inner = new QVBoxLayout;
    inner->setContentsMargins(12, 0, 12, 0);
    inner->addWidget(m_stack, 1);
    inner->addWidget(m_emptyState, 1);
    body->addLayout(inner, 1);

    const QRectF frame = HUDWidgetFrameStore::load(QString::fromLatin1(frameID), QSizeF(300, 260))
                             .value_or(defaultFrame(platform::panels::ScreenFrames::mainVisibleFrame()));
    setScreenFrame(frame);
    setAlphaValue(0);
    connect(this, &Panel::moved, this, &CockpitWindow::saveFrame);
    connect(this, &Panel::dragEnded, this, &CockpitWindow::saveFrame);

    m_opacityObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonCockpitOpacityChanged, [this](const platform::Notification&) { update(); });
    refreshEmptyState();
}

CockpitWindow::~CockpitWindow() = default;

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
    m_stackLayout->addWidget(card, card->collapsed() ? 0 : 1);
    connect(card, &CockpitCard::collapsedChanged, this, [this, card] {
        m_stackLayout->setStretchFactor(card, card->collapsed() ? 0 : 1);
        applyOccupantBasedMinHeight(true);
    });
    m_sections.emplace(kind, card);
    dismissedRestores.erase(kind);
    refreshEmptyState();
    applyOccupantBasedMinHeight(false);
}

void CockpitWindow::removeSection(CockpitCardKind kind)
{
    auto it = m_sections.find(kind);
    if (it == m_sections.end())
        return;
    CockpitCard* card = it->second;
    m_sections.erase(it);
    m_stackLayout->removeWidget(card);
    // The body belongs to its caller: hand it back before the card goes.
    if (QWidget* body = card->body()) {
        body->hide();
        body->setParent(nullptr);
    }
    card->deleteLater();
    refreshEmptyState();
    applyOccupantBasedMinHeight(false);
}

std::vector<CockpitCardKind> CockpitWindow::orderedKinds() const
{
    std::vector<CockpitCardKind> kinds;
    for (int i = 0; i < m_stackLayout->count(); ++i)
        if (auto* card = qobject_cast<CockpitCard*>(m_stackLayout->itemAt(i)->widget()); card && card->kind)
            kinds.push_back(*card->kind);
    return kinds;
}

void CockpitWindow::refreshEmptyState()
{
    m_emptyState->setVisible(m_sections.empty());
    m_stack->setVisible(!m_sections.empty());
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
        button->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-size: 11px; font-weight: 500; }")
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
