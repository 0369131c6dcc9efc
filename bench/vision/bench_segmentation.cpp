// One inference of each segmentation model on one core, in milliseconds (median of runs).
// Pin it to one core: taskset -c 2 build/bench/vision/bench_segmentation
#include "core/Paths.h"
#include "vision/InferenceGraph.h"
#include "vision/SelfieSegmenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace platform;

namespace {

// Reads the CPU time of the calling thread alone: work done on other threads shows in the
// wall-clock figures but not in this one.
double threadCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = 200;
    int status = 0;
    for (const char* name : {SelfieSegmenter::kLandscapeModel, SelfieSegmenter::kSquareModel}) {
        QString error;
        const auto file =
            loadModelFile(paths::shareDirectory() + QStringLiteral("/models/") + QLatin1String(name), &error);
        // A missing file and a graph that cannot be built both end as a null graph, and the same
        // error string carries the reason. The loop then goes on, so one bad model does not hide
        // the other's figures.
        const auto graph = file ? InferenceGraph::create(*file, &error) : nullptr;
        if (!graph) {
            std::fprintf(stderr, "%s: %s\n", name, qPrintable(error));
            status = 1;
            continue;
        }
        const ops::Shape in = graph->inputShape();
        // A fixed ramp, 0 up to 254/255 and starting over after 255 values, gives every execution
        // the same input.
        for (size_t i = 0; i < in.count(); ++i)
            graph->input()[i] = float(i % 255) / 255.0f;
        // Ten untimed runs keep first-use costs out of the samples.
        for (int i = 0; i < 10; ++i)
            graph->run();
        std::vector<double> ms, cpu;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer t;
            // The CPU clock is read outside the wall timer, so reading it does not lengthen the
            // wall sample.
            const double c0 = threadCpuMs();
            t.start();
            graph->run();
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
            cpu.push_back(threadCpuMs() - c0);
        }
        // The two lists are sorted separately, so the medians may come from different runs. With
        // 200 runs the median is element 100 and p90 is element 180.
        std::sort(ms.begin(), ms.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("%-40s %dx%d  median %.2f ms  best %.2f ms  p90 %.2f ms  (CPU median %.2f ms)\n", name,
                    in.w, in.h, ms[ms.size() / 2], ms.front(), ms[ms.size() * 9 / 10], cpu[cpu.size() / 2]);
    }

    // The two scaling steps around an inference at 1080p.
    {
        QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
        frame.fill(QColor(120, 90, 60));
        // A flat 0.5 stands in for a model's output, so the mask step is timed without an
        // inference.
        std::vector<float> rgb(256 * 144 * 3), probabilities(256 * 144, 0.5f);
        std::vector<double> in, out;
        for (int i = 0; i < 60; ++i) {
            QElapsedTimer t;
            t.start();
            frameToModelInput(frame, rgb.data(), 256, 144);
            in.push_back(double(t.nsecsElapsed()) / 1e6);
            t.restart();
            const QImage mask = probabilitiesToMask(probabilities.data(), 256, 144, 1920, 1080);
            out.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        std::sort(in.begin(), in.end());
        std::sort(out.begin(), out.end());
        std::printf("%-40s 1920x1080  median %.2f ms\n", "frame to model input", in[in.size() / 2]);
        std::printf("%-40s 1920x1080  median %.2f ms\n", "mask to frame size", out[out.size() / 2]);
    }

    // The whole frame step at 1080p: scale into the model, infer, scale the mask back up.
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    frame.fill(QColor(120, 90, 60));
    SelfieSegmenter segmenter({SegmentationQuality::Fast, {}, std::chrono::milliseconds(-1)});
    // Timed only when the segmenter came up without an error; of 60 sorted samples, element 30 is
    // reported.
    if (segmenter.errorString().isEmpty()) {
        std::vector<double> ms;
        for (int i = 0; i < 60; ++i) {
            QElapsedTimer t;
            t.start();
            const auto mask = segmenter.personMask(frame);
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-40s 1920x1080  median %.2f ms\n", "personMask (fast, worker thread)",
                    ms[ms.size() / 2]);
    }
    return status;
}
