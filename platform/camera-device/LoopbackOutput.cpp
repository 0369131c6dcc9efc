#include "LoopbackOutput.h"

#include "YuyvConversion.h"
#include "core/Logger.h"

#include <QVersionNumber>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("LoopbackOutput"));

using namespace std::chrono_literals;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

struct Capabilities
{
    bool loopback = false;
    bool capture = false; // a program writes to it (exclusive_caps=1)
    bool output = true;   // no program writes to it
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
    c.capture = caps & V4L2_CAP_VIDEO_CAPTURE;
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
        int error = 0;
        auto device = devices.open(node, &error);
        if (!device) {
            // The module refuses an open past max_openers, and the node may not be the user's to
            // open: sysfs still names a loopback device, with its label.
            if (const auto label = devices.loopbackLabel(node))
                (*label == LoopbackOutput::kCardLabel ? ours : others)
                    .push_back({node, *label, false, false, error != 0 ? error : EIO});
            continue;
        }
        const auto caps = capabilitiesOf(*device);
        if (!caps || !caps->loopback)
            continue;
        (caps->label == LoopbackOutput::kCardLabel ? ours : others)
            .push_back({node, caps->label, caps->capture, caps->output});
    }
    ours.insert(ours.end(), others.begin(), others.end());
    return ours;
}

// YUYV pairs pixels: an odd width goes to the device one wider, the picture scaled into it.
QSize deviceSize(QSize size)
{
    return {(size.width() + 1) & ~1, size.height()};
}

int streamRequest(V4l2Device& device, unsigned long request)
{
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    return device.ioctl(request, &type);
}

// Sets YUYV of size (or takes the one the device holds), 1/30 s and starts the output stream.
// undoLeftWriters: on 0.13 with nobody streaming, the writers the module still counts though they
// left (one that closed while another program held the node: ours after a crash or while a reader
// streamed, or another producer) are undone, so that the format is free again.
std::optional<QSize> configure(V4l2Device& device, QSize size, int* error, bool* streaming,
                               bool undoLeftWriters = false)
{
    const QSize want = deviceSize(size);
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    v4l2_pix_format& pix = format.fmt.pix;
    pix.width = __u32(want.width());
    pix.height = __u32(want.height());
    pix.pixelformat = V4L2_PIX_FMT_YUYV;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = __u32(yuyvBytesPerRow(want.width()));
    pix.sizeimage = pix.bytesperline * __u32(want.height());
    pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
    pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
    pix.xfer_func = V4L2_XFER_FUNC_709;
    const v4l2_format wanted = format;
    int result = device.ioctl(VIDIOC_S_FMT, &format);
    // Each STREAMOFF lowers the module's count of writers by one; S_FMT is EBUSY while it is above 0.
    for (int undone = 0; result == -EBUSY && undoLeftWriters && undone < 64; ++undone) {
        if (streamRequest(device, VIDIOC_STREAMOFF) != 0)
            break;
        format = wanted;
        result = device.ioctl(VIDIOC_S_FMT, &format);
    }
    if (result == -EBUSY) {
        // 0.13 keeps the last writer's format while another program holds the node: take it.
        format = {};
        format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        result = device.ioctl(VIDIOC_G_FMT, &format);
    }
    if (result != 0) {
        *error = -result;
        return std::nullopt;
    }
    // A driver that keeps another format (fixed by the user, or held by its readers) answers with
    // it; only YUYV rows of whole pixel pairs are written.
    if (pix.pixelformat != V4L2_PIX_FMT_YUYV || pix.width == 0 || pix.height == 0 || pix.width % 2 != 0 ||
        pix.bytesperline != yuyvBytesPerRow(int(pix.width))) {
        *error = EINVAL;
        return std::nullopt;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, LoopbackOutput::kFramesPerSecond};
    if (const int r = device.ioctl(VIDIOC_S_PARM, &parm); r != 0)
        log.error(QStringLiteral("the device took no frame interval: %1").arg(errorText(-r)));
    // Before 0.13 only this makes us the device's writer, which closing gives back to the next
    // one; 0.13 does it on the first write, later releases refuse it here and start in write().
    *streaming = streamRequest(device, VIDIOC_STREAMON) == 0;
    return QSize(int(pix.width), int(pix.height));
}

bool subscribeToReaders(V4l2Device& device)
{
    v4l2_event_subscription subscription{};
    subscription.type = kClientUsageEvent;
    subscription.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    return device.ioctl(VIDIOC_SUBSCRIBE_EVENT, &subscription) == 0;
}

