/*
 * Opens a screen cast through the desktop portal and serves its pictures to a grabbing thread.
 * Open probes the PipeWire socket, gets the portal session, connects a stream to its node and
 * waits for the stream to start. From then on PipeWire's loop thread checks the newest buffer and
 * copies its picture and pointer into back members under m_csFrame. Grab takes them over under the
 * same lock and draws the pointer itself when it came as metadata. The first failure is kept for
 * good and makes Grab return false from then on.
 */
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "capture/portal_screencast_internal.h"

namespace vantrel::quimbro {

// PipeWire links these hooks into its own listener lists, so they must stay at one address until
// the destructor takes them out with spa_hook_remove.
struct CPortalScreenCast::Hooks {
    spa_hook core{};
    spa_hook registry{};
    spa_hook stream{};
};

namespace {

constexpr int kMaxSide = kPortalMaxSide;
constexpr int kMaxPointerSide = kPortalMaxPointerSide;
// Pointer positions beyond this are clamped (it is then off the picture).
constexpr int kMaxPointerPosition = 2 * kMaxSide;
// How long Open waits for a first picture once the stream runs.
constexpr int kFirstPictureWaitMs = 1000;

// PipeWire is set up once per process (pw_init counts its callers).
struct PipeWireInit {
    PipeWireInit() { pw_init(nullptr, nullptr); }
    ~PipeWireInit() { pw_deinit(); }
};

// The callbacks below run on the loop's thread; `data` is the `this` that Connect gave when it
// added the listeners.
void StreamState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    static_cast<CPortalScreenCast*>(data)->OnStreamState(static_cast<int>(state), error);
}
void StreamParam(void* data, std::uint32_t id, const spa_pod* param) {
    // A null param means the format was cleared; it is skipped, so m_Format keeps its last value.
    // SPA_POD_SIZE counts the pod's header as well as its body.
    if (id == SPA_PARAM_Format && param != nullptr)
        static_cast<CPortalScreenCast*>(data)->OnFormat(param, SPA_POD_SIZE(param));
}
void StreamProcess(void* data) {
    static_cast<CPortalScreenCast*>(data)->OnProcess();
}
void CoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    static_cast<CPortalScreenCast*>(data)->OnCoreError(id, res, message);
}
void GlobalRemoved(void* data, std::uint32_t id) {
    static_cast<CPortalScreenCast*>(data)->OnGlobalRemoved(id);
}

// Events left null in these tables are simply not delivered.
pw_stream_events MakeStreamEvents() {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = StreamState;
    e.param_changed = StreamParam;
    e.process = StreamProcess;
    return e;
}
pw_core_events MakeCoreEvents() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = CoreError;
    return e;
}
pw_registry_events MakeRegistryEvents() {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = GlobalRemoved;
    return e;
}
// PipeWire keeps a pointer to the table it is given, not a copy, so the tables must outlive every
// listener.
const pw_stream_events kStreamEvents = MakeStreamEvents();
const pw_core_events kCoreEvents = MakeCoreEvents();
const pw_registry_events kRegistryEvents = MakeRegistryEvents();

// The formats read directly or converted to BGRX.
bool IsReadable(std::uint32_t format) {
    // All four have 4 bytes per pixel, which the row and size sums below rely on.
    return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA ||
           format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

const char* FormatName(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_xRGB:
            return "xRGB";
        case SPA_VIDEO_FORMAT_ARGB:
            return "ARGB";
        case SPA_VIDEO_FORMAT_xBGR:
            return "xBGR";
        case SPA_VIDEO_FORMAT_ABGR:
            return "ABGR";
        case SPA_VIDEO_FORMAT_RGB:
            return "RGB";
        case SPA_VIDEO_FORMAT_BGR:
            return "BGR";
        default:
            return "another";
    }
}

