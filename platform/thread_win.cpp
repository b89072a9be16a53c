// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <process.h>
// clang-format on

#include <cassert>
#include <new>

#include "platform/thread.h"

namespace vantrel::platform {
namespace {

struct StartRecord {
    Thread::Entry entry;
    void* argument;
};

// _beginthreadex rather than CreateThread: the C runtime then sets up (and
// frees) its per-thread state for the new thread.
unsigned __stdcall ThreadMain(void* raw) {
    StartRecord record = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    record.entry(record.argument);
    return 0;
}

class WinThread final : public Thread {
public:
    ~WinThread() override { Join(); }

    // Runs `record` on a new thread and takes it over; false (and `record`
    // untouched) when no thread could be made.
    bool Start(StartRecord* record) {
        unsigned id = 0;
        const std::uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadMain, record, 0, &id);
        if (handle == 0) return false;
        m_hThread = reinterpret_cast<HANDLE>(handle);
        m_nThreadId = id;
        return true;
    }

    void Join() override {
        if (m_hThread == nullptr) return;
        // Joining itself would never return.
        assert(m_nThreadId != ::GetCurrentThreadId());
        const DWORD rc = ::WaitForSingleObject(m_hThread, INFINITE);
        assert(rc == WAIT_OBJECT_0);
        (void)rc;
        ::CloseHandle(m_hThread);
        m_hThread = nullptr;
    }

private:
    HANDLE m_hThread = nullptr;  // Started and not yet joined.
    DWORD m_nThreadId = 0;
};

}  // namespace

std::unique_ptr<Thread> CreateThread(Thread::Entry entry, void* argument) {
    if (entry == nullptr) return nullptr;
    // The handle is made before the thread, so that no thread ever runs
    // without an owner that can join it.
    std::unique_ptr<WinThread> thread(new (std::nothrow) WinThread);
    if (!thread) return nullptr;
    auto* record = new (std::nothrow) StartRecord{entry, argument};
    if (record == nullptr) return nullptr;
    if (!thread->Start(record)) {
        delete record;
        return nullptr;
    }
    return thread;
}

std::uint32_t CurrentThreadId() {
    return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

void SleepMs(std::uint32_t milliseconds) {
    // INFINITE is 0xFFFFFFFF: the one value that would never return.
    ::Sleep(milliseconds == INFINITE ? INFINITE - 1 : milliseconds);
}

std::uint32_t GetTickCount() {
    static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
    return static_cast<std::uint32_t>(::GetTickCount());
}

}  // namespace vantrel::platform
