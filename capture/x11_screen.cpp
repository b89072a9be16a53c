/*
 * Takes pictures of an X root window, or of one monitor or rectangle on it, fetching only changed
 * rows where it can. Open negotiates the extensions. Each grab runs through Take, which reads
 * events, follows the monitor and tries TakeChanges, then falls back to TakeWhole. TakeWhole sets
 * the size, the buffer and the sequence number that later damage is compared with, so TakeChanges
 * needs a completed one before it. QuietUntil tells how long no grab is needed. The methods share
 * one connection and its flags without a lock, so calls must not overlap.
 */
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "capture/x11_replies_internal.h"
#include "capture/x11_screen_internal.h"
#include "contracts/picture_format.h"
#include "platform/window_owner_x11.h"
#include "runtime/log_line_internal.h"
#include "util/h/RtLog.h"

namespace vantrel::quimbro {
namespace {

using x11::Own;
using x11::ReplyPtr;
using x11::Wait;

void Log(const std::string& text) {
    CRtLogLine(kRtLogLevelEvent) << "X11Screen::" << text.c_str();
}

// More damage rectangles than this since one grab are merged into one.
constexpr std::size_t kMaxDamageRects = 256;
// How often a followed monitor's rectangle is asked even without a RandR event.
constexpr auto kLayoutCheckInterval = std::chrono::seconds(1);

bool SameRect(const RecorderRect& a, const RecorderRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The smallest rectangle around all of `rects`: {10,10,20,20} and {50,0,10,10} give {10,0,50,30}.
// The edges are 64-bit so that x + width cannot overflow, and an empty list returns before the
// start values are used.
RecorderRect Bounds(const std::vector<RecorderRect>& rects) {
    std::int64_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const RecorderRect& r : rects) {
        x0 = std::min<std::int64_t>(x0, r.x);
        y0 = std::min<std::int64_t>(y0, r.y);
        x1 = std::max<std::int64_t>(x1, std::int64_t{r.x} + r.width);
        y1 = std::max<std::int64_t>(y1, std::int64_t{r.y} + r.height);
    }
    if (rects.empty()) return {0, 0, 0, 0};
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
            static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

std::string RegionText(const RecorderRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// At most four digits, so std::stoi cannot overflow on the text; "12345" is looked up as a name
// instead.
bool IsIndex(const std::string& text) {
    return !text.empty() && text.size() <= 4 &&
           std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

// Returns an empty list when RandR is absent, older than 1.5 or gives an unusable reply; callers
// cannot tell these cases from a screen without monitors.
std::vector<X11MonitorRect> QueryX11Monitors(xcb_connection_t* c, xcb_window_t root) {
    std::vector<X11MonitorRect> monitors;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr == nullptr || !randr->present) return monitors;
    auto version = Wait(xcb_randr_query_version_reply, c, xcb_randr_query_version(c, 1, 5));
    // GetMonitors came with RandR 1.5: 1.4 stops here, while 1.5 and a later major version go on.
    if (!version || (version->major_version == 1 && version->minor_version < 5)) return monitors;
    auto reply = Wait(xcb_randr_get_monitors_reply, c, xcb_randr_get_monitors(c, root, 1));
    std::vector<x11::MonitorEntry> entries;
    // A reply whose counts run past its end lists nothing.
    if (!reply || !x11::ParseMonitorsReply(reply.get(), x11::ReplyBytes(reply->length), entries))
        return monitors;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (const x11::MonitorEntry& e : entries) {
        monitors.push_back({"", e.x, e.y, e.width, e.height, e.primary});
        // All names are requested before the first is awaited, so they cost about one round trip
        // together instead of one per monitor.
        names.push_back(xcb_get_atom_name(c, e.name));
    }
    // names[i] belongs to monitors[i]. A name that cannot be read stays empty and the monitor
    // remains listed.
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto name = Wait(xcb_get_atom_name_reply, c, names[i]);
        if (name)
            x11::ParseAtomNameReply(name.get(), x11::ReplyBytes(name->length), monitors[i].name);
    }
    return monitors;
}

std::unique_ptr<CX11Screen> CX11Screen::Open(const char* display, bool allowShm,
                                             std::string& error) {
    X11ScreenOptions options;
    options.display = display;
    options.allowShm = allowShm;
    return Open(options, error);
}

std::unique_ptr<CX11Screen> CX11Screen::Open(const X11ScreenOptions& options, std::string& error) {
    const xcb_screen_t* root = nullptr;
    xcb_connection_t* c = x11::ConnectToScreen(options.display, &root, error);
    if (c == nullptr) return nullptr;
    std::unique_ptr<CX11Screen> screen(new CX11Screen);
    // From here on the screen owns the connection, so each early return below closes it through
    // the destructor.
    screen->m_pConnection = c;

    const xcb_setup_t* setup = xcb_get_setup(c);
    screen->m_hRoot = root->root;

    // 32-bit little-endian pixels with blue in the low byte: bytes B, G, R, X.
    bool formatOk = x11::IsBgrxDepth(setup, root->root_depth);
    if (formatOk) {
        // The depth alone does not fix the colour order. The root's visual has to be found among
        // the screen's visuals and must have red, green and blue at these masks.
        bool found = false;
        for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(root); d.rem > 0;
             xcb_depth_next(&d)) {
            for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0;
                 xcb_visualtype_next(&v)) {
                if (v.data->visual_id == root->root_visual) {
                    found = v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                            v.data->blue_mask == 0xFF;
                }
            }
        }
        formatOk = found;
    }
    if (!formatOk) {
        error = "unsupported root window format (needs 24 or 32 bit BGRX)";
        return nullptr;
    }

