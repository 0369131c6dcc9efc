/*
 * Configures the process-wide crash reporter from bundle settings and feeds it breadcrumbs,
 * events, crash records and hangs. start() turns reporting on once it has a usable DSN, then sends
 * the records earlier runs left in the spool; the calls that feed the reporter return early while
 * started is false. installCrashHandlers() does not depend on that flag: it sets up the spool for
 * this run and a watchdog whose hang records pass through captureHang() to captureEvent().
 */
#include "CrashReportingConfig.h"

#include "core/BundleInfo.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "crash/Reporter.h"
#include "crash/Scrub.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

using namespace platform::crash;

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CrashReportingConfig"));
// Serialises start() and close(); started changes only while it is held.
std::mutex startMutex;
// Atomic, so the services can test it from other threads without waiting on startMutex.
std::atomic<bool> started{false};
// Never goes back to false, so a close() followed by another start() does not read the spool
// again.
std::atomic<bool> pendingClaimed{false};
std::optional<CrashReportingConfig::Target> startedTarget;

// Lives until the process ends: queues and threads are gone by the time statics are destroyed.
Reporter& reporter()
{
    static Reporter* instance = new Reporter;
    return *instance;
}

// Holds nothing until installCrashHandlers() fills it. The holder is never deleted, so the exit
// hook can still look into it.
std::unique_ptr<HangWatchdog>& watchdog()
{
    static auto* instance = new std::unique_ptr<HangWatchdog>;
    return *instance;
}

// Accepts only a value stored as a string; a missing key or a number yields the fallback, not a
// converted value.
QString bundleString(const QString& key, const QString& fallback)
{
    const QVariant value = platform::BundleInfo::main().value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

// Narrows the range [begin, end) from both sides. For a space, "abc" and a tab (size 5) it stops
// at 1 and 4, and mid(1, 3) gives "abc". In all-blank text begin reaches end and the result is
// empty. Line breaks stay.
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

QString executableName()
{
    const QString exe = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
    return exe.isEmpty() ? QStringLiteral("kestrelon") : exe;
}

} // namespace

// These strings are both the target tag and the spool subfolder name, so changing one would leave
// reports spooled under the old name unread.
QString CrashReportingConfig::rawValue(Target target)
{
    return target == Target::host ? QStringLiteral("kestrelon-host") : QStringLiteral("kestrelon-extension");
}

// Inverse of rawValue(). The match is exact and case-sensitive, and there is no default target.
std::optional<CrashReportingConfig::Target> CrashReportingConfig::target(const QString& raw)
{
    if (raw == QLatin1String("kestrelon-host"))
        return Target::host;
    if (raw == QLatin1String("kestrelon-extension"))
        return Target::extension;
    return std::nullopt;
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
    // Filled under the lock but sent after its release, so queuing the records does not hold up a
    // close() or another start().
    std::vector<CrashRecord> pending;
    {
        std::lock_guard lock(startMutex);
        const QString raw = rawValue(target);
        logger.notice(QStringLiteral("start: invoked target=%1 isStarted=%2").arg(raw).arg(started ? 1 : 0));
        if (started)
            return;
        const QString dsn = configuredDSN();
        if (dsn.isEmpty()) {
            logger.notice(
                QStringLiteral("start: DSN not configured for target=%1 — crash reporter skipped").arg(raw));
            return;
        }
        ReporterOptions options;
        options.dsn = dsn;
        options.environment = QStringLiteral("production");
        options.releaseName = releaseTag();
        options.dist = buildNumber();
        options.attachStacktrace = true;
        options.tracesSampleRate = 0;
        options.beforeSend = &CrashReportingConfig::beforeSend;
        // Captures raw by value, since the lambda may be called after start() has returned.
        options.initialScope = [raw](Scope& scope) { scope.tags.insert(QStringLiteral("target"), raw); };
        if (!reporter().start(std::move(options))) {
            // Only https (or a loopback peer in tests) may carry the key.
            logger.notice(
                QStringLiteral("start: DSN not usable for target=%1 — crash reporter skipped").arg(raw));
            return;
        }
        // Must be set before the loop over pending, because captureCrash() refuses records while
        // it is false.
        started = true;
        startedTarget = target;
        logger.notice(
            QStringLiteral("started target=%1 release=%2 build=%3").arg(raw, releaseTag(), buildNumber()));
        // exchange() lets a single caller through. It comes after a successful start, so a missing
        // or unusable DSN leaves the records unclaimed for a later start().
        if (!pendingClaimed.exchange(true))
            pending = CrashSpool::takePending(crashSpoolDirectory(target));
    }
    for (const CrashRecord& record : pending)
        captureCrash(record, [path = record.path](bool settled) {
            // A report that did not settle keeps its spool file.
            if (settled)
                CrashSpool::remove(path);
        });
}

