#include "tools/common/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantrel::tools {

bool MakeFolder(const std::string& path, std::string& error) {
    // The umask applies as well.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create the folder " + path + ": " + std::strerror(errno);
        return false;
    }
    // Found now rather than at the end of a run: a file can be made there.
    std::string probe = path + "/.vantrel-write-test-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        error = "cannot write into the folder " + path + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

std::FILE* CreateOutputFile(const std::string& path) {
    // 0664 less the umask: group write only if the umask allows it, other
    // write never.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

}  // namespace vantrel::tools
