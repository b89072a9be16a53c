#pragma once
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_backend_internal.h"
#include "capture/x11_app_mask_internal.h"
#include "capture/x11_common_internal.h"
#include "capture/x11_pointer_internal.h"

namespace vantrel::quimbro {

struct X11ScreenOptions {
    const char* display = nullptr;  // null: the DISPLAY variable
    bool allowShm = true;           // false: plain GetImage requests only
    bool allowDamage = true;        // false: every Grab takes the whole picture
    bool pointer = true;            // draw the mouse pointer
    // Empty: the whole root window. Otherwise one RandR monitor, by its index
    // in the server's list ("0", "1", ...) or by its name ("DUMMY0").
    std::string monitor;
    // With width 0: not used. Otherwise this fixed rectangle of the root
    // window (not with a monitor); Open fails when it does not lie wholly
    // inside the screen.
    RecorderRect region{0, 0, 0, 0};
    // With damage: at most this long between two questions of where the
    // pointer is while the screen stands still and no event said it moved
    // (a program's warp or XTest motion over a window that takes motion is
    // heard by no event of the root). Such a question is not waited for: its
    // answer is read at the next picture.
    std::uint32_t pointerCheckMs = 1000;
};

// One RandR monitor, as the server lists it.
struct X11MonitorRect {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

// The RandR 1.5 monitors of `connection`'s screen with root `root`, in the
// server's order; empty when RandR 1.5 is missing.
std::vector<X11MonitorRect> QueryX11Monitors(xcb_connection_t* connection, xcb_window_t root);

// The root window of one X11 screen, or the rectangle of one of its RandR
// monitors. Pictures come through a MIT-SHM segment that the server writes
// into; where the extension is missing or the segment cannot be attached (a
// server on another machine), through plain GetImage replies. The pointer is
// alpha-blended into each picture from the XFixes cursor image, unless turned
// off. Only a root window of depth 24 or 32 stored as 32-bit little-endian
// pixels with 8-bit channels is supported (what every current server offers);
// Open refuses anything else.
//
// Damage: with XDamage and MIT-SHM, the server reports (as events, read
// without a round trip) what was drawn since the last grab. A Grab with no
// damage and the pointer where it was takes nothing and reports the previous
// picture unchanged; otherwise it fetches only the damaged rows (and the
// pointer's old and new place) into the picture and reports the damaged
// rectangles. The first picture, a size change, a change of what an
// application share shows and the paths without XDamage or MIT-SHM take the
// whole picture.
//
// An application share follows damage too: the mask is kept as a picture of
// its own and only the damaged rectangles that lie in a shared window, the
// pointer's places there, and what a change of the window layout may show
// differently (LayoutChanges) are fetched, masked again and reported. The
// layout (QueryShareLayers) is asked again only when the root's children
// were mapped, moved, restacked, reparented or destroyed, a top-level
// window's property changed, or a second has passed; then a round trip makes
// sure such events sent before the grab are in. A window that moves during
// the grab can show in the old layout's mask for that one picture; the next
// picture masks it again.
//
// A region is a fixed rectangle of the root: only it is taken, damage outside
// it is dropped, and while the screen is too small to hold it Grab fails.
//
// A monitor is followed by name: its rectangle is asked again when RandR
// reports a change and at least once a second. While it is gone Grab takes
// nothing (absent), after one log line; it resumes when it returns.
//
// The pointer with damage: its image is asked for again only after an XFixes
// cursor notification, and where it is only after XInput 2 motion on the root,
// when there is damage to fetch anyway, or pointerCheckMs after the last
// question; an unchanged screen with a still pointer then costs no round trip.
// Without XFixes 2 the image, and without XInput 2.2 the place, are asked for
// every picture.
//
// Without damage, each Grab asks for the root window's size, the cursor and
// the image in one round trip. When the size has changed, or the image request
// failed (the screen shrank between the two requests), it asks again, three
// passes at most, so a picture always has the size the server reported with
// it.
//
// GrabInBands through MIT-SHM, taking a whole picture, asks for the image in
// horizontal bands, all into the one segment, and hands each band on as soon
// as its reply is in while the server is still copying the next ones: the
// work on a band then reads memory that the server has only just written and
// that is still in the cache. Such a picture is assembled from bands taken a
// fraction of a millisecond apart, so a window that moves during the capture
// can show a band edge in that one frame (the X server offers no atomic image
// of the whole screen either). A picture taken from damage is handed on as one
// band.
class CX11Screen final : public ICaptureBackend {
public:
    // Connects to the display. Null with `error` set on failure (no display,
    // an unsupported format, a monitor that does not exist).
    static std::unique_ptr<CX11Screen> Open(const X11ScreenOptions& options, std::string& error);
    static std::unique_ptr<CX11Screen> Open(const char* display, bool allowShm, std::string& error);
    ~CX11Screen() override;
    CX11Screen(const CX11Screen&) = delete;
    CX11Screen& operator=(const CX11Screen&) = delete;

    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    bool GrabInBands(std::uint32_t sequence, CapturedImage& image, IBandSink& bands) override;
    void SetApplicationShare(const ApplicationShare& share) override;
    // platform::QueryWindowOwner on this screen's connection: the window's
    // _NET_WM_PID, or that of the nearest parent below the root that has one.
    // Thread-safe (xcb serialises the connection).
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;
    // With damage and MIT-SHM, after a picture: reads the events sent so far
    // and, when none says the picture or the pointer may differ, promises
    // until the connection's descriptor is readable or the next check of the
    // pointer, the monitor or the application share's layout is due. The
    // pointer's check is asked here when due (its answer makes the descriptor
    // readable), so a still screen costs no Grab for it. An event that
    // WindowOwner's round trip on another thread reads meanwhile is seen at
    // the next such check (within a second).
    bool QuietUntil(CaptureQuietUntil& until) override;

