#include "codec/faldeno.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/faldeno_internal.h"
#include "contracts/picture_format.h"
#include "testsupport/require_environment.h"
#include "testsupport/synthetic_pictures.h"

namespace vantrel {
namespace {

using testing::MakeScene;
using testing::PicturePsnr;
using testing::Scene;
using Bytes = std::vector<unsigned char>;

struct EncodedFrame {
    Bytes data;
    bool key;
};

// Encodes one picture and returns a copy of the access unit (empty when the
// codec answered with length 0).
EncodedFrame EncodeOne(IRtFaldeno& codec, const Bytes& picture) {
    unsigned char* data = nullptr;
    int length = -1, key = -1;
    const int rc = codec.Encode(&data, &length, &key, picture.data(), 0, 0);
    EXPECT_EQ(rc, 0);
    if (rc != 0 || length <= 0) return {{}, false};
    EXPECT_NE(data, nullptr);
    return {Bytes(data, data + length), key != 0};
}

struct Decoded {
    int rc;
    Bytes picture;  // empty: no picture
};

Decoded DecodeOne(IRtFaldeno& codec, const Bytes& unit, int isKey = 0) {
    unsigned char* picture = nullptr;
    int length = -1, extra = -1;
    const int rc =
        codec.Decode(&picture, &length, &extra, unit.data(), static_cast<int>(unit.size()), isKey);
    EXPECT_EQ(extra, 0);
    if (rc != 0 || length <= 0) {
        EXPECT_TRUE(length == 0) << "a failed or empty decode must report length 0";
        return {rc, {}};
    }
    return {rc, Bytes(picture, picture + length)};
}

// ---------------------------------------------------------------------------
// Round trips: exact size and format, and the quality at two quantisers.

struct RoundTripCase {
    int width, height, bits;
};

class FaldenoRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(FaldenoRoundTrip, DecodesExactFormatWithExpectedQuality) {
    const auto [width, height, bits] = GetParam();
    const std::int32_t stride = PictureStride(bits, width);
    const std::int32_t size = PictureSize(bits, width, height);
    // Floors from measurements on these pictures (lowest seen: 33.8 dB at 26,
    // 29.9 dB at 37; the noisy video region dominates), with margin.
    const struct {
        int quality;
        double minPsnr;
    } qualities[] = {{26, 32.0}, {37, 28.0}};
    for (const auto& q : qualities) {
        CRtFaldeno codec;
        ASSERT_EQ(codec.Init(1, bits, q.quality, 10, width, height), 0);
        ASSERT_EQ(codec.Init(0, bits, q.quality, 0, width, height), 0);
        Bytes picture;
        for (int frame = 0; frame < 3; ++frame) {
            MakeScene(Scene::kVideoRegion, frame, bits, width, height, picture);
            const EncodedFrame unit = EncodeOne(codec, picture);
            ASSERT_FALSE(unit.data.empty());
            EXPECT_EQ(unit.key, frame == 0);
            const Decoded out = DecodeOne(codec, unit.data, unit.key);
            ASSERT_EQ(out.rc, 0);
            ASSERT_EQ(out.picture.size(), static_cast<std::size_t>(size));
            const double psnr =
                PicturePsnr(picture.data(), out.picture.data(), bits, width, height);
            RecordProperty("psnr_q" + std::to_string(q.quality) + "_f" + std::to_string(frame),
                           std::to_string(psnr));
            std::printf("%dx%d@%d q%d frame %d: %zu bytes, PSNR %.2f dB\n", width, height, bits,
                        q.quality, frame, unit.data.size(), psnr);
            EXPECT_GE(psnr, q.minPsnr);
            // Format: X bytes 0xFF at 32 bits; row padding 0 at 24 bits.
            for (int y = 0; y < height; y += 97) {
                const unsigned char* row =
                    out.picture.data() + static_cast<std::size_t>(y) * stride;
                if (bits == 32) {
                    for (int x = 0; x < width; x += 13) ASSERT_EQ(row[x * 4 + 3], 0xFF);
                } else {
                    for (int p = width * 3; p < stride; ++p) ASSERT_EQ(row[p], 0);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FaldenoRoundTrip,
    ::testing::Values(RoundTripCase{1920, 1080, 24}, RoundTripCase{1920, 1080, 32},
                      RoundTripCase{1366, 768, 24}, RoundTripCase{1366, 768, 32},
                      RoundTripCase{1023, 767, 24}, RoundTripCase{1023, 767, 32}),
    [](const auto& tc) {
        return std::to_string(tc.param.width) + "x" + std::to_string(tc.param.height) + "_" +
               std::to_string(tc.param.bits);
    });

// The encoder settings the benchmarks compare must all set up and give streams
// that our decoder reads at the library's quality floor, deltas included.
FaldenoEncoderOptions Threaded(bool screenContent, int threads, int slices, int complexity = -1) {
    FaldenoEncoderOptions options;
    options.screenContent = screenContent;
    options.threads = threads;
    options.slices = slices;
    options.complexity = complexity;
    return options;
}

TEST(Faldeno, EncoderSettingsRoundTrip) {
    struct Case {
        const char* name;
        FaldenoEncoderOptions options;
    } cases[] = {
        {"library", {}},
        {"camera", Threaded(false, 2, 2)},
        {"one thread, one slice", Threaded(true, 1, 1)},
        {"high complexity", Threaded(true, 4, 4, 2)},
        {"no deblocking", {}},
        {"no background detection, scene changes", {}},
        {"encoder's reference count, long-term references", {}},
        {"size-limited slices, lossless link", {}},
    };
    cases[4].options.loopFilter = 1;
    cases[5].options.backgroundDetection = false;
    cases[5].options.sceneChangeDetect = true;
    cases[6].options.refFrames = -1;
    cases[6].options.longTermReference = true;
    cases[7].options.sliceSizeLimit = 8 * 1024;
    cases[7].options.losslessLink = true;
    constexpr int kWidth = 640, kHeight = 360, kBits = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRtFaldeno codec(c.options);
        ASSERT_EQ(codec.Init(1, kBits, 37, 10, kWidth, kHeight), 0);
        ASSERT_EQ(codec.Init(0, kBits, 37, 0, kWidth, kHeight), 0);
        Bytes picture;
        for (int frame = 0; frame < 4; ++frame) {
            MakeScene(Scene::kScrollingText, frame, kBits, kWidth, kHeight, picture);
            const EncodedFrame unit = EncodeOne(codec, picture);
            ASSERT_FALSE(unit.data.empty()) << "frame " << frame;
            EXPECT_EQ(unit.key, frame == 0) << "frame " << frame;
            const Decoded out = DecodeOne(codec, unit.data, unit.key);
            ASSERT_EQ(out.rc, 0) << "frame " << frame;
            ASSERT_FALSE(out.picture.empty()) << "frame " << frame;
            EXPECT_GE(PicturePsnr(picture.data(), out.picture.data(), kBits, kWidth, kHeight), 28.0)
                << "frame " << frame;
        }
    }
}

// Odd sizes are coded one pixel larger; the padding must not bleed into the
// cropped picture's last row and column. The smallest sizes work too.
TEST(Faldeno, OddAndSmallestSizesKeepLastRowAndColumn) {
    const struct {
        int width, height, bits;
    } sizes[] = {{33, 17, 24}, {15, 15, 32}, {16, 31, 24}, {17, 16, 32}};
    for (const auto& sz : sizes) {
        SCOPED_TRACE(std::to_string(sz.width) + "x" + std::to_string(sz.height));
        CRtFaldeno codec;
        ASSERT_EQ(codec.Init(1, sz.bits, 10, 5, sz.width, sz.height), 0);
        ASSERT_EQ(codec.Init(0, sz.bits, 10, 0, sz.width, sz.height), 0);
        const std::int32_t stride = PictureStride(sz.bits, sz.width);
        const int bpp = sz.bits / 8;
        Bytes picture(static_cast<std::size_t>(PictureSize(sz.bits, sz.width, sz.height)), 0);
        for (int y = 0; y < sz.height; ++y)
            for (int x = 0; x < sz.width; ++x) {
                unsigned char* p = picture.data() + static_cast<std::size_t>(y) * stride + x * bpp;
                const bool edge = x == sz.width - 1 || y == sz.height - 1;
                p[0] = p[1] = p[2] = edge ? 230 : 40;
            }
        const Decoded out = DecodeOne(codec, EncodeOne(codec, picture).data);
        ASSERT_EQ(out.picture.size(), picture.size());
        auto at = [&](int x, int y) {
            return out.picture[static_cast<std::size_t>(y) * stride + x * bpp + 1];
        };
        EXPECT_NEAR(at(sz.width - 1, sz.height - 1), 230, 16);
        EXPECT_NEAR(at(sz.width / 2, sz.height / 2), 40, 16);
    }
}

// ---------------------------------------------------------------------------
// Set-up.

TEST(Faldeno, InitRefusesWhatItCannotTake) {
    const struct {
        int encoder, bits, width, height;
        const char* what;
    } refused[] = {
        {1, 16, 64, 64, "depth 16"},
        {0, 8, 64, 64, "decoder depth 8"},
        {1, 0, 64, 64, "depth 0"},
        {1, 24, 0, 64, "width 0"},
        {0, 24, 64, -1, "height -1"},
        {1, 32, -64, 64, "negative width"},
        {1, 24, 8192, 8192, "larger than the encoder's level limit"},
        {1, 24, 65535, 16, "65535 wide"},
        {1, 24, 14, 64, "narrower than the codec's smallest picture"},
        {1, 32, 64, 1, "lower than the codec's smallest picture"},
        {0, 32, 65535, 65535, "picture beyond 32-bit size"},
        {0, 24, 30000, 30000, "picture beyond 32-bit size at 24 bits"},
        {0, 32, 16000, 16000, "decoder beyond the level limit (a peer's 1 GB picture)"},
        {0, 24, 8690, 64, "decoder side beyond the level limit"},
        {2, 24, 64, 64, "neither encoder nor decoder"},
    };
    CRtFaldeno codec;
    for (const auto& c : refused) {
        EXPECT_NE(codec.Init(c.encoder, c.bits, 30, 5, c.width, c.height), 0) << c.what;
    }
    // Out-of-range quality and frame rate are clamped, not refused.
    EXPECT_EQ(codec.Init(1, 24, -5, 0, 64, 48), 0);
    EXPECT_EQ(codec.Init(1, 32, 99, 1000, 64, 48), 0);
    EXPECT_EQ(codec.Init(1, 24, 37, 3, 15, 15), 0);
    // The largest pictures the encoder writes are accepted by the decoder.
    EXPECT_EQ(codec.Init(0, 32, 37, 0, 4096, 2304), 0);
    EXPECT_EQ(codec.Init(0, 24, 37, 0, 8688, 64), 0);
}

TEST(Faldeno, EncodeAndDecodeNeedASuccessfulInit) {
    CRtFaldeno codec;
    Bytes picture;
    MakeScene(Scene::kStaticDesktop, 0, 24, 64, 48, picture);
    unsigned char* data = reinterpret_cast<unsigned char*>(&picture);
    int length = 7, key = 7, extra = 7;
    EXPECT_NE(codec.Encode(&data, &length, &key, picture.data(), 0, 0), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(codec.Decode(&data, &length, &extra, picture.data(), 100, 1), 0);
    EXPECT_EQ(length, 0);

    // A refused Init leaves no set-up behind.
    ASSERT_EQ(codec.Init(1, 24, 30, 5, 64, 48), 0);
    ASSERT_NE(codec.Init(1, 16, 30, 5, 64, 48), 0);
    EXPECT_NE(codec.Encode(&data, &length, &key, picture.data(), 0, 0), 0);
    ASSERT_EQ(codec.Init(1, 24, 30, 5, 64, 48), 0);
    EXPECT_NE(codec.Encode(&data, &length, &key, nullptr, 0, 0), 0);
    EXPECT_NE(codec.Encode(nullptr, &length, &key, picture.data(), 0, 0), 0);
}

// A peer's screen description that the decoder refuses must not blank a
// viewer that keeps its old format: the working decoder stays, and the stream
// at the kept size goes on decoding, also across a reference between frames.
TEST(Faldeno, RefusedDecoderInitKeepsTheWorkingDecoder) {
    CRtFaldeno codec;
    ASSERT_EQ(codec.Init(1, 24, 30, 5, 64, 48), 0);
    ASSERT_EQ(codec.Init(0, 24, 30, 0, 64, 48), 0);
    Bytes first, second;
    MakeScene(Scene::kStaticDesktop, 0, 24, 64, 48, first);
    MakeScene(Scene::kSmallChange, 1, 24, 64, 48, second);
    const EncodedFrame key = EncodeOne(codec, first);
    ASSERT_TRUE(key.key);
    ASSERT_FALSE(DecodeOne(codec, key.data, 1).picture.empty());

    const struct {
        int bits, width, height;
    } refused[] = {{16, 64, 48}, {24, 0, 48}, {24, 8690, 64}, {32, 65535, 65535}};
    for (const auto& r : refused) EXPECT_NE(codec.Init(0, r.bits, 30, 0, r.width, r.height), 0);

    const EncodedFrame delta = EncodeOne(codec, second);
    ASSERT_FALSE(delta.key);
    const Decoded decoded = DecodeOne(codec, delta.data, 0);
    EXPECT_EQ(decoded.rc, 0);
    ASSERT_EQ(decoded.picture.size(), second.size());
    EXPECT_GT(PicturePsnr(decoded.picture.data(), second.data(), 24, 64, 48), 25.0);
}

TEST(Faldeno, EncoderAndDecoderDoNotDisturbEachOther) {
    // The share engine encodes one size while the viewer decodes another, on
    // two threads at once.
    CRtFaldeno codec;
    CRtFaldeno peer;
    ASSERT_EQ(codec.Init(1, 24, 30, 5, 320, 240), 0);
    ASSERT_EQ(peer.Init(1, 32, 30, 5, 160, 96), 0);
    ASSERT_EQ(codec.Init(0, 32, 30, 0, 160, 96), 0);
    std::vector<Bytes> incoming;
    Bytes picture;
    for (int f = 0; f < 6; ++f) {
        MakeScene(Scene::kSmallChange, f, 32, 160, 96, picture);
        incoming.push_back(EncodeOne(peer, picture).data);
    }
    std::thread decoder([&] {
        for (const Bytes& unit : incoming) {
            const Decoded out = DecodeOne(codec, unit);
            EXPECT_EQ(out.rc, 0);
            EXPECT_EQ(out.picture.size(), static_cast<std::size_t>(PictureSize(32, 160, 96)));
        }
    });
    for (int f = 0; f < 6; ++f) {
        MakeScene(Scene::kSmallChange, f, 24, 320, 240, picture);
        EXPECT_FALSE(EncodeOne(codec, picture).data.empty());
    }
    decoder.join();
}

// ---------------------------------------------------------------------------
// Key frames and unchanged pictures.

TEST(Faldeno, KeyFramesAndUnchangedPictures) {
    const int w = 320, h = 240;
    CRtFaldeno codec;
    ASSERT_EQ(codec.Init(1, 24, 30, 5, w, h), 0);
    ASSERT_EQ(codec.Init(0, 24, 30, 0, w, h), 0);
    Bytes p0, p1, p2;
    MakeScene(Scene::kSmallChange, 0, 24, w, h, p0);
    MakeScene(Scene::kSmallChange, 1, 24, w, h, p1);
    MakeScene(Scene::kSmallChange, 2, 24, w, h, p2);

    EXPECT_TRUE(EncodeOne(codec, p0).key) << "first frame";
    EncodedFrame delta = EncodeOne(codec, p1);
    ASSERT_FALSE(delta.data.empty());
    EXPECT_FALSE(delta.key);

    // Unchanged: 0 with length 0.
    EXPECT_TRUE(EncodeOne(codec, p1).data.empty());
    EXPECT_TRUE(EncodeOne(codec, p1).data.empty());

    // Unchanged but a key frame was forced: encoded, as an IDR frame that a fresh
    // decoder can start from.
    ASSERT_EQ(codec.ForceIFrame(), 0);
    const EncodedFrame forced = EncodeOne(codec, p1);
    ASSERT_FALSE(forced.data.empty());
    EXPECT_TRUE(forced.key);
    const Decoded fresh = DecodeOne(codec, forced.data, 1);
    ASSERT_EQ(fresh.rc, 0);
    EXPECT_GT(PicturePsnr(p1.data(), fresh.picture.data(), 24, w, h), 30.0);

    // The flag is consumed: the next frame is a delta again.
    EXPECT_FALSE(EncodeOne(codec, p2).key);

    // Init sets up again: its first frame is a key frame, even for a picture
    // equal to the last one.
    ASSERT_EQ(codec.Init(1, 24, 30, 5, w, h), 0);
    EXPECT_TRUE(EncodeOne(codec, p2).key);
}

// ---------------------------------------------------------------------------
// Changed rows: the codec keeps its I420 picture and converts only the rows that
// changed, told by rectangles (EncodeChanged) or found by comparing (Encode).

struct ChangeStep {
    std::vector<RecorderRect> modify;  // pixels rewritten in this step
    // What EncodeChanged is told; nullopt: the same as `modify`.
    std::optional<std::vector<RecorderRect>> report;
    bool forceKey = false;
};

struct ChangedRowsCase {
    const char* name;
    int width, height, bits;
    std::vector<ChangeStep> steps;
};

void Scribble(Bytes& picture, int bits, int width, int height, const RecorderRect& r,
              std::mt19937& random) {
    const int stride = PictureStride(bits, width);
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, height); ++y)
        for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, width); ++x)
            for (int c = 0; c < bits / 8; ++c)
                picture[static_cast<std::size_t>(y) * stride + x * (bits / 8) + c] =
                    static_cast<unsigned char>(random());
}

class FaldenoChangedRows : public ::testing::TestWithParam<ChangedRowsCase> {};

TEST_P(FaldenoChangedRows, SamePlanesAndUnitsAsAWholePictureConversion) {
    const ChangedRowsCase& c = GetParam();
    FaldenoEncoderOptions one;
    one.threads = 1;
    CRtFaldeno told(one);      // EncodeChanged with the rectangles
    CRtFaldeno compared(one);  // Encode, which compares every row
    for (CRtFaldeno* codec : {&told, &compared})
        ASSERT_EQ(codec->Init(1, c.bits, 30, 10, c.width, c.height), 0);
    // The share engine's encoder: told the rectangles, converts their rows
    // without comparing them.
    FaldenoEncoderOptions trusting = one;
    trusting.changeCheck = FaldenoChangeCheck::kTrust;
    CFaldenoEncoder trusted(trusting);
    ASSERT_EQ(trusted.Init(c.bits, 30, 10, c.width, c.height), 0);
    auto encodeTrusted = [&trusted](const Bytes& p, const RecorderRect* rects,
                                    std::uint32_t count) {
        unsigned char* data = nullptr;
        int length = -1, key = -1;
        EXPECT_EQ(trusted.Encode(&data, &length, &key, p.data(), rects, count), 0);
        return length > 0 ? Bytes(data, data + length) : Bytes();
    };
    Bytes picture;
    MakeScene(Scene::kStaticDesktop, 0, c.bits, c.width, c.height, picture);
    std::mt19937 random(7);
    const EncodedFrame first = EncodeOne(told, picture);
    EXPECT_EQ(first.data, EncodeOne(compared, picture).data);
    EXPECT_EQ(encodeTrusted(picture, nullptr, 0), first.data);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const ChangeStep& step = c.steps[i];
        SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i));
        for (const RecorderRect& r : step.modify)
            Scribble(picture, c.bits, c.width, c.height, r, random);
        if (step.forceKey) {
            told.ForceIFrame();
            compared.ForceIFrame();
            trusted.ForceKeyFrame();
        }
        const std::vector<RecorderRect>& report = step.report ? *step.report : step.modify;
        unsigned char* data = nullptr;
        int length = -1, key = -1;
        ASSERT_EQ(told.EncodeChanged(&data, &length, &key, picture.data(), report.data(),
                                     static_cast<std::uint32_t>(report.size())),
                  0);
        const Bytes toldUnit(data, data + length);
        const EncodedFrame comparedUnit = EncodeOne(compared, picture);
        EXPECT_EQ(toldUnit, comparedUnit.data);
        const Bytes trustedUnit =
            encodeTrusted(picture, report.data(), static_cast<std::uint32_t>(report.size()));
        // The same unit where the rectangles hold exactly the changed rows (or
        // none); a rectangle over unchanged rows is encoded when trusted.
        if (!step.modify.empty() || report.empty()) {
            EXPECT_EQ(trustedUnit, comparedUnit.data);
        }
        const bool changed = !step.modify.empty();
        EXPECT_EQ(!toldUnit.empty(), changed || step.forceKey);
        // The planes equal those a freshly set-up codec converts from the
        // whole picture.
        CRtFaldeno fresh(one);
        ASSERT_EQ(fresh.Init(1, c.bits, 30, 10, c.width, c.height), 0);
        EncodeOne(fresh, picture);
        const Bytes whole = fresh.EncoderPlanes();
        EXPECT_EQ(told.EncoderPlanes(), whole);
        EXPECT_EQ(compared.EncoderPlanes(), whole);
        EXPECT_EQ(trusted.EncoderPlanes(), whole);
    }
}

