#pragma once

#include <QImage>
#include <QString>
#include <memory>
#include <optional>

namespace platform {

// Quality levels of person segmentation, numbered as the system levels they stand in for.
enum class SegmentationQuality { Accurate = 0, Balanced = 1, Fast = 2 };

// Finds the person in camera frames. The frame loop calls personMask once per frame, always from
// the same thread.
class PersonSegmenter
{
public:
    virtual ~PersonSegmenter() = default;

    // The person mask of `frame` (32-bit BGRA frames are read as they are, other formats are
    // converted): Format_Grayscale8 at the frame's size, 255 on the person, 0 on the background,
    // with soft edges. nullopt when there is no mask for this frame; *error then says why when
    // it is a failure (no usable model, an empty frame) and stays empty otherwise.
    virtual std::optional<QImage> personMask(const QImage& frame, QString* error = nullptr) = 0;
    // The same mask at the size the segmenter works at, for callers that scale it while they
    // blend (no frame-sized mask is made). By default the frame-sized one.
    virtual std::optional<QImage> personMaskAtWorkingSize(const QImage& frame, QString* error = nullptr)
    {
        return personMask(frame, error);
    }

    // A caller that reads every row of a frame anyway may hand them over first, so that the frame
    // is read once: beginFrameRows(size), then frameRow() with each row top to bottom; the next
    // personMask...() of a frame of that size, holding those pixels as 32-bit BGRA, then takes its
    // model input from them. False (the default) when the segmenter reads frames itself.
    virtual bool beginFrameRows(QSize frameSize)
    {
        (void)frameSize;
        return false;
    }
    virtual void frameRow(int row, const uchar* bgra)
    {
        (void)row;
        (void)bgra;
    }

    virtual SegmentationQuality quality() const = 0;

    // Empty while the segmenter can work; otherwise why it cannot (missing or malformed model).
    virtual QString errorString() const = 0;
};

// The engine's segmenter, with the models under <share>/models.
std::unique_ptr<PersonSegmenter> createPersonSegmenter(SegmentationQuality quality);

} // namespace platform
