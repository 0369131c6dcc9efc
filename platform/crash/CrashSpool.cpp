#include "CrashSpool.h"

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "core/Process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace platform::crash {

namespace {

constexpr int kMaxFrames = 128;
constexpr size_t kPathMax = 4096;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Everything the handler touches, prepared before any crash.
struct SpoolState
{
    char tempPath[kPathMax];
    char finalPath[kPathMax];
    char header[2048];
    size_t headerLength = 0;
    void* frames[kMaxFrames];
    char scratch[4096];
    // Two copies of the trail: a writer fills the one the handler does not read, then flips.
    char trail[2][CrashSpool::maxTrailBytes];
    size_t trailLength[2] = {0, 0};
    std::atomic<int> trailShown{0};
    std::atomic<bool> handling{false};
    bool installed = false;
};

std::mutex g_trailMutex;

SpoolState g_state;

void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0)
            return;
        data += n;
        length -= size_t(n);
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, ::strlen(text));
}

// Unsigned number in base 10 or 16, without the C library's formatting (not signal-safe).
void writeNumber(int fd, unsigned long long value, unsigned base)
{
    char buffer[32];
    int i = int(sizeof buffer);
    buffer[--i] = '\0';
    do {
        const unsigned digit = unsigned(value % base);
        buffer[--i] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0 && i > 2);
    if (base == 16) {
        buffer[--i] = 'x';
        buffer[--i] = '0';
    }
    writeText(fd, buffer + i);
}

void copyFile(int fd, const char* path)
{
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    for (;;) {
        const ssize_t n = ::read(in, g_state.scratch, sizeof g_state.scratch);
        if (n <= 0)
            break;
        writeAll(fd, g_state.scratch, size_t(n));
    }
    ::close(in);
}

void onCrash(int signal, siginfo_t* info, void*)
{
    if (g_state.handling.exchange(true)) {
        // A second fault while writing: give up and let the default action end the process.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const int savedErrno = errno;
    const int fd = ::open(g_state.tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeAll(fd, g_state.header, g_state.headerLength);
        const int shown = g_state.trailShown.load(std::memory_order_acquire);
        writeAll(fd, g_state.trail[shown], g_state.trailLength[shown]);
        writeText(fd, "signal ");
        writeNumber(fd, unsigned(signal), 10);
        writeText(fd, "\nfault_address ");
        writeNumber(fd, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
        struct timespec now
        {
        };
        ::clock_gettime(CLOCK_REALTIME, &now);
        writeText(fd, "\ncrashed ");
        writeNumber(fd, static_cast<unsigned long long>(now.tv_sec), 10);
        const int count = ::backtrace(g_state.frames, kMaxFrames);
        writeText(fd, "\nframes ");
        writeNumber(fd, unsigned(count), 10);
        writeText(fd, "\n");
        for (int i = 0; i < count; ++i) {
            writeNumber(fd, reinterpret_cast<unsigned long long>(g_state.frames[i]), 16);
            writeText(fd, "\n");
        }
        writeText(fd, "symbols\n");
        ::backtrace_symbols_fd(g_state.frames, count, fd);
        writeText(fd, "maps\n");
        copyFile(fd, "/proc/self/maps");
        writeText(fd, "end\n");
        ::fsync(fd);
        ::close(fd);
        ::rename(g_state.tempPath, g_state.finalPath);
    }
    errno = savedErrno;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

bool copyInto(char* target, size_t capacity, const QByteArray& text)
{
    if (size_t(text.size()) + 1 > capacity)
        return false;
    std::memcpy(target, text.constData(), size_t(text.size()));
    target[text.size()] = '\0';
    return true;
}

struct Mapping
{
    quint64 start = 0;
    quint64 end = 0;
    quint64 fileOffset = 0;
    QString path;
};

std::vector<Mapping> parseMaps(const QList<QByteArray>& lines)
{
    std::vector<Mapping> maps;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || !fields[5].startsWith('/'))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        if (range.size() != 2)
            continue;
        Mapping m;
        bool ok1 = false, ok2 = false, ok3 = false;
        m.start = range[0].toULongLong(&ok1, 16);
        m.end = range[1].toULongLong(&ok2, 16);
        m.fileOffset = fields[2].toULongLong(&ok3, 16);
        m.path = QString::fromUtf8(fields.mid(5).join(' '));
        if (ok1 && ok2 && ok3)
            maps.push_back(m);
    }
    return maps;
}

QString demangled(const QByteArray& name)
{
    int status = -1;
    char* text = abi::__cxa_demangle(name.constData(), nullptr, nullptr, &status);
    const QString result = status == 0 && text ? QString::fromUtf8(text) : QString::fromUtf8(name);
    std::free(text);
    return result;
}

// "path(function+0x1a) [0x...]": the function, when there is one.
QString functionOfSymbolLine(const QByteArray& line)
{
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.indexOf(')', open);
    if (open < 0 || close < 0)
        return {};
    QByteArray inside = line.mid(open + 1, close - open - 1);
    const qsizetype plus = inside.indexOf('+');
    if (plus >= 0)
        inside.truncate(plus);
    return inside.isEmpty() ? QString() : demangled(inside);
}

const Logger& spoolLog()
{
    static const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("CrashSpool"));
    return log;
}