// A step that rewrites `rects` and says so.
ChangeStep Modify(std::vector<RecorderRect> rects) {
    return {std::move(rects), std::nullopt, false};
}
// A step that rewrites nothing and reports `rects`.
ChangeStep Report(std::vector<RecorderRect> rects, bool forceKey = false) {
    return {{}, std::move(rects), forceKey};
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaldenoChangedRows,
    ::testing::Values(
        ChangedRowsCase{
            "inside one band", 64, 48, 24, {Modify({{10, 5, 7, 3}}), Modify({{40, 20, 2, 2}})}},
        ChangedRowsCase{
            "across a band edge", 64, 48, 32, {Modify({{0, 14, 64, 4}}), Modify({{3, 31, 5, 2}})}},
        ChangedRowsCase{
            "odd size: last row and column",
            65,
            47,
            24,
            {Modify({{60, 46, 5, 1}}), Modify({{64, 0, 1, 47}}), Modify({{0, 45, 65, 2}})}},
        ChangedRowsCase{
            "odd size at 32 bits", 33, 17, 32, {Modify({{32, 16, 1, 1}}), Modify({{0, 0, 1, 1}})}},
        ChangedRowsCase{"rectangles partly outside are clipped",
                        64,
                        48,
                        32,
                        {Modify({{-10, -10, 20, 20}, {60, 40, 100, 100}})}},
        ChangedRowsCase{"several overlapping rectangles",
                        96,
                        64,
                        24,
                        {Modify({{0, 0, 30, 30}, {20, 20, 30, 30}, {90, 60, 6, 4}})}},
        ChangedRowsCase{"nothing changed, then a key frame request",
                        64,
                        48,
                        24,
                        {Report({}), Report({}, true)}},
        ChangedRowsCase{"told of a change that is none", 64, 48, 24, {Report({{0, 0, 64, 48}})}},
        ChangedRowsCase{"empty and outside rectangles are ignored",
                        64,
                        48,
                        24,
                        {Report({{0, 0, 0, 9}, {64, 0, 5, 5}, {0, 48, 9, 9}})}}),
    [](const ::testing::TestParamInfo<ChangedRowsCase>& param) {
        std::string name = param.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Faldeno, EncodeChangedChecksItsArguments) {
    CRtFaldeno codec;
    unsigned char* data = nullptr;
    int length = 0, key = 0;
    const Bytes picture(static_cast<std::size_t>(PictureSize(24, 64, 48)), 0);
    EXPECT_EQ(codec.EncodeChanged(&data, &length, &key, picture.data(), nullptr, 0),
              kFaldenoNotReady);
    ASSERT_EQ(codec.Init(1, 24, 30, 10, 64, 48), 0);
    EXPECT_EQ(codec.EncodeChanged(&data, &length, &key, picture.data(), nullptr, 3),
              kFaldenoBadArgument);
    EXPECT_EQ(codec.EncodeChanged(&data, &length, &key, nullptr, nullptr, 0), kFaldenoBadArgument);
    // The first picture after Init is coded whole, whatever the rectangles say.
    const RecorderRect none[1] = {};
    ASSERT_EQ(codec.EncodeChanged(&data, &length, &key, picture.data(), none, 0), 0);
    EXPECT_GT(length, 0);
    EXPECT_EQ(key, 1);
}

TEST(Faldeno, ForceIFrameFromAnotherThreadDuringEncoding) {
    const int w = 320, h = 240;
    CRtFaldeno codec;
    ASSERT_EQ(codec.Init(1, 32, 30, 5, w, h), 0);
    ASSERT_EQ(codec.Init(0, 32, 30, 0, w, h), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> forced{0};
    std::thread requester([&] {
        while (!stop) {
            codec.ForceIFrame();
            ++forced;
            std::this_thread::yield();
        }
    });
    Bytes picture;
    int keys = 0;
    for (int f = 0; f < 20; ++f) {
        MakeScene(Scene::kSmallChange, f, 32, w, h, picture);
        const EncodedFrame unit = EncodeOne(codec, picture);
        ASSERT_FALSE(unit.data.empty());
        keys += unit.key;
        EXPECT_EQ(DecodeOne(codec, unit.data, unit.key).rc, 0);
    }
    stop = true;
    requester.join();
    EXPECT_GT(forced.load(), 0);
    EXPECT_GE(keys, 2);
    codec.ForceIFrame();
    MakeScene(Scene::kSmallChange, 99, 32, w, h, picture);
    EXPECT_TRUE(EncodeOne(codec, picture).key);
}

// ---------------------------------------------------------------------------
// Input from a remote peer: wrong sizes, losses and garbage.

TEST(Faldeno, DecodedSizeOtherThanInitIsRefused) {
    const struct {
        int streamW, streamH, initW, initH;
    } cases[] = {
        {640, 360, 320, 180},  // larger than the viewer's buffer
        {320, 180, 640, 360},  // smaller
        {322, 180, 320, 180},  // two columns wider
        {320, 184, 320, 181},  // an odd Init takes one extra row, no more
        {320, 180, 320, 181},  // nor one row less: the last row would be missing
    };
    for (const auto& c : cases) {
        CRtFaldeno sender, viewer;
        ASSERT_EQ(sender.Init(1, 24, 30, 5, c.streamW, c.streamH), 0);
        ASSERT_EQ(viewer.Init(0, 24, 30, 0, c.initW, c.initH), 0);
        Bytes picture;
        MakeScene(Scene::kStaticDesktop, 0, 24, c.streamW, c.streamH, picture);
        const Decoded out = DecodeOne(viewer, EncodeOne(sender, picture).data, 1);
        EXPECT_EQ(out.rc, kFaldenoSizeMismatch) << c.streamW << "x" << c.streamH;
        EXPECT_TRUE(out.picture.empty());
    }
}

class FaldenoLoss : public ::testing::Test {
protected:
    static constexpr int kW = 320, kH = 240;
    void SetUp() override {
        ASSERT_EQ(m_Codec.Init(1, 24, 30, 5, kW, kH), 0);
        for (int f = 0; f < 12; ++f) {
            if (f == 8) m_Codec.ForceIFrame();
            MakeScene(Scene::kScrollingText, f, 24, kW, kH, m_Pictures.emplace_back());
            m_Units.push_back(EncodeOne(m_Codec, m_Pictures.back()));
            ASSERT_FALSE(m_Units.back().data.empty());
        }
        ASSERT_TRUE(m_Units[0].key);
        ASSERT_TRUE(m_Units[8].key);
        ASSERT_EQ(m_Codec.Init(0, 24, 30, 0, kW, kH), 0);
    }
    double Psnr(int frame, const Bytes& out) {
        return PicturePsnr(m_Pictures[frame].data(), out.data(), 24, kW, kH);
    }
    CRtFaldeno m_Codec;
    std::vector<Bytes> m_Pictures;
    std::vector<EncodedFrame> m_Units;
};

TEST_F(FaldenoLoss, DroppedFrameGivesNoPictureUntilNextKeyFrame) {
    for (int f = 0; f < 12; ++f) {
        if (f == 3) continue;  // lost on the way
        const Decoded out = DecodeOne(m_Codec, m_Units[f].data, m_Units[f].key);
        if (f < 3 || f >= 8) {
            ASSERT_EQ(out.rc, 0) << f;
            ASSERT_FALSE(out.picture.empty()) << f;
            EXPECT_GT(Psnr(f, out.picture), 30.0) << f;
        } else {
            // Never a stale or guessed picture after the loss.
            EXPECT_TRUE(out.picture.empty()) << f;
        }
    }
}

TEST_F(FaldenoLoss, StreamStartingWithoutKeyFrameWaitsForIt) {
    for (int f = 5; f < 12; ++f) {
        const Decoded out = DecodeOne(m_Codec, m_Units[f].data, m_Units[f].key);
        if (f < 8) {
            EXPECT_TRUE(out.picture.empty()) << f;
        } else {
            ASSERT_FALSE(out.picture.empty()) << f;
            EXPECT_GT(Psnr(f, out.picture), 30.0) << f;
        }
    }
}

TEST_F(FaldenoLoss, TruncatedAndCorruptUnitsNeverCrash) {
    std::mt19937 rng(1234);
    for (int f = 0; f < 12; ++f) {
        Bytes unit = m_Units[f].data;
        // Truncated at several points, then flipped bits.
        for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, unit.size() / 3,
                                unit.size() / 2, unit.size() - 1}) {
            if (cut == 0 || cut > unit.size()) continue;
            DecodeOne(m_Codec,
                      Bytes(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(cut)));
        }
        Bytes flipped = unit;
        for (int k = 0; k < 8; ++k)
            flipped[rng() % flipped.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
        DecodeOne(m_Codec, flipped);
    }
    for (int k = 0; k < 200; ++k) {
        Bytes junk(1 + rng() % 3000);
        for (auto& b : junk) b = static_cast<unsigned char>(rng());
        if (k % 2 == 0 && junk.size() > 4) {  // make it look like NAL units
            junk[0] = junk[1] = junk[2] = 0;
            junk[3] = 1;
        }
        DecodeOne(m_Codec, junk);
    }
    // The next intact key frame decodes correctly.
    const Decoded out = DecodeOne(m_Codec, m_Units[8].data, 1);
    ASSERT_EQ(out.rc, 0);
    ASSERT_FALSE(out.picture.empty());
    EXPECT_GT(Psnr(8, out.picture), 30.0);
}

// The peer runs Linux programs (ffmpeg); the Windows build has no peer tests.
#if !defined(_WIN32)
// ---------------------------------------------------------------------------
// An independent peer: ffmpeg decodes our stream, and we decode libx264's.

namespace fs = std::filesystem;

bool HaveFfmpegWithX264() {
    return std::system(
               "command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1 && "
               "ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") == 0;
}

std::vector<Bytes> DecodeI420(const std::vector<Bytes>& units, int w, int h);

class FaldenoPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveFfmpegWithX264())
            VANTREL_MISSING_TEST_ENVIRONMENT("ffmpeg with libx264 not installed");
        char tmpl[] = "/tmp/faldeno_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_Dir = tmpl;
    }
    void TearDown() override {
        if (!m_Dir.empty()) fs::remove_all(m_Dir);
    }
    static Bytes ReadFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteFile(const fs::path& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // ffmpeg's decode of `units` joined into one stream, written as
    // NAME.h264 in the test's folder: one I420 picture of w x h per unit.
    // Empty, with a failure, when ffmpeg fails or gives another count.
    std::vector<Bytes> FfmpegI420(const std::vector<Bytes>& units, int w, int h,
                                  const std::string& name) {
        Bytes stream;
        for (const Bytes& unit : units) stream.insert(stream.end(), unit.begin(), unit.end());
        const fs::path in = m_Dir / (name + ".h264"), out = m_Dir / (name + ".yuv");
        WriteFile(in, stream);
        if (std::system(("ffmpeg -v error -y -f h264 -i " + in.string() +
                         " -f rawvideo -pix_fmt yuv420p " + out.string())
                            .c_str()) != 0) {
            ADD_FAILURE() << "ffmpeg failed on " << in;
            return {};
        }
        const Bytes all = ReadFile(out);
        const std::size_t frameBytes = static_cast<std::size_t>(w) * h * 3 / 2;
        if (all.size() != frameBytes * units.size()) {
            ADD_FAILURE() << "ffmpeg gave " << all.size() / frameBytes << " pictures of "
                          << units.size() << " units";
            return {};
        }
        std::vector<Bytes> pictures;
        for (std::size_t f = 0; f < units.size(); ++f)
            pictures.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(f * frameBytes),
                                  all.begin() + static_cast<std::ptrdiff_t>((f + 1) * frameBytes));
        return pictures;
    }
    // Our decoder and ffmpeg give the same picture for every unit.
    void ExpectFfmpegDecodesAsOurs(const std::vector<Bytes>& units, int w, int h,
                                   const std::string& name) {
        const std::vector<Bytes> ours = DecodeI420(units, w, h);
        ASSERT_EQ(ours.size(), units.size());
        const std::vector<Bytes> theirs = FfmpegI420(units, w, h, name);
        ASSERT_EQ(theirs.size(), units.size());
        for (std::size_t f = 0; f < units.size(); ++f)
            EXPECT_TRUE(ours[f] == theirs[f]) << "unit " << f << " decodes differently";
    }
    fs::path m_Dir;
};

