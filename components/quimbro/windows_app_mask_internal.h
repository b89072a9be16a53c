#pragma once
#include <cstdint>
#include <vector>

#include "components/quimbro/capture_backend_internal.h"

// The application-share mask of the Windows screen backends: which parts of
// the screen belong to the shared processes' windows, and a picture with
// everything else painted over.
namespace vantrel::quimbro {

// What the rest of an application share's picture shows (BGRX).
constexpr std::uint32_t kWindowsMaskColour = 0x00303030;

// One visible top-level window, in virtual-screen coordinates.
struct WindowsShareLayer {
    int left = 0, top = 0, width = 0, height = 0;
    bool shared = false;
};

// The visible, not minimised top-level windows from EnumWindows, bottom to
// top. A window is shared when its owner (platform::GetWindowProcessId, the
// lookup IsInShare uses) is one of `processes`, or when a window it belongs
// to (GW_OWNER, up the chain: dialogs, pop-up menus, tool windows) is.
std::vector<WindowsShareLayer> QueryWindowsShareLayers(const std::vector<std::uint32_t>& processes);

// Writes into `target` (width x height BGRX, `targetStride`) the flat colour,
// with the parts of the shared layers that no unshared layer above covers
// copied from `source` (the same size). The picture's top-left is the virtual
// screen's (originX, originY).
void ApplyWindowsShareMask(const std::vector<WindowsShareLayer>& layers, int originX, int originY,
                           const std::uint8_t* source, int sourceStride, std::uint8_t* target,
                           int targetStride, int width, int height);

// What a backend keeps for the mask: the share's choice (from
// SetApplicationShare) and the masked picture. Belongs to the backend's Grab
// thread.
class WindowsShareMask {
public:
    void Set(const ApplicationShare& share) { m_Share = share; }
    bool Active() const { return !m_Share.wholeDesktop; }
    // With an application share: points `image` at a masked copy of it (the
    // window layout is read anew each time, so the copy is never reported
    // unchanged). Otherwise leaves it as it is. The picture's top-left is the
    // virtual screen's (originX, originY).
    void Apply(CapturedImage& image, int originX, int originY);

private:
    ApplicationShare m_Share;
    std::vector<std::uint8_t> m_Masked;
};

}  // namespace vantrel::quimbro