// The format offer: 32-bit RGB in the orders read here, any size, frame rates
// up to `maxFrameRate`.
const spa_pod* BuildFormat(spa_pod_builder* b, std::uint32_t maxFrameRate) {
    spa_rectangle defSize{1920, 1080}, minSize{1, 1}, maxSize{kMaxSide, kMaxSide};
    // 0/1 is how a stream of variable rate describes itself, so the range has to begin there to
    // match sources that send a picture only on a change.
    spa_fraction defRate{maxFrameRate, 1}, minRate{0, 1}, maxRate{maxFrameRate, 1};
    spa_fraction minMax{1, 1};
    // In an enum choice the first value is the default and the alternatives follow, so BGRx stands
    // twice and four formats make a count of 5.
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minMax, &maxRate)));
}

// Whether a PipeWire daemon answers on its socket, looked up as PipeWire's
// clients do ($PIPEWIRE_REMOTE, $PIPEWIRE_RUNTIME_DIR, $XDG_RUNTIME_DIR). Asked
// before the portal, whose backends may wait forever for a PipeWire that is
// not there.
bool PipeWireAnswers(std::string& error) {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    // An empty variable counts as unset, so `name` is never empty and front() below is valid.
    std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    std::string path = name;
    // An absolute name is used as it is. Otherwise a runtime directory of /run/user/1000 and the
    // default name give /run/user/1000/pipewire-0.
    if (name.front() != '/') {
        const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (dir == nullptr || *dir == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
        if (dir == nullptr || *dir == '\0') {
            error = "PipeWire is not reachable (no XDG_RUNTIME_DIR)";
            return false;
        }
        path = std::string(dir) + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero, which the memcpy below copies along.
    if (path.size() >= sizeof address.sun_path) {
        error = "PipeWire is not reachable (socket path too long)";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("PipeWire is not reachable (") + std::strerror(errno) + ")";
        return false;
    }
    // The connection is only a probe and is closed at once; the stream later uses the portal's own
    // descriptor.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!ok) {
        error = "PipeWire is not running (" + path + ": " + std::strerror(err) + ")";
        return false;
    }
    return true;
}

}  // namespace

// Blends the pointer into a picture of 4 bytes per pixel, with the pointer's hot spot at (x, y).
// Only the three colour bytes are written; the fourth byte of the picture keeps its value.
void DrawPointer(std::uint8_t* image, int width, int height, int stride,
                 const PointerImage& pointer) {
    if (!pointer.visible || pointer.width <= 0 || pointer.height <= 0) return;
    assert(pointer.pixels.size() >= static_cast<std::size_t>(pointer.width) * pointer.height * 4);
    const int left = pointer.x - pointer.hotX;
    const int top = pointer.y - pointer.hotY;
    // The visible part in the pointer's own coordinates. In a picture 4 wide, a 2 wide pointer at
    // left = 3 gives x0 = 0 and x1 = min(2, 1) = 1, one column; at left = -1 it gives x0 = 1 and
    // x1 = 2. Entirely outside, the end is not above the start and no pixel is drawn.
    const int x0 = std::max(0, -left), y0 = std::max(0, -top);
    const int x1 = std::min(pointer.width, width - left);
    const int y1 = std::min(pointer.height, height - top);
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* src =
            pointer.pixels.data() + (static_cast<std::size_t>(y) * pointer.width + x0) * 4;
        std::uint8_t* dst = image + static_cast<std::size_t>(top + y) * stride +
                            static_cast<std::size_t>(left + x0) * 4;
        for (int x = x0; x < x1; ++x, src += 4, dst += 4) {
            // Adding 127 rounds the division to the nearest value. Alpha 255 gives exactly the
            // pointer's colour and alpha 0 leaves the picture's.
            const unsigned a = src[3];
            for (int c = 0; c < 3; ++c)
                dst[c] =
                    static_cast<std::uint8_t>((src[c] * a + dst[c] * (255u - a) + 127u) / 255u);
        }
    }
}

