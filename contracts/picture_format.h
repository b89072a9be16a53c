#pragma once
#include <cstdint>
#include <limits>

// The one picture format of the library, shared by capture, encoder input,
// decoder output and the viewer's picture buffer:
//   - packed BGR at 24 bits per pixel (bytes B, G, R) or BGRX at 32 bits
//     (bytes B, G, R, X; X is ignored on input and 0xFF on output);
//   - rows top-down;
//   - every row padded to a multiple of 4 bytes:
//       stride = ((bits * width) / 8 + 3) / 4 * 4
//       size   = stride * height
//     in signed 32-bit arithmetic, divisions truncating.
// Note that this is not ((bits * width + 31) / 32) * 4.
namespace vantrel {

constexpr bool IsSupportedDepth(std::int64_t bits) {
    return bits == 24 || bits == 32;
}

// Stride in bytes, or -1 when the inputs are not positive or the result does not
// fit in a signed 32-bit integer.
constexpr std::int32_t PictureStride(std::int64_t bits, std::int64_t width) {
    if (bits <= 0 || width <= 0) return -1;
    const std::int64_t stride = ((bits * width) / 8 + 3) / 4 * 4;
    return stride > std::numeric_limits<std::int32_t>::max() ? -1
                                                             : static_cast<std::int32_t>(stride);
}

// Picture size in bytes, or -1 when the inputs are not positive or stride or
// size does not fit in a signed 32-bit integer.
constexpr std::int32_t PictureSize(std::int64_t bits, std::int64_t width, std::int64_t height) {
    const std::int32_t stride = PictureStride(bits, width);
    if (stride < 0 || height <= 0) return -1;
    const std::int64_t size = static_cast<std::int64_t>(stride) * height;
    return size > std::numeric_limits<std::int32_t>::max() ? -1 : static_cast<std::int32_t>(size);
}

static_assert(PictureStride(24, 1366) == 4100);
static_assert(PictureSize(24, 1366, 768) == 3148800);
static_assert(PictureSize(24, 1024, 768) == 2359296);

}  // namespace vantrel
