#include "DiagnosticWindowController.h"

#include "LinkOpening.h"
#include "panels/FrontWindow.h"

#include "BrandPalette.h"
#include "CrashReportingConfig.h"
#include "DiagnosticChecks.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "text/PlainText.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHash>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("DiagnosticWindow"));

const QString kOther = QStringLiteral("Other");

QFont font(const QFont& base, int pixelSize, QFont::Weight weight)
{
    QFont f = base;
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

QLabel* wrappingLabel(const QString& text, int pixelSize, const QString& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font(label->font(), pixelSize, QFont::Normal));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color));
    return label;
}

bool confirmWithMessageBox(QWidget* parent, const QString& message, const QString& informative,
                           const QString& confirm)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(platform::text::escapedIfMarkup(message));
    box.setInformativeText(platform::text::escapedIfMarkup(informative));
    QPushButton* yes = box.addButton(confirm, QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(yes);
    box.exec();
    return box.clickedButton() == yes;
}

} // namespace

const QString DiagnosticWindowController::windowTitle = QStringLiteral("kestrelon Diagnostic");
const QString DiagnosticWindowController::resetNotice =
    QStringLiteral("Pre-flight surfacing flag cleared — next launch will re-evaluate.");

DiagnosticWindowController::DiagnosticWindowController() : DiagnosticWindowController(Dependencies{}) {}

DiagnosticWindowController::DiagnosticWindowController(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_dependencies(std::move(dependencies)),
      m_clock(m_dependencies.clock ? *m_dependencies.clock : platform::Clock::system())
{
    if (!m_dependencies.runAllByCategory)
        m_dependencies.runAllByCategory = [] { return DiagnosticEngine::runAllByCategory(); };
    if (!m_dependencies.catalogue)
        m_dependencies.catalogue = [] { return DiagnosticChecks::all(); };
    if (!m_dependencies.breadcrumb)
        m_dependencies.breadcrumb = [](const QString& category, const QString& message,
                                       const QVariantMap& data) {
            CrashReportingConfig::breadcrumb(category, message, data);
        };
    if (!m_dependencies.confirm)
        m_dependencies.confirm = [this](const QString& message, const QString& informative,
                                        const QString& confirm) {
            return confirmWithMessageBox(m_window, message, informative, confirm);
        };
    if (!m_dependencies.report)
        m_dependencies.report = [](const std::vector<DiagnosticResult>& results) {
            return DiagnosticEngine::markdownReport(results);
        };
    // The application hands its recovery actions; without them the buttons do nothing.
    for (std::function<void()>* action :
         {&m_dependencies.restartExtension, &m_dependencies.relaunch, &m_dependencies.resetPreflight})
        if (!*action)
            *action = [] {};

    m_window = new QWidget(nullptr, Qt::Window);
    m_window->setWindowTitle(windowTitle);
    m_window->resize(620, 540);
    m_window->setMinimumSize(540, 400);
    // Escape closes it, as it closes the application's other dialogs.
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), m_window), &QShortcut::activated, m_window,
                     &QWidget::close);
    if (const QScreen* screen = m_window->screen())
        m_window->move(screen->availableGeometry().center() - m_window->rect().center());
    buildUI();
    runAllByCategory();
    rebuildRows();
    emitCrashReporterBreadcrumb();
}

DiagnosticWindowController::~DiagnosticWindowController()
{
    delete m_window;
}

