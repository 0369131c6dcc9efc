#include "V4l2StandIn.h"

#include "core/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/videodev2.h>
#include <optional>

namespace platform {

namespace {

constexpr quint32 kClientUsageEvent = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;

QByteArray readSmall(const QString& path)
{
    return readFileLimited(path, 4096).value_or(QByteArray()).trimmed();
}

QString fourcc(quint32 code)
{
    const char c[4] = {char(code & 0xff), char((code >> 8) & 0xff), char((code >> 16) & 0xff),
                       char((code >> 24) & 0xff)};
    return QString::fromLatin1(c, 4);
}

class StandInDevice final : public V4l2Device
{
public:
    explicit StandInDevice(QString folder) : m_dir(std::move(folder)) {}

    int ioctl(unsigned long request, void* argument) override
    {
        switch (request) {
        case VIDIOC_QUERYCAP:
            return queryCapabilities(*static_cast<v4l2_capability*>(argument));
        case VIDIOC_S_FMT:
            return setFormat(*static_cast<v4l2_format*>(argument));
        case VIDIOC_G_FMT:
            return getFormat(*static_cast<v4l2_format*>(argument));
        case VIDIOC_S_PARM:
            return setInterval(*static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_SUBSCRIBE_EVENT:
            return subscribe(*static_cast<v4l2_event_subscription*>(argument));
        case VIDIOC_DQEVENT:
            return dequeue(*static_cast<v4l2_event*>(argument));
        default:
            return -ENOTTY;
        }
    }

    long write(const void* data, std::size_t size) override
    {
        if (!m_format)
            return -EINVAL;
        if (!m_log.isOpen()) {
            m_log.setFileName(path("frames"));
            if (!m_log.open(QIODevice::WriteOnly | QIODevice::Append))
                return -EIO;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const qint64 ns = qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        m_log.write(QByteArray::number(ns) + ' ' + QByteArray::number(qulonglong(size)) + '\n');
        m_log.flush();
        // The latest frame, once the test has taken the one before.
        if (!QFileInfo::exists(path("frame")))
            writeFileAtomically(path("frame"), QByteArray(static_cast<const char*>(data), qsizetype(size)));
        return long(size);
    }

    int otherOpeners() const override { return readers(); }

private:
    QString path(const char* name) const { return m_dir + u'/' + QLatin1String(name); }
    bool has(const char* name) const { return QFileInfo::exists(path(name)); }
    int readers() const { return readSmall(path("readers")).toInt(); }

    int queryCapabilities(v4l2_capability& cap) const
    {
        cap = {};
        QByteArray driver = readSmall(path("driver"));
        if (driver.isEmpty())
            driver = "v4l2 loopback";
        const QByteArray card = readSmall(path("card"));
        std::strncpy(reinterpret_cast<char*>(cap.driver), driver.constData(), sizeof cap.driver - 1);
        std::strncpy(reinterpret_cast<char*>(cap.card), card.constData(), sizeof cap.card - 1);
        // As with exclusive_caps=1: an output only while no other program writes.
        quint32 caps = V4L2_CAP_STREAMING | V4L2_CAP_READWRITE;
        caps |= has("producer") && !m_format ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_VIDEO_OUTPUT;
        cap.device_caps = caps;
        cap.capabilities = caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }

    std::optional<v4l2_pix_format> recordedFormat() const
    {
        const QJsonObject o = QJsonDocument::fromJson(readSmall(path("format"))).object();
        if (o.isEmpty())
            return std::nullopt;
        v4l2_pix_format pix{};
        const QByteArray code = o.value(QStringLiteral("pixelformat")).toString().toLatin1().leftJustified(4);
        pix.pixelformat = v4l2_fourcc(code[0], code[1], code[2], code[3]);
        pix.width = __u32(o.value(QStringLiteral("width")).toInt());
        pix.height = __u32(o.value(QStringLiteral("height")).toInt());
        pix.bytesperline = __u32(o.value(QStringLiteral("bytesperline")).toInt());
        pix.sizeimage = __u32(o.value(QStringLiteral("sizeimage")).toInt());
        pix.field = V4L2_FIELD_NONE;
        pix.colorspace = __u32(o.value(QStringLiteral("colorspace")).toInt());
        pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
        pix.ycbcr_enc = __u32(o.value(QStringLiteral("ycbcr_enc")).toInt());
        pix.quantization = __u32(o.value(QStringLiteral("quantization")).toInt());
        return pix;
    }

    int setFormat(v4l2_format& format)
    {
        if (format.type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
            return -EINVAL;
        if (has("producer"))
            return -EBUSY;
        v4l2_pix_format& pix = format.fmt.pix;
        const auto held = recordedFormat();
        // Readers that stream hold the size they stream at.
        if (held && readers() > 0 && (held->width != pix.width || held->height != pix.height))
            return -EBUSY;
        pix.field = V4L2_FIELD_NONE;
        if (pix.pixelformat == V4L2_PIX_FMT_YUYV) {
            pix.bytesperline = pix.width * 2;
            pix.sizeimage = pix.bytesperline * pix.height;
        }
        const QJsonObject o{
            {QStringLiteral("pixelformat"), fourcc(pix.pixelformat)},
            {QStringLiteral("width"), int(pix.width)},
            {QStringLiteral("height"), int(pix.height)},
            {QStringLiteral("bytesperline"), int(pix.bytesperline)},
            {QStringLiteral("sizeimage"), int(pix.sizeimage)},
            {QStringLiteral("colorspace"), int(pix.colorspace)},
            {QStringLiteral("ycbcr_enc"), int(pix.priv == V4L2_PIX_FMT_PRIV_MAGIC ? pix.ycbcr_enc : 0)},
            {QStringLiteral("quantization"),
             int(pix.priv == V4L2_PIX_FMT_PRIV_MAGIC ? pix.quantization : 0)}};
        if (!writeFileAtomically(path("format"), QJsonDocument(o).toJson(QJsonDocument::Compact)))
            return -EIO;
        m_format = pix;
        return 0;
    }

    int getFormat(v4l2_format& format) const
    {
        const auto held = recordedFormat();
        if (!held)
            return -EINVAL;
        format.fmt.pix = *held;
        return 0;
    }

    int setInterval(v4l2_streamparm& parm)
    {
        if (parm.type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
            return -EINVAL;
        const v4l2_fract& f = parm.parm.output.timeperframe;
        if (f.numerator == 0 || f.denominator == 0)
            return -EINVAL;
        const QJsonObject o{{QStringLiteral("numerator"), int(f.numerator)},
                            {QStringLiteral("denominator"), int(f.denominator)}};
        return writeFileAtomically(path("interval"), QJsonDocument(o).toJson(QJsonDocument::Compact)) ? 0
                                                                                                      : -EIO;
    }

    int subscribe(const v4l2_event_subscription& subscription)
    {
        if (subscription.type != kClientUsageEvent || has("no-events"))
            return -EINVAL;
        m_subscribed = true;
        // The current count comes at once when asked for, as it does from the driver.
        if (!(subscription.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL))
            m_announced = readers();
        return 0;
    }

    int dequeue(v4l2_event& event)
    {
        if (!m_subscribed)
            return -ENOENT;
        const int now = readers();
        if (m_announced && *m_announced == now)
            return -ENOENT;
        m_announced = now;
        event = {};
        event.type = kClientUsageEvent;
        const quint32 count = quint32(now);
        std::memcpy(event.u.data, &count, sizeof count);
        return 0;
    }

    QString m_dir;
    std::optional<v4l2_pix_format> m_format; // set by this opener
    bool m_subscribed = false;
    std::optional<int> m_announced;
    QFile m_log;
};

} // namespace

QStringList V4l2StandIn::nodes() const
{
    QStringList nodes =
        QDir(m_folder).entryList({QStringLiteral("video*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(nodes.begin(), nodes.end(),
              [](const QString& a, const QString& b) { return a.mid(5).toInt() < b.mid(5).toInt(); });
    for (QString& node : nodes)
        node.prepend(m_folder + u'/');
    return nodes;
}

std::unique_ptr<V4l2Device> V4l2StandIn::open(const QString& node, int* error) const
{
    if (!QFileInfo(node).isDir() ||
        QFileInfo(node).absolutePath() != QFileInfo(m_folder).absoluteFilePath()) {
        if (error)
            *error = ENOENT;
        return nullptr;
    }
    return std::make_unique<StandInDevice>(node);
}

bool V4l2StandIn::loopbackModuleLoaded() const
{
    return true;
}

} // namespace platform
