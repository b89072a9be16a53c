#pragma once
#include <string>

namespace vantrel::tools {

// Creates the folder `path` unless it exists (its parent must exist). false
// with `error` set.
bool MakeFolder(const std::string& path, std::string& error);

}  // namespace vantrel::tools
