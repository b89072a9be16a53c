/*
 * Takes pictures of a screen, window or synthetic desktop and hands them to a sink with a note of
 * what changed. Free functions store the host's choice in one process-wide Selection, which
 * Initialize reads through MakeBackend to open a backend. After BeginRecord, each CaptureFrame
 * passes on the share choice, grabs, brings the picture to 24 or 32 bits, announces a new size and
 * then calls the observer and the sink. The capture lock covers that whole path, while a second
 * lock guards the share settings and the backend pointer, so IsInShare can answer during a grab.
 */
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <new>

#include "components/quimbro/quimbro.h"
#include "components/quimbro/recorder_source_internal.h"
#include "components/quimbro/synthetic_desktop_internal.h"
#if defined(_WIN32)
#include "components/quimbro/windows_screen_internal.h"
#else
#include "components/quimbro/portal_screencast_internal.h"
#include "components/quimbro/x11_screen_internal.h"
#include "components/quimbro/x11_window_internal.h"
#endif
#include "contracts/log_line_internal.h"
#include "contracts/picture_format.h"

namespace vantrel::quimbro {
namespace {

// `detail` follows `text` without a separator, so a caller that passes one ends `text` with a
// colon and a space.
void Log(const char* text, const char* detail = nullptr) {
    CRtLogLine line(kRtLogLevelEvent);
    line << "CRecorderVideoSource::" << text;
    if (detail != nullptr) line << detail;
}

#if !defined(_WIN32)
// How long Initialize waits for the user in the portal's dialog, and then for
// the stream's first picture.
constexpr int kPortalDialogTimeoutMs = 5 * 60 * 1000;
constexpr int kPortalFirstFrameTimeoutMs = 10 * 1000;
#endif

// What UseX11Screen / UsePortalScreenCast / UseSyntheticDesktop chose, read at
// each Initialize.
struct Selection {
    bool synthetic = false;
    bool portal = false;
    enum class X11Part { kScreen, kMonitor, kWindow };
    X11Part part = X11Part::kScreen;
    std::string monitor;       // kMonitor: index or name
    std::uint32_t window = 0;  // kWindow
    bool allowDamage = true;
#if !defined(_WIN32)
    PortalScreenCastOptions portalOptions;
    std::string restoreToken;  // the portal's, kept between shares
#endif
    bool pointerVisible = true;
    // Tells a null display apart from a given string: when false, MakeBackend passes null on to
    // the X11 backends.
    bool hasDisplay = false;
    std::string display;
    int width = 0;
    int height = 0;
    bool allowShm = true;
    int windowsMonitor = -1;  // Windows: -1 the whole virtual screen
    bool allowDxgi = true;
};

// Built on first use, which C++ makes thread-safe, so a choice can also be made from a static
// initialiser in another source file.
std::mutex& SelectionMutex() {
    static std::mutex mutex;
    return mutex;
}
Selection& TheSelection() {  // Guarded by SelectionMutex().
    static Selection selection;
    return selection;
}

// CaptureFrame holds this mutex for the whole observer call. That is what makes SetFrameObserver
// wait for a call in progress, and why an observer that called it would block on itself.
struct Observer {
    std::mutex mutex;
    FrameObserver function = nullptr;  // Guarded by mutex.
    void* context = nullptr;           // Guarded by mutex.
};
Observer& TheObserver() {
    static Observer observer;
    return observer;
}

std::mutex g_instanceMutex;
CRecorderVideoSource* g_pInstance = nullptr;  // Guarded by g_instanceMutex.

// Steady clock time: good for the distance between two frames and unaffected by clock changes, but
// not a time of day.
std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Converts the bands of a grab into a 24-bit picture in `picture`.
//  - reuse: the backend repeats its previous picture (unchanged, or no changed
//    rectangles): `picture` already holds its conversion;
//  - partial: the backend says which rectangles changed: only they are
//    converted into the previous conversion;
//  - compare: the backend does not know what changed: each row is compared
//    with the previous grab kept in `grabbed`, and only the rows that differ
//    are converted; their spans are what changed;
//  - whole: no usable previous picture of this size: every row is converted.
// `reusable`: `picture` (and `grabbed`, where not empty) hold the previous grab.
class Rgb24Bands final : public IBandSink {
public:
    Rgb24Bands(std::vector<std::uint8_t>& picture, std::vector<std::uint8_t>& grabbed,
               bool reusable)
        : m_Picture(picture), m_Grabbed(grabbed), m_bReusable(reusable) {}

