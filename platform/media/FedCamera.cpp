/*
 * Plays the part of a capture device with frames supplied by the caller. The setters, start() and
 * stop() only record what the session asked for in the shared state, under its mutex. feed() reads
 * that state under the same mutex and passes a frame to the sink, so one gets through only while
 * the camera runs with a sink attached. frame() builds suitable frames from a picture.
 */
#include "FedCamera.h"

#include <QBuffer>
#include <QImage>
#include <QVideoSink>
#include <cstring>

namespace platform {

FedCamera::FedCamera(std::shared_ptr<State> state) : m_state(std::move(state))
{
    std::lock_guard lock(m_state->mutex);
    // Never counted down, so it tells how many cameras were made, not how many are alive.
    ++m_state->opened;
}

FedCamera::~FedCamera()
{
    // Waits for a feed() in progress. Afterwards the caller's handle is still valid, and feed() on
    // it returns false.
    std::lock_guard lock(m_state->mutex);
    m_state->running = false;
    m_state->sink = nullptr;
}

void FedCamera::setFormat(std::size_t index)
{
    std::lock_guard lock(m_state->mutex);
    m_state->chosen = index;
}

void FedCamera::setVideoSink(QVideoSink* sink)
{
    std::lock_guard lock(m_state->mutex);
    m_state->sink = sink;
}

void FedCamera::start()
{
    std::lock_guard lock(m_state->mutex);
    m_state->running = true;
}

void FedCamera::stop()
{
    std::lock_guard lock(m_state->mutex);
    m_state->running = false;
}

bool FedCamera::feed(State& state, const QVideoFrame& frame)
{
    // Held while delivering, so the session cannot go away under the frame.
    std::lock_guard lock(state.mutex);
    if (!state.running || !state.sink)
        return false;
    // The sink emits its signal inside this call, so a directly connected handler runs with the
    // mutex held. It must not call start(), stop() or a setter of this camera, since the mutex is
    // not recursive.
    state.sink->setVideoFrame(frame);
    return true;
}

namespace {

// BT.601 limited range, as webcams send it.
void yuv(QRgb c, int& y, int& u, int& v)
{
    const int r = qRed(c), g = qGreen(c), b = qBlue(c);
    // The weights are scaled by 256 and 128 rounds before the shift. White gives (220 * 255 + 128)
    // >> 8 = 219, plus 16 makes 235; black gives 16. Greys get 128 for both u and v.
    y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
    u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
    v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

} // namespace

QVideoFrame FedCamera::frame(const QImage& picture, QVideoFrameFormat::PixelFormat format)
{
    using F = QVideoFrameFormat;
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    if (format == F::Format_Jpeg) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        rgb.save(&buffer, "JPG", 90);
        QVideoFrame frame(QVideoFrameFormat(picture.size(), format));
        if (!frame.map(QVideoFrame::WriteOnly))
            return {};
        // The encoded size is known only after saving, while Qt fixed the buffer when the frame
        // was made. A picture that does not fit yields an invalid frame, not a cut one.
        if (frame.mappedBytes(0) < jpeg.size()) {
            frame.unmap();
            return {};
        }
        std::memcpy(frame.bits(0), jpeg.constData(), std::size_t(jpeg.size()));
        frame.unmap();
        return frame;
    }
    QVideoFrameFormat frameFormat(picture.size(), format);
    // Tells the reader of the frame which matrix and range yuv() used; with others the colours
    // would come back shifted.
    frameFormat.setColorSpace(QVideoFrameFormat::ColorSpace_BT601);
    frameFormat.setColorRange(QVideoFrameFormat::ColorRange_Video);
    QVideoFrame frame(frameFormat);
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    const int width = picture.width();
    for (int row = 0; row < picture.height(); ++row) {
        const QRgb* in = reinterpret_cast<const QRgb*>(rgb.constScanLine(row));
        // Rows may be padded, so each is found through bytesPerLine and not through the width.
        uchar* out = frame.bits(0) + qsizetype(row) * frame.bytesPerLine(0);
        if (format == F::Format_BGRA8888 || format == F::Format_BGRX8888) {
            std::memcpy(out, in, std::size_t(width) * 4); // B, G, R, A in memory
        } else if (format == F::Format_YUYV || format == F::Format_UYVY) {
            for (int x = 0; x + 1 < width; x += 2) {
                int y0, u0, v0, y1, u1, v1;
                yuv(in[x], y0, u0, v0);
                yuv(in[x + 1], y1, u1, v1);
                // Two neighbouring pixels share one u and one v, so theirs are averaged: 90 and
                // 128 give 109. Each pair fills four bytes, which puts the pair at x = 2 at offset
                // 4.
                const uchar u = uchar((u0 + u1) / 2), v = uchar((v0 + v1) / 2);
                uchar* p = out + x * 2;
                if (format == F::Format_YUYV) {
                    p[0] = uchar(y0), p[1] = u, p[2] = uchar(y1), p[3] = v;
                } else {
                    p[0] = u, p[1] = uchar(y0), p[2] = v, p[3] = uchar(y1);
                }
            }
        } else {
            frame.unmap();
            return {};
        }
    }
    frame.unmap();
    return frame;
}

} // namespace platform
