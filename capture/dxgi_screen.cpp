/*
 * Captures one monitor, or a region of it, through DXGI desktop duplication and hands out 32-bit
 * pictures in CPU memory. Open finds the output on the default adapter whose desktop rectangle
 * matches the choice, then Duplicate sets up the duplication, a staging texture and a DIB of the
 * right size. Grab reads a new frame through the staging texture into a buffer without the
 * pointer, copies that into the DIB, draws the pointer and applies the mask. When access is lost,
 * Grab drops the duplication and the next Grab runs Duplicate again.
 */
#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstring>
#include <vector>

#include "capture/windows_dib_internal.h"
#include "capture/windows_screen_internal.h"

namespace vantrel::quimbro {
namespace {

// Owns one COM reference.
template <typename T>
class CCom {
public:
    CCom() = default;
    CCom(const CCom&) = delete;
    CCom& operator=(const CCom&) = delete;
    ~CCom() { Reset(); }
    void Reset() {
        if (m_p != nullptr) m_p->Release();
        m_p = nullptr;
    }
    // COM calls write a new reference through this pointer without looking at the old one, so the
    // held one is released first to keep it from leaking.
    T** Out() {
        Reset();
        return &m_p;
    }
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// How long a Grab waits for a new frame before it hands out the last one.
constexpr UINT kFrameWaitMs = 50;

}  // namespace

struct CDxgiScreen::Objects {
    CCom<ID3D11Device> device;
    CCom<ID3D11DeviceContext> context;
    CCom<IDXGIOutput1> output;
    CCom<IDXGIOutputDuplication> duplication;
    CCom<ID3D11Texture2D> staging;
    HDC hScreenDc = nullptr;
    DibPicture picture;
    std::vector<std::uint8_t> frame;  // the last frame, without the pointer
    ~Objects() {
        picture.Release();
        if (hScreenDc != nullptr) ::ReleaseDC(nullptr, hScreenDc);
    }
};

std::unique_ptr<CDxgiScreen> CDxgiScreen::Open(const WindowsScreenChoice& choice,
                                               std::string& error) {
    const std::optional<ScreenRect> area = AreaRect(choice);
    const std::optional<ScreenRect> rect = CurrentRect(choice, error);
    if (!area || !rect) return nullptr;
    // A negative monitor stands for the whole virtual screen, which matches a single output only
    // when one monitor is attached.
    if (choice.monitor < 0 && EnumerateMonitors().size() != 1) {
        error = "desktop duplication covers one monitor, the virtual screen has several";
        return nullptr;
    }
    std::unique_ptr<CDxgiScreen> screen(new CDxgiScreen);
    screen->m_pObjects = std::make_unique<Objects>();
    Objects& o = *screen->m_pObjects;
    screen->m_Output = *area;
    screen->m_Region = choice.region;
    screen->m_Rect = *rect;
    screen->m_bPointer = choice.pointer;

    D3D_FEATURE_LEVEL level{};
    HRESULT hr = ::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                     D3D11_SDK_VERSION, o.device.Out(), &level, o.context.Out());
    if (FAILED(hr)) {
        error = "D3D11CreateDevice failed (" + Hex(hr) + ")";
        return nullptr;
    }
    // The outputs are looked up on the adapter behind the device, because DuplicateOutput needs a
    // device made on the output's own adapter.
    CCom<IDXGIDevice> dxgiDevice;
    hr =
        o.device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgiDevice.Out()));
    if (FAILED(hr)) {
        error = "no IDXGIDevice (" + Hex(hr) + ")";
        return nullptr;
    }
    CCom<IDXGIAdapter> adapter;
    hr = dxgiDevice->GetAdapter(adapter.Out());
    if (FAILED(hr)) {
        error = "no adapter (" + Hex(hr) + ")";
        return nullptr;
    }
    // The output whose desktop rectangle is the chosen one.
    for (UINT i = 0;; ++i) {
        CCom<IDXGIOutput> output;
        if (adapter->EnumOutputs(i, output.Out()) == DXGI_ERROR_NOT_FOUND) break;
        DXGI_OUTPUT_DESC desc{};
        if (FAILED(output->GetDesc(&desc))) continue;
        const RECT& r = desc.DesktopCoordinates;
        const ScreenRect outputRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
        if (outputRect == *area) {
            // A failed query leaves o.output null, which the check after the loop reports.
            output->QueryInterface(__uuidof(IDXGIOutput1),
                                   reinterpret_cast<void**>(o.output.Out()));
            break;
        }
    }
    if (!o.output) {
        error = "no DXGI output of the chosen monitor's adapter shows it";
        return nullptr;
    }
    o.hScreenDc = ::GetDC(nullptr);
    if (o.hScreenDc == nullptr || !o.picture.Allocate(o.hScreenDc, rect->width, rect->height)) {
        error = "no picture memory";
        return nullptr;
    }
    if (!screen->Duplicate(error)) return nullptr;
    return screen;
}

CDxgiScreen::CDxgiScreen() = default;

CDxgiScreen::~CDxgiScreen() = default;