// Splits an Annex-B stream into access units: a unit begins at an access unit
// delimiter, SEI, SPS or PPS that follows a slice, or at a slice whose
// first_mb_in_slice is 0 (its first header bit is 1).
std::vector<Bytes> SplitAccessUnits(const Bytes& s) {
    std::vector<std::size_t> starts;  // offsets of start codes
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    Bytes current;
    bool currentHasSlice = false;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const std::size_t begin = starts[n];
        const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : s.size();
        std::size_t header = begin;
        while (s[header] == 0) ++header;
        ++header;  // past the 1
        if (header >= end) continue;
        const int type = s[header] & 0x1F;
        const bool slice = type == 1 || type == 5;
        const bool firstSlice = slice && header + 1 < end && (s[header + 1] & 0x80);
        const bool startsUnit = (type == 9 || type == 6 || type == 7 || type == 8 || firstSlice);
        if (startsUnit && currentHasSlice) {
            units.push_back(std::move(current));
            current.clear();
            currentHasSlice = false;
        }
        current.insert(current.end(), s.begin() + static_cast<std::ptrdiff_t>(begin),
                       s.begin() + static_cast<std::ptrdiff_t>(end));
        currentHasSlice |= slice;
    }
    if (currentHasSlice) units.push_back(std::move(current));
    return units;
}

TEST_F(FaldenoPeer, FfmpegDecodesEveryUnitWeWrite) {
    const struct { int w, h, bits; } sizes[] = {{640, 360, 24}, {1023, 767, 32}};
    for (const auto& sz : sizes) {
        SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
        CRtFaldeno codec;
        ASSERT_EQ(codec.Init(1, sz.bits, 26, 5, sz.w, sz.h), 0);
        const int frames = 5;
        std::vector<Bytes> pictures(frames);
        Bytes stream;
        for (int f = 0; f < frames; ++f) {
            if (f == 3) codec.ForceIFrame();
            MakeScene(Scene::kVideoRegion, f, sz.bits, sz.w, sz.h, pictures[f]);
            const EncodedFrame unit = EncodeOne(codec, pictures[f]);
            ASSERT_FALSE(unit.data.empty());
            stream.insert(stream.end(), unit.data.begin(), unit.data.end());
        }
        const fs::path in = m_Dir / "ours.h264", out = m_Dir / "ours.bgr";
        WriteFile(in, stream);
        // H.264 4:2:0 has no odd sizes: an odd picture is coded one pixel larger.
        const int codedW = sz.w + (sz.w & 1), codedH = sz.h + (sz.h & 1);
        const std::string probe =
            "ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
            "-of csv=p=0 " +
            in.string();
        FILE* pipe = popen(probe.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[64] = {};
        ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
        pclose(pipe);
        EXPECT_EQ(std::string(line), std::to_string(codedW) + "," + std::to_string(codedH) + "\n");
        const std::string cmd = "ffmpeg -v error -y -f h264 -i " + in.string() +
                                " -f rawvideo -pix_fmt bgr24 " + out.string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const Bytes decoded = ReadFile(out);
        const std::size_t frameBytes = static_cast<std::size_t>(codedW) * codedH * 3;
        ASSERT_EQ(decoded.size(), frameBytes * frames) << "every unit gives one picture";
        // Compare the top-left exact-size area with our source.
        for (int f = 0; f < frames; ++f) {
            Bytes cropped(static_cast<std::size_t>(PictureSize(sz.bits, sz.w, sz.h)), 0xFF);
            const std::int32_t stride = PictureStride(sz.bits, sz.w);
            for (int y = 0; y < sz.h; ++y)
                for (int x = 0; x < sz.w; ++x)
                    for (int c = 0; c < 3; ++c)
                        cropped[static_cast<std::size_t>(y) * stride +
                                static_cast<std::size_t>(x) * (sz.bits / 8) + c] =
                            decoded[f * frameBytes +
                                    (static_cast<std::size_t>(y) * codedW + x) * 3 + c];
            EXPECT_GT(PicturePsnr(pictures[f].data(), cropped.data(), sz.bits, sz.w, sz.h), 29.0)
                << f;
        }
    }
}

// Our decoder's I420 pictures of a stream (OpenH264's decoder, which
// CFaldenoDecoder wraps), each as Y, U, V planes of w x h without padding.
std::vector<Bytes> DecodeI420(const std::vector<Bytes>& units, int w, int h) {
    ISVCDecoder* dec = nullptr;
    EXPECT_EQ(WelsCreateDecoder(&dec), 0);
    if (!dec) return {};
    SDecodingParam param{};
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.sVideoProperty.size = sizeof(param.sVideoProperty);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    EXPECT_EQ(dec->Initialize(&param), 0);
    std::vector<Bytes> pictures;
    for (const Bytes& unit : units) {
        Bytes input(unit);
        input.resize(unit.size() + 64, 0);
        unsigned char* planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info{};
        EXPECT_EQ(
            dec->DecodeFrameNoDelay(input.data(), static_cast<int>(unit.size()), planes, &info),
            dsErrorFree);
        if (info.iBufferStatus != 1) continue;
        const SSysMEMBuffer& sys = info.UsrData.sSystemBuffer;
        EXPECT_EQ(sys.iWidth, w);
        EXPECT_EQ(sys.iHeight, h);
        Bytes out;
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? w / 2 : w, ph = p ? h / 2 : h, stride = sys.iStride[p ? 1 : 0];
            for (int y = 0; y < ph; ++y)
                out.insert(out.end(), info.pDst[p] + static_cast<std::ptrdiff_t>(y) * stride,
                           info.pDst[p] + static_cast<std::ptrdiff_t>(y) * stride + pw);
        }
        pictures.push_back(std::move(out));
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    return pictures;
}

// The viewer's picture is converted again only where the decoded planes
// changed: after every unit it must still be the whole conversion of the
// codec's planes, at odd sizes, both depths, and a height shared among threads.
TEST(FaldenoDecode, EveryPictureIsTheWholeConversionOfTheDecodedPlanes) {
    const struct {
        int w, h, bits;
        Scene scene;
    } cases[] = {{321, 241, 24, Scene::kSmallChange},
                 {320, 600, 32, Scene::kScrollingText},
                 {640, 528, 24, Scene::kVideoRegion}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + SceneName(c.scene));
        CRtFaldeno codec;
        ASSERT_EQ(codec.Init(1, c.bits, 30, 5, c.w, c.h), 0);
        ASSERT_EQ(codec.Init(0, c.bits, 30, 5, c.w, c.h), 0);
        std::vector<Bytes> units;
        std::vector<Bytes> shown;
        for (int f = 0; f < 10; ++f) {
            Bytes picture;
            // Frame 6 repeats frame 5: a unit only when the codec refines.
            MakeScene(c.scene, f == 6 ? 5 : f, c.bits, c.w, c.h, picture);
            const EncodedFrame unit = EncodeOne(codec, picture);
            if (unit.data.empty()) continue;
            units.push_back(unit.data);
            const Decoded out = DecodeOne(codec, unit.data, unit.key);
            ASSERT_EQ(out.rc, 0) << f;
            shown.push_back(out.picture);
        }
        const int codedW = c.w + (c.w & 1), codedH = c.h + (c.h & 1);
        const std::vector<Bytes> planes = DecodeI420(units, codedW, codedH);
        ASSERT_EQ(planes.size(), shown.size());
        const std::int32_t stride = PictureStride(c.bits, c.w);
        for (std::size_t i = 0; i < planes.size(); ++i) {
            const unsigned char* y = planes[i].data();
            const unsigned char* u = y + static_cast<std::size_t>(codedW) * codedH;
            const unsigned char* v = u + static_cast<std::size_t>(codedW / 2) * (codedH / 2);
            Bytes whole(static_cast<std::size_t>(PictureSize(c.bits, c.w, c.h)), 0);
            if (c.bits == 24)
                libyuv::I420ToRGB24(y, codedW, u, codedW / 2, v, codedW / 2, whole.data(), stride,
                                    c.w, c.h);
            else
                libyuv::I420ToARGB(y, codedW, u, codedW / 2, v, codedW / 2, whole.data(), stride,
                                   c.w, c.h);
            EXPECT_TRUE(shown[i] == whole) << "unit " << i;
        }
    }
}

// ffmpeg's own macroblock types of each picture of a stream (its mb_type
// debug table): 'S' for a skipped macroblock; one string per picture, row by row.
std::vector<std::string> FfmpegMacroblockTypes(const fs::path& stream, int mbWidth, int mbHeight) {
    const std::string cmd =
        "ffmpeg -hide_banner -nostats -probesize 32 -threads 1 -debug mb_type -f h264 -i " +
        stream.string() + " -f null - 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return {};
    std::vector<std::string> lines;
    char buffer[8192];
    while (fgets(buffer, sizeof buffer, pipe)) lines.emplace_back(buffer);
    pclose(pipe);
    std::vector<std::string> pictures;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("New frame, type:") == std::string::npos) continue;
        std::string types;
        for (std::size_t next = i + 1;
             next < lines.size() && types.size() < static_cast<std::size_t>(mbWidth) * mbHeight;
             ++next) {
            const std::string& line = lines[next];
            const std::size_t start = line.find("] ");
            // Other messages may come between the table's rows.
            if (start == std::string::npos ||
                line.size() < start + 2 + static_cast<std::size_t>(mbWidth) * 3 - 2 ||
                line.find_first_not_of(" SIiPAdDgG>|<X+-=\n", start + 2) != std::string::npos)
                continue;
            // Three characters per macroblock; its type is the first.
            for (int mb = 0; mb < mbWidth; ++mb) {
                const std::size_t at = start + 2 + static_cast<std::size_t>(mb) * 3;
                types += at < line.size() ? line[at] : '?';
            }
        }
        pictures.push_back(types);
    }
    return pictures;
}

