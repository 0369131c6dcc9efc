#pragma once

#include <QImage>

namespace platform {

// The mask drawn over its picture for people to judge: the person keeps its colours with a
// green tint, the background is darkened. mask is Grayscale8 at the picture's size.
QImage drawMaskOverlay(const QImage& picture, const QImage& mask);

} // namespace platform
