/*
 * Tests the log's line recorder and the process-wide log that passes lines to a replaceable sink.
 * The recorder tests write into small buffers and check the text, the cut at the end and the bytes
 * beyond. The log tests install a sink, send lines through TraceString and look at what arrived.
 * Sink and maximum level are shared by the whole process, so a test that changes them has to leave
 * the defaults behind.
 */
#include "util/h/RtLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testsupport/log_capture.h"

namespace {

using vantrel::testing::LogCapture;

// ---------------------------------------------------------------------------
// CRtLogRecorder

constexpr char kGuard = '\x5a';
// Room after the buffer under test; an overrun of up to this many bytes shows up as a changed
// guard byte instead of damaging other memory.
constexpr std::size_t kGuardBytes = 16;

// A buffer size and the text left in it: at most size - 1 characters, since the terminator takes
// one.
struct CutCase {
    std::uint32_t size;
    const char* expected;
};

class RecorderCutTest : public ::testing::TestWithParam<CutCase> {};

// "hello" 42 " world" is 13 characters; smaller buffers get a cut line, and no
// byte past the buffer is touched.
TEST_P(RecorderCutTest, CutsNeverOverflows) {
    const CutCase& c = GetParam();
    std::vector<char> memory(c.size + kGuardBytes, kGuard);
    {
        CRtLog::CRtLogRecorder recorder(memory.data(), c.size);
        recorder << "hello" << 42 << " world";
        const char* text = recorder;
        EXPECT_STREQ(text, c.expected);
        // With size 0 the recorder has nowhere to put a terminator and hands out its own static
        // empty string, so the pointer is compared only for real buffers.
        if (c.size > 0) {
            EXPECT_EQ(text, memory.data());
        }
    }
    for (std::size_t i = c.size; i < memory.size(); ++i)
        ASSERT_EQ(memory[i], kGuard) << "byte " << i << " past a buffer of " << c.size;
}

// 13 and 14 are the two sides of an exact fit: the 13 characters need 14 bytes with the
// terminator, so size 13 loses the "d". Size 7 shows that a number may be cut between its digits,
// leaving "hello4".
INSTANTIATE_TEST_SUITE_P(Sizes, RecorderCutTest,
                         ::testing::Values(CutCase{0, ""}, CutCase{1, ""}, CutCase{2, "h"},
                                           CutCase{6, "hello"}, CutCase{7, "hello4"},
                                           CutCase{13, "hello42 worl"},
                                           CutCase{14, "hello42 world"},
                                           CutCase{2048, "hello42 world"}));

// The constructor takes the size as 0 when the buffer is null, whatever size was passed, so the
// appends below write nothing and the conversion still yields a valid empty string.
TEST(RecorderTest, NullBufferIsSafe) {
    CRtLog::CRtLogRecorder recorder(nullptr, 2048);
    recorder << "text" << 1 << std::uint32_t{2} << std::uint16_t{3} << &recorder;
    const char* text = recorder;
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
}

// Each lambda picks one overload by its argument type; the casts on the null pointers decide
// between the text form "(null)" and the address form "0x0". Two values in a row get no separator,
// so 0 and INT_MAX read "02147483647".
TEST(RecorderTest, FormatsEachKind) {
    struct Case {
        void (*append)(CRtLog::CRtLogRecorder&);
        const char* expected;
    } cases[] = {
        {[](auto& r) { r << INT_MIN; }, "-2147483648"},
        {[](auto& r) { r << 0 << INT_MAX; }, "02147483647"},
        {[](auto& r) { r << std::uint32_t{4294967295u}; }, "4294967295"},
        {[](auto& r) { r << std::uint16_t{65535}; }, "65535"},
        {[](auto& r) { r << static_cast<const char*>(nullptr); }, "(null)"},
        {[](auto& r) { r << static_cast<const void*>(nullptr); }, "0x0"},
        {[](auto& r) { r << reinterpret_cast<const void*>(std::uintptr_t{0xabc123}); }, "0xabc123"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        CRtLog::CRtLogRecorder recorder(buffer, sizeof buffer);
        c.append(recorder);
        EXPECT_STREQ(static_cast<char*>(recorder), c.expected);
    }
}

TEST(RecorderTest, LongTextIsCutAtBufferEnd) {
    const std::string longText(5000, 'x');
    char buffer[2048 + kGuardBytes];
    std::memset(buffer, kGuard, sizeof buffer);
    CRtLog::CRtLogRecorder recorder(buffer, 2048);
    recorder << "start " << longText.c_str() << 7;
    // 2047 is 6 characters of "start " plus 2041 of the 5000; the final 7 finds no room and is
    // dropped.
    EXPECT_EQ(std::strlen(recorder), 2047u);
    EXPECT_EQ(std::string(recorder, 6), "start ");
    for (std::size_t i = 2048; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], kGuard);
}

// A copy shares the buffer but has its own length. The original stays at length 2 while the copy
// appends "cd", so a recorder assigned from the original continues at offset 2 and its "XY"
// overwrites "cd".
TEST(RecorderTest, CopyWritesIntoTheSameBuffer) {
    char buffer[32];
    CRtLog::CRtLogRecorder original(buffer, sizeof buffer);
    original << "ab";
    CRtLog::CRtLogRecorder copy(original);
    copy << "cd";
    EXPECT_EQ(static_cast<char*>(copy), buffer);
    EXPECT_STREQ(buffer, "abcd");

    char other[8];
    CRtLog::CRtLogRecorder assigned(other, sizeof other);
    assigned << "zzz";
    assigned = original;
    assigned << "XY";
    EXPECT_EQ(static_cast<char*>(assigned), buffer);
    EXPECT_STREQ(buffer, "abXY");
    // Assignment moved the recorder to the other buffer, so what it wrote before stays behind
    // unchanged.
    EXPECT_STREQ(other, "zzz");
}

// ---------------------------------------------------------------------------
// CRtLog

TEST(LogTest, SinkReceivesLevelAndText) {
    LogCapture log;
    CRtLog::Instance()->TraceString(2, 0, "CVideoShare::VEShareEnd()");
    // TraceString replaces null text with an empty string before calling the sink.
    CRtLog::Instance()->TraceString(0, 0, nullptr);
    EXPECT_EQ(log.Lines(),
              (std::vector<vantrel::testing::LogLine>{{2, "CVideoShare::VEShareEnd()"}, {0, ""}}));
}

TEST(LogTest, MaxLevelDropsHigherLevels) {
    LogCapture log;
    CRtLog::Instance()->SetMaxLevel(1);
    CRtLog::Instance()->TraceString(2, 0, "dropped");
    // The limit is inclusive: a line is dropped only when its level is above the maximum.
    CRtLog::Instance()->TraceString(1, 0, "kept");
    // Also restores the default for the tests that follow, which would otherwise lose their level
    // 2 lines.
    CRtLog::Instance()->SetMaxLevel(INT_MAX);
    CRtLog::Instance()->TraceString(2, 0, "kept too");
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"kept", "kept too"}));
}

