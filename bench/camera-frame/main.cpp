// CPU time of one composed tick of the virtual camera at 1080p, every thread of the process
// counted: the camera frame (720p, scaled to the output, or 1080p) with the background blurred
// behind the real segmenter at each preset, a picture-in-picture inset and ten typical widgets,
// then written into the frame ring. Prints the median of each stage and of the whole tick, and
// the tick as a multiple of one 1080p frame copy measured in the same run. Runs on the CPUs the
// caller allows (e.g. taskset -c 3). Beside them, the conversion of a 1080p frame to YUYV that
// the loopback device adds to each tick. With a background effect the widget layer goes over each row
// as the effect finishes it, so its time is mostly in "blur + blend"; "widgets" is then the rows
// the inset may cover. The blur reads the camera frame before the mask is asked for and builds the
// model input on the way, so that one read of the frame is in "blur + blend" and "segmentation" is
// the inference and the mask.
//
//   bench-camera-frame [ticks [picture.png]]   (the picture: the last 1080p tick, blur heavy)
//   bench-camera-frame --widgets-json          prints the ten widgets as a camera configuration
#include "CameraStream.h"
#include "TypicalWidgets.h"
#include "camera-device/FrameRing.h"
#include "camera-device/YuyvConversion.h"
#include "imageops/ImageOps.h"
#include "media/SyntheticCamera.h"
#include "vision/SelfieSegmenter.h"

#include <QGuiApplication>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>
#include <vector>

namespace {

using Stage = CameraStream::FrameStage;
constexpr size_t kStages = size_t(Stage::Count);
const char* const kStageNames[kStages] = {"copy in", "segmentation", "blur + blend",  "face circle",
                                          "inset",   "widgets",      "scale to 1080p"};

double processCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double wallMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long contextSwitches()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

std::unique_ptr<platform::PersonSegmenter> segmenter()
{
    // Every inference awaited, so that its CPU time lands in its own stage.
    platform::SelfieSegmenter::Options options;
    options.quality = platform::SegmentationQuality::Fast;
    return std::make_unique<platform::SelfieSegmenter>(options);
}

struct Result
{
    std::vector<double> stages[kStages];
    std::vector<double> ring;
    std::vector<double> total;
    std::vector<double> wall;
    long switches = 0;
};

Result run(CameraStream& stream, platform::FrameRing& ring, const QImage& camera, int ticks,
           QImage* last = nullptr)
{
    Result r;
    stream.latestCapturedBuffer = camera;
    CameraStream::StageTimes times{};
    stream.stageCpuMs = &times;
    const int warmUp = 10;
    long switchesBefore = 0;
    for (int i = 0; i < ticks + warmUp; ++i) {
        if (i == warmUp)
            switchesBefore = contextSwitches();
        times.fill(0);
        const double cpu0 = processCpuMs();
        const double wall0 = wallMs();
        // As the frame loop does it: composed in a slot of the ring, then published.
        const int slot = i % 4;
        QImage target = ring.beginWrite(slot, 1920, 1080);
        const QImage frame = stream.composeFrame(&target);
        const double cpu1 = processCpuMs();
        if (!CameraStream::intoTarget(frame, target))
            std::fprintf(stderr, "the frame does not fit the ring\n");
        ring.commitWrite(slot, 1920, 1080, quint64(i), 0, 0);
        const double cpu2 = processCpuMs();
        const double wall2 = wallMs();
        // Holding a frame past its tick would make the next tick allocate a new picture, which
        // the running extension never does.
        if (last && i + 1 == ticks + warmUp)
            *last = frame;
        if (i < warmUp)
            continue;
        for (size_t s = 0; s < kStages; ++s)
            r.stages[s].push_back(times[s]);
        r.ring.push_back(cpu2 - cpu1);
        r.total.push_back(cpu2 - cpu0);
        r.wall.push_back(wall2 - wall0);
    }
    r.switches = contextSwitches() - switchesBefore;
    stream.stageCpuMs = nullptr;
    return r;
}

void print(const char* title, const Result& r, double copyMs, int ticks)
{
    std::printf("%s\n", title);
    for (size_t s = 0; s < kStages; ++s)
        std::printf("  %-16s %6.2f ms\n", kStageNames[s], median(r.stages[s]));
    std::printf("  %-16s %6.2f ms\n", "ring publish", median(r.ring));
    const double total = median(r.total);
    std::printf("  %-16s %6.2f ms CPU (%.0f x frame copy; wall %.2f ms), %ld context switches in %d "
                "ticks\n",
                "total", total, total / copyMs, median(r.wall), r.switches, ticks);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--widgets-json") == 0) {
        WidgetConfigFile config;
        config.widgets = typicalWidgets();
        config.preferHighRes = true;
        const QByteArray json = *WidgetJSON::encodeToBytes(config);
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        return 0;
    }
    const int ticks = argc > 1 ? std::max(1, atoi(argv[1])) : 120;

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::printf("bench-camera-frame: %d ticks per case, median, on %d CPU(s)\n", ticks, CPU_COUNT(&allowed));

