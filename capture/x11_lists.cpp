/*
 * Answers one-off questions about a display: each call opens its own connection, copies the
 * query's monitors or windows into the public structs and disconnects again, so no connection
 * outlives a call.
 */
#include "capture/quimbro.h"
#include "capture/x11_common_internal.h"
#include "capture/x11_screen_internal.h"
#include "capture/x11_window_internal.h"

namespace vantrel::quimbro {

bool ListMonitors(const char* display, std::vector<MonitorInfo>& monitors, std::string& error) {
    monitors.clear();
    const xcb_screen_t* screen = nullptr;
    xcb_connection_t* c = x11::ConnectToScreen(display, &screen, error);
    if (c == nullptr) return false;
    const xcb_window_t root = screen->root;
    for (const X11MonitorRect& m : QueryX11Monitors(c, root))
        monitors.push_back({m.name, m.x, m.y, m.width, m.height, m.primary});
    xcb_disconnect(c);
    // Also true with an empty list: a server without RandR 1.5 reports no monitors, which is not
    // an error here.
    return true;
}

bool ListWindows(const char* display, std::vector<WindowInfo>& windows, std::string& error) {
    windows.clear();
    const xcb_screen_t* screen = nullptr;
    xcb_connection_t* c = x11::ConnectToScreen(display, &screen, error);
    if (c == nullptr) return false;
    const xcb_window_t root = screen->root;
    // A window without a known owner is stored with the flag false and owner 0.
    for (const X11WindowEntry& w : QueryX11Windows(c, root))
        windows.push_back(
            {w.id, w.owner.has_value(), w.owner.value_or(0), w.title, w.width, w.height});
    xcb_disconnect(c);
    return true;
}

}  // namespace vantrel::quimbro
