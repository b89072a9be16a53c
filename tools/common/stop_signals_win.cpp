#include <windows.h>

#include <atomic>

#include "tools/common/stop_signals.h"

// Ctrl+C, Ctrl+Break and the console closing set the flag; the handler runs on
// a thread the system starts for it. A console that closes gives the process
// a few seconds before it is ended, enough for the engines to stop.
namespace vantrel::tools {

namespace {
std::atomic<bool> s_bStop{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            s_bStop.store(true);
            return TRUE;
        default:
            return FALSE;
    }
}
}  // namespace

void InstallStopSignals() {
    ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool StopRequested() {
    return s_bStop.load();
}

}  // namespace vantrel::tools
