/*
 * Turns a background setting into an effect and puts that effect behind the person in a camera
 * frame. The setting is decoded on the caller's thread and stored under a lock; the frame thread
 * takes a copy and passes it through prepare(), personMask() and composite(), in that order and
 * with the same ImageOps, which holds the prepared blur between the calls. When a mask or a blend
 * cannot be made, the result says so and the caller keeps the plain frame.
 */
#include "BackgroundCompositor.h"

#include "graphics/ImageDecoding.h"

#include <algorithm>
#include <cmath>
#include <utility>

using namespace platform;

// A missing setting or an unknown mode string gives no effect.
BackgroundMode BackgroundMode::from(const std::optional<BackgroundConfig>& config, const Logger& log)
{
    if (!config)
        return none();
    if (config->mode == QLatin1String("blur")) {
        // An explicit radius wins over the level, and a missing or unknown level keeps 22. After
        // the limits below, a radius of 100 becomes 80 and 0.5 becomes 2.
        double r = 22;
        if (config->blurRadius)
            r = *config->blurRadius;
        else if (config->blurLevel == QStringLiteral("light"))
            r = 12;
        else if (config->blurLevel == QStringLiteral("heavy"))
            r = 36;
        // Not-a-number counts as the smallest radius rather than passing through.
        r = std::isnan(r) ? 2.0 : std::max(std::min(r, 80.0), 2.0);
        return blur(r);
    }
    if (config->mode == QLatin1String("image")) {
        std::optional<QImage> picture;
        if (config->imageData) {
            if (auto bytes = decodeBase64Strict(*config->imageData))
                picture = decodeImageBounded(*bytes);
        }
        if (!picture || picture->isNull()) {
            log.error(QStringLiteral(
                "BackgroundMode.from: image mode but couldn't decode embedded JPEG; falling back to none"));
            return none();
        }
        BackgroundMode m;
        m.kind = Kind::Image;
        // Converted once here, so the frame thread need not convert it; copies of the mode share
        // these pixels.
        m.image =
            std::make_shared<const QImage>(picture->convertToFormat(QImage::Format_ARGB32_Premultiplied));
        return m;
    }
    return none();
}

BackgroundCompositor::BackgroundCompositor()
    : m_log(QStringLiteral("com.kestrelon.app.cameraextension"), QStringLiteral("BackgroundCompositor"))
{
}

BackgroundCompositor::~BackgroundCompositor() = default;

// Marks the segmenter as made, so makeSegmenter() does not replace it. Passing null therefore
// turns segmentation off, and personMask() returns nothing.
void BackgroundCompositor::setPersonSegmenter(std::unique_ptr<PersonSegmenter> segmenter)
{
    m_segmenter = std::move(segmenter);
    m_segmenterMade = true;
}

void BackgroundCompositor::apply(const std::optional<BackgroundConfig>& config)
{
    // Decoding a picture can take a while, so it happens before the lock that mode() needs on the
    // frame thread.
    BackgroundMode next = BackgroundMode::from(config, m_log);
    {
        std::lock_guard lock(m_modeLock);
        if (next == m_mode)
            return;
        m_mode = next;
    }
    switch (next.kind) {
    case BackgroundMode::Kind::Blur:
        m_log.notice(QStringLiteral("background mode → blur(radius=%1)").arg(next.radius, 0, 'f', 6));
        break;
    case BackgroundMode::Kind::Image:
        m_log.notice(QStringLiteral("background mode → image (%1x%2)")
                         .arg(next.image->width())
                         .arg(next.image->height()));
        break;
    case BackgroundMode::Kind::None:
        m_log.notice(QStringLiteral("background mode → none"));
        break;
    }
}

BackgroundMode BackgroundCompositor::mode() const
{
    std::lock_guard lock(m_modeLock);
    return m_mode;
}

void BackgroundCompositor::makeSegmenter()
{
    if (m_segmenterMade)
        return;
    // Set before the attempt, so a creation that yields nothing is not repeated on every frame.
    m_segmenterMade = true;
    // No GPU tiers here: the fast level is the one that keeps up on a CPU.
    m_log.notice(QStringLiteral("Person segmentation quality → fast (it runs on the CPU)"));
    m_segmenter = createPersonSegmenter(SegmentationQuality::Fast);
}