// The spool's names, oldest first: the name's second part is the crash's time.
QStringList oldestFirst(const QDir& dir, const QString& pattern)
{
    QStringList names = dir.entryList({pattern}, QDir::Files, QDir::Name);
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.section(u'-', 1, 1).toLongLong() < b.section(u'-', 1, 1).toLongLong();
    });
    return names;
}

// Removes the oldest of names beyond kept, logged; names keeps the rest.
void keepNewest(QDir& dir, QStringList& names, int kept, const QString& what)
{
    const qsizetype dropped = std::max<qsizetype>(0, names.size() - kept);
    for (qsizetype i = 0; i < dropped; ++i)
        dir.remove(names.takeFirst());
    if (dropped > 0)
        spoolLog().notice(QStringLiteral("removed the %1 oldest %2: only the newest %3 are kept")
                              .arg(dropped)
                              .arg(what)
                              .arg(kept));
}

// Reports of processes that died while writing one are never complete, never sent; the complete
// ones are bounded. Returns the reports kept, oldest first.
QStringList boundSpool(QDir& dir)
{
    for (const QString& name : dir.entryList({QStringLiteral("*.partial")}, QDir::Files))
        if (!(g_state.installed && QFile::encodeName(dir.filePath(name)) == QByteArray(g_state.tempPath)))
            dir.remove(name);
    QStringList names = oldestFirst(dir, QStringLiteral("crash-*.crash"));
    keepNewest(dir, names, CrashSpool::maxKeptReports, QStringLiteral("crash reports"));
    return names;
}

void boundKeptAside(QDir& dir)
{
    QStringList aside = oldestFirst(dir, QStringLiteral("crash-*.unreadable"));
    keepNewest(dir, aside, CrashSpool::maxKeptUnreadable, QStringLiteral("unreadable crash reports kept aside"));
}

} // namespace

bool CrashSpool::install(const QString& directory, const QString& processName, const QString& release)
{
    if (g_state.installed)
        return true;
    if (!paths::ensurePrivateDirectory(directory))
        return false;
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const QByteArray base = QFile::encodeName(directory) + "/crash-" +
                            QByteArray::number(started.toMSecsSinceEpoch()) + '-' +
                            QByteArray::number(qint64(::getpid()));
    const QByteArray header = "kestrelon-crash 1\nprocess " + processName.toUtf8().replace('\n', ' ') +
                              "\npid " + QByteArray::number(qint64(::getpid())) + "\nstarted " +
                              QByteArray::number(started.toSecsSinceEpoch()) + "\nrelease " +
                              release.toUtf8().replace('\n', ' ') + '\n';
    if (!copyInto(g_state.tempPath, kPathMax, base + ".partial") ||
        !copyInto(g_state.finalPath, kPathMax, base + ".crash") ||
        !copyInto(g_state.header, sizeof g_state.header, header))
        return false;
    g_state.headerLength = size_t(header.size());

    // backtrace() loads its unwinder on first use, which allocates: do that now, not in the handler.
    void* warm[4];
    ::backtrace(warm, 4);

    // Its own stack, so a stack overflow can still be reported.
    static std::vector<char> alternateStack(size_t(std::max<long>(SIGSTKSZ, 64 * 1024)));
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr);

    struct sigaction action
    {
    };
    action.sa_sigaction = onCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    g_state.installed = true;
    // Bounded at every start, whether or not anyone takes the reports: a process that crashes at
    // each start would otherwise fill the disk.
    QDir dir(directory);
    boundSpool(dir);
    boundKeptAside(dir);
    return true;
}

