/*
 * Draws test pictures as pure functions of scene, frame number and size, with no state kept
 * between calls, so a frame can be made in any order and comes out the same. MakeScene sizes the
 * buffer, wraps it in a Canvas and lets Desktop paint the common background; the small-change and
 * video scenes then draw over it. Text and noise come from Hash instead of a random generator.
 * PicturePsnr stands apart and compares two finished buffers.
 */
#include "testsupport/synthetic_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "contracts/picture_format.h"

namespace vantrel::testing {
namespace {

// Mixes up to three numbers into 32 bits. Unsigned arithmetic wraps by definition, so the result
// doesn't depend on the platform. The added constants let a zero argument still contribute to the
// mix.
std::uint32_t Hash(std::uint32_t a, std::uint32_t b, std::uint32_t c = 0) {
    std::uint32_t h =
        a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// A view of a caller's pixel buffer, which must outlive it. Fill and Put clip to the picture, so
// the drawing built on them may run over the edges.
struct Canvas {
    unsigned char* data;
    int bits, width, height, stride;

    void Fill(int x0, int y0, int w, int h, std::uint32_t bgr) {
        // The far edges are computed before x0 and y0 are clamped, or a shape that starts outside
        // would keep its full size: x0 = -5 with w = 10 must cover columns 0 to 4, not 0 to 9.
        const int x1 = std::min(width, x0 + w), y1 = std::min(height, y0 + h);
        x0 = std::max(0, x0);
        y0 = std::max(0, y0);
        const int bpp = bits / 8;
        for (int y = y0; y < y1; ++y) {
            unsigned char* p =
                data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * bpp;
            for (int x = x0; x < x1; ++x, p += bpp) {
                // The lowest byte goes first, so 0x2B579A is stored as 9A 57 2B. A fourth byte, in
                // 32-bit pictures, keeps the value MakeScene gave it.
                p[0] = bgr & 0xFF;
                p[1] = (bgr >> 8) & 0xFF;
                p[2] = (bgr >> 16) & 0xFF;
            }
        }
    }
    void Put(int x, int y, std::uint32_t bgr) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        unsigned char* p =
            data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * (bits / 8);
        p[0] = bgr & 0xFF;
        p[1] = (bgr >> 8) & 0xFF;
        p[2] = (bgr >> 16) & 0xFF;
    }
    // A 6 x 10 pseudo glyph for `code` (0 is a space).
    void Glyph(int x, int y, std::uint32_t code, std::uint32_t bgr) {
        if (code == 0) return;
        for (int gy = 0; gy < 8; ++gy) {
            // Five hash bits per row choose the pixels, so a code has the same shape wherever it
            // is drawn. The 5 x 8 shape leaves a blank column and blank rows in its cell, which
            // keep neighbours apart.
            const std::uint32_t rowBits = Hash(code, static_cast<std::uint32_t>(gy)) & 0x1F;
            for (int gx = 0; gx < 5; ++gx) {
                if (rowBits & (1u << gx)) Put(x + gx, y + 1 + gy, bgr);
            }
        }
    }
    // Text lines of pseudo words; line `first` is drawn at the top.
    void Text(int x0, int y0, int w, int h, int first, std::uint32_t bgr) {
        // Lines are 14 rows apart and drawn only if all 10 rows fit: h = 38 gives three lines, h =
        // 37 gives two.
        for (int line = 0; line * 14 + 10 <= h; ++line) {
            // Content hangs on the line's number in the text, not its place on the screen, so
            // raising `first` moves the same lines up.
            const auto ln = static_cast<std::uint32_t>(first + line);
            // The length is 0 to w / 6 - 1 characters. The lower bound of 1 avoids a modulo by
            // zero when w is under 6, and then the line is empty.
            const int len =
                static_cast<int>(Hash(ln, 7) % static_cast<std::uint32_t>(std::max(1, w / 6)));
            for (int c = 0; c < len; ++c) {
                // About one character in seven is a space; the others get codes 1 to 64, so none
                // of them turns into a space by chance.
                const std::uint32_t code =
                    Hash(ln, static_cast<std::uint32_t>(c)) % 7 == 0 ? 0 : Hash(ln, c, 3) % 64 + 1;
                Glyph(x0 + c * 6, y0 + line * 14, code, bgr);
            }
        }
    }
};

// Paints back to front: the second window overlaps the main one, and the task bar covers whatever
// reaches the bottom 40 rows. The order of the calls is therefore part of the picture.
void Desktop(Canvas& cv, int textFirstLine) {
    // Wallpaper: vertical gradient in bands of 8 rows.
    for (int y = 0; y < cv.height; y += 8) {
        // Runs from 0x40 at the top to at most 0x9F, so each shifted part below stays within its
        // own byte.
        const std::uint32_t v =
            static_cast<std::uint32_t>(0x40 + (y * 0x60) / std::max(1, cv.height));
        cv.Fill(0, y, cv.width, 8, (v << 0) | ((v / 2) << 8) | ((v / 4) << 16));
    }
    // Main window with scrolling text, a second window, a task bar.
    const int ww = cv.width * 3 / 5, wh = cv.height * 3 / 5;
    cv.Fill(cv.width / 10, cv.height / 10, ww, 24, 0x2B579A);
    cv.Fill(cv.width / 10, cv.height / 10 + 24, ww, wh, 0xFFFFFF);
    cv.Text(cv.width / 10 + 8, cv.height / 10 + 32, ww - 16, wh - 16, textFirstLine, 0x202020);
    const int sx = cv.width * 11 / 20, sy = cv.height * 2 / 5;
    cv.Fill(sx, sy, cv.width / 3, 24, 0x606060);
    cv.Fill(sx, sy + 24, cv.width / 3, cv.height / 3, 0xF0F0F0);
    // A fixed first line keeps this window still while the main one scrolls.
    cv.Text(sx + 8, sy + 32, cv.width / 3 - 16, cv.height / 3 - 16, 1000, 0x0000A0);
    cv.Fill(0, cv.height - 40, cv.width, 40, 0x303030);
}

}  // namespace

const char* SceneName(Scene scene) {
    switch (scene) {
        case Scene::kStaticDesktop:
            return "static";
        case Scene::kScrollingText:
            return "scroll";
        case Scene::kSmallChange:
            return "small";
        case Scene::kVideoRegion:
            return "video";
    }
    return "?";
}

void MakeScene(Scene scene, int frame, int bits, int width, int height,
               std::vector<unsigned char>& out) {
    const std::int32_t size = PictureSize(bits, width, height);
    const std::int32_t stride = PictureStride(bits, width);
    // Refills the whole buffer, so nothing of an earlier frame survives in a reused vector. An
    // unusable size leaves it empty.
    out.assign(static_cast<std::size_t>(std::max(0, size)), bits == 32 ? 0xFF : 0);
    if (size <= 0) return;
    Canvas cv{out.data(), bits, width, height, stride};
    // Three text lines per frame, which is 42 pixel rows.
    Desktop(cv, scene == Scene::kScrollingText ? frame * 3 : 0);
    if (scene == Scene::kSmallChange) {
        // Clock: four digits of the frame number in the task bar, and a cursor.
        for (int d = 0; d < 4; ++d) {
            int v = frame;
            // Drops the digits to the right of position d: frame 1234 gives 1, 2, 3, 4 for d = 0
            // to 3. From 10000 on only the last four digits show.
            for (int k = 0; k < 3 - d; ++k) v /= 10;
            // The 1 is added because code 0 would draw a space instead of the digit 0.
            cv.Glyph(width - 60 + d * 8, height - 28, static_cast<std::uint32_t>(v % 10 + 1),
                     0xFFFFFF);
        }
        // The cursor moves 7 right and 5 down per frame and wraps at the edges. It is a triangle
        // widening from 1 to 8 pixels; Fill clips what hangs over the border.
        const int cx = (width / 3 + frame * 7) % std::max(1, width),
                  cy = (height / 3 + frame * 5) % std::max(1, height);
        for (int y = 0; y < 16; ++y)
            cv.Fill(cx, cy + y, y / 2 + 1, 1, y == 15 ? 0x000000 : 0xFFFFFF);
    } else if (scene == Scene::kVideoRegion) {
        // The loop below writes without Canvas's clipping, so the region must be cut to the
        // picture here. At 1920 x 1080 it starts at (640, 360).
        const int vw = std::min(640, width), vh = std::min(360, height);
        const int x0 = (width - vw) / 2, y0 = (height - vh) / 2;
        const int bpp = bits / 8;
        for (int y = 0; y < vh; ++y) {
            unsigned char* p = out.data() + static_cast<std::size_t>(y0 + y) * stride +
                               static_cast<std::size_t>(x0) * bpp;
            for (int x = 0; x < vw; ++x, p += bpp) {
                // Noise of 0 to 31 that changes with every frame but repeats from run to run; one
                // value is shared by the three channels.
                const std::uint32_t n =
                    Hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                         static_cast<std::uint32_t>(frame)) &
                    0x1F;
                // This gradient grows with the frame number and wraps in the cast to a byte. The
                // next two stay in range: at most 199 + 31, and 178 + 31.
                p[0] = static_cast<unsigned char>((x + frame * 4) * 255 / (vw + 1) / 2 + n);
                p[1] = static_cast<unsigned char>(((y + frame * 3) % vh) * 200 / vh + n);
                p[2] = static_cast<unsigned char>(
                    128 + 100 * std::sin((x + y + frame * 8) * 0.02) / 2 + n);
            }
        }
    }
}

// One stride and one pixel size serve both pointers, so the buffers must share bits, width and
// height.
double PicturePsnr(const unsigned char* a, const unsigned char* b, int bits, int width,
                   int height) {
    const std::int32_t stride = PictureStride(bits, width);
    const int bpp = bits / 8;
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        const unsigned char* pa = a + static_cast<std::size_t>(y) * stride;
        const unsigned char* pb = b + static_cast<std::size_t>(y) * stride;
        std::int64_t row = 0;
        for (int x = 0; x < width; ++x, pa += bpp, pb += bpp) {
            for (int c = 0; c < 3; ++c) {
                const int d = pa[c] - pb[c];
                row += d * d;
            }
        }
        sum += static_cast<double>(row);
    }
    const double mse = sum / (3.0 * width * height);
    // Equal pictures would divide by zero below. For scale, a difference of 1 in every compared
    // byte gives an error of 1 and about 48.1 dB.
    if (mse <= 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace vantrel::testing
