#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/capture_backend_internal.h"

namespace vantrel::quimbro {

// The built-in synthetic desktop: a gradient background with icons, three
// windows (pictures, an editor, a terminal whose text scrolls one line per
// frame), a taskbar with a clock that advances one second per frame, and a
// pointer that moves along a fixed path. The picture of frame n depends only on
// n and the size, whatever frames were rendered before.
//
// Rendering is incremental: the static layer (everything but the terminal text,
// the clock and the pointer) is drawn once; each frame restores the regions the
// previous frame changed from it and draws the moving parts again.
class CSyntheticDesktop final : public ICaptureBackend {
public:
    // Sizes the library accepts for the synthetic desktop.
    static constexpr int kMaxSide = 16384;
    static bool IsValidSize(int width, int height) {
        return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
    }

    // `width` and `height` must satisfy IsValidSize.
    CSyntheticDesktop(int width, int height);

    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;

    // Renders frame `sequence` into the canvas (what Grab does).
    void Render(std::uint32_t sequence);
    const std::uint32_t* Pixels() const { return m_Canvas.data(); }
    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }

    // Where the pointer's tip is in frame `sequence`.
    static void PointerPosition(std::uint32_t sequence, int width, int height, int& x, int& y);

    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
    };

private:
    void DrawStaticLayer();
    void DrawTerminalText(std::uint32_t sequence);
    void DrawClock(std::uint32_t sequence);
    void DrawPointer(std::uint32_t sequence);
    void Restore(const Rect& rect);

    const int m_nWidth;
    const int m_nHeight;
    const int m_nScale;  // font and decoration scale: 1, or 2 from 1080 rows up
    Rect m_TerminalBody;
    Rect m_Clock;
    Rect m_Pointer;                       // drawn by the last frame; empty before the first
    std::vector<std::uint32_t> m_Static;  // 0xFFRRGGBB, i.e. bytes B, G, R, 0xFF
    std::vector<std::uint32_t> m_Canvas;
};

}  // namespace vantrel::quimbro
