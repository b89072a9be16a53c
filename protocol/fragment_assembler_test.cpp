/*
 * Tests the fragment assembler under both of its rules, and the parser beneath it. Frames come
 * either from CutFrame, collected by a sink, or from MakeFragment, which can also build headers
 * that contradict their payload. The any-order tests feed messages through the free function Add
 * and check results, bytes and counters. The in-order tests use a fixture whose Feed gathers
 * completed frames and key marks while the loss callback gathers the loss texts. Completed bytes
 * are copied out at once, because they live in the assembler's buffer.
 */
#include "protocol/fragment_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/video_messages.h"

namespace {

using namespace vantrel::protocol;
using Result = CFragmentAssembler::Result;

// One fragment message together with the channel it was handed out on; the channel is needed
// later, since the key-frame mark is taken from it and not from the bytes.
struct Cut {
    int channelType;
    std::string bytes;
};

// Copies each message into a string, so the fragments can be fed to an assembler after CutFrame
// has returned.
class CollectingSink final : public IFragmentSink {
public:
    void OnFragment(int channelType, const char* data, std::uint32_t length) override {
        fragments.push_back({channelType, std::string(data, length)});
    }
    std::vector<Cut> fragments;
};

// Byte i is i x 13 + seed, cut to 8 bits: seed 1 gives 1, 14, 27. Two frames with seeds 1 and 2
// differ at every position, so bytes left over from the first would show up in the second.
std::vector<unsigned char> FrameBytes(std::uint32_t length, unsigned seed) {
    std::vector<unsigned char> frame(length);
    for (std::uint32_t i = 0; i < length; ++i) frame[i] = static_cast<unsigned char>(i * 13 + seed);
    return frame;
}

std::vector<Cut> CutBytes(std::uint32_t frameNumber, bool key,
                          const std::vector<unsigned char>& frame) {
    CollectingSink sink;
    CutFrame(frameNumber, key, frame.data(), static_cast<std::uint32_t>(frame.size()), sink);
    return sink.fragments;
}

// A fragment message with any header values and `payload` after it.
std::string MakeFragment(std::uint32_t frameNumber, std::uint8_t count, std::uint8_t index,
                         std::uint32_t payloadLength, const std::string& payload) {
    // The header is 14 bytes: kind at 0, frame number at 4, count at 8, index at 9 and payload
    // length at 10. The declared length is independent of payload.size(), which lets a test
    // declare more or fewer bytes than it sends.
    std::string m(14, '\0');
    // Shifting the value out byte by byte writes the low byte first whatever the byte order of the
    // machine running the test.
    auto put32 = [&m](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(0, kFrameFragmentMessage);
    put32(4, frameNumber);
    m[8] = static_cast<char>(count);
    m[9] = static_cast<char>(index);
    put32(10, payloadLength);
    return m + payload;
}

Result Add(CFragmentAssembler& assembler, const std::string& message, int channel,
           AssembledFrame& out) {
    return assembler.Add(message.data(), static_cast<std::uint32_t>(message.size()), channel, out);
}

// Copies out of the assembler's buffer, so it must be called before the next call on the
// assembler. The explicit length keeps zero bytes inside the frame.
std::string Bytes(const AssembledFrame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.data), frame.length);
}

class AssembleWhatCutFrameCuts : public ::testing::TestWithParam<std::uint32_t> {};

