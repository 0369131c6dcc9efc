#include "Logger.h"

#include "Paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <deque>
#include <mutex>

namespace platform {

namespace {

constexpr qint64 kMaxFileBytes = 1 << 20;
constexpr int kKeptFiles = 3;
constexpr size_t kRingEntries = 5000;

struct LogState
{
    std::mutex mutex;
    std::deque<LogEntry> ring;
    QString filePath;
    bool filePathChosen = false;
    QFile file;
    Logger::Sink testSink;
    bool debugEnabled = qEnvironmentVariableIntValue("KESTRELON_LOG_DEBUG") == 1;
};

LogState& state()
{
    static LogState s;
    return s;
}

QString defaultLogFile()
{
    const QString exe = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
    return paths::stateDirectory() + QStringLiteral("/logs/") + (exe.isEmpty() ? QStringLiteral("kestrelon") : exe) +
           QStringLiteral(".log");
}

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
    if (!s.filePathChosen) {
        s.filePath = defaultLogFile();
        s.filePathChosen = true;
    }
    if (s.filePath.isEmpty())
        return;
    if (!s.file.isOpen()) {
        if (!paths::ensurePrivateDirectory(QFileInfo(s.filePath).absolutePath()))
            return;
        s.file.setFileName(s.filePath);
        if (!s.file.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        s.file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    s.file.write(line);
    s.file.flush();
    if (s.file.size() > kMaxFileBytes)
        rotate(s);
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
    return "?";
}

Logger::Logger(QString subsystem, QString category) : m_subsystem(std::move(subsystem)), m_category(std::move(category))
{
}

void Logger::log(LogLevel level, const QString& message) const
{
    LogState& s = state();
    LogEntry entry{QDateTime::currentDateTimeUtc(), level, m_subsystem, m_category, message};
    Sink sink;
    {
        std::lock_guard lock(s.mutex);
        sink = s.testSink;
        if (level == LogLevel::Debug && !s.debugEnabled && !sink)
            return;
        const QByteArray line = QStringLiteral("%1 [%2:%3] %4: %5\n")
                                    .arg(entry.time.toString(Qt::ISODateWithMs), m_subsystem, m_category,
                                         QLatin1String(logLevelName(level)), message)
                                    .toUtf8();
        if (level != LogLevel::Debug || s.debugEnabled) {
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            writeToFile(s, line);
            s.ring.push_back(entry);
            if (s.ring.size() > kRingEntries)
                s.ring.pop_front();
        }
    }
    if (sink)
        sink(entry);
}

std::vector<LogEntry> Logger::recentEntries(std::chrono::minutes within)
{
    LogState& s = state();
    const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-qint64(within.count()) * 60);
    std::lock_guard lock(s.mutex);
    std::vector<LogEntry> result;
    for (const LogEntry& entry : s.ring)
        if (entry.time >= since)
            result.push_back(entry);
    return result;
}

void Logger::setLogFile(const QString& path)
{
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.file.close();
    s.filePath = path;
    s.filePathChosen = true;
}

Logger::Sink Logger::setTestSink(Sink sink)
{
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    std::swap(s.testSink, sink);
    return sink;
}

} // namespace platform
