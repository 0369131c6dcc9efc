#include "LoopbackOutput.h"

#include "core/Logger.h"

#include <QDir>
#include <QFile>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {
const Logger log(QStringLiteral("com.kestrelon.app"), QStringLiteral("LoopbackOutput"));
}

namespace {

// The first /dev/video* node of the v4l2loopback driver that opens with flags.
std::optional<std::pair<UniqueFd, QString>> openFirstLoopback(int flags)
{
    const QStringList nodes =
        QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System, QDir::Name);
    for (const QString& node : nodes) {
        const QString path = QStringLiteral("/dev/") + node;
        UniqueFd fd(::open(QFile::encodeName(path).constData(), flags | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isValid())
            continue;
        v4l2_capability cap{};
        if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0)
            continue;
        if (std::strncmp(reinterpret_cast<const char*>(cap.driver), "v4l2 loopback", sizeof(cap.driver)) != 0)
            continue;
        return std::make_pair(std::move(fd), path);
    }
    return std::nullopt;
}

} // namespace

std::unique_ptr<LoopbackOutput> LoopbackOutput::openFirst()
{
    auto found = openFirstLoopback(O_WRONLY);
    if (!found)
        return nullptr;
    return std::unique_ptr<LoopbackOutput>(new LoopbackOutput(std::move(found->first), found->second));
}

std::optional<QString> LoopbackOutput::findDevicePath()
{
    auto found = openFirstLoopback(O_RDONLY);
    return found ? std::optional<QString>(found->second) : std::nullopt;
}

bool LoopbackOutput::configure(int width, int height)
{
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = __u32(width);
    fmt.fmt.pix.height = __u32(height);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_ABGR32; // bytes B, G, R, A
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.bytesperline = __u32(width * 4);
    fmt.fmt.pix.sizeimage = __u32(width * height * 4);
    if (::ioctl(m_fd.get(), VIDIOC_S_FMT, &fmt) != 0)
        return false;
    m_width = width;
    m_height = height;
    return true;
}

void LoopbackOutput::write(const QImage& frame)
{
    if (m_failed || frame.isNull())
        return;
    if ((frame.width() != m_width || frame.height() != m_height) &&
        !configure(frame.width(), frame.height())) {
        m_failed = true;
        log.error(QStringLiteral("%1 refused %2x%3 BGRA; not writing to it")
                      .arg(m_path)
                      .arg(frame.width())
                      .arg(frame.height()));
        return;
    }
    const QImage image = frame.format() == QImage::Format_ARGB32_Premultiplied
                             ? frame
                             : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const std::size_t rowBytes = std::size_t(image.width()) * 4;
    QByteArray packed;
    const unsigned char* data = image.constBits();
    if (std::size_t(image.bytesPerLine()) != rowBytes) {
        packed.resize(qsizetype(rowBytes * std::size_t(image.height())));
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(packed.data() + rowBytes * std::size_t(y), image.constScanLine(y), rowBytes);
        data = reinterpret_cast<const unsigned char*>(packed.constData());
    }
    // Non-blocking: a reader that is not keeping up loses this frame.
    if (::write(m_fd.get(), data, rowBytes * std::size_t(image.height())) < 0 && errno != EAGAIN) {
        m_failed = true;
        log.error(QStringLiteral("writing to %1 failed: %2")
                      .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
    }
}

} // namespace platform
