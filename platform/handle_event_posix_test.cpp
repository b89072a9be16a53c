/*
 * Checks, with a real pipe, what ends a wait on an event and a descriptor together. Each test
 * takes a fresh event and pipe and compares the Woken value from WaitWith: data or a closed write
 * end must give kHandle, Set must give kEvent. Helper threads sleep briefly first, so that the
 * unlimited waits have usually begun.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/handle_event.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using Woken = HandleEvent::Woken;

// A pipe whose read end is the handle waited for.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        for (const int end : ends)
            if (end >= 0) ::close(end);
    }
    WaitHandle Readable() const { return ends[0]; }
    void Write() const { ASSERT_EQ(::write(ends[1], "x", 1), 1); }
    void CloseWriteEnd() {
        ::close(ends[1]);
        // Keeps the destructor from closing this number again, when it could already belong to
        // another descriptor.
        ends[1] = -1;
    }
};

TEST(HandleEventPosix, AReadableDescriptorEndsTheWaitAndIsLeftUnread) {
    auto event = CreateHandleEvent();
    ASSERT_NE(event, nullptr);
    Pipe pipe;
    // Shows that the pipe starts out quiet, so the next kHandle must come from the write.
    EXPECT_EQ(event->WaitWith(pipe.Readable(), 0), Woken::kTimeout);

    std::thread writer([&] {
        std::this_thread::sleep_for(10ms);
        pipe.Write();
    });
    EXPECT_EQ(event->WaitWith(pipe.Readable(), kWaitInfinite), Woken::kHandle);
    writer.join();
    // Still readable: nothing was taken from it.
    EXPECT_EQ(event->WaitWith(pipe.Readable(), 0), Woken::kHandle);

    // A pending Set wins over the ready descriptor, once.
    event->Set();
    EXPECT_EQ(event->WaitWith(pipe.Readable(), kWaitInfinite), Woken::kEvent);
    EXPECT_EQ(event->WaitWith(pipe.Readable(), 0), Woken::kHandle);
}

TEST(HandleEventPosix, AClosedPeerCountsAsReady) {
    auto event = CreateHandleEvent();
    ASSERT_NE(event, nullptr);
    Pipe pipe;
    pipe.CloseWriteEnd();
    EXPECT_EQ(event->WaitWith(pipe.Readable(), kWaitInfinite), Woken::kHandle);
}

TEST(HandleEventPosix, SetEndsAWaitOnADescriptorThatStaysQuiet) {
    auto event = CreateHandleEvent();
    ASSERT_NE(event, nullptr);
    // Nobody writes and the write end stays open past the wait, so only Set can end it.
    Pipe pipe;
    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        event->Set();
    });
    EXPECT_EQ(event->WaitWith(pipe.Readable(), kWaitInfinite), Woken::kEvent);
    setter.join();
}

}  // namespace
}  // namespace vantrel::platform
