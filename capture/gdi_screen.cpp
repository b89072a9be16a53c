/*
 * Captures the screen with GDI: BitBlt copies the chosen desktop rectangle into a top-down 32-bit
 * DIB whose pixels can be read directly. Grab works out the rectangle anew each time and
 * reallocates the DIB when its size changes, then draws the pointer if asked, flushes GDI and
 * applies the mask. DibPicture and DrawPointer also serve the desktop duplication capture.
 */
#include "capture/windows_dib_internal.h"
#include "capture/windows_screen_internal.h"

namespace vantrel::quimbro {

// On failure the fields are left cleared, so a null pPixels tells CGdiScreen::Grab to allocate
// again.
bool DibPicture::Allocate(HDC compatibleWith, int newWidth, int newHeight) {
    Release();
    hMemoryDc = ::CreateCompatibleDC(compatibleWith);
    if (hMemoryDc == nullptr) return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = newWidth;
    info.bmiHeader.biHeight = -newHeight;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;  // B, G, R, X
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    hBitmap = ::CreateDIBSection(hMemoryDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (hBitmap == nullptr || bits == nullptr) {
        Release();
        return false;
    }
    // The DC's original bitmap is kept because Release has to select it back: a bitmap still
    // selected into a DC cannot be deleted.
    hPrevious = ::SelectObject(hMemoryDc, hBitmap);
    pPixels = static_cast<std::uint8_t*>(bits);
    width = newWidth;
    height = newHeight;
    return true;
}

void DibPicture::Release() {
    if (hMemoryDc != nullptr && hPrevious != nullptr) ::SelectObject(hMemoryDc, hPrevious);
    if (hBitmap != nullptr) ::DeleteObject(hBitmap);
    if (hMemoryDc != nullptr) ::DeleteDC(hMemoryDc);
    hMemoryDc = nullptr;
    hBitmap = nullptr;
    hPrevious = nullptr;
    pPixels = nullptr;
    width = height = 0;
}

void DrawPointer(DibPicture& picture, const ScreenRect& rect) {
    CURSORINFO cursor{};
    cursor.cbSize = sizeof cursor;
    if (!::GetCursorInfo(&cursor) || !(cursor.flags & CURSOR_SHOWING) || cursor.hCursor == nullptr)
        return;
    ICONINFO icon{};
    if (!::GetIconInfo(cursor.hCursor, &icon)) return;
    // GetIconInfo hands over copies of both bitmaps, which would leak on each call unless deleted;
    // just the hotspot is needed. A monochrome cursor has no colour bitmap.
    if (icon.hbmMask != nullptr) ::DeleteObject(icon.hbmMask);
    if (icon.hbmColor != nullptr) ::DeleteObject(icon.hbmColor);
    // The reported position is that of the hotspot: a pointer at 2000 with hotspot 5, in a rect
    // starting at 1920, is drawn at x 75.
    const int x = cursor.ptScreenPos.x - rect.left - static_cast<int>(icon.xHotspot);
    const int y = cursor.ptScreenPos.y - rect.top - static_cast<int>(icon.yHotspot);
    ::DrawIconEx(picture.hMemoryDc, x, y, cursor.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
    ::GdiFlush();
}

struct CGdiScreen::Handles {
    HDC hScreenDc = nullptr;
    DibPicture picture;
    ~Handles() {
        picture.Release();
        if (hScreenDc != nullptr) ::ReleaseDC(nullptr, hScreenDc);
    }
};

std::unique_ptr<CGdiScreen> CGdiScreen::Open(const WindowsScreenChoice& choice,
                                             std::string& error) {
    // The rectangle is checked here just to report a bad choice early; the picture is allocated by
    // the first Grab.
    if (!CurrentRect(choice, error)) return nullptr;
    std::unique_ptr<CGdiScreen> screen(new CGdiScreen(choice));
    screen->m_pHandles = std::make_unique<Handles>();
    screen->m_pHandles->hScreenDc = ::GetDC(nullptr);
    if (screen->m_pHandles->hScreenDc == nullptr) {
        error = "no screen device context";
        return nullptr;
    }
    return screen;
}

CGdiScreen::CGdiScreen(const WindowsScreenChoice& choice) : m_Choice(choice) {}

CGdiScreen::~CGdiScreen() = default;

bool CGdiScreen::Resize(int width, int height) {
    return m_pHandles->picture.Allocate(m_pHandles->hScreenDc, width, height);
}

bool CGdiScreen::Grab(std::uint32_t, CapturedImage& image) {
    std::string why;
    const std::optional<ScreenRect> rect = CurrentRect(m_Choice, why);
    if (!rect || rect->width <= 0 || rect->height <= 0) return false;
    DibPicture& picture = m_pHandles->picture;
    if (picture.pPixels == nullptr || picture.width != rect->width ||
        picture.height != rect->height) {
        if (!Resize(rect->width, rect->height)) return false;
    }
    m_Rect = *rect;
    m_Mask.BeforeGrab();
    // CAPTUREBLT adds layered windows, which SRCCOPY alone may leave out.
    if (!::BitBlt(picture.hMemoryDc, 0, 0, rect->width, rect->height, m_pHandles->hScreenDc,
                  rect->left, rect->top, SRCCOPY | CAPTUREBLT)) {
        return false;
    }
    if (m_Choice.pointer) DrawPointer(picture, m_Rect);
    ::GdiFlush();
    // GDI may hold drawing calls back in a batch, so the flush has to come before the pixels are
    // read directly, also when no pointer was drawn.
    image.pixels = picture.pPixels;
    image.width = picture.width;
    image.height = picture.height;
    image.stride = picture.Stride();
    m_Mask.Apply(image, m_Rect.left, m_Rect.top);
    return true;
}

std::optional<std::uint32_t> CGdiScreen::WindowOwner(std::uint32_t window) {
    return WindowsWindowOwner(window);
}

}  // namespace vantrel::quimbro