    // The reference: one 1080p frame copy.
    const QImage camera1080 = platform::SyntheticCamera::picture(QSize(1920, 1080), 3);
    const QImage camera720 = platform::SyntheticCamera::picture(QSize(1280, 720), 3);
    QImage copyTarget(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> copies;
    for (int i = 0; i < 200; ++i) {
        const double t0 = processCpuMs();
        platform::ImageOps::copy(platform::ConstImageView::of(camera1080),
                                 platform::ImageView::of(copyTarget));
        copies.push_back(processCpuMs() - t0);
    }
    const double copyMs = median(copies);
    std::printf("reference: one 1080p frame copy %.3f ms\n", copyMs);
    // What the loopback device costs on top of each tick: the 1080p frame as YUYV.
    QByteArray yuyv(1920 * 1080 * 2, '\0');
    std::vector<double> conversions;
    for (int i = 0; i < 200; ++i) {
        const double t0 = processCpuMs();
        platform::convertBgraToYuyv(camera1080.constBits(), std::size_t(camera1080.bytesPerLine()), 1920,
                                    1080, reinterpret_cast<std::uint8_t*>(yuyv.data()), 1920 * 2);
        conversions.push_back(processCpuMs() - t0);
    }
    const double yuyvMs = median(conversions);
    std::printf("loopback: one 1080p frame to YUYV %.3f ms = %.1f x frame copy\n\n", yuyvMs, yuyvMs / copyMs);

    auto ring = platform::FrameRing::create(4, 1920, 1080);
    if (!ring) {
        std::fprintf(stderr, "cannot make the frame ring\n");
        return 1;
    }

    CameraStream stream(QStringLiteral("bench"), QStringLiteral("bench"), nullptr);
    stream.backgroundCompositor.setPersonSegmenter(segmenter());
    {
        auto surface = platform::SharedSurface::create(640, 360);
        QImage pixels = surface->writableImage();
        QPainter(&pixels).drawImage(0, 0, platform::SyntheticCamera::picture(QSize(640, 360), 7));
        std::lock_guard lock(stream.pipModeLock);
        stream.pipModeSurface = std::make_shared<const platform::SharedSurface>(std::move(*surface));
    }
    WidgetConfigFile widgets;
    widgets.widgets = typicalWidgets();
    stream.applyWidgetConfigJSON(*WidgetJSON::encodeToBytes(widgets));
    stream.activeFormatIndex = 1; // 1080p out, whatever the configuration preferred

    const std::pair<const char*, const char*> presets[] = {
        {"light", R"({"mode":"blur","blur_level":"light"})"},
        {"medium", R"({"mode":"blur","blur_level":"medium"})"},
        {"heavy", R"({"mode":"blur","blur_level":"heavy"})"},
    };
    double worst = 0;
    for (const auto& [level, payload] : presets) {
        stream.applyBackgroundConfigJSON(payload);
        for (const QImage* camera : {&camera720, &camera1080}) {
            QImage last;
            const Result r = run(stream, *ring, *camera, ticks, &last);
            if (argc > 2 && camera == &camera1080)
                last.save(QString::fromLocal8Bit(argv[2]));
            const QString title = QStringLiteral("camera %1p, blur %2, inset, ten widgets -> 1080p")
                                      .arg(camera->height())
                                      .arg(QLatin1String(level));
            print(qPrintable(title), r, copyMs, ticks);
            worst = std::max(worst, median(r.total));
        }
    }
    stream.applyBackgroundConfigJSON("");
    print("camera 1080p, no effect, inset, ten widgets -> 1080p", run(stream, *ring, camera1080, ticks),
          copyMs, ticks);

    // Desk mode's face circle: the camera in a 216 px circle over a 1080p picture.
    {
        QImage picture = camera1080.copy();
        std::vector<double> ms;
        for (int i = 0; i < ticks + 10; ++i) {
            const double t0 = processCpuMs();
            stream.compositeFaceCircle(camera720, picture, picture.size());
            if (i >= 10)
                ms.push_back(processCpuMs() - t0);
        }
        std::printf("face circle (720p camera in a 216 px circle): %.2f ms\n", median(ms));
    }
    std::printf(
        "\nworst composed 1080p tick: %.2f ms CPU = %.0f x frame copy (target 8 ms); its YUYV for the "
        "loopback device %.1f x frame copy more\n",
        worst, worst / copyMs, yuyvMs / copyMs);
    return 0;
}
