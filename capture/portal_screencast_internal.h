#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_backend_internal.h"
#include "capture/portal_dbus_internal.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_registry;
struct spa_buffer;

namespace vantrel::quimbro {

// A pointer image sent beside the picture: BGRA, premultiplied or not as the
// compositor sends it (drawn as straight alpha), `hotX`/`hotY` its hot spot,
// `x`/`y` where the hot spot is on the picture.
struct PointerImage {
    std::vector<std::uint8_t> pixels;  // width * height * 4
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    int x = 0;
    int y = 0;
    bool visible = false;
};

// Blends `pointer` over the BGRX picture `image` (writable, `stride` bytes a
// row), clipped to the picture.
void DrawPointer(std::uint8_t* image, int width, int height, int stride,
                 const PointerImage& pointer);

// What PipeWire hands the stream, from the compositor and untrusted: the
// negotiated format (an SPA pod) and each buffer's data, chunk and metadata.
// Checked here once; what these functions accept can be copied without
// further checks. Any thread; they keep no state.

constexpr int kPortalMaxSide = 16384;
constexpr int kPortalMaxPointerSide = 256;

// The negotiated format, as far as it is used.
struct PortalFormat {
    std::uint32_t format = 0;  // spa_video_format: BGRx, BGRA, RGBx or RGBA
    int width = 0;             // 1..kPortalMaxSide
    int height = 0;            // 1..kPortalMaxSide
    // Frames a second as a fraction; 0/1 when variable or not said.
    std::uint32_t frameRateNum = 0;
    std::uint32_t frameRateDenom = 1;
};

// Reads the format pod at `pod`, `size` bytes (the pod's own size must fit).
// False with `error` (one sentence) unless it is raw video, in one of the four
// formats, of a size in range, in linear memory (no modifier but 0).
bool ParsePortalFormat(const void* pod, std::size_t size, PortalFormat& format, std::string& error);

// Where a buffer's picture and pointer image are, checked against the format,
// the data's mapped size and the metadata's size. Pointers point into the
// buffer and are valid while it is dequeued.
struct PortalBufferView {
    // The only data is a DMA-BUF that is not mapped: it cannot be read here.
    bool dmaBuf = false;
    // The picture, format.height rows of format.width * 4 bytes `stride`
    // apart; null when the buffer has none (no data, empty, corrupt, or sizes
    // that do not fit).
    const std::uint8_t* picture = nullptr;
    std::int32_t stride = 0;
    // Pointer metadata (only when asked for): `pointer` when the buffer
    // carries a valid cursor; then its position, and what the image does.
    bool pointer = false;
    int pointerX = 0, pointerY = 0;
    enum class Image { kKeep, kHide, kNew } image = Image::kKeep;
    // With kNew: BGRA (or RGBA when `imageRgba`) `imageWidth` x `imageHeight`
    // (1..kPortalMaxPointerSide) with rows `imageStride` apart, and its hot spot.
    const std::uint8_t* imagePixels = nullptr;
    int imageWidth = 0, imageHeight = 0;
    std::int32_t imageStride = 0;
    bool imageRgba = false;
    int hotX = 0, hotY = 0;
};

// Reads `buffer`'s first data and its header and (with `pointerMetadata`)
// cursor metadata. The metadata and chunk live in memory the compositor
// writes to: each field is read once.
PortalBufferView CheckPortalBuffer(const spa_buffer& buffer, const PortalFormat& format,
                                   bool pointerMetadata);

// Copies the picture of `view` (not null) into `out` as BGRX, width * 4 bytes
// a row.
void CopyPortalPicture(const PortalBufferView& view, const PortalFormat& format,
                       std::vector<std::uint8_t>& out);

// Applies the pointer of `view` (`view.pointer` set) to `pointer`: position,
// and the image when it has a new one or hides it.
void UpdatePortalPointer(const PortalBufferView& view, PointerImage& pointer);

// Pictures of a desktop portal screen cast. Open runs the portal's dialog
// (portal_dbus_internal.h), then reads the PipeWire stream on a thread of its
// own (PipeWire's thread loop), which copies each new picture into a spare
// buffer; Grab hands out the newest one, so an unchanged screen costs no copy.
//
// Threads: Open and the destructor on one thread; Grab on the capture thread;
// the stream callbacks on PipeWire's loop thread.
class CPortalScreenCast final : public ICaptureBackend {
public:
    // Null with `error` (one sentence) when the share cannot start: the portal
    // said no, PipeWire did not connect, or the stream did not start within
    // `firstFrameTimeoutMs`. Once it streams, waits a moment more for the
    // first picture, but succeeds without one: some compositors send a
    // picture only once the screen changes. On success `restoreToken` is the
    // portal's new token (may be empty).
    static std::unique_ptr<CPortalScreenCast> Open(const PortalRequest& request,
                                                   int dialogTimeoutMs, int firstFrameTimeoutMs,
                                                   std::string& restoreToken, std::string& error);
    ~CPortalScreenCast() override;
    CPortalScreenCast(const CPortalScreenCast&) = delete;
    CPortalScreenCast& operator=(const CPortalScreenCast&) = delete;

