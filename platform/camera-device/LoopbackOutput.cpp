#include "LoopbackOutput.h"

#include "YuyvConversion.h"
#include "core/Logger.h"

#include <cerrno>
#include <cstring>
#include <linux/videodev2.h>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("LoopbackOutput"));

// v4l2loopback's event for the count of readers that stream.
constexpr quint32 kClientUsageEvent = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;
// Where the driver does not report readers, processes holding the device are counted instead.
constexpr std::chrono::milliseconds kOpenerCountInterval{1000};

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

struct Capabilities
{
    bool loopback = false;
    bool output = true; // false when another program writes to it (exclusive_caps=1)
    QString label;
};

std::optional<Capabilities> capabilitiesOf(V4l2Device& device)
{
    v4l2_capability cap{};
    if (device.ioctl(VIDIOC_QUERYCAP, &cap) != 0)
        return std::nullopt;
    Capabilities c;
    c.loopback =
        std::strncmp(reinterpret_cast<const char*>(cap.driver), "v4l2 loopback", sizeof cap.driver) == 0;
    const quint32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    c.output = caps & V4L2_CAP_VIDEO_OUTPUT;
    c.label = QString::fromUtf8(reinterpret_cast<const char*>(cap.card),
                                qsizetype(strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card)));
    return c;
}

// The loopback nodes, the ones labelled for us first.
std::vector<LoopbackOutput::Device> loopbackDevices(const V4l2Devices& devices)
{
    std::vector<LoopbackOutput::Device> ours;
    std::vector<LoopbackOutput::Device> others;
    for (const QString& node : devices.nodes()) {
        auto device = devices.open(node);
        if (!device)
            continue;
        const auto caps = capabilitiesOf(*device);
        if (!caps || !caps->loopback)
            continue;
        (caps->label == LoopbackOutput::kCardLabel ? ours : others).push_back({node, caps->label});
    }
    ours.insert(ours.end(), others.begin(), others.end());
    return ours;
}

} // namespace

LoopbackOutput::LoopbackOutput(const V4l2Devices& devices, Clock& clock) : m_devices(devices), m_clock(clock)
{
}

LoopbackOutput::~LoopbackOutput() = default;

LoopbackOutput::Survey LoopbackOutput::survey(const V4l2Devices& devices)
{
    return {devices.loopbackModuleLoaded(), loopbackDevices(devices)};
}

std::optional<QString> LoopbackOutput::findDevicePath(const V4l2Devices& devices)
{
    const auto found = loopbackDevices(devices);
    return found.empty() ? std::nullopt : std::optional<QString>(found.front().node);
}

LoopbackOutput::Status LoopbackOutput::status() const
{
    std::lock_guard lock(m_mutex);
    return {m_moduleLoaded,
            m_device ? m_node : QString(),
            m_device ? m_label : QString(),
            m_readers,
            m_written,
            m_device ? m_size : QSize(),
            m_problem};
}

std::optional<QSize> LoopbackOutput::configure(V4l2Device& device, QSize size, int* error)
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    v4l2_pix_format& pix = format.fmt.pix;
    pix.width = __u32(size.width());
    pix.height = __u32(size.height());
    pix.pixelformat = V4L2_PIX_FMT_YUYV;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = __u32(size.width() * 2);
    pix.sizeimage = pix.bytesperline * __u32(size.height());
    pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
    pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
    pix.xfer_func = V4L2_XFER_FUNC_709;
    if (const int result = device.ioctl(VIDIOC_S_FMT, &format); result != 0) {
        *error = -result;
        return std::nullopt;
    }
    // A driver that keeps another format (fixed by the user, or held by its readers) answers with it.
    if (pix.pixelformat != V4L2_PIX_FMT_YUYV || pix.width == 0 || pix.height == 0 ||
        pix.bytesperline != pix.width * 2) {
        *error = EINVAL;
        return std::nullopt;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, kFramesPerSecond};
    if (const int result = device.ioctl(VIDIOC_S_PARM, &parm); result != 0)
        log.error(QStringLiteral("the device took no frame interval: %1").arg(errorText(-result)));
    return QSize(int(pix.width), int(pix.height));
}

bool LoopbackOutput::openDevice(QSize size)
{
    m_moduleLoaded = m_devices.loopbackModuleLoaded();
    if (!m_moduleLoaded) {
        m_problem = QStringLiteral("The v4l2loopback kernel module is not loaded.");
        return false;
    }
    const auto candidates = loopbackDevices(m_devices);
    if (candidates.empty()) {
        m_problem = QStringLiteral("The v4l2loopback module is loaded but has no device.");
        return false;
    }
    QStringList busy;
    for (const Device& candidate : candidates) {
        int error = 0;
        auto device = m_devices.open(candidate.node, &error);
        if (!device)
            continue;
        const auto caps = capabilitiesOf(*device);
        // Another program writes to it: never written over.
        if (!caps || !caps->output) {
            busy << candidate.node;
            continue;
        }
        const auto configured = configure(*device, size, &error);
        if (!configured) {
            busy << candidate.node;
            log.notice(QStringLiteral("%1 (%2) refused YUYV %3x%4: %5")
                           .arg(candidate.node, candidate.label)
                           .arg(size.width())
                           .arg(size.height())
                           .arg(errorText(error)));
            continue;
        }
        m_device = std::move(device);
        m_node = candidate.node;
        m_label = candidate.label;
        m_size = *configured;
        m_problem.clear();
        subscribeToReaders();
        log.notice(QStringLiteral("writing YUYV %1x%2 at %3 fps to %4 (%5)")
                       .arg(m_size.width())
                       .arg(m_size.height())
                       .arg(kFramesPerSecond)
                       .arg(m_node, m_label));
        return true;
    }
    m_problem = QStringLiteral("Every v4l2loopback device is in use by another program (%1).")
                    .arg(busy.join(QStringLiteral(", ")));
    return false;
}

