#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <new>

#include "components/quimbro/quimbro.h"
#include "components/quimbro/recorder_source_internal.h"
#include "components/quimbro/synthetic_desktop_internal.h"
#include "components/quimbro/x11_screen_internal.h"
#include "components/quimbro/x11_window_internal.h"
#include "contracts/log_line_internal.h"
#include "contracts/picture_format.h"

namespace vantrel::quimbro {
namespace {

void Log(const char* text, const char* detail = nullptr) {
    CRtLogLine line(kRtLogLevelEvent);
    line << "CRecorderVideoSource::" << text;
    if (detail != nullptr) line << detail;
}

// What the Use... functions chose, read at each Initialize.
struct Selection {
    enum class Kind { kScreen, kMonitor, kWindow, kSynthetic };
    Kind kind = Kind::kScreen;
    bool hasDisplay = false;
    std::string display;
    std::string monitor;       // kMonitor
    std::uint32_t window = 0;  // kWindow
    int width = 0;
    int height = 0;
    bool allowShm = true;
    bool allowDamage = true;
    bool pointer = true;
};


std::mutex& SelectionMutex() {
    static std::mutex mutex;
    return mutex;
}
Selection& TheSelection() {  // Guarded by SelectionMutex().
    static Selection selection;
    return selection;
}

// Under SelectionMutex().
void ChooseX11(Selection::Kind kind, const char* display) {
    Selection& s = TheSelection();
    s.kind = kind;
    s.hasDisplay = display != nullptr;
    s.display = display != nullptr ? display : "";
}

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

std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Converts the bands of a grab into a 24-bit picture in `picture`. When
// `picture` still holds the previous picture of the same size (`keepWidth` x
// `keepHeight`, 0 when it does not) and the grab says what changed, only the
// changed rectangles are converted.
class Rgb24Bands final : public IBandSink {
public:
    Rgb24Bands(std::vector<std::uint8_t>& picture, int keepWidth, int keepHeight)
        : m_Picture(picture), m_nKeepWidth(keepWidth), m_nKeepHeight(keepHeight) {}

    void OnBand(const CapturedImage& image, int firstRow, int rowCount) override {
        assert(image.stride >= image.width * 4);
        assert(firstRow >= 0 && rowCount >= 0 && firstRow + rowCount <= image.height);
        if (firstRow == 0 && rowCount == image.height && image.changed != nullptr &&
            image.width == m_nKeepWidth && image.height == m_nKeepHeight &&
            m_Picture.size() == static_cast<std::size_t>(PictureSize(24, image.width, image.height))) {
            m_bOk = true;
            m_nWidth = image.width;
            m_nHeight = image.height;
            m_nStride = PictureStride(24, image.width);
            for (std::uint32_t i = 0; i < image.changedCount; ++i) {
                const RecorderRect& r = image.changed[i];
                assert(r.x >= 0 && r.y >= 0 && r.x + r.width <= image.width &&
                       r.y + r.height <= image.height);
                libyuv::ARGBToRGB24(
                    image.pixels + static_cast<std::size_t>(r.y) * image.stride + 4 * r.x,
                    image.stride,
                    m_Picture.data() + static_cast<std::size_t>(r.y) * m_nStride + 3 * r.x,
                    m_nStride, r.width, r.height);
            }
            m_nNextRow = image.height;
            m_bPartial = true;
            return;
        }
        if (firstRow == 0) Start(image);
        if (!m_bOk) return;
        assert(firstRow == m_nNextRow && image.width == m_nWidth && image.height == m_nHeight);
        libyuv::ARGBToRGB24(image.pixels + static_cast<std::size_t>(firstRow) * image.stride,
                            image.stride,
                            m_Picture.data() + static_cast<std::size_t>(firstRow) * m_nStride,
                            m_nStride, image.width, rowCount);
        m_nNextRow = firstRow + rowCount;
    }

    // Whether every row of `image` was converted; points `picture` at them.
    bool Finish(const CapturedImage& image, const std::uint8_t*& picture, std::uint32_t& length) {
        if (!m_bOk || image.width != m_nWidth || image.height != m_nHeight ||
            m_nNextRow != image.height) {
            return false;
        }
        picture = m_Picture.data();
        length = static_cast<std::uint32_t>(m_Picture.size());
        return true;
    }

    // Whether only the changed rectangles were converted.
    bool Partial() const { return m_bPartial; }

private:
    void Start(const CapturedImage& image) {
        m_bOk = false;
        m_bPartial = false;
        m_nWidth = image.width;
        m_nHeight = image.height;
        m_nNextRow = 0;
        const std::int32_t size = PictureSize(24, image.width, image.height);
        if (size < 0) return;
        m_nStride = PictureStride(24, image.width);
        try {
            m_Picture.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return;
        }
        m_bOk = true;
    }

    std::vector<std::uint8_t>& m_Picture;
    const int m_nKeepWidth;
    const int m_nKeepHeight;
    bool m_bOk = false;  // the picture is sized for the current grab
    bool m_bPartial = false;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nStride = 0;
    int m_nNextRow = 0;
};

}  // namespace

void UseX11Screen(const char* display) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(Selection::Kind::kScreen, display);
}

