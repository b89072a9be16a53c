#pragma once
#include <cstdint>
#include <vector>

#include "capture/capture_backend_internal.h"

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
    bool operator==(const WindowsShareLayer&) const = default;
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

// As ApplyWindowsShareMask, for several layouts of the same moment: a pixel
// is copied only where every layout shows a shared window uncovered. `scratch`
// is working memory. At least one layout.
void ApplyWindowsShareMasks(const std::vector<const std::vector<WindowsShareLayer>*>& layouts,
                            int originX, int originY, const std::uint8_t* source, int sourceStride,
                            std::uint8_t* target, int targetStride, int width, int height,
                            std::vector<std::uint8_t>& scratch);

// What a backend keeps for the mask: the share's choice (from
// SetApplicationShare), the window layouts around the grab, and the masked
// picture. Belongs to the backend's Grab thread.
//
// The screen's pixels and the window order are read at different moments, and
// a screen is drawn after its windows were restacked: a window raised over an
// unshared one still shows the unshared one's pixels for a moment. So a pixel
// shows only where the layout read before the grab, the one read after it and
// the one of the previous picture all have a shared window uncovered; a window
// raised into view shows from the second picture after.
class CWindowsShareMask {
public:
    void Set(const ApplicationShare& share) {
        m_Share = share;
        m_bHavePrevious = false;
    }
    bool Active() const { return !m_Share.wholeDesktop; }
    // Reads the layout before the screen is; called just before the grab.
    void BeforeGrab();
    // With an application share: points `image` at a masked copy of it (the
    // window layout is read anew each time, so the copy is never reported
    // unchanged). Otherwise leaves it as it is. The picture's top-left is the
    // virtual screen's (originX, originY).
    void Apply(CapturedImage& image, int originX, int originY);

private:
    ApplicationShare m_Share;
    std::vector<WindowsShareLayer> m_Before;    // read by BeforeGrab
    std::vector<WindowsShareLayer> m_Previous;  // the layout after the last grab
    bool m_bHaveBefore = false;
    bool m_bHavePrevious = false;
    std::vector<std::uint8_t> m_Masked;
    std::vector<std::uint8_t> m_Scratch;
};

}  // namespace vantrel::quimbro
