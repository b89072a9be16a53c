#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "contracts/IRecorderVideoSource.h"
#include "util/h/vantrel_export.h"

// Backend selection of the process-wide capture source. The host program
// chooses, from any thread; the choice takes effect at the source's next
// Initialize (so choosing before IRecorderVideoSource::Create, or between two
// shares, both work). The default is the screen of the platform: the X11
// screen, or on Windows the Windows screen (its whole virtual screen); the
// library never falls back to the synthetic desktop, or between X11 and the
// portal, on its own.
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

// A rectangle of the Windows desktop: `width` x `height` pixels whose top-left
// is `x`, `y` pixels from the top-left of the virtual screen (`monitor` -1) or
// of one monitor (0 and up, as UseWindowsScreen). Initialize fails, with a log
// line giving the screen's size, when the rectangle does not lie wholly inside
// it; when the screen later shrinks under it, captures fail until it fits
// again. Otherwise as UseWindowsScreen.
VANTREL_API void UseWindowsRegion(int x, int y, int width, int height, int monitor = -1);

struct WindowsMonitor {
    std::int32_t left, top;      // in virtual-screen coordinates
    std::int32_t width, height;  // pixels
    bool primary;
    char name[32];  // the display device, "\\.\DISPLAY1"
};
// Writes up to `capacity` monitors, in EnumDisplayMonitors order, and returns
// how many there are (also when more than `capacity`).
VANTREL_API int ListWindowsMonitors(WindowsMonitor* monitors, int capacity);
#else
// The X11 root window of the display named by `display` (null: the DISPLAY
// environment variable), through MIT-SHM where available and a plain image
// request where not (a remote server, or the extension missing). With XDamage
// only what changed is taken, and an unchanged screen costs no image at all.
// The mouse pointer is drawn into the pictures (see SetPointerVisible).
// IsInShare asks a window's _NET_WM_PID property, and that of its parents if
// the window has none.
//
// With the share flag 0 (an application share) the X11 pictures show only the
// top-level windows of the processes added with AddProcess, in their stacking
// order, with their dialogs (WM_TRANSIENT_FOR) and pop-up menus
// (override-redirect windows of the same X client); everything else, also
// where another window overlaps a shared one, is one flat colour, and with no
// process added the whole picture is. A process added during the share shows
// from the next picture. The share flag 1 shows the whole desktop.
VANTREL_API void UseX11Screen(const char* display = nullptr);

// A rectangle of the X11 screen: `width` x `height` pixels whose top-left is
// `x`, `y` on the root window. Only that rectangle is taken, and with XDamage
// only what changed inside it. Initialize fails, with a log line giving the
// screen's size, when the rectangle does not lie wholly inside the screen;
// when the screen later shrinks under it, captures fail until it fits again.
// Otherwise as UseX11Screen.
VANTREL_API void UseX11Region(const char* display, int x, int y, int width, int height);
#endif

#if !defined(_WIN32)
// One RandR monitor of the X11 screen: `indexOrName` is its index in
// ListMonitors ("0", "1", ...) or its name ("DP-1"). It is followed by name:
// when the layout changes its new rectangle is taken (a new size comes
// through OnScreenInfo); while it is gone no pictures come (one log line), and
// they resume when it returns. Initialize fails, with a log line naming it,
// when no such monitor exists.
VANTREL_API void UseX11Monitor(const char* display, const char* indexOrName);

// One top-level window (its X id) through XComposite: its own content, right
// also while other windows cover it, at its own size (a resize comes through
// OnScreenInfo). The pointer is drawn only over it. While it is unmapped, and
// after it is closed, no pictures come (one log line). Initialize fails, with
// a log line naming it, for a window that does not exist, is not top-level or
// is on another screen.
VANTREL_API void UseX11Window(const char* display, std::uint32_t window);

