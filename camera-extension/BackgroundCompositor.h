#pragma once

#include "WidgetModels.h"
#include "core/Logger.h"
#include "imageops/ImageOps.h"
#include "vision/PersonSegmenter.h"

#include <QImage>
#include <memory>
#include <mutex>
#include <optional>

// The background effect in force.
struct BackgroundMode
{
    enum class Kind { None, Blur, Image };
    Kind kind = Kind::None;
    double radius = 0;                   // Blur: 2 ... 80 pixels
    std::shared_ptr<const QImage> image; // Image: the decoded replacement (ARGB32 premultiplied)

    static BackgroundMode none() { return {}; }
    static BackgroundMode blur(double radius) { return {Kind::Blur, radius, nullptr}; }
    // Every decoded picture is a new object: image modes are equal only when they hold the same one.
    bool operator==(const BackgroundMode& other) const
    {
        return kind == other.kind && (kind != Kind::Blur || radius == other.radius) &&
               (kind != Kind::Image || image == other.image);
    }

    // Logs the decode failure of an image mode on log.
    static BackgroundMode from(const std::optional<BackgroundConfig>& config, const platform::Logger& log);
};

// Blurs or replaces what is behind the person in camera frames. apply() runs on the property
// callback queue; personMask() and composite() on the frame-timer thread, one frame at a time.
class BackgroundCompositor
{
public:
    BackgroundCompositor();
    ~BackgroundCompositor();

    // The segmenter is made on first use unless one is given before the first frame.
    void setPersonSegmenter(std::unique_ptr<platform::PersonSegmenter> segmenter);

    void apply(const std::optional<BackgroundConfig>& config);
    BackgroundMode mode() const;

    // Before personMask() of the same frame: a blur reads base (frame converted to ARGB32
    // premultiplied, or frame itself) now and hands its rows to the segmenter on the way, so the
    // frame is read once for both; composite() of that base then blends over this blur.
    void prepare(const QImage& frame, const QImage& base, const BackgroundMode& effect,
                 platform::ImageOps& ops);
    // The person mask of frame (255 person) at the segmenter's size, which composite() scales to
    // the picture while it blends; none for this frame.
    std::optional<QImage> personMask(const QImage& frame);
    // Writes base (ARGB32 premultiplied) with effect behind the person into picture, a picture
    // of base's size and format (or base itself). False when there is nothing to put behind the
    // person and picture was left as it was. When it succeeds, rowDone (if set) has been called
    // with every row of picture, top to bottom, each as soon as it was final.
    bool composite(const QImage& base, QImage& picture, const QImage& mask, const BackgroundMode& effect,
                   platform::ImageOps& ops, const std::function<void(int row)>& rowDone = {});

private:
    const QImage& replacementFor(const BackgroundMode& effect, QSize size, platform::ImageOps& ops);
    void makeSegmenter();

    platform::Logger m_log;
    mutable std::mutex m_modeLock;
    BackgroundMode m_mode;
    // Frame-timer thread only.
    std::unique_ptr<platform::PersonSegmenter> m_segmenter;
    bool m_segmenterMade = false;
    bool m_loggedSegmentationFailureOnce = false;
    // The frame whose blur prepare() left in the ImageOps, until composite() uses it.
    struct PreparedBlur
    {
        const uchar* pixels = nullptr;
        QSize size;
        double radius = 0;
    };
    std::optional<PreparedBlur> m_preparedBlur;
    // The replacement scaled to the frame, redone only when the picture or the frame size changes.
    std::shared_ptr<const QImage> m_scaledFrom;
    QImage m_scaledReplacement;
};