// Both frames go through the same assembler, so the second one also proves that a completed frame
// leaves nothing behind that disturbs the next. Frame 42 differs from 41 in its key mark and in
// every byte.
TEST_P(AssembleWhatCutFrameCuts, EveryFrameComesBackWholeOnTheLastFragment) {
    CFragmentAssembler assembler;
    for (const bool key : {true, false}) {
        const auto frame = FrameBytes(GetParam(), key ? 1 : 2);
        const std::uint32_t number = key ? 41 : 42;
        const auto cuts = CutBytes(number, key, frame);
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            AssembledFrame out;
            const Result result = Add(assembler, cuts[i].bytes, cuts[i].channelType, out);
            // Completion must come with the final cut and no earlier: 4097 bytes cannot fit one
            // payload, so the first cut has to stay pending.
            if (i + 1 < cuts.size()) {
                ASSERT_EQ(result, Result::kPending) << "fragment " << i;
                continue;
            }
            ASSERT_EQ(result, Result::kComplete);
            EXPECT_EQ(out.frameNumber, number);
            EXPECT_EQ(out.keyFrame, key);
            EXPECT_EQ(Bytes(out), std::string(frame.begin(), frame.end()));
        }
        // The stored length returns to 0 on completion, but the frame number stays, since the
        // assembler still needs it to recognise repeats.
        EXPECT_EQ(assembler.AssembledLength(), 0u);
        EXPECT_EQ(assembler.CurrentFrameNumber(), number);
    }
}

// The lengths are the shortest frame, both sides of one full payload, a frame with a partial last
// fragment, and the longest frame allowed.
INSTANTIATE_TEST_SUITE_P(Lengths, AssembleWhatCutFrameCuts,
                         ::testing::Values(1u, 4096u, 4097u, 9000u, kMaxFrameLength));

TEST(FragmentAssemblerTest, TheWorkedNineThousandByteKeyFrame) {
    CFragmentAssembler assembler;
    const auto frame = FrameBytes(9000, 7);
    const auto cuts = CutBytes(7, true, frame);
    // Asserted, not just expected, because the lines below index three cuts. The payloads are
    // 4096, 4096 and 808 bytes, which explains the stored lengths 4096 and 8192 and the final
    // 9000.
    ASSERT_EQ(cuts.size(), 3u);
    AssembledFrame out;
    EXPECT_EQ(Add(assembler, cuts[0].bytes, 13, out), Result::kPending);
    EXPECT_EQ(assembler.AssembledLength(), 4096u);
    EXPECT_EQ(Add(assembler, cuts[1].bytes, 13, out), Result::kPending);
    EXPECT_EQ(assembler.AssembledLength(), 8192u);
    ASSERT_EQ(Add(assembler, cuts[2].bytes, 13, out), Result::kComplete);
    EXPECT_EQ(out.length, 9000u);
    EXPECT_TRUE(out.keyFrame);
}

TEST(FragmentAssemblerTest, OnlyTheKeyFrameChannelMarksAKeyFrame) {
    for (const int channel : {13, 14, 2, 0, 50, -1}) {
        // A fresh assembler for each channel is needed: frame 1 sent again to the same one would
        // be answered with kRepeated.
        CFragmentAssembler assembler;
        AssembledFrame out;
        ASSERT_EQ(Add(assembler, MakeFragment(1, 1, 0, 3, "abc"), channel, out), Result::kComplete);
        EXPECT_EQ(out.keyFrame, channel == 13) << channel;
        EXPECT_EQ(IsKeyFrameChannel(channel), channel == 13);
    }
    EXPECT_EQ(FrameChannel(true), kChannelKeyFrame);
    EXPECT_EQ(FrameChannel(false), kChannelDeltaFrame);
}

// A full 4096-byte payload of one letter.
std::string Full(char c) {
    return std::string(kMaxFragmentPayload, c);
}
std::string FullFragment(std::uint32_t frameNumber, std::uint8_t count, std::uint8_t index,
                         char c) {
    return MakeFragment(frameNumber, count, index, kMaxFragmentPayload, Full(c));
}

// Each row feeds messages in order and says what the last one gives.
struct OrderCase {
    const char* name;
    std::vector<std::string> messages;
    Result last;
    std::string frame;  // the completed frame's bytes when `last` is kComplete
    std::uint32_t frameNumberAfter;
    std::uint32_t lengthAfter;
};

class FragmentOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FragmentOrder, PlacesEachPayloadByItsIndex) {
    const OrderCase& c = GetParam();
    CFragmentAssembler assembler;
    Result result = Result::kMalformed;
    AssembledFrame out;
    // Results before the last are overwritten, so a row vouches for its final message only; an
    // earlier surprise shows through the state or bytes checked below.
    for (const std::string& m : c.messages) result = Add(assembler, m, 14, out);
    EXPECT_EQ(result, c.last);
    if (c.last == Result::kComplete) {
        EXPECT_EQ(Bytes(out), c.frame);
    }
    EXPECT_EQ(assembler.CurrentFrameNumber(), c.frameNumberAfter);
    EXPECT_EQ(assembler.AssembledLength(), c.lengthAfter);
}

const std::uint32_t kNone = CFragmentAssembler::kNoFrame;

// "OutOfOrderFragmentsGoToTheirPlaces" gets index 2 first, stored at 2 x 4096 = 8192, and ends at
// 8194 bytes. "ALostMiddleFragmentNeverCompletes" holds 4096 + 2 = 4098. The all-ones frame number
// equals kNoFrame and still works, because the active flag and not the number tells whether a
// frame exists. "PayloadLengthPastTheEndAbandons" declares 9 bytes and sends 2, while the 13-byte
// message is one short of a header and so leaves the frame alone. Row names become test names, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FragmentOrder,
    ::testing::Values(
        OrderCase{
            "OneFragmentFrame", {MakeFragment(3, 1, 0, 2, "xy")}, Result::kComplete, "xy", 3, 0},
        OrderCase{"CountZeroIsOneFragment",
                  {MakeFragment(3, 0, 0, 2, "xy")},
                  Result::kComplete,
                  "xy",
                  3,
                  0},
        OrderCase{"OutOfOrderFragmentsGoToTheirPlaces",
                  {MakeFragment(5, 3, 2, 2, "ef"), FullFragment(5, 3, 0, 'a'),
                   FullFragment(5, 3, 1, 'b')},
                  Result::kComplete,
                  Full('a') + Full('b') + "ef",
                  5,
                  0},
        OrderCase{"ARepeatedIndexIsIgnored",
                  {FullFragment(5, 2, 0, 'a'), FullFragment(5, 2, 0, 'z')},
                  Result::kRepeated,
                  "",
                  5,
                  4096},
        OrderCase{
            "ARepeatedIndexDoesNotChangeTheFrame",
            {FullFragment(5, 2, 0, 'a'), FullFragment(5, 2, 0, 'z'), MakeFragment(5, 2, 1, 1, "e")},
            Result::kComplete,
            Full('a') + "e",
            5,
            0},
        OrderCase{"ACompletedFrameRepeatedIsIgnored",
                  {MakeFragment(9, 1, 0, 1, "a"), MakeFragment(9, 1, 0, 1, "a")},
                  Result::kRepeated,
                  "",
                  9,
                  0},
        OrderCase{"ALostMiddleFragmentNeverCompletes",
                  {FullFragment(5, 3, 0, 'a'), MakeFragment(5, 3, 2, 2, "ef")},
                  Result::kPending,
                  "",
                  5,
                  4098},
        OrderCase{
            "ANewFrameNumberAbandonsTheIncompleteFrame",
            {FullFragment(7, 3, 0, 'a'), FullFragment(8, 2, 0, 'c'), MakeFragment(8, 2, 1, 1, "e")},
            Result::kComplete,
            Full('c') + "e",
            8,
            0},
        OrderCase{"FrameNumberAllOnesIsAFrameLikeAnyOther",
                  {MakeFragment(0xFFFFFFFFu, 1, 0, 1, "a")},
                  Result::kComplete,
                  "a",
                  0xFFFFFFFFu,
                  0},
        OrderCase{"OnlyTheDeclaredPayloadIsTaken",
                  {MakeFragment(6, 1, 0, 2, "abcdef")},
                  Result::kComplete,
                  "ab",
                  6,
                  0},
        OrderCase{"ShortPayloadBeforeTheLastIsRefused",
                  {FullFragment(6, 3, 0, 'a'), MakeFragment(6, 3, 1, 2, "cd")},
                  Result::kRefused,
                  "",
                  kNone,
                  0},
        OrderCase{"LastPayloadAbove4096IsRefused",
                  {MakeFragment(6, 1, 0, 4097, std::string(4097, 'x'))},
                  Result::kRefused,
                  "",
                  kNone,
                  0},
        OrderCase{"IndexNotBelowCountIsRefused",
                  {FullFragment(6, 3, 0, 'a'), MakeFragment(6, 3, 3, 1, "x")},
                  Result::kRefused,
                  "",
                  kNone,
                  0},
        OrderCase{"ACountThatChangesWithinAFrameIsRefused",
                  {FullFragment(6, 3, 0, 'a'), FullFragment(6, 4, 1, 'b')},
                  Result::kRefused,
                  "",
                  kNone,
                  0},
        OrderCase{"PayloadLengthPastTheEndAbandons",
                  {FullFragment(6, 2, 0, 'a'), MakeFragment(6, 2, 1, 9, "cd")},
                  Result::kRefused,
                  "",
                  kNone,
                  0},
        OrderCase{"ShortMessageChangesNothing",
                  {FullFragment(6, 2, 0, 'a'), std::string(13, '\x71')},
                  Result::kMalformed,
                  "",
                  6,
                  4096}),
    [](const ::testing::TestParamInfo<OrderCase>& row) { return std::string(row.param.name); });

