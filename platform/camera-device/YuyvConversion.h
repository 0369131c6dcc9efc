#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The bytes of one YUYV row: two pixels share four bytes, so an odd last pixel takes four too.
constexpr std::size_t yuyvBytesPerRow(int width)
{
    return std::size_t((width + 1) / 2) * 4;
}

// 32BGRA (premultiplied, read as opaque) to YUYV 4:2:2 with BT.601 limited-range values: Y in
// 16..235, Cb and Cr in 16..240, each pair of pixels sharing the average of their chroma. Writes
// yuyvBytesPerRow(width) bytes of each destination row (an odd last pixel pairs with itself), so
// yuyvStride must be at least that. Plain SSE2 on x86-64, which every such processor has;
// portable code elsewhere.
void convertBgraToYuyv(const std::uint8_t* bgra, std::size_t bgraStride, int width, int height,
                       std::uint8_t* yuyv, std::size_t yuyvStride);

} // namespace platform
