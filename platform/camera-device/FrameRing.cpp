/*
 * Stores video frames in shared memory slots and reads them back without locks between writer and
 * reader. Each slot is a header followed by the pixels, and the sequence field in the header says
 * whether the contents are complete. A writer sets it to 0, fills the slot and then stores the
 * frame number plus one, either in one go with write() or split over beginWrite() and
 * commitWrite(). readFrameSlot() checks that number before and after copying. The ring does not
 * know which slots are being read, so the caller must pick a free one.
 */
#include "FrameRing.h"

#include "CameraProperties.h"

#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform {

namespace {

constexpr std::size_t kPage = 4096;

// The acquire load pairs with the writer's release store: a reader that sees a frame's number also
// sees the header and pixels stored before it.
std::uint64_t loadSequence(const FrameSlotHeader* h)
{
    return __atomic_load_n(&h->sequence, __ATOMIC_ACQUIRE);
}

// A frame row into shared memory. Nothing here reads the slot again, so on x86-64 the stores bypass
// the cache: no line is fetched only to be overwritten, and the frame does not evict the picture
// of the next tick. The caller fences before it publishes the slot.
void copyRowToSlot(unsigned char* dst, const unsigned char* src, std::size_t bytes)
{
#if defined(__x86_64__)
    // Streaming stores need a 16-byte aligned target, so the bytes before the boundary are copied
    // normally: an address ending 8 past a boundary gives a head of 8, an aligned one gives 0. The
    // source may be unaligned, hence the loadu calls.
    const std::size_t head = std::min(bytes, (16 - reinterpret_cast<std::uintptr_t>(dst) % 16) % 16);
    std::memcpy(dst, src, head);
    std::size_t i = head;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    }
    // What the 64-byte loop leaves over: an aligned row of 1366 pixels has 5464 bytes, of which
    // 5440 go in blocks of 64, 16 go here and the last 8 go through memcpy.
    for (; i + 16 <= bytes; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    std::memcpy(dst + i, src + i, bytes - i);
#else
    std::memcpy(dst, src, bytes);
#endif
}

} // namespace

// Rounds up to whole pages. The pixels of 1920x1080 fill exactly 2025 pages, so a header of up to
// one page makes it 2026, or 8298496 bytes.
std::size_t frameSlotSize(int width, int height)
{
    const std::size_t bytes = sizeof(FrameSlotHeader) + std::size_t(width) * std::size_t(height) * 4;
    return (bytes + kPage - 1) / kPage * kPage;
}

// All or nothing: if one buffer fails, the slots made so far are destroyed with the local ring.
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

