/*
 * Paints an artificial desktop in memory and hands it out as a 32-bit picture, one per sequence
 * number. The constructor paints the fixed parts into m_Static and copies them to m_Canvas; from
 * then on each Render touches only the terminal body, the clock and the places of the old and the
 * new pointer. The static pass also works out m_TerminalBody and m_Clock, so it has to come before
 * the first frame, and each pointer draw leaves in m_Pointer the area the next frame must clean.
 * Drawing goes through CPainter, whose clipping lets the same layout code serve even a one-pixel
 * canvas.
 */
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "capture/quimbro.h"
#include "capture/synthetic_desktop_internal.h"

namespace vantrel::quimbro {
namespace {

using Rect = CSyntheticDesktop::Rect;

// The parts are not masked, so each must lie in 0..255 or it spills into its neighbour; Rgb(32,
// 34, 40) gives 0xFF202228. The top byte is set here, which makes a pixel drawn with such a colour
// opaque.
constexpr std::uint32_t Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// 5 x 7 glyphs for the characters 32 to 126; one byte per row, top row first,
// bit 4 the leftmost column.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr std::uint8_t kFont[95][kGlyphHeight] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},
    {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00}, {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04}, {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}, {0x0C, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00},
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}, {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}, {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}, {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}, {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}, {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}, {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}, {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E}, {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11},
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}, {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}, {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}, {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}, {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}, {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00}, {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}, {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}, {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}, {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E},
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}, {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C}, {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}, {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}, {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01},
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}, {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E},
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}, {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}, {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}, {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}, {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},
};

// The pointer: 'X' outline, '.' fill, ' ' transparent; the tip is the top left.
constexpr int kPointerWidth = 11;
constexpr int kPointerHeight = 19;
// Rows are read by column number up to kPointerWidth, so each string needs all 11 characters,
// trailing blanks included.
constexpr const char* kPointer[kPointerHeight] = {
    "X          ", "XX         ", "X.X        ", "X..X       ", "X...X      ",
    "X....X     ", "X.....X    ", "X......X   ", "X.......X  ", "X........X ",
    "X.....XXXXX", "X..X..X    ", "X.X X..X   ", "XX  X..X   ", "X    X..X  ",
    "     X..X  ", "      X..X ", "      X..X ", "       XX  ",
};

constexpr std::uint32_t kTaskbarColour = Rgb(32, 34, 40);
constexpr std::uint32_t kTerminalColour = Rgb(12, 12, 16);

// Rectangles are half open, so ones that merely touch do not overlap: {0, 0, 10, 10} and {10, 0,
// 5, 5} give x1 = x0 = 10 and the empty result. A negative width or height also ends there. Empty
// means all zero, so callers need to test only w.
Rect Intersect(const Rect& a, const Rect& b) {
    const int x0 = std::max(a.x, b.x);
    const int y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w);
    const int y1 = std::min(a.y + a.h, b.y + b.h);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Drawing on a 32-bit canvas, clipped to `clip` (itself inside the canvas).
class CPainter {
public:
    // Borrows the pixels, which must outlive the painter. `width` is the length of a canvas row in
    // pixels, not the width of the clip.
    CPainter(std::uint32_t* pixels, int width, const Rect& clip)
        : m_pPixels(pixels), m_nWidth(width), m_Clip(clip) {}

    // Only the first row is filled pixel by pixel; the others are copied from it. Clipping comes
    // first, so a rectangle partly or wholly off the canvas is allowed.
    void Fill(const Rect& rect, std::uint32_t colour) {
        const Rect r = Intersect(rect, m_Clip);
        if (r.w == 0) return;
        std::uint32_t* first = Row(r.y) + r.x;
        std::fill_n(first, r.w, colour);
        for (int y = r.y + 1; y < r.y + r.h; ++y) {
            std::memcpy(Row(y) + r.x, first, static_cast<std::size_t>(r.w) * 4);
        }
    }

    void Frame(const Rect& rect, std::uint32_t colour) {
        Fill({rect.x, rect.y, rect.w, 1}, colour);
        Fill({rect.x, rect.y + rect.h - 1, rect.w, 1}, colour);
        Fill({rect.x, rect.y, 1, rect.h}, colour);
        Fill({rect.x + rect.w - 1, rect.y, 1, rect.h}, colour);
    }

    void Pixel(int x, int y, std::uint32_t colour) {
        if (x < m_Clip.x || y < m_Clip.y || x >= m_Clip.x + m_Clip.w || y >= m_Clip.y + m_Clip.h) {
            return;
        }
        Row(y)[x] = colour;
    }