// With a map of the changed macroblocks the codec skips every other one, and
// an independent decoder agrees with ours on every picture.
TEST_F(FaldenoPeer, SmallChangeSkipsEveryUnchangedMacroblock) {
    const int w = 640, h = 368, bits = 32, mbW = w / 16, mbH = h / 16;
    // The changed areas of pictures 1..3, in pixels: inside 3 x 2 macroblocks,
    // one macroblock, and 2 x 3 macroblocks across the picture's edge.
    const RecorderRect changes[] = {
        {10 * 16 + 3, 5 * 16 + 1, 40, 30}, {0, 0, 16, 16}, {w - 32, h - 40, 32, 40}};
    const struct {
        const char* name;
        FaldenoChangeCheck check;
        bool tellRectangles;  // false: Encode compares every row itself
    } modes[] = {{"compared rows", FaldenoChangeCheck::kCompare, false},
                 {"trusted rectangles", FaldenoChangeCheck::kTrust, true}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        FaldenoEncoderOptions options;
        options.changeCheck = mode.check;
        CFaldenoEncoder encoder(options);
        ASSERT_EQ(encoder.Init(bits, 30, 10, w, h), 0);
        Bytes picture;
        MakeScene(Scene::kStaticDesktop, 0, bits, w, h, picture);
        std::vector<Bytes> units;
        std::vector<std::vector<std::uint8_t>> changedMbs;  // per delta picture
        auto encode = [&](const RecorderRect* rect) {
            unsigned char* data = nullptr;
            int length = 0, key = 0;
            ASSERT_EQ(encoder.Encode(&data, &length, &key, picture.data(), rect, rect ? 1u : 0u),
                      0);
            ASSERT_GT(length, 0);
            units.emplace_back(data, data + length);
        };
        encode(nullptr);
        for (const RecorderRect& r : changes) {
            std::vector<std::uint8_t> mbs(static_cast<std::size_t>(mbW) * mbH, 0);
            for (int y = r.y; y < r.y + r.height; ++y) {
                for (int x = r.x; x < r.x + r.width; ++x) {
                    unsigned char* px = &picture[(static_cast<std::size_t>(y) * w + x) * 4];
                    px[0] = static_cast<unsigned char>(x * 7 + y * 3);
                    px[1] = static_cast<unsigned char>(255 - px[1]);
                    px[2] = static_cast<unsigned char>(y * 11);
                    mbs[static_cast<std::size_t>(y / 16) * mbW + x / 16] = 1;
                }
            }
            changedMbs.push_back(mbs);
            encode(mode.tellRectangles ? &r : nullptr);
        }
        // A picture of one changed macroblock costs a few dozen bytes, not one
        // bit or more per macroblock of the picture.
        EXPECT_LT(units[2].size(), 200u);

        ExpectFfmpegDecodesAsOurs(units, w, h, "map");

        std::vector<std::string> types = FfmpegMacroblockTypes(m_Dir / "map.h264", mbW, mbH);
        // ffmpeg's probe may have decoded the first pictures once before.
        ASSERT_GE(types.size(), units.size());
        types.erase(types.begin(), types.end() - static_cast<std::ptrdiff_t>(units.size()));
        for (std::size_t f = 1; f < units.size(); ++f) {
            ASSERT_EQ(types[f].size(), changedMbs[f - 1].size());
            for (std::size_t mb = 0; mb < types[f].size(); ++mb) {
                if (!changedMbs[f - 1][mb]) {
                    EXPECT_EQ(types[f][mb], 'S') << "picture " << f << ", macroblock " << mb % mbW
                                                 << "," << mb / mbW << " is unchanged";
                }
            }
        }
    }
}

// The codec copies an unchanged macroblock into its reconstruction, and the
// caller's picture into its own buffer, only where that buffer holds other
// bytes (it keeps a version of each macroblock per buffer). A stale block in
// the reconstruction would change every later decision coded against it, so
// the stream must stay byte for byte the one of whole copies, over many
// pictures whose changes land on scattered blocks (some on the same block in
// consecutive pictures, some beside a moving block, one at the picture's
// partial last macroblock row and column) with still pictures refined in
// between, on one slice and on four threads; and with long-term references, a
// lost picture and a recovery from an older reference. ffmpeg decodes what our
// decoder does, and every decoded macroblock stays near its source.
TEST_F(FaldenoPeer, ScatteredChangesGiveTheStreamOfWholeCopies) {
    const int w = 344, h = 200, bits = 32, qp = 26, frames = 90;
    const struct {
        const char* name;
        int threads, slices;
        bool recovery;  // long-term references, one lost picture recovered by reference
    } cases[] = {{"one slice", 1, 1, false},
                 {"four slices on four threads", 4, 4, false},
                 {"loss recovered from an older reference", 1, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = [&](bool versions) {
            FaldenoEncoderOptions o;
            o.changeCheck = FaldenoChangeCheck::kTrust;  // as the sharing engine's
            o.threads = c.threads;
            o.slices = c.slices;
            o.refinement.enabled = true;
            o.refinement.settleMs = 100;  // three pictures at 30 a second
            o.contentVersions = versions;
            if (c.recovery) {
                o.screenContent = false;
                o.longTermReference = true;
                o.longTermMarkPeriod = 4;
            }
            return o;
        };
        CFaldenoEncoder encoder(options(true)), whole(options(false));
        ASSERT_EQ(encoder.Init(bits, qp, 30, w, h), 0);
        ASSERT_EQ(whole.Init(bits, qp, 30, w, h), 0);
        FaldenoDecoderOptions decoderOptions;
        decoderOptions.recovery = c.recovery;
        CFaldenoDecoder decoder(decoderOptions);
        ASSERT_EQ(decoder.Init(bits, w, h), 0);

        Bytes picture;
        MakeScene(Scene::kStaticDesktop, 0, bits, w, h, picture);
        std::mt19937 random(11);
        auto paint = [&](const RecorderRect& r, unsigned seed) {
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        picture[(static_cast<std::size_t>(y) * w + x) * 4 + ch] =
                            static_cast<unsigned char>((x * (3 + ch) + y * 5) ^ (seed * 37 + ch));
        };
        // The luma of 16 x 16 blocks (colour is coded at half resolution).
        auto luma = [](const unsigned char* px) {
            return 0.114 * px[0] + 0.587 * px[1] + 0.299 * px[2];
        };
        std::vector<Bytes> units;  // as delivered, for ffmpeg
        VideoFrameName lastGood{};
        int decodedPictures = 0, refinedFrames = 0;
        for (int f = 0; f < frames; ++f) {
            std::vector<RecorderRect> rects;
            if (f > 0 && f % 10 < 6) {
                const int n = 1 + static_cast<int>(random() % 5);
                for (int i = 0; i < n; ++i) {
                    const int rw = 3 + static_cast<int>(random() % 40);
                    const int rh = 3 + static_cast<int>(random() % 30);
                    rects.push_back({static_cast<std::int32_t>(random() % (w - rw)),
                                     static_cast<std::int32_t>(random() % (h - rh)), rw, rh});
                }
                // A block moving right, and one that changes in every changing picture.
                rects.push_back({static_cast<std::int32_t>((f * 7) % (w - 24)), 40, 24, 20});
                rects.push_back({w - 9, h - 9, 9, 9});
                for (std::size_t i = 0; i < rects.size(); ++i)
                    paint(rects[i], static_cast<unsigned>(f * 16 + i));
            }  // else still: refinement runs
            const RecorderRect none{};
            const RecorderRect* changed = f == 0 ? nullptr : rects.empty() ? &none : rects.data();
            const auto count = f == 0 ? 0u : static_cast<std::uint32_t>(rects.size());
            unsigned char* data = nullptr;
            unsigned char* wholeData = nullptr;
            int length = 0, key = 0, wholeLength = 0, wholeKey = 0;
            ASSERT_EQ(encoder.Encode(&data, &length, &key, picture.data(), changed, count), 0);
            ASSERT_EQ(
                whole.Encode(&wholeData, &wholeLength, &wholeKey, picture.data(), changed, count),
                0);
            ASSERT_TRUE(Bytes(data, data + length) == Bytes(wholeData, wholeData + wholeLength))
                << "picture " << f << ": " << length << " bytes against " << wholeLength;
            if (length <= 0) continue;
            if (rects.empty() && f > 0) ++refinedFrames;
            const Bytes unit(data, data + length);
            if (c.recovery && f == 33) {
                // Lost on the way; the viewer asks for a recovery from the last
                // frame it decoded whole.
                ASSERT_TRUE(encoder.RequestRecovery(lastGood));
                ASSERT_TRUE(whole.RequestRecovery(lastGood));
                continue;
            }
            units.push_back(unit);
            unsigned char* shown = nullptr;
            int shownLength = 0;
            ASSERT_EQ(decoder.Decode(&shown, &shownLength, unit.data(),
                                     static_cast<int>(unit.size()), key),
                      0)
                << "picture " << f;
            ASSERT_GT(shownLength, 0) << "picture " << f;
            ++decodedPictures;
            VideoFrameName name{}, markedName{};
            bool marked = false;
            if (decoder.LastFrame(&name, &marked, &markedName)) {
                lastGood = name;
                if (marked) {
                    encoder.ConfirmReference(markedName);
                    whole.ConfirmReference(markedName);
                }
            }
            for (int my = 0; my < (h + 15) / 16; ++my)
                for (int mx = 0; mx < (w + 15) / 16; ++mx) {
                    double sum = 0;
                    int n = 0;
                    for (int y = my * 16; y < std::min(h, my * 16 + 16); ++y)
                        for (int x = mx * 16; x < std::min(w, mx * 16 + 16); ++x, ++n) {
                            const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
                            const double d = luma(shown + i) - luma(&picture[i]);
                            sum += d * d;
                        }
                    const double psnr = sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / sum);
                    ASSERT_GT(psnr, 18.0) << "picture " << f << ", macroblock " << mx << "," << my;
                }
        }
        EXPECT_GT(decodedPictures, frames / 2);
        if (c.recovery) continue;
        EXPECT_GT(refinedFrames, 3) << "still pictures were refined";
        ExpectFfmpegDecodesAsOurs(units, w, h, "scattered");
    }
}

// Camera mode with long-term references takes the scroll's shift as a motion
// search candidate and searches as far as screen mode: text scrolled by three
// lines a frame, then a page scrolled by 90 rows a frame (beyond camera mode's
// own range), and a recovery frame predicted from a reference frames back.
// ffmpeg decodes each unit to our decoder's picture.
TEST_F(FaldenoPeer, CameraModeScrollsDecodeAsOurs) {
    const int w = 320, h = 240, bits = 24;
    FaldenoEncoderOptions options;
    options.screenContent = false;
    options.longTermReference = true;
    options.longTermMarkPeriod = 4;
    CFaldenoEncoder encoder(options);
    ASSERT_EQ(encoder.Init(bits, 26, 10, w, h), 0);
    Bytes page, picture;
    MakeScene(Scene::kScrollingText, 0, bits, w, 4 * h, page);
    const std::size_t stride = static_cast<std::size_t>(PictureStride(bits, w));
    std::vector<Bytes> units;
    for (int f = 0; f < 30; ++f) {
        if (f < 16) {
            MakeScene(Scene::kScrollingText, f, bits, w, h, picture);
        } else {
            const std::size_t top = static_cast<std::size_t>((f - 16) * 90) % (3 * h);
            picture.assign(page.begin() + static_cast<std::ptrdiff_t>(top * stride),
                           page.begin() + static_cast<std::ptrdiff_t>((top + h) * stride));
        }
        if (f == 12) {
            // Frame 11 lost: recovered from the newest long-term reference
            // (every frame is confirmed here).
            ASSERT_TRUE(encoder.ConfirmReference({encoder.LastFrameName().keyId, 8}));
            ASSERT_TRUE(encoder.RequestRecovery({encoder.LastFrameName().keyId, 10}));
            units.pop_back();
        }
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        ASSERT_EQ(encoder.Encode(&data, &length, &key, picture.data(), nullptr, 0), 0);
        ASSERT_GT(length, 0) << f;
        EXPECT_EQ(key != 0, f == 0) << f;
        units.emplace_back(data, data + length);
    }
    ExpectFfmpegDecodesAsOurs(units, w, h, "camera");
}

// A QP offset map changes the quality of the marked macroblocks only: a still
// picture whose marked macroblocks are coded once more, 12 steps finer, keeps
// every other macroblock as it was.
TEST_F(FaldenoPeer, QpOffsetsChangeOnlyTheMarkedMacroblocks) {
    const int w = 320, h = 192, bits = 32, mbW = w / 16, mbH = h / 16;
    Bytes picture;
    MakeScene(Scene::kStaticDesktop, 0, bits, w, h, picture);
    FaldenoEncoderOptions options;
    options.changeCheck = FaldenoChangeCheck::kTrust;  // the rectangle is coded again as it is
    CFaldenoEncoder encoder(options);
    ASSERT_EQ(encoder.Init(bits, 34, 10, w, h), 0);
    std::vector<Bytes> units;
    auto encode = [&](const RecorderRect* rect) {
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        ASSERT_EQ(encoder.Encode(&data, &length, &key, picture.data(), rect, rect ? 1u : 0u), 0);
        ASSERT_GT(length, 0);
        units.emplace_back(data, data + length);
    };
    encode(nullptr);
    Bytes source = encoder.EncoderPlanes();
    source.resize(static_cast<std::size_t>(w) * h);  // the luma plane
    // The left half of the top four macroblock rows.
    const RecorderRect marked{0, 0, w / 2, 64};
    std::vector<std::int8_t> offsets(static_cast<std::size_t>(mbW) * mbH, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < mbW / 2; ++x) offsets[static_cast<std::size_t>(y) * mbW + x] = -12;
    ASSERT_FALSE(encoder.SetNextQpOffsets(std::vector<std::int8_t>(3, 0))) << "wrong size";
    ASSERT_TRUE(encoder.SetNextQpOffsets(offsets));
    encode(&marked);

    const std::vector<Bytes> ours = DecodeI420(units, w, h);
    ASSERT_EQ(ours.size(), 2u);
    const std::vector<Bytes> theirs = FfmpegI420(units, w, h, "qp");
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_TRUE(ours[1] == theirs[1]);

    auto mbError = [&](const Bytes& decoded, int mbX, int mbY) {
        std::int64_t sum = 0;
        for (int y = mbY * 16; y < mbY * 16 + 16; ++y)
            for (int x = mbX * 16; x < mbX * 16 + 16; ++x) {
                const int d = decoded[static_cast<std::size_t>(y) * w + x] -
                              source[static_cast<std::size_t>(y) * w + x];
                sum += d * d;
            }
        return sum;
    };
    std::int64_t before = 0, after = 0;
    for (int y = 0; y < mbH; ++y) {
        for (int x = 0; x < mbW; ++x) {
            if (offsets[static_cast<std::size_t>(y) * mbW + x]) {
                before += mbError(ours[0], x, y);
                after += mbError(ours[1], x, y);
            } else if (y > 4 || x > mbW / 2) {
                // Beyond the loop filter's reach: as coded before.
                EXPECT_EQ(mbError(ours[0], x, y), mbError(ours[1], x, y)) << x << "," << y;
            }
        }
    }
    EXPECT_LT(after * 4, before) << "the marked macroblocks are coded finer";
}

