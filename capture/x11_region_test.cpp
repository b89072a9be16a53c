// A region of the X11 screen (UseX11Region): only that rectangle is taken,
// damage outside it costs nothing, and a region beyond the screen is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/quimbro.h"
#include "capture/x11_screen_internal.h"
#include "testsupport/x_server_test_fixture.h"
#include "testsupport/xvfb_test_server.h"

namespace vantrel::quimbro {
namespace {

using testing::XTestClient;
using testing::XvfbServer;

// Covers root columns 150..449 and rows 100..349, so each window made in SetUp lies partly inside
// and partly outside.
constexpr RecorderRect kRegion{150, 100, 300, 250};

// The colour as 0xRRGGBB, put together from the bytes B, G, R; the fourth byte is left out because
// it carries no colour.
std::uint32_t PixelAt(const CapturedImage& image, int x, int y) {
    const std::uint8_t* p = image.pixels + static_cast<std::size_t>(y) * image.stride + 4 * x;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// Grabs until `done` holds, for at most ten seconds (the server draws
// asynchronously).
bool Eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
        if (done()) return true;
    return false;
}

// Base is the gtest class underneath, so the parameterised and the plain tests share one set-up
// and one kind of server.
template <typename Base>
class RegionFixture : public testing::SharedXServerTest<XvfbServer, 640, 480, Base> {
protected:
    using Shared = testing::SharedXServerTest<XvfbServer, 640, 480, Base>;
    using Shared::m_pClient;
    using Shared::s_server;
    void SetUp() override {
        Shared::SetUp();
        if (!Shared::Ready()) return;
        m_pClient->WarpPointer(630, 470);  // outside the region
        m_Windows.push_back(m_pClient->CreateWindow(100, 50, 200, 120, 0x3366CC));
        m_Windows.push_back(m_pClient->CreateWindow(400, 300, 100, 100, 0xCC6633));
        for (xcb_window_t w : m_Windows) ASSERT_NE(w, 0u);
    }
    std::unique_ptr<CX11Screen> Open(RecorderRect region, bool shm, std::string& error) {
        X11ScreenOptions options;
        options.display = s_server->Display().c_str();
        options.allowShm = shm;
        // CX11Screen uses damage only together with MIT-SHM, so one flag switches between the two
        // ways of taking a picture.
        options.allowDamage = shm;
        options.region = region;
        return CX11Screen::Open(options, error);
    }
    // The region's rows of a whole-screen grab taken now.
    std::vector<std::uint8_t> ScreenPart(RecorderRect r) {
        std::string error;
        // Region width 0 means the whole screen. Taking it by plain GetImage keeps the expected
        // pixels independent of the shared-memory path under test.
        auto whole = Open({0, 0, 0, 0}, false, error);
        CapturedImage image;
        // An empty result makes Same fail, so a failed reference grab cannot pass as a match.
        if (whole == nullptr || !whole->Grab(0, image)) return {};
        std::vector<std::uint8_t> out;
        for (int y = r.y; y < r.y + r.height; ++y) {
            // Copied row by row while `whole` is alive: the image points into memory which that
            // screen owns.
            const std::uint8_t* row = image.pixels + static_cast<std::size_t>(y) * image.stride;
            out.insert(out.end(), row + 4 * r.x, row + 4 * (r.x + r.width));
        }
        return out;
    }
    static bool Same(const CapturedImage& image, const std::vector<std::uint8_t>& part) {
        // `part` is packed without padding while `image` has a stride, hence the size check first
        // and then a comparison per row.
        if (part.size() != static_cast<std::size_t>(image.width) * image.height * 4) return false;
        for (int y = 0; y < image.height; ++y) {
            if (std::memcmp(image.pixels + static_cast<std::size_t>(y) * image.stride,
                            part.data() + static_cast<std::size_t>(y) * image.width * 4,
                            static_cast<std::size_t>(image.width) * 4) != 0)
                return false;
        }
        return true;
    }
    std::vector<xcb_window_t> m_Windows;
};

// With and without MIT-SHM (and so damage).
class X11RegionTest : public RegionFixture<::testing::TestWithParam<bool>> {};
class X11RegionDamageTest : public RegionFixture<::testing::Test> {};

TEST_P(X11RegionTest, PictureIsExactlyTheRectangleOfTheScreen) {
    std::string error;
    auto screen = Open(kRegion, GetParam(), error);
    ASSERT_NE(screen, nullptr) << error;
    CapturedImage image;
    ASSERT_TRUE(screen->Grab(0, image)) << screen->LastError();
    ASSERT_EQ(image.width, kRegion.width);
    ASSERT_EQ(image.height, kRegion.height);
    EXPECT_TRUE(Same(image, ScreenPart(kRegion)));
    // Both windows' corners, in the region's coordinates.
    EXPECT_EQ(PixelAt(image, 0, 0), 0x3366CCu);      // root 150,100
    EXPECT_EQ(PixelAt(image, 149, 69), 0x3366CCu);   // root 299,169
    EXPECT_NE(PixelAt(image, 150, 69), 0x3366CCu);   // root 300,169
    EXPECT_EQ(PixelAt(image, 250, 200), 0xCC6633u);  // root 400,300
    EXPECT_EQ(PixelAt(image, 299, 249), 0xCC6633u);  // root 449,349
}

TEST_F(X11RegionDamageTest, DamageOutsideIsIgnoredAndInsideIsReportedInTheRegion) {
    std::string error;
    auto screen = Open(kRegion, true, error);
    ASSERT_NE(screen, nullptr) << error;
    // Without damage each grab would be a whole picture, and the request count below would rise.
    ASSERT_TRUE(screen->UsingDamage());
    CapturedImage image;
    ASSERT_TRUE(screen->Grab(0, image)) << screen->LastError();

    // Drawn outside the region: nothing is fetched, the picture is unchanged.
    XTestClient other(s_server->Display());
    // Columns 500..599 and rows 10..69 miss the region in both directions.
    ASSERT_NE(other.CreateWindow(500, 10, 100, 60, 0x00FF00), 0u);
    other.Sync();
    const std::uint64_t requests = screen->ImageRequests();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(screen->Grab(0, image)) << screen->LastError();
        // An unchanged picture has a valid pointer with a count of 0, so both are checked.
        ASSERT_NE(image.changed, nullptr);
        EXPECT_EQ(image.changedCount, 0u);
    }
    EXPECT_EQ(screen->ImageRequests(), requests);