TEST(FragmentAssemblerTest, TheLongestFrameFillsAllTwoHundredFiftyFiveFragments) {
    CFragmentAssembler assembler;
    AssembledFrame out;
    // Fragments go in from index 254 down to 0, so the last fragment's length is known first and
    // the frame completes on index 0.
    for (std::uint32_t i = 0; i < kMaxFragments; ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        const Result r = Add(
            assembler, FullFragment(1, 255, static_cast<std::uint8_t>(254 - i), letter), 14, out);
        ASSERT_EQ(r, i + 1 < kMaxFragments ? Result::kPending : Result::kComplete) << i;
    }
    EXPECT_EQ(out.length, kMaxFrameLength);
    // Index 0 is fed at i = 254, and 254 % 26 is 20, the letter u. The final byte belongs to index
    // 254, fed at i = 0 with the letter a. Swapped places would exchange the two.
    EXPECT_EQ(out.data[0], 'a' + 254 % 26);
    EXPECT_EQ(out.data[kMaxFrameLength - 1], 'a');
}

TEST(FragmentAssemblerTest, ANewScreenDescriptionMakesTheNextFragmentStartAFrame) {
    CFragmentAssembler assembler;
    AssembledFrame out;
    ASSERT_EQ(Add(assembler, FullFragment(5, 2, 0, 'a'), 14, out), Result::kPending);
    assembler.ExpectNewFrame();
    EXPECT_EQ(assembler.CurrentFrameNumber(), CFragmentAssembler::kNoFrame);
    // Same frame number and count as before, and the missing index: had the old fragment survived,
    // this would complete the frame. Pending proves that it was forgotten.
    ASSERT_EQ(Add(assembler, MakeFragment(5, 2, 1, 2, "cd"), 14, out), Result::kPending);
    // Index 0 is accepted again and not taken for a repeat, and the result must hold b where the
    // first attempt had stored a.
    ASSERT_EQ(Add(assembler, FullFragment(5, 2, 0, 'b'), 14, out), Result::kComplete);
    EXPECT_EQ(Bytes(out), Full('b') + "cd");
}

