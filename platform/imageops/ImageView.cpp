/*
 * Wraps the pixels of a QImage without copying them, once the format is one the view can describe.
 * A null image or another format gives an empty view, so isEmpty() is the test for failure. The
 * image must outlive its view.
 */
#include "imageops/ImageView.h"

namespace platform {

ImageView ImageView::of(QImage &image)
{
    if (image.isNull() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return {};
    return ImageView(image.bits(), image.width(), image.height(), image.bytesPerLine());
}

ConstImageView ConstImageView::of(const QImage &image)
{
    if (image.isNull() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return {};
    return ConstImageView(image.constBits(), image.width(), image.height(), image.bytesPerLine());
}

ConstMaskView ConstMaskView::of(const QImage &image)
{
    if (image.isNull()
        || (image.format() != QImage::Format_Grayscale8 && image.format() != QImage::Format_Alpha8))
        return {};
    return ConstMaskView(image.constBits(), image.width(), image.height(), image.bytesPerLine());
}

} // namespace platform
