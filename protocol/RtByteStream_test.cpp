/*
 * Checks a byte stream that writes values into a message block and reads them back, down to the
 * exact bytes, result codes and log lines. Most tests either write into an empty block of fixed
 * capacity or read a block that View lays over hand-made bytes. A second stream on the same block
 * reads what the first one wrote, which gives the round trips. Expected log lines end in
 * This(stream), because the messages carry the stream's address.
 */
#include "protocol/RtByteStream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/log_capture.h"
#include "util/h/RtLog.h"

namespace {

using ::testing::ElementsAre;
using vantrel::testing::LogCapture;

// The unread bytes of a block, without consuming them.
std::string Unread(const CRtMessageBlock& block) {
    return block.FlattenChained();
}

// The " this=" suffix exactly as the log prints the stream's address.
std::string This(const CRtByteStreamT& stream) {
    char buffer[64];
    CRtLog::CRtLogRecorder recorder(buffer, sizeof(buffer));
    recorder << " this=" << static_cast<const void*>(&stream);
    return static_cast<char*>(recorder);
}

// The size is passed twice, as the capacity and as the count of bytes already present, so the
// whole string is readable at once. Callers declare the string before the block, which keeps the
// bytes alive as long as the block, and they take ownership of the returned pointer with a
// unique_ptr.
CRtMessageBlock* View(const std::string& bytes) {
    return new CRtMessageBlock(static_cast<std::uint32_t>(bytes.size()), bytes.data(),
                               CRtMessageBlock::DONT_DELETE,
                               static_cast<std::uint32_t>(bytes.size()));
}

TEST(RtByteStreamTest, WritesLittleEndianValuesRawBytesAndStrings) {
    CRtMessageBlock block(64, nullptr, 0, 0);
    CRtByteStreamT stream(&block);
    stream << 114u << 0x01020304u << 0xffffffffu;
    stream.Write("ab", 2).WriteByte(0x7f).WriteString("xyz", 3);
    stream << CRtString() << CRtString(std::string("q\0r", 3));
    ASSERT_TRUE(stream.IsGood());
    // The length 27 is 3 x 4 value bytes, 3 raw bytes, then strings of 2+3, 2+0 and 2+3 bytes.
    // Without it the expected text would end at the first zero, right after \x72. The literal with
    // ab must stay apart from \xff, or a and b would be read as part of that hex escape.
    EXPECT_EQ(Unread(block), std::string("\x72\x00\x00\x00"
                                         "\x04\x03\x02\x01"
                                         "\xff\xff\xff\xff"
                                         "ab\x7f"
                                         "\x03\x00xyz"
                                         "\x00\x00"
                                         "\x03\x00q\0r",
                                         27));

    CRtByteStreamT reader(&block);
    std::uint32_t kind = 0, mixed = 0, all = 0;
    char raw[2] = {};
    std::uint8_t byte = 0;
    // Starting from "old" shows that a received string of length 0 empties its target rather than
    // leaving it alone.
    CRtString a("old"), b("old"), c;
    reader >> kind >> mixed >> all;
    reader.Read(raw, 2).ReadByte(byte);
    reader >> a >> b >> c;
    ASSERT_TRUE(reader.IsGood());
    EXPECT_EQ(kind, 114u);
    EXPECT_EQ(mixed, 0x01020304u);
    EXPECT_EQ(all, 0xffffffffu);
    EXPECT_EQ(std::string(raw, 2), "ab");
    EXPECT_EQ(byte, 0x7f);
    EXPECT_EQ(a, "xyz");
    EXPECT_EQ(b, "");
    EXPECT_EQ(c, std::string("q\0r", 3));
    EXPECT_EQ(block.GetChainedLength(), 0u);
}

struct StringCase {
    std::uint32_t length;
    bool accepted;
};

class RtByteStreamStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(RtByteStreamStringTest, WriteAcceptsUpTo32766AndRefusesLongerUnchanged) {
    const StringCase c = GetParam();
    const std::string text(c.length, 'x');
    // 80000 bytes exceed the longest case, 4 + 2 + 70000, so lack of room cannot be the reason for
    // a refusal.
    CRtMessageBlock block(80000, nullptr, 0, 0);
    CRtByteStreamT stream(&block);
    stream << 7u;
    LogCapture log;
    stream.WriteString(text.data(), c.length);
    if (c.accepted) {
        ASSERT_TRUE(stream.IsGood());
        EXPECT_TRUE(log.Lines().empty());
        CRtByteStreamT reader(&block);
        std::uint32_t seven = 0;
        CRtString back("previous");
        reader >> seven >> back;
        ASSERT_TRUE(reader.IsGood());
        EXPECT_EQ(back, text);
    } else {
        EXPECT_FALSE(stream.IsGood());
        EXPECT_EQ(stream.GetResultWrite(), 10006);
        EXPECT_EQ(block.GetChainedLength(), 4u);  // only the value before it
        EXPECT_THAT(log.Lines(), ElementsAre(vantrel::testing::LogLine{
                                     0, "CRtByteStreamT::WriteString, too long, len=" +
                                            std::to_string(c.length) + This(stream)}));
    }
}

// 32766 and 32767 are the two sides of the limit. 70000 does not fit a two-byte length: cut to 16
// bits it would become 4464, an acceptable value, so the check has to see the full length.
INSTANTIATE_TEST_SUITE_P(Lengths, RtByteStreamStringTest,
                         ::testing::Values(StringCase{0, true}, StringCase{32766, true},
                                           StringCase{32767, false}, StringCase{70000, false}));

TEST(RtByteStreamTest, ReceivedStringLengthsFrom32767AreRefusedAndTargetKept) {
    // 65535 is the largest length two bytes can carry. The prefix is low byte first: 40000 is
    // 0x9c40 and goes in as 40 9c.
    for (std::uint32_t length : {32767u, 40000u, 65535u}) {
        SCOPED_TRACE(length);
        // A length prefix followed by plenty of bytes: the length alone decides.
        std::string bytes = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
        bytes.append(70000, 'y');
        std::unique_ptr<CRtMessageBlock> block(View(bytes));
        CRtByteStreamT stream(block.get());
        CRtString target("kept");
        LogCapture log;
        stream >> target;
        EXPECT_FALSE(stream.IsGood());
        EXPECT_EQ(stream.GetResultRead(), 10006);
        // A length refused as too long leaves the target as it was, whereas a read that runs out
        // of bytes empties it, as the later tests show.
        EXPECT_EQ(target, "kept");
        EXPECT_THAT(log.Texts(0),
                    ElementsAre("CRtByteStreamT::operator>>CRtString, too long, len=" +
                                std::to_string(length) + This(stream)));
    }
}

TEST(RtByteStreamTest, RefusedStringOverridesAnEarlierWriteFailure) {
    CRtMessageBlock block(2, nullptr, 0, 0);
    CRtByteStreamT stream(&block);
    stream << 1u;  // does not fit
    const std::int32_t first = stream.GetResultWrite();
    ASSERT_NE(first, 0);
    ASSERT_NE(first, 10006);
    LogCapture log;
    // The source is an empty literal, far shorter than 32767 bytes, so the length must be refused
    // before any source byte is read. That check also comes ahead of the one for an earlier
    // failure, whose code it replaces.
    stream.WriteString("", 32767);
    EXPECT_EQ(stream.GetResultWrite(), 10006);
    EXPECT_THAT(log.Texts(),
                ElementsAre("CRtByteStreamT::WriteString, too long, len=32767" + This(stream)));
}

TEST(RtByteStreamTest, AfterAFailedWriteEveryWriteLogsTheFirstCodeAndWritesNothing) {
    CRtMessageBlock block(6, nullptr, 0, 0);
    CRtByteStreamT stream(&block);
    LogCapture log;
    // The first value takes four of the six bytes; the second needs four where two are left, and
    // must fail without writing a part of itself.
    stream << 1u << 2u;  // the second does not fit
    const std::int32_t code = stream.GetResultWrite();
    ASSERT_NE(code, 0);
    const std::string line =
        "CRtByteStreamT::Write, can't write. m_ResultWrite=" + std::to_string(code) + This(stream);
    EXPECT_THAT(log.Texts(0), ElementsAre(line));

    log.Clear();
    stream.WriteByte(9);             // would fit, but the direction has failed
    stream.WriteString("ab", 2);     // length and bytes: two lines
    stream.WriteString(nullptr, 0);  // length only: one line
    EXPECT_THAT(log.Texts(0), ElementsAre(line, line, line, line));
    EXPECT_EQ(stream.GetResultWrite(), code);
    EXPECT_EQ(Unread(block), std::string("\x01\x00\x00\x00", 4));
}

TEST(RtByteStreamTest, ReadingAValueWithThreeBytesLeftFailsForGood) {
    const std::string bytes("\x05\x00\x00\x00\x01\x02\x03", 7);
    std::unique_ptr<CRtMessageBlock> block(View(bytes));
    CRtByteStreamT stream(block.get());
    std::uint32_t first = 0, second = 0xabcdu;
    stream >> first;
    ASSERT_TRUE(stream.IsGood());
    LogCapture log;
    stream >> second;
    EXPECT_FALSE(stream.IsGood());
    // A failed read leaves a number at its old value, unlike a string, which is emptied.
    EXPECT_EQ(second, 0xabcdu);
    const std::int32_t code = stream.GetResultRead();
    ASSERT_NE(code, 0);
    const std::string line =
        "CRtByteStreamT::Read, can't read. m_ResultRead=" + std::to_string(code) + This(stream);

    CRtString text("stale");
    stream >> text;  // the length read is skipped: one line, empty string
    EXPECT_EQ(text, "");
    EXPECT_THAT(log.Texts(0), ElementsAre(line, line));
    EXPECT_EQ(stream.GetResultRead(), code);
    EXPECT_EQ(block->GetChainedLength(), 3u);  // nothing consumed after the failure
}

TEST(RtByteStreamTest, StringShorterThanItsLengthLeavesAnEmptyTarget) {
    // The prefix promises ten bytes and three follow. It is a literal of its own because a, b and
    // c are hex digits and would be taken into the \x00 escape.
    const std::string bytes(
        "\x0a\x00"
        "abc",
        5);
    std::unique_ptr<CRtMessageBlock> block(View(bytes));
    CRtByteStreamT stream(block.get());
    CRtString text("stale");
    LogCapture log;
    stream >> text;
    EXPECT_FALSE(stream.IsGood());
    EXPECT_EQ(text, "");
    // The length itself is read without trouble; just the read of the ten bytes fails, hence a
    // single line.
    EXPECT_EQ(log.Count("CRtByteStreamT::Read, can't read. m_ResultRead="), 1);
}

TEST(RtByteStreamTest, ReadAndWriteResultsAreKeptApart) {
    // An owned buffer of 8 bytes holding 2: reads fail, writes still fit.
    CRtMessageBlock block(8, "\x01\x02", 0, 2);
    CRtByteStreamT stream(&block);
    std::uint32_t value = 0;
    stream >> value;
    EXPECT_NE(stream.GetResultRead(), 0);
    stream << 3u;
    EXPECT_EQ(stream.GetResultWrite(), 0);
    // One failed direction is enough to make the stream not good, even though the later write
    // succeeded.
    EXPECT_FALSE(stream.IsGood());
    EXPECT_EQ(Unread(block), std::string("\x01\x02\x03\x00\x00\x00", 6));
}

}  // namespace
