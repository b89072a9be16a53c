/*
 * Helper layer for reading pictures from an X server: it picks the screen, checks the pixel
 * layout, shares memory with the server and draws the pointer into captured pixels. Setup runs in
 * that order, since the format test needs the connection's setup data and the shared segment is
 * attached over that same connection. Pointer drawing and pointer bounds use the same validity
 * test and the same offset from screen to view coordinates, so the reported rectangle encloses the
 * pixels that get blended. Rectangles are clipped to the view, and row ranges are half-open
 * throughout.
 */
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>

#include "capture/x11_common_internal.h"

namespace vantrel::quimbro::x11 {
namespace {

// Blends one premultiplied ARGB pixel over a BGRX pixel.
inline void BlendPixel(std::uint8_t* dst, std::uint32_t argb) {
    const std::uint32_t a = argb >> 24;
    if (a == 0) return;
    // Colour is already multiplied by alpha, so only the destination is scaled.
    const std::uint32_t src[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
    for (int i = 0; i < 3; ++i) {
        // Adding 127 rounds to nearest: with a = 128, src 100 and dst 200, (200 * 127 + 127) / 255
        // is 100, giving 200. The clamp below catches colours larger than their alpha, which would
        // otherwise wrap. The fourth destination byte stays untouched.
        const std::uint32_t v = src[i] + (dst[i] * (255 - a) + 127) / 255;
        dst[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
    }
}

// Whether the reply holds the width x height pixels it announces: xcb read
// the 32-byte header and `length` words after it, and counts the image by the
// announced size alone.
bool CursorUsable(const xcb_xfixes_get_cursor_image_reply_t& cursor) {
    static_assert(sizeof(xcb_xfixes_get_cursor_image_reply_t) == 32);
    // Widened first, because two 16-bit sizes would multiply as int and could overflow.
    return std::uint64_t{cursor.width} * cursor.height <= cursor.length;
}

}  // namespace

xcb_connection_t* ConnectToScreen(const char* display, const xcb_screen_t** screen,
                                  std::string& error) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(c)) {
        // xcb_connect returns an object even on failure, and it still has to be freed.
        xcb_disconnect(c);
        error = "cannot open the display";
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    // Running out of roots means the display string named a screen number the server does not
    // have.
    if (it.rem == 0) {
        xcb_disconnect(c);
        error = "no such screen";
        return nullptr;
    }
    *screen = it.data;
    return c;
}

bool IsBgrxDepth(const xcb_setup_t* setup, int depth) {
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (depth != 24 && depth != 32))
        return false;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0;
         xcb_format_next(&f)) {
        // Depth alone is not enough, as depth 24 may also be stored in 3 packed bytes; the first
        // format listed for the depth decides.
        if (f.data->depth == depth)
            return f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
    }
    return false;
}

bool CShmSegment::Allocate(xcb_connection_t* connection, std::size_t size) {
    Release();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address != reinterpret_cast<void*>(-1)) {
        const xcb_shm_seg_t segment = xcb_generate_id(connection);
        // The checked request waits for the server's answer, so its attach has succeeded or failed
        // before the id is marked for removal below.
        auto failed = Own(xcb_request_check(
            connection,
            xcb_shm_attach_checked(connection, segment, static_cast<std::uint32_t>(id), 0)));
        if (!failed) {
            m_pConnection = connection;
            m_hSegment = segment;
            m_pData = static_cast<std::uint8_t*>(address);
            m_nSize = size;
        } else {
            shmdt(address);
        }
    }
    // Marks the segment for destruction once the last user detaches, so it cannot outlive both
    // processes. Doing this before the server attaches could make that attach fail.
    shmctl(id, IPC_RMID, nullptr);
    return m_hSegment != 0;
}

// Can be called repeatedly, but the connection must still be open while a segment is attached. The
// flush pushes out the detach, which would otherwise sit in the output buffer.
void CShmSegment::Release() {
    if (m_hSegment != 0) {
        xcb_shm_detach(m_pConnection, m_hSegment);
        xcb_flush(m_pConnection);
        m_hSegment = 0;
    }
    if (m_pData != nullptr) {
        shmdt(m_pData);
        m_pData = nullptr;
        m_nSize = 0;
    }
}

RecorderRect CursorRect(const xcb_xfixes_get_cursor_image_reply_t& cursor,
                        const PictureView& view) {
    if (!CursorUsable(cursor)) return {0, 0, 0, 0};
    // The hotspot lies at the pointer position: x 100, xhot 4 and originX 90 put the left edge at
    // 6.
    const RecorderRect r{cursor.x - cursor.xhot - view.originX,
                         cursor.y - cursor.yhot - view.originY, cursor.width, cursor.height};
    return Clip(r, view.width, view.height);
}

// Draws only rows y0 up to but excluding y1, in view coordinates, so a picture can be done in
// bands. Bands must not overlap, since blending a translucent pixel twice changes it again.
void BlendCursor(const xcb_xfixes_get_cursor_image_reply_t& cursor, const PictureView& view, int y0,
                 int y1) {
    if (!CursorUsable(cursor)) return;
    const int cw = cursor.width;
    const int ch = cursor.height;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
    const int left = cursor.x - cursor.xhot - view.originX;
    const int top = cursor.y - cursor.yhot - view.originY;
    const int x0 = std::max(0, left), x1 = std::min(view.width, left + cw);
    y0 = std::max({y0, top, 0});
    y1 = std::min({y1, top + ch, view.height});
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = view.pixels + static_cast<std::size_t>(y) * view.stride;
        // Skips cursor rows cut off above the view: with top = -3, view row 0 reads cursor row 3.
        const std::uint32_t* src = argb + static_cast<std::size_t>(y - top) * cw;
        for (int x = x0; x < x1; ++x) BlendPixel(row + 4 * x, src[x - left]);
    }
}

RecorderRect Clip(RecorderRect r, int width, int height) {
    // 64-bit edges keep x + width from overflowing. In a 100 x 100 view, {-5, 10, 20, 10} becomes
    // {0, 10, 15, 10}.
    const std::int64_t x0 = std::max<std::int64_t>(r.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(r.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, height);
    if (x1 <= x0 || y1 <= y0) return {0, 0, 0, 0};
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
            static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

// Reduces rectangles to sorted, disjoint row ranges, ignoring columns and empty rectangles. Rows
// 40-50, 10-20 and 20-30 yield {10, 30} and {40, 50}.
std::vector<std::pair<int, int>> RowSpans(const std::vector<RecorderRect>& rects) {
    std::vector<std::pair<int, int>> spans;
    for (const RecorderRect& r : rects) {
        if (r.width > 0 && r.height > 0) spans.emplace_back(r.y, r.y + r.height);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto& s : spans) {
        // Sorting by start means only the last merged span can touch this one. Taking the larger
        // end matters when a span lies inside it: {0, 100} then {10, 20} must stay {0, 100}.
        if (!merged.empty() && s.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged.push_back(s);
    }
    return merged;
}

}  // namespace vantrel::quimbro::x11