    // Bands must arrive top-down without gaps, and the one at row 0 sets everything up through
    // Start. If Start fails, the remaining bands are ignored and Finish reports the failure.
    void OnBand(const CapturedImage& image, int firstRow, int rowCount) override {
        assert(image.stride >= image.width * 4);
        assert(firstRow >= 0 && rowCount >= 0 && firstRow + rowCount <= image.height);
        if (firstRow == 0) Start(image, rowCount);
        if (!m_bOk) return;
        assert(firstRow == m_nNextRow && image.width == m_nWidth && image.height == m_nHeight);
        m_nNextRow = firstRow + rowCount;
        if (m_eMode == Mode::kReuse) return;
        if (m_eMode == Mode::kPartial) {
            // The previous conversion, brought up to date where the grab changed.
            for (std::uint32_t i = 0; i < image.changedCount; ++i) {
                // Source pixels take 4 bytes and converted ones 3, so a rectangle at x 10 starts
                // 40 bytes into the source row and 30 bytes into the converted row.
                const RecorderRect& r = image.changed[i];
                assert(r.x >= 0 && r.y >= 0 && r.x + r.width <= image.width &&
                       r.y + r.height <= image.height);
                libyuv::ARGBToRGB24(
                    image.pixels + static_cast<std::size_t>(r.y) * image.stride + 4 * r.x,
                    image.stride,
                    m_Picture.data() + static_cast<std::size_t>(r.y) * m_nStride + 3 * r.x,
                    m_nStride, r.width, r.height);
            }
            return;
        }
        const auto rowBytes = static_cast<std::size_t>(image.width) * 4;
        for (int row = firstRow; row < firstRow + rowCount; ++row) {
            const std::uint8_t* in = image.pixels + static_cast<std::size_t>(row) * image.stride;
            std::uint8_t* kept = m_Grabbed.data() + row * rowBytes;
            // In compare mode an equal row is left alone, and its mark with it: a row marked
            // before a restart stays marked, because it still differs from the picture delivered
            // last.
            if (m_eMode == Mode::kCompare && std::memcmp(in, kept, rowBytes) == 0) continue;
            std::memcpy(kept, in, rowBytes);
            m_RowChanged[static_cast<std::size_t>(row)] = 1;
        }
        // Consecutive changed rows are converted in one call.
        for (int row = firstRow; row < firstRow + rowCount;) {
            if (!m_RowChanged[static_cast<std::size_t>(row)]) {
                ++row;
                continue;
            }
            int end = row;
            while (end < firstRow + rowCount && m_RowChanged[static_cast<std::size_t>(end)]) ++end;
            // Converts from the copy, not from the backend's memory, so `picture` and `grabbed`
            // agree even if that memory changes after the row was copied. Rows 3, 4 and 5 marked
            // in a row become one call with a height of 3.
            libyuv::ARGBToRGB24(m_Grabbed.data() + row * rowBytes, static_cast<int>(rowBytes),
                                m_Picture.data() + static_cast<std::size_t>(row) * m_nStride,
                                m_nStride, image.width, end - row);
            row = end;
        }
    }

    // Whether every row of `image` was converted; points `picture` at them.
    // `compared`: rows were compared, and `changed` holds the spans of those
    // that differed from the previous grab.
    bool Finish(const CapturedImage& image, const std::uint8_t*& picture, std::uint32_t& length,
                std::vector<RecorderRect>& changed, bool& compared) {
        compared = false;
        // All rows must have arrived, also in reuse mode, and the size must be the one the bands
        // were converted for. A grab that stopped early leaves m_nNextRow below the height and is
        // refused.
        if (!m_bOk || image.width != m_nWidth || image.height != m_nHeight ||
            m_nNextRow != image.height) {
            return false;
        }
        picture = m_Picture.data();
        length = static_cast<std::uint32_t>(m_Picture.size());
        changed.clear();
        // For reuse and partial the backend's own information tells what changed, and for whole
        // nothing is known, so `compared` stays false for these three.
        if (m_eMode != Mode::kCompare) return true;
        compared = true;
        for (int row = 0; row < m_nHeight;) {
            if (!m_RowChanged[static_cast<std::size_t>(row)]) {
                ++row;
                continue;
            }
            int end = row;
            while (end < m_nHeight && m_RowChanged[static_cast<std::size_t>(end)]) ++end;
            // Rows are compared as a whole, so each span covers the full width. With rows 10 to 19
            // and row 500 changed, the list is {0, 10, width, 10} and {0, 500, width, 1}.
            changed.push_back({0, row, m_nWidth, end - row});
            row = end;
        }
        return true;
    }

private:
    enum class Mode { kReuse, kPartial, kCompare, kWhole };