TEST_F(FaldenoPeer, WeDecodeLibx264ConstrainedBaseline) {
    const int w = 640, h = 360, frames = 6;
    std::vector<Bytes> pictures(frames);
    Bytes raw;
    for (int f = 0; f < frames; ++f) {
        MakeScene(Scene::kVideoRegion, f, 24, w, h, pictures[f]);  // stride is exactly 3 * w here
        raw.insert(raw.end(), pictures[f].begin(), pictures[f].end());
    }
    const fs::path in = m_Dir / "in.bgr", out = m_Dir / "x264.h264";
    WriteFile(in, raw);
    const std::string cmd =
        "ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s " + std::to_string(w) + "x" +
        std::to_string(h) + " -i " + in.string() +
        " -c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency "
        "-qp 26 -g 3 -pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " +
        out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<Bytes> units = SplitAccessUnits(ReadFile(out));
    ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));
    CRtFaldeno codec;
    ASSERT_EQ(codec.Init(0, 32, 26, 0, w, h), 0);
    for (int f = 0; f < frames; ++f) {
        const Decoded got = DecodeOne(codec, units[f]);
        ASSERT_EQ(got.rc, 0) << f;
        ASSERT_EQ(got.picture.size(), static_cast<std::size_t>(PictureSize(32, w, h)))
            << "no delay, frame " << f;
        Bytes as32(static_cast<std::size_t>(PictureSize(32, w, h)), 0xFF);
        for (std::size_t p = 0; p < static_cast<std::size_t>(w) * h; ++p)
            for (int c = 0; c < 3; ++c) as32[p * 4 + c] = pictures[f][p * 3 + c];
        EXPECT_GT(PicturePsnr(as32.data(), got.picture.data(), 32, w, h), 29.0) << f;
    }
}

// The stream says how its colours were made (BT.601 matrix, limited range,
// sRGB primaries and transfer), and a decoder that follows it gives back
// flat patches within a few levels. Without the description a browser takes
// BT.709 and turns magenta 255,0,255 into 255,39,253.
TEST_F(FaldenoPeer, ColourDescriptionMatchesTheConversion) {
    struct Patch {
        unsigned char r, g, b;
    } patches[] = {{255, 0, 255}, {255, 0, 0},     {0, 255, 0},     {0, 0, 255},  {255, 255, 0},
                   {0, 255, 255}, {255, 255, 255}, {128, 128, 128}, {30, 60, 90}, {0, 0, 0}};
    constexpr int kSide = 64, kCount = sizeof patches / sizeof patches[0];
    const int w = kSide * kCount, h = kSide;
    Bytes picture(static_cast<std::size_t>(PictureSize(24, w, h)));
    const std::int32_t stride = PictureStride(24, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Patch& p = patches[x / kSide];
            unsigned char* px = &picture[static_cast<std::size_t>(y) * stride + x * 3];
            px[0] = p.b;
            px[1] = p.g;
            px[2] = p.r;
        }
    CRtFaldeno codec;
    ASSERT_EQ(codec.Init(1, 24, 20, 5, w, h), 0);
    const EncodedFrame unit = EncodeOne(codec, picture);
    ASSERT_FALSE(unit.data.empty());
    const fs::path in = m_Dir / "patches.h264", out = m_Dir / "patches.rgb";
    WriteFile(in, unit.data);
    const std::string probe =
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=color_range,color_space,color_transfer,color_primaries -of csv=p=0 " +
        in.string();
    FILE* pipe = popen(probe.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    EXPECT_EQ(std::string(line), "tv,smpte170m,iec61966-2-1,bt709\n");
    const std::string cmd = "ffmpeg -v error -y -f h264 -i " + in.string() +
                            " -f rawvideo -pix_fmt rgb24 " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Bytes decoded = ReadFile(out);
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(w) * h * 3);
    for (int i = 0; i < kCount; ++i) {
        const unsigned char* px =
            &decoded[(static_cast<std::size_t>(h / 2) * w + i * kSide + kSide / 2) * 3];
        SCOPED_TRACE(::testing::Message() << "patch " << int(patches[i].r) << ","
                                          << int(patches[i].g) << "," << int(patches[i].b));
        EXPECT_NEAR(px[0], patches[i].r, 4);
        EXPECT_NEAR(px[1], patches[i].g, 4);
        EXPECT_NEAR(px[2], patches[i].b, 4);
    }
}
#endif  // !defined(_WIN32)

// Recovery by reference: a receiver that confirms the long-term references it
// holds and, after a loss, names the last frame it decoded whole.
class FaldenoRecovery : public ::testing::Test {
protected:
    static constexpr int kW = 320, kH = 240;
    static FaldenoEncoderOptions RecoveryOptions(int markPeriod) {
        FaldenoEncoderOptions options;
        options.screenContent = false;
        options.longTermReference = true;
        options.longTermMarkPeriod = markPeriod;
        return options;
    }
    explicit FaldenoRecovery(int markPeriod = 4)
        : m_Encoder(RecoveryOptions(markPeriod)), m_Decoder(RecoveryDecoder()) {}
    static FaldenoDecoderOptions RecoveryDecoder() {
        FaldenoDecoderOptions options;
        options.recovery = true;
        return options;
    }
    void SetUp() override {
        ASSERT_EQ(m_Encoder.Init(24, 30, 10, kW, kH), 0);
        ASSERT_EQ(m_Decoder.Init(24, kW, kH), 0);
    }
    struct Sent {
        Bytes data;
        bool key = false;
    };
    Sent EncodeFrame(int f, bool changed = true) {
        if (changed || m_Picture.empty())
            MakeScene(Scene::kScrollingText, f, 24, kW, kH, m_Picture);
        return EncodePicture();
    }
    // A page three pictures high, shown from row `step` * f down: the whole
    // picture scrolls by `step` rows a frame.
    Sent EncodeScrolledPage(int f, int step) {
        if (m_Page.empty()) MakeScene(Scene::kScrollingText, 0, 24, kW, 3 * kH, m_Page);
        const std::size_t stride = static_cast<std::size_t>(PictureStride(24, kW));
        const std::size_t top = static_cast<std::size_t>(f * step) % (2 * kH);
        m_Picture.assign(m_Page.begin() + static_cast<std::ptrdiff_t>(top * stride),
                         m_Page.begin() + static_cast<std::ptrdiff_t>((top + kH) * stride));
        return EncodePicture();
    }
    Sent EncodePicture() {
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        EXPECT_EQ(m_Encoder.Encode(&data, &length, &key, m_Picture.data(), nullptr, 0), 0);
        if (length <= 0) return {};
        return {Bytes(data, data + length), key != 0};
    }
    // The receiver: true when the frame gave a picture whole (checked against
    // its source); confirms long-term references; after a loss asks once for
    // recovery naming the last frame it decoded whole, again after each frame
    // that does not decode (its recovery may have been lost too).
    bool Receive(const Sent& unit) {
        unsigned char* picture = nullptr;
        int length = 0;
        const int rc = m_Decoder.Decode(&picture, &length, unit.data.data(),
                                        static_cast<int>(unit.data.size()), unit.key);
        VideoFrameName name, markedName;
        bool marked = false;
        if (rc == 0 && length > 0 && m_Decoder.LastFrame(&name, &marked, &markedName)) {
            EXPECT_GT(PicturePsnr(m_Picture.data(), picture, 24, kW, kH), 30.0);
            m_LastGood = name;
            m_bHaveGood = true;
            if (marked) {
                EXPECT_TRUE(m_Encoder.ConfirmReference(markedName));
            }
            return true;
        }
        EXPECT_TRUE(picture == nullptr || rc == 0);
        return false;
    }
    void Lost() {
        if (m_bHaveGood) {
            EXPECT_TRUE(m_Encoder.RequestRecovery(m_LastGood));
        } else {
            m_Encoder.ForceKeyFrame();
        }
    }
    CFaldenoEncoder m_Encoder;
    CFaldenoDecoder m_Decoder;
    Bytes m_Picture;
    Bytes m_Page;
    VideoFrameName m_LastGood;
    bool m_bHaveGood = false;
};