bool CrashSpool::isInstalled()
{
    return g_state.installed;
}

void CrashSpool::setTrail(const std::vector<Breadcrumb>& breadcrumbs)
{
    // One "crumb <json>" line each, newest kept when they do not all fit.
    QList<QByteArray> lines;
    qsizetype total = 0;
    for (auto it = breadcrumbs.rbegin(); it != breadcrumbs.rend(); ++it) {
        const QJsonObject crumb{
            {QStringLiteral("timestamp"), it->timestamp.toUTC().toString(Qt::ISODateWithMs)},
            {QStringLiteral("category"), it->category},
            {QStringLiteral("message"), it->message},
            {QStringLiteral("level"), it->level},
            {QStringLiteral("data"), QJsonObject::fromVariantMap(it->data)}};
        const QByteArray line = "crumb " + QJsonDocument(crumb).toJson(QJsonDocument::Compact) + '\n';
        if (total + line.size() > maxTrailBytes)
            break;
        total += line.size();
        lines.prepend(line);
    }
    std::lock_guard lock(g_trailMutex);
    const int spare = 1 - g_state.trailShown.load(std::memory_order_relaxed);
    size_t length = 0;
    for (const QByteArray& line : lines) {
        std::memcpy(g_state.trail[spare] + length, line.constData(), size_t(line.size()));
        length += size_t(line.size());
    }
    g_state.trailLength[spare] = length;
    g_state.trailShown.store(spare, std::memory_order_release);
}

std::optional<CrashRecord> CrashSpool::parse(const QByteArray& text)
{
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty() || lines.first() != "kestrelon-crash 1")
        return std::nullopt;
    CrashRecord record;
    std::vector<quint64> addresses;
    QList<QByteArray> symbolLines;
    QList<QByteArray> mapLines;
    enum { Header, Frames, Symbols, Maps } section = Header;
    int expectedFrames = 0;
    bool complete = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line == "end") {
            complete = true;
            break;
        }
        if (line == "symbols") {
            section = Symbols;
            continue;
        }
        if (line == "maps") {
            section = Maps;
            continue;
        }
        switch (section) {
        case Header: {
            const qsizetype space = line.indexOf(' ');
            const QByteArray key = line.left(space);
            const QByteArray value = space < 0 ? QByteArray() : line.mid(space + 1);
            if (key == "process")
                record.process = QString::fromUtf8(value);
            else if (key == "pid")
                record.pid = value.toLongLong();
            else if (key == "release")
                record.release = QString::fromUtf8(value);
            else if (key == "started")
                record.processStart = QDateTime::fromSecsSinceEpoch(value.toLongLong(), Qt::UTC);
            else if (key == "crashed")
                record.crashTime = QDateTime::fromSecsSinceEpoch(value.toLongLong(), Qt::UTC);
            else if (key == "signal")
                record.signal = value.toInt();
            else if (key == "fault_address")
                record.faultAddress = value.mid(2).toULongLong(nullptr, 16);
            else if (key == "crumb") {
                // A line cut by a crash while the trail changed is left out, not the report.
                const QJsonObject crumb = QJsonDocument::fromJson(value).object();
                if (!crumb.isEmpty()) {
                    Breadcrumb b;
                    b.timestamp = QDateTime::fromString(crumb.value(QStringLiteral("timestamp")).toString(),
                                                        Qt::ISODateWithMs);
                    b.category = crumb.value(QStringLiteral("category")).toString();
                    b.message = crumb.value(QStringLiteral("message")).toString();
                    b.level = crumb.value(QStringLiteral("level")).toString(QStringLiteral("info"));
                    b.data = crumb.value(QStringLiteral("data")).toObject().toVariantMap();
                    record.breadcrumbs.push_back(std::move(b));
                }
            } else if (key == "frames") {
                expectedFrames = value.toInt();
                section = Frames;
            }
            break;
        }
        case Frames:
            addresses.push_back(line.mid(2).toULongLong(nullptr, 16));
            break;
        case Symbols:
            symbolLines.append(line);
            break;
        case Maps:
            mapLines.append(line);
            break;
        }
    }
    if (!complete || record.signal == 0 || int(addresses.size()) != expectedFrames)
        return std::nullopt;
    record.signalName = signalName(record.signal);
    const std::vector<Mapping> maps = parseMaps(mapLines);
    for (size_t i = 0; i < addresses.size(); ++i) {
        Frame frame;
        frame.address = addresses[i];
        for (const Mapping& m : maps)
            if (frame.address >= m.start && frame.address < m.end) {
                frame.module = m.path;
                frame.offset = frame.address - m.start + m.fileOffset;
                break;
            }
        if (qsizetype(i) < symbolLines.size())
            frame.function = functionOfSymbolLine(symbolLines[qsizetype(i)]);
        record.frames.push_back(frame);
    }
    return record;
}


