/*
 * These tests drive message blocks through pointer steps, data block swaps, reads, writes and
 * chains. Most compare addresses, lengths and return codes before and after a call, so that a
 * refused operation is shown to change nothing. CountingDataBlock reports its destruction to an
 * int owned by the test, which makes reference counting visible. Blocks joined into a chain are
 * allocated with new, and the test deletes just the head.
 */
#include "util/h/RtMessageBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/log_capture.h"

// Reaches the private Reset.
class CRtMessageBlockTestAccess {
public:
    static void Reset(CRtMessageBlock& block, CRtDataBlock* data) { block.Reset(data); }
};

namespace {

using vantrel::testing::LogCapture;

// The expected text is spelled out in full, so a change to the path, number or condition breaks
// the tests. The doubled backslash stands for one in the log.
const char kWriteAssert[] =
    "../../../../../util/h\\RtMessageBlock:262 Assert failed: m_pWritePtr + aStep <= m_pEndPtr";
const char kReadAssert[] =
    "../../../../../util/h\\RtMessageBlock:270 Assert failed: m_pWritePtr >= m_pReadPtr + aStep";

// A data block that counts its destruction through slot 1.
class CountingDataBlock : public CRtDataBlock {
public:
    // The base class owns the new array and frees it. The count is still 0 here; the first Reset
    // raises it to 1.
    CountingDataBlock(std::uint32_t capacity, int* destroyed)
        : CRtDataBlock(new char[capacity](), capacity, true), m_pDestroyed(destroyed) {}
    void DestroySelf() override {
        // Counting has to come first: the base call deletes this object, and m_pDestroyed goes
        // with it.
        ++*m_pDestroyed;
        CRtDataBlock::DestroySelf();
    }

private:
    int* m_pDestroyed;
};

// Equality compares the two pointers as addresses, not as text, so a pointer moved to equal bytes
// elsewhere would still fail.
struct Pointers {
    const char* read;
    const char* write;
    std::uint32_t length;
    std::uint32_t space;
    bool operator==(const Pointers&) const = default;
};

Pointers Snapshot(const CRtMessageBlock& block) {
    return {block.GetTopLevelReadPtr(), block.GetTopLevelWritePtr(), block.GetTopLevelLength(),
            block.GetTopLevelSpace()};
}

// ---------------------------------------------------------------------------
// Pointer steps

struct StepCase {
    const char* name;
    bool write;             // step the write pointer, else the read pointer
    std::uint32_t written;  // bytes written before the step
    std::uint32_t step;
    // The cases give plain numbers, 0 or 10009, so renumbering the error constant would fail the
    // tests.
    int result;
    const char* logLine;  // null: no line
};

class PointerStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(PointerStepTest, StepsOrRefusesWithOneLine) {
    const StepCase& c = GetParam();
    CRtMessageBlock block(16, nullptr, 0, 0);
    ASSERT_EQ(block.AdvanceTopLevelWritePtr(c.written), 0);
    const Pointers before = Snapshot(block);

    LogCapture log;
    const int result =
        c.write ? block.AdvanceTopLevelWritePtr(c.step) : block.AdvanceTopLevelReadPtr(c.step);
    EXPECT_EQ(result, c.result);

    // The expected state is derived from the snapshot. WriteToEnd takes length 5 to 16 and space
    // 11 to 0; a refused step keeps the snapshot as it was.
    Pointers expected = before;
    if (c.result == 0) {
        if (c.write) {
            expected.write += c.step;
            expected.length += c.step;
            expected.space -= c.step;
        } else {
            // Reading shortens the content but frees nothing, so space stays unchanged.
            expected.read += c.step;
            expected.length -= c.step;
        }
    }
    EXPECT_EQ(Snapshot(block), expected);