// Fills `format` only when every check has passed; on failure it sets `error` and leaves `format`
// as it was.
bool ParsePortalFormat(const void* pod, std::size_t size, PortalFormat& format,
                       std::string& error) {
    const auto* param = static_cast<const spa_pod*>(pod);
    spa_video_info_raw info{};
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    // The order matters: the pod's header is read only once `size` covers it, and the pod is
    // parsed only once its announced length fits into `size`.
    if (pod == nullptr || size < sizeof(spa_pod) || SPA_POD_SIZE(param) > size ||
        spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0) {
        error = "the shared stream offers no raw video";
        return false;
    }
    // The pod's value, any 32 bits: not loaded as the enum, which need not hold it.
    std::uint32_t pixelFormat = 0;
    std::memcpy(&pixelFormat, &info.format, sizeof pixelFormat);
    if (!IsReadable(pixelFormat)) {
        error = std::string("the shared stream's pixel format (") + FormatName(pixelFormat) +
                ") cannot be read";
        return false;
    }
    // CheckPortalBuffer counts on these bounds: with a height of 0 its (height - 1) would be
    // negative.
    if (info.size.width == 0 || info.size.height == 0 || info.size.width > kMaxSide ||
        info.size.height > kMaxSide) {
        error = "the shared stream's size is out of range";
        return false;
    }
    // Only linear memory is read here; a tiled layout needs the GPU.
    if ((info.flags & SPA_VIDEO_FLAG_MODIFIER) != 0 && info.modifier != 0) {
        error = "the shared stream's buffers have a tiled layout, which cannot be read here";
        return false;
    }
    format.format = pixelFormat;
    format.width = static_cast<int>(info.size.width);
    format.height = static_cast<int>(info.size.height);
    // A denominator of 0 would make the rate useless for a division, so it becomes 0/1.
    const spa_fraction rate = info.framerate.denom != 0 ? info.framerate : spa_fraction{0, 1};
    format.frameRateNum = rate.num;
    format.frameRateDenom = rate.denom;
    return true;
}

