#include "CrashReportingConfig.h"

#include "core/BundleInfo.h"
#include "core/Logger.h"

#include <mutex>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CrashReportingConfig"));
std::mutex startedMutex;
bool started = false;

QString bundleString(const QString& key, const QString& fallback)
{
    const QVariant value = platform::BundleInfo::main().value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

QString trimSpacesAndTabs(QString text)
{
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

QString CrashReportingConfig::rawValue(Target target)
{
    return target == Target::host ? QStringLiteral("kestrelon-host") : QStringLiteral("kestrelon-extension");
}

QString CrashReportingConfig::configuredDSN()
{
    const QString dsn = trimSpacesAndTabs(bundleString(QStringLiteral("CrashReporterDSN"), QString()));
    if (dsn.isEmpty() || dsn.startsWith(QStringLiteral("$(")))
        return {};
    return dsn;
}

QString CrashReportingConfig::buildNumber()
{
    return bundleString(QStringLiteral("CFBundleVersion"), QStringLiteral("0"));
}

QString CrashReportingConfig::releaseTag()
{
    return QStringLiteral("kestrelon@") +
           bundleString(QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.0.0")) +
           QLatin1Char('+') + buildNumber();
}

void CrashReportingConfig::start(Target target)
{
    std::lock_guard lock(startedMutex);
    const QString raw = rawValue(target);
    logger.notice(QStringLiteral("start: invoked target=%1 isStarted=%2").arg(raw).arg(started ? 1 : 0));
    if (started)
        return;
    if (configuredDSN().isEmpty()) {
        logger.notice(
            QStringLiteral("start: DSN not configured for target=%1 — crash reporter skipped").arg(raw));
        return;
    }
    started = true;
    logger.notice(
        QStringLiteral("started target=%1 release=%2 build=%3").arg(raw, releaseTag(), buildNumber()));
}

void CrashReportingConfig::close()
{
    std::lock_guard lock(startedMutex);
    if (!started)
        return;
    started = false;
    logger.notice(QStringLiteral("stopped"));
}

bool CrashReportingConfig::isStarted()
{
    std::lock_guard lock(startedMutex);
    return started;
}
