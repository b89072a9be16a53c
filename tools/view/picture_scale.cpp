/*
 * Turns a 24- or 32-bit picture into a 32-bit one of a requested size with libyuv, and works out
 * which size fits a given area. ScalePicture first widens 24-bit input to 32 bits, then either
 * copies it at equal size or scales it with the chosen filter. FitSize touches no pixels; its
 * result can serve as the size passed to ScalePicture.
 */
#include "tools/view/picture_scale.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace vantrel::tools {

bool ScalePicture(const Picture& in, int width, int height, ScaleFilter filter, Picture& out) {
    if (in.Empty() || width < 1 || height < 1 || width > 16384 || height > 16384) return false;
    Picture converted;
    const Picture* source = &in;
    if (in.bitsPerPixel == 24) {
        // libyuv's "RGB24" is B, G, R in memory, as the library delivers it.
        if (!converted.Reset(in.width, in.height, 32)) return false;
        libyuv::RGB24ToARGB(in.bytes.data(), in.stride, converted.bytes.data(), converted.stride,
                            in.width, in.height);
        source = &converted;
    }
    // `out` is reset before a 32-bit `in` is read, so the two must be different pictures.
    if (!out.Reset(width, height, 32)) return false;
    if (width == in.width && height == in.height) {
        libyuv::ARGBCopy(source->bytes.data(), source->stride, out.bytes.data(), out.stride, width,
                         height);
        return true;
    }
    const libyuv::FilterMode mode = filter == ScaleFilter::kBox        ? libyuv::kFilterBox
                                    : filter == ScaleFilter::kBilinear ? libyuv::kFilterBilinear
                                                                       : libyuv::kFilterNone;
    return libyuv::ARGBScale(source->bytes.data(), source->stride, source->width, source->height,
                             out.bytes.data(), out.stride, width, height, mode) == 0;
}

void FitSize(int pictureW, int pictureH, int areaW, int areaH, int& width, int& height) {
    // The tighter side decides: 1920 x 1080 in 960 x 900 gives min(0.5, 0.83) = 0.5, so 960 x 540.
    // The scale can exceed 1, which enlarges.
    const double scale =
        std::min(double(areaW) / std::max(pictureW, 1), double(areaH) / std::max(pictureH, 1));
    width = std::max(1, static_cast<int>(std::lround(pictureW * scale)));
    height = std::max(1, static_cast<int>(std::lround(pictureH * scale)));
    width = std::min(width, std::max(areaW, 1));
    height = std::min(height, std::max(areaH, 1));
}

}  // namespace vantrel::tools