void CrashReportingConfig::close()
{
    std::lock_guard lock(startMutex);
    if (!started)
        return;
    reporter().close();
    // Emptied so that a crash after this point does not carry breadcrumbs of the closed session.
    CrashSpool::setTrail({});
    started = false;
    logger.notice(QStringLiteral("stopped"));
}

bool CrashReportingConfig::isStarted()
{
    return started.load();
}

void CrashReportingConfig::flush(double seconds)
{
    if (!started)
        return;
    // Negative waits become zero and fractions of a millisecond are cut: 1.5 gives 1500 ms, -2
    // gives 0.
    reporter().flush(std::chrono::milliseconds(qint64(std::max(0.0, seconds) * 1000.0)));
}

void CrashReportingConfig::breadcrumb(const QString& category, const QString& message,
                                      const std::optional<QVariantMap>& data)
{
    if (!started)
        return;
    Breadcrumb crumb;
    crumb.category = category;
    crumb.message = message;
    if (data)
        crumb.data = *data;
    crumb.level = QStringLiteral("info");
    reporter().addBreadcrumb(std::move(crumb));
    // A crash cannot ask the reporter: the trail goes into its report from the spool's own copy.
    CrashSpool::setTrail(reporter().breadcrumbs());
    logger.notice(QStringLiteral("breadcrumb: %1 — %2").arg(category, scrubText(message)));
}

void CrashReportingConfig::recordMainThreadTiming(const QString& category, const QString& label,
                                                  double thresholdMs, double elapsedMs)
{
    // A time equal to the threshold is recorded. With a threshold of 100 and 250.6 elapsed, the
    // message says "251 ms" while the data keeps 250.6.
    if (elapsedMs < thresholdMs)
        return;
    breadcrumb(
        category,
        QStringLiteral("slow main-thread: %1 took %2 ms").arg(label, QString::number(elapsedMs, 'f', 0)),
        QVariantMap{{QStringLiteral("ms"), elapsedMs}, {QStringLiteral("threshold_ms"), thresholdMs}});
}

void CrashReportingConfig::setUser(const QString& userID, const std::optional<QString>& email)
{
    if (!started || userID.isEmpty())
        return;
    User user;
    user.id = userID;
    // A blank address leaves the e-mail unset; the user id is still reported.
    if (email && !email->trimmed().isEmpty())
        user.email = email->trimmed();
    reporter().setUser(user);
    // The address itself stays out of the log: logs leave with bug reports.
    logger.notice(QStringLiteral("setUser: userID=%1 email=%2")
                      .arg(userID, email ? QStringLiteral("<redacted>") : QStringLiteral("<nil>")));
}

void CrashReportingConfig::clearUser()
{
    if (!started)
        return;
    reporter().setUser(std::nullopt);
    logger.notice(QStringLiteral("clearUser"));
}

std::optional<Event> CrashReportingConfig::beforeSend(Event event)
{
    scrubEvent(event);
    return event;
}

void CrashReportingConfig::captureEvent(Event event)
{
    if (!started)
        return;
    reporter().capture(std::move(event));
}

