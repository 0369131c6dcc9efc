#include "SelfieSegmenter.h"

#include "core/Logger.h"
#include "core/Paths.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {
const Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("PersonSegmenter"));
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define ROW_KERNEL __attribute__((target_clones("avx2", "default"))) __attribute__((noinline))
#else
#define ROW_KERNEL
#endif

// Sums of at most 4 rows of 8-bit channels fit 16 bits, and so do those of 4 such columns.
ROW_KERNEL void accumulateRow(const uchar* row, int n, uint16_t* acc)
{
    for (int e = 0; e < n; ++e)
        acc[e] = uint16_t(acc[e] + row[e]);
}

// The first row of a sum: copied wide, so the sums need no clearing.
ROW_KERNEL void startRow(const uchar* row, int n, uint16_t* acc)
{
    for (int e = 0; e < n; ++e)
        acc[e] = row[e];
}

inline uint64_t load64(const uint16_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

void ModelInputBuilder::reset(int frameWidth, int frameHeight, int inputWidth, int inputHeight, float* rgb)
{
    m_frameWidth = frameWidth;
    m_inputWidth = inputWidth;
    m_inputHeight = inputHeight;
    m_out = rgb;
    m_rows.clear();
    m_next = 0;
    if (frameWidth <= 0 || frameHeight <= 0 || inputWidth <= 0 || inputHeight <= 0 || !rgb)
        return;
    // Average up to 4x4 samples per input pixel: enough to keep thin details from aliasing when
    // a 1080p frame shrinks to 256 columns.
    m_sx = std::clamp(frameWidth / inputWidth, 1, 4);
    m_sy = std::clamp(frameHeight / inputHeight, 1, 4);
    m_columns.resize(static_cast<size_t>(inputWidth) * m_sx);
    for (int x = 0; x < inputWidth; ++x)
        for (int i = 0; i < m_sx; ++i)
            m_columns[size_t(x) * m_sx + i] =
                4 * std::min(int((x + (i + 0.5) / m_sx) * frameWidth / inputWidth), frameWidth - 1);
    // The sampled rows in input order, which is also top to bottom.
    m_rows.reserve(static_cast<size_t>(inputHeight) * m_sy);
    for (int y = 0; y < inputHeight; ++y)
        for (int j = 0; j < m_sy; ++j)
            m_rows.push_back(
                std::min(int((y + (j + 0.5) / m_sy) * frameHeight / inputHeight), frameHeight - 1));
    m_sums.resize(static_cast<size_t>(frameWidth) * 4);
}

void ModelInputBuilder::addRow(int row, const uchar* bgra)
{
    // A frame smaller than the input samples one row for several input rows.
    while (m_next < m_rows.size() && m_rows[m_next] == row) {
        // The sampled rows are summed whole first (contiguous, vectorised), then each input
        // pixel adds its columns of that sum, the four channels of a pixel in one 64-bit word.
        if (m_next % size_t(m_sy) == 0)
            startRow(bgra, m_frameWidth * 4, m_sums.data());
        else
            accumulateRow(bgra, m_frameWidth * 4, m_sums.data());
        if (++m_next % size_t(m_sy) == 0)
            finishInputRow(int(m_next / size_t(m_sy)) - 1);
    }
}

void ModelInputBuilder::finishInputRow(int y)
{
    const float inv = 1.0f / (255.0f * float(m_sx * m_sy));
    float* o = m_out + size_t(y) * m_inputWidth * 3;
    const int* column = m_columns.data();
    for (int x = 0; x < m_inputWidth; ++x, column += m_sx) {
        uint64_t pixel = 0;
        for (int i = 0; i < m_sx; ++i)
            pixel += load64(m_sums.data() + column[i]);
        o[size_t(x) * 3] = float(uint32_t(pixel >> 32) & 0xffff) * inv;
        o[size_t(x) * 3 + 1] = float(uint32_t(pixel >> 16) & 0xffff) * inv;
        o[size_t(x) * 3 + 2] = float(uint32_t(pixel) & 0xffff) * inv;
    }
}

void frameToModelInput(const QImage& bgra, float* rgb, int width, int height)
{
    ModelInputBuilder builder;
    builder.reset(bgra.width(), bgra.height(), width, height, rgb);
    for (int row = builder.nextRow(); row >= 0; row = builder.nextRow())
        builder.addRow(row, bgra.constScanLine(row));
}

QImage probabilitiesToMask(const float* probabilities, int width, int height, int frameWidth, int frameHeight)
{
    QImage mask(frameWidth, frameHeight, QImage::Format_Grayscale8);
    if (mask.isNull())
        return mask;
    struct Tap
    {
        int lo, hi;
        float frac;
    };
    const auto taps = [](int in, int out) {
        std::vector<Tap> t(static_cast<size_t>(out));
        const float scale = float(in) / float(out);
        for (int i = 0; i < out; ++i) {
            const float pos = std::max((float(i) + 0.5f) * scale - 0.5f, 0.0f);
            const int lo = std::min(int(pos), in - 1);
            t[size_t(i)] = {lo, std::min(lo + 1, in - 1), pos - float(lo)};
        }
        return t;
    };
    const std::vector<Tap> xs = taps(width, frameWidth), ys = taps(height, frameHeight);
    // Widen every mask row to the frame's width once; each frame row then blends two of them
    // with contiguous loops.
    std::vector<float> wide(static_cast<size_t>(height) * frameWidth);
    for (int y = 0; y < height; ++y) {
        const float* src = probabilities + size_t(y) * width;
        float* dst = wide.data() + size_t(y) * frameWidth;
        for (int x = 0; x < frameWidth; ++x) {
            const Tap t = xs[size_t(x)];
            dst[x] = src[t.lo] + (src[t.hi] - src[t.lo]) * t.frac;
        }
    }
    for (int y = 0; y < frameHeight; ++y) {
        const Tap t = ys[size_t(y)];
        const float* __restrict r0 = wide.data() + size_t(t.lo) * frameWidth;
        const float* __restrict r1 = wide.data() + size_t(t.hi) * frameWidth;
        uchar* __restrict out = mask.scanLine(y);
        for (int x = 0; x < frameWidth; ++x) {
            const float v = r0[x] + (r1[x] - r0[x]) * t.frac;
            const float c = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
            out[x] = uchar(int(c * 255.0f + 0.5f));
        }
    }
    return mask;
}

namespace {

// Probabilities to 0..255; anything not above zero (NaN too) is background.
ROW_KERNEL void probabilityRow(const float* in, int n, uchar* out)
{
    for (int x = 0; x < n; ++x) {
        const float c = in[x] > 0.0f ? std::min(in[x], 1.0f) : 0.0f;
        out[x] = uchar(int(c * 255.0f + 0.5f));
    }
}

} // namespace

QImage probabilitiesToSmallMask(const float* probabilities, int width, int height)
{
    QImage mask(width, height, QImage::Format_Grayscale8);
    if (mask.isNull())
        return mask;
    for (int y = 0; y < height; ++y)
        probabilityRow(probabilities + size_t(y) * width, width, mask.scanLine(y));
    return mask;
}

SelfieSegmenter::SelfieSegmenter(Options options) : m_options(std::move(options))
{
    const QString dir = m_options.modelDirectory.isEmpty()
                            ? paths::shareDirectory() + QStringLiteral("/models")
                            : m_options.modelDirectory;
    const bool needSquare = m_options.quality != SegmentationQuality::Fast;
    const bool needLandscape = m_options.quality != SegmentationQuality::Accurate;
    for (const Model model : {Square, Landscape}) {
        if ((model == Square && !needSquare) || (model == Landscape && !needLandscape))
            continue;
        const QString path =
            dir + QLatin1Char('/') + QLatin1String(model == Square ? kSquareModel : kLandscapeModel);
        QString error;
        std::optional<ModelFile> file = loadModelFile(path, &error);
        if (file)
            m_graphs[model] = InferenceGraph::create(*file, &error);
        if (m_graphs[model] &&
            (m_graphs[model]->inputShape().c != 3 || m_graphs[model]->outputShape().c != 1)) {
            error = QStringLiteral("%1 does not take an RGB picture to a one-channel mask").arg(path);
            m_graphs[model].reset();
        }
        if (!m_graphs[model]) {
            m_error = QStringLiteral("person segmentation is unavailable: %1").arg(error);
            logger.error(m_error);
            m_graphs[Square].reset();
            m_graphs[Landscape].reset();
            return;
        }
    }
    m_worker = std::thread([this] { workerLoop(); });
}

SelfieSegmenter::~SelfieSegmenter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

SelfieSegmenter::Model SelfieSegmenter::modelFor(int width, int height) const
{
    switch (m_options.quality) {
    case SegmentationQuality::Fast:
        return Landscape;
    case SegmentationQuality::Accurate:
        return Square;
    case SegmentationQuality::Balanced:
        break;
    }
    return 2 * width >= 3 * height ? Landscape : Square;
}

bool SelfieSegmenter::probabilities(const QImage& frame, QString* error, std::vector<float>& out, int& width,
                                    int& height)
{
    if (!m_error.isEmpty()) {
        if (error)
            *error = m_error;
        return false;
    }
    if (frame.isNull() || frame.width() <= 0 || frame.height() <= 0) {
        if (error)
            *error = QStringLiteral("the frame is empty");
        return false;
    }
    const QImage bgra = frame.format() == QImage::Format_ARGB32 || frame.format() == QImage::Format_RGB32 ||
                                frame.format() == QImage::Format_ARGB32_Premultiplied
                            ? frame
                            : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);

    // Rows handed over count for this frame only.
    const bool fromRows = m_rowsPending && m_rowsSize == bgra.size() && m_rowInput.complete();
    m_rowsPending = false;
    std::unique_lock lock(m_mutex);
    if (!m_busy) {
        // The worker is idle, so its graph's input is ours to fill.
        m_job = modelFor(bgra.width(), bgra.height());
        InferenceGraph& graph = *m_graphs[m_job];
        const ops::Shape in = graph.inputShape();
        if (!fromRows || m_rowsModel != m_job)
            frameToModelInput(bgra, graph.input(), in.w, in.h);
        else if (!m_rowsIntoGraph)
            std::copy(m_staged.begin(), m_staged.end(), graph.input());
        m_busy = true;
        ++m_submitted;
        m_changed.notify_all();
    }
    const uint64_t wanted = m_submitted;
    const auto done = [&] { return m_finished >= wanted; };
    if (m_options.lateAfter.count() < 0)
        m_changed.wait(lock, done);
    else if (m_options.lateAfter.count() > 0)
        m_changed.wait_for(lock, m_options.lateAfter, done);
    if (m_mask.empty())
        return false;
    // Scaled from a copy outside the lock, so a finishing inference never waits for it.
    out.assign(m_mask.begin(), m_mask.end());
    width = m_maskW;
    height = m_maskH;
    return true;
}