// Turns a buffer into a view that is checked against the buffer's bounds. The view points into the
// buffer's memory, so it must be used before the buffer is queued again. Picture and pointer are
// found independently: a buffer may bring both, one or neither.
PortalBufferView CheckPortalBuffer(const spa_buffer& buffer, const PortalFormat& format,
                                   bool pointerMetadata) {
    assert(IsReadable(format.format) && format.width > 0 && format.width <= kMaxSide &&
           format.height > 0 && format.height <= kMaxSide);
    PortalBufferView view;

    // The pointer, when it comes as metadata (also on buffers without a new picture).
    const spa_meta* cursorMeta =
        pointerMetadata ? spa_buffer_find_meta(&buffer, SPA_META_Cursor) : nullptr;
    if (cursorMeta != nullptr && cursorMeta->data != nullptr &&
        cursorMeta->size >= sizeof(spa_meta_cursor)) {
        const auto* base = static_cast<const std::uint8_t*>(cursorMeta->data);
        const std::uint64_t metaSize = cursorMeta->size;
        spa_meta_cursor cursor;
        // The structs are copied out before they are checked, so the checks and the later uses see
        // the same values even if the sender writes to the shared memory meanwhile.
        std::memcpy(&cursor, base, sizeof cursor);
        // A cursor id of 0 carries no pointer data; view.pointer then stays unset and the caller
        // keeps the last pointer.
        if (spa_meta_cursor_is_valid(&cursor)) {
            view.pointer = true;
            // The clamp also keeps DrawPointer's subtraction of the hot spot from overflowing.
            view.pointerX =
                std::clamp(cursor.position.x, -kMaxPointerPosition, kMaxPointerPosition);
            view.pointerY =
                std::clamp(cursor.position.y, -kMaxPointerPosition, kMaxPointerPosition);
            const std::uint64_t at = cursor.bitmap_offset;
            // An offset of 0 means that only the position was sent; view.image then keeps its
            // initial value. The sums are made in 64 bits, so a large offset cannot wrap round to
            // a small one.
            if (at >= sizeof(spa_meta_cursor) && at + sizeof(spa_meta_bitmap) <= metaSize) {
                spa_meta_bitmap bitmap;
                std::memcpy(&bitmap, base + at, sizeof bitmap);
                const std::uint64_t w = bitmap.size.width, h = bitmap.size.height;
                // The last row counts only w * 4 bytes, as its padding may be absent. A 64x64
                // image with a stride of 256 needs 256 * 63 + 256 = 16384 bytes after its offset.
                // The sign of the stride is tested before the cast, which would turn a negative
                // one into a huge number.
                const bool image =
                    (bitmap.format == SPA_VIDEO_FORMAT_BGRA ||
                     bitmap.format == SPA_VIDEO_FORMAT_RGBA) &&
                    bitmap.offset >= sizeof(spa_meta_bitmap) && w > 0 && h > 0 &&
                    w <= kMaxPointerSide && h <= kMaxPointerSide && bitmap.stride >= 0 &&
                    static_cast<std::uint64_t>(bitmap.stride) >= w * 4 &&
                    at + bitmap.offset + static_cast<std::uint64_t>(bitmap.stride) * (h - 1) +
                            w * 4 <=
                        metaSize;
                if (image) {
                    view.image = PortalBufferView::Image::kNew;
                    view.imagePixels = base + at + bitmap.offset;
                    view.imageWidth = static_cast<int>(w);
                    view.imageHeight = static_cast<int>(h);
                    view.imageStride = bitmap.stride;
                    view.imageRgba = bitmap.format == SPA_VIDEO_FORMAT_RGBA;
                    // Keeps the hot spot inside the image, whatever the sender wrote.
                    view.hotX = std::clamp(cursor.hotspot.x, 0, view.imageWidth - 1);
                    view.hotY = std::clamp(cursor.hotspot.y, 0, view.imageHeight - 1);
                } else if (bitmap.offset == 0) {
                    // A bitmap without pixels hides the pointer. One that has an offset but fails
                    // the checks above is ignored, and the previous image stays.
                    view.image = PortalBufferView::Image::kHide;
                }
            }
        }
    }

    // From here on a return without a picture still hands back the pointer found above.
    if (buffer.n_datas == 0 || buffer.datas == nullptr) return view;
    const spa_data& d = buffer.datas[0];
    // Only a DMA-BUF that was not mapped is reported as such; a mapped one is read like other
    // memory.
    if (d.type == SPA_DATA_DmaBuf && d.data == nullptr) {
        view.dmaBuf = true;
        return view;
    }
    if (d.data == nullptr || d.chunk == nullptr) return view;
    spa_chunk chunk;
    std::memcpy(&chunk, d.chunk, sizeof chunk);
    bool corrupted = (chunk.flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    if (const spa_meta* headerMeta = spa_buffer_find_meta(&buffer, SPA_META_Header);
        headerMeta != nullptr && headerMeta->data != nullptr &&
        headerMeta->size >= sizeof(spa_meta_header)) {
        spa_meta_header header;
        std::memcpy(&header, headerMeta->data, sizeof header);
        corrupted = corrupted || (header.flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    }
    const std::uint32_t maxSize = d.maxsize;
    // The offset is taken modulo the buffer's size. The max avoids a division by zero; an empty
    // buffer is then refused by the bounds check below.
    const std::uint32_t offset = chunk.offset % std::max<std::uint32_t>(maxSize, 1);
    const std::uint64_t row = static_cast<std::uint64_t>(format.width) * 4;
    // A stride of 0 is read as rows without padding.
    const std::int64_t stride = chunk.stride != 0 ? chunk.stride : static_cast<std::int64_t>(row);
    // A chunk size of 0 means no new picture, for instance when only the pointer moved. Negative
    // strides fail the comparison with `row`, so the cast in the sum is sound. For 1920x1080 with
    // a stride of 7680 the sum is 7680 * 1079 + 7680 = 8294400 bytes after the offset, which
    // maxSize must cover.
    if (corrupted || chunk.size == 0 || stride < static_cast<std::int64_t>(row) ||
        offset + static_cast<std::uint64_t>(stride) * (format.height - 1) + row > maxSize)
        return view;
    view.picture = static_cast<const std::uint8_t*>(d.data) + offset;
    view.stride = static_cast<std::int32_t>(stride);
    return view;
}

// Writes the picture to `out` as BGRX rows without padding. libyuv names its formats by the
// little-endian word, so its ARGB lies in memory as B, G, R, A, and ABGRToARGB swaps red and blue
// of the RGBx and RGBA pictures.
void CopyPortalPicture(const PortalBufferView& view, const PortalFormat& format,
                       std::vector<std::uint8_t>& out) {
    assert(view.picture != nullptr);
    const int width = format.width, height = format.height;
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    // While the size stays the same, the memory is reused from picture to picture.
    if (out.size() != size) out.resize(size);
    if (format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA)
        libyuv::ABGRToARGB(view.picture, view.stride, out.data(), width * 4, width, height);
    else
        libyuv::ARGBCopy(view.picture, view.stride, out.data(), width * 4, width, height);
}

// Applies a view to the kept pointer. Position and visibility follow every view, but pixels and
// hot spot change only with a new image, so a pointer that was hidden can come back with its old
// image.
void UpdatePortalPointer(const PortalBufferView& view, PointerImage& pointer) {
    assert(view.pointer);
    pointer.visible = true;
    pointer.x = view.pointerX;
    pointer.y = view.pointerY;
    if (view.image == PortalBufferView::Image::kHide) {
        pointer.visible = false;
    } else if (view.image == PortalBufferView::Image::kNew) {
        const int w = view.imageWidth, h = view.imageHeight;
        pointer.width = w;
        pointer.height = h;
        pointer.hotX = view.hotX;
        pointer.hotY = view.hotY;
        // The rows are stored without the sender's padding, as DrawPointer expects.
        pointer.pixels.resize(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            std::memcpy(pointer.pixels.data() + static_cast<std::size_t>(y) * w * 4,
                        view.imagePixels + static_cast<std::size_t>(y) * view.imageStride,
                        static_cast<std::size_t>(w) * 4);
        // The swap to BGRA is done in place on our copy, so the stream's buffer is not written to.
        if (view.imageRgba)
            libyuv::ABGRToARGB(pointer.pixels.data(), w * 4, pointer.pixels.data(), w * 4, w, h);
    }
}

std::unique_ptr<CPortalScreenCast> CPortalScreenCast::Open(const PortalRequest& request,
                                                           int dialogTimeoutMs,
                                                           int firstFrameTimeoutMs,
                                                           std::string& restoreToken,
                                                           std::string& error) {
    if (!PipeWireAnswers(error)) return nullptr;
    std::unique_ptr<IPortalSession> session = StartPortalSession(request, dialogTimeoutMs, error);
    if (!session) return nullptr;
    // Stored before the stream is connected, so the caller has the new token even if a later step
    // fails.
    restoreToken = session->RestoreToken();
    // Must be taken before the session moves into the cast. Connect takes care of the descriptor
    // on its failure paths too.
    const int fd = session->TakePipeWireFd();
    std::unique_ptr<CPortalScreenCast> cast(
        new CPortalScreenCast(std::move(session), request.options.maxFrameRate));
    // On failure the cast is destroyed here, which takes down whatever Connect had built and
    // closes the portal session.
    if (!cast->Connect(fd, error)) return nullptr;
    if (!cast->WaitForFirstFrame(firstFrameTimeoutMs, error)) return nullptr;
    return cast;
}

// `session` is empty after the move, so the cursor mode is read through m_pSession, which must
// therefore be declared before m_bPointerMetadata. A rate of 0 becomes 1, so the offer's upper
// limit is never 0/1.
CPortalScreenCast::CPortalScreenCast(std::unique_ptr<IPortalSession> session,
                                     std::uint32_t maxFrameRate)
    : m_pSession(std::move(session)),
      m_nMaxFrameRate(std::clamp<std::uint32_t>(maxFrameRate, 1, 240)),
      m_bPointerMetadata(m_pSession->CursorMode() == PortalCursorMode::kMetadata),
      m_pHooks(std::make_unique<Hooks>()) {
    // Made with the first object, before Connect makes any PipeWire call, and undone at process
    // exit.
    static PipeWireInit init;
}

// Builds loop, context, core and stream in this order. A failure returns at once and leaves the
// finished parts to the destructor, which tests each pointer.
bool CPortalScreenCast::Connect(int fd, std::string& error) {
    m_pLoop = pw_thread_loop_new("vantrel-portal", nullptr);
    if (m_pLoop == nullptr) {
        ::close(fd);
        error = "cannot start a PipeWire loop";
        return false;
    }
    m_pContext = pw_context_new(pw_thread_loop_get_loop(m_pLoop), nullptr, 0);
    if (m_pContext == nullptr || pw_thread_loop_start(m_pLoop) < 0) {
        ::close(fd);
        error = "cannot start a PipeWire loop";
        return false;
    }
    // The loop's thread is already running, so calls on its objects need the loop's lock from here
    // on.
    pw_thread_loop_lock(m_pLoop);
    m_pCore = pw_context_connect_fd(m_pContext, fd, nullptr, 0);  // owns `fd` from here
    if (m_pCore == nullptr) {
        pw_thread_loop_unlock(m_pLoop);
        error = std::string("cannot connect to PipeWire through the portal (") +
                std::strerror(errno) + ")";
        return false;
    }
    pw_core_add_listener(m_pCore, &m_pHooks->core, &kCoreEvents, this);
    // The registry tells when the shared node disappears. Without it the stream still works, so a
    // null one is no failure.
    m_pRegistry = pw_core_get_registry(m_pCore, PW_VERSION_REGISTRY, 0);
    if (m_pRegistry != nullptr)
        pw_registry_add_listener(m_pRegistry, &m_pHooks->registry, &kRegistryEvents, this);

    m_pStream = pw_stream_new(m_pCore, "vantrel-screen",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (m_pStream == nullptr) {
        pw_thread_loop_unlock(m_pLoop);
        error = "cannot make a PipeWire stream";
        return false;
    }
    // Added before the stream connects, so no state change or format is missed.
    pw_stream_add_listener(m_pStream, &m_pHooks->stream, &kStreamEvents, this);
    std::uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    const spa_pod* params[1] = {BuildFormat(&b, m_nMaxFrameRate)};
    // MAP_BUFFERS maps the shared memory, which gives CheckPortalBuffer its data pointers.
    // DONT_RECONNECT ends the stream when its node goes, instead of moving it to another one. As
    // RT_PROCESS is not set, OnProcess runs on the loop's thread like OnFormat, and so m_Format
    // needs no lock.
    const int r = pw_stream_connect(
        m_pStream, PW_DIRECTION_INPUT, m_pSession->NodeId(),
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_DONT_RECONNECT),
        params, 1);
    pw_thread_loop_unlock(m_pLoop);
    if (r < 0) {
        error =
            std::string("cannot connect to the shared PipeWire stream (") + spa_strerror(r) + ")";
        return false;
    }
    return true;
}

// Waits in two steps: up to timeoutMs for the stream to run, then briefly for a picture. A stream
// that starts after 3 s and sends nothing makes this return true after about 4 s, and Grab reports
// an absent picture until one comes.
bool CPortalScreenCast::WaitForFirstFrame(int timeoutMs, std::string& error) {
    std::unique_lock lock(m_csFrame);
    const bool streaming = m_cvFrame.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_bBackNew || m_bStreaming || !m_strFailure.empty();
    });
    // The result of this wait is ignored on purpose: a stream that runs but has no picture yet is
    // no error.
    if (streaming && m_strFailure.empty() && !m_bBackNew) {
        m_cvFrame.wait_for(lock, std::chrono::milliseconds(kFirstPictureWaitMs),
                           [&] { return m_bBackNew || !m_strFailure.empty(); });
    }
    // Tested before the timeout, so a known reason wins over the general sentence.
    if (!m_strFailure.empty()) {
        error = m_strFailure;
        return false;
    }
    if (!streaming) {
        error = "the shared stream did not start within " + std::to_string(timeoutMs / 1000) + " s";
        return false;
    }
    return true;
}

// Takes down in reverse order whatever Connect got to.
CPortalScreenCast::~CPortalScreenCast() {
    if (m_pLoop != nullptr) {
        pw_thread_loop_lock(m_pLoop);
        if (m_pStream != nullptr) {
            // The hook goes first, so that destroying the stream does not call OnStreamState on an
            // object that is being destroyed.
            spa_hook_remove(&m_pHooks->stream);
            pw_stream_destroy(m_pStream);
        }
        if (m_pRegistry != nullptr) {
            spa_hook_remove(&m_pHooks->registry);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_pRegistry));
        }
        if (m_pCore != nullptr) {
            spa_hook_remove(&m_pHooks->core);
            pw_core_disconnect(m_pCore);
        }
        pw_thread_loop_unlock(m_pLoop);
        // Must be called without the lock: it waits for the loop's thread to end, and that thread
        // needs the lock to finish.
        pw_thread_loop_stop(m_pLoop);
        if (m_pContext != nullptr) pw_context_destroy(m_pContext);
        pw_thread_loop_destroy(m_pLoop);
    }
    // m_pSession's destruction closes the portal session.
}