    // Sends the four queries without waiting, so the xcb_get_extension_data calls below share
    // about one round trip.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    const char kPid[] = "_NET_WM_PID";
    // The length leaves out the terminating zero. The reply is collected near the end of Open,
    // after the other questions.
    const xcb_intern_atom_cookie_t atom = xcb_intern_atom(c, 0, sizeof kPid - 1, kPid);

    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (options.allowShm && shm != nullptr && shm->present) {
        auto version = Wait(xcb_shm_query_version_reply, c, xcb_shm_query_version(c));
        // This shows only that the extension answers. Whether the server can attach memory of this
        // process turns out in Resize.
        screen->m_bShmAllowed = version != nullptr;
    }
    if (options.allowShm && !screen->m_bShmAllowed) Log("MIT-SHM not available, using GetImage");

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    bool haveXfixes = false;
    std::uint32_t xfixesMajor = 0;
    if (xfixes != nullptr && xfixes->present) {
        auto version =
            Wait(xcb_xfixes_query_version_reply, c,
                 xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION));
        if (version) xfixesMajor = version->major_version;
        // Version 1 suffices for reading the pointer's image; the change notifications need
        // version 2, which CPointerEvents::Select checks itself.
        haveXfixes = xfixesMajor >= 1;
    }
    screen->m_bCursor = haveXfixes && options.pointer;
    if (options.pointer && !haveXfixes) Log("XFixes not available, the pointer is not drawn");

    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    // Damage needs shared memory because TakeChanges updates the previous picture in place inside
    // the segment.
    if (options.allowDamage && screen->m_bShmAllowed && damage != nullptr && damage->present) {
        auto version = Wait(xcb_damage_query_version_reply, c, xcb_damage_query_version(c, 1, 1));
        if (version) {
            screen->m_nDamageEvent = damage->first_event;
            screen->m_hDamage = xcb_generate_id(c);
            // At this level the server reports just the area not yet in the damage object. The
            // object must therefore be emptied with each fetch, or drawing in the same place again
            // would bring no event.
            xcb_damage_create(c, screen->m_hDamage, root->root,
                              XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
            // A size change of the root comes as an event too: no question
            // per frame.
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, root->root, XCB_CW_EVENT_MASK, &mask);
            // The pointer's changes as events too (read with the damage).
            if (screen->m_bCursor)
                screen->m_bPointerEvents =
                    screen->m_PointerEvents.Select(c, root->root, xfixesMajor);
            screen->m_PointerCheck = std::chrono::milliseconds(options.pointerCheckMs);
        }
    }

    if (options.region.width != 0) {
        // A region is accepted only without a monitor name and only if it fits entirely: on a
        // 640x480 screen {340,230,300,250} passes, while x = 341 is refused. It is not clipped.
        const RecorderRect& r = options.region;
        if (!options.monitor.empty() || r.width < 0 || r.height <= 0 || r.x < 0 || r.y < 0 ||
            std::int64_t{r.x} + r.width > root->width_in_pixels ||
            std::int64_t{r.y} + r.height > root->height_in_pixels) {
            error = "the region " + RegionText(r) + " does not lie inside the screen (" +
                    std::to_string(root->width_in_pixels) + "x" +
                    std::to_string(root->height_in_pixels) + ")";
            return nullptr;
        }
        screen->m_Region = r;
    }