bool CDxgiScreen::Duplicate(std::string& error) {
    Objects& o = *m_pObjects;
    // A process can hold one duplication of an output at a time, so the old one has to go before
    // DuplicateOutput is called.
    o.duplication.Reset();
    o.staging.Reset();
    const HRESULT hr = o.output->DuplicateOutput(o.device.Get(), o.duplication.Out());
    if (FAILED(hr)) {
        error = "DuplicateOutput failed (" + Hex(hr) + ")";
        return false;
    }
    DXGI_OUTDUPL_DESC desc{};
    o.duplication->GetDesc(&desc);
    // CopyResource needs both textures to have the same size and a compatible format, so the
    // staging texture takes the duplication's mode size and the BGRA format in which
    // DuplicateOutput delivers the desktop.
    D3D11_TEXTURE2D_DESC staging{};
    staging.Width = desc.ModeDesc.Width;
    staging.Height = desc.ModeDesc.Height;
    staging.MipLevels = 1;
    staging.ArraySize = 1;
    staging.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    staging.SampleDesc.Count = 1;
    staging.Usage = D3D11_USAGE_STAGING;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(o.device->CreateTexture2D(&staging, nullptr, o.staging.Out()))) {
        error = "no staging texture";
        return false;
    }
    m_Output.width = static_cast<int>(staging.Width);
    m_Output.height = static_cast<int>(staging.Height);
    // The picture: the whole output, or the region, which has to fit in it.
    ScreenRect cut{0, 0, m_Output.width, m_Output.height};
    // A region width of 0 means the whole output. Otherwise, on an output 1920 wide, left 1800 and
    // width 200 reach 2000 and are refused.
    if (m_Region.width != 0) {
        if (m_Region.left + m_Region.width > m_Output.width ||
            m_Region.top + m_Region.height > m_Output.height) {
            error = "the region does not lie inside the screen";
            o.duplication.Reset();
            return false;
        }
        cut = m_Region;
    }
    // With a new size the kept frame no longer fits the new DIB, so it is marked unusable; a later
    // timeout would otherwise copy it there with the wrong length.
    if (cut.width != o.picture.width || cut.height != o.picture.height) {
        if (!o.picture.Allocate(o.hScreenDc, cut.width, cut.height)) {
            error = "no picture memory";
            return false;
        }
        m_bHavePicture = false;
    }
    // From output to desktop coordinates: an output at 1920 with a region at 100 gives a left of
    // 2020.
    m_Rect = ScreenRect{m_Output.left + cut.left, m_Output.top + cut.top, cut.width, cut.height};
    return true;
}

bool CDxgiScreen::Grab(std::uint32_t, CapturedImage& image) {
    Objects& o = *m_pObjects;
    std::string error;
    if (!o.duplication && !Duplicate(error)) return false;
    DXGI_OUTDUPL_FRAME_INFO info{};
    CCom<IDXGIResource> resource;
    m_Mask.BeforeGrab();
    HRESULT hr = o.duplication->AcquireNextFrame(kFrameWaitMs, &info, resource.Out());
    if (hr == DXGI_ERROR_ACCESS_LOST) {
        // Opened again at the next Grab.
        o.duplication.Reset();
        return false;
    }
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
        // A timeout means the desktop did not change, so the kept frame is still current, if there
        // is one.
        if (!m_bHavePicture) return false;
    } else if (FAILED(hr)) {
        return false;
    } else {
        CCom<ID3D11Texture2D> texture;
        hr = resource->QueryInterface(__uuidof(ID3D11Texture2D),
                                      reinterpret_cast<void**>(texture.Out()));
        if (SUCCEEDED(hr)) {
            // The desktop texture lives on the GPU and cannot be mapped for reading; Map on the
            // staging copy waits until the copy has finished.
            o.context->CopyResource(o.staging.Get(), texture.Get());
            D3D11_MAPPED_SUBRESOURCE mapped{};
            hr = o.context->Map(o.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
            if (SUCCEEDED(hr)) {
                const int left = m_Rect.left - m_Output.left;
                const int top = m_Rect.top - m_Output.top;
                // RowPitch may be larger than the visible row, so rows are located by it. With a
                // pitch of 7680, top 10 and left 100 start 76800 + 400 = 77200 bytes in.
                const auto* source = static_cast<const std::uint8_t*>(mapped.pData) +
                                     static_cast<std::size_t>(top) * mapped.RowPitch +
                                     static_cast<std::size_t>(left) * 4;
                const std::size_t rowBytes = static_cast<std::size_t>(o.picture.Stride());
                o.frame.resize(rowBytes * static_cast<std::size_t>(o.picture.height));
                for (int y = 0; y < o.picture.height; ++y) {
                    std::memcpy(o.frame.data() + y * rowBytes,
                                source + static_cast<std::size_t>(y) * mapped.RowPitch, rowBytes);
                }
                o.context->Unmap(o.staging.Get(), 0);
                m_bHavePicture = true;
            }
        }
        // The frame is given back even when copying failed, because the next AcquireNextFrame
        // fails while one is still held; hr is checked afterwards.
        o.duplication->ReleaseFrame();
        if (FAILED(hr)) return false;
    }
    // The pointer is drawn over a fresh copy of the frame each time, so an
    // unchanged frame does not keep the pointer where it was before.
    std::memcpy(o.picture.pPixels, o.frame.data(), o.frame.size());
    if (m_bPointer) DrawPointer(o.picture, m_Rect);
    // The image points into the DIB, so the next Grab overwrites its pixels.
    image.pixels = o.picture.pPixels;
    image.width = o.picture.width;
    image.height = o.picture.height;
    image.stride = o.picture.Stride();
    m_Mask.Apply(image, m_Rect.left, m_Rect.top);
    return true;
}

std::optional<std::uint32_t> CDxgiScreen::WindowOwner(std::uint32_t window) {
    return WindowsWindowOwner(window);
}

}  // namespace vantrel::quimbro
