/*
 * Checks the recording format by writing a real file through RecordingWriter and reading its bytes
 * back through RecordingReader. The fixture writes a file of three records for each of its tests
 * and keeps the bytes in memory. The tests cut or patch copies of them and pass these to List,
 * which runs the reader to its end and gathers records, result and error. The last test covers an
 * Open that fails.
 */
#include "tools/common/recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/byte_order.h"

namespace vantrel::tools {
namespace {

// The process id keeps test processes that run at the same time from sharing a file.
std::string TempPath(const char* name) {
    return ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Listing {
    std::vector<Record> records;
    RecordingReader::Result end = RecordingReader::Result::kEnd;
    bool headerOk = false;
    std::string error;
    std::uint64_t errorOffset = 0;
};

Listing List(const std::string& bytes) {
    std::istringstream in(bytes);
    RecordingReader reader(in);
    Listing l;
    l.headerOk = reader.ReadHeader();
    if (l.headerOk) {
        Record r;
        while ((l.end = reader.Next(r)) == RecordingReader::Result::kRecord) l.records.push_back(r);
    } else {
        // Next is not called after a bad header, so the result is set by hand for tests that look
        // at `end`.
        l.end = RecordingReader::Result::kError;
    }
    l.error = reader.Error();
    l.errorOffset = reader.ErrorOffset();
    return l;
}

class RecordingFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = TempPath("recording");
        RecordingWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path, error)) << error;
        // The records start at 16, 16 + 42 = 58 and 58 + 4126 = 4184, and the file ends at 4184 +
        // 19 = 4203. The tests rely on these offsets.
        writer.Record(2, std::string(26, 's').data(), 26);
        writer.Record(13, std::string(4110, '\0').data(), 4110);
        writer.Record(14, "abc", 3);
        ASSERT_TRUE(writer.Close());
        bytes = ReadFile(path);
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::string path, bytes;
};

TEST_F(RecordingFile, RoundTripKeepsChannelLengthOrderAndTime) {
    ASSERT_EQ(bytes.size(), 16u + (16 + 26) + (16 + 4110) + (16 + 3));
    const Listing l = List(bytes);
    ASSERT_TRUE(l.headerOk);
    EXPECT_EQ(l.end, RecordingReader::Result::kEnd);
    ASSERT_EQ(l.records.size(), 3u);
    EXPECT_EQ(l.records[0].channelType, 2);
    EXPECT_EQ(l.records[1].channelType, 13);
    EXPECT_EQ(l.records[1].message.size(), 4110u);
    EXPECT_EQ(l.records[2].message, "abc");
    EXPECT_EQ(l.records[2].offset, 16u + 42 + 4126);
    EXPECT_LE(l.records[0].timeUs, l.records[1].timeUs);
    EXPECT_LE(l.records[1].timeUs, l.records[2].timeUs);
}

// Cutting the file anywhere keeps every record before the cut and reports the
// offset of the record that breaks.
TEST_F(RecordingFile, TruncationAnywhereIsReportedWithItsOffset) {
    const std::uint64_t starts[] = {16, 58, 4184, bytes.size()};
    for (std::size_t cut = 16; cut < bytes.size(); ++cut) {
        const Listing l = List(bytes.substr(0, cut));
        // Counts the records that lie wholly before the cut. At cut 100 that is one (58 <= 100 <
        // 4184), and the error must name 58, where the second starts. A cut exactly at a start, 16
        // included, is a clean end.
        std::size_t whole = 0;
        while (whole < 3 && starts[whole + 1] <= cut) ++whole;
        ASSERT_EQ(l.records.size(), whole) << "cut " << cut;
        if (cut == starts[whole]) {
            EXPECT_EQ(l.end, RecordingReader::Result::kEnd) << "cut " << cut;
        } else {
            EXPECT_EQ(l.end, RecordingReader::Result::kError) << "cut " << cut;
            EXPECT_EQ(l.errorOffset, starts[whole]) << "cut " << cut;
        }
    }
}

TEST_F(RecordingFile, CorruptHeadersAreRefused) {
    struct Case {
        const char* name;
        std::size_t at;
        std::string bytes;
        std::uint64_t offset;
        std::size_t recordsBefore;
    };
    std::string hugeLength;
    AppendLe32(hugeLength, 0x7FFFFFFFu);
    const std::vector<Case> cases = {
        {"magic", 0, "XTRL", 0, 0},
        {"version", 8, std::string("\x02\x00", 2), 8, 0},
        {"header size", 10, std::string("\x04\x00", 2), 10, 0},
        {"record length", 58 + 12, hugeLength, 58, 1},
    };
    for (const auto& c : cases) {
        std::string b = bytes;
        // Overwrites as many bytes as the patch holds, so the other fields keep their places. 58 +
        // 12 is the length field of the second record, hence one record read before the error.
        b.replace(c.at, c.bytes.size(), c.bytes);
        const Listing l = List(b);
        EXPECT_EQ(l.end, RecordingReader::Result::kError) << c.name;
        EXPECT_EQ(l.errorOffset, c.offset) << c.name;
        EXPECT_EQ(l.records.size(), c.recordsBefore) << c.name;
    }
    // The empty input fails on the magic; 12 bytes hold the magic but not the whole header.
    EXPECT_FALSE(List("").headerOk);
    EXPECT_FALSE(List(bytes.substr(0, 12)).headerOk);
}

TEST(RecordingWriter, ReportsAFileThatCannotBeCreated) {
    RecordingWriter writer;
    std::string error;
    EXPECT_FALSE(writer.Open("/nonexistent-dir/x.vtr", error));
    EXPECT_NE(error.find("/nonexistent-dir/x.vtr"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::tools
