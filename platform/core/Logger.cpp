/*
 * Writes log lines to stderr, to a rotated file and to an in-memory ring, and shows entries to a
 * test sink. A Logger holds only its two names; the rest lives in one LogState for the whole
 * process, guarded by one mutex. log() builds the entry, admit() applies the limit per source, and
 * emitLine() writes it out, using writeToFile() for opening, appending and rotating. The sink and
 * any note about the log file come after the mutex is released, because both may log again.
 */
#include "Logger.h"

#include "AtomicFile.h"
#include "Paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <utility>

namespace platform {

namespace {

constexpr qint64 kMaxFileBytes = 1 << 20;
// Includes the file being written: the log itself, ".1" and ".2".
constexpr int kKeptFiles = 3;
constexpr size_t kRingEntries = 5000;

// What one source, a subsystem and category pair, has written and lost in its current window. The
// worst level among the dropped lines becomes the level of the summary line.
struct SourceWindow
{
    std::chrono::milliseconds start{0};
    int lines = 0;
    qint64 dropped = 0;
    LogLevel worst = LogLevel::Debug;
};

// The helpers below that take a LogState& expect the caller to hold its mutex. The rate clock is
// not owned and must outlive its use here.
struct LogState
{
    Clock* rateClock = nullptr;
    std::map<std::pair<QString, QString>, SourceWindow> windows;
    std::mutex mutex;
    std::deque<LogEntry> ring;
    QString filePath;
    bool filePathChosen = false;
    QFile file;
    Logger::Sink testSink;
    QString pendingNote; // about the log file itself, written after the line that found it
    bool debugEnabled = qEnvironmentVariableIntValue("KESTRELON_LOG_DEBUG") == 1;
};

LogState& state()
{
    // Never destroyed: a line logged while the process tears down must still find its state.
    static LogState* s = new LogState;
    return *s;
}

QString defaultLogFile()
{
    // Read from the system rather than from QCoreApplication, so it works before the application
    // object exists.
    const QString exe = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
    return paths::stateDirectory() + QStringLiteral("/logs/") +
           (exe.isEmpty() ? QStringLiteral("kestrelon") : exe) + QStringLiteral(".log");
}

// Works from the oldest file down, ".1" to ".2" and then the log to ".1", so nothing is
// overwritten before it has moved. The target is removed first because QFile::rename() refuses to
// replace a file. The log stays closed, and the next line opens a new one.
void rotate(LogState& s)
{
    s.file.close();
    for (int i = kKeptFiles - 1; i >= 1; --i) {
        const QString from = s.filePath + (i == 1 ? QString() : QStringLiteral(".%1").arg(i - 1));
        const QString to = s.filePath + QStringLiteral(".%1").arg(i);
        QFile::remove(to);
        QFile::rename(from, to);
    }
}

void writeToFile(LogState& s, const QByteArray& line)
{
    // Kept apart from an empty path, which after setLogFile() means no log file rather than the
    // default one.
    if (!s.filePathChosen) {
        s.filePath = defaultLogFile();
        s.filePathChosen = true;
    }
    if (s.filePath.isEmpty())
        return;
    if (!s.file.isOpen()) {
        if (!paths::ensurePrivateDirectory(QFileInfo(s.filePath).absolutePath()))
            return;
        // Never a fifo (it would stall every line) nor through a link to another file.
        const OwnFile opened = openOwnFile(s.filePath, O_WRONLY | O_APPEND, 0600,
                                           QFileInfo(s.filePath).fileName() + QStringLiteral(".unreadable"));
        // Logged once the lock is released.
        if (opened.keptAs)
            s.pendingNote =
                QStringLiteral("the log file was not a regular file: kept it as %1").arg(*opened.keptAs);
        const int fd = opened.fd;
        if (fd < 0) {
            // Lines still reach stderr and the ring; the file is tried again at the next line.
            return;
        }
        ::fchmod(fd, 0600);
        // AutoCloseHandle gives the descriptor to the QFile, so the close() in rotate() and
        // setLogFile() closes it as well.
        if (!s.file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return;
        }
    }
    s.file.write(line);
    // finishProcess() may end the process with _Exit(), which would lose a line still in QFile's
    // buffer.
    s.file.flush();
    if (s.file.size() > kMaxFileBytes)
        rotate(s);
}

QByteArray formatLine(const QDateTime& time, const QString& subsystem, const QString& category,
                      LogLevel level, const QString& message)
{
    // One arg() call with all the texts replaces the markers in a single pass, so a "%1" inside
    // the message is left as it is.
    return QStringLiteral("%1 [%2:%3] %4: %5\n")
        .arg(time.toString(Qt::ISODateWithMs), subsystem, category, QLatin1String(logLevelName(level)),
             message)
        .toUtf8();
}

// Doesn't consult admit() itself, so the summary lines that admit() writes through it don't count
// against a source's limit.
void emitLine(LogState& s, const LogEntry& entry)
{
    const QByteArray line =
        formatLine(entry.time, entry.subsystem, entry.category, entry.level, entry.message);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    writeToFile(s, line);
    s.ring.push_back(entry);
    if (s.ring.size() > kRingEntries)
        s.ring.pop_front();
}

// Writes the count of what each source dropped in a window that has passed, then opens a new
// window for them. Returns whether the given source may write its line now.
bool admit(LogState& s, const LogEntry& entry)
{
    const std::chrono::milliseconds now = (s.rateClock ? *s.rateClock : Clock::system()).uptime();
    // Goes over all sources, not just the one logging, so the summary of a source that fell silent
    // is written when any other source logs.
    for (auto it = s.windows.begin(); it != s.windows.end();) {
        SourceWindow& window = it->second;
        if (now - window.start < Logger::kRateWindow) {
            ++it;
            continue;
        }
        // A source that logs 250 lines within one window gets 100 written, and this line later
        // reports the other 150.
        if (window.dropped > 0)
            emitLine(
                s, LogEntry{entry.time, window.worst, it->first.first, it->first.second,
                            QStringLiteral("%1 more lines of this source were dropped (more than %2 in %3 s)")
                                .arg(window.dropped)
                                .arg(Logger::kLinesPerWindow)
                                .arg(qint64(Logger::kRateWindow.count()))});
        it = s.windows.erase(it);
    }
    // Creates an empty window if the source is new or its old one was just erased. It starts at
    // the source's first line, not at fixed times.
    SourceWindow& window = s.windows[{entry.subsystem, entry.category}];
    if (window.lines == 0)
        window.start = now;
    if (window.lines < Logger::kLinesPerWindow) {
        ++window.lines;
        return true;
    }
    ++window.dropped;
    window.worst = std::max(window.worst, entry.level);
    return false;
}

} // namespace

const char* logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Notice:
        return "notice";
    case LogLevel::Error:
        return "error";
    case LogLevel::Fault:
        return "fault";
    }
    // Reached only by a value outside the enum.
    return "?";
}