    if (c.logLine == nullptr) {
        EXPECT_TRUE(log.Lines().empty());
    } else {
        // Exactly one line is expected, at level 0, which is kRtLogLevelFault.
        EXPECT_EQ(log.Lines(), (std::vector<vantrel::testing::LogLine>{{0, c.logLine}}));
    }
}

// The block holds 16 bytes, so 5 written leave 11 for a write step and 5 for a read step. The
// cases sit on each limit, one past it and far beyond it.
INSTANTIATE_TEST_SUITE_P(
    Steps, PointerStepTest,
    ::testing::Values(StepCase{"WriteZero", true, 5, 0, 0, nullptr},
                      StepCase{"WriteToEnd", true, 5, 11, 0, nullptr},
                      StepCase{"WriteOnePastEnd", true, 5, 12, 10009, kWriteAssert},
                      StepCase{"WriteAtEndByOne", true, 16, 1, 10009, kWriteAssert},
                      // A step whose sum would wrap the address space.
                      StepCase{"WriteHuge", true, 5, UINT32_MAX, 10009, kWriteAssert},
                      StepCase{"ReadZero", false, 5, 0, 0, nullptr},
                      StepCase{"ReadToWritePtr", false, 5, 5, 0, nullptr},
                      StepCase{"ReadOnePastWritePtr", false, 5, 6, 10009, kReadAssert},
                      StepCase{"ReadOnEmptyBlock", false, 0, 1, 10009, kReadAssert},
                      StepCase{"ReadHuge", false, 5, UINT32_MAX, 10009, kReadAssert}),
    [](const auto& param) { return std::string(param.param.name); });

// With all pointers null, length and space are both 0. A step of 0 passes because 0 is not greater
// than 0, and a step of 1 is refused and logged.
TEST(MessageBlockStepTest, StepsOnDetachedBlock) {
    CRtMessageBlock block(8, nullptr, 0, 0);
    CRtMessageBlockTestAccess::Reset(block, nullptr);
    LogCapture log;
    EXPECT_EQ(block.AdvanceTopLevelWritePtr(0), 0);
    EXPECT_EQ(block.AdvanceTopLevelReadPtr(0), 0);
    EXPECT_EQ(block.AdvanceTopLevelWritePtr(1), 10009);
    EXPECT_EQ(block.AdvanceTopLevelReadPtr(1), 10009);
    EXPECT_EQ(log.Texts(0), (std::vector<std::string>{kWriteAssert, kReadAssert}));
    EXPECT_EQ(block.GetTopLevelWritePtr(), nullptr);
}

// ---------------------------------------------------------------------------
// Reset and reference counts

class MessageBlockResetTest : public ::testing::Test {
protected:
    // Fixture members outlive the locals of a test body, so a block destroyed at the end of the
    // body still increments a live int.
    int m_nDestroyedA = 0;
    int m_nDestroyedB = 0;
};

TEST_F(MessageBlockResetTest, SameBlockKeepsCountAndRewinds) {
    auto* data = new CountingDataBlock(32, &m_nDestroyedA);
    CRtMessageBlock block(0, nullptr, 0, 0);
    // This also releases the zero-capacity block that the constructor created.
    CRtMessageBlockTestAccess::Reset(block, data);
    ASSERT_EQ(data->GetReferenceCount(), 1);
    ASSERT_EQ(block.AdvanceTopLevelWritePtr(20), 0);
    ASSERT_EQ(block.AdvanceTopLevelReadPtr(7), 0);

    CRtMessageBlockTestAccess::Reset(block, data);
    EXPECT_EQ(data->GetReferenceCount(), 1);
    EXPECT_EQ(m_nDestroyedA, 0);
    // The 13 unread bytes are dropped and the full capacity of 32 is free again.
    EXPECT_EQ(Snapshot(block), (Pointers{data->GetBasePtr(), data->GetBasePtr(), 0, 32}));
}

// The count of a goes 2, 1, 0 as its holders move to b. The count of b goes 1, 2, and falls to 0
// when the inner scope destroys both message blocks.
TEST_F(MessageBlockResetTest, AnotherBlockReleasesTheOldOne) {
    auto* a = new CountingDataBlock(8, &m_nDestroyedA);
    auto* b = new CountingDataBlock(24, &m_nDestroyedB);
    {
        CRtMessageBlock first(0, nullptr, 0, 0);
        CRtMessageBlock second(0, nullptr, 0, 0);
        CRtMessageBlockTestAccess::Reset(first, a);
        CRtMessageBlockTestAccess::Reset(second, a);
        ASSERT_EQ(a->GetReferenceCount(), 2);

        // a still has a holder: it loses one reference and survives.
        CRtMessageBlockTestAccess::Reset(first, b);
        EXPECT_EQ(a->GetReferenceCount(), 1);
        EXPECT_EQ(b->GetReferenceCount(), 1);
        EXPECT_EQ(m_nDestroyedA, 0);
        EXPECT_EQ(first.GetDataBlock(), b);
        EXPECT_EQ(Snapshot(first), (Pointers{b->GetBasePtr(), b->GetBasePtr(), 0, 24}));

        // The last holder moves on: a is destroyed through slot 1.
        CRtMessageBlockTestAccess::Reset(second, b);
        EXPECT_EQ(m_nDestroyedA, 1);
        EXPECT_EQ(b->GetReferenceCount(), 2);
    }
    EXPECT_EQ(m_nDestroyedB, 1);
}

TEST_F(MessageBlockResetTest, NullDetachesAndNullsPointers) {
    auto* data = new CountingDataBlock(8, &m_nDestroyedA);
    CRtMessageBlock block(0, nullptr, 0, 0);
    CRtMessageBlockTestAccess::Reset(block, data);
    ASSERT_EQ(block.AdvanceTopLevelWritePtr(3), 0);

    CRtMessageBlockTestAccess::Reset(block, nullptr);
    EXPECT_EQ(m_nDestroyedA, 1);
    EXPECT_EQ(block.GetDataBlock(), nullptr);
    EXPECT_EQ(Snapshot(block), (Pointers{nullptr, nullptr, 0, 0}));
    EXPECT_EQ(block.GetChainedLength(), 0u);
    // Reset with null again is harmless.
    CRtMessageBlockTestAccess::Reset(block, nullptr);
    EXPECT_EQ(m_nDestroyedA, 1);
}

// ---------------------------------------------------------------------------
// Write and Read

TEST(MessageBlockIoTest, WriteThatDoesNotFitWritesNothing) {
    CRtMessageBlock block(8, nullptr, 0, 0);
    // Starting from 99 shows that Write sets the count itself, to 5 on success and to 0 on
    // refusal.
    std::uint32_t written = 99;
    EXPECT_EQ(block.Write("abcde", 5, &written), 0);
    EXPECT_EQ(written, 5u);
    // Three bytes are free, so four are refused whole instead of being cut to three.
    EXPECT_EQ(block.Write("fghi", 4, &written), RT_ERROR_NO_SPACE);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(block.GetChainedLength(), 5u);
    EXPECT_EQ(block.Write("fgh", 3, nullptr), 0);  // exactly fills it
    EXPECT_EQ(block.GetTopLevelSpace(), 0u);
    EXPECT_EQ(block.FlattenChained(), "abcdefgh");
    EXPECT_EQ(block.Write("", 0, nullptr), 0);
    // The block is full by now, yet the result is the argument error, because src is checked
    // before the space.
    EXPECT_EQ(block.Write(nullptr, 1, nullptr), RT_ERROR_INVALID_ARG);
}

TEST(MessageBlockIoTest, ReadPastEndFailsAndConsumesNothing) {
    const char bytes[] = {'\x72', 0, 0, 0, 'x', 'y', 'z'};
    CRtMessageBlock view(sizeof bytes, bytes, CRtMessageBlock::DONT_DELETE, sizeof bytes);

    char out[16];
    // The filler would reveal a partial copy made before the length check.
    std::memset(out, '#', sizeof out);
    std::uint32_t read = 99;
    EXPECT_EQ(view.Read(out, 8, &read, 1), RT_ERROR_PARTIAL_DATA);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(view.GetChainedLength(), 7u);

    EXPECT_EQ(view.Read(out, 4, &read, 1), 0);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
    // With advance 0 the bytes are copied but the read pointer stays, so the same three can be
    // read again below.
    EXPECT_EQ(view.Read(out, 3, &read, 0), 0);  // peek
    EXPECT_EQ(view.GetChainedLength(), 3u);
    EXPECT_EQ(view.Read(out, 4, &read, 1), RT_ERROR_PARTIAL_DATA);
    EXPECT_EQ(view.Read(out, 3, &read, 1), 0);
    EXPECT_EQ(std::string(out, 3), "xyz");
    EXPECT_EQ(view.Read(out, 1, &read, 1), RT_ERROR_PARTIAL_DATA);
    // The view is empty here; the null dst is reported first because it is checked before the
    // length.
    EXPECT_EQ(view.Read(nullptr, 1, &read, 1), RT_ERROR_INVALID_ARG);
}

TEST(MessageBlockIoTest, ReadViewIsNotWritableAndStaysOverTheCallersBytes) {
    char bytes[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // A size larger than the content must not open the bytes beyond it.
    CRtMessageBlock view(64, bytes, CRtMessageBlock::DONT_DELETE, 4);
    EXPECT_EQ(view.GetTopLevelReadPtr(), bytes);
    EXPECT_EQ(view.GetChainedLength(), 4u);
    // The capacity is min(64, 4) = 4 and the write pointer already stands at its end, so there is
    // no space for Write or a pointer step.
    EXPECT_EQ(view.GetTopLevelSpace(), 0u);
    EXPECT_EQ(view.Write("Z", 1, nullptr), RT_ERROR_NO_SPACE);
    {
        LogCapture log;
        EXPECT_EQ(view.AdvanceTopLevelWritePtr(1), 10009);
    }
    EXPECT_EQ(std::string(bytes, 6), "abcdef");
}

TEST(MessageBlockIoTest, OwnedCopyAndNulBytes) {
    const char bytes[] = {'a', 0, 'b', 0};
    CRtMessageBlock copy(10, bytes, 0, sizeof bytes);
    // Without DONT_DELETE the content is copied, so the address must differ from the caller's
    // array.
    EXPECT_NE(copy.GetTopLevelReadPtr(), bytes);
    EXPECT_EQ(copy.FlattenChained(), CRtString(bytes, sizeof bytes));
    // Four of the ten bytes are filled, NUL bytes included, which leaves 6.
    EXPECT_EQ(copy.GetTopLevelSpace(), 6u);
}

// ---------------------------------------------------------------------------
// Chains

TEST(MessageBlockChainTest, FlattenAndReadAcrossBlocks) {
    // The chain will hold 4 + 0 + 5 = 9 bytes, with an empty block in the middle that readers have
    // to step over.
    auto* head = new CRtMessageBlock(8, nullptr, 0, 0);
    auto* empty = new CRtMessageBlock(4, nullptr, 0, 0);
    auto* tail = new CRtMessageBlock(8, nullptr, 0, 0);
    ASSERT_EQ(head->Write("head", 4, nullptr), 0);
    ASSERT_EQ(tail->Write("\0tail", 5, nullptr), 0);
    head->Append(empty);
    head->Append(tail);
    head->Append(head);  // ignored: would make a cycle
    head->Append(nullptr);
    EXPECT_EQ(head->GetNext(), empty);
    EXPECT_EQ(empty->GetNext(), tail);
    EXPECT_EQ(tail->GetNext(), nullptr);

    EXPECT_EQ(head->GetChainedLength(), 9u);
    // The explicit length of 9 keeps the text from ending at the embedded NUL.
    EXPECT_EQ(head->FlattenChained(), CRtString("head\0tail", 9));
    // FlattenChained consumes nothing.
    EXPECT_EQ(head->GetChainedLength(), 9u);

    char out[8];
    // Takes "hea" from the head. The next read gets the remaining 'd', nothing from the empty
    // block, then the NUL and 't' from the tail.
    ASSERT_EQ(head->Read(out, 3, nullptr, 1), 0);
    ASSERT_EQ(head->Read(out, 3, nullptr, 1), 0);  // crosses into the tail
    EXPECT_EQ(std::string(out, 3), CRtString("d\0t", 3));
    EXPECT_EQ(head->FlattenChained(), "ail");
    EXPECT_EQ(head->Read(out, 4, nullptr, 1), RT_ERROR_PARTIAL_DATA);
    EXPECT_EQ(head->FlattenChained(), "ail");

    // Writes go to the last block.
    EXPECT_EQ(head->Write("!!!", 3, nullptr), 0);
    // The tail had 8 - 5 = 3 free bytes and they are now used. The head still has 4, but Write
    // does not fall back to earlier blocks.
    EXPECT_EQ(head->Write("!", 1, nullptr), RT_ERROR_NO_SPACE);
    EXPECT_EQ(head->FlattenChained(), "ail!!!");
    delete head;  // frees the chain
}

// Every block of the chain holds one shared counting data block, so the count
// shows that deleting the head released every block; a recursive free this
// deep would overflow the stack.
TEST(MessageBlockChainTest, LongChainIsFreedWithoutDeepRecursion) {
    constexpr int kBlocks = 200001;
    int destroyed = 0;
    auto* data = new CountingDataBlock(1, &destroyed);
    auto* head = new CRtMessageBlock(0, nullptr, 0, 0);
    // Replaces the head's own zero-capacity block with the shared one, taking one reference.
    CRtMessageBlockTestAccess::Reset(*head, data);
    ASSERT_EQ(head->AdvanceTopLevelWritePtr(1), 0);
    CRtMessageBlock* tail = head;
    for (int i = 1; i < kBlocks; ++i) {
        auto* next = new CRtMessageBlock(0, nullptr, 0, 0);
        CRtMessageBlockTestAccess::Reset(*next, data);
        ASSERT_EQ(next->AdvanceTopLevelWritePtr(1), 0);
        tail->Append(next);  // O(1): the new block goes after the current tail
        tail = next;
    }
    // One reference for each message block; the data pointer itself holds none, so the last
    // release destroys the data block.
    ASSERT_EQ(data->GetReferenceCount(), kBlocks);
    // Every message block counts the same shared byte as its own content, so the lengths add up to
    // the number of blocks.
    ASSERT_EQ(head->GetChainedLength(), static_cast<std::uint32_t>(kBlocks));

    delete head;
    EXPECT_EQ(destroyed, 1);
}

// The read lock is bit 0x100 and the write lock 0x200. Each call adds its bit and keeps the
// others, so the view ends with 0x200 plus 0x1 for DONT_DELETE.
TEST(MessageBlockFlagsTest, LocksSetTheirBits) {
    CRtMessageBlock block(4, nullptr, 0, 0);
    EXPECT_EQ(block.GetFlags(), 0u);
    block.LockReading();
    EXPECT_EQ(block.GetFlags(), 0x100u);
    block.LockWriting();
    EXPECT_EQ(block.GetFlags(), 0x300u);
    CRtMessageBlock view(1, "x", CRtMessageBlock::DONT_DELETE, 1);
    view.LockWriting();
    EXPECT_EQ(view.GetFlags(), 0x201u);
}

}  // namespace
