#include "DiagnosticEngine.h"

#include "DiagnosticChecks.h"
#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "crash/SystemIdentity.h"

#include <QHash>
#include <QStringList>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("DiagnosticEngine"));

QString bundleString(const QString& key)
{
    const QVariant value = platform::BundleInfo::main().value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QStringLiteral("?");
}

QString mark(DiagnosticStatus status)
{
    switch (status) {
    case DiagnosticStatus::ok:
        return QStringLiteral("\u2705");
    case DiagnosticStatus::warning:
        return QStringLiteral("\u26A0\uFE0F");
    case DiagnosticStatus::error:
        return QStringLiteral("\u274C");
    }
    return {};
}

} // namespace

QString rawValue(DiagnosticStatus status)
{
    switch (status) {
    case DiagnosticStatus::ok:
        return QStringLiteral("ok");
    case DiagnosticStatus::warning:
        return QStringLiteral("warning");
    case DiagnosticStatus::error:
        return QStringLiteral("error");
    }
    return {};
}

std::optional<DiagnosticStatus> diagnosticStatusFromRawValue(const QString& raw)
{
    for (DiagnosticStatus status : {DiagnosticStatus::ok, DiagnosticStatus::warning, DiagnosticStatus::error})
        if (raw == rawValue(status))
            return status;
    return std::nullopt;
}

DiagnosticReportHeader DiagnosticReportHeader::current()
{
    const auto system = platform::crash::SystemIdentity::current();
    return {bundleString(QStringLiteral("CFBundleShortVersionString")),
            bundleString(QStringLiteral("CFBundleVersion")),
            system.prettyName + QStringLiteral("; Linux ") + system.kernelRelease,
            QDateTime::currentDateTimeUtc()};
}

namespace DiagnosticEngine {

std::vector<DiagnosticResult> runAll()
{
    return runAll(DiagnosticChecks::all());
}

std::vector<DiagnosticResult> runAll(const std::vector<DiagnosticCheck>& checks)
{
    logger.notice(QStringLiteral("Running %1 diagnostic checks").arg(checks.size()));
    std::vector<DiagnosticResult> results;
    results.reserve(checks.size());
    for (const DiagnosticCheck& check : checks)
        results.push_back(check.runner());
    return results;
}

std::vector<DiagnosticCategoryGroup> runAllByCategory()
{
    return runAllByCategory(DiagnosticChecks::all());
}

std::vector<DiagnosticCategoryGroup> runAllByCategory(const std::vector<DiagnosticCheck>& checks)
{
    std::vector<DiagnosticCategoryGroup> groups;
    QHash<QString, size_t> index;
    for (const DiagnosticCheck& check : checks) {
        DiagnosticResult result = check.runner();
        auto found = index.constFind(check.category);
        if (found == index.constEnd()) {
            found = index.insert(check.category, groups.size());
            groups.push_back({check.category, {}});
        }
        groups[*found].results.push_back(std::move(result));
    }
    return groups;
}

DiagnosticSummary summary(const std::vector<DiagnosticResult>& results)
{
    DiagnosticSummary counts;
    for (const DiagnosticResult& result : results) {
        switch (result.status) {
        case DiagnosticStatus::ok:
            ++counts.ok;
            break;
        case DiagnosticStatus::warning:
            ++counts.warning;
            break;
        case DiagnosticStatus::error:
            ++counts.error;
            break;
        }
    }
    return counts;
}

bool hasErrors(const std::vector<DiagnosticResult>& results)
{
    return std::any_of(results.begin(), results.end(),
                       [](const DiagnosticResult& r) { return r.status == DiagnosticStatus::error; });
}

QString markdownReport(const std::vector<DiagnosticResult>& results)
{
    return markdownReport(results, DiagnosticReportHeader::current());
}

QString markdownReport(const std::vector<DiagnosticResult>& results, const DiagnosticReportHeader& header)
{
    const DiagnosticSummary counts = summary(results);
    QStringList lines{
        QStringLiteral("# kestrelon diagnostic report"),
        QString(),
        QStringLiteral("- Build: %1 (%2)").arg(header.shortVersion, header.buildNumber),
        QStringLiteral("- OS: ") + header.osVersion,
        QStringLiteral("- Generated: ") + header.generated.toUTC().toString(Qt::ISODate),
        QString(),
        QStringLiteral("**Summary**: %1 ok, %2 warning, %3 error")
            .arg(counts.ok)
            .arg(counts.warning)
            .arg(counts.error),
        QString(),
    };
    for (const DiagnosticResult& result : results) {
        lines << QStringLiteral("## ") + mark(result.status) + QLatin1Char(' ') + result.title << QString()
              << result.reportSummary.value_or(result.summary);
        if (result.hint && !result.hint->isEmpty())
            lines << QString() << QStringLiteral("_Hint_: ") + *result.hint;
        lines << QString();
    }
    return lines.join(QLatin1Char('\n'));
}

std::vector<DiagnosticResult> flatten(const std::vector<DiagnosticCategoryGroup>& groups)
{
    std::vector<DiagnosticResult> results;
    for (const auto& group : groups)
        results.insert(results.end(), group.results.begin(), group.results.end());
    return results;
}

} // namespace DiagnosticEngine