void UseX11Monitor(const char* display, const char* indexOrName) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(Selection::Kind::kMonitor, display);
    TheSelection().monitor = indexOrName != nullptr ? indexOrName : "";
}

void UseX11Window(const char* display, std::uint32_t window) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(Selection::Kind::kWindow, display);
    TheSelection().window = window;
}

void SetPointerVisible(bool visible) {
    std::lock_guard lock(SelectionMutex());
    TheSelection().pointer = visible;
}

bool ListMonitors(const char* display, std::vector<MonitorInfo>& monitors, std::string& error) {
    monitors.clear();
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        error = "cannot open the display";
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (const X11MonitorRect& m : QueryX11Monitors(c, root))
        monitors.push_back({m.name, m.x, m.y, m.width, m.height, m.primary});
    xcb_disconnect(c);
    return true;
}

bool ListWindows(const char* display, std::vector<WindowInfo>& windows, std::string& error) {
    windows.clear();
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        error = "cannot open the display";
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (const X11WindowEntry& w : QueryX11Windows(c, root))
        windows.push_back({w.id, w.owner.has_value(), w.owner.value_or(0), w.title, w.width,
                           w.height});
    xcb_disconnect(c);
    return true;
}

bool CheckCaptureChoice(std::string& error) {
    CRecorderVideoSource source;
    std::string why;
    std::unique_ptr<ICaptureBackend> backend = source.MakeBackend(why);
    if (!backend) error = why;
    return backend != nullptr;
}

void UseSyntheticDesktop(int width, int height) {
    std::lock_guard lock(SelectionMutex());
    Selection& s = TheSelection();
    s.kind = Selection::Kind::kSynthetic;
    s.width = width;
    s.height = height;
}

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

void SetX11DamageAllowed(bool allowed) {
    std::lock_guard lock(SelectionMutex());
    TheSelection().allowDamage = allowed;
}

CRecorderVideoSource::CRecorderVideoSource(BackendFactory factory)
    : m_Factory(std::move(factory)) {}

CRecorderVideoSource::~CRecorderVideoSource() = default;

std::unique_ptr<ICaptureBackend> CRecorderVideoSource::MakeBackend(std::string& error) {
    if (m_Factory) return m_Factory(error);
    Selection s;
    {
        std::lock_guard lock(SelectionMutex());
        s = TheSelection();
    }
    const char* display = s.hasDisplay ? s.display.c_str() : nullptr;
    switch (s.kind) {
    case Selection::Kind::kSynthetic:
        if (!SyntheticDesktop::IsValidSize(s.width, s.height)) {
            error = "invalid synthetic desktop size";
            return nullptr;
        }
        return std::make_unique<SyntheticDesktop>(s.width, s.height);
    case Selection::Kind::kWindow: {
        X11WindowOptions options;
        options.display = display;
        options.window = s.window;
        options.allowShm = s.allowShm;
        options.pointer = s.pointer;
        return X11Window::Open(options, error);
    }
    case Selection::Kind::kScreen:
    case Selection::Kind::kMonitor: {
        X11ScreenOptions options;
        options.display = display;
        options.allowShm = s.allowShm;
        options.allowDamage = s.allowDamage;
        options.pointer = s.pointer;
        if (s.kind == Selection::Kind::kMonitor) {
            options.monitor = s.monitor;
            if (options.monitor.empty()) {
                error = "no monitor named";
                return nullptr;
            }
        }
        return X11Screen::Open(options, error);
    }
    }
    return nullptr;
}

