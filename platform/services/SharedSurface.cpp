/*
 * Presents a shared buffer as an image with four bytes per pixel. create() makes a writable
 * surface, while adopt() makes a read-only one from a received descriptor after checking its
 * geometry. describe() gives the size, stride and format under the keys that fetchSurface() reads;
 * the descriptor itself is not part of it.
 */
#include "SharedSurface.h"

#include <sys/stat.h>

namespace platform {

namespace {

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

bool validDimensions(int width, int height, QString* error)
{
    if (width <= 0 || height <= 0 || width > SharedSurface::kMaximumDimension
        || height > SharedSurface::kMaximumDimension)
        return fail(error, QStringLiteral("surface size %1x%2 out of range").arg(width).arg(height));
    return true;
}

} // namespace

SharedSurface::SharedSurface(SealedBuffer buffer, int width, int height, qsizetype stride, bool writable)
    : m_buffer(std::move(buffer)), m_width(width), m_height(height), m_stride(stride), m_writable(writable)
{
}

std::optional<SharedSurface> SharedSurface::create(int width, int height, QString* error)
{
    if (!validDimensions(width, height, error))
        return std::nullopt;
    // Widened before multiplying, so the size is not computed in int: 640x480 gives a stride of
    // 2560 and 1228800 bytes.
    const qsizetype stride = qsizetype(width) * 4;
    auto buffer = SealedBuffer::create("kestrelon-surface", std::size_t(stride) * std::size_t(height), error);
    if (!buffer)
        return std::nullopt;
    return SharedSurface(std::move(*buffer), width, height, stride, true);
}

// For width 640 the stride may run from 2560 to 6656 and must be a multiple of 4, as QImage needs
// 32-bit aligned rows.
std::optional<SharedSurface> SharedSurface::adopt(UniqueFd fd, int width, int height, qsizetype stride,
                                                  QString* error)
{
    if (!validDimensions(width, height, error))
        return std::nullopt;
    // Rows start on pixel boundaries and may be padded by at most one page.
    if (stride < qsizetype(width) * 4 || stride > qsizetype(width) * 4 + 4096 || stride % 4 != 0) {
        fail(error, QStringLiteral("surface stride %1 does not fit width %2").arg(stride).arg(width));
        return std::nullopt;
    }
    auto buffer = SealedBuffer::adopt(std::move(fd), std::size_t(stride) * std::size_t(height), error);
    if (!buffer)
        return std::nullopt;
    return SharedSurface(std::move(*buffer), width, height, stride, false);
}

// Descriptors of one underlying file share its inode number, so surfaces over the same buffer give
// the same value; 0 means fstat failed.
ino_t SharedSurface::identity() const
{
    struct stat st{};
    if (::fstat(m_buffer.fd(), &st) != 0)
        return 0;
    return st.st_ino;
}

// The image points into the buffer without a copy, so the surface must outlive it.
QImage SharedSurface::image() const
{
    return QImage(constBits(), m_width, m_height, m_stride, QImage::Format_ARGB32_Premultiplied);
}

QImage SharedSurface::writableImage()
{
    if (!m_writable)
        return {};
    return QImage(m_buffer.data(), m_width, m_height, m_stride, QImage::Format_ARGB32_Premultiplied);
}

QJsonObject SharedSurface::describe() const
{
    // On a little-endian machine ARGB32 pixels lie in memory as B, G, R, A.
    return {{QStringLiteral("width"), m_width},
            {QStringLiteral("height"), m_height},
            {QStringLiteral("stride"), double(m_stride)},
            {QStringLiteral("format"), QStringLiteral("BGRA")}};
}

} // namespace platform
