#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// 32BGRA (premultiplied, read as opaque) to YUYV 4:2:2 with BT.601 limited-range values: Y in
// 16..235, Cb and Cr in 16..240, each pair of pixels sharing the average of their chroma. Rows
// of the destination are width * 2 bytes (width rounded up to even; an odd last pixel pairs with
// itself). Plain SSE2 on x86-64, which every such processor has; portable code elsewhere.
void convertBgraToYuyv(const std::uint8_t* bgra, std::size_t bgraStride, int width, int height,
                       std::uint8_t* yuyv, std::size_t yuyvStride);

} // namespace platform