void DiagnosticWindowController::buildUI()
{
    auto* content = new QVBoxLayout(m_window);
    content->setContentsMargins(0, 12, 0, 12);
    content->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 0, 16, 0);
    m_summaryLabel = new QLabel(m_window);
    m_summaryLabel->setFont(font(m_summaryLabel->font(), 13, QFont::DemiBold));
    m_rerunButton = new QPushButton(QStringLiteral("Re-run All"), m_window);
    header->addWidget(m_summaryLabel, 1, Qt::AlignVCenter);
    header->addWidget(m_rerunButton, 0, Qt::AlignVCenter);
    content->addLayout(header);

    m_scrollView = new QScrollArea(m_window);
    m_scrollView->setWidgetResizable(true);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->viewport()->setAutoFillBackground(false);
    content->addWidget(m_scrollView, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 0, 16, 0);
    footer->setSpacing(8);
    m_copyButton = new QPushButton(QStringLiteral("Copy Report"), m_window);
    m_emailButton = new QPushButton(QStringLiteral("Email Support"), m_window);
    m_recoveryMenuButton = new QPushButton(QStringLiteral("Recovery Actions ▾"), m_window);
    // The title carries its own arrow.
    m_recoveryMenuButton->setStyleSheet(
        QStringLiteral("QPushButton::menu-indicator { image: none; width: 0; }"));
    footer->addWidget(m_copyButton);
    footer->addWidget(m_emailButton);
    footer->addStretch(1);
    footer->addWidget(m_recoveryMenuButton);
    content->addLayout(footer);

    connect(m_rerunButton, &QPushButton::clicked, this, &DiagnosticWindowController::rerunClicked);
    connect(m_copyButton, &QPushButton::clicked, this, &DiagnosticWindowController::copyReportClicked);
    connect(m_emailButton, &QPushButton::clicked, this, &DiagnosticWindowController::emailSupportClicked);
    configureRecoveryMenu();
}

void DiagnosticWindowController::configureRecoveryMenu()
{
    // A pull-down: the button keeps its title, so nothing needs resetting after an action.
    m_recoveryMenu = new QMenu(m_recoveryMenuButton);
    connect(m_recoveryMenu->addAction(QStringLiteral("Restart Camera Extension…")), &QAction::triggered, this,
            &DiagnosticWindowController::recoveryRestartExtensionClicked);
    connect(m_recoveryMenu->addAction(QStringLiteral("Quit and Relaunch kestrelon…")), &QAction::triggered,
            this, &DiagnosticWindowController::recoveryRelaunchClicked);
    m_recoveryMenu->addSeparator();
    connect(m_recoveryMenu->addAction(QStringLiteral("Reset Pre-flight Surfacing Flag")), &QAction::triggered,
            this, &DiagnosticWindowController::recoveryResetPreflightClicked);
    m_recoveryMenuButton->setMenu(m_recoveryMenu);
}

void DiagnosticWindowController::runAllByCategory()
{
    m_grouped = m_dependencies.runAllByCategory();
}

std::vector<DiagnosticResult> DiagnosticWindowController::displayedResults() const
{
    return DiagnosticEngine::flatten(m_grouped);
}

QString DiagnosticWindowController::summaryText(const DiagnosticSummary& counts)
{
    QStringList parts;
    if (counts.error > 0)
        parts << QStringLiteral("%1 error%2").arg(counts.error).arg(counts.error == 1 ? "" : "s");
    if (counts.warning > 0)
        parts << QStringLiteral("%1 warning%2").arg(counts.warning).arg(counts.warning == 1 ? "" : "s");
    parts << QStringLiteral("%1 ok").arg(counts.ok);
    return QStringLiteral("Diagnostic: ") + parts.join(QStringLiteral(" \u00B7 "));
}

