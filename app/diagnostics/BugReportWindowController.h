#pragma once

#include "BugReportClient.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace platform {
class Clock;
}

// The "Report a Bug" form: a description, optional recent log lines and diagnostic report,
// sent to the backend as a user report. One controller for the life of the process; closing
// only hides the window.
class BugReportWindowController : public QObject
{
    Q_OBJECT
public:
    struct DiagnosticResult
    {
        QString markdownReport;
        int ok = 0;
        int warning = 0;
        int error = 0;
    };
    struct Dependencies
    {
        // The log file the logger writes (rotated copies beside it); the logger's default when empty.
        QString logFile;
        // Runs the diagnostic checks; without it the report carries no diagnostic keys.
        std::function<std::optional<DiagnosticResult>()> runDiagnostics;
        platform::Clock* clock = nullptr;
        // Sends the report; BugReportClient::sendReport when none. Completes on any thread.
        std::function<void(const QString& description, const QJsonObject& extra,
                           std::function<void(BugReportOutcome)> done)>
            send;
    };

    BugReportWindowController();
    explicit BugReportWindowController(Dependencies dependencies, QObject* parent = nullptr);
    ~BugReportWindowController() override;

    void showAndActivate();
    void submitTapped();
    void cancelTapped();

    // The application's own log lines of the last 900 s as "[category] message", newest kept
    // when they pass 5 MiB, with addresses and credentials scrubbed.
    QString recentLogTail() const;

    // What the form says after a send: one text per reason.
    static QString statusText(BugReportOutcome outcome);

    static constexpr qint64 maxLogBytes = 5 * 1024 * 1024;
    static constexpr int logWindowSeconds = 900;

    QWidget* window() const { return m_window; }
    QPlainTextEdit* descriptionView() const { return m_descriptionView; }
    QCheckBox* includeLogsCheckbox() const { return m_includeLogsCheckbox; }
    QCheckBox* includeDiagnosticCheckbox() const { return m_includeDiagnosticCheckbox; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QPushButton* submitButton() const { return m_submitButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }

private:
    void setStatus(const QString& text, const QString& color);
    void finishSend(quint64 generation, BugReportOutcome outcome);
    // The window grows with a status that wraps: no text is cut.
    void fitHeight();
    static constexpr int kDescriptionHeight = 200; // the description's least height where there is room

    Dependencies m_dependencies;
    QWidget* m_window = nullptr;
    QPlainTextEdit* m_descriptionView = nullptr;
    QCheckBox* m_includeLogsCheckbox = nullptr;
    QCheckBox* m_includeDiagnosticCheckbox = nullptr;
    QLabel* m_statusLabel = nullptr;
    QPushButton* m_submitButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    // Bumped by every showing: a send begun for an earlier form never touches a newer one.
    quint64 m_generation = 0;
    // A report that could not be sent stays in the form for the next showing.
    bool m_keepUnsentReport = false;
};
