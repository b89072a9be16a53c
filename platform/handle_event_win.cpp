#include <windows.h>

#include <new>

#include "platform/handle_event.h"

namespace vantrel::platform {
namespace {

static_assert(kWaitInfinite == INFINITE);

// An auto-reset kernel event, waited for together with the caller's HANDLE.
class WinHandleEvent final : public HandleEvent {
public:
    explicit WinHandleEvent(HANDLE handle) : m_hEvent(handle) {}
    ~WinHandleEvent() override { ::CloseHandle(m_hEvent); }

    void Set() override { ::SetEvent(m_hEvent); }
    void Reset() override { ::ResetEvent(m_hEvent); }

    Woken WaitWith(WaitHandle handle, std::uint32_t timeoutMs) override {
        HANDLE handles[2] = {m_hEvent, reinterpret_cast<HANDLE>(handle)};
        const DWORD count = handle == kNoWaitHandle ? 1 : 2;
        // The first signalled object in the array is reported: the event wins.
        const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
        if (result == WAIT_OBJECT_0) return Woken::kEvent;
        if (result == WAIT_TIMEOUT) return Woken::kTimeout;
        return Woken::kHandle;  // signalled, abandoned or failed
    }

private:
    const HANDLE m_hEvent;
};

}  // namespace

std::unique_ptr<HandleEvent> CreateHandleEvent() {
    const HANDLE handle = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (handle == nullptr) return nullptr;
    std::unique_ptr<HandleEvent> event(new (std::nothrow) WinHandleEvent(handle));
    if (!event) ::CloseHandle(handle);
    return event;
}

}  // namespace vantrel::platform
