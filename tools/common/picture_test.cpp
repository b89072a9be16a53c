/*
 * Tests the picture helpers on small generated gradients whose pixel values are known. Files go to
 * the test's temporary folder under names with the process id, so that parallel runs do not
 * collide. Psnr doubles as the equality check for the round trip, since it is infinite only when
 * all colour samples match.
 */
#include "tools/common/picture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

namespace vantrel::tools {
namespace {

// Each channel follows its own formula, so swapped channels, rows or columns change the values.
// The fourth byte at 32 bits stays 0 from Reset.
Picture Gradient(int w, int h, int bits) {
    Picture p;
    EXPECT_TRUE(p.Reset(w, h, bits));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* d = p.bytes.data() + p.Offset(x, y);
            d[0] = static_cast<std::uint8_t>(x * 7);
            d[1] = static_cast<std::uint8_t>(y * 5);
            d[2] = static_cast<std::uint8_t>(x + y);
        }
    return p;
}

TEST(Picture, PngRoundTripKeepsSizeAndPixelsAtBothDepthsAndOddWidths) {
    const std::string path = ::testing::TempDir() + "/picture-" + std::to_string(getpid()) + ".png";
    for (int bits : {24, 32}) {
        // 37 pixels take 111 bytes, padded to 112, so code that ignored the stride would slant the
        // picture.
        const Picture source = Gradient(37, 11, bits);  // stride padding at 24 bits
        std::string error;
        ASSERT_TRUE(WritePngAtomically(path, source, error)) << error;
        Picture back;
        ASSERT_TRUE(ReadPng(path, back, error)) << error;
        EXPECT_EQ(back.width, 37);
        EXPECT_EQ(back.height, 11);
        EXPECT_TRUE(std::isinf(Psnr(source, back))) << bits;
    }
    std::remove(path.c_str());
}

TEST(Picture, ReadPngRefusesWhatIsNotAPng) {
    const std::string path = ::testing::TempDir() + "/not-" + std::to_string(getpid()) + ".png";
    // Begins like the PNG signature but departs from it after four bytes, so opening succeeds and
    // libpng has to raise the error.
    std::ofstream(path) << "\x89PNG but not really";
    Picture p;
    std::string error;
    EXPECT_FALSE(ReadPng(path, p, error));
    EXPECT_FALSE(error.empty());
    std::remove(path.c_str());
}

TEST(Picture, PsnrOfAKnownError) {
    const Picture a = Gradient(16, 16, 24);
    Picture b = a;
    // Every sample off by 5: MSE 25, PSNR = 10 log10(65025 / 25) = 34.15 dB.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c) {
                std::uint8_t& v = b.bytes[b.Offset(x, y) + c];
                // Samples near the top go down instead of up: 251 + 5 would wrap to 0 and spoil
                // the constant difference.
                v = v > 250 ? v - 5 : v + 5;
            }
    EXPECT_NEAR(Psnr(a, b), 34.15, 0.01);
    EXPECT_EQ(SquaredError(a, b), 16u * 16 * 3 * 25);
    // One row fewer is enough to make the pictures incomparable.
    EXPECT_TRUE(std::isnan(Psnr(a, Gradient(16, 15, 24))));
}

TEST(Picture, SideBySidePlacesBothPictures) {
    const Picture left = Gradient(10, 6, 24), right = Gradient(7, 9, 32);
    const Picture both = SideBySide(left, right, 3);
    // 10 + 3 + 7 columns, and the taller picture's 9 rows.
    EXPECT_EQ(both.width, 20);
    EXPECT_EQ(both.height, 9);
    EXPECT_EQ(both.R(4, 5), left.R(4, 5));
    // The right picture starts at column 10 + 3 = 13. Its last pixel is checked, which also covers
    // the copy from 32 to 24 bits.
    EXPECT_EQ(both.G(13 + 6, 8), right.G(6, 8));
}

}  // namespace
}  // namespace vantrel::tools