// Returns the slot used, or -1 if the frame is null, too large or the index is past the end. A
// negative slotIndex takes the ring's own next slot.
int FrameRing::write(const QImage& source, std::uint64_t sequence, std::uint64_t ptsNs, std::uint32_t flags,
                     int slotIndex)
{
    const QImage image = source.format() == QImage::Format_ARGB32_Premultiplied ||
                                 source.format() == QImage::Format_ARGB32 ||
                                 source.format() == QImage::Format_RGB32
                             ? source
                             : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const std::size_t rowBytes = std::size_t(image.width()) * 4;
    // Tested before the header is touched, so a refused frame leaves the slot and m_next as they
    // were.
    if (image.isNull() || sizeof(FrameSlotHeader) + rowBytes * std::size_t(image.height()) > m_slotSize)
        return -1;
    if (slotIndex >= int(m_slots.size()))
        return -1;
    const int index = slotIndex >= 0 ? slotIndex : m_next;
    m_next = (index + 1) % int(m_slots.size());
    SealedBuffer& slot = m_slots[std::size_t(index)];
    auto* h = reinterpret_cast<FrameSlotHeader*>(slot.data());
    // 0 marks the slot as unfinished, because a reader looks for the frame number plus one. The
    // fence keeps the pixel stores below from becoming visible ahead of this mark.
    __atomic_store_n(&h->sequence, 0, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    unsigned char* pixels = slot.data() + sizeof(FrameSlotHeader);
    for (int y = 0; y < image.height(); ++y)
        copyRowToSlot(pixels + rowBytes * std::size_t(y), image.constScanLine(y), rowBytes);
#if defined(__x86_64__)
    // The streaming stores are weakly ordered: all of them land before the slot is published.
    _mm_sfence();
#endif
    h->magic = kFrameSlotMagic;
    h->version = 1;
    h->ptsNs = ptsNs;
    h->flags = flags;
    h->width = std::uint32_t(image.width());
    h->height = std::uint32_t(image.height());
    h->stride = std::uint32_t(rowBytes);
    h->format = kPixelFormat32BGRA;
    // Must come last, since this store publishes the slot. Adding one keeps frame 0 apart from the
    // unfinished mark: it is stored as 1.
    __atomic_store_n(&h->sequence, sequence + 1, __ATOMIC_RELEASE);
    return index;
}

// The returned image draws directly into the slot and does not own the memory, so the ring must
// outlive it. Draw while no other copy of the QImage exists: a shared one detaches on writing, and
// the drawing would miss the slot. A null image means the slot was not touched.
QImage FrameRing::beginWrite(int slotIndex, int width, int height)
{
    const std::size_t rowBytes = std::size_t(width) * 4;
    if (slotIndex < 0 || slotIndex >= int(m_slots.size()) || width <= 0 || height <= 0 ||
        width > kMaximumFrameDimension || height > kMaximumFrameDimension ||
        sizeof(FrameSlotHeader) + rowBytes * std::size_t(height) > m_slotSize)
        return {};
    SealedBuffer& slot = m_slots[std::size_t(slotIndex)];
    auto* h = reinterpret_cast<FrameSlotHeader*>(slot.data());
    __atomic_store_n(&h->sequence, 0, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return QImage(slot.data() + sizeof(FrameSlotHeader), width, height, qsizetype(rowBytes),
                  QImage::Format_ARGB32_Premultiplied);
}

// Publishes pixels already drawn in place, so width and height must be those given to
// beginWrite(). Without this call the sequence stays 0 and readers refuse the slot.
void FrameRing::commitWrite(int slotIndex, int width, int height, std::uint64_t sequence, std::uint64_t ptsNs,
                            std::uint32_t flags)
{
    if (slotIndex < 0 || slotIndex >= int(m_slots.size()))
        return;
    m_next = (slotIndex + 1) % int(m_slots.size());
    auto* h = reinterpret_cast<FrameSlotHeader*>(m_slots[std::size_t(slotIndex)].data());
    h->magic = kFrameSlotMagic;
    h->version = 1;
    h->ptsNs = ptsNs;
    h->flags = flags;
    h->width = std::uint32_t(width);
    h->height = std::uint32_t(height);
    h->stride = std::uint32_t(width) * 4;
    h->format = kPixelFormat32BGRA;
    __atomic_store_n(&h->sequence, sequence + 1, __ATOMIC_RELEASE);
}

// In slot order, so the position of a descriptor matches the slot number in a frame notice.
std::vector<int> FrameRing::fds() const
{
    std::vector<int> fds;
    for (const auto& slot : m_slots)
        fds.push_back(slot.fd());
    return fds;
}

// Returns a copy with its own memory, so the slot can be handed back afterwards.
std::optional<QImage> readFrameSlot(const SealedBuffer& slot, std::uint64_t sequence, int width, int height,
                                    int stride)
{
    // The size is checked against the buffer before anything is read from it. A stride wider than
    // the row is accepted, and the padding is not copied.
    if (width <= 0 || height <= 0 || width > kMaximumFrameDimension || height > kMaximumFrameDimension ||
        stride < width * 4 ||
        sizeof(FrameSlotHeader) + std::size_t(stride) * std::size_t(height) > slot.size())
        return std::nullopt;
    const auto* h = reinterpret_cast<const FrameSlotHeader*>(slot.data());
    // Frame 41 is present only while the header says 42; 0 or another number means the slot is
    // being written or holds a different frame.
    if (loadSequence(h) != sequence + 1)
        return std::nullopt;
    if (h->magic != kFrameSlotMagic || int(h->width) != width || int(h->height) != height ||
        int(h->stride) != stride || h->format != kPixelFormat32BGRA)
        return std::nullopt;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    const unsigned char* pixels = slot.data() + sizeof(FrameSlotHeader);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), pixels + std::size_t(stride) * std::size_t(y), std::size_t(width) * 4);
    // Keeps the pixel reads above from moving past the second check, which would otherwise miss a
    // write that began during the copy.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (loadSequence(h) != sequence + 1)
        return std::nullopt; // overwritten while copying
    return image;
}

} // namespace platform
