#include "tools/common/stop_signals.h"

#include <atomic>
#include <csignal>

namespace vantrel::tools {

namespace {
std::atomic<bool> s_bStop{false};

void OnStopSignal(int) {
    s_bStop.store(true);
}
}  // namespace

void InstallStopSignals() {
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

}  // namespace vantrel::tools
