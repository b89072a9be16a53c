// The output size of SetOutputSize: libyuv's box filter over whatever a
// backend grabs, the changed rectangles scaled with the picture.
#include <gtest/gtest.h>
#include <libyuv/scale_argb.h>

#include <cstring>
#include <memory>
#include <vector>

#include "capture/scaled_backend_internal.h"

namespace vantrel::quimbro {
namespace {

// Hands out whatever picture the test put in it; counts the grabs.
class PictureBackend final : public ICaptureBackend {
public:
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // BGRX, 4 * width bytes a row
    bool unchanged = false;
    bool fail = false;
    bool reportChanges = false;  // hand out `changes` (else: not known)
    std::vector<RecorderRect> changes;
    int grabs = 0;

    void Fill(int w, int h, std::uint32_t (*colour)(int x, int y)) {
        width = w;
        height = h;
        pixels.resize(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) Set(x, y, colour(x, y));
    }
    void Set(int x, int y, std::uint32_t rgb) {
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = static_cast<std::uint8_t>(rgb);
        p[1] = static_cast<std::uint8_t>(rgb >> 8);
        p[2] = static_cast<std::uint8_t>(rgb >> 16);
        p[3] = 0xFF;
    }
    bool Grab(std::uint32_t, CapturedImage& image) override {
        ++grabs;
        if (fail) {
            image.absent = true;
            return false;
        }
        image = CapturedImage{pixels.data(), width, height, width * 4, unchanged};
        if (reportChanges) {
            image.changed = changes.data();
            image.changedCount = static_cast<std::uint32_t>(changes.size());
        }
        return true;
    }
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override { return window + 1; }
};

std::uint32_t PixelAt(const CapturedImage& image, int x, int y) {
    const std::uint8_t* p = image.pixels + static_cast<std::size_t>(y) * image.stride + 4 * x;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

struct Scaled {
    PictureBackend* inner;
    std::unique_ptr<CScaledBackend> backend;
};
Scaled Make(OutputSizeMode mode, int width, int height) {
    auto inner = std::make_unique<PictureBackend>();
    PictureBackend* raw = inner.get();
    return {raw, std::make_unique<CScaledBackend>(std::move(inner), mode, width, height)};
}

TEST(OutputSizeTest, FitKeepsTheShapeWithEvenSidesAndLeavesSmallPicturesAlone) {
    struct Case {
        OutputSizeMode mode;
        int limitW, limitH, w, h, outW, outH;
    } cases[] = {
        {OutputSizeMode::kFit, 1920, 1080, 3840, 2160, 1920, 1080},  // a 4K screen as 1080p
        {OutputSizeMode::kFit, 1920, 1080, 1280, 720, 1280, 720},    // fits already
        {OutputSizeMode::kFit, 1920, 1080, 1080, 3000, 388, 1080},   // tall: the height decides
        {OutputSizeMode::kFit, 1000, 1000, 2001, 1001, 1000, 500},   // odd sides made even
        {OutputSizeMode::kFit, 16, 16, 5000, 3, 16, 2},              // never under 2
        {OutputSizeMode::kExact, 640, 360, 3840, 2160, 640, 360},
        {OutputSizeMode::kExact, 800, 800, 320, 240, 800, 800},  // also up
        {OutputSizeMode::kOff, 640, 360, 3840, 2160, 3840, 2160},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        OutputSizeFor(c.mode, c.limitW, c.limitH, c.w, c.h, w, h);
        EXPECT_EQ(w, c.outW) << c.w << "x" << c.h << " in " << c.limitW << "x" << c.limitH;
        EXPECT_EQ(h, c.outH) << c.w << "x" << c.h << " in " << c.limitW << "x" << c.limitH;
    }
    EXPECT_TRUE(IsValidOutputSize(2, 16384));
    EXPECT_FALSE(IsValidOutputSize(1, 100));
    EXPECT_FALSE(IsValidOutputSize(100, 16385));
}

// A box filter averages every source pixel: a one-pixel checkerboard halved is
// one grey, where a point sampler would keep black or white. The four
// quadrants of colour land where they belong.
TEST(ScaledBackendTest, HalvingAveragesEveryPixelAndKeepsThePlaces) {
    Scaled s = Make(OutputSizeMode::kExact, 64, 32);
    s.inner->Fill(128, 64, [](int x, int y) -> std::uint32_t {
        if (y < 32) return ((x + y) & 1) ? 0xFFFFFF : 0x000000;  // top: checkerboard
        return x < 64 ? 0xC00000 : 0x0000C0;                     // bottom: red | blue
    });
    CapturedImage image;
    ASSERT_TRUE(s.backend->Grab(0, image));
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 32);
    EXPECT_EQ(image.changed, nullptr);  // the whole first picture
    for (const auto& [x, y] : {std::pair{0, 0}, {31, 7}, {63, 15}}) {
        const std::uint32_t p = PixelAt(image, x, y);
        for (int shift : {0, 8, 16}) {
            const int v = static_cast<int>((p >> shift) & 0xFF);
            EXPECT_NEAR(v, 128, 2) << x << "," << y;
        }
    }
    EXPECT_EQ(PixelAt(image, 5, 20), 0xC00000u);
    EXPECT_EQ(PixelAt(image, 31, 31), 0xC00000u);
    EXPECT_EQ(PixelAt(image, 32, 16), 0x0000C0u);
    EXPECT_EQ(PixelAt(image, 63, 31), 0x0000C0u);
    // Window owners are the inner backend's.
    EXPECT_EQ(s.backend->WindowOwner(41), std::optional<std::uint32_t>(42));
}

// Changes scale with the picture: the reported rectangles cover every output
// pixel that differs, and the partly rescaled picture equals a fresh scale of
// the whole new one.
TEST(ScaledBackendTest, ChangedPartsAreRescaledExactlyAndReportedAtTheNewSize) {
    Scaled s = Make(OutputSizeMode::kFit, 640, 360);
    s.inner->Fill(1920, 1080, [](int x, int y) -> std::uint32_t {
        return static_cast<std::uint32_t>((x * 7 + y * 13) & 0xFF) * 0x010101u;
    });
    CapturedImage image;
    ASSERT_TRUE(s.backend->Grab(0, image));
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 360);
    const std::vector<std::uint8_t> before(image.pixels, image.pixels + 640 * 360 * 4);

