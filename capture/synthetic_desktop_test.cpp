/*
 * Checks the synthetic desktop through its public members, mainly by rendering into two objects
 * and comparing their pixels. One parameterised test runs over sizes from a single pixel up; the
 * others look at repeatability, the clock, the pointer and the window owners. Some rely on the
 * layout at font scale 1, so a change to the clock's size or the pointer's shape has to be
 * followed here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "capture/quimbro.h"
#include "capture/synthetic_desktop_internal.h"

namespace vantrel::quimbro {
namespace {

// Sizes are compared first, so memcmp never reads past the smaller canvas.
bool SameFrame(const CSyntheticDesktop& a, const CSyntheticDesktop& b) {
    return a.Width() == b.Width() && a.Height() == b.Height() &&
           std::memcmp(a.Pixels(), b.Pixels(),
                       static_cast<std::size_t>(a.Width()) * a.Height() * 4) == 0;
}

class SyntheticDesktopSizes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(SyntheticDesktopSizes, RendersEveryFrameWithinTheCanvasAndOpaque) {
    const auto [width, height] = GetParam();
    CSyntheticDesktop desktop(width, height);
    CapturedImage image;
    // 0xFFFFFFFF makes the terminal's line numbers wrap within one frame.
    for (std::uint32_t n : {0u, 1u, 2u, 97u, 1000u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(desktop.Grab(n, image));
        ASSERT_EQ(image.width, width);
        ASSERT_EQ(image.height, height);
        ASSERT_EQ(image.stride, width * 4);
        // Byte 3 of each pixel is its 0xFF part on a little-endian machine. The buffers start as
        // zeros, so a pixel nobody painted fails here.
        for (std::size_t i = 3; i < static_cast<std::size_t>(width) * height * 4; i += 4) {
            ASSERT_EQ(image.pixels[i], 0xFF) << "frame " << n << " byte " << i;
        }
    }
}

// One-pixel sides reach the guards against dividing by zero, and 1920 x 1080 is the first size
// here with font scale 2.
INSTANTIATE_TEST_SUITE_P(Sizes, SyntheticDesktopSizes,
                         ::testing::Values(std::pair{1, 1}, std::pair{3, 1}, std::pair{1, 5},
                                           std::pair{7, 5}, std::pair{33, 17}, std::pair{641, 479},
                                           std::pair{1366, 768}, std::pair{1920, 1080},
                                           std::pair{1921, 1081}));

TEST(SyntheticDesktop, FrameDependsOnlyOnItsSequenceNumber) {
    // At 50 x 30 the clock's region is cut to the full width and covers the terminal body, so the
    // order of redrawing matters.
    for (const auto& [w, h] : {std::pair{640, 480}, {1921, 1081}, {50, 30}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        CSyntheticDesktop played(w, h);
        for (std::uint32_t n = 0; n < 40; ++n) played.Render(n);
        CSyntheticDesktop fresh(w, h);
        fresh.Render(39);
        EXPECT_TRUE(SameFrame(played, fresh));

        // Going back gives the earlier picture again.
        played.Render(3);
        fresh.Render(3);
        EXPECT_TRUE(SameFrame(played, fresh));
        // Shows that SameFrame can tell neighbouring frames apart; without it the checks above
        // would pass for a fixed picture.
        fresh.Render(4);
        EXPECT_FALSE(SameFrame(played, fresh));
    }
}

TEST(SyntheticDesktop, ClockTicksOnceAFrame) {
    const int w = 640, h = 480;
    CSyntheticDesktop a(w, h), b(w, h);
    // The clock sits at the right end of the taskbar. Frames where the pointer
    // is elsewhere, so that only the clock can differ there.
    auto clockRegionDiffers = [&](std::uint32_t n, std::uint32_t m) {
        a.Render(n);
        b.Render(m);
        // 20 rows by 56 columns is the clock's region at font scale 1.
        for (int y = h - 20; y < h; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * w;
            if (std::memcmp(a.Pixels() + row + w - 56, b.Pixels() + row + w - 56, 56 * 4) != 0) {
                return true;
            }
        }
        return false;
    };
    for (std::uint32_t n : {0u, 1u, 2u, 86400u}) {
        int x = 0, y = 0;
        CSyntheticDesktop::PointerPosition(n, w, h, x, y);
        // The pointer is 11 x 19 pixels here: with its tip at x = w - 80 it ends at w - 70, left
        // of the clock, and from y = h - 40 it ends at h - 22, above it.
        ASSERT_FALSE(x > w - 80 && y > h - 40) << "pointer over the clock in frame " << n;
    }
    EXPECT_TRUE(clockRegionDiffers(0, 1));
    EXPECT_TRUE(clockRegionDiffers(1, 2));
    EXPECT_FALSE(clockRegionDiffers(0, 86400));  // a day later the clock reads the same
}

TEST(SyntheticDesktop, PointerMovesAndIsDrawnAtItsPosition) {
    const int w = 800, h = 600;
    CSyntheticDesktop desktop(w, h);
    std::set<std::pair<int, int>> positions;
    for (std::uint32_t n = 0; n < 10; ++n) {
        int x = 0, y = 0;
        CSyntheticDesktop::PointerPosition(n, w, h, x, y);
        ASSERT_GE(x, 0);
        ASSERT_LT(x, w);
        ASSERT_GE(y, 0);
        ASSERT_LT(y, h);
        positions.insert({x, y});
        desktop.Render(n);
        if (x + 2 < w && y + 3 < h) {
            // The tip is black outline, inside it white.
            EXPECT_EQ(desktop.Pixels()[static_cast<std::size_t>(y) * w + x], 0xFF000000u);
            EXPECT_EQ(desktop.Pixels()[static_cast<std::size_t>(y + 3) * w + x + 1], 0xFFFFFFFFu);
        }
    }
    // Frames 0 to 9 move from (200, 200) to (317, 263) without a bounce, so no place repeats.
    EXPECT_EQ(positions.size(), 10u);
}

TEST(SyntheticDesktop, WindowsHaveTheDocumentedOwners) {
    CSyntheticDesktop desktop(64, 48);
    EXPECT_EQ(desktop.WindowOwner(kSyntheticDesktopWindow), kSyntheticShellProcess);
    EXPECT_EQ(desktop.WindowOwner(kSyntheticTerminalWindow), kSyntheticTerminalProcess);
    EXPECT_EQ(desktop.WindowOwner(kSyntheticEditorWindow), kSyntheticOfficeProcess);
    EXPECT_EQ(desktop.WindowOwner(kSyntheticPicturesWindow), kSyntheticOfficeProcess);
    EXPECT_EQ(desktop.WindowOwner(0), std::nullopt);
    EXPECT_EQ(desktop.WindowOwner(kSyntheticPicturesWindow + 1), std::nullopt);
}

}  // namespace
}  // namespace vantrel::quimbro