std::vector<CrashRecord> CrashSpool::takePending(const QString& directory)
{
    QDir dir(directory);
    std::vector<CrashRecord> records;
    const QStringList names = boundSpool(dir);
    // A report that cannot be read as one is kept aside under a name the spool no longer lists, and
    // logged: it may be the only trace of a crash.
    for (const QString& name : names) {
        std::optional<CrashRecord> record;
        const StoreFileRead read =
            readStoreFile(dir.filePath(name), 8 * 1024 * 1024, name + QStringLiteral(".unreadable"), spoolLog(),
                          [&record](const QByteArray& text) { return (record = parse(text)).has_value(); });
        if (read.data && record) {
            record->path = dir.filePath(name);
            records.push_back(std::move(*record));
        }
    }
    boundKeptAside(dir);
    return records;
}

void CrashSpool::remove(const QString& reportPath)
{
    // Only a report file of the spool, whatever path a record was given.
    const QFileInfo info(reportPath);
    if (info.fileName().startsWith(QLatin1String("crash-")) && info.suffix() == QLatin1String("crash"))
        QFile::remove(reportPath);
}

QJsonObject CrashRecord::toJson() const
{
    QJsonArray frameList;
    for (const Frame& frame : frames) {
        QJsonObject f{{QStringLiteral("address"), QStringLiteral("0x") + QString::number(frame.address, 16)}};
        if (!frame.module.isEmpty()) {
            f.insert(QStringLiteral("module"), QFileInfo(frame.module).fileName());
            f.insert(QStringLiteral("offset"), QStringLiteral("0x") + QString::number(frame.offset, 16));
        }
        if (!frame.function.isEmpty())
            f.insert(QStringLiteral("function"), frame.function);
        frameList.append(f);
    }
    return QJsonObject{
        {QStringLiteral("process"), process},
        {QStringLiteral("pid"), pid},
        {QStringLiteral("release"), release},
        {QStringLiteral("signal"), signal},
        {QStringLiteral("signal_name"), signalName},
        {QStringLiteral("fault_address"), QStringLiteral("0x") + QString::number(faultAddress, 16)},
        {QStringLiteral("frames"), frameList}};
}

std::vector<Frame> symbolize(void* const* addresses, int count)
{
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) {
        Frame frame;
        frame.address = reinterpret_cast<quint64>(addresses[i]);
        Dl_info info{};
        if (::dladdr(addresses[i], &info) != 0) {
            if (info.dli_fname)
                frame.module = QString::fromUtf8(info.dli_fname);
            frame.offset = frame.address - reinterpret_cast<quint64>(info.dli_fbase);
            if (info.dli_sname)
                frame.function = demangled(info.dli_sname);
        }
        frames.push_back(frame);
    }
    return frames;
}

} // namespace platform::crash