    // The newest picture; the same one again while nothing changed. False once
    // the stream has ended or failed (FailureReason says which).
    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;
    std::string FailureReason() const override;

    // For PipeWire's callbacks (portal_screencast.cpp); loop thread only.
    void OnStreamState(int state, const char* error);
    // `pod` is the format param, `size` its bytes.
    void OnFormat(const void* pod, std::size_t size);
    void OnProcess();
    void OnCoreError(std::uint32_t id, int res, const char* message);
    void OnGlobalRemoved(std::uint32_t id);

private:
    CPortalScreenCast(std::unique_ptr<IPortalSession> session, std::uint32_t maxFrameRate);
    bool Connect(int fd, std::string& error);
    bool WaitForFirstFrame(int timeoutMs, std::string& error);
    // Records why the stream stopped (the first reason wins). Any thread.
    void Fail(const std::string& reason);

    std::unique_ptr<IPortalSession> m_pSession;
    const std::uint32_t m_nMaxFrameRate;
    const bool m_bPointerMetadata;

    pw_thread_loop* m_pLoop = nullptr;
    pw_context* m_pContext = nullptr;
    pw_core* m_pCore = nullptr;
    pw_registry* m_pRegistry = nullptr;
    pw_stream* m_pStream = nullptr;
    // PipeWire's listener records (spa_hook), opaque here.
    struct Hooks;
    std::unique_ptr<Hooks> m_pHooks;

    // The negotiated format (width 0 until one is accepted); written on the
    // loop thread at a format change, read there only.
    PortalFormat m_Format;
    bool m_bDmaBufLogged = false;  // loop thread only

    mutable std::mutex m_csFrame;
    std::condition_variable m_cvFrame;
    // Guarded by m_csFrame: the newest picture not yet handed out (BGRX) and
    // whether there is one.
    std::vector<std::uint8_t> m_Back;
    int m_nBackWidth = 0, m_nBackHeight = 0;  // Guarded by m_csFrame.
    bool m_bBackNew = false;                  // Guarded by m_csFrame.
    PointerImage m_Pointer;                   // Guarded by m_csFrame.
    bool m_bPointerNew = false;               // Guarded by m_csFrame.
    std::string m_strFailure;                 // Guarded by m_csFrame; empty while it runs.
    bool m_bStreaming = false;                // Guarded by m_csFrame.

    // Capture thread only: the picture handed out by Grab, and the copy with
    // the pointer drawn in (metadata pointer).
    std::vector<std::uint8_t> m_Front;
    int m_nFrontWidth = 0, m_nFrontHeight = 0;
    bool m_bHaveFront = false;
    PointerImage m_FrontPointer;
    std::vector<std::uint8_t> m_Composed;
};

}  // namespace vantrel::quimbro
