#include "PostUpdateWindowController.h"

#include "DeskModePreference.h"
#include "LinkOpening.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "graphics/FontTable.h"
#include "panels/FrontWindow.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("PostUpdate"));

QFont systemFont(double size, QFont::Weight weight = QFont::Normal)
{
    QFont font(QString::fromLatin1(platform::FontTable::systemFamily));
    font.setPixelSize(int(size + 0.5));
    font.setWeight(weight);
    return font;
}

QLabel* wrappingLabel(const QString& text, double size, int width)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(systemFont(size));
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setFixedWidth(width);
    return label;
}

} // namespace

PostUpdateWindowController::PostUpdateWindowController(const QString& buildNumber, URLOpener openURL,
                                                       QObject* parent)
    : QObject(parent), m_buildNumber(buildNumber),
      m_showDeskModeHighlight(!DeskModePreference::hasBeenEnabledEver()), m_openURL(std::move(openURL))
{
    m_window = new QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                        Qt::WindowStaysOnTopHint);
    m_window->setWindowTitle(QStringLiteral("kestrelon Updated"));
    m_window->setModal(false);
    m_window->setFixedSize(460, m_showDeskModeHighlight ? 380 : 240);
    buildUI();
}

PostUpdateWindowController::~PostUpdateWindowController()
{
    delete m_window;
}

QString PostUpdateWindowController::releaseNotesHost()
{
    const QString configured =
        platform::BundleInfo::main().string(QStringLiteral("KestrelonReleaseNotesHost")).trimmed();
    return configured.isEmpty() || configured.startsWith(QLatin1String("$(")) ? defaultReleaseNotesHost
                                                                              : configured;
}

void PostUpdateWindowController::buildUI()
{
    auto* stack = new QVBoxLayout(m_window);
    stack->setContentsMargins(20, 20, 20, 16);
    stack->setSpacing(14);
    stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* title = new QLabel(QStringLiteral("Updated to build ") + m_buildNumber);
    title->setTextFormat(Qt::PlainText);
    title->setFont(systemFont(18, QFont::DemiBold));
    stack->addWidget(title);
    stack->addWidget(wrappingLabel(
        QStringLiteral(
            "kestrelon just installed a new build. The update replaced the app in place — if anything "
            "looks off in Zoom, Teams, or your camera app, run the diagnostic to spot common issues in "
            "one click."),
        12, 400));

    releaseNotesButton = new QPushButton(QStringLiteral("Release Notes…"));
    runDiagnosticButton = new QPushButton(QStringLiteral("Run Diagnostic"));
    dismissButton = new QPushButton(QStringLiteral("Dismiss"));
    for (QPushButton* button : {releaseNotesButton, runDiagnosticButton, dismissButton})
        button->setAutoDefault(false);
    connect(releaseNotesButton, &QPushButton::clicked, this, &PostUpdateWindowController::openReleaseNotes);
    connect(runDiagnosticButton, &QPushButton::clicked, this, &PostUpdateWindowController::runDiagnostic);
    connect(dismissButton, &QPushButton::clicked, this, &PostUpdateWindowController::dismissClicked);
    // Escape: the dialog's reject, which only hides it like Dismiss.

    if (!m_showDeskModeHighlight) {
        runDiagnosticButton->setDefault(true);
    } else {
        auto* separator = new QFrame;
        separator->setFrameShape(QFrame::HLine);
        separator->setFrameShadow(QFrame::Sunken);
        separator->setFixedHeight(1);
        stack->addWidget(separator);

        auto* header = new QHBoxLayout;
        header->setSpacing(6);
        auto* badge = new QLabel(QStringLiteral(" NEW "));
        badge->setFont(systemFont(10, QFont::Bold));
        badge->setStyleSheet(QStringLiteral(
            "QLabel { color: white; background: #0062CC; border-radius: 4px; }")); // white reads on it
        auto* headline = new QLabel(QStringLiteral("Desk Mode — use your desktop as your camera feed"));
        headline->setFont(systemFont(13, QFont::DemiBold));
        header->addWidget(badge, 0, Qt::AlignVCenter);
        header->addWidget(headline, 0, Qt::AlignVCenter);
        header->addStretch(1);
        stack->addLayout(header);

        stack->addWidget(wrappingLabel(
            QStringLiteral(
                "Replace your face with your desktop or a specific app window — faster and more dynamic "
                "than Zoom/Teams screen-share. Find it under the kestrelon menu → Desk Mode, or as a "
                "floating button during meetings. Optional face-cam circle in any corner."),
            12, 400));

        auto* tryRow = new QHBoxLayout;
        tryRow->addStretch(1);
        tryDeskModeButton = new QPushButton(QStringLiteral("Try Desk Mode"));
        tryDeskModeButton->setAutoDefault(false);
        tryDeskModeButton->setDefault(true);
        connect(tryDeskModeButton, &QPushButton::clicked, this, &PostUpdateWindowController::tryDeskMode);
        tryRow->addWidget(tryDeskModeButton);
        stack->addLayout(tryRow);
    }

    stack->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(releaseNotesButton, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(dismissButton, 0, Qt::AlignVCenter);
    buttons->addWidget(runDiagnosticButton, 0, Qt::AlignVCenter);
    stack->addLayout(buttons);
}

void PostUpdateWindowController::showWindow()
{
    platform::panels::FrontWindow::present(m_window);
}

void PostUpdateWindowController::openReleaseNotes()
{
    const QUrl url(QStringLiteral("https://") + releaseNotesHost() + QStringLiteral("/release-notes/0.1.0-") +
                       m_buildNumber + QStringLiteral(".html"),
                   QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return;
    openLinkOrSaySo(url, m_window, m_openURL);
}

void PostUpdateWindowController::runDiagnostic()
{
    if (onRunDiagnostic)
        onRunDiagnostic();
    m_window->close();
}

void PostUpdateWindowController::tryDeskMode()
{
    DeskModePreference::setSource(DeskModeSource::wholeDesktop);
    DeskModePreference::setEnabled(true);
    logger.notice(QStringLiteral("Post-update card: user clicked Try Desk Mode"));
    m_window->close();
}

void PostUpdateWindowController::dismissClicked()
{
    m_window->close();
}
