#pragma once

#include "Clock.h"

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <vector>

namespace platform {

enum class LogLevel { Debug, Info, Notice, Error, Fault };

struct LogEntry
{
    QDateTime time;
    LogLevel level;
    QString subsystem;
    QString category;
    QString message;
};

// One logger per source file: Logger log("com.kestrelon.app", "AgentSupervisor").
// Lines go to stderr (info and above), to a rotating file under the state folder, and to an
// in-memory ring that bug reports read. Debug lines are kept only when KESTRELON_LOG_DEBUG=1.
// Never pass secrets, tokens or transcript text. A source that floods (a peer refused thousands of
// times a second) is held to kLinesPerWindow lines per kRateWindow; what it dropped is summed up
// in one line with a count once its window has passed. Test sinks see every line.
class Logger
{
public:
    Logger(QString subsystem, QString category);

    void debug(const QString& message) const { log(LogLevel::Debug, message); }
    void info(const QString& message) const { log(LogLevel::Info, message); }
    void notice(const QString& message) const { log(LogLevel::Notice, message); }
    void error(const QString& message) const { log(LogLevel::Error, message); }
    void fault(const QString& message) const { log(LogLevel::Fault, message); }
    void log(LogLevel level, const QString& message) const;

    const QString& subsystem() const { return m_subsystem; }
    const QString& category() const { return m_category; }

    // The process's own entries of the last `within`, oldest first.
    static std::vector<LogEntry> recentEntries(std::chrono::minutes within);

    // Where the log file goes; default <state>/logs/<executable name>.log, rotated at 1 MiB.
    static void setLogFile(const QString& path);

    static constexpr int kLinesPerWindow = 100;
    static constexpr std::chrono::seconds kRateWindow{10};
    // The clock the rate windows run on (tests pass a ManualClock; nullptr: the system clock).
    static void setRateClock(Clock* clock);

    // Tests observe what is logged; returns the previous sink.
    using Sink = std::function<void(const LogEntry&)>;
    static Sink setTestSink(Sink sink);

private:
    QString m_subsystem;
    QString m_category;
};

const char* logLevelName(LogLevel level);

} // namespace platform