    // Two small changes, one on an edge.
    s.inner->reportChanges = true;
    s.inner->changes = {{301, 200, 17, 5}, {1900, 1070, 20, 10}};
    for (const RecorderRect& r : s.inner->changes)
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) s.inner->Set(x, y, 0x20E040);
    ASSERT_TRUE(s.backend->Grab(1, image));
    ASSERT_NE(image.changed, nullptr);
    ASSERT_EQ(image.changedCount, 2u);

    std::vector<std::uint8_t> whole(640 * 360 * 4);
    libyuv::ARGBScale(s.inner->pixels.data(), 1920 * 4, 1920, 1080, whole.data(), 640 * 4, 640, 360,
                      libyuv::kFilterBox);
    EXPECT_EQ(std::memcmp(whole.data(), image.pixels, whole.size()), 0);
    for (int y = 0; y < 360; ++y) {
        for (int x = 0; x < 640; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * 640 + x) * 4;
            if (std::memcmp(&before[at], image.pixels + at, 4) == 0) continue;
            bool covered = false;
            for (std::uint32_t k = 0; k < image.changedCount; ++k) {
                const RecorderRect& r = image.changed[k];
                covered |= x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
            }
            ASSERT_TRUE(covered) << x << "," << y;
        }
    }
    for (std::uint32_t k = 0; k < image.changedCount; ++k) {
        const RecorderRect& r = image.changed[k];
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        EXPECT_LE(r.x + r.width, 640);
        EXPECT_LE(r.y + r.height, 360);
        EXPECT_LE(r.width, 12);  // a 17-pixel change is 6 pixels, plus the filter's reach
    }
}

TEST(ScaledBackendTest, UnchangedSmallAndFailedPicturesPassThrough) {
    Scaled s = Make(OutputSizeMode::kFit, 320, 240);
    s.inner->Fill(640, 480,
                  [](int x, int) -> std::uint32_t { return x < 320 ? 0x102030 : 0xF0E0D0; });
    CapturedImage first, image;
    ASSERT_TRUE(s.backend->Grab(0, first));
    const std::uint8_t* scaled = first.pixels;

    // The inner picture unchanged: the previous scaled one, unchanged.
    s.inner->unchanged = true;
    ASSERT_TRUE(s.backend->Grab(1, image));
    EXPECT_TRUE(image.unchanged);
    EXPECT_EQ(image.pixels, scaled);
    ASSERT_NE(image.changed, nullptr);
    EXPECT_EQ(image.changedCount, 0u);

    // Nothing to take: absent, as the inner backend said.
    s.inner->fail = true;
    EXPECT_FALSE(s.backend->Grab(2, image));
    EXPECT_TRUE(image.absent);

    // A picture that fits is handed on as it is, pixels and all.
    s.inner->fail = false;
    s.inner->unchanged = false;
    s.inner->Fill(200, 100, [](int, int) -> std::uint32_t { return 0x445566; });
    ASSERT_TRUE(s.backend->Grab(3, image));
    EXPECT_EQ(image.pixels, s.inner->pixels.data());
    EXPECT_EQ(image.width, 200);
    EXPECT_EQ(image.height, 100);
    EXPECT_EQ(s.inner->grabs, 4);
}

}  // namespace
}  // namespace vantrel::quimbro
