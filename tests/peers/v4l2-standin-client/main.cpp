// Plays another program on a stand-in v4l2loopback node (platform/camera-device/V4l2StandIn), for
// benchmarks and tests that need it in a process of its own:
//   v4l2-standin-client NODE read [--unseen] [--restart]
//       streams from it (REQBUFS and VIDIOC_STREAMON on the capture side, retried until a writer
//       has made it ready)
//   v4l2-standin-client NODE hold [--unseen]   keeps it open without streaming
// --unseen: a program whose open files no other process can look at (sandboxed, not dumpable).
// --restart: as a browser engine's capture does, stops and starts its stream again after 1 s
//       without a new frame (prints "restarted"), and gives up when that start fails (prints
//       "gave up: ..." and exits with status 2).
// Prints "ready" once it reads or holds the node, and keeps it until it is ended.
#include "StandInLoopback.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

qint64 framesWritten(const QString& node)
{
    return QFileInfo(node + QStringLiteral("/frames")).size();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
    const QString node = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    const bool read = std::strcmp(argv[2], "read") == 0;
    bool unseen = false;
    bool restart = false;
    for (int i = 3; i < argc; ++i) {
        unseen = unseen || std::strcmp(argv[i], "--unseen") == 0;
        restart = restart || std::strcmp(argv[i], "--restart") == 0;
    }
    const platform::V4l2StandIn devices(QFileInfo(node).absolutePath());
    int error = 0;
    auto device = unseen ? devices.openUnseen(node, &error) : devices.open(node, &error);
    if (!device) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(error));
        return 1;
    }
    for (int attempt = 0; read; ++attempt) {
        if (StandInLoopback::startReading(*device) == 0)
            break;
        if (attempt == 100) {
            std::fprintf(stderr, "%s never became ready to read\n", argv[1]);
            return 1;
        }
        ::usleep(100'000);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!restart)
        for (;;)
            ::pause();
    qint64 seen = framesWritten(node);
    QElapsedTimer silent;
    silent.start();
    for (;;) {
        ::usleep(20'000);
        if (const qint64 now = framesWritten(node); now != seen) {
            seen = now;
            silent.restart();
            continue;
        }
        if (silent.elapsed() < 1000)
            continue;
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        device->ioctl(VIDIOC_STREAMOFF, &type);
        if (const int result = device->ioctl(VIDIOC_STREAMON, &type); result != 0) {
            std::printf("gave up: %s\n", std::strerror(-result));
            std::fflush(stdout);
            return 2;
        }
        std::printf("restarted\n");
        std::fflush(stdout);
        silent.restart();
    }
}