// Keeps the first reason only, since later ones are mostly its consequences, and wakes
// WaitForFirstFrame. Nothing here clears it again.
void CPortalScreenCast::Fail(const std::string& reason) {
    {
        std::lock_guard lock(m_csFrame);
        if (!m_strFailure.empty()) return;
        m_strFailure = reason;
    }
    m_cvFrame.notify_all();
}

void CPortalScreenCast::OnStreamState(int state, const char* error) {
    switch (static_cast<pw_stream_state>(state)) {
        case PW_STREAM_STATE_ERROR:
            Fail(std::string("the shared stream failed (") + (error ? error : "no reason") + ")");
            break;
        case PW_STREAM_STATE_UNCONNECTED:
            Fail("the shared stream ended");
            break;
        case PW_STREAM_STATE_STREAMING: {
            {
                // Set under the lock, so the waiting thread cannot miss it between testing its
                // condition and going to sleep.
                std::lock_guard lock(m_csFrame);
                m_bStreaming = true;
            }
            m_cvFrame.notify_all();
            break;
        }
        // Connecting and paused are no failures; a pause does not clear m_bStreaming either.
        default:
            break;
    }
}

void CPortalScreenCast::OnCoreError(std::uint32_t id, int res, const char* message) {
    // Errors on other objects are skipped here; those of the stream arrive through OnStreamState.
    if (id != PW_ID_CORE) return;
    if (res == -EPIPE)
        Fail("the connection to PipeWire was lost");
    else
        Fail(std::string("PipeWire failed (") + (message ? message : spa_strerror(res)) + ")");
}

