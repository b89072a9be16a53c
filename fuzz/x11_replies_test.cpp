// The X11 backends' checks of the server's replies on a resize, beside their
// fuzz target: the cases its corpus starts from, with what each must give.
#include <gtest/gtest.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/x11_common_internal.h"
#include "capture/x11_replies_internal.h"

namespace vantrel::quimbro::x11 {
namespace {

// Writes the value's own bytes at the offset, growing the buffer with zeros when it is too short
// and never shrinking it. The argument's type decides how many bytes are written, so callers pass
// exactly sized integers: a plain int at a two-byte field would overwrite the field after it.
template <typename T>
void Put(std::vector<std::uint8_t>& b, std::size_t at, T value) {
    if (b.size() < at + sizeof value) b.resize(at + sizeof value);
    std::memcpy(b.data() + at, &value, sizeof value);
}

// The member types set the width of each field in the reply, since MonitorsReply hands them to Put
// as they are.
struct Monitor {
    std::uint32_t name;
    std::int16_t x, y;
    std::uint16_t width, height;
    std::uint16_t outputs;
    bool primary;
};

// A GetMonitors reply; the length field covers what was written unless
// `length` says otherwise, the count is the list's unless `count` does.
std::vector<std::uint8_t> MonitorsReply(const std::vector<Monitor>& list, long count = -1,
                                        long length = -1) {
    std::vector<std::uint8_t> b(32);
    b[0] = 1;
    std::size_t at = 32;
    for (const Monitor& m : list) {
        Put(b, at, m.name);
        // Put has grown the buffer only to the end of the name, so the entry gets its full 24
        // bytes before b[at + 4] is indexed. Bytes not written below stay zero.
        b.resize(at + 24);
        b[at + 4] = m.primary;
        Put(b, at + 6, m.outputs);
        Put(b, at + 8, m.x);
        Put(b, at + 10, m.y);
        Put(b, at + 12, m.width);
        Put(b, at + 14, m.height);
        at += 24;
        // Each output takes four more bytes and moves the offset on, so the next monitor starts
        // right after them. Monitors with 1 and 2 outputs give 32 + 28 + 32 = 92 bytes.
        for (int i = 0; i < m.outputs; ++i, at += 4) Put(b, at, std::uint32_t(0x40 + i));
    }
    // The length counts four-byte words after the 32-byte header, 15 for those 92 bytes. A
    // negative argument means the true value; where long has 64 bits, 0xFFFFFFFF stays distinct
    // from -1.
    Put(b, 4, std::uint32_t(length >= 0 ? length : (b.size() - 32) / 4));
    Put(b, 12, std::uint32_t(count >= 0 ? count : list.size()));
    return b;
}

TEST(X11RepliesTest, MonitorListsAreReadOnlyWithinTheReply) {
    const Monitor left{0x101, 0, 0, 1920, 1080, 1, true};
    const Monitor right{0x102, 1920, -8, 1280, 1024, 2, false};
    std::vector<MonitorEntry> got;
    const auto two = MonitorsReply({left, right});
    ASSERT_TRUE(ParseMonitorsReply(two.data(), two.size(), got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, 0x101u);
    EXPECT_TRUE(got[0].primary);
    EXPECT_EQ(got[1].x, 1920);
    EXPECT_EQ(got[1].y, -8);
    EXPECT_EQ(got[1].width, 1280);
    EXPECT_EQ(got[1].height, 1024);
    EXPECT_FALSE(got[1].primary);

    // The list still holds two monitors here, so a valid empty reply must also replace what an
    // earlier call left.
    const auto none = MonitorsReply({});
    EXPECT_TRUE(ParseMonitorsReply(none.data(), none.size(), got));
    EXPECT_TRUE(got.empty());

    // Each lie leaves the list empty; xcb's own iterator would read past the end.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> reply;
        std::size_t size;
    };
    // Works on a copy and leaves the header as it was, so the length and count still describe the
    // longer reply.
    auto cut = [](std::vector<std::uint8_t> b, std::size_t n) {
        b.resize(n);
        return b;
    };
    // Both entries end at byte 92, the end of the reply, so the third one announced has no bytes
    // at all.
    const auto twoBig = MonitorsReply({left, right}, 3);
    // The entries take 28 + 24 = 52 bytes, or 13 words. The 10 words announced cover the first
    // monitor and only 12 bytes of the second, although the buffer holds both.
    const auto lying = MonitorsReply({left, {0x102, 0, 0, 10, 10, 0, false}}, -1, 10);
    const Case cases[] = {
        {"a count beyond the bytes", twoBig, twoBig.size()},
        {"a count of 2^32 - 1", MonitorsReply({left}, 0xFFFFFFFF), 0},
        {"outputs beyond the bytes", cut(MonitorsReply({left, right}), two.size() - 4), 0},
        {"a length field beyond the bytes", MonitorsReply({left}, -1, 100), 0},
        {"a length field of 2^32 - 1", MonitorsReply({left}, -1, 0xFFFFFFFF), 0},
        {"a length field shorter than the list", lying, lying.size()},
        {"less than a header", cut(two, 31), 0},
    };
    for (const Case& c : cases) {
        // Starts with one entry, so the check for an empty list shows that a failed parse clears
        // it.
        got.assign(1, MonitorEntry{});
        // A size of 0 in the table stands for the reply's full size.
        const std::size_t size = c.size ? c.size : c.reply.size();
        EXPECT_FALSE(ParseMonitorsReply(c.reply.data(), size, got)) << c.what;
        EXPECT_TRUE(got.empty()) << c.what;
    }
}

TEST(X11RepliesTest, AtomNamesAreReadOnlyWithinTheReply) {
    // The name length is passed apart from the name, so a case can announce more characters than
    // it sends.
    auto reply = [](const std::string& name, std::uint16_t nameLength) {
        // The header, then the name padded to four bytes (sized once: GCC 12's
        // bounds warning misreads an insert after the header under -O2).
        std::vector<std::uint8_t> b(32 + (name.size() + 3) / 4 * 4);
        std::copy(name.begin(), name.end(), b.begin() + 32);
        Put(b, 4, std::uint32_t((b.size() - 32) / 4));
        Put(b, 8, nameLength);
        return b;
    };
    std::string name;
    const auto right = reply("DUMMY0", 6);
    ASSERT_TRUE(ParseAtomNameReply(right.data(), right.size(), name));
    EXPECT_EQ(name, "DUMMY0");
    const auto empty = reply("", 0);
    EXPECT_TRUE(ParseAtomNameReply(empty.data(), empty.size(), name));
    EXPECT_EQ(name, "");
    // Six characters are padded to eight, so a length of 9 runs one byte past the 40-byte reply.
    const auto longer = reply("DUMMY0", 9);  // past the padding
    // A leftover value, to show that failure empties the name.
    name = "x";
    EXPECT_FALSE(ParseAtomNameReply(longer.data(), longer.size(), name));
    EXPECT_EQ(name, "");
    EXPECT_FALSE(ParseAtomNameReply(right.data(), 20, name));
}

TEST(X11RepliesTest, TheTargetLiesInsideTheRootOrThereIsNone) {
    struct Case {
        const char* what;
        int rootWidth, rootHeight;
        RecorderRect region;
        bool follow;
        RecorderRect monitor;
        TargetResult result;
        RecorderRect target;
    };
    const RecorderRect none{0, 0, 0, 0};
    // A monitor is clipped to the root: x from 1800 to 3080 leaves 120 columns of 1920, and y from
    // -20 to 1004 leaves 1004 rows. A region is refused instead: 100 + 640 passes a root width of
    // 640. In the last case x + width does not fit in 32 bits.
    const Case cases[] = {
        {"the whole root", 1920, 1080, none, false, none, TargetResult::kOk, {0, 0, 1920, 1080}},
        {"a root of no size", 0, 1080, none, false, none, TargetResult::kNothing, none},
        {"a region inside",
         1920,
         1080,
         {100, 50, 640, 480},
         false,
         none,
         TargetResult::kOk,
         {100, 50, 640, 480}},
        {"a region after the root shrank",
         640,
         480,
         {100, 50, 640, 480},
         false,
         none,
         TargetResult::kRegionOutside,
         none},
        {"a monitor",
         3200,
         1080,
         none,
         true,
         {1920, 0, 1280, 1024},
         TargetResult::kOk,
         {1920, 0, 1280, 1024}},
        {"a monitor partly off the root",
         1920,
         1080,
         none,
         true,
         {1800, -20, 1280, 1024},
         TargetResult::kOk,
         {1800, 0, 120, 1004}},
        {"a monitor off the root",
         1920,
         1080,
         none,
         true,
         {1920, 0, 1280, 1024},
         TargetResult::kNothing,
         none},
        {"a monitor of no size",
         1920,
         1080,
         none,
         true,
         {0, 0, 0, 1080},
         TargetResult::kNothing,
         none},
        {"a monitor at the 32-bit limits",
         1920,
         1080,
         none,
         true,
         {INT32_MAX - 10, INT32_MAX - 10, INT32_MAX, INT32_MAX},
         TargetResult::kNothing,
         none},
    };
    for (const Case& c : cases) {
        // Starts as a non-empty rectangle, so the cases without a target also prove that it is
        // reset to zeros.
        RecorderRect target{1, 1, 1, 1};
        EXPECT_EQ(ChooseTarget(c.rootWidth, c.rootHeight, c.region, c.follow, c.monitor, target),
                  c.result)
            << c.what;
        EXPECT_EQ(target.x, c.target.x) << c.what;
        EXPECT_EQ(target.y, c.target.y) << c.what;
        EXPECT_EQ(target.width, c.target.width) << c.what;
        EXPECT_EQ(target.height, c.target.height) << c.what;
    }
}

TEST(X11RepliesTest, PictureSizesAndImageRepliesAreChecked) {
    EXPECT_EQ(BgrxStride(1920, 1080), 7680);
    EXPECT_EQ(BgrxStride(1, 1), 4);
    EXPECT_EQ(BgrxStride(0, 1080), -1);
    EXPECT_EQ(BgrxStride(1920, 0), -1);
    EXPECT_EQ(BgrxStride(65535, 65535), -1);  // over 2 GiB

    // A 16 x 4 picture: 256 bytes of pixels, 64 words.
    EXPECT_TRUE(ImageReplyHolds(64, ReplyBytes(64), 64, 4));
    // 63 words are 252 bytes, four short of the picture.
    EXPECT_FALSE(ImageReplyHolds(63, ReplyBytes(63), 64, 4));
    EXPECT_FALSE(ImageReplyHolds(64, ReplyBytes(63), 64, 4)) << "a length beyond the bytes";
    EXPECT_FALSE(ImageReplyHolds(0xFFFFFFFF, ReplyBytes(64), 64, 4));
    EXPECT_FALSE(ImageReplyHolds(64, ReplyBytes(64), 0, 4));
    EXPECT_FALSE(ImageReplyHolds(64, ReplyBytes(64), -64, 4));
    EXPECT_FALSE(ImageReplyHolds(64, ReplyBytes(64), 64, 0));
    // The product is close to 2^62; cut to 32 bits it would be 1, and the reply would seem large
    // enough.
    EXPECT_FALSE(ImageReplyHolds(64, ReplyBytes(64), INT32_MAX, INT32_MAX));
}

// xcb counts a cursor image by the width and height the server announces, not
// by the bytes it read: a larger announced size than the reply holds must not
// be drawn (it was read past the reply before).
TEST(X11RepliesTest, APointerImageLargerThanItsReplyIsNotDrawn) {
    // The announced size and the number of pixels sent are independent, which lets a case lie
    // about the image. Each pixel is one four-byte word, so the pixel count is also the length
    // field.
    auto reply = [](std::uint16_t width, std::uint16_t height, std::uint32_t pixels) {
        std::vector<std::uint8_t> b(32 + 4 * pixels, 0xFF);
        Put(b, 4, pixels);
        Put(b, 8, std::int16_t(10));   // x
        Put(b, 10, std::int16_t(10));  // y
        Put(b, 12, width);
        Put(b, 14, height);
        Put(b, 16, std::uint16_t(0));  // hot spot
        Put(b, 18, std::uint16_t(0));
        // Allocated with malloc because the returned pointer releases it with free, and at exactly
        // the reply's size.
        auto* r = static_cast<xcb_xfixes_get_cursor_image_reply_t*>(std::malloc(b.size()));
        std::memcpy(r, b.data(), b.size());
        return ReplyPtr<xcb_xfixes_get_cursor_image_reply_t>(r, &std::free);
    };
    std::vector<std::uint8_t> pixels(64 * 4 * 48, 0);
    const PictureView view{pixels.data(), 64, 48, 64 * 4, 0, 0};
    const auto whole = reply(4, 4, 16);
    const RecorderRect r = CursorRect(*whole, view);
    EXPECT_EQ(r.x, 10);
    EXPECT_EQ(r.width, 4);
    BlendCursor(*whole, view, 0, 48);
    // Row 10, column 10 is where the image's first pixel lands, as hot spot and picture origin are
    // both zero.
    EXPECT_EQ(pixels[(10 * 64 + 10) * 4], 0xFF);

    // Cleared again, so a single byte drawn from the lying reply would show in the count below.
    std::fill(pixels.begin(), pixels.end(), 0);
    const auto lying = reply(32, 32, 16);  // 1024 pixels announced, 16 sent
    EXPECT_EQ(CursorRect(*lying, view).width, 0);
    BlendCursor(*lying, view, 0, 48);
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), static_cast<long>(pixels.size()));
}

}  // namespace
}  // namespace vantrel::quimbro::x11