void LoopbackOutput::subscribeToReaders()
{
    v4l2_event_subscription subscription{};
    subscription.type = kClientUsageEvent;
    subscription.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    m_events = m_device->ioctl(VIDIOC_SUBSCRIBE_EVENT, &subscription) == 0;
    m_readers = 0;
    m_nextOpenerCount = {};
    if (!m_events)
        log.notice(QStringLiteral("%1 does not report its readers: counting the programs that hold it open")
                       .arg(m_node));
    readReaders();
}

void LoopbackOutput::readReaders()
{
    if (m_events) {
        v4l2_event event{};
        while (m_device->ioctl(VIDIOC_DQEVENT, &event) == 0) {
            if (event.type != kClientUsageEvent)
                continue;
            quint32 count = 0;
            std::memcpy(&count, event.u.data, sizeof count);
            m_readers = int(count);
        }
        return;
    }
    const auto now = m_clock.uptime();
    if (now < m_nextOpenerCount)
        return;
    m_nextOpenerCount = now + kOpenerCountInterval;
    m_readers = m_device->otherOpeners();
}

void LoopbackOutput::close(const QString& problem)
{
    log.error(QStringLiteral("stopped writing to %1: %2; looking again in %3 s")
                  .arg(m_node, problem)
                  .arg(kRetryInterval.count() / 1000));
    m_device.reset();
    m_readers = 0;
    m_problem = problem;
    m_nextAttempt = m_clock.uptime() + kRetryInterval;
}

LoopbackDemand LoopbackOutput::service(QSize size)
{
    std::lock_guard lock(m_mutex);
    if (!m_device) {
        const auto now = m_clock.uptime();
        if (now < m_nextAttempt)
            return LoopbackDemand::none;
        if (!openDevice(size)) {
            m_nextAttempt = now + kRetryInterval;
            return LoopbackDemand::none;
        }
    }
    const int before = m_readers;
    readReaders();
    if (m_readers != before)
        log.notice(QStringLiteral("%1 has %2 reader(s)").arg(m_node).arg(m_readers));
    return m_readers > 0 ? LoopbackDemand::live : LoopbackDemand::still;
}

void LoopbackOutput::write(const QImage& frame)
{
    if (frame.isNull())
        return;
    std::lock_guard lock(m_mutex);
    if (!m_device)
        return;
    if (frame.size() != m_size && m_readers == 0) {
        // Nobody holds the old size: the device takes the new one, on this descriptor or a new one.
        int error = 0;
        auto configured = configure(*m_device, frame.size(), &error);
        if (!configured || *configured != frame.size()) {
            m_device.reset();
            if (auto device = m_devices.open(m_node, &error)) {
                configured = configure(*device, frame.size(), &error);
                if (configured)
                    m_device = std::move(device);
            }
        }
        if (!m_device) {
            close(QStringLiteral("%1 refused %2x%3: %4")
                      .arg(m_node)
                      .arg(frame.width())
                      .arg(frame.height())
                      .arg(errorText(error)));
            return;
        }
        if (*configured != m_size)
            log.notice(QStringLiteral("%1 now carries %2x%3")
                           .arg(m_node)
                           .arg(configured->width())
                           .arg(configured->height()));
        m_size = *configured;
        subscribeToReaders();
    }
    QImage source = frame.format() == QImage::Format_ARGB32_Premultiplied ||
                            frame.format() == QImage::Format_ARGB32 || frame.format() == QImage::Format_RGB32
                        ? frame
                        : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (source.size() != m_size) {
        // Readers hold the size they stream at: the picture is scaled into it.
        if (m_scaled.size() != m_size)
            m_scaled = QImage(m_size, QImage::Format_ARGB32_Premultiplied);
        if (source.format() != QImage::Format_ARGB32_Premultiplied)
            source = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (m_scaled.isNull() || !m_imageOps.scale(ConstImageView::of(source), ImageView::of(m_scaled)))
            return;
        source = m_scaled;
    }
    const qsizetype bytes = qsizetype(m_size.width()) * 2 * m_size.height();
    if (m_yuyv.size() != bytes)
        m_yuyv.resize(bytes);
    convertBgraToYuyv(source.constBits(), std::size_t(source.bytesPerLine()), m_size.width(), m_size.height(),
                      reinterpret_cast<std::uint8_t*>(m_yuyv.data()), std::size_t(m_size.width()) * 2);
    const long written = m_device->write(m_yuyv.constData(), std::size_t(bytes));
    if (written >= 0) {
        ++m_written;
        return;
    }
    // A reader that is not keeping up loses this frame; anything else ends this device.
    if (written != -EAGAIN)
        close(QStringLiteral("writing to %1 failed: %2").arg(m_node, errorText(int(-written))));
}

} // namespace platform