TEST(LogTest, LinesFromManyThreadsAllArrive) {
    LogCapture log;
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kLines; ++i) CRtLog::Instance()->TraceString(2, 0, "line");
        });
    // TraceString returns after the sink has run, so once the threads are joined all 4000 lines
    // have been delivered.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(log.Count("line"), kThreads * kLines);
}

TEST(LogTest, DefaultSinkWritesTimeLevelThreadAndText) {
    // A null sink selects the default one that writes to stderr.
    CRtLog::Instance()->SetSink(nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    CRtLog::Instance()->TraceString(2, 0, "to stderr");
    const std::string out = ::testing::internal::GetCapturedStderr();
    const std::string thread = "[" + std::to_string(vantrel::platform::CurrentThreadId()) + "]";
    EXPECT_NE(out.find("[2] " + thread + " to stderr\n"), std::string::npos) << out;
    // Starts with a date and time.
    ASSERT_GE(out.size(), 23u);
    // The stamp has the form "2024-01-31 12:34:56.789", 23 characters, with the first dash at
    // index 4 and the first colon at index 13.
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[13], ':');
}

TEST(LogTest, FileNameIsEmpty) {
    const char* name = CRtLog::Instance()->GetFileName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "");
}

// A sink that holds its first line until released and counts the others.
struct BlockingSink {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;   // Guarded by mutex.
    bool released = false;  // Guarded by mutex.
    // Must be set before the sink is installed, as OnLine reads through it.
    std::atomic<bool>* setSinkReturned = nullptr;
    bool returnedWhileInProgress = false;

