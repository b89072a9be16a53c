#include "tools/common/x_display.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace vantrel::tools {

namespace {
const char* DisplayName(const std::string& display) {
    return display.empty() ? std::getenv("DISPLAY") : display.c_str();
}

// The first usable display's connection, held until the process ends. An X
// server with no other client (a bare Xvfb) resets when its last client
// leaves and drops the connections that come during the reset, so the tools'
// next connections (the lists, the capture source) would fail now and then.
struct HeldConnection {
    xcb_connection_t* connection = nullptr;
    ~HeldConnection() {
        if (connection != nullptr) xcb_disconnect(connection);
    }
};
HeldConnection s_Held;  // main thread
}  // namespace

bool X11DisplayUsable(const std::string& display, std::string& error, X11DisplayFacts* facts) {
    const char* name = DisplayName(display);
    if (!name || !*name) {
        error = "no X display: DISPLAY is not set";
        return false;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(name, &screenNumber);
    const bool ok = c && xcb_connection_has_error(c) == 0;
    if (ok && facts) {
        facts->name = name;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem > 0) {
            facts->width = it.data->width_in_pixels;
            facts->height = it.data->height_in_pixels;
        }
    }
    if (ok && s_Held.connection == nullptr)
        s_Held.connection = c;
    else if (c)
        xcb_disconnect(c);
    if (!ok) error = std::string("cannot open the X display '") + name + "'";
    return ok;
}

bool X11WindowOrigins(const std::string& display, const std::vector<std::uint32_t>& windows,
                      std::vector<std::pair<int, int>>& origins) {
    origins.assign(windows.size(), {0, 0});
    const char* name = DisplayName(display);
    if (!name || !*name) return false;
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(name, &screenNumber);
    if (!c || xcb_connection_has_error(c) != 0) {
        if (c) xcb_disconnect(c);
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.rem > 0 ? it.data->root : 0;
    std::vector<xcb_translate_coordinates_cookie_t> cookies;
    for (const std::uint32_t w : windows)
        cookies.push_back(xcb_translate_coordinates(c, w, root, 0, 0));
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        xcb_translate_coordinates_reply_t* r =
            xcb_translate_coordinates_reply(c, cookies[i], nullptr);
        if (r) origins[i] = {r->dst_x, r->dst_y};
        std::free(r);
    }
    xcb_disconnect(c);
    return true;
}

}  // namespace vantrel::tools
