// Plays another program on a stand-in v4l2loopback node (platform/camera-device/V4l2StandIn), for
// benchmarks and tests that need it in a process of its own:
//   v4l2-standin-client NODE read [--unseen]   streams from it (VIDIOC_STREAMON on the capture side,
//                                              retried until a writer has made it ready)
//   v4l2-standin-client NODE hold [--unseen]   keeps it open without streaming
// --unseen: a program whose open files no other process can look at (sandboxed, not dumpable).
// Prints "ready" once it reads or holds the node, and keeps it until it is ended.
#include "camera-device/V4l2StandIn.h"

#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
    const QString node = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    const bool read = std::strcmp(argv[2], "read") == 0;
    const bool unseen = argc > 3 && std::strcmp(argv[3], "--unseen") == 0;
    const platform::V4l2StandIn devices(QFileInfo(node).absolutePath());
    int error = 0;
    auto device = unseen ? devices.openUnseen(node, &error) : devices.open(node, &error);
    if (!device) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(error));
        return 1;
    }
    for (int attempt = 0; read; ++attempt) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (device->ioctl(VIDIOC_STREAMON, &type) == 0)
            break;
        if (attempt == 100) {
            std::fprintf(stderr, "%s never became ready to read\n", argv[1]);
            return 1;
        }
        ::usleep(100'000);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
