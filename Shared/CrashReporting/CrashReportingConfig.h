#pragma once

#include "crash/CrashSpool.h"
#include "crash/Event.h"
#include "crash/HangWatchdog.h"

#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// The one way into this process's crash and error reporter. Every service does nothing while
// the reporter is not started; start() needs a configured DSN.
class CrashReportingConfig
{
public:
    enum class Target { host, extension };
    static QString rawValue(Target target); // "kestrelon-host", "kestrelon-extension"
    static std::optional<Target> target(const QString& rawValue);

    static void start(Target target);
    static void close();
    static bool isStarted(); // any thread
    // Waits up to `seconds` for queued events to be sent.
    static void flush(double seconds);

    static void breadcrumb(const QString& category, const QString& message,
                           const std::optional<QVariantMap>& data = std::nullopt);

    // Runs block on the calling thread and leaves a breadcrumb when it took thresholdMs or more.
    template <typename Block>
    static auto timeMainThread(const QString& category, const QString& label, double thresholdMs,
                               Block&& block)
    {
        const auto begin = std::chrono::steady_clock::now();
        auto finish = [&] {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
            recordMainThreadTiming(category, label, thresholdMs, ms);
        };
        if constexpr (std::is_void_v<decltype(block())>) {
            block();
            finish();
        } else {
            auto result = block();
            finish();
            return result;
        }
    }
    static void recordMainThreadTiming(const QString& category, const QString& label, double thresholdMs,
                                       double elapsedMs);

    static void setUser(const QString& userID, const std::optional<QString>& email);
    static void clearUser();

    // Sends one event (a caught error, a crash, a hang) when started.
    static void captureEvent(platform::crash::Event event);
    // A crash of an earlier run, with the breadcrumbs it left. False when nothing was sent (not
    // started); else onSettled runs once the tracker answered (see Reporter::capture). The
    // spool file is the caller's: it goes once every destination has the report.
    static bool captureCrash(const platform::crash::CrashRecord& record,
                             std::function<void(bool settled)> onSettled);
    static void captureHang(const platform::crash::HangRecord& record);

    // What leaves the process: credential headers in any letter case, query strings, cookies,
    // tokens and e-mail addresses in free text are removed. No event is dropped.
    static std::optional<platform::crash::Event> beforeSend(platform::crash::Event event);

    // The crash spool and the main-thread hang watchdog of this process, installed at launch
    // whatever the opt-in says. Hangs go to the reporter when started and to onHang.
    static constexpr std::chrono::milliseconds defaultHangLimit{2000};
    static void installCrashHandlers(Target target, std::chrono::milliseconds hangLimit = defaultHangLimit,
                                     std::function<void(const platform::crash::HangRecord&)> onHang = {});
    static QString crashSpoolDirectory(Target target);
    // The reports earlier runs of this executable left. Whoever takes them delivers them;
    // otherwise the first start() sends them to the reporter.
    static std::vector<platform::crash::CrashRecord> takePendingCrashes(Target target);

    // The DSN from the bundle's "CrashReporterDSN", trimmed; empty when missing, blank or an
    // unexpanded build variable ("$(...").
    static QString configuredDSN();
    static QString releaseTag(); // "kestrelon@<short version>+<build>"
    static QString buildNumber();
};
