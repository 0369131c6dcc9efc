#pragma once

#include "ipc/SealedBuffer.h"

#include <QImage>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// Layout of one slot of the frame ring: a 64-byte header, then the pixels (32BGRA rows of
// `stride` bytes). `sequence` is a sequence lock: 0 while the host writes the slot, then the
// frame's sequence number + 1, so a reader can tell a torn copy from a whole one.
struct FrameSlotHeader
{
    std::uint32_t magic;   // kFrameSlotMagic
    std::uint32_t version; // 1
    std::uint64_t sequence;
    std::uint64_t ptsNs;
    std::uint32_t flags;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;
    std::uint32_t format; // kPixelFormat32BGRA
    std::uint32_t reserved[5];
};
static_assert(sizeof(FrameSlotHeader) == 64);

constexpr std::uint32_t kFrameSlotMagic = 0x4b564346; // 'KVCF'
constexpr std::uint32_t kFrameDiscontinuitySampleDropped = 0x40;
constexpr int kMaximumFrameDimension = 4096;

// Bytes a slot needs for frames up to width × height.
std::size_t frameSlotSize(int width, int height);

// The host's ring: a few sealed memfd slots written round-robin.
class FrameRing
{
public:
    static std::optional<FrameRing> create(int slotCount, int maxWidth, int maxHeight,
                                           QString* error = nullptr);
    FrameRing() = default;

    // Copies image (converted to 32BGRA when needed) into slot slotIndex, or the one after the
    // last written when it is -1; the slot index, or -1 when the image does not fit.
    int write(const QImage& image, std::uint64_t sequence, std::uint64_t ptsNs, std::uint32_t flags,
              int slotIndex = -1);
    // Writing a frame in place, without a copy: beginWrite marks slot slotIndex as being written
    // and returns its pixels as a width x height picture (32BGRA premultiplied, rows of width * 4
    // bytes) to draw into; null when the size does not fit. commitWrite publishes it.
    QImage beginWrite(int slotIndex, int width, int height);
    void commitWrite(int slotIndex, int width, int height, std::uint64_t sequence, std::uint64_t ptsNs,
                     std::uint32_t flags);
    std::vector<int> fds() const;
    std::size_t slotSize() const { return m_slotSize; }

private:
    std::vector<SealedBuffer> m_slots;
    std::size_t m_slotSize = 0;
    int m_next = 0;
};

// Reads one slot on the consumer side; nullopt when the slot was overwritten meanwhile or its
// header disagrees with what was announced.
std::optional<QImage> readFrameSlot(const SealedBuffer& slot, std::uint64_t sequence, int width, int height,
                                    int stride);

} // namespace platform
