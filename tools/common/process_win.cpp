#include <windows.h>

#include "tools/common/process.h"

namespace vantrel::tools {

bool ProcessExists(std::uint32_t pid) {
    if (pid == 0) return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    // A process that has ended can be opened while another handle keeps it.
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

}  // namespace vantrel::tools
