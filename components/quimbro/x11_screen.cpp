/*
 * Captures the root window of an X11 screen over XCB, either into a shared memory segment that the
 * server fills or from a plain GetImage reply. Open checks the pixel format and finds out which
 * extensions can be used. Grab and GrabInBands both end in Take, which sends its requests
 * together, collects the replies, blends the pointer into the pixels and passes on finished bands.
 * When the size is unknown or has changed, Take calls Resize and tries again. The resulting image
 * points into the segment or the kept reply, so a later grab may overwrite or release it.
 */
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "components/quimbro/x11_screen_internal.h"
#include "contracts/log_line_internal.h"
#include "contracts/picture_format.h"
#include "platform/window_owner_x11.h"
#include "util/h/RtLog.h"

namespace vantrel::quimbro {
namespace {

void Log(const char* text) {
    CRtLogLine(kRtLogLevelEvent) << "X11Screen::" << text;
}

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, void (*)(void*)>;

template <typename Reply>
ReplyPtr<Reply> Own(Reply* reply) {
    // XCB allocates replies with malloc, so they have to be released with free and not with
    // delete.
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

// Blends one premultiplied ARGB pixel over a BGRX pixel.
inline void BlendPixel(std::uint8_t* dst, std::uint32_t argb) {
    const std::uint32_t a = argb >> 24;
    if (a == 0) return;
    const std::uint32_t src[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
    for (int i = 0; i < 3; ++i) {
        // The source is already multiplied by its alpha, so only the old pixel is scaled; the 127
        // rounds to nearest. Example: alpha 128, source 64 and old value 200 give 64 + (200 * 127
        // + 127) / 255 = 64 + 100 = 164.
        const std::uint32_t v = src[i] + (dst[i] * (255 - a) + 127) / 255;
        // The limit matters only when a colour exceeds its own alpha, which properly premultiplied
        // pixels never do.
        dst[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
    }
}

}  // namespace

std::unique_ptr<X11Screen> X11Screen::Open(const char* display, bool allowShm, std::string& error) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display, &screenNumber);
    // xcb_connect returns a connection object even on failure, and that object still has to be
    // disconnected.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        error = "cannot open the display";
        return nullptr;
    }
    std::unique_ptr<X11Screen> screen(new X11Screen);
    // From here on the screen owns the connection, so each early return below closes it through
    // the destructor.
    screen->m_pConnection = c;

    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        error = "no such screen";
        return nullptr;
    }
    const xcb_screen_t* root = it.data;
    screen->m_hRoot = root->root;

    // 32-bit little-endian pixels with blue in the low byte: bytes B, G, R, X.
    bool formatOk = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                    (root->root_depth == 24 || root->root_depth == 32);
    if (formatOk) {
        bool found = false;
        xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup);
        for (; f.rem > 0; xcb_format_next(&f)) {
            if (f.data->depth == root->root_depth) {
                // Depth does not settle the storage size: depth 24 can be packed in 24 or 32 bits,
                // and the rest of the code assumes 4 bytes per pixel with no row padding.
                found = f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
            }
        }
        formatOk = found;
    }
    if (formatOk) {
        bool found = false;
        for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(root); d.rem > 0;
             xcb_depth_next(&d)) {
            for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0;
                 xcb_visualtype_next(&v)) {
                if (v.data->visual_id == root->root_visual) {
                    // The masks confirm the channel order: blue in the low byte, then green, then
                    // red.
                    found = v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                            v.data->blue_mask == 0xFF;
                }
            }
        }
        formatOk = found;
    }
    if (!formatOk) {
        error = "unsupported root window format (needs 24 or 32 bit BGRX)";
        return nullptr;
    }

    // The extension queries and the atom request go out before the first wait, so their answers
    // can share a round trip.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    const char kPid[] = "_NET_WM_PID";
    const xcb_intern_atom_cookie_t atom = xcb_intern_atom(c, 0, sizeof kPid - 1, kPid);

    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (allowShm && shm != nullptr && shm->present) {
        auto version = Wait(xcb_shm_query_version_reply, c, xcb_shm_query_version(c));
        screen->m_bShmAllowed = version != nullptr;
    }
    if (allowShm && !screen->m_bShmAllowed) Log("MIT-SHM not available, using GetImage");

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes != nullptr && xfixes->present) {
        // XFixes expects a client to announce its version before it sends other requests, so this
        // is needed even apart from the check.
        auto version =
            Wait(xcb_xfixes_query_version_reply, c,
                 xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION));
        screen->m_bCursor = version != nullptr && version->major_version >= 1;
    }
    if (!screen->m_bCursor) Log("XFixes not available, the pointer is not drawn");

    auto atomReply = Wait(xcb_intern_atom_reply, c, atom);
    if (atomReply) screen->m_hPidAtom = atomReply->atom;

    // A connection lost on the way also yields null replies, which would otherwise pass for
    // missing extensions.
    if (xcb_connection_has_error(c)) {
        error = "the display connection failed";
        return nullptr;
    }
    return screen;
}