int CRecorderVideoSource::Initialize(IRecorderVideoSink* sink, int bitsPerPixel) {
    if (sink == nullptr || !IsSupportedDepth(bitsPerPixel)) {
        Log("Initialize() Failed: needs a sink and 24 or 32 bits per pixel");
        return 1;
    }
    std::lock_guard capture(m_csCapture);
    m_bRecording = false;
    ++m_nGeneration;
    m_pSink = nullptr;
    m_Picture.clear();
    std::string error;
    std::shared_ptr<ICaptureBackend> backend;
    try {
        backend = MakeBackend(error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    {
        std::lock_guard state(m_csState);
        m_pBackend = backend;
    }
    if (!backend) {
        Log("Initialize() Failed: ", error.c_str());
        return 2;
    }
    m_pSink = sink;
    m_nBitsPerPixel = bitsPerPixel;
    m_bInfoSent = false;
    m_bPictureValid = false;
    m_nAppliedShareVersion = 0;  // the new backend learns the share's choice
    return 0;
}

int CRecorderVideoSource::BeginRecord() {
    std::lock_guard capture(m_csCapture);
    if (m_pSink == nullptr || !m_pBackend) {
        Log("BeginRecord() Failed: not initialised");
        return 0;
    }
    m_bRecording = true;
    m_bInfoSent = false;
    m_bFailing = false;
    m_bPictureValid = false;
    m_nSequence = 0;
    ++m_nGeneration;
    return 1;
}

int CRecorderVideoSource::Reserved() {
    return 0;
}

void CRecorderVideoSource::EndRecord() {
    std::lock_guard capture(m_csCapture);
    m_bRecording = false;
    m_bPictureValid = false;
    ++m_nGeneration;
}

bool CRecorderVideoSource::Convert(const CapturedImage& image, const std::uint8_t*& picture,
                                   std::uint32_t& length) {
    assert(m_nBitsPerPixel == 32);
    const std::int32_t size = PictureSize(32, image.width, image.height);
    const std::int32_t stride = PictureStride(32, image.width);
    if (size < 0) return false;
    assert(image.stride >= image.width * 4);
    length = static_cast<std::uint32_t>(size);
    if (image.stride == stride) {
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

int CRecorderVideoSource::CaptureFrame() {
    std::lock_guard capture(m_csCapture);
    if (!m_bRecording) return 1;
    assert(m_pSink != nullptr && m_pBackend);
    IRecorderVideoSink* const sink = m_pSink;
    const std::uint32_t generation = m_nGeneration;
    PassShareChoice();

    // The picture delivered last is still in m_Picture (or the backend's
    // buffer) and the sink has it: changes can be passed on.
    const bool previousKnown = m_bPictureValid && m_bInfoSent;
    CapturedImage image;
    const std::uint8_t* picture = nullptr;
    std::uint32_t length = 0;
    bool grabbed = false;
    if (m_nBitsPerPixel == 24) {
        // Converted band by band while the backend takes the rest.
        Rgb24Bands converter(m_Picture, previousKnown ? m_Info.nWidth : 0,
                             previousKnown ? m_Info.nHeight : 0);
        grabbed = m_pBackend->GrabInBands(m_nSequence, image, converter) &&
                  converter.Finish(image, picture, length);
    } else {
        grabbed = m_pBackend->Grab(m_nSequence, image) && Convert(image, picture, length);
    }
    const std::uint64_t when = NowUs();
    if (!grabbed && image.absent) {
        // The backend said why, once; nothing to deliver until it is back.
        m_bPictureValid = false;
        return 2;
    }
    if (!grabbed || image.width > 0xFFFF || image.height > 0xFFFF) {
        if (!m_bFailing) Log("CaptureFrame() Failed!");
        m_bFailing = true;
        m_bPictureValid = false;
        return 2;
    }
    m_bFailing = false;

    RecorderScreenInfo info{};
    info.nWidth = static_cast<std::uint16_t>(image.width);
    info.nHeight = static_cast<std::uint16_t>(image.height);
    info.nBitsPerPixel = static_cast<std::uint16_t>(m_nBitsPerPixel);
    bool changesKnown = previousKnown && image.changed != nullptr;
    if (!m_bInfoSent || info.nWidth != m_Info.nWidth || info.nHeight != m_Info.nHeight ||
        info.nBitsPerPixel != m_Info.nBitsPerPixel) {
        std::uint32_t value = 0;
        {
            std::lock_guard state(m_csState);
            value = m_nShareValue;
        }
        m_Info = info;
        m_bInfoSent = true;
        changesKnown = false;
        m_bPictureValid = false;
        sink->OnScreenInfo(&info, value);
        if (generation != m_nGeneration) return 0;
    }

    RecorderFrame frame{picture, length, m_nSequence++, when};
    if (changesKnown) {
        frame.pChangedRects = image.changed;
        frame.nChangedRects = image.changedCount;
    }
    m_bPictureValid = true;
    {
        Observer& o = TheObserver();
        std::lock_guard lock(o.mutex);
        if (o.function != nullptr) o.function(o.context, info, frame);
    }
    if (generation != m_nGeneration) return 0;
    sink->OnFrame(&frame);
    return 0;
}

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
    if (std::find(m_ProcessIds.begin(), m_ProcessIds.end(), processId) == m_ProcessIds.end()) {
        m_ProcessIds.push_back(processId);
        ++m_nShareVersion;
    }
}

int CRecorderVideoSource::SetShareValue(std::uint32_t value) {
    std::lock_guard state(m_csState);
    const std::uint32_t previous = m_nShareValue;
    m_nShareValue = value;
    return static_cast<int>(previous);
}

void CRecorderVideoSource::SetShareFlag(int flag) {
    std::lock_guard state(m_csState);
    const int value = flag == 1 ? 1 : 0;
    if (value != m_nShareFlag) ++m_nShareVersion;
    m_nShareFlag = value;
}

}  // namespace vantrel::quimbro

IRecorderVideoSource* IRecorderVideoSource::Create(int, int) {
    using vantrel::quimbro::CRecorderVideoSource;
    std::lock_guard lock(vantrel::quimbro::g_instanceMutex);
    if (vantrel::quimbro::g_pInstance == nullptr) {
        vantrel::quimbro::g_pInstance = new (std::nothrow) CRecorderVideoSource();
    }
    return vantrel::quimbro::g_pInstance;
}

void IRecorderVideoSource::Destroy(int) {
    vantrel::quimbro::CRecorderVideoSource* source = nullptr;
    {
        std::lock_guard lock(vantrel::quimbro::g_instanceMutex);
        source = vantrel::quimbro::g_pInstance;
        vantrel::quimbro::g_pInstance = nullptr;
    }
    delete source;
}
