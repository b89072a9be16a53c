/*
 * Checks CX11Screen against a real X server: a test client puts solid-colour windows and the
 * pointer at known places, and the grabbed pixels are compared with them. The fixture opens a new
 * screen for each test and takes the transfer path from the test parameter, so the parameterized
 * tests run once through shared memory and once through GetImage. A grabbed image borrows buffers
 * that the next grab reuses. Two plain tests cover Open where it has to fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "capture/x11_screen_internal.h"
#include "testsupport/require_environment.h"
#include "testsupport/x_server_test_fixture.h"
#include "testsupport/xvfb_test_server.h"

namespace vantrel::quimbro {
namespace {

using testing::XvfbServer;

// Reads one pixel as 0xRRGGBB from BGRX bytes: CC 66 33 xx gives 0x3366CC. Nothing is checked
// here, so x and y have to lie inside the picture.
std::uint32_t PixelAt(const CapturedImage& image, int x, int y) {
    const std::uint8_t* p = image.pixels + static_cast<std::size_t>(y) * image.stride + 4 * x;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// One Xvfb for the suite; each test gets a fresh client and its own windows.
class X11ScreenTest
    : public testing::SharedXServerTest<XvfbServer, 640, 480, ::testing::TestWithParam<bool>> {
protected:
    void SetUp() override {
        SharedXServerTest::SetUp();
        if (!Ready()) return;
        std::string error;
        // Whole grabs every time, as without XDamage (x11_choice_test.cpp
        // covers the damage-driven ones).
        X11ScreenOptions options;
        options.display = s_server->Display().c_str();
        options.allowShm = GetParam();
        options.allowDamage = false;
        m_pScreen = CX11Screen::Open(options, error);
        ASSERT_NE(m_pScreen, nullptr) << error;
    }

    // UsingShm is checked after the grab, so that a quiet fallback to GetImage fails the Shm
    // variant instead of passing unnoticed.
    CapturedImage Grab() {
        CapturedImage image;
        EXPECT_TRUE(m_pScreen->Grab(0, image)) << m_pScreen->LastError();
        EXPECT_EQ(m_pScreen->UsingShm(), GetParam());
        return image;
    }

    std::unique_ptr<CX11Screen> m_pScreen;
};

TEST_P(X11ScreenTest, PictureHasTheScreenSizeAndShowsAWindowWhereItIs) {
    // Out of the window's way, because the pointer is drawn into the picture and would change the
    // colours probed below.
    m_pClient->WarpPointer(630, 470);
    const xcb_window_t window = m_pClient->CreateWindow(100, 50, 200, 120, 0x3366CC);
    ASSERT_NE(window, 0u);

    const CapturedImage image = Grab();
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 480);
    EXPECT_EQ(image.stride, 640 * 4);
    // The window covers x 100 to 299 (100 + 200 - 1) and y 50 to 169 (50 + 120 - 1). The next loop
    // probes one pixel beyond each edge, so an offset of a single pixel fails.
    for (const auto& [x, y] : {std::pair{100, 50}, {299, 50}, {100, 169}, {299, 169}, {200, 110}}) {
        EXPECT_EQ(PixelAt(image, x, y), 0x3366CCu) << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{99, 50}, {300, 110}, {200, 49}, {200, 170}}) {
        EXPECT_NE(PixelAt(image, x, y), 0x3366CCu) << x << "," << y;
    }

    // A second grab reuses the buffers and sees the change.
    m_pClient->DestroyWindow(window);
    EXPECT_NE(PixelAt(Grab(), 200, 110), 0x3366CCu);
}

TEST_P(X11ScreenTest, PointerIsDrawnWhereItIs) {
    // The window fills the screen with one colour, so pixels of another colour are counted as the
    // pointer's.
    const xcb_window_t window = m_pClient->CreateWindow(0, 0, 640, 480, 0x20A040);
    ASSERT_NE(window, 0u);
    auto pointerPixels = [&](int cx, int cy) {
        const CapturedImage image = Grab();
        int count = 0;
        // The box reaches 20 pixels out from its centre, which must stay that far from the screen
        // edges or PixelAt would read outside the picture.
        for (int y = cy - 20; y < cy + 20; ++y) {
            for (int x = cx - 20; x < cx + 20; ++x) {
                if (PixelAt(image, x, y) != 0x20A040u) ++count;
            }
        }
        return count;
    };
    m_pClient->WarpPointer(320, 240);
    const int atPointer = pointerPixels(320, 240);
    EXPECT_GT(atPointer, 10);
    EXPECT_EQ(pointerPixels(100, 100), 0);
    m_pClient->WarpPointer(100, 100);
    // The old place must show the window colour again, and the equal count at the new place shows
    // that the whole pointer moved along.
    EXPECT_EQ(pointerPixels(320, 240), 0);
    EXPECT_EQ(pointerPixels(100, 100), atPointer);
    m_pClient->DestroyWindow(window);
}

TEST_P(X11ScreenTest, WindowOwnerComesFromNetWmPidOfTheWindowOrItsParents) {
    const xcb_window_t owned = m_pClient->CreateWindow(10, 10, 100, 100, 0xFF0000, 4242u);
    ASSERT_NE(owned, 0u);
    // The child has no process id of its own, so 4242 has to come from its parent. The anonymous
    // window's parent is the root, which gives no answer either.
    const xcb_window_t child = m_pClient->CreateWindow(5, 5, 20, 20, 0x00FF00, std::nullopt, owned);
    const xcb_window_t anonymous = m_pClient->CreateWindow(200, 10, 50, 50, 0x0000FF);
    ASSERT_NE(child, 0u);
    ASSERT_NE(anonymous, 0u);

    EXPECT_EQ(m_pScreen->WindowOwner(owned), 4242u);
    EXPECT_EQ(m_pScreen->WindowOwner(child), 4242u);
    EXPECT_EQ(m_pScreen->WindowOwner(anonymous), std::nullopt);
    EXPECT_EQ(m_pScreen->WindowOwner(m_pClient->Root()), std::nullopt);
    EXPECT_EQ(m_pScreen->WindowOwner(0x7FFFFFF), std::nullopt);  // no such window
    EXPECT_EQ(m_pScreen->WindowOwner(0), std::nullopt);
    m_pClient->DestroyWindow(owned);
    m_pClient->DestroyWindow(anonymous);
}

// Copies every band when it is handed over, so that a row handed over before
// the server had written it, or a pointer blended into a band twice or not at
// all, shows against the picture of a plain Grab.
class BandRecorder final : public IBandSink {
public:
    void OnBand(const CapturedImage& image, int firstRow, int rowCount) override {
        // Row 0 starts a new picture. A row that is not handed over stays zero and so differs from
        // the expected one wherever that has colour.
        if (firstRow == 0) {
            m_Picture.assign(static_cast<std::size_t>(image.stride) * image.height, 0);
            m_Bands.clear();
        }
        m_Bands.emplace_back(firstRow, rowCount);
        const std::size_t at = static_cast<std::size_t>(firstRow) * image.stride;
        std::copy(image.pixels + at, image.pixels + at + std::size_t(rowCount) * image.stride,
                  m_Picture.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::vector<std::uint8_t> m_Picture;
    std::vector<std::pair<int, int>> m_Bands;  // first row, row count
};

TEST_P(X11ScreenTest, BandsCoverThePictureTopDownAndEqualAWholeGrab) {
    // A window and the pointer across band edges (480 rows in 8 bands: every 60).
    const xcb_window_t window = m_pClient->CreateWindow(50, 40, 300, 200, 0xC06020);
    ASSERT_NE(window, 0u);
    m_pClient->WarpPointer(200, 114);
    m_pClient->Sync();

    const CapturedImage whole = Grab();
    // A copy, because the grabs in the loop reuse the buffers that whole points into.
    const std::vector<std::uint8_t> expected(
        whole.pixels, whole.pixels + static_cast<std::size_t>(whole.stride) * whole.height);

    // More bands than rows is clamped to one band of a row each at most.
    for (const int count : {1, 3, 8, 7, CX11Screen::kMaxBands, 1000}) {
        SCOPED_TRACE(count);
        m_pScreen->SetBands(count);
        BandRecorder bands;
        CapturedImage image;
        ASSERT_TRUE(m_pScreen->GrabInBands(0, image, bands)) << m_pScreen->LastError();
        ASSERT_EQ(image.height, 480);
        // Through GetImage the reply is one buffer: one band.
        const std::size_t bandsExpected =
            GetParam() ? static_cast<std::size_t>(std::min(count, CX11Screen::kMaxBands)) : 1u;
        ASSERT_EQ(bands.m_Bands.size(), bandsExpected);
        // Each band must begin where the last one ended, which rules out gaps, overlaps and a
        // wrong order; ending at 480 shows that the bottom rows are there.
        int next = 0;
        for (const auto& [first, rows] : bands.m_Bands) {
            EXPECT_EQ(first, next);
            EXPECT_GT(rows, 0);
            next = first + rows;
        }
        EXPECT_EQ(next, 480);
        // The first check is on the bytes as they were at each hand-over, the second on the
        // finished image, so a row written too late fails the first even if the image ends up
        // right.
        EXPECT_TRUE(bands.m_Picture == expected);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.pixels));
    }
    m_pClient->DestroyWindow(window);
}

INSTANTIATE_TEST_SUITE_P(Paths, X11ScreenTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Shm" : "GetImage"; });

TEST(X11ScreenOpen, FailsWithoutADisplay) {
    std::string error;
    EXPECT_EQ(CX11Screen::Open(":4093", true, error), nullptr);
    EXPECT_FALSE(error.empty());
    // Emptied so that the first failure's message cannot satisfy the second check.
    error.clear();
    EXPECT_EQ(CX11Screen::Open("", true, error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(X11ScreenOpen, RefusesAScreenThatIsNot32BitBgrx) {
    // The shared server has a format that Open accepts, so this test starts its own with a depth
    // of 16.
    XvfbServer server(320, 240, 16);
    if (!server.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server.Error());
    std::string error;
    EXPECT_EQ(CX11Screen::Open(server.Display().c_str(), true, error), nullptr);
    // The text is checked too, as a failed connection would also give nullptr.
    EXPECT_NE(error.find("unsupported"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel::quimbro
