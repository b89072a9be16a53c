/*
 * Checks the blending and clipping of DrawPointer on a small picture. Each case places the same
 * 2x2 pointer somewhere on a black 4x3 image, Draw runs the blend and returns the twelve colours
 * row by row, and the test compares them with the expected list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture/portal_screencast_internal.h"

namespace vantrel::quimbro {
namespace {

// A 2x2 pointer: opaque red, half-transparent green, clear, opaque white.
PointerImage TwoByTwo(int x, int y, int hotX, int hotY) {
    PointerImage p;
    p.width = p.height = 2;
    // Four bytes per pixel in the order B, G, R, A. The clear pixel's colour of 9 would show in
    // the result if its alpha were ignored.
    p.pixels = {0, 0, 255, 255, 0, 255, 0, 128, 9, 9, 9, 0, 255, 255, 255, 255};
    p.x = x;
    p.y = y;
    p.hotX = hotX;
    p.hotY = hotY;
    p.visible = true;
    return p;
}

// The BGR of each pixel of a 4x3 picture after drawing.
std::vector<std::uint32_t> Draw(const PointerImage& pointer) {
    // The 8 extra bytes make a row 24 bytes long instead of 16, so mixing up stride and width
    // would shift the rows.
    constexpr int kW = 4, kH = 3, kStride = kW * 4 + 8;  // padded rows
    std::vector<std::uint8_t> image(kStride * kH, 0);
    DrawPointer(image.data(), kW, kH, kStride, pointer);
    std::vector<std::uint32_t> out;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const std::uint8_t* p = &image[y * kStride + x * 4];
            out.push_back(p[0] | p[1] << 8 | p[2] << 16);
        }
    // The padding stays untouched.
    for (int y = 0; y < kH; ++y)
        for (int i = kW * 4; i < kStride; ++i) EXPECT_EQ(image[y * kStride + i], 0) << y;
    return out;
}

// G is the half-transparent green over black: (255 * 128 + 0 * 127 + 127) / 255 = 128, which is
// 0x80.
constexpr std::uint32_t R = 0xFF0000, G = 0x008000, W = 0xFFFFFF, o = 0;

TEST(PortalPointerTest, BlendsAtTheHotSpotAndClipsAtTheEdges) {
    struct Case {
        const char* name;
        PointerImage pointer;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"inside", TwoByTwo(1, 1, 0, 0), {o, o, o, o, o, R, G, o, o, o, W, o}},
        {"hot spot moves it up-left", TwoByTwo(2, 2, 1, 1), {o, o, o, o, o, R, G, o, o, o, W, o}},
        {"clipped top-left", TwoByTwo(-1, -1, 0, 0), {W, o, o, o, o, o, o, o, o, o, o, o}},
        {"clipped bottom-right", TwoByTwo(3, 2, 0, 0), {o, o, o, o, o, o, o, o, o, o, o, R}},
        {"outside", TwoByTwo(10, -5, 0, 0), std::vector<std::uint32_t>(12, o)},
        {"hidden",
         [] {
             auto p = TwoByTwo(0, 0, 0, 0);
             p.visible = false;
             return p;
         }(),
         std::vector<std::uint32_t>(12, o)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Draw(c.pointer), c.expected);
    }
}

}  // namespace
}  // namespace vantrel::quimbro
