#pragma once
#include <cstdint>
#include <memory>

#include "platform/event.h"

// An auto-reset event whose wait can also end when an OS object becomes
// ready: what lets a thread sleep until either another thread wakes it or a
// connection has something to read.
namespace vantrel::platform {

// An OS object a thread can wait for: a file descriptor that becomes
// readable (POSIX), a waitable HANDLE that becomes signalled (Windows).
// Not owned by whoever waits for it.
using WaitHandle = std::intptr_t;
constexpr WaitHandle kNoWaitHandle = -1;

// Event's contract (auto reset: Set releases one waiter, or stays pending for
// the next wait; Reset drops a pending signal), and WaitWith.
// Threads: Set and Reset from any thread; one thread waits at a time.
class HandleEvent : public Event {
public:
    enum class Woken { kTimeout, kEvent, kHandle };

    // Waits until Set, `handle` is ready (kNoWaitHandle: not waited for), or
    // `timeoutMs` (kWaitInfinite: no limit) has passed. A pending Set is
    // consumed and wins over a ready handle; the handle's readiness is left
    // as it is (nothing is read from it). A handle that is closed, broken or
    // at its end counts as ready.
    virtual Woken WaitWith(WaitHandle handle, std::uint32_t timeoutMs) = 0;

    bool Wait(std::uint32_t timeoutMs) override {
        return WaitWith(kNoWaitHandle, timeoutMs) == Woken::kEvent;
    }
};

// Not signalled at first. Null when it cannot be created.
std::unique_ptr<HandleEvent> CreateHandleEvent();

}  // namespace vantrel::platform
