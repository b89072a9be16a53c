/*
 * Checks the screen-info and fragment messages against fixed bytes, by round trips and at their
 * limits. Frames come from a generated pattern, go through CutFrame into a recording sink, and are
 * parsed and joined again to be compared with the input. Refusal cases fill the outputs with
 * marker values first, so that a failed parse can be shown to have left them alone. The
 * parameterised cases run the same cut and rejoin over lengths around the fragment boundaries.
 */
#include "protocol/video_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/log_capture.h"

namespace {

using namespace vantrel::protocol;

struct SentFragment {
    int channelType;
    std::string bytes;
};

// Records every fragment it is handed.
class RecordingSink final : public IFragmentSink {
public:
    void OnFragment(int channelType, const char* data, std::uint32_t length) override {
        // Copied because the pointer is valid only during the call, while the tests look at the
        // bytes after CutFrame has returned.
        sent.push_back({channelType, std::string(data, length)});
    }
    std::vector<SentFragment> sent;
};

// The i / 251 term matters: i * 7 alone repeats every 256 bytes, and as 4096 is a multiple of 256,
// all full fragments would look the same. With it, byte 0 is 0 and byte 4096 is 16, so swapped
// fragments show up.
std::vector<unsigned char> MakeFrame(std::uint32_t length) {
    std::vector<unsigned char> frame(length);
    for (std::uint32_t i = 0; i < length; ++i)
        frame[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return frame;
}

// The explicit length is needed because the bytes contain zeros, at which a string built from the
// pointer alone would end.
const std::string kGoldenScreenInfo(
    "\x72\x00\x00\x00\x01\x00\x00\x00\x18\x00\x00\x00"
    "\x00\x04\x00\x00\x00\x03\x00\x00\x1e\x00\x00\x00\x00\x00",
    26);

TEST(VideoMessagesTest, ScreenInfoGoldenBytesBuildAndParseBack) {
    ScreenInfo info;
    info.bitsPerPixel = 24;
    info.width = 1024;
    info.height = 768;
    info.quality = 30;
    CRtString built;
    ASSERT_TRUE(BuildScreenInfo(info, built));
    EXPECT_EQ(built, kGoldenScreenInfo);

    std::uint32_t kind = 0;
    ASSERT_TRUE(ReadKind(built.data(), 26, kind));
    EXPECT_EQ(kind, kScreenInfoMessage);
    ScreenInfo parsed;
    ASSERT_TRUE(ParseScreenInfo(built.data(), 26, parsed));
    EXPECT_EQ(parsed.marker, 1u);
    EXPECT_EQ(parsed.bitsPerPixel, 24u);
    EXPECT_EQ(parsed.width, 1024u);
    EXPECT_EQ(parsed.height, 768u);
    EXPECT_EQ(parsed.quality, 30u);
    EXPECT_EQ(parsed.text, "");
}

TEST(VideoMessagesTest, ScreenInfoWithTextAndTrailingBytesIsAccepted) {
    ScreenInfo info;
    info.bitsPerPixel = 32;
    info.width = 1920;
    info.height = 1080;
    info.quality = 37;
    // The zero byte inside the text shows that its end comes from the length field and not from a
    // terminator.
    info.text = CRtString(std::string("hello\0world", 11));
    CRtString built;
    ASSERT_TRUE(BuildScreenInfo(info, built));
    ASSERT_EQ(built.size(), 26u + 11u);
    // The text length sits at offset 24, low byte first: 11 is 0b 00.
    EXPECT_EQ(built.substr(24, 2), std::string("\x0b\x00", 2));

    built.append("trailing bytes are not looked at");
    ScreenInfo parsed;
    ASSERT_TRUE(ParseScreenInfo(built.data(), static_cast<std::uint32_t>(built.size()), parsed));
    EXPECT_EQ(parsed.width, 1920u);
    EXPECT_EQ(parsed.height, 1080u);
    EXPECT_EQ(parsed.text, info.text);
}

TEST(VideoMessagesTest, ScreenInfoWithARefusedTextIsNotBuilt) {
    ScreenInfo info;
    // 32767 is the shortest text the stream refuses.
    info.text = CRtString(32767, 't');
    CRtString out("untouched");
    vantrel::testing::LogCapture log;
    EXPECT_FALSE(BuildScreenInfo(info, out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(log.Count("CRtByteStreamT::WriteString, too long, len=32767 this="), 1);
}

TEST(VideoMessagesTest, ShortOrHostileScreenInfoIsRefusedAndOutputKept) {
    std::string textTooLong = kGoldenScreenInfo;
    // Sets the length field to 0x7fff, low byte first. The 40000 bytes appended below are more
    // than the 32767 claimed, so the refusal must come from the length itself and not from running
    // out of input.
    textTooLong[24] = '\xff';
    textTooLong[25] = '\x7f';
    textTooLong.append(40000, 'z');
    std::string textPastEnd = kGoldenScreenInfo;
    // Claims 10 bytes of text where only 3 follow.
    textPastEnd[24] = 10;
    textPastEnd.append("abc");
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"25 bytes", kGoldenScreenInfo.substr(0, 25)},
        {"kind only", kGoldenScreenInfo.substr(0, 4)},
        {"empty", ""},
        {"text length 32767", textTooLong},
        {"text past the end", textPastEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenInfo out;
        // A value no case carries, so a partly filled output would be noticed.
        out.width = 99;
        EXPECT_FALSE(
            ParseScreenInfo(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), out));
        EXPECT_EQ(out.width, 99u);
    }
    ScreenInfo out;
    EXPECT_FALSE(ParseScreenInfo(nullptr, 26, out));
}

TEST(VideoMessagesTest, ReadKindNeedsFourBytesAndReportsAnyKind) {
    std::uint32_t kind = 5;
    // The literal's own terminator is a fourth readable byte, so only the length of 3 makes this
    // fail.
    EXPECT_FALSE(ReadKind("\x71\x00\x00", 3, kind));
    EXPECT_FALSE(ReadKind(nullptr, 4, kind));
    EXPECT_EQ(kind, 5u);
    // 115 is neither of the two message kinds; ReadKind reports it all the same and leaves the
    // choice to the caller.
    EXPECT_TRUE(ReadKind("\x73\x00\x00\x00", 4, kind));
    EXPECT_EQ(kind, 115u);
}

TEST(VideoMessagesTest, NineThousandByteKeyFrameMatchesTheWorkedExample) {
    const std::vector<unsigned char> frame = MakeFrame(9000);
    RecordingSink sink;
    EXPECT_EQ(CutFrame(7, true, frame.data(), 9000, sink), 3u);
    ASSERT_EQ(sink.sent.size(), 3u);
    EXPECT_EQ(sink.sent[0].bytes.substr(0, 14),
              std::string("\x71\x00\x00\x00\x07\x00\x00\x00\x03\x00\x00\x10\x00\x00", 14));
    // The last fragment has index 2 of count 3, and its payload length 28 03 is 0x0328, or 808:
    // what 9000 leaves after two times 4096.
    EXPECT_EQ(sink.sent[2].bytes.substr(0, 14),
              std::string("\x71\x00\x00\x00\x07\x00\x00\x00\x03\x02\x28\x03\x00\x00", 14));
    // Whole message sizes: the 14-byte header plus 4096, 4096 and 808.
    const std::size_t lengths[] = {4110, 4110, 822};
    std::string reassembled;
    for (std::size_t i = 0; i < 3; ++i) {
        const SentFragment& f = sink.sent[i];
        EXPECT_EQ(f.channelType, kChannelKeyFrame);
        EXPECT_EQ(f.bytes.size(), lengths[i]);
        FragmentHeader header;
        std::uint32_t offset = 0;
        ASSERT_TRUE(ParseFragmentHeader(f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()),
                                        header, offset));
        EXPECT_EQ(offset, 14u);
        EXPECT_EQ(header.frameNumber, 7u);
        EXPECT_EQ(header.count, 3);
        EXPECT_EQ(header.index, i);
        EXPECT_EQ(header.payloadLength, lengths[i] - 14);
        // Joined in order of arrival without sorting, so the final comparison also proves that
        // fragments are sent in index order.
        reassembled += f.bytes.substr(offset);
    }
    EXPECT_EQ(reassembled, std::string(frame.begin(), frame.end()));
}

// One frame length with the fragments expected from it; lastPayload is length - (count - 1) *
// 4096, so 4097 gives 2 and 1.
struct CutCase {
    std::uint32_t length;
    std::uint32_t count;
    std::uint32_t lastPayload;
};

class CutFrameTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutFrameTest, FragmentsCarry4096BytesButTheLastAndReassembleInOrder) {
    const CutCase c = GetParam();
    const std::vector<unsigned char> frame = MakeFrame(c.length);
    RecordingSink sink;
    const bool key = c.length % 2 == 0;  // cover both channel types
    EXPECT_EQ(CutFrame(0x01020304, key, frame.data(), c.length, sink), c.count);
    // Must be fatal: the loop below indexes the sent fragments up to c.count.
    ASSERT_EQ(sink.sent.size(), c.count);
    std::string reassembled;
    for (std::uint32_t i = 0; i < c.count; ++i) {
        const SentFragment& f = sink.sent[i];
        const std::uint32_t payload = i + 1 == c.count ? c.lastPayload : 4096;
        EXPECT_EQ(f.channelType, key ? kChannelKeyFrame : kChannelDeltaFrame);
        ASSERT_EQ(f.bytes.size(), 14u + payload);
        FragmentHeader header;
        std::uint32_t offset = 0;
        ASSERT_TRUE(ParseFragmentHeader(f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()),
                                        header, offset));
        EXPECT_EQ(header.frameNumber, 0x01020304u);
        EXPECT_EQ(header.count, c.count);
        EXPECT_EQ(header.index, i);
        EXPECT_EQ(header.payloadLength, payload);
        reassembled += f.bytes.substr(offset);
    }
    EXPECT_EQ(reassembled, std::string(frame.begin(), frame.end()));
}