TEST_F(FaldenoRecovery, PicturesComeBackWithinAFrameOfEachLossWithoutKeyFrames) {
    struct Case {
        const char* name;
        std::vector<int> lost;
        int shown;     // of 40
        int worstGap;  // frames in a row without a picture
    };
    // A loss shows as the lost frames and the next one (which does not decode
    // and makes the receiver ask); the frame after that is the recovery.
    const Case cases[] = {
        {"one frame", {9}, 38, 2},
        {"a burst of three", {9, 10, 11}, 36, 4},
        {"the recovery frame too", {9, 11}, 36, 4},
        {"losses far apart", {12, 21, 30, 37}, 32, 2},
        {"every third frame", {9, 12, 15, 18, 21, 24}, 28, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        m_bHaveGood = false;
        int keys = 0, gap = 0, worstGap = 0, shown = 0;
        for (int f = 0; f < 40; ++f) {
            const Sent unit = EncodeFrame(f);
            ASSERT_FALSE(unit.data.empty()) << f;
            keys += unit.key ? 1 : 0;
            const bool lost = std::find(c.lost.begin(), c.lost.end(), f) != c.lost.end();
            if (!lost && Receive(unit)) {
                ++shown;
                gap = 0;
            } else {
                worstGap = std::max(worstGap, ++gap);
                // The receiver notices a loss when the next frame does not decode.
                if (!lost) Lost();
            }
        }
        EXPECT_EQ(keys, 1) << "only the first frame is a key frame";
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(worstGap, c.worstGap);
        EXPECT_EQ(m_Encoder.RefusedFeedback(), 0u);
    }
}

// The codec is handed the map of what changed since the last picture; a
// recovery frame is predicted from an older, long-term reference, so its map
// must also count what changed since then, or the picture stays stale there.
TEST_F(FaldenoRecovery, ARecoveryFrameOfAnUnchangedPictureRepaintsWhatChangedSinceItsReference) {
    for (int f = 0; f < 10; ++f) ASSERT_TRUE(Receive(EncodeFrame(f)));
    const Sent lostChange = EncodeFrame(10);
    ASSERT_FALSE(lostChange.data.empty());
    // The first unchanged picture after a change is coded: it does not decode
    // without the lost change, and the receiver asks.
    const Sent tail = EncodeFrame(10, false);
    ASSERT_FALSE(tail.data.empty());
    EXPECT_FALSE(Receive(tail));
    Lost();
    // Nothing changed since the last picture, but everything the scrolling
    // text changed since the reference is coded (Receive checks the picture).
    const Sent recovery = EncodeFrame(10, false);
    ASSERT_FALSE(recovery.data.empty());
    EXPECT_FALSE(recovery.key);
    EXPECT_TRUE(Receive(recovery));
    EXPECT_TRUE(Receive(EncodeFrame(11)));
    EXPECT_EQ(m_Encoder.RefusedFeedback(), 0u);
}

// Camera mode's motion search starts from the neighbours' vectors and the
// reference's own. After a key frame there are none, and a scroll took about
// ten frames to be found, each costing several settled frames; a recovery
// frame, predicted from a long-term reference some frames back, cost twice a
// key frame. The codec now finds the changed area's shift against the
// reference it predicts from and starts the search there.
TEST_F(FaldenoRecovery, AScrollIsFoundAtOnceAfterAKeyFrame) {
    // The text scrolls by three lines (42 rows) a frame.
    std::vector<std::size_t> sizes;
    for (int f = 0; f < 16; ++f) {
        const Sent unit = EncodeFrame(f);
        ASSERT_FALSE(unit.data.empty()) << f;
        EXPECT_EQ(unit.key, f == 0) << f;
        ASSERT_TRUE(Receive(unit)) << f;
        sizes.push_back(unit.data.size());
    }
    // Before, frames 1-12 cost 8.7 key frames (62 KB); now 3.1 (22 KB).
    std::size_t settling = 0;
    for (int i = 1; i <= 12; ++i) settling += sizes[i];
    EXPECT_LT(settling, 4 * sizes[0]);
}

TEST_F(FaldenoRecovery, ARecoveryFrameOfAScrolledPageCostsLessThanAKeyFrame) {
    // The whole picture scrolls by 6 rows a frame; the recovery frame's
    // long-term reference is 8 frames back (marked every 4).
    int f = 0;
    std::size_t key = 0;
    for (; f < 16; ++f) {
        const Sent unit = EncodeScrolledPage(f, 6);
        ASSERT_TRUE(Receive(unit)) << f;
        if (unit.key) key = unit.data.size();
    }
    ASSERT_GT(key, 0u);
    static_cast<void>(EncodeScrolledPage(f++, 6));  // lost
    EXPECT_FALSE(Receive(EncodeScrolledPage(f++, 6)));
    Lost();
    const Sent recovery = EncodeScrolledPage(f++, 6);
    ASSERT_FALSE(recovery.data.empty());
    EXPECT_FALSE(recovery.key);
    EXPECT_TRUE(Receive(recovery));
    // Before, 10.6 KB against the key frame's 5.3 KB; now 3.6 KB.
    EXPECT_LT(recovery.data.size(), key);
    EXPECT_TRUE(Receive(EncodeScrolledPage(f++, 6)));
    EXPECT_EQ(m_Encoder.RefusedFeedback(), 0u);
}

TEST_F(FaldenoRecovery, LostKeyFrameLeavesNoReferenceAndGivesAKeyFrame) {
    for (int f = 0; f < 10; ++f) ASSERT_TRUE(Receive(EncodeFrame(f)));
    const VideoFrameName held = m_LastGood;
    m_Encoder.ForceKeyFrame();  // e.g. asked for by another viewer
    const Sent lostKey = EncodeFrame(10);
    ASSERT_TRUE(lostKey.key);  // and lost on the way
    // Frame 11 is not handed to the decoder: after a lost key frame the codec
    // decodes it from the older stream without reporting an error (see
    // FaldenoDecoderOptions::recovery); the receiver here notices the loss by
    // other means.
    static_cast<void>(EncodeFrame(11));
    // The receiver names a frame of the stream before that key frame.
    ASSERT_TRUE(m_Encoder.RequestRecovery(held));
    // Unchanged picture: the recovery is coded anyway, as a key frame.
    const Sent recovery = EncodeFrame(11, false);
    ASSERT_FALSE(recovery.data.empty());
    EXPECT_TRUE(recovery.key);
    EXPECT_TRUE(Receive(recovery));
    EXPECT_EQ(m_Encoder.RefusedFeedback(), 0u);
}

// A request naming the newest frame sent (the key frame just coded, or a
// delta) asks for nothing the receiver lacks: the codec failed the next frame
// when it was passed on (found by fuzzing the feedback). The next frame is an
// ordinary one, coded also for an unchanged picture.
TEST_F(FaldenoRecovery, ARequestNamingTheNewestFrameGetsTheNextOrdinaryFrame) {
    for (const int deltas : {0, 5}) {
        SCOPED_TRACE(deltas);
        m_Encoder.ForceKeyFrame();
        ASSERT_TRUE(Receive(EncodeFrame(0)));
        for (int f = 1; f <= deltas; ++f) ASSERT_TRUE(Receive(EncodeFrame(f)));
        ASSERT_TRUE(m_Encoder.RequestRecovery(m_LastGood));
        const Sent next = EncodeFrame(deltas, false);
        ASSERT_FALSE(next.data.empty());
        EXPECT_FALSE(next.key);
        EXPECT_TRUE(Receive(next));
        EXPECT_TRUE(Receive(EncodeFrame(deltas + 1)));
    }
    EXPECT_EQ(m_Encoder.RefusedFeedback(), 0u);
}

// Every frame marked long-term: after a recovery from the key frame, the frame
// after the recovery frame is lost and the receiver names the recovery frame.
// The codec took that request and then failed the frame (found by fuzzing); the
// receiver gets a picture, an IDR frame when the codec cannot recover.
class FaldenoRecoveryEveryFrame : public FaldenoRecovery {
protected:
    FaldenoRecoveryEveryFrame() : FaldenoRecovery(1) {}
};

TEST_F(FaldenoRecoveryEveryFrame, ARequestTheCodecCannotCodeGivesAKeyFrame) {
    int f = 0;
    const VideoFrameName keyFrame{m_LastGood.keyId, 0};
    for (; f < 9; ++f) ASSERT_TRUE(Receive(EncodeFrame(f)));
    static_cast<void>(EncodeFrame(f++));  // lost
    for (; f < 14; ++f) EXPECT_FALSE(Receive(EncodeFrame(f)));
    static_cast<void>(EncodeFrame(f++));  // lost
    ASSERT_TRUE(m_Encoder.RequestRecovery({m_LastGood.keyId, keyFrame.number}));
    ASSERT_TRUE(Receive(EncodeFrame(f++)));
    static_cast<void>(EncodeFrame(f++));  // lost
    ASSERT_TRUE(m_Encoder.RequestRecovery(m_LastGood));
    const Sent next = EncodeFrame(f++);
    ASSERT_FALSE(next.data.empty());
    EXPECT_TRUE(Receive(next));
    EXPECT_TRUE(Receive(EncodeFrame(f++)));
}

TEST_F(FaldenoRecovery, FeedbackNamingFramesNeverSentChangesNothingAndIsCounted) {
    for (int f = 0; f < 10; ++f) ASSERT_TRUE(Receive(EncodeFrame(f)));
    const VideoFrameName last = m_Encoder.LastFrameName();
    EXPECT_EQ(last.keyId, m_LastGood.keyId);
    EXPECT_EQ(last.number, m_LastGood.number);
    const VideoFrameName hostile[] = {
        {last.keyId, last.number + 1},      // not sent yet
        {last.keyId, 20000},                // far ahead
        {last.keyId + 1, 0},                // another key frame
        {last.keyId, 1u << 20},             // not a frame number
        {last.keyId - 1, last.number - 1},  // an earlier stream
    };
    std::uint32_t refused = 0;
    for (const VideoFrameName& name : hostile) {
        for (int flood = 0; flood < 50; ++flood) {
            EXPECT_FALSE(m_Encoder.RequestRecovery(name));
            EXPECT_FALSE(m_Encoder.ConfirmReference(name));
            refused += 2;
        }
    }
    EXPECT_EQ(m_Encoder.RefusedFeedback(), refused);
    // Nothing is coded for the unchanged picture but the one frame that
    // follows a change (below), and the stream goes on.
    const Sent tail = EncodeFrame(9, false);
    EXPECT_FALSE(tail.key);
    EXPECT_TRUE(Receive(tail));
    EXPECT_TRUE(EncodeFrame(9, false).data.empty());
    const Sent next = EncodeFrame(10);
    EXPECT_FALSE(next.key);
    EXPECT_TRUE(Receive(next));
}

// With recovery the first unchanged picture after a change is coded (a few
// bytes, every macroblock skipped), so that a receiver that lost the change
// learns it from the frame number before the screen changes again; then
// nothing until the next change.
TEST_F(FaldenoRecovery, AChangeIsFollowedByOneSmallUnchangedFrameThenNothing) {
    for (int f = 0; f < 6; ++f) ASSERT_TRUE(Receive(EncodeFrame(f)));
    for (int still = 0; still < 3; ++still) {
        SCOPED_TRACE(still);
        const Sent changed = EncodeFrame(10 + still * 2);
        const Sent tail = EncodeFrame(10 + still * 2, false);
        ASSERT_FALSE(tail.data.empty());
        EXPECT_FALSE(tail.key);
        EXPECT_LT(tail.data.size() * 10, changed.data.size());
        ASSERT_TRUE(Receive(changed));
        EXPECT_TRUE(Receive(tail));
        EXPECT_TRUE(EncodeFrame(0, false).data.empty());
        EXPECT_TRUE(EncodeFrame(0, false).data.empty());
    }
}

TEST(Faldeno, RecoveryWithoutLongTermReferencesAsksForAKeyFrame) {
    CFaldenoEncoder encoder;  // the screen-content default keeps none
    ASSERT_EQ(encoder.Init(24, 30, 10, 64, 64), 0);
    Bytes picture;
    MakeScene(Scene::kStaticDesktop, 0, 24, 64, 64, picture);
    unsigned char* data = nullptr;
    int length = 0, key = 0;
    ASSERT_EQ(encoder.Encode(&data, &length, &key, picture.data(), nullptr, 0), 0);
    ASSERT_EQ(key, 1);
    EXPECT_FALSE(encoder.ConfirmReference(encoder.LastFrameName()));
    EXPECT_TRUE(encoder.RequestRecovery(encoder.LastFrameName()));
    ASSERT_EQ(encoder.Encode(&data, &length, &key, picture.data(), nullptr, 0), 0);
    EXPECT_GT(length, 0);
    EXPECT_EQ(key, 1);
}

TEST(Faldeno, LogLevelCanBeRaisedAndLowered) {
    // One level shared by an encoder and a decoder: each applies a change at
    // its next call without being disturbed; out-of-range values are clamped.
    auto level = std::make_shared<CFaldenoLogLevel>();
    FaldenoEncoderOptions encoderOptions;
    encoderOptions.logLevel = level;
    FaldenoDecoderOptions decoderOptions;
    decoderOptions.logLevel = level;
    CRtFaldeno codec(encoderOptions, decoderOptions);
    ASSERT_EQ(codec.Init(1, 24, 30, 5, 64, 48), 0);
    ASSERT_EQ(codec.Init(0, 24, 30, 0, 64, 48), 0);
    EXPECT_EQ(codec.Encoder().AppliedLogLevel(), kFaldenoLogQuiet);
    level->Set(kFaldenoLogError);
    level->Set(1000);
    EXPECT_EQ(level->Get(), kFaldenoLogDebug);
    level->Set(kFaldenoLogWarning);
    Bytes picture;
    MakeScene(Scene::kStaticDesktop, 0, 24, 64, 48, picture);
    const EncodedFrame first = EncodeOne(codec, picture);
    EXPECT_TRUE(first.key);
    EXPECT_EQ(codec.Encoder().AppliedLogLevel(), kFaldenoLogWarning);
    EXPECT_EQ(codec.Decoder().AppliedLogLevel(), kFaldenoLogQuiet);  // no Decode yet
    level->Set(kFaldenoLogInfo);
    EXPECT_EQ(DecodeOne(codec, first.data, 1).rc, 0);
    EXPECT_EQ(codec.Decoder().AppliedLogLevel(), kFaldenoLogInfo);
    level->Set(-3);
    EXPECT_EQ(level->Get(), kFaldenoLogQuiet);
    // An object made without a level stays quiet.
    CRtFaldeno quiet;
    ASSERT_EQ(quiet.Init(1, 24, 30, 5, 64, 48), 0);
    EXPECT_EQ(quiet.Encoder().AppliedLogLevel(), kFaldenoLogQuiet);
}

#if !defined(_WIN32)  // DecodeI420
// Refinement of settled macroblocks. 320 x 192: 20 x 12 macroblocks.
class FaldenoRefine : public ::testing::Test {
protected:
    static constexpr int kW = 320, kH = 192, kBits = 32, kMbW = kW / 16, kMbH = kH / 16, kQp = 37;
    static constexpr int kRate = 10;

    void SetUp() override { MakeScene(Scene::kStaticDesktop, 0, kBits, kW, kH, m_Picture); }

    static FaldenoEncoderOptions Options(bool on, int settleMs, int maxMacroblocks = 0) {
        FaldenoEncoderOptions options;
        options.changeCheck = FaldenoChangeCheck::kTrust;  // as the sharing engine's
        options.refinement.enabled = on;
        options.refinement.settleMs = settleMs;
        options.refinement.maxMacroblocks = maxMacroblocks;
        return options;
    }
    // Encodes m_Picture with these changed rectangles (none: unchanged); the
    // access unit, empty for none.
    Bytes Encode(CFaldenoEncoder& encoder, const std::vector<RecorderRect>& rects) {
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        const RecorderRect none{};
        EXPECT_EQ(encoder.Encode(&data, &length, &key, m_Picture.data(),
                                 rects.empty() ? &none : rects.data(),
                                 static_cast<std::uint32_t>(rects.size())),
                  0);
        return length > 0 ? Bytes(data, data + length) : Bytes{};
    }
    static double PsnrY(const Bytes& a, const Bytes& b) {
        double sum = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(kW) * kH; ++i) {
            const double d = static_cast<double>(a[i]) - b[i];
            sum += d * d;
        }
        const double mse = sum / (static_cast<double>(kW) * kH);
        return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    }
    // The macroblocks whose decoded luma differs between two pictures.
    static std::vector<int> DifferingMacroblocks(const Bytes& a, const Bytes& b) {
        std::vector<int> mbs;
        for (int my = 0; my < kMbH; ++my)
            for (int mx = 0; mx < kMbW; ++mx) {
                bool differs = false;
                for (int y = my * 16; y < my * 16 + 16 && !differs; ++y)
                    differs =
                        !std::equal(a.begin() + y * kW + mx * 16, a.begin() + y * kW + mx * 16 + 16,
                                    b.begin() + y * kW + mx * 16);
                if (differs) mbs.push_back(my * kMbW + mx);
            }
        return mbs;
    }
    // Changes the pixels of `r` in m_Picture.
    void Invert(const RecorderRect& r) {
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                for (int c = 0; c < 3; ++c) {
                    unsigned char& px = m_Picture[(static_cast<std::size_t>(y) * kW + x) * 4 + c];
                    px = static_cast<unsigned char>(255 - px);
                }
    }

    Bytes m_Picture;
};

TEST_F(FaldenoRefine, StillPictureTurnsSharpWithinTheSettleTimeAndThenCostsNothing) {
    CFaldenoEncoder encoder(Options(true, 300));  // 3 frames at 10 per second
    ASSERT_EQ(encoder.Init(kBits, kQp, kRate, kW, kH), 0);
    const CFaldenoEncoder::RefinementState state = encoder.Refinement();
    ASSERT_TRUE(state.enabled);
    EXPECT_EQ(state.settleFrames, 3u);
    EXPECT_EQ(state.maxMacroblocks, static_cast<std::size_t>(kMbW * kMbH / 4));
    std::vector<Bytes> units{Encode(encoder, {{0, 0, kW, kH}})};
    const std::size_t keyBytes = units[0].size();
    Bytes source = encoder.EncoderPlanes();
    source.resize(static_cast<std::size_t>(kW) * kH);
    // The settle time, then the spread over four frames of a quarter each.
    const int spread = 4;
    std::vector<std::size_t> lengths;
    for (int frame = 1; frame <= 3 + spread + 10; ++frame) {
        Bytes unit = Encode(encoder, {});
        lengths.push_back(unit.size());
        if (!unit.empty()) units.push_back(std::move(unit));
    }
    for (int frame = 1; frame <= 3 + spread + 10; ++frame) {
        const std::size_t length = lengths[static_cast<std::size_t>(frame - 1)];
        if (frame < 3 || frame >= 3 + spread)
            EXPECT_EQ(length, 0u) << "frame " << frame;
        else
            EXPECT_GT(length, 0u) << "frame " << frame;
        EXPECT_LE(length, keyBytes) << "no burst above the key frame's, frame " << frame;
    }
    const std::vector<Bytes> decoded = DecodeI420(units, kW, kH);
    ASSERT_EQ(decoded.size(), units.size());
    const double base = PsnrY(decoded.front(), source), refined = PsnrY(decoded.back(), source);
    std::printf("PSNR-Y at QP %d: %.2f dB, refined %.2f dB\n", kQp, base, refined);
    EXPECT_GT(refined, base + 10.0);
}

