/*
 * Turns a grabbed screen into the picture of an application share. QueryShareLayers asks the X
 * server for the window stack and returns it as a list from bottom to top; the other public
 * functions only compute on such lists. ApplyShareMask paints in list order, LayoutChanges
 * compares two lists, and SharedParts narrows a rectangle to where source pixels can matter.
 * Layers are in root coordinates, which ApplyShareMask converts to picture coordinates. Nothing is
 * remembered between calls, so the caller keeps the lists it wants compared.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include "capture/x11_app_mask_internal.h"
#include "capture/x11_common_internal.h"
#include "platform/window_owner_x11.h"

namespace vantrel::quimbro::x11 {
namespace {

// What the sharing decision needs about one viewable window. A transientFor of 0 means no usable
// property was found, and an empty owner lets the window be shared through its relation to
// another.
struct Candidate {
    xcb_window_t window;
    RecorderRect rect;
    bool overrideRedirect;
    xcb_window_t transientFor;
    std::optional<std::uint32_t> owner;
    bool shared = false;
};

// The owner of a top-level window, or of the client window a window manager
// put inside it (its frame itself usually has none).
std::optional<std::uint32_t> TopLevelOwner(xcb_connection_t* c, xcb_atom_t pidAtom,
                                           xcb_window_t window) {
    std::optional<std::uint32_t> owner = platform::QueryWindowOwner(c, pidAtom, window);
    if (owner) return owner;
    auto tree = Wait(xcb_query_tree_reply, c, xcb_query_tree(c, window));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        owner = platform::QueryWindowOwner(c, pidAtom, children[i]);
        if (owner) return owner;
    }
    return std::nullopt;
}

bool SameRect(const RecorderRect& a, const RecorderRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The common part of `a` and `b`; width 0 when they do not meet.
RecorderRect Intersect(const RecorderRect& a, const RecorderRect& b) {
    // Clip works on an area starting at 0,0, so `a` is first moved into `b`'s coordinates and the
    // result moved back. With a = {250,100,200,200} and b = {50,50,300,200}, the shifted
    // {200,50,200,200} is cut to {200,50,100,150} and returned as {250,100,100,150}.
    const RecorderRect r = Clip({a.x - b.x, a.y - b.y, a.width, a.height}, b.width, b.height);
    if (r.width == 0) return r;
    return {r.x + b.x, r.y + b.y, r.width, r.height};
}

}  // namespace

std::vector<ShareLayer> QueryShareLayers(xcb_connection_t* c, xcb_window_t root, xcb_atom_t pidAtom,
                                         const std::vector<std::uint32_t>& processes,
                                         bool watchProperties) {
    std::vector<ShareLayer> layers;
    auto tree = Wait(xcb_query_tree_reply, c, xcb_query_tree(c, root));
    // An empty list makes ApplyShareMask paint its whole area flat, so a failed query shows
    // nothing of the screen.
    if (!tree) return layers;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());

    // All questions about all windows go out at once.
    struct Pending {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t transient;
    };
    std::vector<Pending> pending(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (watchProperties) {
            // Before the properties are read: a change after the reading
            // comes as an event.
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(c, children[i], XCB_CW_EVENT_MASK, &mask);
        }
        pending[i] = {
            xcb_get_window_attributes(c, children[i]), xcb_get_geometry(c, children[i]),
            xcb_get_property(c, 0, children[i], XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1)};
    }
    std::vector<Candidate> candidates;
    for (int i = 0; i < count; ++i) {
        // All three replies are collected before any test, so a skipped window leaves no reply
        // waiting on the connection.
        auto attributes = Wait(xcb_get_window_attributes_reply, c, pending[i].attributes);
        auto geometry = Wait(xcb_get_geometry_reply, c, pending[i].geometry);
        auto transient = Wait(xcb_get_property_reply, c, pending[i].transient);
        // A window may be destroyed after the tree was read, which leaves replies missing.
        // Input-only windows have no pixels and so must not count as covering anything.
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
            continue;
        }
        // X reports the size without the border but the position of the border's outer corner:
        // width 100 with border 2 occupies 104 pixels from x.
        Candidate w{children[i],
                    {geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                     geometry->height + 2 * geometry->border_width},
                    attributes->override_redirect != 0,
                    0,
                    std::nullopt};
        if (transient && transient->type == XCB_ATOM_WINDOW && transient->format == 32 &&
            xcb_get_property_value_length(transient.get()) >= 4) {
            std::memcpy(&w.transientFor, xcb_get_property_value(transient.get()), 4);
        }
        candidates.push_back(w);
    }

    const xcb_setup_t* setup = xcb_get_setup(c);
    // Every client's resource ids share the bits outside this mask.
    const std::uint32_t clientBits = ~setup->resource_id_mask;
    // With a resource_id_mask of 0x1fffff, windows 0x400003 and 0x400010 both reduce to 0x400000
    // and so count as one client's.
    std::vector<std::uint32_t> sharedClients;
    std::vector<xcb_window_t> sharedWindows;
    for (Candidate& w : candidates) {
        w.owner = TopLevelOwner(c, pidAtom, w.window);
        if (w.owner && std::find(processes.begin(), processes.end(), *w.owner) != processes.end()) {
            w.shared = true;
            sharedClients.push_back(w.window & clientBits);
            sharedWindows.push_back(w.window);
        }
    }
    // Dialogs and menus follow the windows they belong to; a chain of them
    // (a menu of a dialog) settles within a few passes.
    for (int pass = 0; pass < 4; ++pass) {
        // A window shared earlier in a pass already counts for those after it, so only links
        // running down the stack need another pass.
        bool more = false;
        for (Candidate& w : candidates) {
            if (w.shared || w.owner) continue;  // another program's window stays hidden
            // The same client alone is not enough: an ordinary window without an owner stays
            // hidden unless it is a dialog of a shared one.
            const bool menu =
                w.overrideRedirect && std::find(sharedClients.begin(), sharedClients.end(),
                                                w.window & clientBits) != sharedClients.end();
            const bool dialog =
                w.transientFor != 0 && std::find(sharedWindows.begin(), sharedWindows.end(),
                                                 w.transientFor) != sharedWindows.end();
            if (menu || dialog) {
                w.shared = more = true;
                sharedClients.push_back(w.window & clientBits);
                sharedWindows.push_back(w.window);
            }
        }
        if (!more) break;
    }
    layers.reserve(candidates.size());
    // Hidden windows stay in the list, because they must cover the shared ones below them.
    for (const Candidate& w : candidates) layers.push_back({w.rect, w.shared, w.window});
    return layers;
}

void ApplyShareMask(const std::vector<ShareLayer>& layers, int originX, int originY,
                    const std::uint8_t* source, int sourceStride, std::uint8_t* target,
                    int targetStride, int width, int height, const RecorderRect& area) {
    const RecorderRect bounds = Clip(area, width, height);
    if (bounds.width == 0) return;
    auto fill = [&](const RecorderRect& r) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            // The stride counts bytes, so the row is found before the cast; r.x then steps in
            // whole 32-bit pixels.
            auto* row = reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(y) *
                                                                      targetStride) +
                        r.x;
            std::fill(row, row + r.width, kMaskColour);
        }
    };
    // The desktop belongs to no layer, so without this fill the target would keep old pixels
    // there.
    fill(bounds);
    // Bottom to top: a window above paints over the ones below.
    for (const ShareLayer& layer : layers) {
        // With originX 640, a layer at root x 700 starts at picture x 60.
        const RecorderRect r = Intersect(
            {layer.rect.x - originX, layer.rect.y - originY, layer.rect.width, layer.rect.height},
            bounds);
        if (r.width == 0) continue;
        // Where a hidden window overlaps a shared one, the source holds the hidden window's
        // pixels. Its fill therefore has to come after the copy for the window below, which the
        // list order ensures.
        if (!layer.shared) {
            fill(r);
            continue;
        }
        for (int y = r.y; y < r.y + r.height; ++y) {
            std::memcpy(target + static_cast<std::size_t>(y) * targetStride + 4 * r.x,
                        source + static_cast<std::size_t>(y) * sourceStride + 4 * r.x,
                        4 * static_cast<std::size_t>(r.width));
        }
    }
}

std::vector<RecorderRect> LayoutChanges(const std::vector<ShareLayer>& before,
                                        const std::vector<ShareLayer>& after) {
    std::vector<RecorderRect> changes;
    auto add = [&](const RecorderRect& r) {
        if (r.width > 0 && r.height > 0) changes.push_back(r);
    };
    // The same windows in the same order up to `common`.
    std::size_t common = 0;
    // Only ids are compared, so a moved or resized window stays in the common part. For windows
    // 1,2,3 becoming 1,3,2, `common` ends at 1, and both rectangles of 2 and 3 are reported.
    while (common < before.size() && common < after.size() &&
           before[common].window == after[common].window) {
        ++common;
    }
    for (std::size_t i = 0; i < common; ++i) {
        const ShareLayer& a = before[i];
        const ShareLayer& b = after[i];
        // Both rectangles are needed: the old one uncovers what lay below, the new one covers it.
        // Results may overlap or repeat.
        if (a.shared == b.shared && SameRect(a.rect, b.rect)) continue;
        add(a.rect);
        add(b.rect);
    }
    // From the first difference in the order up, any pixel of these windows
    // may now show another one.
    for (std::size_t i = common; i < before.size(); ++i) add(before[i].rect);
    for (std::size_t i = common; i < after.size(); ++i) add(after[i].rect);
    return changes;
}

void SharedParts(const std::vector<ShareLayer>& layers, const RecorderRect& rect,
                 std::vector<RecorderRect>& out) {
    for (const ShareLayer& layer : layers) {
        if (!layer.shared) continue;
        // Stacking is ignored here, so a part under a hidden window is still appended, and parts
        // of overlapping shared layers overlap too.
        const RecorderRect r = Intersect(layer.rect, rect);
        if (r.width > 0) out.push_back(r);
    }
}

}  // namespace vantrel::quimbro::x11
