#include "V4l2Devices.h"

#include "V4l2StandIn.h"
#include "core/Logger.h"
#include "core/Paths.h"
#include "ipc/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("V4l2Devices"));

class KernelDevice final : public V4l2Device
{
public:
    KernelDevice(UniqueFd fd, QString node) : m_fd(std::move(fd)), m_node(std::move(node)) {}

    int ioctl(unsigned long request, void* argument) override
    {
        // A signal can interrupt the call, so it is repeated until it ends otherwise. Results of 0
        // and above all become 0; what a request reports comes back through its argument.
        int result;
        do
            result = ::ioctl(m_fd.get(), request, argument);
        while (result < 0 && errno == EINTR);
        return result < 0 ? -errno : 0;
    }

    long write(const void* data, std::size_t size) override
    {
        const ssize_t n = ::write(m_fd.get(), data, size);
        // A short write comes back as its count, and EAGAIN or EINTR as a negative number: nothing
        // is retried here.
        return n < 0 ? -long(errno) : long(n);
    }

    int visibleOpeners() const override
    {
        // /proc names an open file by its resolved path, so links to the node are resolved first
        // or nothing would match.
        const QByteArray target = QFile::encodeName(QFileInfo(m_node).canonicalFilePath());
        const QString self = QString::number(::getpid());
        int openers = 0;
        const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& pid : pids) {
            if (pid == self || !pid.front().isDigit())
                continue;
            const QString fds = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
            const QStringList entries = QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot);
            for (const QString& fd : entries) {
                char link[256];
                // readlink adds no terminating zero, so exactly n bytes are compared; a failed
                // call gives -1, which equals no size. The break below counts a process once even
                // when it holds several descriptors of the node.
                const ssize_t n =
                    ::readlink(QFile::encodeName(fds + u'/' + fd).constData(), link, sizeof link);
                if (n == target.size() && std::equal(link, link + n, target.constData())) {
                    ++openers;
                    break;
                }
            }
        }
        return openers;
    }

private:
    UniqueFd m_fd;
    QString m_node;
};