// The lengths sit on and next to the boundaries: 4096 still fits one fragment and 4097 needs a
// second with a single byte. 1044480 is 255 * 4096, the longest frame accepted, with a full last
// fragment.
INSTANTIATE_TEST_SUITE_P(Lengths, CutFrameTest,
                         ::testing::Values(CutCase{1, 1, 1}, CutCase{4096, 1, 4096},
                                           CutCase{4097, 2, 1}, CutCase{8192, 2, 4096},
                                           CutCase{9000, 3, 808}, CutCase{1044480, 255, 4096},
                                           CutCase{1044479, 255, 4095}));

TEST(VideoMessagesTest, FramesNoCountCanDescribeBuildNothing) {
    // The frame really holds the extra byte. It would need 256 fragments, which a one-byte count
    // would wrap to 0.
    const std::vector<unsigned char> frame = MakeFrame(kMaxFrameLength + 1);
    RecordingSink sink;
    EXPECT_EQ(CutFrame(1, true, frame.data(), 0, sink), 0u);
    EXPECT_EQ(CutFrame(1, true, frame.data(), kMaxFrameLength + 1, sink), 0u);
    EXPECT_EQ(CutFrame(1, true, nullptr, 10, sink), 0u);
    EXPECT_TRUE(sink.sent.empty());
}

TEST(VideoMessagesTest, FragmentHeaderNeedsFourteenBytes) {
    const std::string header("\x71\x00\x00\x00\x07\x00\x00\x00\x03\x00\x00\x10\x00\x00", 14);
    FragmentHeader out;
    out.frameNumber = 42;
    std::uint32_t offset = 99;
    // Cuts at nothing, after the kind, after the count byte and one byte short of the full header.
    for (std::uint32_t length : {0u, 4u, 9u, 13u}) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(ParseFragmentHeader(header.data(), length, out, offset));
        EXPECT_EQ(out.frameNumber, 42u);
        EXPECT_EQ(offset, 99u);
    }
    EXPECT_FALSE(ParseFragmentHeader(nullptr, 14, out, offset));
    // A header alone parses; its payload length is the sender's word, which
    // the caller checks against the bytes after offset 14.
    ASSERT_TRUE(ParseFragmentHeader(header.data(), 14, out, offset));
    EXPECT_EQ(offset, 14u);
    EXPECT_EQ(out.payloadLength, 4096u);
}

}  // namespace