    // Chooses the mode for this grab and sizes the buffers for it. m_bOk becomes true only at the
    // end, so each early return leaves the grab marked as unusable.
    void Start(const CapturedImage& image, int rowsAtOnce) {
        // A backend that starts again at row 0 with the same size keeps the
        // rows marked so far: they were taken into `grabbed` and `picture`.
        if (m_bOk && image.width == m_nWidth && image.height == m_nHeight &&
            (m_eMode == Mode::kCompare || m_eMode == Mode::kWhole)) {
            // Only the expected row goes back to 0. Clearing m_RowChanged here would lose rows
            // already copied into `grabbed`, which would then compare equal and be missing from
            // the reported changes.
            m_nNextRow = 0;
            return;
        }
        m_bOk = false;
        m_nWidth = image.width;
        m_nHeight = image.height;
        m_nNextRow = 0;
        const std::int32_t size = PictureSize(24, image.width, image.height);
        // A negative size means that no picture of these dimensions can be made; the bands are
        // then skipped and Finish returns false.
        if (size < 0) return;
        m_nStride = PictureStride(24, image.width);
        const std::size_t grabbedSize = static_cast<std::size_t>(image.width) * 4 * image.height;
        const bool sameSize = m_bReusable && m_Picture.size() == static_cast<std::size_t>(size);
        if (sameSize &&
            (image.unchanged || (image.changed != nullptr && image.changedCount == 0))) {
            m_eMode = Mode::kReuse;  // `grabbed`, where kept, still holds this picture
        } else if (sameSize && image.changed != nullptr && rowsAtOnce == image.height) {
            // A whole picture in one band with its changes: convert only those.
            m_eMode = Mode::kPartial;
            m_Grabbed.clear();  // not brought up to date: no longer the previous grab
        } else {
            // After a partial grab `grabbed` is empty, so the next grab without change information
            // is converted whole. That fills `grabbed` again, and the one after it can be
            // compared.
            m_eMode = sameSize && m_Grabbed.size() == grabbedSize ? Mode::kCompare : Mode::kWhole;
        }
        try {
            m_Picture.resize(static_cast<std::size_t>(size));
            if (m_eMode == Mode::kCompare || m_eMode == Mode::kWhole) {
                m_Grabbed.resize(grabbedSize);
                m_RowChanged.assign(static_cast<std::size_t>(image.height), 0);
            }
        } catch (const std::bad_alloc&) {
            // Emptied so that no later grab is compared with rows that do not belong to the
            // previous picture. The exception goes no further: CaptureFrame sees it as a failed
            // grab.
            m_Grabbed.clear();
            return;
        }
        m_bOk = true;
    }

    // Both buffers belong to the capture source and outlive this object, which is made anew for
    // each grab; that is how one grab can build on the one before.
    std::vector<std::uint8_t>& m_Picture;
    std::vector<std::uint8_t>& m_Grabbed;
    const bool m_bReusable;
    std::vector<std::uint8_t> m_RowChanged;  // compare and whole: per row, converted
    Mode m_eMode = Mode::kWhole;
    bool m_bOk = false;  // the picture is sized for the current grab
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nStride = 0;
    int m_nNextRow = 0;
};

}  // namespace

#if defined(_WIN32)
void UseWindowsScreen(int monitor) {
    std::lock_guard lock(SelectionMutex());
    Selection& s = TheSelection();
    s.synthetic = false;
    // Each negative number is stored as -1, the whole virtual screen. Whether a monitor exists is
    // not checked until a backend is opened.
    s.windowsMonitor = monitor < 0 ? -1 : monitor;
}

int ListWindowsMonitors(WindowsMonitor* monitors, int capacity) {
    const std::vector<WindowsMonitor> list = EnumerateMonitors();
    // A null `monitors` writes nothing but still gives the count, so a caller can ask for the
    // number first and then pass an array of that size.
    for (std::size_t i = 0;
         i < list.size() && monitors != nullptr && static_cast<int>(i) < capacity; ++i) {
        monitors[i] = list[i];
    }
    return static_cast<int>(list.size());
}
#else
namespace {

// Under SelectionMutex().
void ChooseX11(const char* display, Selection::X11Part part, const std::string& monitor,
               std::uint32_t window) {
    // Sets each field of the X11 choice, so no monitor or window is left over from an earlier one.
    // The strings are copied, so the caller's pointers need not outlive the call.
    Selection& s = TheSelection();
    s.part = part;
    s.synthetic = false;
    s.portal = false;
    s.hasDisplay = display != nullptr;
    s.display = display != nullptr ? display : "";
    s.monitor = monitor;
    s.window = window;
}

}  // namespace

void UseX11Screen(const char* display) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(display, Selection::X11Part::kScreen, "", 0);
}

