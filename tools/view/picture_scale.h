#pragma once
#include "tools/common/picture.h"

// Scaling of decoded pictures for the viewer's window. Screen content is
// mostly one-pixel text: a downscale must average every source pixel it
// covers (box filter) or strokes vanish and digits change shape.
namespace vantrel::tools {

enum class ScaleFilter {
    kNearest,   // every output pixel is one source pixel
    kBilinear,  // four source pixels around the sample point
    kBox,       // the average of the source area each output pixel covers
};

// `in` (24 or 32 bits) as a 32-bit BGRX picture of `width` x `height`
// (1..16384 each). false when `in` is empty or a size is out of range.
bool ScalePicture(const Picture& in, int width, int height, ScaleFilter filter, Picture& out);

// The largest width x height of `pictureW` x `pictureH` that fits in
// `areaW` x `areaH` with the aspect ratio kept (at least 1 x 1).
void FitSize(int pictureW, int pictureH, int areaW, int areaH, int& width, int& height);

}  // namespace vantrel::tools
