#pragma once
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_backend_internal.h"
#include "capture/x11_common_internal.h"

namespace vantrel::quimbro {

struct X11WindowOptions {
    const char* display = nullptr;  // null: the DISPLAY variable
    std::uint32_t window = 0;       // a top-level window of the display's screen
    bool allowShm = true;
    bool pointer = true;
};

// A top-level window as ListWindows shows it.
struct X11WindowEntry {
    std::uint32_t id = 0;
    std::optional<std::uint32_t> owner;
    std::string title;
    int width = 0, height = 0;
};

// The viewable top-level windows of `root`, bottom to top; a window manager's
// frame is listed as the client window inside it.
std::vector<X11WindowEntry> QueryX11Windows(xcb_connection_t* connection, xcb_window_t root);

// One top-level window's own content through XComposite: the window is
// redirected (automatically, so the screen still shows it), its contents
// pixmap is named and read through MIT-SHM (plain GetImage without it), so the
// picture is right while other windows cover it. Its size comes from
// ConfigureNotify events; XDamage on the window says what changed, so an
// unchanged window costs one round trip (the pointer's place) and no image.
// The pointer is drawn only where it lies over the window. A window that is
// unmapped gives no pictures (absent, one log line) until it is mapped again;
// one that is destroyed gives none ever after (one log line).
class CX11Window final : public ICaptureBackend {
public:
    // Null with `error` naming the window when it does not exist, is not
    // top-level, belongs to another screen or cannot be captured.
    static std::unique_ptr<CX11Window> Open(const X11WindowOptions& options, std::string& error);
    ~CX11Window() override;
    CX11Window(const CX11Window&) = delete;
    CX11Window& operator=(const CX11Window&) = delete;

    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;

    // How often image data was asked of the server; for tests and benchmarks.
    std::uint64_t ImageRequests() const { return m_nImageRequests; }
    std::uint64_t RowsFetched() const { return m_nRowsFetched; }

private:
    CX11Window() = default;
    void ReadEvents();
    bool NamePixmap();
    std::string Name() const;

    xcb_connection_t* m_pConnection = nullptr;
    xcb_window_t m_hRoot = 0;
    xcb_window_t m_hWindow = 0;
    xcb_atom_t m_hPidAtom = XCB_ATOM_NONE;
    bool m_bCursor = false;
    bool m_bShmAllowed = false;
    std::uint8_t m_nDamageEvent = 0;
    xcb_damage_damage_t m_hDamage = 0;

    // Everything below belongs to Grab (one caller at a time).
    bool m_bGone = false;
    bool m_bMapped = false;
    bool m_bLogged = false;      // the absence was logged
    bool m_bPixmapDirty = true;  // mapped or resized since the pixmap was named
    xcb_pixmap_t m_hPixmap = 0;
    int m_nWidth = 0;  // the pixmap's (the window's, border included)
    int m_nHeight = 0;
    int m_nStride = 0;
    int m_nBorder = 0;
    bool m_bHavePicture = false;
    std::vector<RecorderRect> m_Damage;
    unsigned int m_nPictureSequence = 0;  // the last picture's request number
    std::vector<RecorderRect> m_Changed;
    RecorderRect m_LastCursor{0, 0, 0, 0};
    std::uint32_t m_nLastCursorSerial = 0;
    x11::CShmSegment m_Segment;
    std::unique_ptr<void, void (*)(void*)> m_pReply{nullptr, &std::free};
    std::uint8_t* m_pPixels = nullptr;
    std::uint64_t m_nImageRequests = 0;
    std::uint64_t m_nRowsFetched = 0;
};

}  // namespace vantrel::quimbro
