/*
 * Passes camera frames to several consumers through shared ring slots and runs the source while
 * anyone needs it. A frame either arrives finished through send(), or is drawn in place between
 * beginFrame() and commitFrame() or abandonFrame(); both paths take a slot from freeSlot() and
 * tell the consumers in announce(). Consumers return slots through releaseFrame(), which makes
 * them available again. m_mutex guards the ring, the consumer list and the slot bookkeeping, while
 * the source is started and stopped by updateSource() outside that lock.
 */
#include "CameraExtensionStream.h"

#include "LoopbackOutput.h"
#include "core/Logger.h"

#include <QJsonArray>
#include <algorithm>
#include <bit>

namespace platform {

namespace {

const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("CameraExtensionStream"));
constexpr int kRingSlots = 8;
// Frames a consumer may hold unread; the slots beyond them stay free for the others.
constexpr int kMaximumHeldSlots = kRingSlots / 2;
// A consumer further behind than this misses frames rather than holding up the others.
constexpr std::size_t kMaximumBacklog = 64 * 1024;

} // namespace

// source is kept by reference, so it must outlive the stream. No ring exists until the first
// consumer is added.
CameraExtensionStream::CameraExtensionStream(QString localizedName, QString streamID,
                                             CameraStreamSource& source)
    : m_name(std::move(localizedName)), m_streamID(std::move(streamID)), m_source(source)
{
}

CameraExtensionStream::~CameraExtensionStream() = default;

int CameraExtensionStream::consumerCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_consumers.size());
}

bool CameraExtensionStream::isRunning() const
{
    return m_running.load();
}

void CameraExtensionStream::setLoopbackDemand(LoopbackDemand demand)
{
    if (demand == m_loopbackDemand)
        return;
    m_loopbackDemand = demand;
    updateSource();
}

// Compares what is wanted with what the source was last told, so a call with nothing changed does
// nothing. If the last consumer leaves while the demand is live, run stays true and the source
// keeps going. consumerCount() takes m_mutex, which is not recursive, so a caller already holding
// it would deadlock.
void CameraExtensionStream::updateSource()
{
    const bool keepAlive = m_loopbackDemand != LoopbackDemand::none;
    const bool run = consumerCount() > 0 || m_loopbackDemand == LoopbackDemand::live;
    if (keepAlive != m_keepAlive) {
        m_keepAlive = keepAlive;
        m_source.setKeepAlive(keepAlive);
    }
    if (run == m_running.load())
        return;
    // Set before the call, so isRunning() already gives the new state while the source starts or
    // stops.
    m_running = run;
    if (run)
        m_source.startStream();
    else
        m_source.stopStream();
}

std::vector<qint64> CameraExtensionStream::consumerProcesses() const
{
    std::lock_guard lock(m_mutex);
    std::vector<qint64> processes;
    for (const Consumer& consumer : m_consumers)
        processes.push_back(consumer.channel->peer().pid);
    return processes;
}

QString CameraExtensionStream::loopbackNode() const
{
    // The copied pointer keeps the output alive while its status is read without holding up
    // frames.
    std::shared_ptr<LoopbackOutput> loopback;
    {
        std::lock_guard lock(m_mutex);
        loopback = m_loopback;
    }
    return loopback ? loopback->status().node : QString();
}