    if (!options.monitor.empty()) {
        const std::vector<X11MonitorRect> monitors = QueryX11Monitors(c, root->root);
        const X11MonitorRect* chosen = nullptr;
        // A number is tried as an index first and as a name afterwards: with two monitors "1"
        // picks the second, while "5" can only match a monitor of that name.
        if (IsIndex(options.monitor)) {
            const auto index = static_cast<std::size_t>(std::stoi(options.monitor));
            if (index < monitors.size()) chosen = &monitors[index];
        }
        for (const X11MonitorRect& m : monitors) {
            if (chosen == nullptr && m.name == options.monitor) chosen = &m;
        }
        if (chosen == nullptr) {
            error = "no monitor '" + options.monitor + "' on the display (it has " +
                    std::to_string(monitors.size()) + ")";
            return nullptr;
        }
        // Even a monitor picked by index is followed by its name, so a changed order in the
        // server's list does not switch the picture to another monitor.
        screen->m_strMonitor = chosen->name;
        screen->m_Monitor = {chosen->x, chosen->y, chosen->width, chosen->height};
        screen->m_bLayoutDirty = false;
        screen->m_LastLayoutCheck = std::chrono::steady_clock::now();
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        // `randr` is not null here: a monitor was found, and QueryX11Monitors lists none without
        // the extension.
        screen->m_nRandrEvent = randr->first_event;
        xcb_randr_select_input(
            c, root->root,
            XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    }

    auto atomReply = Wait(xcb_intern_atom_reply, c, atom);
    if (atomReply) screen->m_hPidAtom = atomReply->atom;

    // An xcb connection error is permanent, so this one test covers the requests above whose
    // results were not checked.
    if (xcb_connection_has_error(c)) {
        error = "the display connection failed";
        return nullptr;
    }
    return screen;
}

// The segment is released first because it is attached through this connection.
CX11Screen::~CX11Screen() {
    if (m_pConnection == nullptr) return;
    m_Segment.Release();
    xcb_disconnect(m_pConnection);
}

// Drops the old buffer and prepares one for the new size. After a failure the width stays 0, which
// makes the next TakeWhole ask for the size before it requests pixels.
bool CX11Screen::Resize(int width, int height) {
    m_Segment.Release();
    m_pReply.reset();
    m_bHavePicture = false;
    m_nWidth = m_nHeight = m_nStride = 0;
    const std::int32_t stride = x11::BgrxStride(width, height);
    if (stride < 0) {
        m_strError = "unusable screen size";
        return false;
    }
    m_nWidth = width;
    m_nHeight = height;
    m_nStride = stride;
    if (!m_bShmAllowed) return true;
    if (!m_Segment.Allocate(m_pConnection, static_cast<std::size_t>(m_nStride) * height)) {
        // A server on another machine cannot attach our memory: stay with
        // GetImage on this connection.
        Log("cannot attach a MIT-SHM segment, using GetImage");
        // Stays off for this connection, so later size changes do not try again. The size remains
        // valid, and TakeWhole goes on with plain GetImage.
        m_bShmAllowed = false;
    }
    return true;
}

void CX11Screen::SetBands(int count) {
    // TakeWhole keeps its band requests in an array of kMaxBands entries, so a larger count would
    // write past its end.
    m_nBands = std::clamp(count, 1, kMaxBands);
}

void CX11Screen::SetApplicationShare(const ApplicationShare& share) {
    m_Share = share;
    m_bHavePicture = false;  // the next picture differs everywhere
    if (!share.wholeDesktop && m_hDamage != 0 && !m_bWatchingLayout) {
        // An event mask replaces the one this client set before. The structure bit is repeated
        // here because otherwise size changes of the root would no longer be reported.
        const std::uint32_t mask =
            XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_pConnection, m_hRoot, XCB_CW_EVENT_MASK, &mask);
        m_bWatchingLayout = true;
    }
}

bool CX11Screen::Grab(std::uint32_t, CapturedImage& image) {
    return Take(nullptr, image);
}

bool CX11Screen::GrabInBands(std::uint32_t, CapturedImage& image, IBandSink& bands) {
    return Take(&bands, image);
}

// Holds raw pointers and the current size, so a view is good only until the next Resize or
// picture; it is built anew for each use.
x11::PictureView CX11Screen::View() const {
    return {m_pPixels, m_nWidth, m_nHeight, m_nStride, m_nX, m_nY};
}

void CX11Screen::ReadEvents() {
    if (m_hDamage == 0 && m_nRandrEvent == 0) return;
    // Polling does not block: the loop ends once nothing more has arrived.
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_pConnection)) {
        HandleEvent(event);
        std::free(event);
    }
}

// Sorts one event into a flag or the damage list and asks the server nothing; the grab or
// QuietUntil acts on the result later. The event stays the caller's to free.
void CX11Screen::HandleEvent(const xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (m_bPointerEvents && m_PointerEvents.Handle(event)) {
        // Taken note of for the next FollowPointer.
    } else if (m_hDamage != 0 && type == m_nDamageEvent + XCB_DAMAGE_NOTIFY) {
        // The sequence test below takes the unsigned difference as signed, so it survives a
        // counter wrap: with the picture at 5, an event at 0xFFFFFFFE gives -7 and is dropped.
        const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
        // Drawn before the last picture was asked for: already in it.
        if (static_cast<std::int32_t>(event->full_sequence - m_nPictureSequence) < 0) return;
        m_Damage.push_back(
            {notify->area.x, notify->area.y, notify->area.width, notify->area.height});
        if (m_Damage.size() > kMaxDamageRects) {
            // The 257th rectangle turns the list into one bounding box. More pixels may be fetched
            // than changed, but the list stays bounded and no damage is lost.
            const RecorderRect all = Bounds(m_Damage);
            m_Damage.assign(1, all);
        }
    } else if (type == XCB_CONFIGURE_NOTIFY &&
               reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window == m_hRoot) {
        // Only noted: the event's size is not used, and TakeWhole reads the geometry itself.
        m_bRootResized = true;
    } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
               type == XCB_REPARENT_NOTIFY || type == XCB_DESTROY_NOTIFY ||
               type == XCB_CIRCULATE_NOTIFY || type == XCB_GRAVITY_NOTIFY) {
        // A top-level window changed (only an application share asks).
        m_bLayersDirty = true;
    } else if (type == XCB_PROPERTY_NOTIFY) {
        const xcb_atom_t atom = reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom;
        if (atom == XCB_ATOM_WM_TRANSIENT_FOR || atom == m_hPidAtom) m_bLayersDirty = true;
    } else if (m_nRandrEvent != 0 && (type == m_nRandrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                      type == m_nRandrEvent + XCB_RANDR_NOTIFY)) {
        m_bLayoutDirty = true;
    }
}

