/*
 * Turns SIGINT and SIGTERM into a flag to poll and a pipe to wait on, both of which work only
 * after InstallStopSignals.
 */
#include "tools/common/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace vantrel::tools {

namespace {
std::atomic<bool> s_bStop{false};
int s_hStopPipe[2] = {-1, -1};  // set once, before the handler is installed

void OnStopSignal(int) {
    s_bStop.store(true);
    if (s_hStopPipe[1] >= 0) {
        const char byte = 1;
        // The pipe is non-blocking, so when it is full the byte is dropped rather than the handler
        // hanging; it is readable by then anyway.
        [[maybe_unused]] const ssize_t n = write(s_hStopPipe[1], &byte, 1);
    }
}
}  // namespace

void InstallStopSignals() {
    if (s_hStopPipe[0] < 0 && pipe2(s_hStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        s_hStopPipe[0] = s_hStopPipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return s_bStop.load();
}

int StopSignalFd() {
    return s_hStopPipe[0];
}

}  // namespace vantrel::tools
