#pragma once
#include <cstdint>
#include <memory>

// Threads. A thread runs `entry(argument)` once. Its owner must Join it before
// the handle is destroyed (destroying an unjoined handle joins it).
namespace vantrel::platform {

class Thread {
public:
    using Entry = void (*)(void* argument);
    virtual ~Thread() = default;
    // Waits without a time limit for the thread to end; a later Join returns at
    // once. Not from the thread itself.
    virtual void Join() = 0;
};

// Starts a thread; null when it cannot be created or `entry` is null.
std::unique_ptr<Thread> CreateThread(Thread::Entry entry, void* argument);

// The calling thread's id (the kernel's thread id on Linux). 32 bits.
std::uint32_t CurrentThreadId();

// Blocks the calling thread for `milliseconds`.
void SleepMs(std::uint32_t milliseconds);

// Milliseconds since an arbitrary start, as a 32-bit count that wraps about
// every 49.7 days; differences are taken in unsigned 32-bit arithmetic. On
// Windows it is the system's GetTickCount, which advances in steps of the
// system timer: a reading may lag the time by up to kTickStepMs.
std::uint32_t GetTickCount();
#if defined(_WIN32)
constexpr std::uint32_t kTickStepMs = 16;
#else
constexpr std::uint32_t kTickStepMs = 0;
#endif

}  // namespace vantrel::platform
