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
    xcb_window_t window = 0;
};

// The root's viewable top-level windows, bottom to top, each marked shared
// when its owner (platform::QueryWindowOwner, also of the client window inside
// a window manager's frame) is one of `processes`, or when it is a dialog
// (WM_TRANSIENT_FOR) of a shared window or an override-redirect window (a
// pop-up menu) made by the same X client as a shared window. Costs a few round
// trips per window. With `watchProperties`, the connection is told of later
// changes of the windows' properties (PropertyNotify), selected before they
// are read.
std::vector<ShareLayer> QueryShareLayers(xcb_connection_t* connection, xcb_window_t root,
                                         xcb_atom_t pidAtom,
                                         const std::vector<std::uint32_t>& processes,
                                         bool watchProperties);

// Writes into `target` (width x height BGRX, `targetStride`) the flat colour,
// with the parts of the shared layers that no unshared layer covers copied
// from `source` (the same size). The picture's top-left is the root's
// (originX, originY). Only `area` (picture coordinates, clipped to the
// picture) is written; the rest of `target` stays as it is.
void ApplyShareMask(const std::vector<ShareLayer>& layers, int originX, int originY,
                    const std::uint8_t* source, int sourceStride, std::uint8_t* target,
                    int targetStride, int width, int height, const RecorderRect& area);

// Where the masked picture may differ between the layouts `before` and
// `after` (root coordinates) for the same source pixels: the old and the new
// rectangle of every window that moved, changed size or became shared or
// hidden, and where the stacking order or the set of windows differs, the
// rectangles of every window from the lowest difference up. Outside the
// result every pixel shows the same window (or the flat colour) in both.
std::vector<RecorderRect> LayoutChanges(const std::vector<ShareLayer>& before,
                                        const std::vector<ShareLayer>& after);

// The parts of `rect` (root coordinates) that lie in a shared layer: outside
// them the masked picture is the flat colour whatever the source shows.
// Appends them to `out`.
void SharedParts(const std::vector<ShareLayer>& layers, const RecorderRect& rect,
                 std::vector<RecorderRect>& out);

}  // namespace vantrel::quimbro::x11