// A refined macroblock whose finer QP leaves no residual is skipped: a flat
// picture, which its key frame holds all but exactly, is refined in frames of
// less than a bit per macroblock (a 16x16 block with a zero vector and no
// coefficients takes at least four).
TEST_F(FaldenoRefine, RefinementWithoutResidualIsSkipped) {
    const int w = 1280, h = 720, macroblocks = (w / 16) * (h / 16);
    const Bytes flat(static_cast<std::size_t>(w) * h * 4, 96);
    CFaldenoEncoder encoder(Options(true, 300));  // 3 frames at 10 per second, then the spread
    ASSERT_EQ(encoder.Init(kBits, kQp, kRate, w, h), 0);
    auto encode = [&](const RecorderRect* rects, std::uint32_t count) {
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        EXPECT_EQ(encoder.Encode(&data, &length, &key, flat.data(), rects, count), 0);
        return length > 0 ? Bytes(data, data + length) : Bytes{};
    };
    const RecorderRect whole{0, 0, w, h}, none{};
    std::vector<Bytes> units{encode(&whole, 1)};
    std::size_t refinementBytes = 0;
    for (int frame = 1; frame < 16; ++frame) {
        Bytes unit = encode(&none, 0);
        refinementBytes += unit.size();
        if (!unit.empty()) units.push_back(std::move(unit));
    }
    EXPECT_FALSE(encoder.MayCodeUnchanged());
    ASSERT_GT(units.size(), 1u) << "the key frame's macroblocks are refined";
    EXPECT_LT(refinementBytes * 8, static_cast<std::size_t>(macroblocks))
        << units.size() - 1 << " refinement frames";
    const std::vector<Bytes> decoded = DecodeI420(units, w, h);
    ASSERT_EQ(decoded.size(), units.size());
    // The luma's squared error against the source never grows: a refinement
    // frame only codes what the finer QP can still correct.
    Bytes source = encoder.EncoderPlanes();
    source.resize(static_cast<std::size_t>(w) * h);
    auto error = [&](const Bytes& picture) {
        double sum = 0;
        for (std::size_t k = 0; k < source.size(); ++k) {
            const double d = static_cast<double>(picture[k]) - source[k];
            sum += d * d;
        }
        return sum;
    };
    for (std::size_t i = 1; i < decoded.size(); ++i)
        EXPECT_LE(error(decoded[i]), error(decoded[i - 1])) << "unit " << i;
}

// Whether an unchanged picture could still give a frame (what lets the
// sharing engine skip capturing a still screen): while a key frame is due and
// while settled macroblocks wait for their refinement; not once every one is
// refined; again after a change or a key-frame request. Without refinement,
// only the key frame.
TEST_F(FaldenoRefine, MayCodeUnchangedUntilEverySettledMacroblockIsRefined) {
    CFaldenoEncoder encoder(Options(true, 300));  // 3 frames, then 4 of a quarter each
    ASSERT_EQ(encoder.Init(kBits, kQp, kRate, kW, kH), 0);
    EXPECT_TRUE(encoder.MayCodeUnchanged());
    ASSERT_FALSE(Encode(encoder, {{0, 0, kW, kH}}).empty());
    int frames = 0, coded = 0;
    for (; encoder.MayCodeUnchanged() && frames < 50; ++frames)
        if (!Encode(encoder, {}).empty()) ++coded;
    EXPECT_EQ(frames, 6);
    EXPECT_EQ(coded, 4);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(Encode(encoder, {}).empty()) << i;
    EXPECT_FALSE(encoder.MayCodeUnchanged());

    const RecorderRect corner{0, 0, 16, 16};
    Invert(corner);
    ASSERT_FALSE(Encode(encoder, {corner}).empty());
    EXPECT_TRUE(encoder.MayCodeUnchanged());  // the corner settles in its turn
    for (int i = 0; i < 5; ++i) Encode(encoder, {});
    EXPECT_FALSE(encoder.MayCodeUnchanged());
    encoder.ForceKeyFrame();
    EXPECT_TRUE(encoder.MayCodeUnchanged());

    CFaldenoEncoder plain(Options(false, 300));
    ASSERT_EQ(plain.Init(kBits, kQp, kRate, kW, kH), 0);
    EXPECT_TRUE(plain.MayCodeUnchanged());
    ASSERT_FALSE(Encode(plain, {{0, 0, kW, kH}}).empty());
    EXPECT_FALSE(plain.MayCodeUnchanged());
}

TEST_F(FaldenoRefine, ChangesComeBeforeRefinementAndSettleInTheirTurn) {
    FaldenoEncoderOptions options = Options(true, 200, 20);  // 2 frames; 20 macroblocks per frame
    options.loopFilter = 1;  // a coded macroblock changes no neighbour's pixels
    CFaldenoEncoder encoder(options);
    ASSERT_EQ(encoder.Init(kBits, kQp, kRate, kW, kH), 0);
    std::vector<Bytes> units{Encode(encoder, {{0, 0, kW, kH}})};
    EXPECT_TRUE(Encode(encoder, {}).empty());  // not settled yet
    units.push_back(Encode(encoder, {}));      // refines 20
    ASSERT_FALSE(units.back().empty());
    // A change of 30 macroblocks, more than a frame's budget: no refinement in its frame.
    const RecorderRect big{160, 0, 80, 96};  // 5 x 6 macroblocks
    Invert(big);
    units.push_back(Encode(encoder, {big}));
    // A change of 8 macroblocks: 12 settled ones are refined beside it.
    const RecorderRect small{0, 160, 128, 16};
    Invert(small);
    units.push_back(Encode(encoder, {small}));
    const std::vector<Bytes> decoded = DecodeI420(units, kW, kH);
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_EQ(DifferingMacroblocks(decoded[0], decoded[1]).size(), 20u);
    auto inside = [](const RecorderRect& r, int mb) {
        const int x = mb % kMbW * 16, y = mb / kMbW * 16;
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    };
    const std::vector<int> bigFrame = DifferingMacroblocks(decoded[1], decoded[2]);
    for (const int mb : bigFrame) EXPECT_TRUE(inside(big, mb)) << "macroblock " << mb;
    EXPECT_EQ(bigFrame.size(), 30u);
    const std::vector<int> smallFrame = DifferingMacroblocks(decoded[2], decoded[3]);
    EXPECT_EQ(std::count_if(smallFrame.begin(), smallFrame.end(),
                            [&](int mb) { return inside(small, mb); }),
              8);
    // Beside it at most 12 refined (a flat macroblock may decode as before), but some.
    EXPECT_LE(smallFrame.size(), 20u);
    EXPECT_GT(smallFrame.size(), 8u);
    for (const int mb : smallFrame)
        EXPECT_FALSE(inside(big, mb)) << "the change is not settled yet";

    // Still from here: everything, the changed areas included, is refined, then nothing is sent.
    int frames = 0;
    for (int i = 0; i < 2 + 240 / 20 + 2; ++i) {
        Bytes unit = Encode(encoder, {});
        if (unit.empty()) continue;
        ++frames;
        units.push_back(std::move(unit));
    }
    EXPECT_GE(frames, 240 / 20 - 2);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Encode(encoder, {}).empty());
    Bytes source = encoder.EncoderPlanes();
    source.resize(static_cast<std::size_t>(kW) * kH);
    const std::vector<Bytes> all = DecodeI420(units, kW, kH);
    EXPECT_GT(PsnrY(all.back(), source), PsnrY(all.front(), source) + 6.0);
}

// Refinements told to the codec as such: its scroll detection, static skips
// and motion search leave them alone, so the text of a window that scrolled
// is refined whole once it stops (without the marks a row of it stayed near
// 39 dB, nine to fourteen macroblocks under 40).
TEST_F(FaldenoRefine, NoPartOfAScrolledWindowStaysBlurred) {
    CFaldenoEncoder encoder(Options(true, 300));
    ASSERT_EQ(encoder.Init(kBits, kQp, kRate, kW, kH), 0);
    std::vector<Bytes> units;
    auto step = [&](const Bytes& picture) {
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        EXPECT_EQ(encoder.Encode(&data, &length, &key, picture.data(), nullptr, 0), 0);
        if (length > 0) units.emplace_back(data, data + length);
        return length;
    };
    // The main window's text scrolls for 2 s, then all is still for 2 s.
    for (int frame = 0; frame < 2 * kRate; ++frame) {
        MakeScene(Scene::kScrollingText, frame, kBits, kW, kH, m_Picture);
        step(m_Picture);
    }
    for (int frame = 0; frame < 2 * kRate; ++frame) step(m_Picture);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(step(m_Picture), 0) << "refined: nothing more";
    Bytes source = encoder.EncoderPlanes();
    source.resize(static_cast<std::size_t>(kW) * kH);
    const std::vector<Bytes> decoded = DecodeI420(units, kW, kH);
    ASSERT_EQ(decoded.size(), units.size());
    // Macroblocks under 40 dB (at the base QP text is about 33): only the
    // window's edge column, whose pixels the loop filter of the last scrolled
    // frames reached after it was refined (three at most).
    std::vector<int> blurred;
    for (int my = 0; my < kMbH; ++my)
        for (int mx = 0; mx < kMbW; ++mx) {
            double sum = 0;
            for (int y = my * 16; y < my * 16 + 16; ++y)
                for (int x = mx * 16; x < mx * 16 + 16; ++x) {
                    const double d = static_cast<double>(decoded.back()[y * kW + x]) -
                                     source[static_cast<std::size_t>(y) * kW + x];
                    sum += d * d;
                }
            if (sum > 0 && 10 * std::log10(255.0 * 255 * 256 / sum) < 40)
                blurred.push_back(my * kMbW + mx);
        }
    EXPECT_LE(blurred.size(), 3u) << "first: macroblock " << (blurred.empty() ? -1 : blurred[0]);
    EXPECT_GT(PsnrY(decoded.back(), source), 48.0);
}

// At low frame rates the settle time alone is a picture or two: a macroblock
// must also stay unchanged for the least number of pictures, so that one
// that changes every few pictures (a clock ticking every second at 3 a
// second) is not refined again after each change.
TEST_F(FaldenoRefine, SettlingTakesTheSettleTimeAndTheLeastNumberOfPictures) {
    struct Case {
        int settleMs, rate, minPictures;
        std::uint32_t frames;
    };
    for (const Case& c :
         {Case{500, 3, 3, 3}, Case{500, 3, 1, 2}, Case{500, 10, 3, 5}, Case{500, 30, 3, 15},
          Case{0, 30, 3, 3}, Case{0, 30, 0, 1}, Case{1000, 1, 4, 4}, Case{300, 10, 3, 3}}) {
        FaldenoEncoderOptions options = Options(true, c.settleMs);
        options.refinement.minPictures = c.minPictures;
        CFaldenoEncoder encoder(options);
        ASSERT_EQ(encoder.Init(kBits, kQp, c.rate, kW, kH), 0);
        EXPECT_EQ(encoder.Refinement().settleFrames, c.frames)
            << c.settleMs << " ms at " << c.rate << " a second, at least " << c.minPictures;
    }
    EXPECT_EQ(FaldenoRefinement{}.minPictures, 1) << "the default, bench/codec_results.md";

    // At 3 a second with 500 ms and at least three pictures: a clock that
    // ticks every third picture is never refined; the rest of the picture is,
    // after three.
    FaldenoEncoderOptions options = Options(true, 500, kMbW * kMbH);
    options.refinement.minPictures = 3;
    options.refinement.lowRate = 0;  // the full step at 3 a second: every refined block shows
    options.loopFilter = 1;          // a coded macroblock changes no neighbour's pixels
    CFaldenoEncoder encoder(options);
    ASSERT_EQ(encoder.Init(kBits, kQp, 3, kW, kH), 0);
    ASSERT_EQ(encoder.Refinement().settleFrames, 3u);
    std::vector<Bytes> units{Encode(encoder, {{0, 0, kW, kH}})};
    const RecorderRect clock{kW - 32, kH - 16, 32, 16};  // 2 macroblocks
    std::vector<std::size_t> lengths;
    for (int frame = 1; frame <= 12; ++frame) {
        std::vector<RecorderRect> rects;
        if (frame % 3 == 0) {
            Invert(clock);
            rects.push_back(clock);
        }
        Bytes unit = Encode(encoder, rects);
        lengths.push_back(unit.size());
        if (!unit.empty()) units.push_back(std::move(unit));
    }
    // Frames 1 and 2 are still unsettled, 3 refines the whole picture beside
    // the clock's change, then only the clock's ticks are sent.
    for (int frame = 1; frame <= 12; ++frame) {
        const std::size_t length = lengths[static_cast<std::size_t>(frame - 1)];
        if (frame % 3 == 0)
            EXPECT_GT(length, 0u) << "frame " << frame;
        else
            EXPECT_EQ(length, 0u) << "frame " << frame;
    }
    const std::vector<Bytes> decoded = DecodeI420(units, kW, kH);
    ASSERT_EQ(decoded.size(), units.size());
    auto inClock = [&](int mb) { return mb % kMbW * 16 >= clock.x && mb / kMbW * 16 >= clock.y; };
    // After the first refinement, each tick changes the clock's macroblocks only.
    for (std::size_t i = 2; i < decoded.size(); ++i) {
        const std::vector<int> mbs = DifferingMacroblocks(decoded[i - 1], decoded[i]);
        EXPECT_FALSE(mbs.empty()) << "unit " << i;
        for (const int mb : mbs) EXPECT_TRUE(inClock(mb)) << "unit " << i << ", macroblock " << mb;
    }
    EXPECT_GT(DifferingMacroblocks(decoded[0], decoded[1]).size(), 100u) << "the refinement";
}

TEST_F(FaldenoRefine, RefinedQpIsTheStepFinerButNoFinerThanTheFloor) {
    struct Case {
        int quality, qpStep, minQp;
        bool enabled;
        int step;  // of the set-up
    };
    for (const Case& c :
         {Case{37, 20, 17, true, 20}, Case{30, 20, 17, true, 13}, Case{37, 5, 17, true, 5},
          Case{17, 20, 17, false, 0}, Case{10, 20, 17, false, 0}, Case{37, 0, 0, false, 0},
          Case{8, 20, 0, true, 8}}) {
        FaldenoEncoderOptions options = Options(true, 300);
        options.refinement.qpStep = c.qpStep;
        options.refinement.minQp = c.minQp;
        CFaldenoEncoder encoder(options);
        ASSERT_EQ(encoder.Init(kBits, c.quality, kRate, kW, kH), 0);
        const CFaldenoEncoder::RefinementState state = encoder.Refinement();
        EXPECT_EQ(state.enabled, c.enabled) << c.quality << " " << c.qpStep;
        if (c.enabled) {
            EXPECT_EQ(state.qpStep, c.step) << c.quality << " " << c.qpStep;
        }
    }
    // The defaults: QP 37 is refined at 17.
    CFaldenoEncoder encoder(Options(true, 300));
    ASSERT_EQ(encoder.Init(kBits, 37, kRate, kW, kH), 0);
    EXPECT_EQ(encoder.Refinement().qpStep, 20);
}