    // Text at `scale`, top left at (x, y); characters outside 32..126 show as '?'.
    void Text(int x, int y, const char* text, std::uint32_t colour, int scale) {
        for (; *text != '\0'; ++text, x += (kGlyphWidth + 1) * scale) {
            // Later characters lie further right still, so the rest of the string cannot show.
            if (x >= m_Clip.x + m_Clip.w) return;
            int c = static_cast<unsigned char>(*text);
            if (c < 32 || c > 126) c = '?';
            if (c == ' ') continue;
            const std::uint8_t* glyph = kFont[c - 32];
            for (int gy = 0; gy < kGlyphHeight; ++gy) {
                for (int gx = 0; gx < kGlyphWidth; ++gx) {
                    // gx = 0 tests 0x10, the left column, and gx = 4 tests 0x01, the right one.
                    if ((glyph[gy] & (0x10 >> gx)) == 0) continue;
                    if (scale == 1) {
                        Pixel(x + gx, y + gy, colour);
                    } else {
                        Fill({x + gx * scale, y + gy * scale, scale, scale}, colour);
                    }
                }
            }
        }
    }

private:
    // Does not check y: callers clip first. The cast makes the product a size_t before it can
    // overflow an int.
    std::uint32_t* Row(int y) { return m_pPixels + static_cast<std::size_t>(y) * m_nWidth; }

    std::uint32_t* m_pPixels;
    int m_nWidth;
    Rect m_Clip;
};

// A triangle wave over [0, range]: 0, 1, ..., range, range - 1, ..., 0, ...
int Bounce(std::uint64_t value, int range) {
    // A canvas side of one pixel gives range 0, which would otherwise make the modulo below divide
    // by zero.
    if (range <= 0) return 0;
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(range);
    const std::uint64_t phase = value % period;
    // With range 3 the period is 6: value 4 has phase 4 and gives 6 - 4 = 2, on the way back down.
    return static_cast<int>(phase <= static_cast<std::uint64_t>(range) ? phase : period - phase);
}

// Turns fractions of the canvas into pixels, cutting off decimals: 0.56 of 640 is 358.4 and
// becomes 358. The size is at least 1, but the position may be 0.
Rect Scaled(int width, int height, double x, double y, double w, double h) {
    return {static_cast<int>(width * x), static_cast<int>(height * y),
            std::max(1, static_cast<int>(width * w)), std::max(1, static_cast<int>(height * h))};
}

}  // namespace

CSyntheticDesktop::CSyntheticDesktop(int width, int height)
    : m_nWidth(width),
      m_nHeight(height),
      m_nScale(height >= 1080 ? 2 : 1),
      m_Static(static_cast<std::size_t>(width) * height),
      m_Canvas(static_cast<std::size_t>(width) * height) {
    assert(IsValidSize(width, height));
    DrawStaticLayer();
    // Frames repaint only the moving regions, so the rest of the canvas has to come from this one
    // copy.
    m_Canvas = m_Static;
}

