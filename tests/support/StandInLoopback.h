#pragma once

#include "camera-device/V4l2StandIn.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSize>
#include <QTemporaryDir>
#include <optional>

// A folder of stand-in v4l2loopback devices (platform/camera-device/V4l2StandIn) that follow the
// rules of one release of the module ("0.12.7" as Debian 12 ships it, "0.13.2" or "0.15.4"): what
// a test sets up on each node, and what the writer recorded there. Readers and other producers
// are openers of devices().
class StandInLoopback
{
public:
    explicit StandInLoopback(const QByteArray& version = "0.12.7")
    {
        QFile f(m_dir.filePath(QStringLiteral("version")));
        if (f.open(QIODevice::WriteOnly))
            f.write(version);
    }

    QString path() const { return m_dir.path(); }
    bool isValid() const { return m_dir.isValid(); }
    // The devices as programs open them.
    platform::V4l2StandIn devices() const { return platform::V4l2StandIn(m_dir.path()); }

    // A node videoN with a card label; driver other than the loopback's for a real camera.
    void addNode(int n, const QByteArray& card, const QByteArray& driver = "v4l2 loopback")
    {
        QDir(m_dir.path()).mkdir(node(n));
        set(n, "card", card);
        set(n, "driver", driver);
    }
    // As root may at any time: echo N > /sys/class/video4linux/videoN/max_openers.
    void setMaxOpeners(int n, int value)
    {
        QFile f(devices().sysfsDevice(nodePath(n)) + QStringLiteral("/max_openers"));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(QByteArray::number(value) + '\n');
    }
    void set(int n, const char* file, const QByteArray& content)
    {
        QFile f(filePath(n, file));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(content);
    }

    // What the device announces now, as VIDIOC_QUERYCAP answers.
    struct Announced
    {
        bool capture = false;
        bool output = false;
    };
    Announced announced(int n) const
    {
        const QJsonObject state = json(n, "state.json");
        if (state.isEmpty())
            return {false, true};
        return {state.value(QStringLiteral("ready_for_capture")).toInt() > 0,
                state.value(QStringLiteral("ready_for_output")).toBool()};
    }

    QJsonObject format(int n) const { return json(n, "format"); }
    QJsonObject interval(int n) const { return json(n, "interval"); }
    // The times (ns) of the frames written so far, by process pid (any when -1).
    QList<qint64> frameTimes(int n, qint64 pid = -1) const
    {
        QList<qint64> times;
        QFile f(filePath(n, "frames"));
        if (!f.open(QIODevice::ReadOnly))
            return times;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 3 && (pid < 0 || fields[2].toLongLong() == pid))
                times << fields[0].toLongLong();
        }
        return times;
    }
    // The latest frame written, taken so that the writer leaves the next one.
    std::optional<QByteArray> takeFrame(int n)
    {
        QFile f(filePath(n, "frame"));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = f.readAll();
        f.remove();
        return bytes;
    }
    // Drops the frame written so far: the next one taken is written after this call.
    void dropFrame(int n) { QFile::remove(filePath(n, "frame")); }

    // VIDIOC_S_FMT of YUYV at a size on one side of an open node: 0 or -errno.
    static int setYuyv(platform::V4l2Device& device, int type, QSize size)
    {
        v4l2_format format{};
        format.type = __u32(type);
        format.fmt.pix.width = __u32(size.width());
        format.fmt.pix.height = __u32(size.height());
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        return device.ioctl(VIDIOC_S_FMT, &format);
    }

    // Starts a meeting application's capture on an open node: buffers, then the stream, as every
    // release takes it. 0 or -errno.
    static int startReading(platform::V4l2Device& device)
    {
        v4l2_requestbuffers request{};
        request.count = 2;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (const int result = device.ioctl(VIDIOC_REQBUFS, &request); result != 0)
            return result;
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return device.ioctl(VIDIOC_STREAMON, &type);
    }

    static QString node(int n) { return QStringLiteral("video%1").arg(n); }
    QString nodePath(int n) const { return m_dir.filePath(node(n)); }

private:
    QString filePath(int n, const char* file) const { return nodePath(n) + u'/' + QLatin1String(file); }
    QJsonObject json(int n, const char* file) const
    {
        QFile f(filePath(n, file));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

    QTemporaryDir m_dir; // 0700: the writer honours only a private folder
};
