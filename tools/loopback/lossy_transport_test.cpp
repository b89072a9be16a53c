/*
 * Runs the transport with real threads and clock, and checks what a recording receiver got for a
 * clean, a lossy, a duplicating, a reordering and a delayed link. Each test sends the decimal
 * numbers from 0 up, so a message's text tells its place in the sending order. The fixture seeds
 * the random choices with a fixed 42.
 */
#include "tools/loopback/lossy_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::tools {
namespace {

// A receiver that records what arrives and lets a test wait for a count.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    void Add(const std::string& m) {
        std::lock_guard lock(mutex);
        messages.push_back(m);
        changed.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so messages that came earlier count; after ten
        // seconds short of n this returns false.
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return messages.size() >= n; });
    }
};

class TransportTest : public ::testing::Test {
protected:
    // Declared before the transport, so it is destroyed after it: the delivery thread is joined
    // while the record still exists.
    Received received;
    LossyTransport transport{[this](int, const std::string& m) { received.Add(m); }, 42};
    void SendNumbered(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string m = std::to_string(i);
            transport.Send(14, m.data(), static_cast<std::uint32_t>(m.size()));
        }
    }
};

TEST_F(TransportTest, WithoutImpairmentsEverythingArrivesInOrder) {
    transport.Start();
    SendNumbered(200);
    ASSERT_TRUE(received.WaitFor(200));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(received.messages[i], std::to_string(i));
}

TEST_F(TransportTest, ImpairmentsDoWhatTheySay) {
    Impairments all;
    all.lossPercent = 100;
    transport.SetImpairments(all);
    transport.Start();
    SendNumbered(50);
    Impairments twice;
    twice.duplicatePercent = 100;
    // Loss is decided inside Send, so the first 50 are already dropped and the change touches only
    // the next ten.
    transport.SetImpairments(twice);
    SendNumbered(10);
    ASSERT_TRUE(received.WaitFor(20));
    // Joins the delivery thread, so the counters and messages below no longer change.
    transport.Stop(1000);
    const auto c = transport.GetCounters();
    // Counts calls to Send, 50 + 10; the ten extra copies appear only under duplicated.
    EXPECT_EQ(c.sent, 60u);
    EXPECT_EQ(c.dropped, 50u);
    EXPECT_EQ(c.duplicated, 10u);
    EXPECT_EQ(received.messages.size(), 20u);
    EXPECT_EQ(received.messages[0], received.messages[1]);
}

TEST_F(TransportTest, ReorderingDeliversEverythingButNotInOrder) {
    Impairments shuffle;
    shuffle.reorderPercent = 30;
    transport.SetImpairments(shuffle);
    transport.Start();
    SendNumbered(100);
    ASSERT_TRUE(received.WaitFor(100));
    std::vector<std::string> sorted = received.messages;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        // Compares as numbers, since as text "10" would sort before "2".
        return std::stoi(a) < std::stoi(b);
    });
    EXPECT_NE(sorted, received.messages);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(sorted[i], std::to_string(i));
}

TEST_F(TransportTest, StopDrainsDelayedMessagesWithinItsBound) {
    Impairments slow;
    slow.delayMs = 50;
    transport.SetImpairments(slow);
    transport.Start();
    SendNumbered(5);
    // Stop comes well before the 50 ms delay is over, so the messages arrive during the drain; it
    // returns once the queue is empty, not after the full five seconds.
    transport.Stop(5000);
    EXPECT_EQ(received.messages.size(), 5u);
    EXPECT_TRUE(transport.Idle());
}

}  // namespace
}  // namespace vantrel::tools
