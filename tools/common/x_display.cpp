#include "tools/common/x_display.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace vantrel::tools {

bool X11DisplayUsable(const std::string& display, std::string& error) {
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (!name || !*name) {
        error = "no X display: DISPLAY is not set";
        return false;
    }
    xcb_connection_t* c = xcb_connect(name, nullptr);
    const bool ok = c && xcb_connection_has_error(c) == 0;
    if (c) xcb_disconnect(c);
    if (!ok) error = std::string("cannot open the X display '") + name + "'";
    return ok;
}

}  // namespace vantrel::tools