    // Across the region's right edge: reported clipped, in its coordinates.
    ASSERT_NE(other.CreateWindow(420, 120, 100, 30, 0xA03070), 0u);
    // The count is read only after a successful grab, since a failed one resets the image.
    ASSERT_TRUE(Eventually([&] { return screen->Grab(0, image) && image.changedCount > 0; }));
    for (std::uint32_t k = 0; k < image.changedCount; ++k) {
        const RecorderRect& r = image.changed[k];
        EXPECT_GE(r.x, 0);
        EXPECT_LE(r.x + r.width, kRegion.width);
        EXPECT_LE(r.y + r.height, kRegion.height);
        EXPECT_LE(r.y, 20 + 30);  // root rows 120..150 are region rows 20..50
    }
    EXPECT_EQ(PixelAt(image, 290, 30), 0xA03070u);  // root 440,130
    // Compares all of the picture, so a change that was missed outside the reported rectangles
    // would show as well.
    EXPECT_TRUE(Same(image, ScreenPart(kRegion)));
}

// Runs the test twice, with the parameter false and then true.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutDamage, X11RegionTest, ::testing::Bool());

class X11RegionRefusalTest : public testing::SharedXServerTest<XvfbServer, 320, 240> {};

TEST_F(X11RegionRefusalTest, ARegionBeyondTheScreenIsRefusedWithTheScreenSize) {
    const std::string display = s_server->Display();
    // The first three go one pixel too far: 0 + 321 and 300 + 21 exceed 320, 230 + 11 exceeds 240.
    // The last lies outside altogether.
    for (const RecorderRect r : {RecorderRect{0, 0, 321, 10}, RecorderRect{300, 0, 21, 16},
                                 RecorderRect{0, 230, 16, 11}, RecorderRect{400, 400, 16, 16}}) {
        UseX11Region(display.c_str(), r.x, r.y, r.width, r.height);
        std::string error;
        EXPECT_FALSE(CheckCaptureChoice(error)) << r.x << "," << r.y;
        EXPECT_NE(error.find("does not lie inside the screen (320x240)"), std::string::npos)
            << error;
    }
    // 304 + 16 = 320 and 224 + 16 = 240: reaching the edge exactly is allowed.
    UseX11Region(display.c_str(), 304, 224, 16, 16);  // the last corner fits
    std::string error;
    EXPECT_TRUE(CheckCaptureChoice(error)) << error;
    // The choice is kept outside the test object, so the region is replaced here before another
    // test runs in this process.
    UseX11Screen(nullptr);
}

}  // namespace
}  // namespace vantrel::quimbro
