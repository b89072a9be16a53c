#include "tools/common/output_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantrel::tools {

bool MakeFolder(const std::string& path, std::string& error) {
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

}  // namespace vantrel::tools
