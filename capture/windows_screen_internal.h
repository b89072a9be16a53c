#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_backend_internal.h"
#include "capture/quimbro.h"
#include "capture/windows_app_mask_internal.h"

// The Windows screen backends: DXGI desktop duplication (dxgi_screen.cpp) and
// GDI (gdi_screen.cpp), and the one place that picks between them
// (windows_screen.cpp).
namespace vantrel::quimbro {

// A rectangle of the virtual screen, in its coordinates (which may be
// negative left of or above the primary monitor).
struct ScreenRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// What a Windows screen backend captures: the whole virtual screen or one
// monitor, followed by its index in EnumDisplayMonitors order, or a fixed
// rectangle of either.
struct WindowsScreenChoice {
    int monitor = -1;       // -1: the virtual screen
    bool allowDxgi = true;  // false: GDI even where DXGI works
    bool pointer = true;    // false: the pointer is not drawn in
    // Width 0: all of the monitor or virtual screen. Otherwise this rectangle,
    // `left` and `top` from that one's top-left corner.
    ScreenRect region{};
};

// The monitors in EnumDisplayMonitors order.
std::vector<WindowsMonitor> EnumerateMonitors();

// The rectangle of the monitor or virtual screen `choice` names, ignoring its
// region; nullopt when the monitor is not there.
std::optional<ScreenRect> AreaRect(const WindowsScreenChoice& choice);

// The rectangle `choice` covers now, in virtual-screen coordinates; nullopt
// with `why` set when its monitor is not there or its region does not lie
// wholly inside it.
std::optional<ScreenRect> CurrentRect(const WindowsScreenChoice& choice, std::string& why);
std::optional<ScreenRect> CurrentRect(const WindowsScreenChoice& choice);

// Both backends answer window owners with platform::GetWindowProcessId.
std::optional<std::uint32_t> WindowsWindowOwner(std::uint32_t window);

// BitBlt from the screen DC into a top-down 32-bit DIB section, the pointer
// drawn in with DrawIconEx from GetCursorInfo. Each Grab follows the chosen
// rectangle (a changed size reallocates the DIB; a monitor that went away
// fails the Grab). Without a usable display BitBlt fails, and so does Grab.
// In an application share (SetApplicationShare) only the shared processes'
// windows show, the pointer only over them; the rest is one flat colour
// (windows_app_mask_internal.h). The same holds for CDxgiScreen.
class CGdiScreen final : public ICaptureBackend {
public:
    // Null with `error` set when the screen DC or the choice's monitor is not
    // there.
    static std::unique_ptr<CGdiScreen> Open(const WindowsScreenChoice& choice, std::string& error);
    ~CGdiScreen() override;
    CGdiScreen(const CGdiScreen&) = delete;
    CGdiScreen& operator=(const CGdiScreen&) = delete;

    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    void SetApplicationShare(const ApplicationShare& share) override { m_Mask.Set(share); }
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;

private:
    explicit CGdiScreen(const WindowsScreenChoice& choice);
    struct Handles;
    bool Resize(int width, int height);

    const WindowsScreenChoice m_Choice;
    std::unique_ptr<Handles> m_pHandles;  // Belongs to Grab (one caller at a time).
    ScreenRect m_Rect;
    CWindowsShareMask m_Mask;  // Belongs to Grab.
};

// DXGI desktop duplication of one output (the chosen monitor, or the only
// one when the virtual screen is a single monitor), cut to the region when
// there is one. Frames come from
// AcquireNextFrame through a staging texture into a DIB section, where the
// pointer is drawn as GDI does. When no new frame arrives within a short wait
// the previous picture is handed out again. A lost duplication (mode change,
// secure desktop) is opened again once per Grab.
class CDxgiScreen final : public ICaptureBackend {
public:
    // Null with `error` set when the system has no duplication for the
    // choice (no Direct3D 11 device, several monitors for the virtual screen,
    // DuplicateOutput refused; wine answers E_NOTIMPL).
    static std::unique_ptr<CDxgiScreen> Open(const WindowsScreenChoice& choice, std::string& error);
    ~CDxgiScreen() override;
    CDxgiScreen(const CDxgiScreen&) = delete;
    CDxgiScreen& operator=(const CDxgiScreen&) = delete;

    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    void SetApplicationShare(const ApplicationShare& share) override { m_Mask.Set(share); }
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;

private:
    CDxgiScreen();
    struct Objects;
    bool Duplicate(std::string& error);

    std::unique_ptr<Objects> m_pObjects;  // Belongs to Grab (one caller at a time).
    ScreenRect m_Output;                  // the duplicated output, in virtual-screen coordinates
    ScreenRect m_Region;                  // within m_Output, from its top-left; width 0: all of it
    ScreenRect m_Rect;                    // what the picture shows, in virtual-screen coordinates
    bool m_bHavePicture = false;
    bool m_bPointer = true;
    CWindowsShareMask m_Mask;  // Belongs to Grab.
};

// Opens DXGI duplication where it works, GDI otherwise, and logs one line
// naming the backend taken (and why DXGI was not). Null with `error` set when
// neither opens.
std::unique_ptr<ICaptureBackend> OpenWindowsScreen(const WindowsScreenChoice& choice,
                                                   std::string& error);

}  // namespace vantrel::quimbro