// At lowRate pictures a second or fewer (4 by default) the refinement is 4
// steps finer instead of 20 (never finer than the floor) and spread over half
// the picture per frame: a still picture still turns sharper within the
// settle time plus the spread (two frames), then costs nothing, for fewer
// bytes than the full step at the same rate.
TEST_F(FaldenoRefine, AtLowFrameRatesTheRefinementIsCoarserAndSpreadWider) {
    struct Case {
        int rate, quality, lowRate;
        int step;
        std::size_t maxMacroblocks;
    };
    const std::size_t all = static_cast<std::size_t>(kMbW * kMbH);
    for (const Case& c :
         {Case{3, 37, 5, 4, all / 2}, Case{5, 37, 5, 4, all / 2}, Case{6, 37, 5, 20, all / 4},
          Case{30, 37, 5, 20, all / 4}, Case{3, 37, 0, 20, all / 4}, Case{3, 23, 5, 4, all / 2},
          Case{3, 20, 5, 3, all / 2}, Case{1, 30, 5, 4, all / 2}, Case{4, 37, 4, 4, all / 2},
          Case{5, 37, 4, 20, all / 4}}) {
        FaldenoEncoderOptions options = Options(true, 500);
        options.refinement.lowRate = c.lowRate;
        CFaldenoEncoder encoder(options);
        ASSERT_EQ(encoder.Init(kBits, c.quality, c.rate, kW, kH), 0);
        const CFaldenoEncoder::RefinementState state = encoder.Refinement();
        EXPECT_TRUE(state.enabled);
        EXPECT_EQ(state.qpStep, c.step) << c.rate << " a second, QP " << c.quality;
        EXPECT_EQ(state.maxMacroblocks, c.maxMacroblocks) << c.rate << " a second";
    }
    EXPECT_EQ(FaldenoRefinement{}.lowRate, 4) << "the default, bench/peer/results.md";

    // A still picture at 3 a second: settled after 2 frames (500 ms), refined
    // in 2, then nothing; with the low-rate step of 8 and with the full step
    // (lowRate 0) the same frames, more bytes, sharper.
    std::vector<double> psnr;
    std::vector<double> keyPsnr;
    std::vector<std::size_t> refinedBytes;
    for (const int lowRateStep : {FaldenoRefinement{}.lowRateQpStep, 8, 0}) {
        const int lowRate = lowRateStep ? 5 : 0;
        FaldenoEncoderOptions options = Options(true, 500);
        options.refinement.lowRate = lowRate;
        if (lowRateStep) options.refinement.lowRateQpStep = lowRateStep;
        options.refinement.keyQpStep = 0;  // a key frame at the share's QP, refined after it
        CFaldenoEncoder encoder(options);
        ASSERT_EQ(encoder.Init(kBits, kQp, 3, kW, kH), 0);
        ASSERT_EQ(encoder.Refinement().settleFrames, 2u);
        std::vector<Bytes> units{Encode(encoder, {{0, 0, kW, kH}})};
        Bytes source = encoder.EncoderPlanes();
        source.resize(static_cast<std::size_t>(kW) * kH);
        const int spread = lowRate ? 2 : 4;
        std::size_t bytes = 0;
        for (int frame = 1; frame <= 2 + spread + 6; ++frame) {
            Bytes unit = Encode(encoder, {});
            if (frame < 2 || frame >= 2 + spread)
                EXPECT_TRUE(unit.empty()) << "lowRate " << lowRate << ", frame " << frame;
            else
                EXPECT_FALSE(unit.empty()) << "lowRate " << lowRate << ", frame " << frame;
            bytes += unit.size();
            if (!unit.empty()) units.push_back(std::move(unit));
        }
        const std::vector<Bytes> decoded = DecodeI420(units, kW, kH);
        ASSERT_EQ(decoded.size(), units.size());
        psnr.push_back(PsnrY(decoded.back(), source));
        keyPsnr.push_back(PsnrY(decoded.front(), source));
        refinedBytes.push_back(bytes);
    }
    std::printf(
        "3 a second: key frame %.2f dB; refined by the default step %.2f dB for %zu "
        "bytes, by 8 steps %.2f dB for %zu bytes; full step %.2f dB for %zu bytes\n",
        keyPsnr[0], psnr[0], refinedBytes[0], psnr[1], refinedBytes[1], psnr[2], refinedBytes[2]);
    EXPECT_GT(psnr[0], keyPsnr[0]) << "the default step still refines";
    EXPECT_GT(psnr[1], keyPsnr[1] + 3.0);
    EXPECT_LT(psnr[0], psnr[1]);
    EXPECT_LT(psnr[1], psnr[2]);
    EXPECT_LT(refinedBytes[0], refinedBytes[1]);
    EXPECT_LT(refinedBytes[1] * 3, refinedBytes[2] * 2) << "the coarser step costs less";
}

// With refinement, key frames are coded keyQpStep (8) finer than the share's
// QP, no finer than the floor. Where that is at least as fine as the
// refinement (3 a second: 4 steps) the key frame is sharper than the refined picture of a key
// frame at the share's QP and nothing follows it; at 10 a second (20 steps)
// its blocks are still refined. A ceiling's key raise counts from the finer
// QP: raised by the key step it is the key frame at the share's QP, byte for
// byte, and then refined again.
TEST_F(FaldenoRefine, FinerKeyFramesTakeThePlaceOfTheFirstRefinement) {
    struct Case {
        int quality;
        bool on;
        int keyQpStep;
        int finer;  // KeyQpFiner()
    };
    for (const Case& c : {Case{37, true, 8, 8}, Case{20, true, 8, 3}, Case{37, true, 0, 0},
                          Case{37, false, 8, 0}, Case{17, true, 8, 0}}) {
        FaldenoEncoderOptions options = Options(c.on, 500);
        options.refinement.keyQpStep = c.keyQpStep;
        CFaldenoEncoder encoder(options);
        ASSERT_EQ(encoder.Init(kBits, c.quality, kRate, kW, kH), 0);
        EXPECT_EQ(encoder.KeyQpFiner(), c.finer) << "QP " << c.quality << ", on " << c.on;
    }
    EXPECT_EQ(FaldenoRefinement{}.keyQpStep, 8) << "the default, bench/peer/results.md";

    // A still picture: the key frame, then every frame the settle time plus a
    // spread of four can take; its PSNR-Y after the key frame and at the end.
    struct Run {
        std::vector<std::size_t> lengths;
        double key = 0, last = 0;
    };
    auto still = [this](int rate, int keyQpStep, int keyRaise) {
        FaldenoEncoderOptions options = Options(true, 500);
        options.refinement.keyQpStep = keyQpStep;
        CFaldenoEncoder encoder(options);
        EXPECT_EQ(encoder.Init(kBits, kQp, rate, kW, kH), 0);
        encoder.SetQpRaise(0, keyRaise, 0);
        std::vector<Bytes> units{Encode(encoder, {{0, 0, kW, kH}})};
        Bytes source = encoder.EncoderPlanes();
        source.resize(static_cast<std::size_t>(kW) * kH);
        Run run;
        run.lengths.push_back(units[0].size());
        for (int frame = 1; frame < 12; ++frame) {
            Bytes unit = Encode(encoder, {});
            run.lengths.push_back(unit.size());
            if (!unit.empty()) units.push_back(std::move(unit));
        }
        EXPECT_FALSE(encoder.MayCodeUnchanged());
        const std::vector<Bytes> decoded = DecodeI420(units, kW, kH);
        EXPECT_EQ(decoded.size(), units.size());
        run.key = PsnrY(decoded.front(), source);
        run.last = PsnrY(decoded.back(), source);
        return run;
    };
    auto refinementFrames = [](const Run& r) {
        return std::count_if(r.lengths.begin() + 1, r.lengths.end(),
                             [](std::size_t n) { return n > 0; });
    };
    const Run lowPlain = still(3, 0, 0), lowFiner = still(3, 8, 0);
    std::printf("3 a second: key at QP %d %.2f dB, refined %.2f dB; key 8 finer %.2f dB\n", kQp,
                lowPlain.key, lowPlain.last, lowFiner.key);
    EXPECT_EQ(refinementFrames(lowPlain), 2);
    EXPECT_EQ(refinementFrames(lowFiner), 0) << "nothing to refine after the finer key frame";
    EXPECT_GE(lowFiner.key, lowPlain.last - 0.5);
    EXPECT_GT(lowFiner.key, lowPlain.key + 3.0);

    const Run plain = still(kRate, 0, 0), finer = still(kRate, 8, 0);
    EXPECT_GT(finer.key, plain.key + 3.0);
    EXPECT_EQ(refinementFrames(finer), 4) << "refined 20 steps finer after the key frame";
    EXPECT_GT(finer.last, finer.key + 5.0);

    // Raised by the key step: the key frame at the share's QP, then its refinement.
    const Run raised = still(3, 8, 8);
    EXPECT_EQ(raised.lengths, lowPlain.lengths);
    EXPECT_DOUBLE_EQ(raised.key, lowPlain.key);
    EXPECT_DOUBLE_EQ(raised.last, lowPlain.last);
}

TEST_F(FaldenoRefine, OffGivesTheStreamWithoutRefinement) {
    // Today's encoder (options made before refinement), refinement switched
    // off by its setting or read at Init, and refinement on with a settle time
    // the sequence never reaches: the same units, byte for byte.
    FaldenoEncoderOptions readOff = Options(true, 300);
    readOff.readRefinement = [] { return FaldenoRefinement{}; };
    FaldenoEncoderOptions today;
    today.changeCheck = FaldenoChangeCheck::kTrust;
    FaldenoEncoderOptions noMap = Options(true, 300);
    noMap.changeMap = false;
    // Refinement on codes its key frames finer, unless told not to.
    FaldenoEncoderOptions neverSettled = Options(true, 100000);
    neverSettled.refinement.keyQpStep = 0;
    std::vector<std::unique_ptr<CFaldenoEncoder>> encoders;
    for (const FaldenoEncoderOptions& o : {today, Options(false, 300), readOff, neverSettled})
        encoders.push_back(std::make_unique<CFaldenoEncoder>(o));
    for (auto& e : encoders) ASSERT_EQ(e->Init(kBits, kQp, kRate, kW, kH), 0);
    EXPECT_FALSE(encoders[1]->Refinement().enabled);
    EXPECT_FALSE(encoders[2]->Refinement().enabled);
    EXPECT_TRUE(encoders[3]->Refinement().enabled);
    CFaldenoEncoder withoutMap(noMap);
    ASSERT_EQ(withoutMap.Init(kBits, kQp, kRate, kW, kH), 0);
    EXPECT_FALSE(withoutMap.Refinement().enabled) << "refinement needs the map";

    const Bytes original = m_Picture;
    for (int frame = 0; frame < 16; ++frame) {
        std::vector<RecorderRect> rects;
        if (frame == 0)
            rects.push_back({0, 0, kW, kH});
        else if (frame % 3 == 1) {
            const RecorderRect r{16 * (frame % kMbW), 32, 48, 16};
            Invert(r);
            rects.push_back(r);
        }
        std::vector<Bytes> units;
        for (auto& e : encoders) units.push_back(Encode(*e, rects));
        for (std::size_t i = 1; i < units.size(); ++i)
            EXPECT_EQ(units[i], units[0]) << "encoder " << i << " frame " << frame;
        EXPECT_EQ(units[0].empty(), rects.empty()) << "frame " << frame;
    }
    m_Picture = original;
}
// The ceiling's raise: SetQpRaise(0, 0) gives the stream without the call,
// byte for byte (key, delta and refinement frames); a raise codes key frames
// with the key steps and delta and refinement frames with the delta steps,
// each smaller and still decoding.
TEST_F(FaldenoRefine, QpRaiseCodesCoarserAndZeroIsTheStreamWithout) {
    CFaldenoEncoder plain(Options(true, 200)), zero(Options(true, 200)), raised(Options(true, 200));
    for (CFaldenoEncoder* e : {&plain, &zero, &raised})
        ASSERT_EQ(e->Init(kBits, kQp - 10, kRate, kW, kH), 0);
    zero.SetQpRaise(0, 0, 0);
    raised.SetQpRaise(6, 12, 6);
    const Bytes original = m_Picture;
    std::vector<Bytes> plainUnits, raisedUnits;
    for (int frame = 0; frame < 8; ++frame) {
        std::vector<RecorderRect> rects;
        if (frame == 0) rects.push_back({0, 0, kW, kH});
        if (frame == 1 || frame == 2) {
            const RecorderRect r{0, 16 * frame, kW, 64};
            Invert(r);
            rects.push_back(r);
        }
        const Bytes a = Encode(plain, rects), b = Encode(zero, rects), c = Encode(raised, rects);
        EXPECT_EQ(b, a) << "frame " << frame;
        ASSERT_EQ(a.empty(), c.empty()) << "frame " << frame;
        if (a.empty()) continue;
        plainUnits.push_back(a);
        raisedUnits.push_back(c);
        // The key frame 12 steps coarser under three quarters; a delta 6 steps
        // coarser smaller.
        if (frame == 0) {
            EXPECT_LT(c.size() * 4, a.size() * 3);
        } else if (frame == 1 || frame == 2) {
            EXPECT_LT(c.size(), a.size()) << "frame " << frame;
        }
    }
    m_Picture = original;
    ASSERT_GE(plainUnits.size(), 4u) << "refinement frames came";

    // The most raise there is, at a fine quality (so that the steps are not
    // cut by QP 51), beside macroblocks refined without a raise: every unit
    // still decodes (H.264 steps a macroblock's quantiser by at most 25 from
    // the one before).
    CFaldenoEncoder most(Options(true, 200));
    ASSERT_EQ(most.Init(kBits, 10, kRate, kW, kH), 0);
    most.SetQpRaise(51, 51, 0);
    std::vector<Bytes> mostUnits;
    for (int frame = 0; frame < 8; ++frame) {
        std::vector<RecorderRect> rects;
        if (frame == 0) rects.push_back({0, 0, kW, kH});
        if (frame >= 3) {
            const RecorderRect r{16 * frame, 16, 32, 32};
            Invert(r);
            rects.push_back(r);
        }
        const Bytes unit = Encode(most, rects);
        if (!unit.empty()) mostUnits.push_back(unit);
    }
    m_Picture = original;
    ASSERT_GE(mostUnits.size(), 6u);
    EXPECT_EQ(DecodeI420(mostUnits, kW, kH).size(), mostUnits.size());
    EXPECT_EQ(DecodeI420(raisedUnits, kW, kH).size(), raisedUnits.size()) << "every unit decodes";
}
#endif  // !defined(_WIN32)

}  // namespace
}  // namespace vantrel
