#include <windows.h>

#include "platform/window_owner.h"

namespace vantrel::platform {

bool GetWindowProcessId(std::uintptr_t window, std::uint32_t* processId) {
    if (window == 0) return false;
    HWND handle = reinterpret_cast<HWND>(window);
    // A window whose creator cannot be told (none is known) answers for the
    // window it belongs to: its parent, else its owner, up to the top.
    for (int depth = 0; handle != nullptr && depth < 64; ++depth) {
        if (!::IsWindow(handle)) return false;
        DWORD pid = 0;
        if (::GetWindowThreadProcessId(handle, &pid) != 0 && pid != 0) {
            *processId = static_cast<std::uint32_t>(pid);
            return true;
        }
        HWND up = ::GetAncestor(handle, GA_PARENT);
        if (up == nullptr || up == ::GetDesktopWindow()) up = ::GetWindow(handle, GW_OWNER);
        handle = up;
    }
    return false;
}

bool GetWindowProcessIdOnDisplay(const char*, std::uintptr_t window, std::uint32_t* processId) {
    return GetWindowProcessId(window, processId);
}

}  // namespace vantrel::platform