void CPortalScreenCast::OnGlobalRemoved(std::uint32_t id) {
    // The registry reports the removal of any object, so only the shared node's id counts.
    if (id == m_pSession->NodeId()) Fail("the shared stream ended (the desktop stopped sharing)");
}

void CPortalScreenCast::OnFormat(const void* pod, std::size_t size) {
    std::string error;
    if (!ParsePortalFormat(pod, size, m_Format, error)) {
        // Width 0 marks that no format is accepted, and OnProcess then returns its buffers unread.
        m_Format = PortalFormat{};
        Fail(error);
        return;
    }

    // Shared-memory buffers; with a metadata pointer, room for its image.
    std::uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    const spa_pod* params[3];
    std::uint32_t count = 0;
    // The data types are a bit mask; DMA-BUF is left out because only mapped memory can be read.
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    if (m_bPointerMetadata) {
        // The preferred size has room for a 64x64 image, 16384 bytes of pixels; the range runs
        // from a single pixel to the largest image that CheckPortalBuffer accepts.
        const int full =
            static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4);
        const int least =
            static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 1 * 1 * 4);
        const int most = static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) +
                                          kMaxPointerSide * kMaxPointerSide * 4);
        params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(full, least, most)));
    }
    // This answers the format; the buffers are negotiated from these params, which lie in `buffer`
    // and must still exist during the call.
    pw_stream_update_params(m_pStream, params, count);
}