// Does not start the source: updateSource() does that from the consumer count. error must not be
// null, since a duplicate channel writes to it.
bool CameraExtensionStream::addConsumer(const std::shared_ptr<Channel>& channel, QString* error)
{
    std::lock_guard lock(m_mutex);
    if (std::any_of(m_consumers.begin(), m_consumers.end(),
                    [&](const Consumer& c) { return c.channel == channel; })) {
        *error = QStringLiteral("already started");
        return false;
    }
    if (!m_ring) {
        // The largest width and height are taken separately so that every offered format fits:
        // 1920x1080 and 1080x1920 give slots for 1920x1920. If creation fails, m_ring stays empty
        // and the next consumer tries again.
        int maxWidth = 0;
        int maxHeight = 0;
        for (const StreamFormat& f : m_source.formats()) {
            maxWidth = std::max(maxWidth, f.width);
            maxHeight = std::max(maxHeight, f.height);
        }
        m_ring = FrameRing::create(kRingSlots, maxWidth, maxHeight, error);
        if (!m_ring)
            return false;
        m_slotSequence.assign(kRingSlots, 0);
    }
    channel->send({{QStringLiteral("type"), QStringLiteral("ring")},
                   {QStringLiteral("slot_size"), double(m_ring->slotSize())}},
                  m_ring->fds());
    // Added after the ring message and under the same lock, so no frame notice can come before the
    // descriptors. The size 0x0 matches no frame, which makes announce() send a format message
    // first.
    m_consumers.push_back({channel, 0, 0});
    return true;
}

void CameraExtensionStream::releaseFrame(const Channel* channel, int slot, std::uint64_t sequence)
{
    std::lock_guard lock(m_mutex);
    // A release must name the frame the slot holds now. If slot 2 went from frame 2 to frame 10, a
    // late release of frame 2 must not clear the bit that stands for frame 10.
    if (slot < 0 || slot >= int(m_slotSequence.size()) || m_slotSequence[std::size_t(slot)] != sequence)
        return;
    for (Consumer& consumer : m_consumers)
        if (consumer.channel.get() == channel)
            consumer.held &= ~(1u << slot);
}

bool CameraExtensionStream::removeConsumer(const Channel* channel)
{
    std::lock_guard lock(m_mutex);
    const auto before = m_consumers.size();
    // The consumer's held bits go with it, so slots it did not return become free unless another
    // consumer holds them.
    m_consumers.erase(std::remove_if(m_consumers.begin(), m_consumers.end(),
                                     [&](const Consumer& c) { return c.channel.get() == channel; }),
                      m_consumers.end());
    return before > 0 && m_consumers.empty();
}

int CameraExtensionStream::freeSlot() const
{
    if (m_consumers.empty() || !m_ring)
        return -1;
    // Consumers that still hold many frames are behind: they miss this one.
    unsigned held = m_writingSlot >= 0 ? 1u << m_writingSlot : 0u;
    // Bits of closed or lagging consumers still count as held, but such consumers alone do not
    // justify writing a frame. With slots 0 and 1 held by one consumer and 1 and 2 by another,
    // held is binary 111, and a search from slot 1 gives slot 3.
    bool anyReader = false;
    for (const Consumer& consumer : m_consumers) {
        held |= consumer.held;
        anyReader =
            anyReader || (consumer.channel->isOpen() && std::popcount(consumer.held) < kMaximumHeldSlots);
    }
    if (!anyReader)
        return -1;
    for (int i = 0; i < kRingSlots; ++i) {
        const int candidate = (m_nextSlot + i) % kRingSlots;
        if (!(held & (1u << candidate)))
            return candidate;
    }
    return -1; // every slot is still being read: this frame is dropped for everyone
}

void CameraExtensionStream::send(const QImage& frame, quint32 discontinuity, quint64 hostTimeNs)
{
    std::shared_ptr<LoopbackOutput> loopback;
    {
        std::lock_guard lock(m_mutex);
        loopback = m_loopback;
        const int slot = freeSlot();
        if (slot >= 0) {
            // The number is used up even if the write fails, so consumers may see a gap in the
            // sequence.
            const std::uint64_t sequence = m_sequence++;
            if (m_ring->write(frame, sequence, hostTimeNs, discontinuity, slot) < 0)
                log.error(QStringLiteral("frame of %1x%2 does not fit the ring; dropped")
                              .arg(frame.width())
                              .arg(frame.height()));
            else
                announce(slot, sequence, frame.size(), discontinuity, hostTimeNs);
        }
    }
    // Outside the lock: consumers hand slots back meanwhile.
    if (loopback)
        loopback->write(frame);
}

