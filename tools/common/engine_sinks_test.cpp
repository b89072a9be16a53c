/*
 * Checks how PictureSink queues the pictures it pulls from an engine and how ShareSink records and
 * passes on share messages. FakeBrowse plays the engine: a test fills `picture`, announces a
 * format through a pair of OnPictureFormat calls, signals OnPictureReady and then reads the
 * outcome with Take. The ShareSink test writes through a real RecordingWriter to a temporary file
 * and compares the forwarded copies, the byte total and the record count.
 */
#include "tools/common/engine_sinks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel::tools {
namespace {

// A viewing engine whose current picture is whatever the test puts in
// `picture`; counts GetFrame calls.
class FakeBrowse final : public IVideoEngineBrowse {
public:
    int VEBrowseBegin(std::uintptr_t, IVideoBrowseRenderSink*) override { return 0; }
    void VEBrowseEnd() override {}
    void VEBrowseReserved1(std::uint32_t) override {}
    void VEBrowseReserved2(std::uint32_t) override {}
    void VEBrowseReserved3(std::uint32_t) override {}
    void OnData(const char*, std::uint32_t, int) override {}
    void VEBrowseReserved4(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
    // Copies no more than `capacity` bytes but reports the full picture size, so the caller can
    // tell that a picture did not fit: a 32-byte picture in a 24-byte buffer copies 24 and reports
    // 32. With a capacity of 0, `outLength` is left untouched.
    void GetFrame(char* buffer, unsigned int capacity, unsigned int* outLength) override {
        ++getFrames;
        if (capacity == 0) return;
        std::memcpy(buffer, picture.data(), std::min<std::size_t>(capacity, picture.size()));
        *outLength = static_cast<unsigned int>(picture.size());
    }
    int CanBlt() override { return 1; }

    std::vector<char> picture;
    int getFrames = 0;
};

// Announces a width x height picture at `bits`, both calls of the pair.
void Announce(PictureSink& sink, int width, int height, int bits) {
    const VERect rect{0, 0, width, height};
    // The last argument is 1 in the first call of the pair and 0 in the second; the format is
    // expected to change only on the second.
    sink.OnPictureFormat(&rect, bits, 1);
    sink.OnPictureFormat(&rect, bits, 0);
}

// A 24-bit 3x2 picture (stride 12) whose bytes all equal `value`.
std::vector<char> Filled(char value) {
    // A row is 3 pixels of 3 bytes, 9 bytes padded to 12, and two rows make 24.
    return std::vector<char>(24, value);
}

TEST(PictureSink, KeepsTheNewestPicturesInOrderAndDropsTheOldest) {
    FakeBrowse engine;
    // Room for two pictures, so the third one delivered below pushes out 'a'.
    PictureSink sink(&engine, 2);
    Announce(sink, 3, 2, 24);
    const VERect rect{0, 0, 3, 2};
    for (char v : {'a', 'b', 'c'}) {
        engine.picture = Filled(v);
        sink.OnPictureReady(&rect);
    }
    // Ready counts the pictures announced, the dropped one included, not those still queued.
    EXPECT_EQ(sink.Ready(), 3u);
    DecodedPicture d;
    ASSERT_TRUE(sink.Take(d));
    EXPECT_EQ(d.picture.width, 3);
    EXPECT_EQ(d.picture.height, 2);
    EXPECT_EQ(d.picture.stride, 12);
    EXPECT_EQ(d.picture.bytes[0], 'b');
    EXPECT_NE(d.readyUs, 0u);
    ASSERT_TRUE(sink.Take(d));
    EXPECT_EQ(d.picture.bytes[23], 'c');
    // Nothing left: `out` keeps the last picture taken.
    EXPECT_FALSE(sink.Take(d));
    EXPECT_EQ(d.picture.bytes[23], 'c');
}

TEST(PictureSink, KeepsNothingThatDoesNotMatchTheAnnouncedFormat) {
    struct Case {
        const char* what;
        int width, height, bits;
        std::size_t engineBytes;
    };
    // The 3x2 picture at 24 bits needs exactly 24 bytes, so both 20 and 32 must be refused.
    const Case cases[] = {
        {"no format announced yet", 0, 0, 24, 24},
        {"engine picture shorter than the format", 3, 2, 24, 20},
        {"engine picture longer than the format", 3, 2, 24, 32},
        {"unsupported depth", 3, 2, 16, 12},
    };
    for (const auto& c : cases) {
        FakeBrowse engine;
        PictureSink sink(&engine, 4);
        // Width 0 marks the case in which no format is announced at all.
        if (c.width) Announce(sink, c.width, c.height, c.bits);
        engine.picture.assign(c.engineBytes, 'x');
        const VERect rect{0, 0, c.width, c.height};
        sink.OnPictureReady(&rect);
        DecodedPicture d;
        EXPECT_FALSE(sink.Take(d)) << c.what;
        // A refused picture still counts as announced.
        EXPECT_EQ(sink.Ready(), 1u) << c.what;
    }
}

TEST(PictureSink, TakesTheNewFormatFromTheSecondCallOfThePair) {
    FakeBrowse engine;
    PictureSink sink(&engine, 4);
    const VERect small{0, 0, 3, 2}, large{0, 0, 4, 3};
    Announce(sink, 3, 2, 24);
    // Only the first half of the pair: 3x2 at 24 bits stays in force until the second call below.
    sink.OnPictureFormat(&large, 32, 1);
    engine.picture.assign(48, 'L');  // 4x3 at 32 bits: not the 3x2 still in force
    sink.OnPictureReady(&small);
    sink.OnPictureFormat(&large, 32, 0);
    // The same 48 bytes (4 x 4 bytes x 3 rows) now match the format in force and are kept.
    sink.OnPictureReady(&large);
    DecodedPicture d;
    ASSERT_TRUE(sink.Take(d));
    EXPECT_EQ(d.picture.width, 4);
    EXPECT_EQ(d.picture.height, 3);
    EXPECT_EQ(d.picture.bitsPerPixel, 32);
    EXPECT_EQ(d.picture.bytes[47], 'L');
    // Just one picture was queued: the one delivered between the two calls was not held back for
    // the new format.
    EXPECT_FALSE(sink.Take(d));
}

// A 1080p picture is 6 MB: a buffer made per picture left the viewer's resident
// size switching by that much over an hour. Steady pictures reuse buffers, and a
// new size still gets whole, correct pictures.
TEST(PictureSink, ReusesPictureBuffersWhileTheSizeStays) {
    FakeBrowse engine;
    PictureSink sink(&engine, 2);
    Announce(sink, 3, 2, 24);
    const VERect rect{0, 0, 3, 2};
    DecodedPicture d;
    // Each round delivers one, two or three pictures but takes only one, so the queue of two
    // overflows again and again.
    for (int i = 0; i < 100; ++i) {
        // Sometimes the taker falls behind and pictures are dropped.
        for (int n = 0; n < 1 + i % 3; ++n) {
            engine.picture = Filled(static_cast<char>('a' + (i + n) % 26));
            sink.OnPictureReady(&rect);
        }
        ASSERT_TRUE(sink.Take(d));
        EXPECT_EQ(d.picture.bytes.size(), 24u);
    }
    // Drains the queue; the failed Take at the end leaves `d` holding the newest picture. Round 99
    // delivers a single one, and 99 % 26 is 21, so its bytes are 'v'.
    while (sink.Take(d)) {
    }
    EXPECT_EQ(d.picture.bytes[0], static_cast<char>('a' + 99 % 26));
    // The two kept, the one taken, and one being filled.
    EXPECT_LE(sink.BuffersMade(), 4u);

    // Taken before the size changes, so that the bound at the end counts only the buffers made for
    // the new size.
    const std::uint64_t before = sink.BuffersMade();
    const VERect large{0, 0, 4, 3};
    Announce(sink, 4, 3, 32);
    for (int i = 0; i < 10; ++i) {
        engine.picture.assign(48, static_cast<char>('A' + i));
        sink.OnPictureReady(&large);
        ASSERT_TRUE(sink.Take(d));
        ASSERT_EQ(d.picture.bytes.size(), 48u);
        EXPECT_EQ(d.picture.width, 4);
        EXPECT_EQ(d.picture.stride, 16);
        // Checks every byte, so leftovers of an earlier picture in a reused buffer would show.
        EXPECT_TRUE(std::all_of(d.picture.bytes.begin(), d.picture.bytes.end(),
                                [&](std::uint8_t b) { return b == 'A' + i; }));
    }
    EXPECT_LE(sink.BuffersMade() - before, 4u);
}

TEST(ShareSink, CountsRecordsAndForwardsEveryMessage) {
    const std::string path = ::testing::TempDir() + "/share_sink_test.vtr";
    RecordingWriter recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, error)) << error;
    std::vector<std::pair<int, std::string>> forwarded;
    ShareSink sink(&recorder, [&](int channelType, const char* data, std::uint32_t length) {
        forwarded.emplace_back(channelType, std::string(data, length));
    });
    sink.OnShareInfo(2, 3, "abc");
    // The zero byte inside the data shows that the given length is used, not the end of a C
    // string.
    sink.OnShareData(13, 4, "d\0ef");
    // Payload bytes only: 3 + 4.
    EXPECT_EQ(sink.Bytes(), 7u);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0], std::make_pair(2, std::string("abc")));
    // Without the explicit 4 the expected string would stop at the zero byte and be just "d".
    EXPECT_EQ(forwarded[1], std::make_pair(13, std::string("d\0ef", 4)));
    EXPECT_EQ(recorder.Records(), 2u);
    // Closed before the removal, since some platforms refuse to delete an open file.
    EXPECT_TRUE(recorder.Close());
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vantrel::tools
