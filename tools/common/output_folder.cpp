#include "tools/common/output_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace vantrel::tools {

bool MakeFolder(const std::string& path, std::string& error) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    error = "cannot create the folder " + path;
    return false;
}

}  // namespace vantrel::tools