X11Screen::~X11Screen() {
    if (m_pConnection == nullptr) return;
    // Detaching sends a request, so it has to happen while the connection is still open.
    DetachSegment();
    xcb_disconnect(m_pConnection);
}

void X11Screen::DetachSegment() {
    if (m_hSegment != 0) {
        xcb_shm_detach(m_pConnection, m_hSegment);
        // No reply is awaited here, so without the flush the request could sit in the output
        // buffer and the server would keep the segment mapped.
        xcb_flush(m_pConnection);
        m_hSegment = 0;
    }
    if (m_pShm != nullptr) {
        shmdt(m_pShm);
        m_pShm = nullptr;
        m_nShmSize = 0;
    }
}

bool X11Screen::Resize(int width, int height) {
    DetachSegment();
    m_pReply.reset();
    // Zeroed first so that a failure below leaves no size behind; the next Take then sees haveSize
    // false and starts by asking for it.
    m_nWidth = m_nHeight = m_nStride = 0;
    if (PictureSize(32, width, height) < 0) {
        m_strError = "unusable screen size";
        return false;
    }
    m_nWidth = width;
    m_nHeight = height;
    m_nStride = width * 4;
    if (!m_bShmAllowed) return true;

    const std::size_t size = static_cast<std::size_t>(m_nStride) * height;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id >= 0) {
        void* address = shmat(id, nullptr, 0);
        if (address != reinterpret_cast<void*>(-1)) {
            const xcb_shm_seg_t segment = xcb_generate_id(m_pConnection);
            // The checked request waits for the server's verdict, so a refusal is handled here
            // instead of arriving later as an event. It also means the server has attached before
            // the segment is marked for removal below.
            auto failed = Own(xcb_request_check(
                m_pConnection,
                xcb_shm_attach_checked(m_pConnection, segment, static_cast<std::uint32_t>(id), 0)));
            if (!failed) {
                m_hSegment = segment;
                m_pShm = static_cast<std::uint8_t*>(address);
                m_nShmSize = size;
            } else {
                shmdt(address);
            }
        }
        // Freed by the kernel once both sides have detached, also if this
        // process dies.
        shmctl(id, IPC_RMID, nullptr);
    }
    if (m_hSegment == 0) {
        // A server on another machine cannot attach our memory: stay with
        // GetImage on this connection.
        Log("cannot attach a MIT-SHM segment, using GetImage");
        // Resize still succeeds, and later size changes no longer try shared memory.
        m_bShmAllowed = false;
    }
    return true;
}

void X11Screen::SetBands(int count) {
    // The upper limit keeps the band requests within the fixed array in Take, and the lower one
    // avoids a division by zero there.
    m_nBands = std::clamp(count, 1, kMaxBands);
}

bool X11Screen::Grab(std::uint32_t, CapturedImage& image) {
    return Take(nullptr, image);
}