    // Whether the last Grab went through shared memory.
    bool UsingShm() const { return m_bShmActive; }
    // Whether pictures follow XDamage.
    bool UsingDamage() const { return m_hDamage != 0; }
    // Why the last Grab failed (empty after a success).
    const std::string& LastError() const { return m_strError; }
    // How often image data was asked of the server, and how many rows in all;
    // for tests and benchmarks. Read between grabs.
    std::uint64_t ImageRequests() const { return m_nImageRequests; }
    std::uint64_t RowsFetched() const { return m_nRowsFetched; }
    // How often a picture from damage asked the server about the pointer (its
    // image or its place). Read between grabs.
    std::uint64_t PointerQueries() const { return m_nPointerQueries; }

    static constexpr int kMaxBands = 64;
    // How many bands GrabInBands asks for through MIT-SHM (clamped to
    // 1..kMaxBands and to the screen height; 1: the whole picture, then one
    // band). All band requests go out at once. Not while a Grab runs.
    void SetBands(int count);

private:
    CX11Screen() = default;
    bool Resize(int width, int height);
    bool Take(IBandSink* bands, CapturedImage& image);
    bool TakeWhole(IBandSink* bands, CapturedImage& image);
    // The damage-driven grab; false when it has to fall back to TakeWhole.
    bool TakeChanges(CapturedImage& image);
    void ReadEvents();
    // One event of ReadEvents, taken note of; not freed.
    void HandleEvent(const xcb_generic_event_t* event);
    // The check's answer, when it is in: the pointer's place taken from it.
    void TakePointerCheck();
    // Asks where the pointer is, unless a check is out or came less than the
    // check's period before `now`; the answer is read by TakePointerCheck.
    void AskPointerCheck(std::chrono::steady_clock::time_point now);
    // Before a picture from damage: brings m_pCursor up to date where an
    // event, damage or the check's answer says so; whether it waited for an
    // answer of the server (so that events sent before it are in).
    bool FollowPointer();
    // Forgets the check's question: a newer answer is coming.
    void DropPointerCheck();
    // Brings the monitor's rectangle up to date; false while it is gone.
    bool FollowMonitor();
    void Finish(CapturedImage& image, const std::uint8_t* pixels);
    // Asks the application share's layout again and watches its new windows'
    // properties.
    void QueryLayers();
    // Before TakeChanges of an application share: brings the layout up to
    // date, adding what it changed to m_Changed (picture coordinates).
    void FollowLayers();
    x11::PictureView View() const;