struct MonitorInfo {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};
struct WindowInfo {
    std::uint32_t id = 0;
    bool hasOwner = false;
    std::uint32_t ownerProcess = 0;  // when hasOwner
    std::string title;
    int width = 0, height = 0;
};
// The display's RandR monitors, in index order, and its viewable top-level
// windows, bottom to top. False with `error` set when the display cannot be
// opened.
VANTREL_API bool ListMonitors(const char* display, std::vector<MonitorInfo>& monitors,
                              std::string& error);
VANTREL_API bool ListWindows(const char* display, std::vector<WindowInfo>& windows,
                             std::string& error);

// What the desktop portal's screen cast shares: what the user picks in the
// portal's dialog, from the kinds of source asked for here.
enum class PortalSource : std::uint32_t {
    kMonitor = 1,  // one monitor
    kWindow = 2,   // one window
};
// How the pointer reaches the picture when it is visible (SetPointerVisible).
enum class PortalPointer : std::uint32_t {
    kEmbedded = 2,  // drawn by the compositor into the picture
    kMetadata = 4,  // sent beside the picture and drawn in by the capture source
};
// How long the portal keeps the user's choice for a restore token.
enum class PortalPersist : std::uint32_t {
    kNone = 0,       // ask again at every share
    kTransient = 1,  // while this program runs
    kPermanent = 2,  // until the user revokes it
};
struct PortalScreenCastOptions {
    PortalSource source = PortalSource::kMonitor;
    PortalPointer pointer = PortalPointer::kEmbedded;
    PortalPersist persist = PortalPersist::kPermanent;
    // The highest frame rate asked of the compositor (frames per second, 1 to
    // 240); a share that captures at a lower rate should say so here.
    std::uint32_t maxFrameRate = 30;
};

// The screen cast of the desktop portal (org.freedesktop.portal.ScreenCast on
// the session bus), the way to capture a Wayland desktop. Initialize asks the
// portal for a share, which may show the user a dialog and waits for the answer
// (at most five minutes), then takes pictures from the PipeWire stream the
// portal opens. Initialize fails with one log line when the user cancels, when
// there is no session bus, no portal or no PipeWire, or when the portal does
// not offer the source kind asked for. When the stream ends (the user stopped
// sharing from the desktop) or fails, captures fail with one log line saying
// so. A metadata pointer the portal does not offer falls back to an embedded
// one. IsInShare knows no window owners on this backend.
VANTREL_API void UsePortalScreenCast(const PortalScreenCastOptions& options = {});

// The restore token of the last portal share that the user allowed to persist
// (empty when there is none). Tokens are single-use: each share that starts
// from one hands out a new one, so a host that keeps the token across runs
// reads it again after every share.
VANTREL_API std::string PortalRestoreToken();
// The token the next portal share passes to the portal, so that it restores
// the earlier choice without asking the user; empty clears it. A token the
// portal no longer knows makes it ask again.
VANTREL_API void SetPortalRestoreToken(const std::string& token);
#endif

// The size pictures are delivered at, whatever the backend takes: each one is
// scaled with a box filter (every source pixel counts, so small text stays
// readable when shrunk) before it reaches the sink, and the changed
// rectangles with it. `mode` kOff delivers the backend's size; kExact
// `width` x `height`; kFit the largest size within `width` x `height` that
// keeps the picture's shape, with even sides, and the picture itself when it
// already fits. Sides from 2 to 16384; other sizes make Initialize fail. Takes
// effect at the next Initialize, for every backend.
enum class OutputSizeMode : std::uint32_t { kOff = 0, kExact = 1, kFit = 2 };
VANTREL_API void SetOutputSize(OutputSizeMode mode, int width = 0, int height = 0);

// Opens what the current choice names and closes it again: false with the
// reason Initialize would log (a monitor, window or region that does not
// exist, no display, ...). For tools that check their flags before they share.
VANTREL_API bool CheckCaptureChoice(std::string& error);

// Whether pictures show the mouse pointer, for every backend that can draw it
// (default true). Takes effect at the next Initialize.
VANTREL_API void SetPointerVisible(bool visible);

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