void UseX11Monitor(const char* display, const char* indexOrName) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(display, Selection::X11Part::kMonitor, indexOrName != nullptr ? indexOrName : "", 0);
}

void UseX11Window(const char* display, std::uint32_t window) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(display, Selection::X11Part::kWindow, "", window);
}

// Uses a connection of its own that lasts for this call, apart from that of a running capture.
// `screen` points into the connection's data, so it must not be used after xcb_disconnect.
bool ListMonitors(const char* display, std::vector<MonitorInfo>& monitors, std::string& error) {
    monitors.clear();
    const xcb_screen_t* screen = nullptr;
    xcb_connection_t* c = x11::ConnectToScreen(display, &screen, error);
    if (c == nullptr) return false;
    const xcb_window_t root = screen->root;
    for (const X11MonitorRect& m : QueryX11Monitors(c, root))
        monitors.push_back({m.name, m.x, m.y, m.width, m.height, m.primary});
    xcb_disconnect(c);
    return true;
}

// A window whose owner is unknown is listed with the flag false and process id 0, so callers
// should test the flag and not the number.
bool ListWindows(const char* display, std::vector<WindowInfo>& windows, std::string& error) {
    windows.clear();
    const xcb_screen_t* screen = nullptr;
    xcb_connection_t* c = x11::ConnectToScreen(display, &screen, error);
    if (c == nullptr) return false;
    const xcb_window_t root = screen->root;
    for (const X11WindowEntry& w : QueryX11Windows(c, root))
        windows.push_back(
            {w.id, w.owner.has_value(), w.owner.value_or(0), w.title, w.width, w.height});
    xcb_disconnect(c);
    return true;
}

// Opens a backend for real with a temporary source and closes it on return; the process-wide
// source is not touched. With the portal chosen this can show the dialog, wait for the user and
// replace the restore token. `error` is written only on failure.
bool CheckCaptureChoice(std::string& error) {
    CRecorderVideoSource source;
    std::string why;
    std::unique_ptr<ICaptureBackend> backend = source.MakeBackend(why);
    if (!backend) error = why;
    return backend != nullptr;
}
#endif

// The size is stored unchecked; MakeBackend refuses an invalid one. MakeBackend looks at
// `synthetic` first, so the X11 fields can keep their old values.
void UseSyntheticDesktop(int width, int height) {
    std::lock_guard lock(SelectionMutex());
    Selection& s = TheSelection();
    s.synthetic = true;
    s.portal = false;
    s.width = width;
    s.height = height;
}

#if !defined(_WIN32)
void UsePortalScreenCast(const PortalScreenCastOptions& options) {
    std::lock_guard lock(SelectionMutex());
    Selection& s = TheSelection();
    s.synthetic = false;
    s.portal = true;
    s.portalOptions = options;
}

std::string PortalRestoreToken() {
    std::lock_guard lock(SelectionMutex());
    return TheSelection().restoreToken;
}

// Lets a host put back a token that it saved from PortalRestoreToken. It is used at the next
// opening of the portal, provided the options ask for persistence.
void SetPortalRestoreToken(const std::string& token) {
    std::lock_guard lock(SelectionMutex());
    TheSelection().restoreToken = token;
}
#endif

// Kept apart from the choice of screen: the Use functions leave it as it is. A running backend is
// not told; the next one opened gets the value.
void SetPointerVisible(bool visible) {
    std::lock_guard lock(SelectionMutex());
    TheSelection().pointerVisible = visible;
}

