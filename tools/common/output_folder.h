#pragma once
#include <string>

namespace vantrel::tools {

// Creates the folder `path` unless it exists (its parent must exist) and
// checks that a file can be created in it. false with `error` naming the path
// and the system's reason.
bool MakeFolder(const std::string& path, std::string& error);

}  // namespace vantrel::tools
