#pragma once

#include "Event.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

namespace platform::crash {

// One crash as its spool file tells it.
struct CrashRecord
{
    QString path;
    QString process;
    qint64 pid = 0;
    QString release;
    int signal = 0;
    QString signalName; // "SIGSEGV", ...
    quint64 faultAddress = 0;
    QDateTime processStart;
    QDateTime crashTime;
    std::vector<Frame> frames; // innermost first
    // The reporter's breadcrumbs at the moment of the crash, oldest first.
    std::vector<Breadcrumb> breadcrumbs;

    QJsonObject toJson() const;
};

// A signal handler that writes a crash report into a spool folder. The handler uses only
// async-signal-safe calls on memory prepared by install(): it writes a temporary file, adds
// the stack addresses, symbol lines and the memory map, renames it into place and lets the
// signal kill the process as before. The next launch reads the folder with takePending().
class CrashSpool
{
public:
    // Once per process; later calls change nothing. The folder is created 0700, and what earlier
    // runs left in it is bounded as takePending() bounds it, whether or not anyone reads it.
    static bool install(const QString& directory, const QString& processName, const QString& release);
    static bool isInstalled();

    // The breadcrumbs a crash from now on writes into its report (the newest that fit in
    // maxTrailBytes). Any thread; the handler reads what was set last without a lock.
    static void setTrail(const std::vector<Breadcrumb>& breadcrumbs);
    static constexpr int maxTrailBytes = 32 * 1024;

    // The complete reports in the folder, oldest first. Each stays until remove() is called for
    // it, once the server has it, so a report that could not be sent is sent at a later launch.
    // Partial files (a process killed while writing one) are removed; a report that cannot be
    // read as one is kept aside under "<name>.unreadable" and logged, so it never comes back.
    static std::vector<CrashRecord> takePending(const QString& directory);
    // Removes one report takePending() gave (its record's path).
    static void remove(const QString& reportPath);
    static std::optional<CrashRecord> parse(const QByteArray& text);

    // Keeps at most this many reports, and this many kept aside; older ones go first, logged.
    static constexpr int maxKeptReports = 20;
    static constexpr int maxKeptUnreadable = 20;
};

// Resolves addresses of the running process to module, offset and exported symbol.
std::vector<Frame> symbolize(void* const* addresses, int count);

} // namespace platform::crash