// Sends the position question without waiting for the answer, which TakePointerCheck picks up
// later. At most one question is open at a time, because there is a single cookie to remember it
// by.
void CX11Screen::AskPointerCheck(std::chrono::steady_clock::time_point now) {
    if (m_bPointerCheckAsked || now - m_LastPointerCheck < m_PointerCheck) return;
    xcb_connection_t* c = m_pConnection;
    m_PointerCheckCookie = xcb_query_pointer(c, m_hRoot);
    // Nothing else may be sent for a while, so without the flush the question could stay in xcb's
    // buffer.
    xcb_flush(c);
    m_bPointerCheckAsked = true;
    m_LastPointerCheck = now;
    ++m_nPointerQueries;
}

void CX11Screen::TakePointerCheck() {
    if (!m_bPointerCheckAsked) return;
    void* answer = nullptr;
    xcb_generic_error_t* error = nullptr;
    // 0 means that the answer is not in yet; the question stays open and a later call looks again.
    if (xcb_poll_for_reply(m_pConnection, m_PointerCheckCookie.sequence, &answer, &error) == 0)
        return;
    m_bPointerCheckAsked = false;
    std::free(error);
    auto where = Own(static_cast<xcb_query_pointer_reply_t*>(answer));
    // Only the position is replaced; the pointer's image is kept. After an error, or with the
    // pointer on another screen, the old position stands.
    if (where && where->same_screen && m_pCursor) {
        m_pCursor->x = where->root_x;
        m_pCursor->y = where->root_y;
    }
}

// True when the last picture is still current: the caller may wait until `until.handle` is
// readable or the time is up. False means that a grab is due now or that this screen cannot tell.
bool CX11Screen::QuietUntil(CaptureQuietUntil& until) {
    xcb_connection_t* c = m_pConnection;
    if (m_hDamage == 0 || !m_bHavePicture || m_bRootResized || m_Segment.Id() == 0 ||
        xcb_connection_has_error(c) != 0)
        return false;
    // Without motion events or cursor notifications the pointer is asked
    // for every picture.
    if (m_bCursor && (!m_bPointerEvents || !m_PointerEvents.HearsMotion() || !m_pCursor))
        return false;
    // Everything the server has sent so far is read: the events, then the
    // check's answer, then the events that reading it may have brought in.
    ReadEvents();
    if (m_bCursor) TakePointerCheck();
    // Events already in xcb's queue no longer make the descriptor readable, so a caller that slept
    // with some left there would miss them. This call takes them without reading the socket again.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
        HandleEvent(event);
        std::free(event);
    }
    if (xcb_connection_has_error(c) != 0 || !m_Damage.empty() || m_bRootResized || m_bLayoutDirty ||
        (!m_Share.wholeDesktop && m_bLayersDirty))
        return false;
    const auto now = std::chrono::steady_clock::now();
    // The largest time stands for no deadline; each periodic check in use below can bring it
    // forward.
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (m_bCursor) {
        if (m_PointerEvents.Pending()) return false;
        // The check's answer moves the pointer without raising a flag, so its place is compared
        // with the one drawn last.
        if (!SameRect(x11::CursorRect(*m_pCursor, View()), m_LastCursor)) return false;
        // FollowPointer's check, asked without a picture; the answer wakes the caller.
        AskPointerCheck(now);
        // An answer that never came is asked again.
        deadline = std::min(deadline, m_LastPointerCheck + m_PointerCheck);
    }
    if (!m_strMonitor.empty()) {
        if (m_bMonitorGone) return false;
        deadline = std::min(deadline, m_LastLayoutCheck + kLayoutCheckInterval);
    }
    if (!m_Share.wholeDesktop)
        deadline = std::min(deadline, m_LastLayersCheck + kLayoutCheckInterval);
    until.handle = xcb_get_file_descriptor(c);
    until.maxWaitMs = platform::kWaitInfinite;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        // Rounded up: 0.4 ms left becomes 1 ms, while rounding down would give 0 and report a grab
        // as due too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) return false;
        // Capped one below the infinite value, so a long but limited wait is not taken for an
        // endless one.
        until.maxWaitMs =
            static_cast<std::uint32_t>(std::min<std::int64_t>(left, platform::kWaitInfinite - 1));
    }
    return true;
}

// Whether the followed monitor is there, with its rectangle brought up to date. The server is
// asked after a layout event or once the interval has passed; in between the last answer is
// repeated, true or false.
bool CX11Screen::FollowMonitor() {
    if (m_strMonitor.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!m_bLayoutDirty && !m_bMonitorGone && now - m_LastLayoutCheck < kLayoutCheckInterval)
        return true;
    if (m_bMonitorGone && !m_bLayoutDirty && now - m_LastLayoutCheck < kLayoutCheckInterval)
        return false;
    // Cleared before the question, so a layout event read afterwards raises it again.
    m_bLayoutDirty = false;
    m_LastLayoutCheck = now;
    const std::vector<X11MonitorRect> monitors = QueryX11Monitors(m_pConnection, m_hRoot);
    const auto found = std::find_if(monitors.begin(), monitors.end(), [&](const X11MonitorRect& m) {
        return m.name == m_strMonitor;
    });
    if (found == monitors.end()) {
        if (!m_bMonitorGone)
            Log("monitor " + m_strMonitor + " is gone, no pictures until it returns");
        m_bMonitorGone = true;
        return false;
    }
    if (m_bMonitorGone) Log("monitor " + m_strMonitor + " is back");
    m_bMonitorGone = false;
    const RecorderRect rect{found->x, found->y, found->width, found->height};
    if (!SameRect(rect, m_Monitor)) {
        m_Monitor = rect;
        // Set for a move without a size change as well, since the kept pixels come from another
        // part of the root.
        m_bRootResized = true;  // take the whole new rectangle
    }
    return true;
}