// The readers the last queued event counts; readers when none is queued.
int dequeueReaders(V4l2Device& device, int readers)
{
    v4l2_event event{};
    while (device.ioctl(VIDIOC_DQEVENT, &event) == 0) {
        if (event.type != kClientUsageEvent)
            continue;
        quint32 count = 0;
        std::memcpy(&count, event.u.data, sizeof count);
        readers = int(count);
    }
    return readers;
}

} // namespace

struct LoopbackOutput::Attachment
{
    std::unique_ptr<V4l2Device> device;
    QString node;
    QString label;
    QSize size;
    bool streaming = false;
    bool events = false;
    int readers = 0; // as the readers event says, where there is one
    Line line = Line::v0_12;
    std::unique_ptr<OpenerWatch> watch;
    int openers = 0;
};

LoopbackOutput::LoopbackOutput(const V4l2Devices& devices, Clock& clock) : m_devices(devices), m_clock(clock)
{
}

LoopbackOutput::~LoopbackOutput()
{
    std::lock_guard lock(m_mutex);
    release();
}

LoopbackOutput::Survey LoopbackOutput::survey(const V4l2Devices& devices)
{
    return {devices.loopbackModuleLoaded(), devices.moduleVersion(), loopbackDevices(devices)};
}

std::optional<QString> LoopbackOutput::findDevicePath(const V4l2Devices& devices)
{
    const auto found = loopbackDevices(devices);
    return found.empty() ? std::nullopt : std::optional<QString>(found.front().node);
}

bool LoopbackOutput::needsReload(const Device& device, const QString& moduleVersion)
{
    // 0.12 and older have no version to read.
    const QVersionNumber version = QVersionNumber::fromString(moduleVersion);
    return device.refused == 0 && !device.capture && !device.output &&
           (version.isNull() || version < QVersionNumber(0, 13));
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
            m_problem,
            m_needsReload};
}

void LoopbackOutput::setProblem(const QString& problem, bool needsReload)
{
    // Said once, not at every retry: ./run and the logs tell from it why no device carries the camera.
    if (problem != m_problem && !problem.isEmpty())
        log.notice(QStringLiteral("not writing to a v4l2loopback device: %1").arg(problem));
    m_problem = problem;
    m_needsReload = needsReload;
}

std::optional<int> LoopbackOutput::readOpeners(const QString& node, int maxOpeners, bool* failed,
                                               OpenerWatch::Changes* during)
{
    *failed = false;
    std::lock_guard lock(m_readingMutex);
    // Our descriptor is being opened anew: the count would miss it.
    if (!m_holding)
        return std::nullopt;
    if (maxOpeners < 1 || maxOpeners > kMaxReadableOpeners) {
        *failed = true;
        return std::nullopt;
    }
    std::vector<std::unique_ptr<V4l2Device>> taken;
    taken.reserve(std::size_t(maxOpeners));
    int error = 0;
    while (int(taken.size()) <= maxOpeners) {
        auto device = m_devices.openToCount(node, &error);
        if (!device)
            break;
        taken.push_back(std::move(device));
    }
    // Full from the last open that took to the first close: another program's open meanwhile is
    // refused, as past max_openers at any time.
    const int count = int(taken.size());
    taken.clear();
    if (m_watch)
        *during = m_watch->take();
    if (error != EBUSY) {
        *failed = true;
        return std::nullopt;
    }
    return maxOpeners - count;
}

