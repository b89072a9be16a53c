#pragma once
#include <cstdint>
#include <memory>

// Events with timed waits.
// Manual reset: Set releases every waiter and stays signalled until Reset.
// Auto reset: Set releases one waiter; a Set that nobody waits for stays
// pending for the next Wait; Reset drops a pending signal.
namespace vantrel::platform {

constexpr std::uint32_t kWaitInfinite = 0xFFFFFFFFu;

class Event {
public:
    enum class Mode { kManualReset, kAutoReset };
    virtual ~Event() = default;
    virtual void Set() = 0;
    virtual void Reset() = 0;
    // true when signalled within `timeoutMs` (kWaitInfinite: no limit).
    virtual bool Wait(std::uint32_t timeoutMs) = 0;
};

// Null when the event cannot be created.
std::unique_ptr<Event> CreateEvent(Event::Mode mode, bool initiallySignalled);

}  // namespace vantrel::platform