TEST(FragmentAssemblerTest, AReleasedBufferIsMadeAgainAndTheFrameInProgressIsGone) {
    CFragmentAssembler assembler;
    AssembledFrame out;
    ASSERT_EQ(Add(assembler, FullFragment(5, 2, 0, 'a'), 14, out), Result::kPending);
    // The received marks have to go together with the buffer. If index 0 were still marked, the
    // next fragment would complete a frame whose first 4096 bytes had never been written to the
    // new buffer.
    assembler.ReleaseBuffer();
    EXPECT_FALSE(assembler.HasBuffer());
    ASSERT_EQ(Add(assembler, MakeFragment(5, 2, 1, 2, "cd"), 14, out), Result::kPending);
    // The buffer came back with the first fragment that needed it; there is no separate call to
    // allocate one.
    EXPECT_TRUE(assembler.HasBuffer());
    ASSERT_EQ(Add(assembler, FullFragment(5, 2, 0, 'b'), 14, out), Result::kComplete);
    EXPECT_EQ(Bytes(out), Full('b') + "cd");
}

TEST(FragmentAssemblerTest, CountsCompleteFramesAndFramesAbandonedWithFragmentsStored) {
    CFragmentAssembler assembler;
    AssembledFrame out;
    // This frame is complete when frame 2 replaces it, so it must not be counted as broken.
    ASSERT_EQ(Add(assembler, MakeFragment(1, 1, 0, 1, "a"), 14, out), Result::kComplete);
    ASSERT_EQ(Add(assembler, FullFragment(2, 2, 0, 'a'), 14, out), Result::kPending);
    ASSERT_EQ(Add(assembler, FullFragment(3, 2, 0, 'a'), 14, out), Result::kPending);  // 2 dropped
    ASSERT_EQ(Add(assembler, MakeFragment(3, 2, 5, 1, "x"), 14, out), Result::kRefused);  // 3
    ASSERT_EQ(Add(assembler, MakeFragment(4, 2, 5, 1, "x"), 14, out),
              Result::kRefused);  // none stored
    ASSERT_EQ(Add(assembler, FullFragment(5, 2, 0, 'a'), 14, out), Result::kPending);
    assembler.ExpectNewFrame();  // 5
    ASSERT_EQ(Add(assembler, MakeFragment(6, 1, 0, 1, "a"), 14, out), Result::kComplete);
    ASSERT_EQ(Add(assembler, MakeFragment(6, 1, 0, 1, "a"), 14, out), Result::kRepeated);
    // Complete are frames 1 and 6; the repeat of 6 adds nothing. Broken are 2, pushed out by 3,
    // then 3, given up on a refused fragment, and 5, cut off by ExpectNewFrame. Frame 4 was
    // refused before anything was stored and counts in neither.
    EXPECT_EQ(assembler.FramesComplete(), 2u);
    EXPECT_EQ(assembler.FramesBroken(), 3u);
}

// The careful receiver's rule: in order, every loss told.
struct InOrderFixture : ::testing::Test {
    std::vector<std::pair<std::uint32_t, std::string>> frames;
    std::vector<bool> keys;
    std::vector<std::string> losses;
    CFragmentAssembler assembler{CFragmentAssembler::Order::kInOrder,
                                 [this](const std::string& what) { losses.push_back(what); }};
    // Bytes are copied into `frames` right away, because `out.data` is valid just until the next
    // call on the assembler.
    Result Feed(const std::string& m, int channel = 14) {
        AssembledFrame out;
        const Result r = Add(assembler, m, channel, out);
        if (r == Result::kComplete) {
            frames.emplace_back(out.frameNumber, Bytes(out));
            keys.push_back(out.keyFrame);
        }
        return r;
    }
    // Inside the fixture this name hides the parser's struct Fragment. The declared length is the
    // true payload size, so a test that wants a false one calls MakeFragment directly.
    std::string Fragment(std::uint32_t frame, std::uint8_t count, std::uint8_t index,
                         const std::string& payload) {
        return MakeFragment(frame, count, index, static_cast<std::uint32_t>(payload.size()),
                            payload);
    }
};

