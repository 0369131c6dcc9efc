#include "CockpitCard.h"

#include "BrandPalette.h"
#include "core/UserDefaults.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QToolButton* headerButton(const QString& text, const QString& tooltip, const QString& accessible)
{
    auto* button = new QToolButton;
    button->setText(text);
    button->setToolTip(tooltip);
    button->setAccessibleName(accessible);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(16, 16);
    QColor tint = BrandPalette::brandGray();
    tint.setAlphaF(0.7f);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; font: 600 10pt; }")
                              .arg(tint.name(QColor::HexArgb)));
    return button;
}

} // namespace

CockpitCard::CockpitCard(const QString& title, QWidget* body, QWidget* parent) : QWidget(parent)
{
    m_titleLabel = new QLabel(title);
    m_titleLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 500;")
                                    .arg(BrandPalette::brandGray().name()));
    m_closeButton = headerButton(QStringLiteral("\u2715"),
                                 QStringLiteral("Remove from the Cockpit for the rest of the meeting."),
                                 QStringLiteral("Remove card"));
    m_collapseButton = headerButton(QStringLiteral("\u2303"), QStringLiteral("Collapse / expand this card"),
                                    QStringLiteral("Collapse card"));
    connect(m_closeButton, &QToolButton::clicked, this, [this] {
        if (onClose)
            onClose();
    });
    connect(m_collapseButton, &QToolButton::clicked, this, &CockpitCard::collapseClicked);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(8, 4, 6, 0);
    header->setSpacing(4);
    header->addWidget(m_titleLabel, 1);
    header->addWidget(m_collapseButton);
    header->addWidget(m_closeButton);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addLayout(header);
    setBody(body);
}

void CockpitCard::setBody(QWidget* body)
{
    if (m_body == body)
        return;
    if (m_body) {
        m_layout->removeWidget(m_body);
        m_body->hide();
        m_body->setParent(nullptr);
    }
    m_body = body;
    if (body) {
        m_layout->addWidget(body, 1);
        body->setVisible(!m_collapsed);
    }
}

void CockpitCard::setTitle(const QString& title)
{
    m_titleLabel->setText(title);
}

QString CockpitCard::title() const
{
    return m_titleLabel->text();
}

void CockpitCard::applyCollapsed(bool collapsed)
{
    if (collapsed == m_collapsed)
        return;
    m_collapsed = collapsed;
    if (m_body)
        m_body->setVisible(!collapsed);
    m_collapseButton->setText(collapsed ? QStringLiteral("\u2304") : QStringLiteral("\u2303"));
    m_collapseButton->setAccessibleName(collapsed ? QStringLiteral("Expand card")
                                                  : QStringLiteral("Collapse card"));
    emit collapsedChanged();
}

void CockpitCard::collapseClicked()
{
    applyCollapsed(!m_collapsed);
    if (kind)
        platform::UserDefaults::standard().setValue(QStringLiteral("kestrelon.cockpit.card.") +
                                                        cockpit::rawValue(*kind) +
                                                        QStringLiteral(".collapsed"),
                                                    m_collapsed);
}

void CockpitCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = BrandPalette::brandMuted();
    fill.setAlphaF(0.55f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, fill);
}

QSplitter* CockpitCard::stack() const
{
    auto* split = qobject_cast<QSplitter*>(parentWidget());
    return split && split->indexOf(const_cast<CockpitCard*>(this)) >= 0 ? split : nullptr;
}

QMenu* CockpitCard::buildReorderMenu()
{
    QSplitter* split = stack();
    if (!split)
        return nullptr;
    const int i = split->indexOf(this);
    const int n = split->count();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (i >= 1)
        connect(menu->addAction(QStringLiteral("Move up")), &QAction::triggered, this,
                &CockpitCard::moveUpClicked);
    if (i >= 2)
        connect(menu->addAction(QStringLiteral("Move to top")), &QAction::triggered, this,
                &CockpitCard::moveToTopClicked);
    if (i <= n - 2) {
        if (!menu->isEmpty())
            menu->addSeparator();
        connect(menu->addAction(QStringLiteral("Move down")), &QAction::triggered, this,
                &CockpitCard::moveDownClicked);
    }
    if (i <= n - 3)
        connect(menu->addAction(QStringLiteral("Move to bottom")), &QAction::triggered, this,
                &CockpitCard::moveToBottomClicked);
    if (menu->isEmpty()) {
        delete menu;
        return nullptr;
    }
    return menu;
}

void CockpitCard::contextMenuEvent(QContextMenuEvent* event)
{
    if (event->pos().y() < headerHeight) {
        if (QMenu* menu = buildReorderMenu())
            menu->popup(event->globalPos());
        return;
    }
    QWidget::contextMenuEvent(event);
}

void CockpitCard::moveBy(int delta)
{
    if (QSplitter* split = stack())
        emit moveRequested(std::clamp(split->indexOf(this) + delta, 0, split->count() - 1));
}

void CockpitCard::moveToTopClicked()
{
    if (stack())
        emit moveRequested(0);
}

void CockpitCard::moveToBottomClicked()
{
    if (QSplitter* split = stack())
        emit moveRequested(split->count() - 1);
}
