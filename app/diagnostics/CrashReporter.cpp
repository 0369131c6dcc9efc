/*
 * Delivers this application's crashes and hangs to the backend. The start method installs the
 * handlers once; a hang is turned into JSON by hangJSON and goes straight to didReceive, while
 * crashes of earlier runs are taken from the spool and handled later on the main queue. Both
 * become DiagnosticPayload values, which didReceive splits into one send per diagnostic. A spooled
 * crash has two recipients, and the SpoolDelivery shared by their callbacks removes its file only
 * when both have answered and neither refused.
 */
#include "CrashReporter.h"

#include "BugReportClient.h"
#include "CrashReportingConfig.h"
#include "MeetingStateMonitor.h"
#include "core/Json.h"
#include "core/Logger.h"
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <atomic>
#include <memory>
#include <csignal>
#include <cstdint>

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CrashReporter"));

// The frames keep the order in which they were recorded. Addresses and offsets are written as hex
// strings, so 255 becomes 0xff, and a 64-bit value cannot be rounded by a reader that holds JSON
// numbers as doubles.
QByteArray hangJSON(const platform::crash::HangRecord& record)
{
    QJsonArray frames;
    for (const platform::crash::Frame& frame : record.frames) {
        QJsonObject f{{QStringLiteral("address"), QStringLiteral("0x") + QString::number(frame.address, 16)}};
        // An offset means nothing without its module, so the two keys are left out together. Only
        // the file name goes into the report: /usr/lib/libfoo.so becomes libfoo.so.
        if (!frame.module.isEmpty()) {
            f.insert(QStringLiteral("module"), frame.module.section(u'/', -1));
            f.insert(QStringLiteral("offset"), QStringLiteral("0x") + QString::number(frame.offset, 16));
        }
        if (!frame.function.isEmpty())
            f.insert(QStringLiteral("function"), frame.function);
        frames.append(f);
    }
    const QJsonObject hang{{QStringLiteral("duration_ms"), qint64(record.duration.count())},
                           {QStringLiteral("thread"), QStringLiteral("main")},
                           {QStringLiteral("frames"), frames}};
    return QJsonDocument(hang).toJson(QJsonDocument::Compact);
}

// One spooled crash on its way to its destinations.
class SpoolDelivery
{
public:
    explicit SpoolDelivery(QString path) : m_path(std::move(path)) {}
    // Each destination once: the backend, and the tracker (true when it is not one).
    void done(bool delivered)
    {
        // The flag is set before the count goes down, so the caller that reaches zero also sees a
        // refusal made by the other one. The two answers may come in either order.
        if (!delivered)
            m_kept = true;
        // Nothing happens to the file before the second answer, so a process that ends early
        // leaves it in the spool.
        if (--m_waiting == 0) {
            if (m_kept)
                logger.notice(QStringLiteral("crash report kept for a later launch"));
            else
                platform::crash::CrashSpool::remove(m_path);
        }
    }

private:
    const QString m_path;
    // One for the backend and one for the tracker. Each must call done exactly once: with a call
    // too few the file is neither removed nor logged as kept.
    std::atomic<int> m_waiting{2};
    std::atomic<bool> m_kept{false};
};

#ifdef KESTRELON_TEST_HOOKS
void crashOrHang(const QString& trigger)
{
    if (trigger == QLatin1String("segv")) {
        volatile std::uintptr_t where = 16; // unmapped, and not null for the sanitizers
        *reinterpret_cast<volatile int*>(where) = 1;
    } else if (trigger == QLatin1String("abort")) {
        std::abort();
    } else if (trigger.startsWith(QLatin1String("hang:"))) {
        // Skips the five characters of the prefix: hang:3000 sleeps 3000 ms. Text that is not a
        // number converts to 0 and does not block.
        QThread::msleep(trigger.mid(5).toULong());
    }
}

// Test builds only: KESTRELON_TEST_CRASH=segv|abort ends this run with that crash once
// launching has finished; hang:<ms> blocks the main thread that long. With "@<phase>"
// (segv@preMeeting) it waits until the meeting state announces that phase.
void runTestTrigger()
{
    const QString trigger = qEnvironmentVariable("KESTRELON_TEST_CRASH");
    if (trigger.isEmpty())
        return;
    // segv@preMeeting gives segv and preMeeting; plain segv gives an empty phase and runs from the
    // main queue below.
    const QString what = trigger.section(u'@', 0, 0);
    const QString phase = trigger.section(u'@', 1);
    if (phase.isEmpty()) {
        platform::MainQueue::async([what] { crashOrHang(what); });
        return;
    }
    // Kept for the process: a token destroyed with the statics would outlive the notification centre.
    new platform::ObserverToken(platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonMeetingStateChanged, [what, phase](const platform::Notification& notification) {
            if (notification.userInfo.value(QStringLiteral("phase")).toString() == phase)
                crashOrHang(what);
        }));
}
#endif

} // namespace

