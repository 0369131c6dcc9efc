// CPU time of one physical-camera frame through the capture session, from the frame the camera
// hands over to the 32BGRA picture at the stream's size: frames shaped as real webcams send them
// (YUYV and MJPEG at 720p and 1080p, a 4:3 one, a larger one scaled down; the picture with sensor
// noise, JPEG quality 90), each in the format the session picks where the camera offers it.
// Prints the median per frame and that as a multiple of one 1080p frame copy measured in the same
// run. Runs on the CPUs the caller allows (e.g. taskset -c 3).
//
//   bench-camera-capture [frames]
#include "imageops/ImageOps.h"
#include "media/CameraCaptureSession.h"
#include "media/FedCamera.h"
#include "media/SyntheticCamera.h"

#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <vector>

namespace {

using F = QVideoFrameFormat;

double processCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A camera's picture carries sensor noise, which is what makes its JPEG frames costly to decode.
QImage noisy(QImage picture, quint32 seed)
{
    picture = picture.convertToFormat(QImage::Format_RGB32);
    quint32 state = seed * 2654435761u + 1;
    for (int y = 0; y < picture.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            const int n = int(state >> 28) - 8; // -8 ... 7
            auto add = [n](int c) { return std::clamp(c + n, 0, 255); };
            row[x] = qRgb(add(qRed(row[x])), add(qGreen(row[x])), add(qBlue(row[x])));
        }
    }
    return picture;
}

struct Case
{
    const char* name;
    QSize frame;
    F::PixelFormat pixelFormat;
    QSize output;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(1, atoi(argv[1])) : 120;

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::printf("bench-camera-capture: %d frames per case, median, on %d CPU(s)\n", frames,
                CPU_COUNT(&allowed));

    const QImage picture1080 = platform::SyntheticCamera::picture(QSize(1920, 1080), 3);
    QImage copyTarget(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> copies;
    for (int i = 0; i < 200; ++i) {
        const double t0 = processCpuMs();
        platform::ImageOps::copy(platform::ConstImageView::of(picture1080),
                                 platform::ImageView::of(copyTarget));
        copies.push_back(processCpuMs() - t0);
    }
    const double copyMs = median(copies);
    std::printf("reference: one 1080p frame copy %.3f ms\n\n", copyMs);

    const Case cases[] = {
        {"720p YUYV for 720p", QSize(1280, 720), F::Format_YUYV, QSize(1280, 720)},
        {"720p MJPEG for 720p", QSize(1280, 720), F::Format_Jpeg, QSize(1280, 720)},
        {"1080p YUYV for 1080p", QSize(1920, 1080), F::Format_YUYV, QSize(1920, 1080)},
        {"1080p MJPEG for 1080p", QSize(1920, 1080), F::Format_Jpeg, QSize(1920, 1080)},
        {"640x480 YUYV for 720p (4:3, cut and enlarged)", QSize(640, 480), F::Format_YUYV, QSize(1280, 720)},
        {"1080p MJPEG for 720p (scaled down)", QSize(1920, 1080), F::Format_Jpeg, QSize(1280, 720)},
    };
    for (const Case& c : cases) {
        auto camera = std::make_shared<platform::FedCamera::State>();
        camera->formats = {{c.pixelFormat, c.frame, 5, 30}};
        int delivered = 0;
        auto session = platform::CameraCaptureSession::open(std::make_unique<platform::FedCamera>(camera),
                                                            c.output, 30.0, [&](const QImage& image) {
                                                                if (image.size() == c.output)
                                                                    ++delivered;
                                                            });
        if (!session) {
            std::fprintf(stderr, "cannot open the session\n");
            return 1;
        }
        session->startRunning();
        // Every camera frame is new memory (a frame keeps its converted picture), so each is
        // made afresh from one of a few captured ones, outside the measured time.
        std::vector<QByteArray> captured;
        QVideoFrameFormat format;
        for (int i = 0; i < 4; ++i) {
            QVideoFrame frame = platform::FedCamera::frame(
                noisy(platform::SyntheticCamera::picture(c.frame, quint64(i) * 7), quint32(i)),
                c.pixelFormat);
            format = frame.surfaceFormat();
            frame.map(QVideoFrame::ReadOnly);
            captured.emplace_back(reinterpret_cast<const char*>(frame.bits(0)), frame.mappedBytes(0));
            frame.unmap();
        }
        std::vector<double> times;
        const int warmUp = 5;
        for (int i = 0; i < frames + warmUp; ++i) {
            QVideoFrame frame(format);
            frame.map(QVideoFrame::WriteOnly);
            const QByteArray& bytes = captured[std::size_t(i) % captured.size()];
            std::memcpy(frame.bits(0), bytes.constData(),
                        std::size_t(std::min<qsizetype>(bytes.size(), frame.mappedBytes(0))));
            frame.unmap();
            const double t0 = processCpuMs();
            platform::FedCamera::feed(*camera, frame);
            const double t1 = processCpuMs();
            if (i >= warmUp)
                times.push_back(t1 - t0);
        }
        session.reset();
        if (delivered != frames + warmUp) {
            std::fprintf(stderr, "%s: %d of %d frames came through\n", c.name, delivered, frames + warmUp);
            return 1;
        }
        const double ms = median(times);
        std::printf("  %-48s %7.2f ms CPU per frame (%5.1f x frame copy; %.0f%% of a core at 30 fps)\n",
                    c.name, ms, ms / copyMs, ms * 30 / 10);
    }
    return 0;
}
