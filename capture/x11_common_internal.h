#pragma once
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "contracts/IRecorderVideoSource.h"

// Pieces the X11 capture backends share: reply ownership, a MIT-SHM segment,
// the pointer blended into a picture, and rectangle lists.
namespace vantrel::quimbro::x11 {

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, void (*)(void*)>;

template <typename Reply>
ReplyPtr<Reply> Own(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

// Waits for the reply to `cookie`; null on an X error, which is freed here so
// that it never reaches the event queue.
template <typename Fn, typename Cookie>
auto Wait(Fn replyFn, xcb_connection_t* c, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    auto reply = Own(replyFn(c, cookie, &error));
    std::free(error);
    return reply;
}

// Whether pixels of `depth` on this server are 32-bit little-endian BGRX
// (bytes B, G, R, X) with a 32-bit scanline pad.
bool IsBgrxDepth(const xcb_setup_t* setup, int depth);

// Connects to `display` (null: $DISPLAY) and finds the screen it names. The
// connection, owned by the caller, with *screen set; null with `error` set
// ("cannot open the display", "no such screen") and nothing left open.
xcb_connection_t* ConnectToScreen(const char* display, const xcb_screen_t** screen,
                                  std::string& error);

// A System V shared-memory segment attached to one connection's server. The
// kernel frees it once both sides have detached, also if this process dies.
class CShmSegment {
public:
    CShmSegment() = default;
    ~CShmSegment() { Release(); }
    CShmSegment(const CShmSegment&) = delete;
    CShmSegment& operator=(const CShmSegment&) = delete;

    // Replaces the segment by one of `size` bytes attached to `connection`'s
    // server; false (and none) when the server cannot attach it (a server on
    // another machine).
    bool Allocate(xcb_connection_t* connection, std::size_t size);
    void Release();

    xcb_shm_seg_t Id() const { return m_hSegment; }
    std::uint8_t* Data() const { return m_pData; }
    std::size_t Size() const { return m_nSize; }

private:
    xcb_connection_t* m_pConnection = nullptr;
    xcb_shm_seg_t m_hSegment = 0;  // 0: none attached
    std::uint8_t* m_pData = nullptr;
    std::size_t m_nSize = 0;
};

// A BGRX picture of `width` x `height` whose top-left pixel is the root
// window's (originX, originY).
struct PictureView {
    std::uint8_t* pixels;
    int width;
    int height;
    int stride;
    int originX;
    int originY;
};

// Where the pointer of `cursor` covers `view` (clipped; width 0 when it does
// not).
RecorderRect CursorRect(const xcb_xfixes_get_cursor_image_reply_t& cursor, const PictureView& view);

// Alpha-blends the pointer into rows [y0, y1) of `view`.
void BlendCursor(const xcb_xfixes_get_cursor_image_reply_t& cursor, const PictureView& view, int y0,
                 int y1);

// What a picture without changes points its change list at (never read).
inline const RecorderRect kNoChange{0, 0, 0, 0};

// `r` clipped to a width x height picture; width or height 0 when outside.
RecorderRect Clip(RecorderRect r, int width, int height);

// The row ranges [first, second) covered by `rects`, sorted and merged.
std::vector<std::pair<int, int>> RowSpans(const std::vector<RecorderRect>& rects);

}  // namespace vantrel::quimbro::x11
