#pragma once

#include "InferenceGraph.h"
#include "PersonSegmenter.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// The model input of a frame (RGB in 0..1, each input pixel the mean of up to 4x4 frame pixels
// spread over its area) from the frame's BGRA rows handed over top to bottom, so that a caller
// reading every row for something else reads the frame once. Rows it does not sample are ignored.
class ModelInputBuilder
{
public:
    // Starts an input of inputWidth x inputHeight into rgb (3 floats a pixel), which must stay
    // valid until the input is complete.
    void reset(int frameWidth, int frameHeight, int inputWidth, int inputHeight, float* rgb);
    void addRow(int row, const uchar* bgra);
    // Every sampled row was added: rgb holds the whole input.
    bool complete() const { return m_next == m_rows.size() && !m_rows.empty(); }
    // The next row it samples, -1 when there is none.
    int nextRow() const { return m_next < m_rows.size() ? m_rows[m_next] : -1; }

private:
    void finishInputRow(int y);

    int m_frameWidth = 0;
    int m_inputWidth = 0;
    int m_inputHeight = 0;
    int m_sx = 1;
    int m_sy = 1;
    float* m_out = nullptr;
    std::vector<int> m_columns; // byte offsets of each input pixel's sampled columns
    std::vector<int> m_rows;    // the sampled frame rows, in input order
    size_t m_next = 0;          // the next of m_rows to add
    std::vector<uint16_t> m_sums;
};

// PersonSegmenter on the selfie-segmentation models. Inference runs on a worker thread; a frame
// starts one only when the worker is idle, and waits for it at most `lateAfter`. A frame that
// comes while an inference is still running, or that stops waiting, gets the newest finished
// mask (scaled to its size), so a late inference never stalls the frame loop.
//
// Quality levels: Fast runs the landscape model (256x144) on every frame; Balanced runs it on
// frames at least 3:2 wide and the square model (256x256) on narrower ones; Accurate always
// runs the square model.
class SelfieSegmenter final : public PersonSegmenter
{
public:
    struct Options
    {
        SegmentationQuality quality = SegmentationQuality::Balanced;
        QString modelDirectory;                  // empty: <share>/models
        std::chrono::milliseconds lateAfter{-1}; // negative: wait for every inference
    };

    static constexpr const char* kSquareModel = "selfie_segmentation.tflite";
    static constexpr const char* kLandscapeModel = "selfie_segmentation_landscape.tflite";

    explicit SelfieSegmenter(Options options);
    ~SelfieSegmenter() override;

    std::optional<QImage> personMask(const QImage& frame, QString* error = nullptr) override;
    std::optional<QImage> personMaskAtWorkingSize(const QImage& frame, QString* error = nullptr) override;
    bool beginFrameRows(QSize frameSize) override;
    void frameRow(int row, const uchar* bgra) override;
    SegmentationQuality quality() const override { return m_options.quality; }
    QString errorString() const override { return m_error; }

    // Waits until no inference is running (tests and tools).
    void waitUntilIdle();

private:
    enum Model { Square = 0, Landscape = 1 };
    Model modelFor(int width, int height) const;
    // The newest probabilities for frame (see personMask); false when there are none.
    bool probabilities(const QImage& frame, QString* error, std::vector<float>& out, int& width, int& height);
    void workerLoop();

    Options m_options;
    QString m_error;
    std::unique_ptr<InferenceGraph> m_graphs[2];

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_worker;
    bool m_stop = false;
    bool m_busy = false;
    Model m_job = Square;
    uint64_t m_submitted = 0;
    uint64_t m_finished = 0;
    std::vector<float> m_mask; // newest finished probabilities, m_maskW x m_maskH
    int m_maskW = 0, m_maskH = 0;

    // The model input from rows handed over (frame-loop thread only): built straight into the
    // graph's input when the worker was idle, else into m_staged.
    ModelInputBuilder m_rowInput;
    bool m_rowsPending = false;
    bool m_rowsIntoGraph = false;
    QSize m_rowsSize;
    Model m_rowsModel = Square;
    std::vector<float> m_staged;
};

// Helpers shared with the tool: the model input from a BGRA frame (RGB in 0..1, area-sampled)
// and a soft 8-bit mask at the frame's size from the model's probabilities (bilinear).
void frameToModelInput(const QImage& bgra, float* rgb, int width, int height);
QImage probabilitiesToMask(const float* probabilities, int width, int height, int frameWidth,
                           int frameHeight);
// The probabilities as an 8-bit mask of their own size.
QImage probabilitiesToSmallMask(const float* probabilities, int width, int height);

} // namespace platform
