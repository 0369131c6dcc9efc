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
#include <fcntl.h>
#include <sys/ioctl.h>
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
        int result;
        do
            result = ::ioctl(m_fd.get(), request, argument);
        while (result < 0 && errno == EINTR);
        return result < 0 ? -errno : 0;
    }

    long write(const void* data, std::size_t size) override
    {
        const ssize_t n = ::write(m_fd.get(), data, size);
        return n < 0 ? -long(errno) : long(n);
    }

    int otherOpeners() const override
    {
        // Only this user's processes can be read, which is where meeting applications run.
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
        std::sort(nodes.begin(), nodes.end(),
                  [](const QString& a, const QString& b) { return a.mid(5).toInt() < b.mid(5).toInt(); });
        for (QString& node : nodes)
            node.prepend(QStringLiteral("/dev/"));
        return nodes;
    }

    std::unique_ptr<V4l2Device> open(const QString& node, int* error) const override
    {
        UniqueFd fd(::open(QFile::encodeName(node).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isValid()) {
            if (error)
                *error = errno;
            return nullptr;
        }
        return std::make_unique<KernelDevice>(std::move(fd), node);
    }

    bool loopbackModuleLoaded() const override
    {
        return QFileInfo::exists(QStringLiteral("/sys/module/v4l2loopback"));
    }
};

} // namespace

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
        return static_cast<const V4l2Devices*>(&standIn);
    }();
    return *chosen;
}

} // namespace platform
