#include "HUDMenuPanel.h"

#include "BrandPalette.h"
#include "HUDWidgetKit.h"
#include "panels/FrontWindow.h"
#include "panels/Popover.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

HUDMenuPanel::HUDMenuPanel(QMenu* menu, HUDMenuPanel* parentPanel) : m_menu(menu), m_parentPanel(parentPanel)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    menu->setParent(this, menu->windowFlags());
    build();
    // Opened by a click: in front of the windows the user opened too, and of the other panels,
    // which it pushes nowhere (it goes with the next click).
    platform::panels::FrontWindow::trackPopover(this);
    setStaysAboveOtherPanels(true);
    if (!parentPanel)
        m_dismissal = new platform::panels::PopoverDismissal(this, [this] { closeAll(); });
}

HUDMenuPanel::~HUDMenuPanel()
{
    if (m_submenu)
        m_submenu->close();
}

HUDMenuPanel* HUDMenuPanel::popUp(QMenu* menu, QPoint globalTopLeft, HUDMenuPanel* parentPanel)
{
    auto* panel = new HUDMenuPanel(menu, parentPanel);
    QPoint origin = globalTopLeft;
    if (QScreen* screen = QGuiApplication::screenAt(globalTopLeft)) {
        const QRect area = screen->availableGeometry();
        // A submenu without room on the right opens on the left of its menu, never over it.
        if (parentPanel && origin.x() + panel->width() - 1 > area.right())
            origin.setX(parentPanel->frameGeometry().left() - panel->width());
        origin.setX(std::max(area.left(), std::min(origin.x(), area.right() - panel->width())));
        if (origin.y() + panel->height() > area.bottom())
            origin.setY(std::max(area.top(), origin.y() - panel->height()));
    }
    panel->move(origin);
    // A submenu sits beside its parent: a press there belongs to the chain, not outside it.
    for (HUDMenuPanel* root = parentPanel; root; root = root->m_parentPanel)
        if (root->m_dismissal)
            root->m_dismissal->addToChain(panel);
    panel->orderFront();
    return panel;
}

HUDMenuPanel* HUDMenuPanel::popUpBeside(QMenu* menu, const QRect& anchor)
{
    constexpr int gap = 4;
    QPoint origin(anchor.left(), anchor.bottom() + 1 + gap);
    auto* panel = new HUDMenuPanel(menu, nullptr);
    if (QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
        const QRect area = screen->availableGeometry();
        if (origin.y() + panel->height() > area.bottom() + 1)
            origin.setY(std::max(area.top(), anchor.top() - gap - panel->height()));
        origin.setX(std::max(area.left(), std::min(origin.x(), area.right() + 1 - panel->width())));
    }
    panel->move(origin);
    panel->orderFront();
    return panel;
}

void HUDMenuPanel::build()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(0);
    const QString rowStyle = QStringLiteral(
        "QPushButton { text-align: left; border: none; border-radius: 4px; padding: 4px 10px; color: %1; }"
        "QPushButton:hover { background: %2; color: white; }"
        "QPushButton:disabled { color: %3; }");
    for (QAction* action : m_menu->actions()) {
        if (!action->isVisible())
            continue;
        if (action->isSeparator()) {
            auto* line = new QWidget;
            line->setFixedHeight(9);
            line->setObjectName(QStringLiteral("separator"));
            line->setStyleSheet(
                QStringLiteral("QWidget#separator { border-bottom: 1px solid %1; margin: 0 6px 4px 6px; }")
                    .arg(BrandPalette::brandBorder().name()));
            layout->addWidget(line);
            continue;
        }
        QString title =
            (action->isChecked() ? QStringLiteral("✓  ") : QStringLiteral("    ")) + action->text();
        if (action->menu())
            title += QStringLiteral("   ›");
        if (!action->shortcut().isEmpty())
            title += QStringLiteral("      ") + action->shortcut().toString(QKeySequence::NativeText);
        auto* row = new QPushButton(title);
        row->setFlat(true);
        row->setFocusPolicy(Qt::NoFocus);
        row->setFont(hudSystemFont(13));
        row->setEnabled(action->isEnabled());
        row->setStyleSheet(rowStyle.arg(BrandPalette::brandWhite().name(), BrandPalette::brandBlue().name(),
                                        BrandPalette::brandGray().name()));
        connect(row, &QPushButton::clicked, this, [this, action, row] {
            if (QMenu* sub = action->menu()) {
                if (m_submenu)
                    m_submenu->close();
                auto* copy = new QMenu;
                for (QAction* item : sub->actions())
                    copy->addAction(item);
                m_submenu = popUp(copy, row->mapToGlobal(QPoint(row->width(), 0)), this);
                return;
            }
            choose(action);
        });
        layout->addWidget(row);
    }
    adjustSize();
    setMinimumWidth(std::max(width(), 180));
    adjustSize();
}

void HUDMenuPanel::choose(QAction* action)
{
    if (!action || !action->isEnabled())
        return;
    // The action may rebuild the pill that showed this menu: close first.
    QPointer<QAction> chosen(action);
    closeAll();
    if (chosen)
        chosen->trigger();
}

void HUDMenuPanel::closeAll()
{
    if (m_parentPanel) {
        m_parentPanel->closeAll();
        return;
    }
    hide();
    deleteLater();
}

void HUDMenuPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(BrandPalette::brandBorder(), 1));
    painter.setBrush(BrandPalette::brandCard());
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}