bool CrashReportingConfig::captureCrash(const CrashRecord& record, std::function<void(bool settled)> onSettled)
{
    if (!started)
        return false;
    Event event;
    // The same id each time the report is sent again, so the tracker keeps one copy.
    event.eventID = QString::fromLatin1(
        QCryptographicHash::hash(QFileInfo(record.path).fileName().toUtf8(), QCryptographicHash::Md5).toHex());
    event.level = QStringLiteral("fatal");
    event.logger = record.process;
    event.exceptionType = record.signalName;
    // Reads, for example, "kestrelon crashed with SIGSEGV (signal 11)".
    event.exceptionValue = QStringLiteral("%1 crashed with %2 (signal %3)")
                               .arg(record.process, record.signalName)
                               .arg(record.signal);
    event.frames = record.frames;
    event.breadcrumbs = record.breadcrumbs;
    // Without a valid crash time the event keeps the timestamp it was created with.
    if (record.crashTime.isValid())
        event.timestamp = record.crashTime;
    // The release that crashed, not the one reporting it.
    event.release = record.release;
    event.tags.insert(QStringLiteral("kind"), QStringLiteral("crash"));
    // The address is written as hexadecimal text: 4096 becomes "0x1000".
    event.extra = QJsonObject{
        {QStringLiteral("pid"), record.pid},
        {QStringLiteral("fault_address"), QStringLiteral("0x") + QString::number(record.faultAddress, 16)}};
    // The reporter's current breadcrumbs belong to this run, so they are left out; the record
    // brought its own.
    return reporter()
        .capture(std::move(event), std::move(onSettled), Reporter::ScopeBreadcrumbs::omit)
        .has_value();
}

// Needs no started test of its own, as captureEvent() makes it.
void CrashReportingConfig::captureHang(const HangRecord& record)
{
    Event event;
    event.level = QStringLiteral("error");
    event.exceptionType = QStringLiteral("hang");
    event.exceptionValue =
        QStringLiteral("main thread blocked for %1 ms").arg(qint64(record.duration.count()));
    event.frames = record.frames;
    event.tags.insert(QStringLiteral("kind"), QStringLiteral("hang"));
    captureEvent(std::move(event));
}

QString CrashReportingConfig::crashSpoolDirectory(Target target)
{
    return platform::paths::stateDirectory() + QStringLiteral("/crash-spool/") + rawValue(target);
}

void CrashReportingConfig::installCrashHandlers(Target target, std::chrono::milliseconds hangLimit,
                                                std::function<void(const HangRecord&)> onHang)
{
    // A failure here costs only the crash records; the watchdog is still set up.
    if (!CrashSpool::install(crashSpoolDirectory(target), executableName(), releaseTag()))
        logger.error(QStringLiteral("crash spool unavailable: crashes of this run will not be reported"));
    auto& dog = watchdog();
    // A repeated call keeps the first watchdog, and the new hangLimit and onHang are ignored.
    if (dog)
        return;
    dog = std::make_unique<HangWatchdog>(hangLimit, [onHang = std::move(onHang)](const HangRecord& record) {
        logger.error(QStringLiteral("main thread blocked for %1 ms").arg(qint64(record.duration.count())));
        // Sends nothing while the reporter is stopped, but onHang still runs.
        captureHang(record);
        if (onHang)
            onHang(record);
    });
    dog->start();
    // Stopped before the event loop goes, and in any case before the statics it logs
    // through are destroyed: a process tearing down is no hang.
    if (auto* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, [] {
            if (watchdog())
                watchdog()->stop();
        });
    // Covers exits that never emit aboutToQuit; after a normal quit both hooks run and stop() is
    // called twice. std::atexit takes a plain function pointer, so the lambda captures nothing and
    // goes through watchdog().
    std::atexit([] {
        if (watchdog())
            watchdog()->stop();
    });
}

std::vector<CrashRecord> CrashReportingConfig::takePendingCrashes(Target target)
{
    // Set before the spool is read, so a later start() does not take the same records and send
    // them twice.
    pendingClaimed = true;
    return CrashSpool::takePending(crashSpoolDirectory(target));
}
