#include "HUDIntroWindowController.h"

#include "panels/FrontWindow.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, bool secondary, int maxWidth)
{
    auto* view = new QLabel(text);
    QFont font = view->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    view->setFont(font);
    view->setTextFormat(Qt::PlainText);
    if (maxWidth > 0) {
        view->setWordWrap(true);
        view->setMaximumWidth(maxWidth);
    }
    if (secondary)
        view->setForegroundRole(QPalette::PlaceholderText);
    return view;
}

} // namespace

const std::vector<std::pair<QString, QString>>& HUDIntroWindowController::widgetTable()
{
    static const std::vector<std::pair<QString, QString>> rows{
        {QStringLiteral("Calendar Peek"),
         QStringLiteral("Shows your next calendar event in the upper-right of your screen during a meeting — "
                        "title + when it starts. Helps you wrap on time.")},
        {QStringLiteral("Agenda Timer"),
         QStringLiteral(
             "Counts up from the meeting start so you know how long you've been on the call. Set a soft "
             "target for 1:1s and standups.")},
        {QStringLiteral("Question Queue"),
         QStringLiteral(
             "A numbered list of questions you want to remember to ask. Pre-write before the meeting; "
             "check them off as the conversation goes.")},
        {QStringLiteral("Action Items"),
         QStringLiteral(
             "Jot down what you're committing to during the call. The post-meeting wrap-up uses them to "
             "seed your follow-up email.")},
        {QStringLiteral("AI Assistant"),
         QStringLiteral(
             "A private chat panel that has live access to the meeting transcript. Ask \"What did they "
             "just say about Q3?\" or \"Summarize the discussion so far.\"")},
        {QStringLiteral("Room Vibe"),
         QStringLiteral(
             "A live sentiment / tone pill. Click to ask the AI Assistant for a one-line suggestion based "
             "on the room's current energy.")},
    };
    return rows;
}

HUDIntroWindowController::HUDIntroWindowController() : m_window(new QDialog)
{
    m_window->setWindowTitle(QStringLiteral("HUD Demo — What You See Only You See"));
    m_window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                             Qt::WindowMinimizeButtonHint);
    m_window->setModal(false);
    m_window->setFixedSize(560, 560);
    buildUI();
    if (QScreen* screen = m_window->screen())
        m_window->move(screen->availableGeometry().center() - QPoint(280, 280));
}

HUDIntroWindowController::~HUDIntroWindowController()
{
    delete m_window.data();
}

void HUDIntroWindowController::buildUI()
{
    auto* main = new QWidget;
    auto* stack = new QVBoxLayout(main);
    stack->setSpacing(14);
    stack->setContentsMargins(24, 20, 24, 18);
    stack->addWidget(
        label(QStringLiteral("The HUD is a private overlay only you can see — never visible to other "
                             "call participants. These widgets appear in floating windows on your "
                             "screen when you're in a meeting. Click \"Configure Widgets\" below to "
                             "enable the ones you want."),
              12, QFont::Normal, true, 520));
    for (const auto& [name, description] : widgetTable()) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("introRow"));
        auto* rowStack = new QVBoxLayout(row);
        rowStack->setContentsMargins(0, 0, 0, 0);
        rowStack->setSpacing(4);
        rowStack->addWidget(label(name, 14, QFont::DemiBold, false, 0));
        rowStack->addWidget(label(description, 12, QFont::Normal, true, 500));
        stack->addWidget(row);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    m_previewButton = new QPushButton(QStringLiteral("Open Public-Widget Preview"));
    m_previewButton->setToolTip(
        QStringLiteral("Shows what other participants see — your face + composited public widgets."));
    m_previewButton->setAutoDefault(false);
    connect(m_previewButton, &QPushButton::clicked, this, &HUDIntroWindowController::openPreviewClicked);
    m_dashboardButton = new QPushButton(QStringLiteral("Configure Widgets in Dashboard"));
    m_dashboardButton->setDefault(true);
    connect(m_dashboardButton, &QPushButton::clicked, this, &HUDIntroWindowController::openDashboardClicked);
    buttons->addWidget(m_previewButton);
    buttons->addStretch(1);
    buttons->addWidget(m_dashboardButton);
    stack->addLayout(buttons);
    stack->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setWidget(main);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* outer = new QVBoxLayout(m_window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

void HUDIntroWindowController::showWindow()
{
    if (!m_window)
        return;
    platform::panels::FrontWindow::present(m_window);
}

void HUDIntroWindowController::openPreviewClicked()
{
    if (onOpenPreview)
        onOpenPreview();
}

void HUDIntroWindowController::openDashboardClicked()
{
    if (onOpenDashboard)
        onOpenDashboard();
}