    // The wait gives up the mutex, so later lines can enter, see `entered` and return at once.
    // After the release the held line notes whether SetSink had already returned, which must not
    // be the case while this line is still running.
    static void OnLine(void* context, int, const char*) {
        auto* self = static_cast<BlockingSink*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        if (self->entered) return;
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->released; });
        self->returnedWhileInProgress = self->setSinkReturned->load();
    }
};

TEST(LogTest, SetSinkWaitsForLineInProgressThroughOldSink) {
    std::atomic<bool> setSinkReturned{false};
    std::atomic<int> newSinkLines{0};
    BlockingSink blocking;
    blocking.setSinkReturned = &setSinkReturned;
    CRtLog::Instance()->SetSink(&BlockingSink::OnLine, &blocking);

    std::thread writer([] { CRtLog::Instance()->TraceString(2, 0, "slow line"); });
    {
        std::unique_lock<std::mutex> lock(blocking.mutex);
        // Makes sure the slow line is inside the old sink before the replacement starts; otherwise
        // SetSink might find nothing to wait for.
        ASSERT_TRUE(blocking.changed.wait_for(lock, std::chrono::seconds(10),
                                              [&] { return blocking.entered; }));
    }
    std::thread replacer([&] {
        CRtLog::Instance()->SetSink(
            [](void* context, int, const char*) { ++*static_cast<std::atomic<int>*>(context); },
            &newSinkLines);
        // Set only after SetSink has come back, so the held line can tell a finished call from a
        // waiting one.
        setSinkReturned = true;
    });
    // Once the new sink takes lines, SetSink has swapped and would return if it
    // did not wait for the old sink's line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Probes sent before the swap go through the old sink, which returns at once because its first
    // line has already entered. The deadline keeps a failed swap from looping forever.
    while (newSinkLines == 0 && std::chrono::steady_clock::now() < deadline) {
        CRtLog::Instance()->TraceString(2, 0, "probe");
        std::this_thread::yield();
    }
    EXPECT_GT(newSinkLines, 0);
    {
        std::lock_guard<std::mutex> lock(blocking.mutex);
        blocking.released = true;
    }
    blocking.changed.notify_all();
    replacer.join();
    writer.join();
    // The installed sink writes to newSinkLines on this stack frame, so it has to be replaced
    // before the test returns.
    CRtLog::Instance()->SetSink(nullptr, nullptr);
    EXPECT_FALSE(blocking.returnedWhileInProgress);
    EXPECT_TRUE(setSinkReturned);
}

// A sink that replaces itself from inside its own line must not wait for
// that line (it could never finish).
TEST(LogTest, SinkMayReplaceItselfAndLog) {
    struct Reentrant {
        static void OnLine(void*, int level, const char* text) {
            // SetSink finds one line of this thread in the old slot and accepts that one as
            // unfinished, so it returns. The nested line then goes through the new slot and does
            // not come back into this function.
            CRtLog::Instance()->SetSink(nullptr, nullptr);
            CRtLog::Instance()->TraceString(level, 0, text);  // goes to stderr now
        }
    };
    // No reset is needed at the end, since the first line already puts the default sink back.
    CRtLog::Instance()->SetSink(&Reentrant::OnLine, nullptr);
    ::testing::internal::CaptureStderr();
    CRtLog::Instance()->TraceString(2, 0, "replaced myself");
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("replaced myself"), std::string::npos);
}

}  // namespace
