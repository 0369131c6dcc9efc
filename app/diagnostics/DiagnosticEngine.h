#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

// The outcome of one check.
enum class DiagnosticStatus { ok, warning, error };

QString rawValue(DiagnosticStatus status); // "ok", "warning", "error"
std::optional<DiagnosticStatus> diagnosticStatusFromRawValue(const QString& raw);

// One check's outcome. A copy shares its fix action.
struct DiagnosticResult
{
    QString id;
    QString title;
    DiagnosticStatus status = DiagnosticStatus::ok;
    QString summary;
    // What the Markdown report says instead, when the summary names the user (the report is
    // copied, e-mailed and attached to bug reports).
    std::optional<QString> reportSummary;
    std::optional<QString> hint;
    // Starts a one-click remedy; true when it was started.
    std::function<bool()> fixAction;
    std::optional<QString> fixActionLabel;
};

// One catalogue entry.
struct DiagnosticCheck
{
    QString id;
    QString title;
    QString category;
    std::function<DiagnosticResult()> runner;
};

struct DiagnosticCategoryGroup
{
    QString category;
    std::vector<DiagnosticResult> results;
};

struct DiagnosticSummary
{
    int ok = 0;
    int warning = 0;
    int error = 0;
    bool operator==(const DiagnosticSummary&) const = default;
};

// What the report's header says about the running program.
struct DiagnosticReportHeader
{
    QString shortVersion; // "?" when unknown
    QString buildNumber;  // "?" when unknown
    QString osVersion;
    QDateTime generated; // UTC

    // The bundle's versions, the OS and the current time.
    static DiagnosticReportHeader current();
};

// Runs the check catalogue and writes the Markdown report. Keeps no state: every call runs every
// check again. Synchronous, on the caller's thread (the main thread).
namespace DiagnosticEngine {

std::vector<DiagnosticResult> runAll();
std::vector<DiagnosticResult> runAll(const std::vector<DiagnosticCheck>& checks);
std::vector<DiagnosticCategoryGroup> runAllByCategory();
std::vector<DiagnosticCategoryGroup> runAllByCategory(const std::vector<DiagnosticCheck>& checks);

DiagnosticSummary summary(const std::vector<DiagnosticResult>& results);
bool hasErrors(const std::vector<DiagnosticResult>& results);

QString markdownReport(const std::vector<DiagnosticResult>& results);
QString markdownReport(const std::vector<DiagnosticResult>& results, const DiagnosticReportHeader& header);

// The groups' results one after the other, in group order.
std::vector<DiagnosticResult> flatten(const std::vector<DiagnosticCategoryGroup>& groups);

} // namespace DiagnosticEngine
