#pragma once
#include <cstdint>

#include "contracts/IRecorderVideoSource.h"
#include "util/h/vantrel_export.h"

// Backend selection of the process-wide capture source. The host program
// chooses, from any thread; the choice takes effect at the source's next
// Initialize (so choosing before IRecorderVideoSource::Create, or between two
// shares, both work). The default is the screen of the platform: the X11
// screen, or on Windows the Windows screen (its whole virtual screen); the
// library never falls back to the synthetic desktop on its own.
namespace vantrel::quimbro {

#if defined(_WIN32)
// The Windows desktop: `monitor` -1 the whole virtual screen, 0 and up one
// monitor by its index in EnumDisplayMonitors order (ListWindowsMonitors);
// Initialize fails when that monitor is not there, and while it is gone
// captures fail. DXGI desktop duplication is taken where the system offers it
// for the choice (one monitor), GDI (BitBlt of the screen) otherwise; one log
// line at Initialize says which. The mouse pointer is drawn into every
// picture. IsInShare asks GetWindowThreadProcessId.
VANTREL_API void UseWindowsScreen(int monitor = -1);

struct WindowsMonitor {
    std::int32_t left, top;       // in virtual-screen coordinates
    std::int32_t width, height;   // pixels
    bool primary;
    char name[32];                // the display device, "\\.\DISPLAY1"
};
// Writes up to `capacity` monitors, in EnumDisplayMonitors order, and returns
// how many there are (also when more than `capacity`).
VANTREL_API int ListWindowsMonitors(WindowsMonitor* monitors, int capacity);
#else
// The X11 root window of the display named by `display` (null: the DISPLAY
// environment variable), through MIT-SHM where available and a plain image
// request where not (a remote server, or the extension missing). The mouse
// pointer is drawn into every picture. IsInShare asks a window's _NET_WM_PID
// property, and that of its parents if the window has none.
VANTREL_API void UseX11Screen(const char* display = nullptr);
#endif

// A built-in synthetic desktop of width x height pixels (windows, scrolling
// text, a clock that advances one second per frame, a moving pointer), for
// headless machines, demos and tests. The picture depends only on the frame's
// sequence number, so a run is repeatable. Sizes from 1 to 16384 on each side;
// other sizes make Initialize fail.
VANTREL_API void UseSyntheticDesktop(int width, int height);

// The synthetic desktop's windows, as IsInShare knows them, and the fake
// processes that own them. Any other window has no owner.
constexpr std::uint32_t kSyntheticDesktopWindow = 0x00200001;   // background and taskbar
constexpr std::uint32_t kSyntheticTerminalWindow = 0x00200002;  // the scrolling terminal
constexpr std::uint32_t kSyntheticEditorWindow = 0x00200003;
constexpr std::uint32_t kSyntheticPicturesWindow = 0x00200004;
constexpr std::uint32_t kSyntheticShellProcess = 1000;     // owns the desktop window
constexpr std::uint32_t kSyntheticTerminalProcess = 1001;  // owns the terminal
constexpr std::uint32_t kSyntheticOfficeProcess = 1002;    // owns the editor and the pictures

// Sees every picture the source delivers, just before the sink's OnFrame, on
// the capture thread; the frame is valid only during the call. Null removes it.
// Once SetFrameObserver returns, the previous observer is not called any more
// (it waits for a call in progress), so it must not be called from inside an
// observer. For tools that compare what was captured with what a viewer shows.
using FrameObserver = void (*)(void* context, const RecorderScreenInfo& info,
                               const RecorderFrame& frame);
VANTREL_API void SetFrameObserver(FrameObserver observer, void* context);

}  // namespace vantrel::quimbro