// Events are read first because the monitor check and the choice between changes and a whole
// picture depend on the flags they set.
bool CX11Screen::Take(IBandSink* bands, CapturedImage& image) {
    image = CapturedImage{};
    m_strError.clear();
    if (xcb_connection_has_error(m_pConnection)) {
        m_strError = "the display connection is broken";
        return false;
    }
    ReadEvents();
    if (!FollowMonitor()) {
        // Tells a missing monitor from a failed grab. With no picture kept, the first one after
        // its return is taken whole.
        image.absent = true;
        m_bHavePicture = false;
        m_strError = "the monitor is gone";
        return false;
    }
    if (m_hDamage != 0 && m_bHavePicture && !m_bRootResized && m_Segment.Id() != 0) {
        if (TakeChanges(image)) {
            // A picture made of changes is handed on as one band of full height, once it is
            // complete.
            if (bands != nullptr) bands->OnBand(image, 0, image.height);
            return true;
        }
        if (!m_strError.empty() && xcb_connection_has_error(m_pConnection)) return false;
    }
    return TakeWhole(bands, image);
}

// Fills in the result of a whole picture. For an application share the masked copy goes into a
// buffer of its own, and the unmasked pixels stay for TakeChanges to mask again where something
// changed.
void CX11Screen::Finish(CapturedImage& image, const std::uint8_t* pixels) {
    image = CapturedImage{pixels, m_nWidth, m_nHeight, m_nStride};
    if (!m_Share.wholeDesktop) {
        QueryLayers();
        m_Masked.resize(static_cast<std::size_t>(m_nStride) * m_nHeight);
        x11::ApplyShareMask(m_Layers, m_nX, m_nY, pixels, m_nStride, m_Masked.data(), m_nStride,
                            m_nWidth, m_nHeight, {0, 0, m_nWidth, m_nHeight});
        image.pixels = m_Masked.data();
    }
}

void CX11Screen::QueryLayers() {
    // Events before the query are answered by it.
    m_bLayersDirty = false;
    m_LastLayersCheck = std::chrono::steady_clock::now();
    // A dialog's WM_TRANSIENT_FOR or a late _NET_WM_PID changes what is
    // shared without moving anything: watched from this query on.
    std::vector<x11::ShareLayer> layers = x11::QueryShareLayers(
        m_pConnection, m_hRoot, m_hPidAtom, m_Share.processes, m_bWatchingLayout);
    m_Layers = std::move(layers);
}

void CX11Screen::FollowLayers() {
    if (!m_bLayersDirty &&
        std::chrono::steady_clock::now() - m_LastLayersCheck < kLayoutCheckInterval) {
        return;
    }
    // QueryLayers replaces m_Layers, so the old list is copied for the comparison. Areas that
    // differ must be masked anew even where no pixel was drawn.
    const std::vector<x11::ShareLayer> before = m_Layers;
    QueryLayers();
    for (const RecorderRect& d : x11::LayoutChanges(before, m_Layers)) {
        const RecorderRect r =
            x11::Clip({d.x - m_nX, d.y - m_nY, d.width, d.height}, m_nWidth, m_nHeight);
        if (r.width > 0) m_Changed.push_back(r);
    }
}

void CX11Screen::DropPointerCheck() {
    if (!m_bPointerCheckAsked) return;
    // Tells xcb to throw the answer away when it comes. Kept, it could later put an older position
    // over the newer one.
    xcb_discard_reply(m_pConnection, m_PointerCheckCookie.sequence);
    m_bPointerCheckAsked = false;
}

// Updates m_pCursor as cheaply as the events allow. True when it waited for the server, which may
// have brought in further events that the caller has to read; false when it did not wait.
bool CX11Screen::FollowPointer() {
    xcb_connection_t* c = m_pConnection;
    const auto now = std::chrono::steady_clock::now();
    bool image = !m_bPointerEvents || !m_pCursor;
    if (m_bPointerEvents) {
        // Both taken: what comes after the question is news for the next one.
        image |= m_PointerEvents.TakeShapeChange();
        const bool moved = m_PointerEvents.TakeMotion();
        // Damage forces a fresh question too: the rows about to be fetched come without a pointer,
        // and it is blended in at the place known then.
        if (!image && !moved && m_PointerEvents.HearsMotion() && m_Damage.empty()) {
            // Nothing said the pointer changed: only the check, whose answer
            // comes by the next picture.
            TakePointerCheck();
            AskPointerCheck(now);
            return false;
        }
    }
    DropPointerCheck();
    m_LastPointerCheck = now;
    ++m_nPointerQueries;
    // With the image unchanged the position is enough, and that reply is much smaller. If it fails
    // or names another screen, the full image is requested below.
    if (!image) {
        auto where = Wait(xcb_query_pointer_reply, c, xcb_query_pointer(c, m_hRoot));
        if (where && where->same_screen) {
            m_pCursor->x = where->root_x;
            m_pCursor->y = where->root_y;
            return true;
        }
    }
    // Null if the request fails: no pointer is drawn then, and the next call asks for the image
    // again.
    m_pCursor = Wait(xcb_xfixes_get_cursor_image_reply, c, xcb_xfixes_get_cursor_image(c));
    return true;
}