void BackgroundCompositor::prepare(const QImage& frame, const QImage& base, const BackgroundMode& effect,
                                   ImageOps& ops)
{
    // Forget the last frame's blur first; otherwise a skipped or failed preparation could leave it
    // to be matched by mistake.
    m_preparedBlur.reset();
    if (effect.kind != BackgroundMode::Kind::Blur || base.isNull())
        return;
    makeSegmenter();
    // The segmenter reads the frame as it came; the rows are the same when no conversion was needed.
    const bool sameRows = m_segmenter && frame.constBits() == base.constBits() && frame.size() == base.size();
    // The segmenter may decline the rows; the blur is then prepared without the callback.
    PersonSegmenter* segmenter =
        sameRows && m_segmenter->beginFrameRows(base.size()) ? m_segmenter.get() : nullptr;
    ImageOps::RowRead rowRead;
    if (segmenter)
        rowRead = [segmenter](int row, const uchar* pixels) { segmenter->frameRow(row, pixels); };
    if (ops.prepareBlur(ConstImageView::of(base), effect.radius, rowRead))
        m_preparedBlur = PreparedBlur{base.constBits(), base.size(), effect.radius};
}

std::optional<QImage> BackgroundCompositor::personMask(const QImage& frame)
{
    makeSegmenter();
    if (!m_segmenter)
        return std::nullopt;
    QString error;
    std::optional<QImage> mask = m_segmenter->personMaskAtWorkingSize(frame, &error);
    if (!mask) {
        // Logged once per compositor, since a lasting failure would otherwise write a line for
        // every frame.
        if (!error.isEmpty() && !m_loggedSegmentationFailureOnce) {
            m_loggedSegmentationFailureOnce = true;
            m_log.error(QStringLiteral("Vision segmentation failed: %1").arg(error));
        }
        return std::nullopt;
    }
    if (mask->isNull() || mask->width() <= 0 || mask->height() <= 0)
        return std::nullopt;
    return mask;
}

const QImage& BackgroundCompositor::replacementFor(const BackgroundMode& effect, QSize size, ImageOps& ops)
{
    // Holding the source picture in m_scaledFrom keeps its address from being reused, so comparing
    // pointers is enough to notice a new one.
    if (m_scaledFrom != effect.image || m_scaledReplacement.size() != size) {
        m_scaledFrom = effect.image;
        m_scaledReplacement = QImage(size, QImage::Format_ARGB32_Premultiplied);
        // A failed fill leaves a null image, whose size cannot match, so the next frame tries
        // again.
        if (!m_scaledReplacement.isNull() &&
            !ops.aspectFill(ConstImageView::of(*effect.image), ImageView::of(m_scaledReplacement)))
            m_scaledReplacement = QImage();
    }
    return m_scaledReplacement;
}

bool BackgroundCompositor::composite(const QImage& base, QImage& picture, const QImage& mask,
                                     const BackgroundMode& effect, ImageOps& ops,
                                     const std::function<void(int row)>& rowDone)
{
    // Taken out before any check, so a preparation serves one call at most, even one that fails.
    const std::optional<PreparedBlur> prepared = std::exchange(m_preparedBlur, std::nullopt);
    const ConstImageView source = ConstImageView::of(base);
    const ConstMaskView maskView = ConstMaskView::of(mask);
    if (source.isEmpty() || maskView.isEmpty() || picture.size() != base.size())
        return false;
    if (effect.kind == BackgroundMode::Kind::Blur) {
        // The prepared blur counts only for the same pixels, size and radius; otherwise the blur
        // is computed here in full.
        if (prepared && prepared->pixels == base.constBits() && prepared->size == base.size() &&
            prepared->radius == effect.radius)
            return ops.blendOverPreparedBlur(source, maskView, ImageView::of(picture), rowDone);
        return ops.blurBehind(source, maskView, effect.radius, ImageView::of(picture), rowDone);
    }
    if (effect.kind == BackgroundMode::Kind::Image && effect.image) {
        const QImage& background = replacementFor(effect, base.size(), ops);
        if (!background.isNull() &&
            ops.blendWithMask(source, ConstImageView::of(background), maskView, ImageView::of(picture))) {
            // This blend takes no row callback, so the rows are reported together once the whole
            // picture is final.
            if (rowDone)
                for (int y = 0; y < picture.height(); ++y)
                    rowDone(y);
            return true;
        }
    }
    return false;
}