// Function and context change together under the mutex, so CaptureFrame cannot call the new
// function with the old context.
void SetFrameObserver(FrameObserver observer, void* context) {
    Observer& o = TheObserver();
    std::lock_guard lock(o.mutex);
    o.function = observer;
    o.context = context;
}

void SetX11SharedMemoryAllowed(bool allowed) {
    std::lock_guard lock(SelectionMutex());
    TheSelection().allowShm = allowed;
}

#if defined(_WIN32)
void SetWindowsDxgiAllowed(bool allowed) {
    std::lock_guard lock(SelectionMutex());
    TheSelection().allowDxgi = allowed;
}
#else
void SetX11DamageAllowed(bool allowed) {
    std::lock_guard lock(SelectionMutex());
    TheSelection().allowDamage = allowed;
}
#endif

// With an empty factory MakeBackend follows the host's Selection; a given factory replaces that
// path entirely.
CRecorderVideoSource::CRecorderVideoSource(BackendFactory factory)
    : m_Factory(std::move(factory)) {}

CRecorderVideoSource::~CRecorderVideoSource() = default;

// Returns null with `error` set when the choice is invalid. It can also throw bad_alloc, which
// Initialize catches. The order of the tests matters: synthetic first, then the portal, then X11.
std::unique_ptr<ICaptureBackend> CRecorderVideoSource::MakeBackend(std::string& error) {
    if (m_Factory) return m_Factory(error);
    Selection s;
    {
        // Works on a copy, because opening the portal can wait minutes for the user and would hold
        // up the host's Use calls. The portal branch also takes this mutex again below, which
        // would deadlock if it were still held.
        std::lock_guard lock(SelectionMutex());
        s = TheSelection();
    }
    if (s.synthetic) {
        if (!SyntheticDesktop::IsValidSize(s.width, s.height)) {
            error = "invalid synthetic desktop size";
            return nullptr;
        }
        return std::make_unique<SyntheticDesktop>(s.width, s.height);
    }
#if defined(_WIN32)
    return OpenWindowsScreen(WindowsScreenChoice{s.windowsMonitor, s.allowDxgi, s.pointerVisible}, error);
#else
    if (s.portal) {
        const PortalScreenCastOptions& o = s.portalOptions;
        // Frame rates from 1 to 240 are accepted. Casting `persist` to unsigned turns a negative
        // value into a large one, so the single comparison with 2 covers both ends.
        if (o.maxFrameRate < 1 || o.maxFrameRate > 240 ||
            (o.source != PortalSource::kMonitor && o.source != PortalSource::kWindow) ||
            (o.pointer != PortalPointer::kEmbedded && o.pointer != PortalPointer::kMetadata) ||
            static_cast<std::uint32_t>(o.persist) > 2) {
            error = "invalid portal screen cast options";
            return nullptr;
        }
        PortalRequest request;
        request.options = o;
        request.pointerVisible = s.pointerVisible;
        // Without persistence the kept token is neither sent nor replaced, so it remains for a
        // later share that asks for it.
        request.restoreToken = o.persist != PortalPersist::kNone ? s.restoreToken : std::string();
        std::string token;
        auto cast = CPortalScreenCast::Open(request, kPortalDialogTimeoutMs,
                                            kPortalFirstFrameTimeoutMs, token, error);
        // A failed Open leaves the old token in place.
        if (cast && o.persist != PortalPersist::kNone) {
            // A used token is spent; the portal's new one (or none) replaces it.
            std::lock_guard lock(SelectionMutex());
            TheSelection().restoreToken = token;
        }
        return cast;
    }
    // Points into the local copy `s`, which lives until this function returns, not into the shared
    // Selection that another thread may change.
    const char* display = s.hasDisplay ? s.display.c_str() : nullptr;
    if (s.part == Selection::X11Part::kWindow) {
        X11WindowOptions options;
        options.display = display;
        options.window = s.window;
        options.allowShm = s.allowShm;
        options.pointer = s.pointerVisible;
        return X11Window::Open(options, error);
    }
    X11ScreenOptions options;
    options.display = display;
    options.allowShm = s.allowShm;
    options.allowDamage = s.allowDamage;
    options.pointer = s.pointerVisible;
    if (s.part == Selection::X11Part::kMonitor) {
        // An empty name is refused here with a message of its own, before a connection is tried.
        if (s.monitor.empty()) {
            error = "no monitor named";
            return nullptr;
        }
        options.monitor = s.monitor;
    }
    return X11Screen::Open(options, error);
#endif
}