CrashReporter& CrashReporter::shared()
{
    static CrashReporter reporter;
    return reporter;
}

std::chrono::milliseconds CrashReporter::defaultHangLimit()
{
#ifdef KESTRELON_TEST_HOOKS
    // A value that is unset, not a number or not above zero falls through to the configured
    // default.
    if (const int ms = qEnvironmentVariableIntValue("KESTRELON_TEST_HANG_LIMIT_MS"); ms > 0)
        return std::chrono::milliseconds(ms);
#endif
    return CrashReportingConfig::defaultHangLimit;
}

void CrashReporter::start(std::chrono::milliseconds hangLimit)
{
    if (m_started)
        return;
    m_started = true;
    CrashReportingConfig::installCrashHandlers(
        CrashReportingConfig::Target::host, hangLimit, [this](const platform::crash::HangRecord& record) {
            // A hang has no spool file, so onSent stays empty and nothing here follows the outcome
            // of the send.
            didReceive({DiagnosticPayload{record.began, record.detected, {}, {hangJSON(record)}, {}, {}, {}}});
        });
    logger.notice(QStringLiteral("Crash diagnostics registered"));

    std::vector<platform::crash::CrashRecord> crashes =
        CrashReportingConfig::takePendingCrashes(CrashReportingConfig::Target::host);
    if (!crashes.empty()) {
        // After launching: by then the opt-in reporter has started, so it gets them too.
        platform::MainQueue::async([this, crashes = std::move(crashes)] {
            QList<DiagnosticPayload> payloads;
            for (const platform::crash::CrashRecord& record : crashes) {
                // The report leaves the spool once the backend and, when the user opted in, the
                // error tracker have it; until then a later launch sends it again.
                auto delivery = std::make_shared<SpoolDelivery>(record.path);
                // The return value decides who answers for the tracker: on true the callback does,
                // on false it is settled here at once, so that the count can still reach zero.
                if (!CrashReportingConfig::captureCrash(record,
                                                        [delivery](bool settled) { delivery->done(settled); }))
                    delivery->done(true);
                // One payload per crash, because onSent runs once per diagnostic and the delivery
                // expects a single answer from the backend. The window runs from the start of the
                // crashed process to the crash.
                DiagnosticPayload payload{record.processStart,
                                          record.crashTime,
                                          {QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact)},
                                          {},
                                          {},
                                          {},
                                          {}};
                payload.onSent = [delivery](bool accepted) { delivery->done(accepted); };
                payloads.append(payload);
            }
            didReceive(payloads);
        });
    }
#ifdef KESTRELON_TEST_HOOKS
    runTestTrigger();
#endif
}

void CrashReporter::didReceive(const QList<DiagnosticPayload>& payloads)
{
    logger.notice(QStringLiteral("Received %1 diagnostic payload(s)").arg(payloads.size()));
    for (const DiagnosticPayload& payload : payloads) {
        const std::pair<BugReportKind, const QList<QByteArray>*> lists[] = {
            {BugReportKind::crash, &payload.crashes},
            {BugReportKind::hang, &payload.hangs},
            {BugReportKind::cpuException, &payload.cpuExceptions},
            {BugReportKind::diskWriteException, &payload.diskWriteExceptions}};
        for (const auto& [kind, diagnostics] : lists) {
            for (const QByteArray& json : *diagnostics) {
                // Text that does not parse to a JSON object is still reported, with an empty
                // metric_kit object and its time window.
                const QJsonDocument parsed = QJsonDocument::fromJson(json);
                const QJsonObject context{
                    {QStringLiteral("metric_kit"), parsed.isObject() ? parsed.object() : QJsonObject()},
                    {QStringLiteral("window_begin"), platform::isoDateString(payload.windowBegin)},
                    {QStringLiteral("window_end"), platform::isoDateString(payload.windowEnd)}};
                BugReportClient::send(kind, std::nullopt, context, payload.onSent);
            }
        }
    }
}