bool X11Screen::GrabInBands(std::uint32_t, CapturedImage& image, IBandSink& bands) {
    return Take(&bands, image);
}

bool X11Screen::Take(IBandSink* bands, CapturedImage& image) {
    xcb_connection_t* c = m_pConnection;
    // Normally one pass; another when the size changed under the request.
    m_strError.clear();
    // The first grab spends one pass on learning the size, which leaves two for the picture.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (xcb_connection_has_error(c)) {
            m_strError = "the display connection is broken";
            return false;
        }
        const bool haveSize = m_nWidth > 0;
        const bool useShm = haveSize && m_hSegment != 0;
        // Bands only where the server writes straight into our memory; a plain
        // reply is a buffer of its own.
        const int bandCount =
            useShm && bands != nullptr ? std::max(1, std::min(m_nBands, m_nHeight)) : 1;
        const auto w = static_cast<std::uint16_t>(m_nWidth);
        const auto h = static_cast<std::uint16_t>(m_nHeight);
        // Multiplying before dividing spreads the remainder and makes the last band end exactly at
        // the bottom. Example: 100 rows in 3 bands start at 0, 33 and 66, with 100 as the end.
        auto bandTop = [&](int k) { return k * m_nHeight / bandCount; };

        const xcb_get_geometry_cookie_t geometry = xcb_get_geometry(c, m_hRoot);
        xcb_xfixes_get_cursor_image_cookie_t cursor{};
        bool cursorPending = haveSize && m_bCursor;
        if (cursorPending) cursor = xcb_xfixes_get_cursor_image(c);
        xcb_get_image_cookie_t plainImage{};
        std::array<xcb_shm_get_image_cookie_t, kMaxBands> shmBands{};
        int issued = 0;  // band requests sent
        int waited = 0;  // band replies taken
        if (useShm) {
            // All at once: the server copies band after band while the replies
            // of the first ones are being worked on.
            for (; issued < bandCount; ++issued) {
                const int top = bandTop(issued);
                const auto rows = static_cast<std::uint16_t>(bandTop(issued + 1) - top);
                // A byte offset into the segment, so the bands join up to one picture. Example:
                // row 33 with a stride of 400 starts at byte 13200.
                const auto offset =
                    static_cast<std::uint32_t>(top) * static_cast<std::uint32_t>(m_nStride);
                shmBands[issued] =
                    xcb_shm_get_image(c, m_hRoot, 0, static_cast<std::int16_t>(top), w, rows, ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, m_hSegment, offset);
            }
        } else if (haveSize) {
            plainImage = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_hRoot, 0, 0, w, h, ~0u);
        }

        // XCB holds on to replies nobody fetches, so each way out of a pass must give up those
        // still due. For bands these are the ones from `waited` up to `issued`; the plain image
        // counts as due because this is called only before its reply is taken.
        auto discardRest = [&] {
            if (cursorPending) xcb_discard_reply(c, cursor.sequence);
            cursorPending = false;
            for (int k = waited; k < issued; ++k) xcb_discard_reply(c, shmBands[k].sequence);
            if (haveSize && !useShm) xcb_discard_reply(c, plainImage.sequence);
        };

        auto geo = Wait(xcb_get_geometry_reply, c, geometry);
        if (!geo) {
            discardRest();
            m_strError = "no answer about the root window";
            return false;
        }
        // The images were requested with the old size, so they are useless once the geometry
        // differs.
        if (!haveSize || geo->width != m_nWidth || geo->height != m_nHeight) {
            discardRest();
            if (!Resize(geo->width, geo->height)) return false;
            continue;
        }
        ReplyPtr<xcb_xfixes_get_cursor_image_reply_t> pointer(nullptr, &std::free);
        if (cursorPending) {
            // A failed cursor request leaves this null, and the picture is then delivered without
            // a pointer.
            pointer = Wait(xcb_xfixes_get_cursor_image_reply, c, cursor);
            cursorPending = false;
        }

        if (useShm) {
            m_pPixels = m_pShm;
            image = CapturedImage{m_pPixels, m_nWidth, m_nHeight, m_nStride};
            bool failed = false;
            for (int k = 0; k < bandCount; ++k) {
                // `waited` moves on even when the reply is an error, so discardRest does not touch
                // a reply already taken.
                auto reply = Wait(xcb_shm_get_image_reply, c, shmBands[waited++]);
                if (!reply) {
                    failed = true;
                    break;
                }
                const int top = bandTop(k), bottom = bandTop(k + 1);
                // Only this band's rows are touched: the server may still be writing the later
                // ones and would overwrite the pointer there. It is blended before OnBand so that
                // the sink gets finished rows.
                BlendCursor(pointer.get(), top, bottom);
                if (bands != nullptr) bands->OnBand(image, top, bottom - top);
            }
            if (failed) {
                // The screen may have shrunk after the size was read: ask again.
                discardRest();
                m_strError = "MIT-SHM GetImage failed";
                // The next pass starts again at the top, so the sink can receive bands it was
                // already given in this call.
                continue;
            }
            m_bShmActive = true;
        } else {
            auto reply = Wait(xcb_get_image_reply, c, plainImage);
            const std::size_t need = static_cast<std::size_t>(m_nStride) * m_nHeight;
            // A reply shorter than the full picture would make the blending and the caller read
            // past its end.
            if (!reply || xcb_get_image_data_length(reply.get()) < 0 ||
                static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < need) {
                m_strError = "GetImage failed";
                continue;
            }
            m_pPixels = xcb_get_image_data(reply.get());
            // m_pPixels points inside this reply, so the reply is kept after the call returns.
            m_pReply.reset(reply.release());
            m_bShmActive = false;
            image = CapturedImage{m_pPixels, m_nWidth, m_nHeight, m_nStride};
            BlendCursor(pointer.get(), 0, m_nHeight);
            if (bands != nullptr) bands->OnBand(image, 0, m_nHeight);
        }

        m_strError.clear();
        return true;
    }
    // Empty here means that the passes were used up by size changes and not by a failed request.
    if (m_strError.empty()) m_strError = "the screen size keeps changing";
    return false;
}

