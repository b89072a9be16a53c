#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::tools {

// What the tools say about an X display: the name they opened and the size of
// its first screen.
struct X11DisplayFacts {
    std::string name;
    int width = 0, height = 0;
};

// Whether an X server answers at `display` (empty: DISPLAY). false with a
// reason that names the display. `facts`, when given, receives its name and
// size. The first display that answers keeps this connection until the
// process ends, so that a server without other clients does not reset
// between the tool's own connections. Main thread.
bool X11DisplayUsable(const std::string& display, std::string& error,
                      X11DisplayFacts* facts = nullptr);

// The top-left corner on the root window of each of `windows` (in order;
// 0,0 for one that is gone). false when the display cannot be opened.
bool X11WindowOrigins(const std::string& display, const std::vector<std::uint32_t>& windows,
                      std::vector<std::pair<int, int>>& origins);

}  // namespace vantrel::tools
