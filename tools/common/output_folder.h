#pragma once
#include <cstdio>
#include <string>

namespace vantrel::tools {

// Creates the folder `path` unless it exists (its parent must exist) and
// checks that a file can be created in it. false with `error` naming the path
// and the system's reason.
bool MakeFolder(const std::string& path, std::string& error);

// Opens `path` for writing ("wb"), created or emptied. A new file gets the
// user's umask but never write permission for others, whatever the umask.
// nullptr with errno set when it cannot.
std::FILE* CreateOutputFile(const std::string& path);

}  // namespace vantrel::tools