class KernelDevices final : public V4l2Devices
{
public:
    QStringList nodes() const override
    {
        QStringList nodes = QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System);
        // Compared as numbers: by text, video10 would come before video2.
        std::sort(nodes.begin(), nodes.end(),
                  [](const QString& a, const QString& b) { return a.mid(5).toInt() < b.mid(5).toInt(); });
        for (QString& node : nodes)
            node.prepend(QStringLiteral("/dev/"));
        return nodes;
    }

    std::unique_ptr<V4l2Device> open(const QString& node, int* error) const override
    {
        return openWith(node, O_RDWR, error);
    }

    std::unique_ptr<V4l2Device> openToCount(const QString& node, int* error) const override
    {
        // Closing a read-only descriptor is reported as IN_CLOSE_NOWRITE, closing a read-write one
        // as IN_CLOSE_WRITE.
        return openWith(node, O_RDONLY, error);
    }

    bool loopbackModuleLoaded() const override
    {
        return QFileInfo::exists(QStringLiteral("/sys/module/v4l2loopback"));
    }

    QString sysfsDevice(const QString& node) const override
    {
        struct stat st = {};
        if (::stat(QFile::encodeName(node).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
            return {};
        // Whatever the node is called: /sys/dev/char/MAJOR:MINOR links to its device.
        return QFileInfo(QStringLiteral("/sys/dev/char/%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev)))
            .canonicalFilePath();
    }

    QString moduleVersion() const override
    {
        // A sysfs file: it claims a page whatever it holds.
        QFile version(QStringLiteral("/sys/module/v4l2loopback/version"));
        return version.open(QIODevice::ReadOnly) ? QString::fromLatin1(version.read(64).trimmed())
                                                 : QString();
    }

private:
    static std::unique_ptr<V4l2Device> openWith(const QString& node, int access, int* error)
    {
        // O_CLOEXEC keeps the descriptor from programs this process starts, which would otherwise
        // go on holding the node open.
        UniqueFd fd(::open(QFile::encodeName(node).constData(), access | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isValid()) {
            if (error)
                *error = errno;
            return nullptr;
        }
        return std::make_unique<KernelDevice>(std::move(fd), node);
    }
};

// A sysfs attribute of a device, without the line feed the kernel ends it with.
std::optional<QByteArray> readAttribute(const QString& device, const char* name)
{
    // With an empty device the path below would name a file in the root folder.
    if (device.isEmpty())
        return std::nullopt;
    QFile file(device + u'/' + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // It claims a page whatever it holds.
    QByteArray text = file.read(4096);
    if (text.endsWith('\n'))
        text.chop(1);
    return text;
}

} // namespace

std::unique_ptr<OpenerWatch> OpenerWatch::create(const QString& path)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (::inotify_add_watch(fd, QFile::encodeName(path).constData(), IN_OPEN | IN_CLOSE) < 0) {
        // The message is made before the close, which may change errno.
        log.error(QStringLiteral("cannot watch who opens %1: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<OpenerWatch>(new OpenerWatch(fd));
}

OpenerWatch::~OpenerWatch()
{
    ::close(m_fd);
}

OpenerWatch::Changes OpenerWatch::take()
{
    Changes changes;
    quint32 closeKind = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        // The descriptor does not block, so once the queue is empty read fails with EAGAIN and the
        // loop ends.
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if (event.mask & IN_OPEN) {
                ++changes.opens;
                // An open read after a close breaks the order: open, close stays orderly, while
                // open, close, open does not.
                changes.orderly = changes.orderly && changes.closes == 0;
            }
            if (const quint32 kind = event.mask & IN_CLOSE) {
                ++changes.closes;
                // closeKind is 0 until the first close, which therefore matches whatever its kind;
                // each later one must be like the close before it.
                changes.orderly = changes.orderly && (closeKind == 0 || closeKind == kind);
                closeKind = kind;
            }
            // Events vary in length: the header is followed by len bytes of name, 0 when the
            // watched path is itself a file.
            at += ssize_t(sizeof(inotify_event) + event.len);
        }
    }
    return changes;
}

int V4l2Devices::maxOpeners(const QString& node) const
{
    bool ok = false;
    const auto text = readAttribute(sysfsDevice(node), "max_openers");
    // A missing file leaves ok false, so it, text that is no number, and 0 all end as -1.
    const int n = text ? text->trimmed().toInt(&ok) : 0;
    return ok && n > 0 ? n : -1;
}

std::optional<QString> V4l2Devices::loopbackLabel(const QString& node) const
{
    const QString device = sysfsDevice(node);
    if (device.isEmpty() || !QFileInfo::exists(device + QStringLiteral("/max_openers")))
        return std::nullopt;
    const auto name = readAttribute(device, "name");
    return name ? std::optional<QString>(QString::fromUtf8(*name)) : std::nullopt;
}

bool V4l2Devices::sameNode(const QString& a, const QString& b)
{
    struct stat sa = {};
    struct stat sb = {};
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0 ||
        ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode))
        return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const V4l2Devices& V4l2Devices::kernel()
{
    static const KernelDevices devices;
    return devices;
}

const V4l2Devices& V4l2Devices::system()
{
    static const V4l2Devices* chosen = [] {
        const QString folder = qEnvironmentVariable("KESTRELON_V4L2_STANDIN_DIR");
        if (folder.isEmpty())
            return &kernel();
        // A folder anyone else could write to must not steer where frames go.
        QString error;
        if (!paths::isPrivateDirectory(folder, &error)) {
            log.error(QStringLiteral("ignoring KESTRELON_V4L2_STANDIN_DIR: %1").arg(error));
            return &kernel();
        }
        log.notice(QStringLiteral("using the stand-in V4L2 devices in %1").arg(folder));
        static const V4l2StandIn standIn(folder);
        // The cast gives this return the same type as the others, which a lambda without a
        // declared return type needs.
        return static_cast<const V4l2Devices*>(&standIn);
    }();
    return *chosen;
}

} // namespace platform