std::optional<CameraExtensionStream::FrameTarget> CameraExtensionStream::beginFrame(QSize size)
{
    std::lock_guard lock(m_mutex);
    if (m_writingSlot >= 0)
        return std::nullopt;
    const int slot = freeSlot();
    if (slot < 0)
        return std::nullopt;
    QImage image = m_ring->beginWrite(slot, size.width(), size.height());
    if (image.isNull())
        return std::nullopt;
    // Reserved only once the image is valid, so a refused size leaves nothing to abandon. Until
    // commit or abandon, freeSlot() counts this slot as held.
    m_writingSlot = slot;
    return FrameTarget{slot, std::move(image)};
}

void CameraExtensionStream::commitFrame(FrameTarget& target, quint32 discontinuity, quint64 hostTimeNs)
{
    std::shared_ptr<LoopbackOutput> loopback;
    // The slot's pixels: only this thread writes slots, so they stay as drawn until its next frame.
    const QImage image = target.image;
    {
        std::lock_guard lock(m_mutex);
        // A target already committed or abandoned was reset to slot -1 and is ignored here, for
        // the loopback device too.
        if (target.slot < 0 || target.slot != m_writingSlot)
            return;
        m_writingSlot = -1;
        loopback = m_loopback;
        const QSize size = image.size();
        const std::uint64_t sequence = m_sequence++;
        m_ring->commitWrite(target.slot, size.width(), size.height(), sequence, hostTimeNs, discontinuity);
        announce(target.slot, sequence, size, discontinuity, hostTimeNs);
        target = {};
    }
    if (loopback)
        loopback->write(image);
}

void CameraExtensionStream::abandonFrame(FrameTarget& target)
{
    std::lock_guard lock(m_mutex);
    if (target.slot >= 0 && target.slot == m_writingSlot)
        m_writingSlot = -1;
    target = {};
}

void CameraExtensionStream::announce(int slot, std::uint64_t sequence, QSize size, quint32 discontinuity,
                                     quint64 hostTimeNs)
{
    // The next search starts behind this slot, so slots are used in turn: after slot 7 comes slot
    // 0.
    m_nextSlot = (slot + 1) % kRingSlots;
    m_slotSequence[std::size_t(slot)] = sequence;
    const int stride = size.width() * 4;
    for (Consumer& consumer : m_consumers) {
        // A skipped consumer gets no held bit, because it hears nothing of the slot and would not
        // release it.
        if (!consumer.channel->isOpen() || consumer.channel->pendingBytes() > kMaximumBacklog ||
            std::popcount(consumer.held) >= kMaximumHeldSlots)
            continue;
        consumer.held |= 1u << slot;
        if (consumer.width != size.width() || consumer.height != size.height()) {
            consumer.width = size.width();
            consumer.height = size.height();
            consumer.channel->send({{QStringLiteral("type"), QStringLiteral("format")},
                                    {QStringLiteral("width"), size.width()},
                                    {QStringLiteral("height"), size.height()},
                                    {QStringLiteral("stride"), stride},
                                    {QStringLiteral("pixel_format"), double(kPixelFormat32BGRA)}});
        }
        // The time goes as a string because a JSON double is exact only up to 2^53, which in
        // nanoseconds is about 104 days.
        consumer.channel->send({{QStringLiteral("type"), QStringLiteral("frame")},
                                {QStringLiteral("slot"), slot},
                                {QStringLiteral("seq"), double(sequence)},
                                {QStringLiteral("pts_ns"), QString::number(hostTimeNs)},
                                {QStringLiteral("flags"), double(discontinuity)},
                                {QStringLiteral("width"), size.width()},
                                {QStringLiteral("height"), size.height()},
                                {QStringLiteral("stride"), stride}});
    }
}

} // namespace platform
