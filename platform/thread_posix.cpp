#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <new>
#include <thread>

#include "platform/thread.h"

namespace vantrel::platform {
namespace {

struct StartRecord {
    Thread::Entry entry;
    void* argument;
};

void* ThreadMain(void* raw) {
    StartRecord record = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    record.entry(record.argument);
    return nullptr;
}

class PosixThread final : public Thread {
public:
    ~PosixThread() override { Join(); }

    // Runs `record` on a new thread and takes it over; false (and `record`
    // untouched) when no thread could be made.
    bool Start(StartRecord* record) {
        if (pthread_create(&m_hThread, nullptr, &ThreadMain, record) != 0) return false;
        m_bRunning = true;
        return true;
    }

    void Join() override {
        if (!m_bRunning) return;
        // Joining itself would never return.
        assert(!pthread_equal(m_hThread, pthread_self()));
        const int rc = pthread_join(m_hThread, nullptr);
        assert(rc == 0);
        (void)rc;
        m_bRunning = false;
    }

private:
    pthread_t m_hThread{};
    bool m_bRunning = false;  // Started and not yet joined.
};

}  // namespace

std::unique_ptr<Thread> CreateThread(Thread::Entry entry, void* argument) {
    if (entry == nullptr) return nullptr;
    // The handle is made before the thread, so that no thread ever runs
    // without an owner that can join it.
    std::unique_ptr<PosixThread> thread(new (std::nothrow) PosixThread);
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
    // Not cached: a forked child's threads get new ids.
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

void SleepMs(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint32_t GetTickCount() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

}  // namespace vantrel::platform