// Every path gives the dequeued buffers back; a buffer that is kept would be lost to the stream,
// which has only a few.
void CPortalScreenCast::OnProcess() {
    // Only the newest buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(m_pStream)) {
        if (newest != nullptr) pw_stream_queue_buffer(m_pStream, newest);
        newest = next;
    }
    if (newest == nullptr) return;
    if (m_Format.width == 0) {  // no format accepted
        pw_stream_queue_buffer(m_pStream, newest);
        return;
    }
    // The view points into this buffer, so the buffer is queued only after the copies below.
    const PortalBufferView view = CheckPortalBuffer(*newest->buffer, m_Format, m_bPointerMetadata);
    if (view.dmaBuf) {
        if (!m_bDmaBufLogged) {
            m_bDmaBufLogged = true;
            Fail("the shared stream sends DMA-BUF buffers, which cannot be read here");
        }
        pw_stream_queue_buffer(m_pStream, newest);
        return;
    }
    if (view.picture != nullptr || view.pointer) {
        // The copy is made under the lock because Grab swaps m_Back; a grab may therefore wait for
        // one copy. A picture that was not grabbed in time is overwritten.
        std::unique_lock lock(m_csFrame);
        if (view.picture != nullptr) {
            CopyPortalPicture(view, m_Format, m_Back);
            // The size is kept with the picture, as m_Format may change before the next Grab.
            m_nBackWidth = m_Format.width;
            m_nBackHeight = m_Format.height;
            m_bBackNew = true;
        }
        if (view.pointer) {
            // Keeps the image when only the position changed.
            UpdatePortalPointer(view, m_Pointer);
            m_bPointerNew = true;
        }
        lock.unlock();
        m_cvFrame.notify_all();
    }
    pw_stream_queue_buffer(m_pStream, newest);
}