void X11Screen::BlendCursor(const xcb_xfixes_get_cursor_image_reply_t* cursor, int y0, int y1) {
    if (cursor == nullptr) return;
    const int cw = cursor->width;
    const int ch = cursor->height;
    // The length counts 32-bit pixels; a shorter image than width * height would be read beyond
    // its end.
    if (xcb_xfixes_get_cursor_image_cursor_image_length(cursor) < static_cast<long>(cw) * ch) {
        return;
    }
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor);
    // The reported position is that of the hot spot, so the image can begin off screen. Example: x
    // 5 with xhot 8 gives left -3, and drawing starts at column 0 with source column 3.
    const int left = cursor->x - cursor->xhot;
    const int top = cursor->y - cursor->yhot;
    const int x0 = std::max(0, left), x1 = std::min(m_nWidth, left + cw);
    // Narrowed to the rows shared by band and pointer; without any, y0 is not below y1 and the
    // loop does nothing.
    y0 = std::max(y0, top);
    y1 = std::min(y1, top + ch);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = m_pPixels + static_cast<std::size_t>(y) * m_nStride;
        const std::uint32_t* src = argb + static_cast<std::size_t>(y - top) * cw;
        for (int x = x0; x < x1; ++x) BlendPixel(row + 4 * x, src[x - left]);
    }
}

std::optional<std::uint32_t> X11Screen::WindowOwner(std::uint32_t window) {
    // Uses the same connection as the grabs, with the _NET_WM_PID atom that Open looked up.
    return platform::QueryWindowOwner(m_pConnection, m_hPidAtom, window);
}

}  // namespace vantrel::quimbro
