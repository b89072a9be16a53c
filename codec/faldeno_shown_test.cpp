// CShownPicture: converting only what differs gives the whole conversion.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/faldeno_shown_internal.h"
#include "contracts/picture_format.h"

namespace vantrel {
namespace {

using Bytes = std::vector<unsigned char>;

// I420 planes with rows wider than the picture, as a decoder hands them out.
struct Planes {
    // The strides must be declared before the planes: members are initialised in declaration
    // order, and y, u and v take their sizes from them. Halves round up, so 37 x 21 gives chroma
    // of 19 x 11, a luma stride of 85 and a chroma stride of 43.
    int w, h, cw, ch, yStride, uvStride;
    Bytes y, u, v;
    Planes(int width, int height)
        : w(width),
          h(height),
          cw((width + 1) / 2),
          ch((height + 1) / 2),
          yStride(width + 48),
          uvStride(cw + 24),
          y(static_cast<std::size_t>(yStride) * h),
          u(static_cast<std::size_t>(uvStride) * ch),
          v(static_cast<std::size_t>(uvStride) * ch) {}
    // Column first, then row. U and V take chroma coordinates: the luma sample (5, 7) shares the
    // chroma sample (2, 3).
    unsigned char& Y(int x, int r) { return y[static_cast<std::size_t>(r) * yStride + x]; }
    unsigned char& U(int x, int r) { return u[static_cast<std::size_t>(r) * uvStride + x]; }
    unsigned char& V(int x, int r) { return v[static_cast<std::size_t>(r) * uvStride + x]; }
};

// The reference result: libyuv converts every pixel afresh, with nothing kept from earlier
// pictures.
Bytes WholeConversion(const Planes& p, int bits) {
    // Zero-filled, so bytes of a row that the conversion leaves unwritten compare as 0; the shown
    // picture must hold 0 there too.
    Bytes out(static_cast<std::size_t>(PictureSize(bits, p.w, p.h)), 0);
    const int stride = PictureStride(bits, p.w);
    if (bits == 24)
        libyuv::I420ToRGB24(p.y.data(), p.yStride, p.u.data(), p.uvStride, p.v.data(), p.uvStride,
                            out.data(), stride, p.w, p.h);
    else
        libyuv::I420ToARGB(p.y.data(), p.yStride, p.u.data(), p.uvStride, p.v.data(), p.uvStride,
                           out.data(), stride, p.w, p.h);
    return out;
}

// The first byte where the pictures differ, or "same".
std::string FirstDifference(const Bytes& a, const Bytes& b) {
    // Checked first, so that the loop below can index both pictures by the size of one.
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return "byte " + std::to_string(i);
    return "same";
}

// Steps run in order on the same planes and the same CShownPicture, so each change is made on top
// of those before it.
struct Step {
    const char* what;
    std::function<void(Planes&, std::mt19937&)> change;
    // Most pixels Show may convert for it (-1: any number).
    std::int64_t maxConverted;
};

TEST(ShownPicture, ConvertingWhatDiffersGivesTheWholeConversion) {
    // The tall ones are compared and converted in parts on three threads.
    const struct {
        int w, h, bits, threads;
    } sizes[] = {
        {64, 48, 24, 1}, {37, 21, 24, 1}, {101, 67, 32, 1}, {37, 811, 24, 3}, {64, 1024, 32, 3}};
    for (const auto& sz : sizes) {
        CFrameWorkers workers(sz.threads);
        // Each size runs at its own depth first and then at the other one, with the same workers.
        for (const int bits : {sz.bits, sz.bits == 24 ? 32 : 24}) {
            SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h) + " at " +
                         std::to_string(bits));
            const int w = sz.w, h = sz.h;
            const std::vector<Step> steps = {
                {"the first picture",
                 [](Planes& p, std::mt19937& g) {
                     // Fills the whole buffers, including the bytes beyond the picture's width,
                     // which must not reach the result.
                     for (auto* plane : {&p.y, &p.u, &p.v})
                         for (auto& b : *plane) b = static_cast<unsigned char>(g());
                 },
                 -1},
                {"nothing", [](Planes&, std::mt19937&) {}, 0},
                {"one luma sample", [](Planes& p, std::mt19937&) { p.Y(5, 7) ^= 0x40; }, 2 * 2},
                {"one chroma sample at the odd edge",
                 [](Planes& p, std::mt19937&) { p.V(p.cw - 1, p.ch - 1) += 9; }, 2 * 2},
                {"the last luma column and row",
                 [](Planes& p, std::mt19937&) {
                     // Unsigned bytes wrap, so each addition surely changes its sample; the corner
                     // gets both, 8 in all.
                     for (int r = 0; r < p.h; ++r) p.Y(p.w - 1, r) += 3;
                     for (int x = 0; x < p.w; ++x) p.Y(x, p.h - 1) += 5;
                 },
                 -1},
                {"two far blocks in one band",
                 [](Planes& p, std::mt19937&) {
                     // Chroma row 9 covers luma rows 18 and 19, close below row 17, while the
                     // columns lie near opposite ends of the rows.
                     p.Y(1, 17) += 1;
                     p.U(p.cw - 2, 9) += 1;
                 },
                 -1},
                {"samples on the rows where parts meet and the last ones",
                 [](Planes& p, std::mt19937&) {
                     // Rows beyond the picture are skipped, so a height of 21 changes only row 20.
                     // The column moves with the row: at width 64, row 255 changes column 63 and
                     // row 256 column 0.
                     for (const int r : {255, 256, 511, 512, 767, 768, p.h - 1})
                         if (r < p.h) p.Y(r % p.w, r) += 7;
                     p.U(0, p.ch - 1) += 1;
                 },
                 -1},
                {"a block of luma and chroma",
                 [](Planes& p, std::mt19937& g) {
                     // Luma 16 to 31 and chroma 8 to 15 cover the same 256 pixels, cut at the
                     // picture's edges. A random value may equal the old one, so the limit is an
                     // upper bound.
                     for (int r = 16; r < 32 && r < p.h; ++r)
                         for (int x = 16; x < 32 && x < p.w; ++x)
                             p.Y(x, r) = static_cast<unsigned char>(g());
                     for (int r = 8; r < 16 && r < p.ch; ++r)
                         for (int x = 8; x < 16 && x < p.cw; ++x) p.U(x, r) += 1;
                 },
                 16 * 16},
                {"a change and its undoing", [](Planes& p, std::mt19937&) { p.Y(3, 3) += 1; },
                 2 * 2},
                {"", [](Planes& p, std::mt19937&) { p.Y(3, 3) -= 1; }, 2 * 2},
                {"everything",
                 [](Planes& p, std::mt19937& g) {
                     for (auto* plane : {&p.y, &p.u, &p.v})
                         for (auto& b : *plane) b = static_cast<unsigned char>(g());
                 },
                 -1},
            };
            Planes planes(w, h);
            // A fixed seed repeats the same pictures in every run.
            std::mt19937 random(7);
            CShownPicture shown(&workers);
            // Takes the same stride and size as WholeConversion, as the two pictures are compared
            // byte for byte.
            shown.Reset(bits, w, h, PictureStride(bits, w), PictureSize(bits, w, h));
            for (const Step& step : steps) {
                SCOPED_TRACE(step.what);
                step.change(planes, random);
                ASSERT_TRUE(shown.Show(planes.y.data(), planes.yStride, planes.u.data(),
                                       planes.v.data(), planes.uvStride));
                // Stops at the first wrong picture, since later steps build on it.
                ASSERT_EQ(FirstDifference(shown.Picture(), WholeConversion(planes, bits)), "same");
                if (step.maxConverted >= 0) {
                    // Equal pictures alone would also pass if Show converted everything each time;
                    // this limit rules that out. For a limit of 0, nothing may be converted.
                    EXPECT_LE(shown.LastConvertedPixels(), step.maxConverted);
                }
            }
            // Invalidate converts whole again, and what was written into the
            // picture is overwritten.
            shown.PictureData()[0] ^= 1;
            // The planes have not changed since the last Show, so a comparison alone would find
            // nothing to convert and leave the altered byte in place.
            shown.Invalidate();
            ASSERT_TRUE(shown.Show(planes.y.data(), planes.yStride, planes.u.data(),
                                   planes.v.data(), planes.uvStride));
            // Exact here, not a limit: 37 x 21 must count 777 pixels.
            EXPECT_EQ(shown.LastConvertedPixels(), static_cast<std::int64_t>(w) * h);
            EXPECT_EQ(FirstDifference(shown.Picture(), WholeConversion(planes, bits)), "same");
        }
    }
}

}  // namespace
}  // namespace vantrel