// Hands out pixels that stay in this object and are valid until the next call. The front members
// are used outside the lock, so calls must not overlap. False means a failure, or no picture yet
// when image.absent is set.
bool CPortalScreenCast::Grab(std::uint32_t, CapturedImage& image) {
    bool changed = false;
    {
        std::lock_guard lock(m_csFrame);
        if (!m_strFailure.empty()) return false;
        if (m_bBackNew) {
            // The swap moves no pixels, and the old front memory becomes the buffer for the next
            // picture.
            m_Front.swap(m_Back);
            m_nFrontWidth = m_nBackWidth;
            m_nFrontHeight = m_nBackHeight;
            m_bBackNew = false;
            m_bHaveFront = true;
            changed = true;
        }
        if (m_bPointerNew) {
            // Copied rather than swapped: a later buffer may bring only a position, and
            // UpdatePortalPointer then needs the image still in m_Pointer.
            m_FrontPointer = m_Pointer;
            m_bPointerNew = false;
            changed = true;
        }
        if (!m_bHaveFront) {
            // Decided under the lock that the stream thread takes to hand over
            // a picture, so one arriving now is simply taken by the next grab.
            image.absent = true;
            return false;
        }
    }
    image.unchanged = !changed;
    image.width = m_nFrontWidth;
    image.height = m_nFrontHeight;
    image.stride = m_nFrontWidth * 4;
    if (!m_bPointerMetadata || !m_FrontPointer.visible) {
        image.pixels = m_Front.data();
        return true;
    }
    // Drawn on a copy, so m_Front stays without the pointer and a move leaves no trail. When
    // nothing changed, the last composed picture is used again.
    if (changed || m_Composed.size() != m_Front.size()) {
        m_Composed = m_Front;
        DrawPointer(m_Composed.data(), image.width, image.height, image.stride, m_FrontPointer);
    }
    image.pixels = m_Composed.data();
    return true;
}

// The session names a node, a size and a token but no owning process, so there is no answer for
// any window.
std::optional<std::uint32_t> CPortalScreenCast::WindowOwner(std::uint32_t) {
    return std::nullopt;
}

// Returns a copy made under the lock, because the loop's thread may be writing the reason; empty
// while nothing has failed.
std::string CPortalScreenCast::FailureReason() const {
    std::lock_guard lock(m_csFrame);
    return m_strFailure;
}

}  // namespace vantrel::quimbro
