#pragma once
#include <xcb/shm.h>
#include <xcb/xcb.h>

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
// Each Grab asks for the root window's size, the image and the cursor in one
// round trip. When the size has changed, or the image request failed (the
// screen shrank between the two requests), it asks again, three passes at
// most, so a picture always has the size the server reported with it.
class X11Screen final : public ICaptureBackend {
public:
    // Connects to `display` (null: the DISPLAY variable). `allowShm` false keeps
    // to the plain image requests. Null with `error` set on failure.
    static std::unique_ptr<X11Screen> Open(const char* display, bool allowShm, std::string& error);
    ~X11Screen() override;
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    // The window's _NET_WM_PID, or that of the nearest parent below the root
    // that has one. Thread-safe (xcb serialises the connection).
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;

    // Whether the last Grab went through shared memory.
    bool UsingShm() const { return m_bShmActive; }
    // Why the last Grab failed (empty after a success).
    const std::string& LastError() const { return m_sError; }

private:
    X11Screen() = default;
    bool Resize(int width, int height);
    void DetachSegment();
    void BlendCursor(xcb_connection_t* c, std::uint32_t cookieSequence);

    xcb_connection_t* m_pConnection = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    bool m_bCursor = false;      // XFixes present
    bool m_bShmAllowed = false;  // MIT-SHM present and not turned off
    bool m_bShmActive = false;

    // Everything below belongs to Grab (one caller at a time).
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nStride = 0;
    xcb_shm_seg_t m_segment = 0;  // 0: none attached
    std::uint8_t* m_pShm = nullptr;
    std::size_t m_nShmSize = 0;
    // The last plain GetImage reply, whose data is the picture.
    std::unique_ptr<void, void (*)(void*)> m_pReply{nullptr, &std::free};
    std::uint8_t* m_pPixels = nullptr;
    std::string m_sError;
};

}  // namespace vantrel::quimbro