TEST_F(InOrderFixture, WholeFramesComeOutInOrderWithTheirKeyMark) {
    // A two-byte payload ahead of the last fragment is fine here, as payloads are appended; the
    // any-order rule would refuse it for not being 4096 bytes.
    EXPECT_EQ(Feed(Fragment(0, 2, 0, "ab"), 13), Result::kPending);
    EXPECT_EQ(Feed(Fragment(0, 2, 1, "c"), 14), Result::kComplete);  // the first one's mark
    EXPECT_EQ(Feed(Fragment(1, 1, 0, "d")), Result::kComplete);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], std::make_pair(0u, std::string("abc")));
    EXPECT_EQ(frames[1], std::make_pair(1u, std::string("d")));
    EXPECT_EQ(keys, (std::vector<bool>{true, false}));
    EXPECT_TRUE(losses.empty());
    EXPECT_EQ(assembler.FramesComplete(), 2u);
    EXPECT_EQ(assembler.FramesBroken(), 0u);
}

TEST_F(InOrderFixture, EveryKindOfLossIsToldAndBrokenFramesAreDropped) {
    // `broken` is the increase during the row and not the total, and `losses` must match in
    // number, order and wording.
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        std::size_t frames;
        std::uint64_t broken;
        std::vector<std::string> losses;
    };
    // In "missing middle fragment" index 2 breaks frame 0, which is then recorded as the last one,
    // so frame 1 follows without a gap being told. In "swapped fragments" index 1 drops frame 0
    // and index 0 is then a repeat of a dropped frame: two texts, one broken frame. A missing
    // whole frame is told but not counted as broken, since nothing of it was ever begun. The text
    // "screen info" is a marker for the loop below, not a message.
    const std::vector<Case> cases = {
        {"missing middle fragment",
         {Fragment(0, 3, 0, "a"), Fragment(0, 3, 2, "c"), Fragment(1, 1, 0, "d")},
         1,
         1,
         {"frame 0: fragment 2 of 3 where 1 was due"}},
        {"missing first fragment",
         {Fragment(0, 2, 1, "b"), Fragment(1, 1, 0, "d")},
         1,
         1,
         {"frame 0 starts at fragment 1"}},
        {"missing last fragment",
         {Fragment(0, 2, 0, "a"), Fragment(1, 1, 0, "d")},
         1,
         1,
         {"frame 0 lost fragments from index 1"}},
        {"missing frame",
         {Fragment(0, 1, 0, "a"), Fragment(2, 1, 0, "c")},
         2,
         0,
         {"frames 1 to 1 missing"}},
        {"repeated fragment",
         {Fragment(0, 1, 0, "a"), Fragment(0, 1, 0, "a")},
         1,
         0,
         {"repeated fragment of frame 0"}},
        {"swapped fragments",
         {Fragment(0, 2, 1, "b"), Fragment(0, 2, 0, "a")},
         0,
         1,
         {"frame 0 starts at fragment 1", "repeated fragment of frame 0"}},
        {"count changes",
         {Fragment(0, 3, 0, "a"), Fragment(0, 2, 1, "b")},
         0,
         1,
         {"frame 0: fragment 1 of 2 where 1 was due"}},
        {"count zero",
         {Fragment(0, 0, 0, "a")},
         0,
         1,
         {"frame 0: fragment 0 of 0 where 0 was due"}},
        {"screen info cuts a frame short",
         {Fragment(4, 2, 0, "a"), "screen info", Fragment(0, 1, 0, "b")},
         1,
         1,
         {"frame 4 cut short by screen info"}},
        {"screen info restarts the numbering",
         {Fragment(4, 1, 0, "a"), "screen info", Fragment(4, 1, 0, "b")},
         2,
         0,
         {}},
        {"no fragment changes nothing",
         {Fragment(0, 2, 0, "a"), MakeFragment(0, 2, 1, 3, "b"), std::string(13, '\x71'),
          Fragment(0, 2, 1, "b")},
         1,
         0,
         {}},
    };
    for (const auto& c : cases) {
        // One assembler serves every row. This call clears the last frame number, so a row may
        // start at 0 or 4 without a gap or repeat being told. It comes before the clearing and the
        // count below, so a loss it tells itself is not charged to the new row.
        assembler.ExpectNewFrame();
        frames.clear();
        losses.clear();
        // The counter has no reset, so the rows compare differences.
        const std::uint64_t brokenBefore = assembler.FramesBroken();
        for (const auto& m : c.messages) {
            if (m == "screen info")
                assembler.ExpectNewFrame();
            else
                Feed(m);
        }
        EXPECT_EQ(frames.size(), c.frames) << c.name;
        EXPECT_EQ(assembler.FramesBroken() - brokenBefore, c.broken) << c.name;
        EXPECT_EQ(losses, c.losses) << c.name;
    }
}

