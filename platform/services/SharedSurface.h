#pragma once

#include "ipc/SealedBuffer.h"

#include <QImage>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace platform {

// One shared 32-bit BGRA picture (premultiplied, B G R A in memory): a sealed memfd with its
// width, height and row stride. The capture service creates it writable and draws into it in
// place; a client adopts it read-only and reads it in place every frame, with no handshake.
class SharedSurface
{
public:
    static constexpr int kMaximumDimension = 8192;

    // A zero-filled surface for a service.
    static std::optional<SharedSurface> create(int width, int height, QString* error = nullptr);
    // A received surface, after checking the dimensions, the stride, the seals and that the
    // memory holds stride × height bytes; mapped read-only.
    static std::optional<SharedSurface> adopt(UniqueFd fd, int width, int height, qsizetype stride,
                                              QString* error = nullptr);

    int width() const { return m_width; }
    int height() const { return m_height; }
    qsizetype stride() const { return m_stride; }
    const uchar* constBits() const { return m_buffer.data(); }
    uchar* bits() { return m_writable ? m_buffer.data() : nullptr; } // null when read-only
    int fd() const { return m_buffer.fd(); }
    // Identifies the memory across processes (the memfd's inode).
    ino_t identity() const;
    // The pixels without a copy (Format_ARGB32_Premultiplied); valid while this surface lives.
    // Read-only: writing through it detaches into a private copy.
    QImage image() const;
    // A writable image over the pixels of a service's own surface; null when read-only.
    QImage writableImage();

    // The reply's description of the surface (the memfd travels beside it).
    QJsonObject describe() const;

private:
    SharedSurface(SealedBuffer buffer, int width, int height, qsizetype stride, bool writable);

    SealedBuffer m_buffer;
    int m_width = 0;
    int m_height = 0;
    qsizetype m_stride = 0;
    bool m_writable = false;
};

} // namespace platform
