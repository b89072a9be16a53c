#pragma once
#include <cstdint>

// Which process owns a window. On X11 a window handle is the window id, and its
// owner is the process id in the window's _NET_WM_PID property. On Windows the
// handle is the HWND (its value fits 32 bits), and the owner is the process
// that created the window (GetWindowThreadProcessId); should that be unknown,
// the window's parent or owner answers, up to the top-level window.
namespace vantrel::platform {

// Writes the owner of `window` on the default display (DISPLAY) into
// *processId and returns true. Returns false and leaves *processId untouched
// when there is no display, the window does not exist, the id does not fit 32
// bits or the window has no such property. Keeps one connection to the display
// for the process; any thread.
bool GetWindowProcessId(std::uintptr_t window, std::uint32_t* processId);

// The same on the display named `display` (null: DISPLAY), over a connection
// made for this one call. Windows has one desktop: `display` is not read.
bool GetWindowProcessIdOnDisplay(const char* display, std::uintptr_t window,
                                 std::uint32_t* processId);

}  // namespace vantrel::platform
