#pragma once
#include <cstdint>

// Which process owns a window. On X11 a window handle is the window id, and its
// owner is the process id in the _NET_WM_PID property of the window or, when
// it has none, of its nearest ancestor that has one: a client's top-level
// window carries the property, the child windows inside it usually do not. The
// root window belongs to no process. The capture source's IsInShare answers by
// the same lookup (platform/window_owner_x11.h), so the engine's two questions
// about a window agree.
// On Windows the handle is the HWND (its value fits 32 bits), and the owner is
// the process that created the window (GetWindowThreadProcessId); should that
// be unknown, the window's parent or owner answers, up to the top-level window.
namespace vantrel::platform {

// Writes the owner of `window` on the default display (DISPLAY) into
// *processId and returns true. Returns false and leaves *processId untouched
// when the window has no owner: no display, window 0, the root window, no such
// window, an id that does not fit 32 bits, or neither the window nor any
// ancestor below the root has the property. (The sharing engine counts such a
// window as owned by process 0xFFFFFFFF.) Keeps one connection to the display
// for the process; any thread.
bool GetWindowProcessId(std::uintptr_t window, std::uint32_t* processId);

// The same on the display named `display` (null: DISPLAY), over a connection
// made for this one call. Windows has one desktop: `display` is not read.
bool GetWindowProcessIdOnDisplay(const char* display, std::uintptr_t window,
                                 std::uint32_t* processId);

}  // namespace vantrel::platform
