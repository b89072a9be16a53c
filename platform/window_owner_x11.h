#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

// The X11 window-owner lookup of platform/window_owner.h on a connection the
// caller already has (the X11 capture backend's own).
namespace vantrel::platform {

// The _NET_WM_PID atom of `connection`'s server; XCB_ATOM_NONE when the server
// does not answer.
xcb_atom_t InternWindowPidAtom(xcb_connection_t* connection);

// The _NET_WM_PID of `window` or of its nearest ancestor below the root that
// has one; nullopt for window 0, the root window, a window that does not exist
// (or vanishes during the walk), no such property up to the root, or a
// `pidAtom` of XCB_ATOM_NONE. At most 64 levels are walked, in case the server
// answers nonsense. Thread-safe as far as the connection is (xcb serialises
// it); waits for two replies per level.
std::optional<std::uint32_t> QueryWindowOwner(xcb_connection_t* connection, xcb_atom_t pidAtom,
                                              xcb_window_t window);

}  // namespace vantrel::platform