Logger::Logger(QString subsystem, QString category)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category))
{
}

void Logger::log(LogLevel level, const QString& message) const
{
    LogState& s = state();
    LogEntry entry{QDateTime::currentDateTimeUtc(), level, m_subsystem, m_category, message};
    Sink sink;
    QString note;
    {
        std::lock_guard lock(s.mutex);
        // Copied so that it can be called without the mutex; a sink that logs or replaces itself
        // would otherwise deadlock.
        sink = s.testSink;
        // With a sink set, a debug line goes on even when debug output is off: it skips the
        // outputs below but still reaches the sink.
        if (level == LogLevel::Debug && !s.debugEnabled && !sink)
            return;
        if ((level != LogLevel::Debug || s.debugEnabled) && admit(s, entry))
            emitLine(s, entry);
        note = std::exchange(s.pendingNote, QString());
    }
    if (sink)
        sink(entry);
    // This logs through log() again. The pending note was emptied under the lock, so the nested
    // call doesn't find the same note.
    if (!note.isEmpty())
        Logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("Logger")).error(note);
}

std::vector<LogEntry> Logger::recentEntries(std::chrono::minutes within)
{
    LogState& s = state();
    const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-qint64(within.count()) * 60);
    std::lock_guard lock(s.mutex);
    std::vector<LogEntry> result;
    // Checks the whole ring instead of stopping at the first match: log() takes the time before
    // the lock, so entries from several threads may be slightly out of time order.
    for (const LogEntry& entry : s.ring)
        if (entry.time >= since)
            result.push_back(entry);
    return result;
}

void Logger::setLogFile(const QString& path)
{
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    // A closed file makes writeToFile() open the new path at the next line.
    s.file.close();
    s.filePath = path;
    s.filePathChosen = true;
}

void Logger::setRateClock(Clock* clock)
{
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.rateClock = clock;
    // The start times came from the previous clock and can't be compared with the new one. Counts
    // of dropped lines not yet reported go with them.
    s.windows.clear();
}

Logger::Sink Logger::setTestSink(Sink sink)
{
    LogState& s = state();
    // A sink usually captures its test object, which is gone once the application ends: lines
    // logged later (preferences saved at exit) must not reach it.
    static std::once_flag dropAtExit;
    // Without an application object nothing is registered and the flag stays unused, so a later
    // call can still do it.
    if (sink && QCoreApplication::instance())
        std::call_once(dropAtExit, [] {
            qAddPostRoutine([] {
                LogState& st = state();
                // Declared outside the locked block so that the sink's captures are destroyed
                // after the mutex is released, in case they log.
                Sink dropped;
                {
                    std::lock_guard lock(st.mutex);
                    std::swap(st.testSink, dropped);
                }
            });
        });
    Sink previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.testSink, std::move(sink));
    }
    return previous;
}

} // namespace platform