std::unique_ptr<LoopbackOutput::Attachment> LoopbackOutput::attach(QSize size)
{
    const bool loaded = m_devices.loopbackModuleLoaded();
    const auto fail = [&](const QString& problem, bool needsReload) {
        std::lock_guard lock(m_mutex);
        m_moduleLoaded = loaded;
        setProblem(problem, needsReload);
        return nullptr;
    };
    if (!loaded)
        return fail(QStringLiteral("The v4l2loopback kernel module is not loaded."), false);
    const auto candidates = loopbackDevices(m_devices);
    if (candidates.empty())
        return fail(QStringLiteral("The v4l2loopback module is loaded but has no device."), false);
    const QString version = m_devices.moduleVersion();
    const QVersionNumber number = QVersionNumber::fromString(version);
    const Line line = number.isNull() || number < QVersionNumber(0, 13) ? Line::v0_12
                      : number < QVersionNumber(0, 14)                  ? Line::v0_13
                                                                        : Line::tokens;
    QStringList busy;
    QStringList lost;
    QStringList denied;
    for (const Device& candidate : candidates) {
        int error = 0;
        auto device = m_devices.open(candidate.node, &error);
        if (!device) {
            (error == EACCES || error == EPERM ? denied : busy) << candidate.node;
            continue;
        }
        const auto caps = capabilitiesOf(*device);
        // Another program writes to it: never written over.
        if (!caps || !caps->output) {
            const Device now{candidate.node, candidate.label, caps && caps->capture, false};
            (needsReload(now, version) ? lost : busy) << candidate.node;
            continue;
        }
        auto a = std::make_unique<Attachment>();
        a->events = subscribeToReaders(*device);
        a->line = line;
        if (a->events) {
            a->readers = dequeueReaders(*device, 0);
        } else {
            // From now on no change goes unnoticed; the first reading waits for a quiet moment.
            a->watch = OpenerWatch::create(m_devices.openerWatchPath(candidate.node));
            // Capture announced before we write: another program still holds the node since the
            // last writer left, though no look at the processes may show which.
            a->openers = std::max(device->visibleOpeners(), caps->capture ? 1 : 0);
        }
        bool streaming = false;
        const auto configured =
            configure(*device, size, &error, &streaming, line == Line::v0_13 && a->events && a->readers == 0);
        if (!configured) {
            busy << candidate.node;
            log.notice(QStringLiteral("%1 (%2) refused YUYV %3x%4: %5")
                           .arg(candidate.node, candidate.label)
                           .arg(size.width())
                           .arg(size.height())
                           .arg(errorText(error)));
            continue;
        }
        a->device = std::move(device);
        a->node = candidate.node;
        a->label = candidate.label;
        a->size = *configured;
        a->streaming = streaming;
        return a;
    }
    const QString deniedText = QStringLiteral("Your account may not open %1 (permission denied).")
                                   .arg(denied.join(QStringLiteral(", ")));
    if (!lost.isEmpty() && busy.isEmpty() && denied.isEmpty())
        return fail(QStringLiteral("%1 lost its output: a program wrote to it without starting a stream, and "
                                   "v4l2loopback before 0.13 keeps it so until the module is reloaded.")
                        .arg(lost.join(QStringLiteral(", "))),
                    true);
    if (busy.isEmpty() && lost.isEmpty())
        return fail(deniedText, false);
    return fail(
        QStringLiteral("Every v4l2loopback device is in use by another program (%1).%2")
            .arg((busy + lost).join(QStringLiteral(", ")), denied.isEmpty() ? QString() : u' ' + deniedText),
        !lost.isEmpty());
}

int LoopbackOutput::readReaderEvents()
{
    return dequeueReaders(*m_device, m_readers);
}

void LoopbackOutput::countOpeners(std::chrono::milliseconds now)
{
    OpenerWatch::Changes changes;
    if (m_watch)
        changes = m_watch->take();
    if (changes.any()) {
        // Until the next reading every open and close seen counts, merged ones once.
        m_openers = std::max(0, m_openers + changes.opens - changes.closes);
        m_lastChange = now;
        m_readingDue = true;
    } else if (!m_watch && now >= m_nextReading) {
        // Nothing tells when the node changes: read it now and then.
        m_readingDue = true;
    }
    // A reading holds every free opener for a moment, when another program's open is refused: not
    // while programs come and go (a browser opens, closes and opens the node again as it starts).
    if (!m_readingDue || now - m_lastChange < kQuietBeforeReading || now < m_nextReading)
        return;
    QString node;
    {
        std::lock_guard lock(m_mutex);
        if (!m_device)
            return;
        node = m_node;
    }
    // Read anew each time: root may change it, and a module loaded again may have another.
    const int maxOpeners = m_devices.maxOpeners(node);
    bool failed = false;
    OpenerWatch::Changes during;
    const auto held = readOpeners(node, maxOpeners, &failed, &during);
    if (failed) {
        if (!m_readingFailed)
            log.error(
                QStringLiteral("cannot count who holds %1: counting its opens and closes instead").arg(node));
        m_readingFailed = true;
        m_nextReading = now + kRetryInterval;
        return;
    }
    if (!held)
        return; // our descriptor is being opened anew: read once it is
    m_readingFailed = false;
    m_openers = std::max(0, *held - 1);
    m_nextReading = m_watch ? now : now + kRetryInterval;
    // Another program opened or closed the node meanwhile (its events came between ours, or its
    // close is of another kind): read again once the node is quiet.
    m_readingDue = !during.orderly;
    if (m_readingDue)
        m_lastChange = now;
}