// Brings the kept picture up to date in the segment. The order is pointer, events, layers, then
// damage, so that each step sees what the one before brought in. False leaves the work to
// TakeWhole.
bool CX11Screen::TakeChanges(CapturedImage& image) {
    xcb_connection_t* c = m_pConnection;
    RecorderRect cursorRect{0, 0, 0, 0};
    bool cursorMoved = false;
    const bool masked = !m_Share.wholeDesktop;
    const bool asked = m_bCursor && FollowPointer();
    const xcb_xfixes_get_cursor_image_reply_t* const pointer =
        m_bCursor ? m_pCursor.get() : nullptr;
    if (pointer) cursorRect = x11::CursorRect(*pointer, View());
    // A new serial means another image, which has to be redrawn even in the same rectangle.
    if (m_bCursor)
        cursorMoved = !SameRect(cursorRect, m_LastCursor) ||
                      (pointer && pointer->cursor_serial != m_nLastCursorSerial);
    // The focus itself does not matter. The server handles requests in order and sends earlier
    // events ahead of the reply, so after it they are in xcb's queue.
    if (!asked && masked) {
        // Layout events sent before the grab must be in before it.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    if (asked || masked) {
        // Damage the reply may have brought along.
        ReadEvents();
        if (m_bRootResized || m_bLayoutDirty) return false;
    }
    m_Changed.clear();
    if (masked) FollowLayers();
    // Damage where no shared window lies leaves the masked picture as it is.
    std::vector<RecorderRect> rootRects;
    // Adds a root rectangle to the changes in picture coordinates. With the picture at x = 1920,
    // {1900,10,40,20} moves to x = -20 and is clipped to {0,10,20,20}.
    auto add = [&](const RecorderRect& d) {
        rootRects.clear();
        if (masked)
            x11::SharedParts(m_Layers, d, rootRects);
        else
            rootRects.push_back(d);
        for (const RecorderRect& s : rootRects) {
            const RecorderRect r =
                x11::Clip({s.x - m_nX, s.y - m_nY, s.width, s.height}, m_nWidth, m_nHeight);
            if (r.width > 0) m_Changed.push_back(r);
        }
    };
    for (const RecorderRect& d : m_Damage) add(d);
    m_Damage.clear();
    // The old place is fetched again to remove the pointer blended into it, the new one to draw
    // the pointer on fresh pixels.
    if (cursorMoved) {
        // The pointer's places are picture coordinates.
        if (m_LastCursor.width > 0)
            add({m_LastCursor.x + m_nX, m_LastCursor.y + m_nY, m_LastCursor.width,
                 m_LastCursor.height});
        if (cursorRect.width > 0)
            add({cursorRect.x + m_nX, cursorRect.y + m_nY, cursorRect.width, cursorRect.height});
    }
    const std::uint8_t* const picture = masked ? m_Masked.data() : m_pPixels;
    if (m_Changed.empty()) {
        // The pointer may have moved without touching the visible part, for instance outside the
        // shared windows, so its place is still recorded.
        m_LastCursor = cursorRect;
        image = CapturedImage{picture, m_nWidth, m_nHeight, m_nStride, true, &x11::kNoChange, 0};
        return true;
    }

    // What is drawn from here on is damage for the next grab.
    xcb_damage_subtract(c, m_hDamage, XCB_NONE, XCB_NONE);
    // Whole rows are fetched, which keeps them in step with the picture's stride in the segment.
    // Rectangles on rows 10..30 and 20..40 become one span 10..40, so no row is fetched and
    // blended twice.
    const std::vector<std::pair<int, int>> spans = x11::RowSpans(m_Changed);
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(spans.size());
    for (const auto& [top, bottom] : spans) {
        // The last argument is the byte offset of the span's first row: with stride 7680, top 100
        // lands at 768000.
        cookies.push_back(xcb_shm_get_image(
            c, m_hRoot, static_cast<std::int16_t>(m_nX), static_cast<std::int16_t>(m_nY + top),
            static_cast<std::uint16_t>(m_nWidth), static_cast<std::uint16_t>(bottom - top), ~0u,
            XCB_IMAGE_FORMAT_Z_PIXMAP, m_Segment.Id(),
            static_cast<std::uint32_t>(top) * static_cast<std::uint32_t>(m_nStride)));
    }
    ++m_nImageRequests;
    const unsigned int firstSequence = cookies.front().sequence;
    bool failed = false;
    // Goes on after a failure so that each reply is taken and none is left behind in xcb.
    for (std::size_t k = 0; k < cookies.size(); ++k) {
        auto reply = Wait(xcb_shm_get_image_reply, c, cookies[k]);
        if (!reply) {
            failed = true;
            continue;
        }
        m_nRowsFetched += static_cast<std::uint64_t>(spans[k].second - spans[k].first);
        // Blended only into rows just fetched; the others still contain the pointer, and blending
        // again would darken or thicken its half-transparent edges.
        if (pointer) x11::BlendCursor(*pointer, View(), spans[k].first, spans[k].second);
    }
    if (failed) {
        // The screen changed under the request: take it whole.
        m_bHavePicture = false;
        return false;
    }
    // The first request's number, not the last: something drawn between two spans may be missing
    // from the first, and its damage event has to count.
    m_nPictureSequence = firstSequence;
    m_LastCursor = cursorRect;
    if (pointer) m_nLastCursorSerial = pointer->cursor_serial;
    if (masked) {
        // Only the changed rectangles are masked again; the rest of m_Masked is still valid from
        // the picture before.
        for (const RecorderRect& r : m_Changed)
            x11::ApplyShareMask(m_Layers, m_nX, m_nY, m_pPixels, m_nStride, m_Masked.data(),
                                m_nStride, m_nWidth, m_nHeight, r);
    }
    // The list points into m_Changed, so it holds until the next grab clears that.
    image = CapturedImage{picture,
                          m_nWidth,
                          m_nHeight,
                          m_nStride,
                          false,
                          m_Changed.data(),
                          static_cast<std::uint32_t>(m_Changed.size())};
    return true;
}