// Returns 0 on success, 1 for bad arguments and 2 when no backend could be opened. Bad arguments
// leave the current state untouched, while result 2 ends any recording and leaves no sink, so
// BeginRecord then fails.
int CRecorderVideoSource::Initialize(IRecorderVideoSink* sink, int bitsPerPixel) {
    if (sink == nullptr || !IsSupportedDepth(bitsPerPixel)) {
        Log("Initialize() Failed: needs a sink and 24 or 32 bits per pixel");
        return 1;
    }
    std::lock_guard capture(m_csCapture);
    m_bRecording = false;
    // Tells a CaptureFrame further up the same call stack, whose sink or observer called in here,
    // that its picture must not be delivered any more.
    ++m_nGeneration;
    m_pSink = nullptr;
    m_Picture.clear();
    m_bConverted = false;
    m_bDelivered = false;
    m_nAppliedShareVersion = 0;  // the new backend learns the share's choice
    std::string error;
    std::shared_ptr<ICaptureBackend> backend;
    try {
        backend = MakeBackend(error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    {
        std::lock_guard state(m_csState);
        // IsInShare reads this pointer without the capture lock, so it changes under m_csState.
        // The old backend is kept until here, and longer if IsInShare still holds it; after a
        // failure the pointer is null.
        m_pBackend = backend;
    }
    if (!backend) {
        Log("Initialize() Failed: ", error.c_str());
        return 2;
    }
    m_pSink = sink;
    m_nBitsPerPixel = bitsPerPixel;
    m_bInfoSent = false;
    return 0;
}

// Returns 1 on success and 0 on failure, the other way round from Initialize. Numbering restarts
// at 0, the screen info is sent again and the first frame carries no change rectangles, as the
// sink has no earlier picture to apply them to.
int CRecorderVideoSource::BeginRecord() {
    std::lock_guard capture(m_csCapture);
    if (m_pSink == nullptr || !m_pBackend) {
        Log("BeginRecord() Failed: not initialised");
        return 0;
    }
    m_bRecording = true;
    m_bInfoSent = false;
    m_bFailing = false;
    m_bConverted = false;
    m_bDelivered = false;
    m_nSequence = 0;
    ++m_nGeneration;
    return 1;
}

int CRecorderVideoSource::Reserved() {
    return 0;
}

// Keeps sink and backend, so BeginRecord can start again without Initialize. Called from another
// thread, it waits for a CaptureFrame in progress.
void CRecorderVideoSource::EndRecord() {
    std::lock_guard capture(m_csCapture);
    m_bRecording = false;
    ++m_nGeneration;
}

// Serves 32-bit delivery; 24-bit pictures go through Rgb24Bands.
bool CRecorderVideoSource::Convert(const CapturedImage& image, const std::uint8_t*& picture,
                                   std::uint32_t& length) {
    assert(m_nBitsPerPixel == 32);
    const std::int32_t size = PictureSize(32, image.width, image.height);
    const std::int32_t stride = PictureStride(32, image.width);
    if (size < 0) return false;
    assert(image.stride >= image.width * 4);
    length = static_cast<std::uint32_t>(size);
    if (image.stride == stride) {
        // No copy is made: the sink gets the backend's own memory, which is valid until the next
        // grab.
        picture = image.pixels;  // already in the delivered format
        return true;
    }
    try {
        m_Picture.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    libyuv::ARGBCopy(image.pixels, image.stride, m_Picture.data(), stride, image.width,
                     image.height);
    picture = m_Picture.data();
    return true;
}

// Tells the backend about a changed share choice, at most once per frame. The settings are copied
// under m_csState and passed on after its release, so AddProcess and IsInShare do not wait for the
// backend. A change made meanwhile raises the version and is picked up at the next frame.
void CRecorderVideoSource::PassShareChoice() {
    ApplicationShare share;
    {
        std::lock_guard state(m_csState);
        if (m_nShareVersion == m_nAppliedShareVersion) return;
        m_nAppliedShareVersion = m_nShareVersion;
        share.wholeDesktop = m_nShareFlag == 1;
        share.processes = m_ProcessIds;
    }
    m_pBackend->SetApplicationShare(share);
}

// Returns 0 when a frame was delivered or a callback ended or restarted the recording, 1 when not
// recording, 2 when the grab failed and 3 when the backend reports the picture as absent.
int CRecorderVideoSource::CaptureFrame() {
    std::lock_guard capture(m_csCapture);
    if (!m_bRecording) return 1;
    assert(m_pSink != nullptr && m_pBackend);
    IRecorderVideoSink* const sink = m_pSink;
    // The methods that change m_nGeneration take the capture lock, so a different value after a
    // callback means that the callback itself called Initialize, BeginRecord or EndRecord.
    const std::uint32_t generation = m_nGeneration;
    PassShareChoice();

    CapturedImage image;
    const std::uint8_t* picture = nullptr;
    std::uint32_t length = 0;
    bool grabbed = false;
    bool compared = false;  // m_Changed holds the rows that differ from the last grab
    if (m_nBitsPerPixel == 24) {
        // Converted band by band while the backend takes the rest.
        Rgb24Bands converter(m_Picture, m_Grabbed, m_bConverted);
        // The converter has already taken the old value. The flag stays false unless grab and
        // conversion both succeed, so a half-updated m_Picture is not built upon.
        m_bConverted = false;
        grabbed = m_pBackend->GrabInBands(m_nSequence, image, converter) &&
                  converter.Finish(image, picture, length, m_Changed, compared);
        // Rows of a failed grab may be half taken, and were not delivered.
        m_bConverted = grabbed;
    } else {
        grabbed = m_pBackend->Grab(m_nSequence, image) && Convert(image, picture, length);
    }
    const std::uint64_t when = NowUs();
    // Absence is not treated as a failure: nothing is logged and m_bFailing keeps its value. The
    // next picture goes out without change rectangles.
    if (!grabbed && image.absent) {
        m_bDelivered = false;
        return 3;
    }
    // The screen info holds 16-bit sizes: a width of 65536 would be cast to 0, so larger pictures
    // count as failed.
    if (!grabbed || image.width > 0xFFFF || image.height > 0xFFFF) {
        // Logs the first failure of a run only, since captures repeat many times; the next good
        // picture clears m_bFailing. An oversized picture has no backend reason, so the plain text
        // is logged.
        if (!m_bFailing) {
            const std::string reason = grabbed ? std::string() : m_pBackend->FailureReason();
            if (reason.empty())
                Log("CaptureFrame() Failed!");
            else
                Log("CaptureFrame() Failed: ", reason.c_str());
        }
        m_bFailing = true;
        m_bDelivered = false;
        return 2;
    }
    m_bFailing = false;

    RecorderScreenInfo info{};
    info.nWidth = static_cast<std::uint16_t>(image.width);
    info.nHeight = static_cast<std::uint16_t>(image.height);
    info.nBitsPerPixel = static_cast<std::uint16_t>(m_nBitsPerPixel);
    // The sink learns the size before the first frame and again before the first frame of a new
    // size. Clearing m_bDelivered keeps change rectangles from referring to a picture of the old
    // size.
    if (!m_bInfoSent || info.nWidth != m_Info.nWidth || info.nHeight != m_Info.nHeight ||
        info.nBitsPerPixel != m_Info.nBitsPerPixel) {
        std::uint32_t value = 0;
        {
            // Read under the lock but passed on after its release, so the sink may call
            // SetShareValue from OnScreenInfo.
            std::lock_guard state(m_csState);
            value = m_nShareValue;
        }
        m_Info = info;
        m_bInfoSent = true;
        m_bDelivered = false;
        sink->OnScreenInfo(&info, value);
        if (generation != m_nGeneration) return 0;
    }

    // The number goes up only here, so a failed or absent grab does not use one up and the next
    // grab asks for the same number.
    RecorderFrame frame{picture, length, m_nSequence++, when};
    // The backend repeats the picture this sink got last: nothing changed.
    static constexpr RecorderRect kNoRects[1] = {};
    // Rectangles are relative to the picture this sink got last, so they are given only if that
    // one was delivered. A non-null pointer with a count of 0 says that nothing changed, which is
    // why kNoRects stands in for an empty list.
    if (m_bDelivered) {
        if (image.unchanged) {
            frame.pChangedRects = kNoRects;
        } else if (image.changed != nullptr) {
            frame.pChangedRects = image.changedCount > 0 ? image.changed : kNoRects;
            frame.nChangedRects = image.changedCount;
        } else if (compared) {
            frame.pChangedRects = m_Changed.empty() ? kNoRects : m_Changed.data();
            frame.nChangedRects = static_cast<std::uint32_t>(m_Changed.size());
        }
    }
    // Cleared before the callbacks, so that leaving early after the observer makes the next frame
    // go out without rectangles.
    m_bDelivered = false;
    {
        Observer& o = TheObserver();
        std::lock_guard lock(o.mutex);
        if (o.function != nullptr) o.function(o.context, info, frame);
    }
    if (generation != m_nGeneration) return 0;
    sink->OnFrame(&frame);
    // Stays false if the sink restarted or ended the recording inside OnFrame, since the next
    // frame then belongs to a new run.
    m_bDelivered = generation == m_nGeneration;
    return 0;
}

// Returns 1 for each window while the whole desktop is shared, otherwise only if the owning
// process is on the list; an unknown owner gives 0. The lock is released while the backend looks
// up the owner, and the shared_ptr copy keeps that backend alive even if Initialize replaces it.
int CRecorderVideoSource::IsInShare(std::uint32_t window) {
    std::shared_ptr<ICaptureBackend> backend;
    {
        std::lock_guard state(m_csState);
        if (m_nShareFlag == 1) return 1;
        backend = m_pBackend;
    }
    if (!backend) return 0;
    const std::optional<std::uint32_t> owner = backend->WindowOwner(window);
    if (!owner) return 0;
    std::lock_guard state(m_csState);
    return std::find(m_ProcessIds.begin(), m_ProcessIds.end(), *owner) != m_ProcessIds.end() ? 1
                                                                                             : 0;
}

void CRecorderVideoSource::AddProcess(std::uint32_t processId) {
    std::lock_guard state(m_csState);
    // A process already listed changes nothing, so the version stays and the backend is not told
    // again.
    if (std::find(m_ProcessIds.begin(), m_ProcessIds.end(), processId) == m_ProcessIds.end()) {
        m_ProcessIds.push_back(processId);
        ++m_nShareVersion;
    }
}

void CRecorderVideoSource::ClearProcesses() {
    std::lock_guard state(m_csState);
    if (m_ProcessIds.empty()) return;
    m_ProcessIds.clear();
    ++m_nShareVersion;
}

// Returns the value it replaces. As an int, a previous value above 0x7FFFFFFF comes back negative:
// 0xFFFFFFFF gives -1. The new value reaches the sink with the next OnScreenInfo and does not
// cause one by itself.
int CRecorderVideoSource::SetShareValue(std::uint32_t value) {
    std::lock_guard state(m_csState);
    const std::uint32_t previous = m_nShareValue;
    m_nShareValue = value;
    return static_cast<int>(previous);
}

void CRecorderVideoSource::SetShareFlag(int flag) {
    std::lock_guard state(m_csState);
    // Only 1 means the whole desktop; a flag of 5, for example, is stored as 0. Setting the same
    // state again does not raise the version.
    const int value = flag == 1 ? 1 : 0;
    if (value != m_nShareFlag) ++m_nShareVersion;
    m_nShareFlag = value;
}

}  // namespace vantrel::quimbro

// Both arguments are ignored, and repeated calls return the same object until Destroy. Returns
// null when memory runs out; a later call then tries again.
IRecorderVideoSource* IRecorderVideoSource::Create(int, int) {
    using vantrel::quimbro::CRecorderVideoSource;
    std::lock_guard lock(vantrel::quimbro::g_instanceMutex);
    if (vantrel::quimbro::g_pInstance == nullptr) {
        vantrel::quimbro::g_pInstance = new (std::nothrow) CRecorderVideoSource();
    }
    return vantrel::quimbro::g_pInstance;
}

// Detaches the object under the lock and deletes it afterwards, so a Create on another thread need
// not wait for the backend to close and gets a new object. The caller must make sure that no
// thread is still using the old one. Without an instance this does nothing.
void IRecorderVideoSource::Destroy(int) {
    vantrel::quimbro::CRecorderVideoSource* source = nullptr;
    {
        std::lock_guard lock(vantrel::quimbro::g_instanceMutex);
        source = vantrel::quimbro::g_pInstance;
        vantrel::quimbro::g_pInstance = nullptr;
    }
    delete source;
}