LoopbackDemand LoopbackOutput::service(QSize size)
{
    const auto now = m_clock.uptime();
    bool attached = false;
    {
        std::lock_guard lock(m_mutex);
        attached = m_device != nullptr;
        if (!attached && now < m_nextAttempt)
            return LoopbackDemand::none;
    }
    if (!attached) {
        m_watch.reset();
        auto a = attach(size);
        std::lock_guard lock(m_mutex);
        if (!a) {
            m_nextAttempt = now + kRetryInterval;
            return LoopbackDemand::none;
        }
        m_watch = std::move(a->watch);
        m_openers = a->openers;
        m_readingDue = true;
        m_readingFailed = false;
        m_lastChange = now;
        m_nextReading = now;
        m_openersRoseAt = -1ms;
        m_moduleLoaded = true;
        hold(std::move(a->device));
        m_node = a->node;
        m_label = a->label;
        m_size = a->size;
        m_streaming = a->streaming;
        m_events = a->events;
        m_line = a->line;
        m_readers = a->readers;
        m_others = m_openers;
        m_refusedSize = {};
        setProblem({}, false);
        log.notice(QStringLiteral("writing YUYV %1x%2 at %3 fps to %4 (%5)")
                       .arg(m_size.width())
                       .arg(m_size.height())
                       .arg(kFramesPerSecond)
                       .arg(m_node, m_label));
        if (!m_events)
            log.notice(QStringLiteral("%1 does not report its readers: every other program holding it counts "
                                      "as one")
                           .arg(m_node));
    }
    bool events = false;
    {
        std::lock_guard lock(m_mutex);
        events = m_events;
    }
    // Who holds the node matters only where the driver does not say who reads it.
    if (!events)
        countOpeners(now);
    const int known = m_openers;

    std::lock_guard lock(m_mutex);
    if (!m_device)
        return LoopbackDemand::none;
    const int before = m_others;
    // Leaving counts at once; coming, once the program has held the node a moment.
    if (known <= before) {
        m_others = known;
        m_openersRoseAt = -1ms;
    } else if (m_openersRoseAt < 0ms) {
        m_openersRoseAt = now;
    } else if (now - m_openersRoseAt >= kReaderSettle) {
        m_others = known;
        m_openersRoseAt = -1ms;
    }
    const int readersBefore = m_readers;
    m_readers = m_events ? readReaderEvents() : m_others;
    if (m_readers != readersBefore || m_others != before)
        m_refusedSize = {};
    if (m_readers != readersBefore)
        log.notice(QStringLiteral("%1 has %2 reader(s)").arg(m_node).arg(m_readers));
    return m_readers > 0 ? LoopbackDemand::live : LoopbackDemand::still;
}

void LoopbackOutput::hold(std::unique_ptr<V4l2Device> device)
{
    std::lock_guard reading(m_readingMutex);
    m_device = std::move(device);
    m_holding = m_device != nullptr;
}

void LoopbackOutput::release()
{
    if (m_device && m_events)
        m_readers = readReaderEvents();
    // A writer that is done stops its stream, so that 0.13 lets go of the format, unless a reader
    // streams: 0.13 would then refuse the reader a new start until the next writer (a browser
    // starts again after a second without frames, and gives up when it cannot).
    if (m_device && m_streaming && m_readers == 0)
        streamRequest(*m_device, VIDIOC_STREAMOFF);
    hold(nullptr);
    m_streaming = false;
}

void LoopbackOutput::close(const QString& problem)
{
    log.error(QStringLiteral("stopped writing to %1: %2; looking again in %3 s")
                  .arg(m_node, problem)
                  .arg(kRetryInterval.count() / 1000));
    release();
    m_readers = 0;
    m_others = 0;
    setProblem(problem, false);
    m_nextAttempt = m_clock.uptime() + kRetryInterval;
}