std::optional<QImage> SelfieSegmenter::personMask(const QImage& frame, QString* error)
{
    std::vector<float> p;
    int width = 0, height = 0;
    if (!probabilities(frame, error, p, width, height))
        return std::nullopt;
    return probabilitiesToMask(p.data(), width, height, frame.width(), frame.height());
}

std::optional<QImage> SelfieSegmenter::personMaskAtWorkingSize(const QImage& frame, QString* error)
{
    std::vector<float> p;
    int width = 0, height = 0;
    if (!probabilities(frame, error, p, width, height))
        return std::nullopt;
    return probabilitiesToSmallMask(p.data(), width, height);
}

bool SelfieSegmenter::beginFrameRows(QSize frameSize)
{
    m_rowsPending = false;
    if (!m_error.isEmpty() || frameSize.isEmpty())
        return false;
    const Model model = modelFor(frameSize.width(), frameSize.height());
    InferenceGraph& graph = *m_graphs[model];
    const ops::Shape in = graph.inputShape();
    {
        // Only this thread submits work: a worker idle now stays idle until the mask is asked for.
        std::lock_guard lock(m_mutex);
        m_rowsIntoGraph = !m_busy;
    }
    float* target = graph.input();
    if (!m_rowsIntoGraph) {
        m_staged.resize(size_t(in.w) * size_t(in.h) * 3);
        target = m_staged.data();
    }
    m_rowInput.reset(frameSize.width(), frameSize.height(), in.w, in.h, target);
    m_rowsSize = frameSize;
    m_rowsModel = model;
    m_rowsPending = true;
    return true;
}

void SelfieSegmenter::frameRow(int row, const uchar* bgra)
{
    if (m_rowsPending)
        m_rowInput.addRow(row, bgra);
}

void SelfieSegmenter::waitUntilIdle()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_busy; });
}

void SelfieSegmenter::workerLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stop || (m_busy && m_finished < m_submitted); });
        if (m_stop)
            return;
        const uint64_t job = m_submitted;
        InferenceGraph& graph = *m_graphs[m_job];
        lock.unlock();
        graph.run();
        lock.lock();
        const ops::Shape out = graph.outputShape();
        m_mask.assign(graph.output(), graph.output() + out.count());
        m_maskW = out.w;
        m_maskH = out.h;
        m_finished = job;
        m_busy = false;
        m_changed.notify_all();
    }
}

std::unique_ptr<PersonSegmenter> createPersonSegmenter(SegmentationQuality quality)
{
    // The frame loop keeps its pace: an inference later than ~two thirds of a 30 fps frame
    // leaves the frame with the previous mask.
    SelfieSegmenter::Options options;
    options.quality = quality;
    options.lateAfter = std::chrono::milliseconds(22);
    return std::make_unique<SelfieSegmenter>(options);
}

} // namespace platform
