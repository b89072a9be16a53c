/*
 * Turns a screen choice into a rectangle of the virtual screen and picks the backend that captures
 * it. A monitor index is looked up in a fresh enumeration on each call, so the rectangle follows a
 * monitor that is moved or resized, and the same index may name another monitor later. CurrentRect
 * narrows what AreaRect finds to the region; OpenWindowsScreen tries duplication first, then GDI.
 */
#include <windows.h>

#include <cstring>

#include "capture/windows_screen_internal.h"
#include "platform/window_owner.h"
#include "util/h/RtLog.h"

namespace vantrel::quimbro {
namespace {

void Log(const std::string& text) {
    char buffer[2048];
    CRtLog::CRtLogRecorder line(buffer, sizeof buffer);
    line << "CRecorderVideoSource::" << text.c_str();
    CRtLog::Instance()->TraceString(2, 0, line);
}

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
    auto* list = reinterpret_cast<std::vector<WindowsMonitor>*>(context);
    MONITORINFOEXA info{};
    info.cbSize = sizeof info;
    // TRUE keeps the enumeration going: a monitor that cannot be queried is left out, and those
    // after it move down one index.
    if (!::GetMonitorInfoA(monitor, &info)) return TRUE;
    WindowsMonitor m{};
    m.left = info.rcMonitor.left;
    m.top = info.rcMonitor.top;
    m.width = info.rcMonitor.right - info.rcMonitor.left;
    m.height = info.rcMonitor.bottom - info.rcMonitor.top;
    m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    static_assert(sizeof m.name >= sizeof info.szDevice);
    std::memcpy(m.name, info.szDevice, sizeof info.szDevice);
    m.name[sizeof m.name - 1] = '\0';
    list->push_back(m);
    return TRUE;
}

}  // namespace

std::vector<WindowsMonitor> EnumerateMonitors() {
    std::vector<WindowsMonitor> list;
    ::EnumDisplayMonitors(nullptr, nullptr, &AddMonitor, reinterpret_cast<LPARAM>(&list));
    return list;
}

std::optional<ScreenRect> AreaRect(const WindowsScreenChoice& choice) {
    if (choice.monitor < 0) {
        return ScreenRect{
            ::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
            ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    }
    const std::vector<WindowsMonitor> monitors = EnumerateMonitors();
    // The index is not negative here, so the cast keeps its value.
    if (static_cast<std::size_t>(choice.monitor) >= monitors.size()) return std::nullopt;
    const WindowsMonitor& m = monitors[static_cast<std::size_t>(choice.monitor)];
    return ScreenRect{m.left, m.top, m.width, m.height};
}

std::optional<ScreenRect> CurrentRect(const WindowsScreenChoice& choice, std::string& why) {
    const std::optional<ScreenRect> area = AreaRect(choice);
    if (!area) {
        why = "monitor " + std::to_string(choice.monitor) + " does not exist";
        return std::nullopt;
    }
    const ScreenRect& r = choice.region;
    // Width 0 alone selects the whole area; the region's other fields are then not checked.
    if (r.width == 0) return area;
    // The sums are taken in long long so that large values cannot overflow int. On a 1920 wide
    // area, left 1720 with width 200 just fits; left 1800 gives 2000 and is refused.
    if (r.left < 0 || r.top < 0 || r.width < 0 || r.height <= 0 ||
        static_cast<long long>(r.left) + r.width > area->width ||
        static_cast<long long>(r.top) + r.height > area->height) {
        why = "the region " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
              std::to_string(r.width) + "x" + std::to_string(r.height) +
              " does not lie inside the screen (" + std::to_string(area->width) + "x" +
              std::to_string(area->height) + ")";
        return std::nullopt;
    }
    // With the monitor's left at -1920, a region left of 100 becomes -1820.
    return ScreenRect{area->left + r.left, area->top + r.top, r.width, r.height};
}

std::optional<ScreenRect> CurrentRect(const WindowsScreenChoice& choice) {
    std::string why;
    return CurrentRect(choice, why);
}

std::optional<std::uint32_t> WindowsWindowOwner(std::uint32_t window) {
    std::uint32_t pid = 0;
    if (!platform::GetWindowProcessId(window, &pid)) return std::nullopt;
    return pid;
}

std::unique_ptr<ICaptureBackend> OpenWindowsScreen(const WindowsScreenChoice& choice,
                                                   std::string& error) {
    std::string why = "turned off";
    if (choice.allowDxgi) {
        why.clear();
        if (auto dxgi = CDxgiScreen::Open(choice, why)) {
            Log("Initialize() captures through DXGI desktop duplication");
            return dxgi;
        }
    }
    // `error` gets only GDI's reason; DXGI's stays in `why` for the log line.
    auto gdi = CGdiScreen::Open(choice, error);
    if (gdi) Log("Initialize() captures through GDI (DXGI desktop duplication: " + why + ")");
    return gdi;
}

}  // namespace vantrel::quimbro
