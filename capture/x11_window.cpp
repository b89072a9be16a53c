/*
 * Captures one X11 window through the pixmap that XComposite keeps for it, so windows covering it
 * on screen do not show in the picture. Open checks the window and the extensions, then subscribes
 * to structure and damage events. Grab turns those events into state flags and a damage list,
 * names the pixmap anew if it went stale, fetches the changed rows into a shared segment or the
 * whole picture through GetImage, and blends in the pointer. The pixels and the change list stay
 * owned by CX11Window and can be overwritten by its next Grab. QueryX11Windows lists the windows
 * to choose from.
 */
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capture/x11_replies_internal.h"
#include "capture/x11_window_internal.h"
#include "contracts/picture_format.h"
#include "platform/window_owner_x11.h"
#include "runtime/log_line_internal.h"

namespace vantrel::quimbro {
namespace {

using x11::Own;
using x11::ReplyPtr;
using x11::Wait;

void Log(const std::string& text) {
    CRtLogLine(kRtLogLevelEvent) << "X11Window::" << text.c_str();
}

std::string Hex(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

// The 0 lets the server create an atom that does not exist yet, so XCB_ATOM_NONE here means that
// the request itself failed.
xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
    auto reply = Wait(xcb_intern_atom_reply, c,
                      xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Tries _NET_WM_NAME first and falls back to WM_NAME. The limit of 256 counts 32-bit units, so a
// title is cut after 1024 bytes. A property of another type comes back without a value, which the
// length check skips.
std::string Title(xcb_connection_t* c, xcb_window_t window, xcb_atom_t netName, xcb_atom_t utf8) {
    for (auto [property, type] : {std::pair{netName, utf8}, {XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
        if (property == XCB_ATOM_NONE) continue;
        auto reply =
            Wait(xcb_get_property_reply, c, xcb_get_property(c, 0, window, property, type, 0, 256));
        if (reply && reply->format == 8 && xcb_get_property_value_length(reply.get()) > 0) {
            return std::string(
                static_cast<const char*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
        }
    }
    return {};
}

}  // namespace

// Lists the viewable windows below the root, from the bottom of the stack to the top as the server
// reports them. A window can disappear between two requests; the missing reply then skips that
// window instead of ending the list. An empty result can also mean that the tree query failed.
std::vector<X11WindowEntry> QueryX11Windows(xcb_connection_t* c, xcb_window_t root) {
    std::vector<X11WindowEntry> windows;
    const xcb_atom_t pid = platform::InternWindowPidAtom(c);
    const xcb_atom_t netName = Intern(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = Intern(c, "UTF8_STRING");
    const xcb_atom_t wmState = Intern(c, "WM_STATE");
    auto tree = Wait(xcb_query_tree_reply, c, xcb_query_tree(c, root));
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        xcb_window_t window = children[i];
        auto attributes =
            Wait(xcb_get_window_attributes_reply, c, xcb_get_window_attributes(c, window));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
            continue;
        }
        // A window manager's frame: list the client inside (the one with WM_STATE).
        auto state = Wait(xcb_get_property_reply, c,
                          xcb_get_property(c, 0, window, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
        // The property's type alone tells whether WM_STATE is set. A frame 0x400001 without it
        // whose child 0x600003 has it is listed as 0x600003, with the child's title and size. If
        // no direct child has it, the outer window itself is listed.
        if (wmState != XCB_ATOM_NONE && (!state || state->type == XCB_ATOM_NONE)) {
            auto inner = Wait(xcb_query_tree_reply, c, xcb_query_tree(c, window));
            if (inner) {
                const xcb_window_t* kids = xcb_query_tree_children(inner.get());
                for (int k = 0; k < xcb_query_tree_children_length(inner.get()); ++k) {
                    auto s = Wait(
                        xcb_get_property_reply, c,
                        xcb_get_property(c, 0, kids[k], wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
                    if (s && s->type != XCB_ATOM_NONE) {
                        window = kids[k];
                        break;
                    }
                }
            }
        }
        auto geometry = Wait(xcb_get_geometry_reply, c, xcb_get_geometry(c, window));
        if (!geometry) continue;
        windows.push_back({window, platform::QueryWindowOwner(c, pid, window),
                           Title(c, window, netName, utf8), geometry->width, geometry->height});
    }
    return windows;
}

std::unique_ptr<CX11Window> CX11Window::Open(const X11WindowOptions& options, std::string& error) {
    const xcb_screen_t* screen = nullptr;
    xcb_connection_t* c = x11::ConnectToScreen(options.display, &screen, error);
    if (c == nullptr) return nullptr;
    std::unique_ptr<CX11Window> self(new CX11Window);
    // Handed over at once, so that the destructor closes the connection on the early returns
    // below.
    self->m_pConnection = c;
    const xcb_setup_t* setup = xcb_get_setup(c);
    self->m_hRoot = screen->root;
    const xcb_window_t window = options.window;
    self->m_hWindow = window;
    const std::string name = "window " + Hex(window);

    auto attributes =
        Wait(xcb_get_window_attributes_reply, c, xcb_get_window_attributes(c, window));
    auto geometry = Wait(xcb_get_geometry_reply, c, xcb_get_geometry(c, window));
    if (!attributes || !geometry) {
        error = name + " does not exist";
        return nullptr;
    }
    if (geometry->root != self->m_hRoot) {
        error = name + " is on another screen";
        return nullptr;
    }
    auto tree = Wait(xcb_query_tree_reply, c, xcb_query_tree(c, window));
    // Two shapes pass: a window directly on the root, and a window in a frame on the root where no
    // owner is found for the frame. A parent with an owner is taken for an application's window,
    // and the window inside it is refused as a part of it.
    bool topLevel = tree && tree->parent == self->m_hRoot;
    if (tree && !topLevel && tree->parent != XCB_NONE) {
        // A client window inside a window manager's frame counts as top-level.
        auto frame = Wait(xcb_query_tree_reply, c, xcb_query_tree(c, tree->parent));
        topLevel = frame && frame->parent == self->m_hRoot &&
                   platform::QueryWindowOwner(c, platform::InternWindowPidAtom(c), tree->parent) ==
                       std::nullopt;
    }
    if (window == self->m_hRoot || !topLevel) {
        error = name + " is not a top-level window";
        return nullptr;
    }
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY ||
        !x11::IsBgrxDepth(setup, geometry->depth)) {
        error = name + " has no picture in a supported format";
        return nullptr;
    }

    // The four queries go out before the first answer is waited for, which saves round trips. The
    // replies belong to the connection and must not be freed.
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    ReplyPtr<xcb_composite_query_version_reply_t> compositeVersion(nullptr, &std::free);
    if (composite != nullptr && composite->present)
        compositeVersion =
            Wait(xcb_composite_query_version_reply, c, xcb_composite_query_version(c, 0, 4));
    // NamePixmap depends on a request that came with version 0.2: 0.1 is refused, 0.4 and 1.0
    // pass.
    if (!compositeVersion ||
        (compositeVersion->major_version == 0 && compositeVersion->minor_version < 2)) {
        error = "XComposite 0.2 is not available, " + name + " cannot be captured";
        return nullptr;
    }
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage == nullptr || !damage->present ||
        !Wait(xcb_damage_query_version_reply, c, xcb_damage_query_version(c, 1, 1))) {
        error = "XDamage is not available, " + name + " cannot be captured";
        return nullptr;
    }
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    // Shared memory and the pointer are optional: without them Open still succeeds, and Grab uses
    // GetImage or leaves the pointer out.
    self->m_bShmAllowed = options.allowShm && shm != nullptr && shm->present &&
                          Wait(xcb_shm_query_version_reply, c, xcb_shm_query_version(c)) != nullptr;
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (options.pointer && xfixes != nullptr && xfixes->present) {
        auto version = Wait(xcb_xfixes_query_version_reply, c, xcb_xfixes_query_version(c, 4, 0));
        self->m_bCursor = version != nullptr;
    }
    self->m_hPidAtom = platform::InternWindowPidAtom(c);

    // Our own event mask on the window; other clients' masks are not touched.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
    // The server refuses to name the pixmap of a window that is not redirected. Automatic
    // redirection leaves the painting on the screen to the server, so the window stays visible to
    // the user.
    xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    self->m_nDamageEvent = damage->first_event;
    self->m_hDamage = xcb_generate_id(c);
    // At this level an event is sent for area that is not yet in the damage region, so Grab has to
    // empty the region, or repeated drawing in one place would go unreported.
    xcb_damage_create(c, self->m_hDamage, window, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    self->m_bMapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    self->m_nBorder = geometry->border_width;
    // The pixmap includes the border on both sides: 200 wide with a border of 2 gives 204.
    self->m_nWidth = geometry->width + 2 * geometry->border_width;
    self->m_nHeight = geometry->height + 2 * geometry->border_width;
    xcb_flush(c);
    if (xcb_connection_has_error(c)) {
        error = "the display connection failed";
        return nullptr;
    }
    return self;
}

CX11Window::~CX11Window() {
    if (m_pConnection == nullptr) return;
    // Released while the connection it was allocated on is still open.
    m_Segment.Release();
    xcb_disconnect(m_pConnection);  // the server drops the redirection, damage and pixmap
}

std::string CX11Window::Name() const {
    return "window " + Hex(m_hWindow);
}

// Applies the queued events without waiting for new ones. Errors of unchecked requests arrive in
// the same queue with type 0, match no branch and are freed.
void CX11Window::ReadEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_pConnection)) {
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == m_nDamageEvent + XCB_DAMAGE_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
            // Drawn before the last picture was asked for: already in it.
            if (notify->drawable == m_hWindow &&
                static_cast<std::int32_t>(event->full_sequence - m_nPictureSequence) >= 0) {
                // Damage counts from inside the border, the pixmap from the outer corner: with a
                // border of 2, (0, 0) becomes (2, 2).
                m_Damage.push_back({notify->area.x + m_nBorder, notify->area.y + m_nBorder,
                                    notify->area.width, notify->area.height});
                // Bounds the list while no grab empties it: the 257th rectangle replaces them all
                // with one for the full picture.
                if (m_Damage.size() > 256) m_Damage.assign(1, {0, 0, m_nWidth, m_nHeight});
            }
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            if (e->window == m_hWindow) {
                const int w = e->width + 2 * e->border_width, h = e->height + 2 * e->border_width;
                // A new size brings a new pixmap, while the named one keeps the old content. A
                // pure move changes none of the three values, so the pixmap stays in use. Mapping
                // the window again also brings a new one.
                if (w != m_nWidth || h != m_nHeight || e->border_width != m_nBorder)
                    m_bPixmapDirty = true;
                m_nWidth = w;
                m_nHeight = h;
                m_nBorder = e->border_width;
            }
        } else if (type == XCB_UNMAP_NOTIFY &&
                   reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == m_hWindow) {
            m_bMapped = false;
        } else if (type == XCB_MAP_NOTIFY &&
                   reinterpret_cast<const xcb_map_notify_event_t*>(event)->window == m_hWindow) {
            m_bMapped = true;
            m_bPixmapDirty = true;
        } else if (type == XCB_DESTROY_NOTIFY &&
                   reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window ==
                       m_hWindow) {
            m_bGone = true;
        }
        std::free(event);
    }
}

// Names the window's current pixmap and takes the size from it, since the window may have been
// resized after the last event read. The old buffers are released, so pixels from earlier grabs
// become invalid and the next fetch is a whole one. On failure either m_hPixmap is 0 or the dirty
// flag is set, and both make Grab try again.
bool CX11Window::NamePixmap() {
    xcb_connection_t* c = m_pConnection;
    if (m_hPixmap != 0) xcb_free_pixmap(c, m_hPixmap);
    m_hPixmap = xcb_generate_id(c);
    auto failed = Own(
        xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, m_hWindow, m_hPixmap)));
    ReplyPtr<xcb_get_geometry_reply_t> geometry(nullptr, &std::free);
    if (!failed) geometry = Wait(xcb_get_geometry_reply, c, xcb_get_geometry(c, m_hPixmap));
    if (!geometry) {
        m_hPixmap = 0;
        return false;
    }
    m_bHavePicture = false;
    m_Segment.Release();
    m_pReply.reset();
    // A pixmap of no usable size leaves no size behind, and the next grab
    // names the pixmap again.
    const std::int32_t stride = x11::BgrxStride(geometry->width, geometry->height);
    if (stride < 0) {
        m_nWidth = m_nHeight = m_nStride = 0;
        m_bPixmapDirty = true;
        return false;
    }
    m_nWidth = geometry->width;
    m_nHeight = geometry->height;
    m_nStride = stride;
    m_bPixmapDirty = false;
    // A failed allocation turns shared memory off for the rest of this object's life, and later
    // grabs go through GetImage.
    if (m_bShmAllowed && !m_Segment.Allocate(c, static_cast<std::size_t>(m_nStride) * m_nHeight)) {
        m_bShmAllowed = false;
    }
    return true;
}

// False with image.absent set means that the window has no picture to give; false without it means
// that the connection has failed.
bool CX11Window::Grab(std::uint32_t, CapturedImage& image) {
    xcb_connection_t* c = m_pConnection;
    image = CapturedImage{};
    if (xcb_connection_has_error(c)) return false;
    ReadEvents();
    if (m_bGone || !m_bMapped) {
        if (!m_bLogged)
            Log(Name() + (m_bGone ? " was closed, no more pictures"
                                  : " is not shown, no pictures until it is again"));
        m_bLogged = true;
        image.absent = true;
        m_bHavePicture = false;
        return false;
    }
    if (m_bPixmapDirty || m_hPixmap == 0) {
        if (!NamePixmap()) {
            // Unmapped or destroyed in the meantime: the events will say which.
            image.absent = true;
            return false;
        }
    }
    m_bLogged = false;

    // Where the window is on the root, and the pointer, in one round trip.
    ReplyPtr<xcb_xfixes_get_cursor_image_reply_t> pointer(nullptr, &std::free);
    RecorderRect cursorRect{0, 0, 0, 0};
    int originX = 0, originY = 0;  // the pixmap's top-left on the root
    if (m_bCursor) {
        const auto place = xcb_translate_coordinates(c, m_hWindow, m_hRoot, 0, 0);
        const auto cursor = xcb_xfixes_get_cursor_image(c);
        auto origin = Wait(xcb_translate_coordinates_reply, c, place);
        pointer = Wait(xcb_xfixes_get_cursor_image_reply, c, cursor);
        if (origin && pointer) {
            // The translation gives the corner inside the border, and the pixmap starts one border
            // further out: 102 with a border of 2 gives 100.
            originX = origin->dst_x - m_nBorder;
            originY = origin->dst_y - m_nBorder;
            cursorRect = x11::CursorRect(
                *pointer, {nullptr, m_nWidth, m_nHeight, m_nStride, originX, originY});
        }
        // More events may have arrived with the replies. If the window changed meanwhile, the grab
        // starts over, since the size and cursor rectangle above may no longer fit.
        ReadEvents();
        if (m_bGone || !m_bMapped || m_bPixmapDirty) return Grab(0, image);
    }
    // The serial catches a pointer that changes its shape in place at the same size.
    const bool cursorMoved =
        !(cursorRect.x == m_LastCursor.x && cursorRect.y == m_LastCursor.y &&
          cursorRect.width == m_LastCursor.width && cursorRect.height == m_LastCursor.height) ||
        (pointer && pointer->cursor_serial != m_nLastCursorSerial);

    std::vector<std::pair<int, int>> spans;
    m_Changed.clear();
    // The segment keeps the last picture, so fetching the changed rows brings it up to date. A
    // GetImage reply is a new buffer and has to be whole.
    const bool partial = m_bHavePicture && m_Segment.Id() != 0;
    if (partial) {
        for (const RecorderRect& d : m_Damage) {
            const RecorderRect r = x11::Clip(d, m_nWidth, m_nHeight);
            if (r.width > 0) m_Changed.push_back(r);
        }
        if (cursorMoved) {
            // The pointer was blended into the kept pixels, so its old place must be fetched again
            // to remove it.
            if (m_LastCursor.width > 0) m_Changed.push_back(m_LastCursor);
            if (cursorRect.width > 0) m_Changed.push_back(cursorRect);
        }
        m_Damage.clear();
        if (m_Changed.empty()) {
            image =
                CapturedImage{m_pPixels, m_nWidth, m_nHeight, m_nStride, true, &x11::kNoChange, 0};
            return true;
        }
        spans = x11::RowSpans(m_Changed);
    } else {
        spans.emplace_back(0, m_nHeight);
        m_Damage.clear();
    }
    // Done before the image requests: emptying the region after them could swallow drawing that
    // the picture had missed.
    xcb_damage_subtract(c, m_hDamage, XCB_NONE, XCB_NONE);
    ++m_nImageRequests;
    const auto w = static_cast<std::uint16_t>(m_nWidth);
    if (m_Segment.Id() != 0) {
        std::vector<xcb_shm_get_image_cookie_t> cookies;
        m_nPictureSequence = xcb_get_input_focus(c).sequence;  // a marker: earlier is in
        // Rows land where they belong in the full picture: top 60 with a stride of 2560 is offset
        // 153600. Full rows are requested because the server packs what it writes, and a narrower
        // rectangle would not match the stride.
        for (const auto& [top, bottom] : spans) {
            cookies.push_back(xcb_shm_get_image(
                c, m_hPixmap, 0, static_cast<std::int16_t>(top), w,
                static_cast<std::uint16_t>(bottom - top), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                m_Segment.Id(),
                static_cast<std::uint32_t>(top) * static_cast<std::uint32_t>(m_nStride)));
        }
        bool failed = false;
        // Each reply is waited for even after a failure, as the server may write to the segment
        // until then.
        for (auto& cookie : cookies) failed |= !Wait(xcb_shm_get_image_reply, c, cookie);
        if (failed) {
            // The segment may be half new, so the next grab names the pixmap again and fetches
            // everything.
            m_bPixmapDirty = true;
            m_bHavePicture = false;
            image.absent = true;
            return false;
        }
        m_pPixels = m_Segment.Data();
    } else {
        const auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_hPixmap, 0, 0, w,
                                          static_cast<std::uint16_t>(m_nHeight), ~0u);
        m_nPictureSequence = cookie.sequence;
        auto reply = Wait(xcb_get_image_reply, c, cookie);
        if (!reply || !x11::ImageReplyHolds(reply->length, x11::ReplyBytes(reply->length),
                                            m_nStride, m_nHeight)) {
            m_bPixmapDirty = true;
            image.absent = true;
            return false;
        }
        // The pixels lie inside the reply, so m_pReply takes it over and keeps them valid until it
        // is replaced or reset.
        m_pPixels = xcb_get_image_data(reply.get());
        m_pReply.reset(reply.release());
    }
    for (const auto& [top, bottom] : spans) {
        m_nRowsFetched += static_cast<std::uint64_t>(bottom - top);
        // The pixmap has no alpha worth keeping; what is delivered is BGRX.
        if (pointer && cursorRect.width > 0) {
            x11::BlendCursor(*pointer,
                             {m_pPixels, m_nWidth, m_nHeight, m_nStride, originX, originY}, top,
                             bottom);
        }
    }
    m_bHavePicture = true;
    m_LastCursor = cursorRect;
    if (pointer) m_nLastCursorSerial = pointer->cursor_serial;
    if (partial)
        image = CapturedImage{m_pPixels,
                              m_nWidth,
                              m_nHeight,
                              m_nStride,
                              false,
                              m_Changed.data(),
                              static_cast<std::uint32_t>(m_Changed.size())};
    else
        image = CapturedImage{m_pPixels, m_nWidth, m_nHeight, m_nStride};
    return true;
}

// Takes the id of an arbitrary window, not just the captured one, and asks over this object's
// connection.
std::optional<std::uint32_t> CX11Window::WindowOwner(std::uint32_t window) {
    return platform::QueryWindowOwner(m_pConnection, m_hPidAtom, window);
}

}  // namespace vantrel::quimbro