TEST_F(InOrderFixture, RefusesFramesLongerThanAViewerHolds) {
    const std::string big(4096, 'x');
    // Each payload is 8192 bytes. 128 of them fill the 1048576-byte buffer exactly, so index 128
    // is the first that does not fit and breaks the frame.
    for (int i = 0; i < 255; ++i) Feed(Fragment(0, 255, static_cast<std::uint8_t>(i), big + big));
    EXPECT_TRUE(frames.empty());
    // More than one loss is expected: the fragments after index 128 belong to a dropped frame and
    // are each told as repeats. They do not raise the broken count, which stays at 1.
    ASSERT_GE(losses.size(), 1u);
    EXPECT_EQ(losses[0], "frame 0 longer than 1048576 bytes");
    EXPECT_EQ(assembler.FramesBroken(), 1u);
}

TEST(ParseFragmentTest, ChecksThePayloadAgainstTheMessage) {
    Fragment f;
    // 14 header bytes and 4 payload bytes make 18, exactly what the header declares, so this is
    // the longest payload the message can carry.
    const std::string ok = MakeFragment(3, 2, 1, 4, "abcd");
    ASSERT_EQ(ParseFragment(ok.data(), static_cast<std::uint32_t>(ok.size()), f),
              FragmentParse::kOk);
    EXPECT_EQ(f.header.frameNumber, 3u);
    EXPECT_EQ(f.header.count, 2);
    EXPECT_EQ(f.header.index, 1);
    EXPECT_EQ(std::string(f.payload, f.header.payloadLength), "abcd");

    // The same struct goes through all four failing calls; the 99 checked at the end shows that a
    // failed parse writes nothing to its output.
    Fragment untouched;
    untouched.header.frameNumber = 99;
    const std::string lies = MakeFragment(3, 2, 1, 5, "abcd");
    EXPECT_EQ(ParseFragment(lies.data(), static_cast<std::uint32_t>(lies.size()), untouched),
              FragmentParse::kPayloadPastEnd);
    // Header size plus this length wraps in 32 bits: 14 + 0xFFFFFFFF gives 13, less than the 18
    // bytes of the message. The parser must compare in a way that does not fall for this.
    const std::string huge = MakeFragment(3, 2, 1, 0xFFFFFFFFu, "abcd");
    EXPECT_EQ(ParseFragment(huge.data(), static_cast<std::uint32_t>(huge.size()), untouched),
              FragmentParse::kPayloadPastEnd);
    // 13 is one byte short of the header, so no field may be taken, even though the string behind
    // the pointer is longer.
    EXPECT_EQ(ParseFragment(ok.data(), 13, untouched), FragmentParse::kMalformed);
    // A null message must be turned down whatever length is claimed for it.
    EXPECT_EQ(ParseFragment(nullptr, 20, untouched), FragmentParse::kMalformed);
    EXPECT_EQ(untouched.header.frameNumber, 99u);
}

}  // namespace