// Works from back to front: whatever is painted later covers what is there, so the order of the
// blocks is the stacking order of the windows.
void CSyntheticDesktop::DrawStaticLayer() {
    const int w = m_nWidth;
    const int h = m_nHeight;
    const int s = m_nScale;
    const Rect all{0, 0, w, h};
    CPainter p(m_Static.data(), w, all);

    // Background: a vertical gradient with a lighter band across the middle.
    for (int y = 0; y < h; ++y) {
        // Runs from 0 in the top row to 255 in the bottom one; a single row has no h - 1 to divide
        // by.
        const int t = h > 1 ? y * 255 / (h - 1) : 0;
        // 60 in the middle row, falling to about 0 at the edges. For h = 480, row 240 has t = 127
        // and band = 60, hence Rgb(60, 79, 169). No channel leaves 0..255 over these ranges.
        const int band = std::max(0, 60 - std::abs(y - h / 2) * 120 / std::max(1, h));
        p.Fill({0, y, w, 1}, Rgb(static_cast<std::uint32_t>(30 + band / 2),
                                 static_cast<std::uint32_t>(80 - t / 6 + band / 3),
                                 static_cast<std::uint32_t>(140 - t / 4 + band)));
    }

    // Desktop icons with labels.
    const char* icons[] = {"Home", "Trash", "Notes"};
    const std::uint32_t iconColours[] = {Rgb(230, 190, 70), Rgb(160, 170, 180), Rgb(120, 200, 120)};
    for (int i = 0; i < 3; ++i) {
        const Rect icon{12 * s, 14 * s + i * 56 * s, 28 * s, 24 * s};
        p.Fill(icon, iconColours[i]);
        p.Frame(icon, Rgb(20, 20, 20));
        p.Text(icon.x - 2 * s, icon.y + icon.h + 3 * s, icons[i], Rgb(255, 255, 255), s);
    }

    const int titleHeight = 10 * s + 4;
    // Paints one window and returns its body, the area inside the frame and below the title bar.
    // At scale 1, {0, 0, 100, 50} gives {1, 14, 98, 35}, whose last row is 48, just above the
    // frame line. On a tiny canvas the result can have a negative size, so callers must clip it.
    auto window = [&](const Rect& r, const char* title, std::uint32_t titleColour,
                      std::uint32_t body) {
        p.Fill({r.x + 3, r.y + 3, r.w, r.h}, Rgb(10, 20, 35));  // shadow
        p.Fill(r, body);
        p.Fill({r.x, r.y, r.w, titleHeight}, titleColour);
        // Clipped to the window so that a long title does not run onto the desktop, and to the
        // canvas because CPainter needs a clip inside it.
        CPainter inside(m_Static.data(), w, Intersect(r, all));
        inside.Text(r.x + 4 * s, r.y + 2 + s, title, Rgb(250, 250, 250), s);
        for (int b = 0; b < 3; ++b) {
            const int size = titleHeight - 4;
            p.Fill({r.x + r.w - (b + 1) * (size + 3), r.y + 2, size, size},
                   b == 0 ? Rgb(220, 80, 70) : Rgb(200, 200, 205));
        }
        // Comes last because the body and title fills also cover the border pixels.
        p.Frame(r, Rgb(60, 60, 70));
        return Rect{r.x + 1, r.y + titleHeight, r.w - 2, r.h - titleHeight - 1};
    };

    // Back: a picture viewer with coloured tiles.
    const Rect pictures = Scaled(w, h, 0.56, 0.05, 0.38, 0.33);
    const Rect tiles =
        window(pictures, "Pictures - holiday", Rgb(110, 115, 125), Rgb(235, 235, 235));
    const int cols = 6, rows = 4;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // The division drops the remainder, which stays blank at the right and bottom. A cell
            // of 6 pixels or less leaves nothing after the margins, and Fill then paints nothing.
            const int tw = tiles.w / cols, th = tiles.h / rows;
            const auto k = static_cast<std::uint32_t>(r * cols + c);
            p.Fill({tiles.x + c * tw + 3, tiles.y + r * th + 3, tw - 6, th - 6},
                   Rgb((k * 53) % 200 + 40, (k * 97) % 200 + 40, (k * 31) % 200 + 40));
        }
    }

    // Middle: an editor with a line-number gutter and source text.
    const Rect editor = Scaled(w, h, 0.50, 0.30, 0.46, 0.60);
    const Rect page = window(editor, "notes.txt - Editor", Rgb(110, 115, 125), Rgb(252, 252, 248));
    p.Fill({page.x, page.y, 26 * s, page.h}, Rgb(225, 228, 232));
    static const char* const kDocument[] = {
        "Screen sharing - meeting notes",
        "",
        "1. Capture the desktop at the chosen rate.",
        "2. Encode each picture and cut it into fragments.",
        "3. Viewers put the fragments together again.",
        "",
        "for (int i = 0; i < frames; ++i) {",
        "    capture(i);",
        "    encode(i);",
        "}",
        "",
        "Open points: pointer shape, window filter, 4K.",
    };
    const int lineHeight = 10 * s;
    char number[16];
    CPainter text(m_Static.data(), w, Intersect(page, all));
    for (int i = 0; page.y + 4 * s + (i + 1) * lineHeight < page.y + page.h; ++i) {
        const int y = page.y + 4 * s + i * lineHeight;
        std::snprintf(number, sizeof number, "%2d", i + 1);
        text.Text(page.x + 2 * s, y, number, Rgb(130, 130, 140), s);
        text.Text(page.x + 32 * s, y, kDocument[i % 12], Rgb(30, 40, 60), s);
    }

    // Front: the terminal, whose body the frames fill.
    const Rect terminal = Scaled(w, h, 0.06, 0.09, 0.42, 0.58);
    // The terminal is the last window painted because each frame refills its whole body, which
    // would wipe out a window lying over it. The body is clipped to the canvas as it later serves
    // as a CPainter clip.
    m_TerminalBody =
        Intersect(window(terminal, "Terminal", Rgb(50, 100, 190), kTerminalColour), all);

    // Taskbar with a start button, a button per window and the clock's place.
    const int taskbarHeight = std::min(h, 12 * s + 8);
    const Rect taskbar{0, h - taskbarHeight, w, taskbarHeight};
    p.Fill(taskbar, kTaskbarColour);
    p.Fill({2, taskbar.y + 2, 40 * s, taskbarHeight - 4}, Rgb(60, 140, 80));
    p.Text(2 + 6 * s, taskbar.y + 4, "Start", Rgb(255, 255, 255), s);
    const char* buttons[] = {"Terminal", "Editor", "Pictures"};
    for (int i = 0; i < 3; ++i) {
        const Rect b{46 * s + i * 64 * s, taskbar.y + 2, 60 * s, taskbarHeight - 4};
        p.Fill(b, i == 0 ? Rgb(70, 75, 90) : Rgb(50, 52, 60));
        p.Text(b.x + 4 * s, b.y + 2, buttons[i], Rgb(220, 220, 225), s);
    }
    // Eight characters of HH:MM:SS plus 4 pixels on either side: 56 at scale 1, 104 at scale 2. A
    // narrower canvas cuts the region, which then starts at column 0.
    const int clockWidth = 8 * (kGlyphWidth + 1) * s + 8;
    m_Clock = Intersect({w - clockWidth, taskbar.y, clockWidth, taskbarHeight}, all);
}

