/*
 * Exercises the frame queue with its real mutex and event: truncation to the given capacities,
 * refused arguments, stop and reset, and waits released from another thread. Each test gets a
 * fresh queue from the fixture, fills it with byte patterns from Bytes and mostly reads it back
 * with PopOne. The threaded tests start the waiting call with std::async and do not control
 * whether it or the releasing call runs first, so their expected results hold in both orders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <numeric>
#include <vector>

#include "browse/video_frame_queue_internal.h"

namespace {

using namespace std::chrono_literals;

// Fills a buffer with seed, seed + 7, seed + 14 and so on, modulo 256: Bytes(3, 250) gives 250, 1,
// 8. Different seeds differ at every position, so swapped frames show up.
std::vector<unsigned char> Bytes(int length, unsigned char seed) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
    return bytes;
}

// data and extra stay empty when result is 0; otherwise they are cut to the lengths the queue
// reported.
struct Popped {
    int result = 0;
    std::vector<unsigned char> data;
    std::vector<unsigned char> extra;
};

// Pops one item with the given capacities (the queue must not be empty unless
// the call is expected to block).
Popped PopOne(IVideoFrameQueue& queue, int capacity = 1048576, int extraCapacity = 8) {
    Popped out;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(capacity));
    // The spare byte keeps data() non-null at capacity 0; with a null extra buffer the queue would
    // not write extraLength.
    std::vector<unsigned char> extraBuffer(static_cast<std::size_t>(extraCapacity) + 1);
    int length = -1;
    int extraLength = -1;
    out.result = queue.Pop(buffer.data(), capacity, &length, extraBuffer.data(), extraCapacity,
                           &extraLength);
    if (out.result == 1) {
        out.data.assign(buffer.begin(), buffer.begin() + length);
        out.extra.assign(extraBuffer.begin(), extraBuffer.begin() + extraLength);
    }
    return out;
}

class FrameQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<CVideoFrameQueue> m_queue = CVideoFrameQueue::Create();
};

TEST_F(FrameQueueTest, PopCopiesAtMostTheCapacitiesAndDropsTheRest) {
    struct Case {
        int frameLength, extraLength, capacity, extraCapacity;
        int wantLength, wantExtraLength;
    };
    // The first frame loses 904 of its 5000 bytes, and the third loses 4 of its 8 extra bytes. The
    // last has no extra, which is reported as length 0 because PopOne passes a non-null extra
    // buffer.
    const Case cases[] = {
        {5000, 8, 4096, 8, 4096, 8},
        {100, 8, 1048576, 8, 100, 8},
        {100, 8, 100, 4, 100, 4},
        {1, 0, 16, 8, 1, 0},
    };
    ASSERT_TRUE(m_queue);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frameLength << " capacity " << c.capacity
                                        << " extra capacity " << c.extraCapacity);
        const auto frame = Bytes(c.frameLength, 1);
        const auto extra = Bytes(c.extraLength, 200);
        ASSERT_EQ(m_queue->Push(frame.data(), c.frameLength, c.extraLength ? extra.data() : nullptr,
                                c.extraLength),
                  1);
        const Popped popped = PopOne(*m_queue, c.capacity, c.extraCapacity);
        ASSERT_EQ(popped.result, 1);
        EXPECT_EQ(popped.data,
                  std::vector<unsigned char>(frame.begin(), frame.begin() + c.wantLength));
        EXPECT_EQ(popped.extra,
                  std::vector<unsigned char>(extra.begin(), extra.begin() + c.wantExtraLength));
        // The cut-off bytes are not kept for a second Pop: the item is gone.
        EXPECT_EQ(m_queue->GetCount(), 0);
    }
}

TEST_F(FrameQueueTest, PushRefusesInconsistentArguments) {
    const unsigned char frame[16] = {1, 2, 3};
    const unsigned char extra[8] = {9};
    struct Case {
        const char* name;
        const void* data;
        int length;
        const void* extra;
        int extraLength;
        int want;
    };
    // The length of -8 comes with a non-null extra and so passes the both-or-neither test; only
    // the sign check refuses it. The last row shows that a frame may come with no extra at all.
    const Case cases[] = {
        {"null data", nullptr, 16, extra, 8, 0},
        {"zero length", frame, 0, extra, 8, 0},
        {"negative length", frame, -1, extra, 8, 0},
        {"extra without length", frame, 16, extra, 0, 0},
        {"length without extra", frame, 16, nullptr, 8, 0},
        {"negative extra length", frame, 16, extra, -8, 0},
        {"no extra at all", frame, 16, nullptr, 0, 1},
    };
    int queued = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_queue->Push(c.data, c.length, c.extra, c.extraLength), c.want);
        // Stays 0 through the six refusals and becomes 1 on the last row, so a refused Push that
        // still queued an item would be caught.
        queued += c.want;
        EXPECT_EQ(m_queue->GetCount(), queued);
    }
}

TEST_F(FrameQueueTest, PopWithoutBufferOrExtraBuffer) {
    const auto frame = Bytes(10, 3);
    const std::int32_t extra[2] = {0, 1};
    ASSERT_EQ(m_queue->Push(frame.data(), 10, extra, 8), 1);

    // A null buffer returns at once and takes nothing.
    int length = -1;
    EXPECT_EQ(m_queue->Pop(nullptr, 100, &length, nullptr, 0, nullptr), 0);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(m_queue->GetCount(), 1);

    // A null extra buffer leaves the extra length alone.
    unsigned char buffer[100];
    int extraLength = 12345;
    // The capacity of 8 has no effect without an extra buffer; the stored extra bytes are dropped
    // with the item.
    EXPECT_EQ(m_queue->Pop(buffer, 100, &length, nullptr, 8, &extraLength), 1);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(extraLength, 12345);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 10), frame);
}

TEST_F(FrameQueueTest, StopKeepsItemsAndResetHandsThemOutOldestFirst) {
    const auto a = Bytes(20, 10);
    const auto b = Bytes(30, 20);
    ASSERT_EQ(m_queue->Push(a.data(), 20, nullptr, 0), 1);
    m_queue->Stop();
    // A stopped queue still takes frames.
    EXPECT_EQ(m_queue->Push(b.data(), 30, nullptr, 0), 1);
    EXPECT_EQ(m_queue->GetCount(), 2);
    // Returns 0 with two items waiting, because Pop tests the stop flag before it looks at the
    // list.
    EXPECT_EQ(PopOne(*m_queue).result, 0);
    EXPECT_EQ(m_queue->GetCount(), 2);

    m_queue->Reset();
    EXPECT_EQ(PopOne(*m_queue).data, a);
    EXPECT_EQ(PopOne(*m_queue).data, b);
    EXPECT_EQ(m_queue->GetCount(), 0);
}

TEST_F(FrameQueueTest, ClearDiscardsItemsAndKeepsTheStopFlag) {
    m_queue->Clear();
    EXPECT_EQ(m_queue->GetCount(), 0);

    const auto a = Bytes(20, 10);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m_queue->Push(a.data(), 20, nullptr, 0), 1);
    m_queue->Stop();
    m_queue->Clear();
    EXPECT_EQ(m_queue->GetCount(), 0);
    // With an item queued, only the stop flag can make Pop return 0; on an empty running queue it
    // would block instead.
    ASSERT_EQ(m_queue->Push(a.data(), 20, nullptr, 0), 1);
    EXPECT_EQ(PopOne(*m_queue).result, 0) << "Clear must leave a stopped queue stopped";

    m_queue->Reset();
    EXPECT_EQ(PopOne(*m_queue).data, a);
}

TEST_F(FrameQueueTest, BlockedPopIsReleasedByStop) {
    // If Stop runs first, Pop sees the flag on entry; otherwise the event wakes it and the flag is
    // tested again.
    auto pop = std::async(std::launch::async, [&] { return PopOne(*m_queue).result; });
    m_queue->Stop();
    ASSERT_EQ(pop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pop.get(), 0);
}

TEST_F(FrameQueueTest, BlockedPopIsReleasedByPushFromAnotherThread) {
    const auto frame = Bytes(64, 5);
    auto pop = std::async(std::launch::async, [&] { return PopOne(*m_queue); });
    auto push =
        std::async(std::launch::async, [&] { return m_queue->Push(frame.data(), 64, nullptr, 0); });
    ASSERT_EQ(pop.wait_for(10s), std::future_status::ready);
    // The pop can finish before Push has returned, so get() waits for the pushing thread.
    EXPECT_EQ(push.get(), 1);
    const Popped popped = pop.get();
    EXPECT_EQ(popped.result, 1);
    EXPECT_EQ(popped.data, frame);
}

// A Push whose wake-up nobody consumed leaves a signal pending; the next Pop on
// an empty queue wakes once, finds nothing and must wait again for a real item.
TEST_F(FrameQueueTest, PendingSignalDoesNotMakeAnEmptyPopReturn) {
    const auto first = Bytes(8, 1);
    const auto second = Bytes(12, 2);
    ASSERT_EQ(m_queue->Push(first.data(), 8, nullptr, 0), 1);
    // This Pop finds the item without waiting, so the signal from the first Push stays set for the
    // next wait.
    ASSERT_EQ(PopOne(*m_queue).data, first);

    auto pop = std::async(std::launch::async, [&] { return PopOne(*m_queue); });
    ASSERT_EQ(m_queue->Push(second.data(), 12, nullptr, 0), 1);
    ASSERT_EQ(pop.wait_for(10s), std::future_status::ready);
    const Popped popped = pop.get();
    EXPECT_EQ(popped.result, 1);
    EXPECT_EQ(popped.data, second);
}

// The render thread's pair: WaitForFrame takes nothing, TryPop never waits,
// and the byte count follows every change of the list.
TEST_F(FrameQueueTest, WaitForFrameTryPopAndTheByteCount) {
    std::vector<unsigned char> buffer(64);
    int length = 0;
    EXPECT_EQ(m_queue->TryPop(buffer.data(), 64, &length, nullptr, 0, nullptr), 0);
    EXPECT_EQ(m_queue->WaitForFrame(0), 0);
    EXPECT_EQ(m_queue->WaitForFrame(20), 0);  // times out on an empty queue

    const auto a = Bytes(10, 1), b = Bytes(30, 2);
    ASSERT_EQ(m_queue->Push(a.data(), 10, nullptr, 0), 1);
    ASSERT_EQ(m_queue->Push(b.data(), 30, nullptr, 0), 1);
    // 10 + 30 bytes; taking a below leaves 30.
    EXPECT_EQ(m_queue->GetByteCount(), 40u);
    EXPECT_EQ(m_queue->WaitForFrame(0), 1);
    EXPECT_EQ(m_queue->GetCount(), 2);
    ASSERT_EQ(m_queue->TryPop(buffer.data(), 64, &length, nullptr, 0, nullptr), 1);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + length), a);
    EXPECT_EQ(m_queue->GetByteCount(), 30u);

    m_queue->Stop();
    // b is still queued, yet the stop flag gives 0 at once despite the infinite limit.
    EXPECT_EQ(m_queue->WaitForFrame(vantrel::platform::kWaitInfinite), 0);
    EXPECT_EQ(m_queue->TryPop(buffer.data(), 64, &length, nullptr, 0, nullptr), 0);
    m_queue->Clear();
    EXPECT_EQ(m_queue->GetByteCount(), 0u);
    // Also drops the signal left by the earlier Push and Stop calls. WaitForFrame waits only once,
    // so a leftover signal could wake the next call on an empty list and make it return 0 instead
    // of 1.
    m_queue->Reset();

    // A waiting WaitForFrame wakes for a Push and for a Stop.
    auto wait = std::async(std::launch::async,
                           [&] { return m_queue->WaitForFrame(vantrel::platform::kWaitInfinite); });
    ASSERT_EQ(m_queue->Push(a.data(), 10, nullptr, 0), 1);
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wait.get(), 1);
    // Without this, the next wait could find the frame still queued and return 1.
    m_queue->Clear();
    wait = std::async(std::launch::async,
                      [&] { return m_queue->WaitForFrame(vantrel::platform::kWaitInfinite); });
    m_queue->Stop();
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(wait.get(), 0);
}

}  // namespace