// Requests geometry, pointer and pixels together, on the guess that the size is unchanged. If the
// geometry disagrees, the replies are discarded, the buffer is resized and another pass begins.
// The first call has no size yet, so its first pass reads only the geometry.
bool CX11Screen::TakeWhole(IBandSink* bands, CapturedImage& image) {
    xcb_connection_t* c = m_pConnection;
    m_bHavePicture = false;
    m_bRootResized = false;
    // Normally one pass; another when the size changed under the request.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (xcb_connection_has_error(c)) {
            m_strError = "the display connection is broken";
            return false;
        }
        const bool haveSize = m_nWidth > 0;
        const bool useShm = haveSize && m_Segment.Id() != 0;
        // Bands only where the server writes straight into our memory; a plain
        // reply is a buffer of its own.
        const int bandCount =
            useShm && bands != nullptr ? std::max(1, std::min(m_nBands, m_nHeight)) : 1;
        const auto w = static_cast<std::uint16_t>(m_nWidth);
        const auto h = static_cast<std::uint16_t>(m_nHeight);
        const auto x = static_cast<std::int16_t>(m_nX);
        // Rounding down spreads the rows without gaps: 10 rows in 3 bands start at 0, 3 and 6, and
        // the last ends at 10.
        auto bandTop = [&](int k) { return k * m_nHeight / bandCount; };

        const xcb_get_geometry_cookie_t geometry = xcb_get_geometry(c, m_hRoot);
        xcb_xfixes_get_cursor_image_cookie_t cursor{};
        bool cursorPending = haveSize && m_bCursor;
        if (cursorPending) {
            cursor = xcb_xfixes_get_cursor_image(c);
            // This reply answers every pointer event so far.
            DropPointerCheck();
            m_PointerEvents.TakeShapeChange();
            m_PointerEvents.TakeMotion();
            m_LastPointerCheck = std::chrono::steady_clock::now();
        }
        // Emptied before the pixels are requested: something drawn in between is reported once too
        // often at worst. The other way round it could be lost.
        if (haveSize && m_hDamage != 0) xcb_damage_subtract(c, m_hDamage, XCB_NONE, XCB_NONE);
        xcb_get_image_cookie_t plainImage{};
        std::array<xcb_shm_get_image_cookie_t, kMaxBands> shmBands{};
        int issued = 0;  // band requests sent
        int waited = 0;  // band replies taken
        if (useShm) {
            // All at once: the server copies band after band while the replies
            // of the first ones are being worked on.
            for (; issued < bandCount; ++issued) {
                const int top = bandTop(issued);
                const auto rows = static_cast<std::uint16_t>(bandTop(issued + 1) - top);
                const auto offset =
                    static_cast<std::uint32_t>(top) * static_cast<std::uint32_t>(m_nStride);
                shmBands[issued] =
                    xcb_shm_get_image(c, m_hRoot, x, static_cast<std::int16_t>(m_nY + top), w, rows,
                                      ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_Segment.Id(), offset);
            }
        } else if (haveSize) {
            plainImage = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_hRoot, x,
                                       static_cast<std::int16_t>(m_nY), w, h, ~0u);
        }
        if (haveSize) ++m_nImageRequests;

        // For leaving a pass early: each reply still expected must be given up, or it would stay
        // in xcb unread. Band replies below `waited` have been taken already.
        auto discardRest = [&] {
            if (cursorPending) xcb_discard_reply(c, cursor.sequence);
            cursorPending = false;
            for (int k = waited; k < issued; ++k) xcb_discard_reply(c, shmBands[k].sequence);
            if (haveSize && !useShm) xcb_discard_reply(c, plainImage.sequence);
        };

        auto geo = Wait(xcb_get_geometry_reply, c, geometry);
        if (!geo) {
            discardRest();
            m_strError = "no answer about the root window";
            return false;
        }
        // The part of the root to take: all of it, the monitor's rectangle
        // on it, or the region, which must fit whole.
        RecorderRect target{0, 0, 0, 0};
        const x11::TargetResult chosen = x11::ChooseTarget(
            geo->width, geo->height, m_Region, !m_strMonitor.empty(), m_Monitor, target);
        if (chosen == x11::TargetResult::kRegionOutside) {
            discardRest();
            m_strError = "the region " + RegionText(m_Region) + " lies outside the screen (" +
                         std::to_string(geo->width) + "x" + std::to_string(geo->height) + ")";
            return false;
        }
        if (chosen != x11::TargetResult::kOk) {
            discardRest();
            m_strError = m_strMonitor.empty() && m_Region.width == 0
                             ? "the screen has no size"
                             : "the monitor lies outside the screen";
            return false;
        }
        // A new position counts like a new size, because the pixels requested above came from the
        // old place.
        if (!haveSize || target.width != m_nWidth || target.height != m_nHeight ||
            target.x != m_nX || target.y != m_nY) {
            discardRest();
            m_nX = target.x;
            m_nY = target.y;
            if (!Resize(target.width, target.height)) return false;
            continue;
        }
        ReplyPtr<xcb_xfixes_get_cursor_image_reply_t> pointer(nullptr, &std::free);
        if (cursorPending) {
            pointer = Wait(xcb_xfixes_get_cursor_image_reply, c, cursor);
            cursorPending = false;
        }

        if (useShm) {
            m_pPixels = m_Segment.Data();
            image = CapturedImage{m_pPixels, m_nWidth, m_nHeight, m_nStride};
            // Bands go on at once only without a mask to apply.
            IBandSink* const early = m_Share.wholeDesktop ? bands : nullptr;
            bool failed = false;
            for (int k = 0; k < bandCount; ++k) {
                // `waited` advances before the reply is tested, so discardRest does not give up a
                // reply that was already taken.
                auto reply = Wait(xcb_shm_get_image_reply, c, shmBands[waited++]);
                if (!reply) {
                    failed = true;
                    break;
                }
                const int top = bandTop(k), bottom = bandTop(k + 1);
                m_nRowsFetched += static_cast<std::uint64_t>(bottom - top);
                if (pointer) x11::BlendCursor(*pointer, View(), top, bottom);
                // Passed on while later bands may still be in transfer, so the receiver may read
                // only the rows named here.
                if (early != nullptr) early->OnBand(image, top, bottom - top);
            }
            if (failed) {
                // The screen may have shrunk after the size was read: ask again.
                discardRest();
                m_strError = "MIT-SHM GetImage failed";
                continue;
            }
            m_bShmActive = true;
            m_bHavePicture = true;
            Finish(image, m_pPixels);
            // With a mask the bands had to wait for Finish, so the masked picture goes out in one
            // piece.
            if (bands != nullptr && early == nullptr) bands->OnBand(image, 0, m_nHeight);
        } else {
            auto reply = Wait(xcb_get_image_reply, c, plainImage);
            if (!reply || !x11::ImageReplyHolds(reply->length, x11::ReplyBytes(reply->length),
                                                m_nStride, m_nHeight)) {
                m_strError = "GetImage failed";
                continue;
            }
            m_nRowsFetched += static_cast<std::uint64_t>(m_nHeight);
            // The pixels lie inside the reply itself. m_pReply takes it over in the next step and
            // keeps them valid; replacing it also frees the previous picture.
            m_pPixels = xcb_get_image_data(reply.get());
            m_pReply.reset(reply.release());
            m_bShmActive = false;
            if (pointer) x11::BlendCursor(*pointer, View(), 0, m_nHeight);
            Finish(image, m_pPixels);
            if (bands != nullptr) bands->OnBand(image, 0, m_nHeight);
        }
        // Recorded for this picture so that the next TakeChanges knows which area to restore when
        // the pointer moves.
        m_LastCursor = pointer ? x11::CursorRect(*pointer, View()) : RecorderRect{0, 0, 0, 0};
        if (pointer) m_nLastCursorSerial = pointer->cursor_serial;
        m_pCursor = std::move(pointer);
        // Damage read so far is in this picture, and so is what comes with
        // an earlier sequence number.
        m_Damage.clear();
        // Again the earliest pixel request, here the first band: damage with this number or a
        // later one is kept for the next grab.
        m_nPictureSequence = useShm ? shmBands[0].sequence : plainImage.sequence;
        m_strError.clear();
        return true;
    }
    // A failed image request leaves its own message. The text is empty only when each pass ended
    // with a new size or position.
    if (m_strError.empty()) m_strError = "the screen size keeps changing";
    return false;
}

// Uses the screen's own connection, so it must not run at the same time as a grab.
std::optional<std::uint32_t> CX11Screen::WindowOwner(std::uint32_t window) {
    return platform::QueryWindowOwner(m_pConnection, m_hPidAtom, window);
}

}  // namespace vantrel::quimbro