// Does no clipping: the rectangle must lie inside the canvas, as those cut by Intersect do. An
// empty one copies nothing, which is why the first frame can restore m_Pointer too.
void CSyntheticDesktop::Restore(const Rect& rect) {
    for (int y = rect.y; y < rect.y + rect.h; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * m_nWidth + rect.x;
        std::memcpy(&m_Canvas[offset], &m_Static[offset], static_cast<std::size_t>(rect.w) * 4);
    }
}

// Fills the body before writing, so no Restore is needed. Each line's text and colour come from n
// alone, and line i of frame k + 1 has the same n as line i + 1 of frame k, so the output appears
// to move up.
void CSyntheticDesktop::DrawTerminalText(std::uint32_t sequence) {
    const int s = m_nScale;
    CPainter p(m_Canvas.data(), m_nWidth, m_TerminalBody);
    p.Fill(m_TerminalBody, kTerminalColour);
    const int lineHeight = 10 * s;
    // On a 640 x 480 canvas the body is 263 rows high, which gives (263 - 4) / 10 = 25 lines. At
    // least one line is attempted even in a body too small for it; the clip cuts it.
    const int lines = std::max(1, (m_TerminalBody.h - 4 * s) / lineHeight);
    char text[96];
    for (int i = 0; i < lines; ++i) {
        // Line n of the session's output; each frame scrolls by one line.
        const std::uint32_t n = sequence + static_cast<std::uint32_t>(i);
        std::uint32_t colour = Rgb(200, 200, 200);
        switch (n % 8) {
            case 0:
                std::snprintf(text, sizeof text, "user@desk:~/src$ make -j8 part_%u", n);
                colour = Rgb(120, 230, 120);
                break;
            case 1:
                // The percentage stays in 0..100: n = 17 gives 119 % 101 = 18.
                std::snprintf(text, sizeof text, "[%3u%%] Building CXX object src/unit_%u.o",
                              n * 7 % 101, n);
                break;
            case 2:
                std::snprintf(text, sizeof text, "[%3u%%] Linking shared library libdemo.so",
                              n * 7 % 101);
                break;
            case 3:
                std::snprintf(text, sizeof text, "  ok    case_%04u  (%u ms)", n, n % 97);
                colour = Rgb(150, 200, 255);
                break;
            case 4:
                std::snprintf(text, sizeof text, "user@desk:~/src$ git log --oneline -n %u",
                              n % 9 + 1);
                colour = Rgb(120, 230, 120);
                break;
            case 5:
                std::snprintf(text, sizeof text, "%08x Tidy the frame queue (#%u)", n * 2654435761u,
                              n);
                colour = Rgb(230, 200, 110);
                break;
            case 6:
                std::snprintf(text, sizeof text, "warning: unused variable 'tmp%u'", n % 50);
                colour = Rgb(240, 130, 110);
                break;
            default:
                std::snprintf(text, sizeof text, "-rw-r--r-- 1 user user %6u notes_%u.txt",
                              n * 131 % 99991, n);
                break;
        }
        p.Text(m_TerminalBody.x + 4 * s, m_TerminalBody.y + 3 * s + i * lineHeight, text, colour,
               s);
    }
    // A blinking block cursor after the last line.
    if (sequence % 2 == 0) {
        // Needs 6 * s rows beyond the lines counted above to show whole; with fewer the clip trims
        // it. A body of 263 rows has 9 left over at scale 1, so it fits.
        p.Fill({m_TerminalBody.x + 4 * s, m_TerminalBody.y + 3 * s + lines * lineHeight,
                kGlyphWidth * s, kGlyphHeight * s},
               Rgb(200, 200, 200));
    }
}

