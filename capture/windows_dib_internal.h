#pragma once
#include <windows.h>

#include "capture/windows_screen_internal.h"

// What both Windows screen backends keep a picture in: a top-down 32-bit DIB
// section selected into a memory DC, so that GDI can draw the pointer into it.
namespace vantrel::quimbro {

struct DibPicture {
    HDC hMemoryDc = nullptr;
    HBITMAP hBitmap = nullptr;
    HGDIOBJ hPrevious = nullptr;
    std::uint8_t* pPixels = nullptr;
    int width = 0;
    int height = 0;

    DibPicture() = default;
    DibPicture(const DibPicture&) = delete;
    DibPicture& operator=(const DibPicture&) = delete;
    ~DibPicture() { Release(); }

    // (Re)allocates for width x height; false when GDI refuses.
    bool Allocate(HDC compatibleWith, int newWidth, int newHeight);
    void Release();
    int Stride() const { return width * 4; }
};

// Draws the pointer, if it shows, into `picture`, which shows `rect` of the
// virtual screen.
void DrawPointer(DibPicture& picture, const ScreenRect& rect);

}  // namespace vantrel::quimbro
