#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "contracts/IRecorderVideoSource.h"

// The application-share mask of the X11 backends: which parts of the screen
// belong to the shared programs' windows, and a picture with everything else
// painted over.
namespace vantrel::quimbro::x11 {

// What the rest of an application share's picture shows (BGRX).
constexpr std::uint32_t kMaskColour = 0x00303030;

// One viewable top-level window, in root coordinates including its border.
struct ShareLayer {
    RecorderRect rect;
    bool shared;
};

// The root's viewable top-level windows, bottom to top, each marked shared
// when its owner (platform::QueryWindowOwner, also of the client window inside
// a window manager's frame) is one of `processes`, or when it is a dialog
// (WM_TRANSIENT_FOR) of a shared window or an override-redirect window (a
// pop-up menu) made by the same X client as a shared window. Costs a few round
// trips per window.
std::vector<ShareLayer> QueryShareLayers(xcb_connection_t* connection, xcb_window_t root,
                                         xcb_atom_t pidAtom,
                                         const std::vector<std::uint32_t>& processes);

// Writes into `target` (width x height BGRX, `targetStride`) the flat colour,
// with the parts of the shared layers that no unshared layer covers copied
// from `source` (the same size). The picture's top-left is the root's
// (originX, originY).
void ApplyShareMask(const std::vector<ShareLayer>& layers, int originX, int originY,
                    const std::uint8_t* source, int sourceStride, std::uint8_t* target,
                    int targetStride, int width, int height);

}  // namespace vantrel::quimbro::x11
