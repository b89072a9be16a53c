#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

#include "platform/handle_event.h"

namespace vantrel::platform {
namespace {

// A pipe that holds one byte exactly while the event is signalled, so that
// poll can wait for it together with the caller's descriptor.
class PosixHandleEvent final : public HandleEvent {
public:
    PosixHandleEvent(int readEnd, int writeEnd) : m_nRead(readEnd), m_nWrite(writeEnd) {}
    ~PosixHandleEvent() override {
        ::close(m_nRead);
        ::close(m_nWrite);
    }

    void Set() override {
        std::lock_guard<std::mutex> lock(m_csSignalled);
        if (m_bSignalled) return;
        m_bSignalled = true;
        const char byte = 1;
        while (::write(m_nWrite, &byte, 1) < 0 && errno == EINTR) {
        }
    }

    void Reset() override {
        std::lock_guard<std::mutex> lock(m_csSignalled);
        TakeLocked();
    }

    Woken WaitWith(WaitHandle handle, std::uint32_t timeoutMs) override {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            pollfd fds[2] = {{m_nRead, POLLIN, 0}, {static_cast<int>(handle), POLLIN, 0}};
            const nfds_t count = handle == kNoWaitHandle ? 1 : 2;
            int wait = -1;
            if (timeoutMs != kWaitInfinite) {
                const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count();
                wait = passed >= timeoutMs ? 0 : static_cast<int>(timeoutMs - passed);
            }
            const int ready = ::poll(fds, count, wait);
            if (ready < 0 && errno == EINTR) continue;
            {
                std::lock_guard<std::mutex> lock(m_csSignalled);
                if (TakeLocked()) return Woken::kEvent;
            }
            if (ready < 0) return Woken::kHandle;  // a bad descriptor counts as ready
            if (count == 2 && fds[1].revents != 0) return Woken::kHandle;
            if (ready == 0) return Woken::kTimeout;
            // The pipe was readable but its byte taken by a Reset: wait on.
        }
    }

private:
    // With m_csSignalled held: consumes the signal; whether there was one.
    bool TakeLocked() {
        if (!m_bSignalled) return false;
        m_bSignalled = false;
        char byte = 0;
        while (::read(m_nRead, &byte, 1) < 0 && errno == EINTR) {
        }
        return true;
    }

    const int m_nRead;
    const int m_nWrite;
    std::mutex m_csSignalled;
    // Guarded by m_csSignalled; the pipe holds one byte exactly while it is true.
    bool m_bSignalled = false;
};

}  // namespace

std::unique_ptr<HandleEvent> CreateHandleEvent() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    std::unique_ptr<HandleEvent> event(new (std::nothrow) PosixHandleEvent(ends[0], ends[1]));
    if (!event) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    return event;
}

}  // namespace vantrel::platform