    xcb_connection_t* m_pConnection = nullptr;
    xcb_window_t m_hRoot = 0;
    xcb_atom_t m_hPidAtom = XCB_ATOM_NONE;
    bool m_bCursor = false;      // XFixes present and the pointer wanted
    bool m_bShmAllowed = false;  // MIT-SHM present and not turned off
    bool m_bShmActive = false;
    std::uint8_t m_nDamageEvent = 0;  // first event of XDamage
    std::uint8_t m_nRandrEvent = 0;   // first event of RandR; 0 without
    xcb_damage_damage_t m_hDamage = 0;

    // Everything below belongs to Grab (one caller at a time).
    std::string m_strMonitor;            // followed by name; empty: the whole root
    RecorderRect m_Region{0, 0, 0, 0};   // the fixed rectangle; width 0: none
    RecorderRect m_Monitor{0, 0, 0, 0};  // its last rectangle on the root
    bool m_bMonitorGone = false;
    bool m_bLayoutDirty = false;  // RandR said something changed
    std::chrono::steady_clock::time_point m_LastLayoutCheck{};
    int m_nX = 0;  // the picture's top-left on the root window
    int m_nY = 0;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nStride = 0;
    bool m_bRootResized = true;   // a ConfigureNotify of the root since the last whole picture
    bool m_bHavePicture = false;  // the segment holds the last picture, pointer and all
    std::vector<RecorderRect> m_Damage;  // root coordinates, since the last grab
    // The request number of the last picture's first image request.
    unsigned int m_nPictureSequence = 0;
    std::vector<RecorderRect> m_Changed;  // what the last picture reported
    // Where the pointer was drawn in the last picture (width 0: nowhere), and
    // what it looked like.
    RecorderRect m_LastCursor{0, 0, 0, 0};
    std::uint32_t m_nLastCursorSerial = 0;
    // The pointer's last image, its place (x, y) kept up to date by
    // FollowPointer; null before the first.
    x11::ReplyPtr<xcb_xfixes_get_cursor_image_reply_t> m_pCursor{nullptr, &std::free};
    x11::CPointerEvents m_PointerEvents;
    bool m_bPointerEvents = false;  // m_PointerEvents selected (with damage only)
    std::chrono::steady_clock::duration m_PointerCheck = std::chrono::seconds(1);
    std::chrono::steady_clock::time_point m_LastPointerCheck{};
    bool m_bPointerCheckAsked = false;  // m_PointerCheck's question is out
    xcb_query_pointer_cookie_t m_PointerCheckCookie{};
    std::uint64_t m_nPointerQueries = 0;
    // Eight bands of a 1080p screen are about 1 MB each: measured faster than
    // four or sixteen, and than one whole picture.
    int m_nBands = 8;
    x11::CShmSegment m_Segment;
    // The last plain GetImage reply, whose data is the picture.
    std::unique_ptr<void, void (*)(void*)> m_pReply{nullptr, &std::free};
    std::uint8_t* m_pPixels = nullptr;
    ApplicationShare m_Share;
    std::vector<std::uint8_t> m_Masked;  // the application share's picture
    // The layout m_Masked was made with, and whether events since say it
    // may have changed.
    std::vector<x11::ShareLayer> m_Layers;
    bool m_bLayersDirty = true;
    bool m_bWatchingLayout = false;  // SubstructureNotify selected on the root
    std::chrono::steady_clock::time_point m_LastLayersCheck{};
    std::string m_strError;
    std::uint64_t m_nImageRequests = 0;
    std::uint64_t m_nRowsFetched = 0;
};

}  // namespace vantrel::quimbro
