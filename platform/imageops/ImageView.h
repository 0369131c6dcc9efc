#pragma once

#include <QImage>

namespace platform {

// A 32-bit BGRA premultiplied picture (QImage::Format_ARGB32_Premultiplied) in memory owned
// elsewhere: a QImage, a mapped shared-memory frame or a scratch buffer. Rows are `stride`
// bytes apart; a view that is null, has no pixels or a stride below width * 4 is empty.
struct ImageView
{
    uchar *data = nullptr;
    int width = 0;
    int height = 0;
    qsizetype stride = 0;

    ImageView() = default;
    ImageView(uchar *bits, int w, int h, qsizetype bytesPerRow)
        : data(bits), width(w), height(h), stride(bytesPerRow) {}

    // Empty unless the image is Format_ARGB32_Premultiplied. Calls QImage::bits(), so a
    // shared QImage detaches first, as with any write through QImage.
    static ImageView of(QImage &image);

    bool isEmpty() const { return !data || width <= 0 || height <= 0 || stride < qsizetype(width) * 4; }
    uchar *row(int y) const { return data + qsizetype(y) * stride; }
};

struct ConstImageView
{
    const uchar *data = nullptr;
    int width = 0;
    int height = 0;
    qsizetype stride = 0;

    ConstImageView() = default;
    ConstImageView(const uchar *bits, int w, int h, qsizetype bytesPerRow)
        : data(bits), width(w), height(h), stride(bytesPerRow) {}
    ConstImageView(const ImageView &v) : data(v.data), width(v.width), height(v.height), stride(v.stride) {}

    // Empty unless the image is Format_ARGB32_Premultiplied; never detaches.
    static ConstImageView of(const QImage &image);

    bool isEmpty() const { return !data || width <= 0 || height <= 0 || stride < qsizetype(width) * 4; }
    const uchar *row(int y) const { return data + qsizetype(y) * stride; }
};

// An 8-bit coverage mask: 255 keeps the foreground, 0 the background.
struct ConstMaskView
{
    const uchar *data = nullptr;
    int width = 0;
    int height = 0;
    qsizetype stride = 0;

    ConstMaskView() = default;
    ConstMaskView(const uchar *bits, int w, int h, qsizetype bytesPerRow)
        : data(bits), width(w), height(h), stride(bytesPerRow) {}

    // Empty unless the image is Format_Grayscale8 or Format_Alpha8.
    static ConstMaskView of(const QImage &image);

    bool isEmpty() const { return !data || width <= 0 || height <= 0 || stride < width; }
    const uchar *row(int y) const { return data + qsizetype(y) * stride; }
};

} // namespace platform
