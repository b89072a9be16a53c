#pragma once
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "components/quimbro/capture_backend_internal.h"

namespace vantrel::quimbro {

// The root window of one X11 screen. Pictures come through a MIT-SHM segment
// that the server writes into; where the extension is missing or the segment
// cannot be attached (a server on another machine), through plain GetImage
// replies. The pointer is alpha-blended into each picture from the XFixes
// cursor image. Only a root window of depth 24 or 32 stored as 32-bit
// little-endian pixels with 8-bit channels is supported (what every current
// server offers); Open refuses anything else.
//
// Each Grab asks for the root window's size, the cursor and the image in one
// round trip. When the size has changed, or the image request failed (the
// screen shrank between the two requests), it asks again, three passes at
// most, so a picture always has the size the server reported with it.
//
// GrabInBands through MIT-SHM asks for the image in horizontal bands, all into
// the one segment, and hands each band on as soon as its reply is in while
// the server is still copying the next ones: the work on a band then reads
// memory that the server has only just written and that is still in the
// cache, instead of a whole picture that has already left it. Such a picture
// is assembled from bands taken a fraction of a millisecond apart, so a
// window that moves during the capture can show a band edge in that one
// frame (the X server offers no atomic image of the whole screen either). A
// band request that fails because the screen shrank starts the picture again,
// as above. Grab and the plain GetImage path take the picture in one request.
class X11Screen final : public ICaptureBackend {
public:
    // Connects to `display` (null: the DISPLAY variable). `allowShm` false keeps
    // to the plain image requests. Null with `error` set on failure.
    static std::unique_ptr<X11Screen> Open(const char* display, bool allowShm, std::string& error);
    ~X11Screen() override;
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    bool GrabInBands(std::uint32_t sequence, CapturedImage& image, IBandSink& bands) override;
    // platform::QueryWindowOwner on this screen's connection: the window's
    // _NET_WM_PID, or that of the nearest parent below the root that has one.
    // Thread-safe (xcb serialises the connection).
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;

    // Whether the last Grab went through shared memory.
    bool UsingShm() const { return m_bShmActive; }
    // Why the last Grab failed (empty after a success).
    const std::string& LastError() const { return m_strError; }

    static constexpr int kMaxBands = 64;
    // How many bands GrabInBands asks for through MIT-SHM (clamped to
    // 1..kMaxBands and to the screen height; 1: the whole picture, then one
    // band). All band requests go out at once. Not while a Grab runs.
    void SetBands(int count);

private:
    X11Screen() = default;
    bool Resize(int width, int height);
    void DetachSegment();
    bool Take(IBandSink* bands, CapturedImage& image);
    // Blends the pointer into rows [y0, y1) of the picture.
    void BlendCursor(const xcb_xfixes_get_cursor_image_reply_t* cursor, int y0, int y1);

    xcb_connection_t* m_pConnection = nullptr;
    xcb_window_t m_hRoot = 0;
    xcb_atom_t m_hPidAtom = XCB_ATOM_NONE;
    bool m_bCursor = false;      // XFixes present
    bool m_bShmAllowed = false;  // MIT-SHM present and not turned off
    bool m_bShmActive = false;

    // Everything below belongs to Grab (one caller at a time).
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nStride = 0;
    // Eight bands of a 1080p screen are about 1 MB each: measured faster than
    // four or sixteen, and than one whole picture.
    int m_nBands = 8;
    xcb_shm_seg_t m_hSegment = 0;  // 0: none attached
    std::uint8_t* m_pShm = nullptr;
    std::size_t m_nShmSize = 0;
    // The last plain GetImage reply, whose data is the picture.
    std::unique_ptr<void, void (*)(void*)> m_pReply{nullptr, &std::free};
    std::uint8_t* m_pPixels = nullptr;
    std::string m_strError;
};

}  // namespace vantrel::quimbro
