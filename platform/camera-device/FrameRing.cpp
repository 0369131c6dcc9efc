#include "FrameRing.h"

#include "CameraProperties.h"

#include <QString>
#include <cstring>

namespace platform {

namespace {

constexpr std::size_t kPage = 4096;

std::uint64_t loadSequence(const FrameSlotHeader* h)
{
    return __atomic_load_n(&h->sequence, __ATOMIC_ACQUIRE);
}

} // namespace

std::size_t frameSlotSize(int width, int height)
{
    const std::size_t bytes = sizeof(FrameSlotHeader) + std::size_t(width) * std::size_t(height) * 4;
    return (bytes + kPage - 1) / kPage * kPage;
}

std::optional<FrameRing> FrameRing::create(int slotCount, int maxWidth, int maxHeight, QString* error)
{
    FrameRing ring;
    ring.m_slotSize = frameSlotSize(maxWidth, maxHeight);
    for (int i = 0; i < slotCount; ++i) {
        auto buffer = SealedBuffer::create("kestrelon-frame", ring.m_slotSize, error);
        if (!buffer)
            return std::nullopt;
        ring.m_slots.push_back(std::move(*buffer));
    }
    return ring;
}

int FrameRing::write(const QImage& source, std::uint64_t sequence, std::uint64_t ptsNs, std::uint32_t flags,
                     int slotIndex)
{
    const QImage image = source.format() == QImage::Format_ARGB32_Premultiplied ||
                                 source.format() == QImage::Format_ARGB32 ||
                                 source.format() == QImage::Format_RGB32
                             ? source
                             : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const std::size_t rowBytes = std::size_t(image.width()) * 4;
    if (image.isNull() || sizeof(FrameSlotHeader) + rowBytes * std::size_t(image.height()) > m_slotSize)
        return -1;
    if (slotIndex >= int(m_slots.size()))
        return -1;
    const int index = slotIndex >= 0 ? slotIndex : m_next;
    m_next = (index + 1) % int(m_slots.size());
    SealedBuffer& slot = m_slots[std::size_t(index)];
    auto* h = reinterpret_cast<FrameSlotHeader*>(slot.data());
    __atomic_store_n(&h->sequence, 0, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    unsigned char* pixels = slot.data() + sizeof(FrameSlotHeader);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(pixels + rowBytes * std::size_t(y), image.constScanLine(y), rowBytes);
    h->magic = kFrameSlotMagic;
    h->version = 1;
    h->ptsNs = ptsNs;
    h->flags = flags;
    h->width = std::uint32_t(image.width());
    h->height = std::uint32_t(image.height());
    h->stride = std::uint32_t(rowBytes);
    h->format = kPixelFormat32BGRA;
    __atomic_store_n(&h->sequence, sequence + 1, __ATOMIC_RELEASE);
    return index;
}

std::vector<int> FrameRing::fds() const
{
    std::vector<int> fds;
    for (const auto& slot : m_slots)
        fds.push_back(slot.fd());
    return fds;
}

std::optional<QImage> readFrameSlot(const SealedBuffer& slot, std::uint64_t sequence, int width, int height,
                                    int stride)
{
    if (width <= 0 || height <= 0 || width > kMaximumFrameDimension || height > kMaximumFrameDimension ||
        stride < width * 4 ||
        sizeof(FrameSlotHeader) + std::size_t(stride) * std::size_t(height) > slot.size())
        return std::nullopt;
    const auto* h = reinterpret_cast<const FrameSlotHeader*>(slot.data());
    if (loadSequence(h) != sequence + 1)
        return std::nullopt;
    if (h->magic != kFrameSlotMagic || int(h->width) != width || int(h->height) != height ||
        int(h->stride) != stride || h->format != kPixelFormat32BGRA)
        return std::nullopt;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    const unsigned char* pixels = slot.data() + sizeof(FrameSlotHeader);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), pixels + std::size_t(stride) * std::size_t(y), std::size_t(width) * 4);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (loadSequence(h) != sequence + 1)
        return std::nullopt; // overwritten while copying
    return image;
}

} // namespace platform
