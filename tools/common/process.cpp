#include "tools/common/process.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace vantrel::tools {

bool ProcessExists(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;  // 0 and negatives name groups
    // EPERM: it exists, owned by another user.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace vantrel::tools