void DiagnosticWindowController::rebuildRows()
{
    ++m_rowsGeneration;
    m_summaryLabel->setText(summaryText(DiagnosticEngine::summary(displayedResults())));

    // The old rows may hold the button whose click is being handled: they go once it returns.
    if (QWidget* old = m_scrollView->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    m_rows = new QWidget;
    auto* stack = new QVBoxLayout(m_rows);
    stack->setSpacing(14);
    stack->setContentsMargins(16, 12, 16, 12);
    for (const DiagnosticCategoryGroup& group : m_grouped) {
        auto* header = new QLabel(group.category, m_rows);
        header->setObjectName(QStringLiteral("categoryHeader"));
        header->setFont(font(header->font(), 12, QFont::DemiBold));
        header->setStyleSheet(
            QStringLiteral("color: %1;").arg(BrandPalette::secondaryText(header->palette()).name()));
        stack->addWidget(header);
        for (const DiagnosticResult& result : group.results)
            stack->addWidget(makeRow(result));
    }
    stack->addStretch(1);
    m_scrollView->setWidget(m_rows);
}

QWidget* DiagnosticWindowController::makeRow(const DiagnosticResult& result)
{
    auto* row = new QWidget(m_rows);
    row->setObjectName(QStringLiteral("row:") + result.id);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* mark = new QLabel(row);
    mark->setObjectName(QStringLiteral("statusMark"));
    mark->setFont(font(mark->font(), 14, QFont::Bold));
    mark->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    mark->setFixedWidth(20);
    // The status colours, darkened (or lightened) until they read on the window.
    const QColor window = row->palette().color(QPalette::Window);
    const auto tint = [&](const QColor& colour) {
        return QStringLiteral("color: %1;").arg(BrandPalette::readableOn(colour, window).name());
    };
    switch (result.status) {
    case DiagnosticStatus::ok:
        mark->setText(QStringLiteral("\u2713"));
        mark->setStyleSheet(tint(QColor(0x34, 0xC7, 0x59)));
        break;
    case DiagnosticStatus::warning:
        mark->setText(QStringLiteral("\u26A0"));
        mark->setStyleSheet(tint(QColor(0xFF, 0x95, 0x00)));
        break;
    case DiagnosticStatus::error:
        mark->setText(QStringLiteral("\u2715"));
        mark->setStyleSheet(tint(QColor(0xFF, 0x3B, 0x30)));
        break;
    }
    layout->addWidget(mark, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = new QLabel(result.title, row);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(font(title->font(), 12, QFont::Medium));
    column->addWidget(title);
    QLabel* summary = wrappingLabel(result.summary, 11, QStringLiteral("#5A5A5F"), row);
    summary->setObjectName(QStringLiteral("summary"));
    column->addWidget(summary);
    if (result.hint && !result.hint->isEmpty()) {
        QLabel* hint =
            wrappingLabel(*result.hint, 11, BrandPalette::secondaryText(row->palette()).name(), row);
        hint->setObjectName(QStringLiteral("hint"));
        column->addWidget(hint);
    }
    if (result.fixAction && result.fixActionLabel) {
        auto* fixRow = new QHBoxLayout;
        fixRow->setSpacing(0);
        auto* button = new QPushButton(*result.fixActionLabel, row);
        button->setObjectName(QStringLiteral("fixButton"));
        button->setFont(font(button->font(), 11, QFont::Normal));
        button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // The wrapper lives exactly as long as its button.
        auto* wrapper = new QObject(button);
        const quint64 generation = m_rowsGeneration;
        QPointer<DiagnosticWindowController> self(this);
        connect(button, &QPushButton::clicked, wrapper,
                [self, action = result.fixAction, wrapper, generation] {
                    if (self)
                        self->fire(action, wrapper, generation);
                });
        fixRow->addWidget(button);
        fixRow->addStretch(1);
        column->addLayout(fixRow);
    }
    layout->addLayout(column, 1);
    return row;
}

void DiagnosticWindowController::fire(const std::function<bool()>& action, QObject* wrapper,
                                      quint64 generation)
{
    if (!action())
        return; // a fix reports its own troubles
    QPointer<DiagnosticWindowController> self(this);
    QPointer<QObject> weakWrapper(wrapper);
    m_clock.schedule(fixRerunDelay, this, [self, weakWrapper, generation] {
        // Rows rebuilt meanwhile took this fix's button, and its re-run, with them.
        if (!self || !weakWrapper || generation != self->m_rowsGeneration)
            return;
        self->runAllByCategory();
        self->rebuildRows();
        self->emitCrashReporterBreadcrumb();
    });
}

void DiagnosticWindowController::emitCrashReporterBreadcrumb()
{
    const std::vector<DiagnosticResult> results = displayedResults();
    const DiagnosticSummary counts = DiagnosticEngine::summary(results);
    QVariantMap data{{QStringLiteral("ok"), counts.ok},
                     {QStringLiteral("warning"), counts.warning},
                     {QStringLiteral("error"), counts.error}};
    QStringList problems;
    for (const DiagnosticResult& result : results)
        if (result.status != DiagnosticStatus::ok)
            problems << result.id + QLatin1Char(':') + rawValue(result.status);
    if (!problems.isEmpty())
        data.insert(QStringLiteral("problem_checks"), problems.join(QLatin1Char(',')));
    m_dependencies.breadcrumb(QStringLiteral("diagnostic"),
                              QStringLiteral("Doctor opened — %1 ok / %2 warn / %3 err")
                                  .arg(counts.ok)
                                  .arg(counts.warning)
                                  .arg(counts.error),
                              data);
}

void DiagnosticWindowController::bringToFront()
{
    platform::panels::FrontWindow::present(m_window);
}

void DiagnosticWindowController::showWithResults(const std::vector<DiagnosticResult>& results, QWidget* under)
{
    QHash<QString, QString> categoryOf;
    for (const DiagnosticCheck& check : m_dependencies.catalogue())
        categoryOf.insert(check.id, check.category);
    std::vector<DiagnosticCategoryGroup> groups;
    QHash<QString, size_t> index;
    for (const DiagnosticResult& result : results) {
        const QString category = categoryOf.value(result.id, kOther);
        auto found = index.constFind(category);
        if (found == index.constEnd()) {
            found = index.insert(category, groups.size());
            groups.push_back({category, {}});
        }
        groups[*found].results.push_back(result);
    }
    m_grouped = std::move(groups);
    rebuildRows();
    emitCrashReporterBreadcrumb();
    if (under)
        platform::panels::FrontWindow::presentUnder(m_window, under);
    else
        bringToFront();
}

void DiagnosticWindowController::showWithFreshResults()
{
    runAllByCategory();
    rebuildRows();
    emitCrashReporterBreadcrumb();
    bringToFront();
}

void DiagnosticWindowController::rerunClicked()
{
    runAllByCategory();
    rebuildRows();
    emitCrashReporterBreadcrumb();
}

void DiagnosticWindowController::copyReportClicked()
{
    const QString report = m_dependencies.report(displayedResults());
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(report);
    logger.notice(QStringLiteral("Report copied to clipboard (%1 chars)").arg(report.size()));
}

QString DiagnosticWindowController::emailBody(const QString& report)
{
    return QStringList{
        QStringLiteral("Please describe what's not working, then leave the report below intact:"), QString(),
        QStringLiteral("---"), QString(), report}
        .join(QLatin1Char('\n'));
}

QUrl DiagnosticWindowController::supportMailURL(const QString& address, const QString& report)
{
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(address);
    // Every reserved character of the values is encoded, so the report cannot add query items.
    const QByteArray query =
        "subject=" + QUrl::toPercentEncoding(QStringLiteral("kestrelon diagnostic report")) +
        "&body=" + QUrl::toPercentEncoding(emailBody(report));
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

void DiagnosticWindowController::emailSupportClicked()
{
    const QUrl url =
        supportMailURL(DiagnosticChecks::supportEmailAddress(), m_dependencies.report(displayedResults()));
    if (url.isValid())
        openLinkOrSaySo(url, m_window, m_dependencies.openURL);
}

void DiagnosticWindowController::recoveryRestartExtensionClicked()
{
    if (m_dependencies.confirm(
            QStringLiteral("Restart Camera Extension?"),
            QStringLiteral("This stops the camera service and starts it again. Meeting "
                           "applications lose the kestrelon camera for a moment. Continue?"),
            QStringLiteral("Restart Extension")))
        m_dependencies.restartExtension();
}

void DiagnosticWindowController::recoveryRelaunchClicked()
{
    if (m_dependencies.confirm(
            QStringLiteral("Quit and Relaunch kestrelon?"),
            QStringLiteral("Closes kestrelon and reopens it. Used to pick up a software update "
                           "that requires a fresh process for the camera extension to "
                           "register."),
            QStringLiteral("Relaunch")))
        m_dependencies.relaunch();
}

void DiagnosticWindowController::recoveryResetPreflightClicked()
{
    m_dependencies.resetPreflight();
    const QString previous = m_summaryLabel->text();
    m_summaryLabel->setText(resetNotice);
    QPointer<DiagnosticWindowController> self(this);
    m_clock.schedule(resetNoticeDuration, this, [self, previous] {
        if (self)
            self->m_summaryLabel->setText(previous);
    });
}