// The text is painted without a background, so the old digits have to be removed first.
void CSyntheticDesktop::DrawClock(std::uint32_t sequence) {
    Restore(m_Clock);
    // 09:41:00 at frame 0, one second per frame.
    const std::uint32_t t = (9 * 3600 + 41 * 60 + sequence % 86400u) % 86400u;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", t / 3600, t / 60 % 60, t % 60);
    CPainter p(m_Canvas.data(), m_nWidth, m_Clock);
    p.Text(m_Clock.x + 4, m_Clock.y + 4, text, Rgb(255, 255, 255), m_nScale);
}

void CSyntheticDesktop::PointerPosition(std::uint32_t sequence, int width, int height, int& x,
                                        int& y) {
    // Moves 13 columns and 7 rows a frame, counted in 64 bits so that large sequence numbers do
    // not wrap and make the pointer jump. On 800 x 600, frame 0 is at (200, 200) and frame 1 at
    // (213, 207). Ranges of width - 1 and height - 1 keep the tip on the canvas.
    x = Bounce(static_cast<std::uint64_t>(sequence) * 13 + static_cast<std::uint64_t>(width) / 4,
               width - 1);
    y = Bounce(static_cast<std::uint64_t>(sequence) * 7 + static_cast<std::uint64_t>(height) / 3,
               height - 1);
}

void CSyntheticDesktop::DrawPointer(std::uint32_t sequence) {
    int px = 0, py = 0;
    PointerPosition(sequence, m_nWidth, m_nHeight, px, py);
    const int s = m_nScale;
    // Records the whole bitmap area, transparent parts included, cut to the canvas. The next
    // Render hands it to Restore, so it must cover each pixel painted below.
    m_Pointer =
        Intersect({px, py, kPointerWidth * s, kPointerHeight * s}, {0, 0, m_nWidth, m_nHeight});
    CPainter p(m_Canvas.data(), m_nWidth, {0, 0, m_nWidth, m_nHeight});
    for (int y = 0; y < kPointerHeight; ++y) {
        for (int x = 0; x < kPointerWidth; ++x) {
            const char c = kPointer[y][x];
            if (c == ' ') continue;
            p.Fill({px + x * s, py + y * s, s, s}, c == 'X' ? Rgb(0, 0, 0) : Rgb(255, 255, 255));
        }
    }
}

// Restoring the old pointer has to come first: it puts static pixels back, maybe inside the
// terminal or the clock, and the next two steps then redraw those. The new pointer goes last to
// lie on top.
void CSyntheticDesktop::Render(std::uint32_t sequence) {
    // Everything the previous frame drew lies in these regions; restoring them
    // leaves the static layer, so the result depends on `sequence` alone.
    Restore(m_Pointer);
    DrawTerminalText(sequence);
    DrawClock(sequence);
    DrawPointer(sequence);
}

// The picture is lent, not copied: `pixels` points into m_Canvas, so the next Render overwrites it
// and it ends with this object. Rows follow each other without padding.
bool CSyntheticDesktop::Grab(std::uint32_t sequence, CapturedImage& image) {
    Render(sequence);
    image.pixels = reinterpret_cast<const std::uint8_t*>(m_Canvas.data());
    image.width = m_nWidth;
    image.height = m_nHeight;
    image.stride = m_nWidth * 4;
    return true;
}

// The editor and the pictures window belong to one process, so an owner does not identify a single
// window. Unknown numbers give no owner.
std::optional<std::uint32_t> CSyntheticDesktop::WindowOwner(std::uint32_t window) {
    switch (window) {
        case kSyntheticDesktopWindow:
            return kSyntheticShellProcess;
        case kSyntheticTerminalWindow:
            return kSyntheticTerminalProcess;
        case kSyntheticEditorWindow:
        case kSyntheticPicturesWindow:
            return kSyntheticOfficeProcess;
        default:
            return std::nullopt;
    }
}

}  // namespace vantrel::quimbro
