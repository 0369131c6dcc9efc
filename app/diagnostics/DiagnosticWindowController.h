#pragma once

#include "DiagnosticEngine.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace platform {
class Clock;
}

// The "kestrelon Diagnostic" window: the checks by category with their fix buttons, a summary
// line, Re-run All, Copy Report, Email Support and the recovery actions. One controller for the
// life of the process; closing the window only hides it. Main thread only.
class DiagnosticWindowController : public QObject
{
    Q_OBJECT
public:
    struct Dependencies
    {
        // DiagnosticEngine::runAllByCategory when none.
        std::function<std::vector<DiagnosticCategoryGroup>()> runAllByCategory;
        // The catalogue that maps result ids to categories; DiagnosticChecks::all when none.
        std::function<std::vector<DiagnosticCheck>()> catalogue;
        // CrashReportingConfig::breadcrumb when none.
        std::function<void(const QString& category, const QString& message, const QVariantMap& data)>
            breadcrumb;
        // The desktop's opener when none.
        std::function<bool(const QUrl& url)> openURL;
        // Runs a confirmation; true when the first button (which does the action) was chosen.
        // A modal message box when none.
        std::function<bool(const QString& message, const QString& informative, const QString& confirm)>
            confirm;
        // DiagnosticEngine::markdownReport when none.
        std::function<QString(const std::vector<DiagnosticResult>&)> report;
        // The application's recovery operations; nothing happens when none.
        std::function<void()> restartExtension;
        std::function<void()> relaunch;
        std::function<void()> resetPreflight;
        platform::Clock* clock = nullptr; // the system clock when none
    };

    static constexpr std::chrono::milliseconds fixRerunDelay{250};
    static constexpr std::chrono::milliseconds resetNoticeDuration{2500};
    static const QString windowTitle;
    static const QString resetNotice;

    DiagnosticWindowController();
    explicit DiagnosticWindowController(Dependencies dependencies, QObject* parent = nullptr);
    ~DiagnosticWindowController() override;

    // Groups the given results by the catalogue's categories ("Other" for unknown ids), shows them
    // and brings the window to the front.
    // `under`: the window the user is in, which stays in front and keeps the keys.
    void showWithResults(const std::vector<DiagnosticResult>& results, QWidget* under = nullptr);
    // Runs every check and shows the results.
    void showWithFreshResults();

    void rerunClicked();
    void copyReportClicked();
    void emailSupportClicked();
    void recoveryRestartExtensionClicked();
    void recoveryRelaunchClicked();
    void recoveryResetPreflightClicked();

    // "Diagnostic: 1 error · 2 warnings · 15 ok".
    static QString summaryText(const DiagnosticSummary& counts);
    // The body of the support e-mail around the report.
    static QString emailBody(const QString& report);
    static QUrl supportMailURL(const QString& address, const QString& report);

    const std::vector<DiagnosticCategoryGroup>& grouped() const { return m_grouped; }
    QWidget* window() const { return m_window; }
    QLabel* summaryLabel() const { return m_summaryLabel; }
    QPushButton* rerunButton() const { return m_rerunButton; }
    QPushButton* copyButton() const { return m_copyButton; }
    QPushButton* emailButton() const { return m_emailButton; }
    QPushButton* recoveryMenuButton() const { return m_recoveryMenuButton; }
    QMenu* recoveryMenu() const { return m_recoveryMenu; }
    // The rows area: category headers and rows in display order.
    QWidget* rowsWidget() const { return m_rows; }

private:
    void buildUI();
    void configureRecoveryMenu();
    void runAllByCategory();
    void rebuildRows();
    QWidget* makeRow(const DiagnosticResult& result);
    void emitCrashReporterBreadcrumb();
    void bringToFront();
    void fire(const std::function<bool()>& action, QObject* wrapper, quint64 generation);
    std::vector<DiagnosticResult> displayedResults() const;

    Dependencies m_dependencies;
    platform::Clock& m_clock;
    std::vector<DiagnosticCategoryGroup> m_grouped;
    QWidget* m_window = nullptr;
    QLabel* m_summaryLabel = nullptr;
    QScrollArea* m_scrollView = nullptr;
    QWidget* m_rows = nullptr;
    QPushButton* m_copyButton = nullptr;
    QPushButton* m_emailButton = nullptr;
    QPushButton* m_rerunButton = nullptr;
    QPushButton* m_recoveryMenuButton = nullptr;
    QMenu* m_recoveryMenu = nullptr;
    // Bumped by every rebuild: a fix's pending re-run belongs to the rows it was clicked in.
    quint64 m_rowsGeneration = 0;
};
