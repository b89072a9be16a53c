#pragma once
#include <string>

namespace vantrel::tools {

// Whether an X server answers at `display` (empty: DISPLAY). false with a
// reason that names the display.
bool X11DisplayUsable(const std::string& display, std::string& error);

}  // namespace vantrel::tools
