#include <windows.h>
// <windows.h> names CreateEventA/W through a macro of this module's function name.
#undef CreateEvent

#include <new>

#include "platform/event.h"

namespace vantrel::platform {
namespace {

static_assert(kWaitInfinite == INFINITE);

// A kernel event: SetEvent on an auto-reset event releases one waiter, or
// stays signalled for the next Wait when nobody waits, as the contract says.
class WinEvent final : public Event {
public:
    explicit WinEvent(HANDLE handle) : m_hEvent(handle) {}
    ~WinEvent() override { ::CloseHandle(m_hEvent); }

    void Set() override { ::SetEvent(m_hEvent); }
    void Reset() override { ::ResetEvent(m_hEvent); }
    bool Wait(std::uint32_t timeoutMs) override {
        return ::WaitForSingleObject(m_hEvent, timeoutMs) == WAIT_OBJECT_0;
    }

private:
    const HANDLE m_hEvent;
};

}  // namespace

std::unique_ptr<Event> CreateEvent(Event::Mode mode, bool initiallySignalled) {
    const HANDLE handle = ::CreateEventA(nullptr, mode == Event::Mode::kManualReset ? TRUE : FALSE,
                                         initiallySignalled ? TRUE : FALSE, nullptr);
    if (handle == nullptr) return nullptr;
    std::unique_ptr<Event> event(new (std::nothrow) WinEvent(handle));
    if (!event) ::CloseHandle(handle);
    return event;
}

}  // namespace vantrel::platform
