#pragma once
#include <cstdint>

namespace vantrel::tools {

// Whether a process with id `pid` runs now. One that belongs to another user
// (so that this one may not look into it) counts as running. Any thread.
bool ProcessExists(std::uint32_t pid);

}  // namespace vantrel::tools