void LoopbackOutput::resize(QSize wanted)
{
    // Stop, set the format, start again: 0.13 lets go of the format once the output stops, and once
    // writers that left before us are undone (nobody streams: resize() is not called otherwise).
    if (m_streaming)
        streamRequest(*m_device, VIDIOC_STREAMOFF);
    int error = 0;
    bool streaming = false;
    if (const auto configured =
            configure(*m_device, wanted, &error, &streaming, m_line == Line::v0_13 && m_events)) {
        m_size = *configured;
        m_streaming = streaming;
    } else if (m_streaming) {
        m_streaming = streamRequest(*m_device, VIDIOC_STREAMON) == 0;
    }
    // Where that kept the format, a new descriptor may take the new one: from 0.14 on our own
    // buffers held it; before, the format goes when everyone has closed the node, so only when
    // nobody else is counted. Opened anew only then, so that a refusal never costs the descriptor
    // that works.
    const bool reopen = m_size != wanted && (m_line == Line::tokens || m_others == 0);
    if (reopen) {
        release();
        std::unique_ptr<V4l2Device> device;
        {
            // Not while a reading holds every free opener.
            std::lock_guard reading(m_readingMutex);
            device = m_devices.open(m_node, &error);
        }
        const auto caps = device ? capabilitiesOf(*device) : std::nullopt;
        if (!device || !caps || !caps->output) {
            close(QStringLiteral("%1 was taken by another program").arg(m_node));
            return;
        }
        const auto configured =
            configure(*device, wanted, &error, &streaming, m_line == Line::v0_13 && m_events);
        if (!configured) {
            close(QStringLiteral("%1 refused %2x%3: %4")
                      .arg(m_node)
                      .arg(wanted.width())
                      .arg(wanted.height())
                      .arg(errorText(error)));
            return;
        }
        m_events = subscribeToReaders(*device);
        hold(std::move(device));
        m_size = *configured;
        m_streaming = streaming;
    }
    if (m_size == wanted) {
        log.notice(
            QStringLiteral("%1 now carries %2x%3").arg(m_node).arg(m_size.width()).arg(m_size.height()));
        return;
    }
    m_refusedSize = wanted;
    m_refusedUntil = m_clock.uptime() + kRetryInterval;
    log.notice(
        QStringLiteral("%1 keeps %2x%3 while other programs hold it: pictures of %4x%5 are fitted into it")
            .arg(m_node)
            .arg(m_size.width())
            .arg(m_size.height())
            .arg(wanted.width())
            .arg(wanted.height()));
}

void LoopbackOutput::write(const QImage& frame)
{
    if (frame.isNull())
        return;
    std::lock_guard lock(m_mutex);
    if (!m_device)
        return;
    const QSize wanted = deviceSize(frame.size());
    if (wanted != m_size && m_readers == 0 &&
        (wanted != m_refusedSize || m_clock.uptime() >= m_refusedUntil)) {
        resize(wanted);
        if (!m_device)
            return;
    }
    QImage source = frame.format() == QImage::Format_ARGB32_Premultiplied ||
                            frame.format() == QImage::Format_ARGB32 || frame.format() == QImage::Format_RGB32
                        ? frame
                        : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (source.size() != m_size) {
        // The device holds another size (readers stream at it, or an odd width was rounded up).
        if (m_scaled.size() != m_size || m_scaledFrom != source.size()) {
            m_scaled = QImage(m_size, QImage::Format_ARGB32_Premultiplied);
            m_scaled.fill(Qt::black);
            m_scaledFrom = source.size();
        }
        if (source.format() != QImage::Format_ARGB32_Premultiplied)
            source = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QRectF whole(QPointF(0, 0), QSizeF(m_size));
        const QRectF fitted = ImageOps::aspectFitRect(QSizeF(source.size()), whole);
        // Within a pixel of the device's shape (an odd width rounded up), the picture fills it;
        // else it keeps its shape, bordered in black, as a camera's picture must.
        const bool fills = fitted.width() >= whole.width() - 1 && fitted.height() >= whole.height() - 1;
        const bool drawn =
            !m_scaled.isNull() &&
            (fills ? m_imageOps.scale(ConstImageView::of(source), ImageView::of(m_scaled))
                   : m_imageOps.aspectFit(ConstImageView::of(source), ImageView::of(m_scaled), whole));
        if (!drawn)
            return;
        source = m_scaled;
    }
    const std::size_t rowBytes = yuyvBytesPerRow(m_size.width());
    const std::size_t bytes = rowBytes * std::size_t(m_size.height());
    if (m_yuyv.size() != bytes)
        m_yuyv = std::vector<std::uint8_t>(bytes);
    convertBgraToYuyv(source.constBits(), std::size_t(source.bytesPerLine()), m_size.width(), m_size.height(),
                      m_yuyv.data(), rowBytes);
    const long written = m_device->write(m_yuyv.data(), bytes);
    if (written >= 0) {
        ++m_written;
        return;
    }
    // A reader that is not keeping up loses this frame; anything else ends this device.
    if (written != -EAGAIN)
        close(QStringLiteral("writing to %1 failed: %2").arg(m_node, errorText(int(-written))));
}

} // namespace platform
