#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/quimbro.h"
#include "capture/recorder_source_internal.h"
#include "capture/windows_app_mask_internal.h"
#include "capture/windows_screen_internal.h"
#include "testsupport/log_capture.h"
#include "testsupport/require_environment.h"
#include "testsupport/windows_host.h"
#include "testsupport/windows_test_window.h"

namespace vantrel::quimbro {
namespace {

using testsupport::TestWindow;

TEST(WindowsScreenTest, MonitorsAreListedAndAMissingOneFailsInitialize) {
    const std::vector<WindowsMonitor> monitors = EnumerateMonitors();
    ASSERT_FALSE(monitors.empty());
    WindowsMonitor first{};
    EXPECT_EQ(ListWindowsMonitors(&first, 1), static_cast<int>(monitors.size()));
    EXPECT_EQ(first.width, monitors[0].width);
    EXPECT_GT(first.width, 0);
    EXPECT_EQ(CurrentRect(WindowsScreenChoice{0}),
              (ScreenRect{first.left, first.top, first.width, first.height}));
    EXPECT_FALSE(CurrentRect(WindowsScreenChoice{static_cast<int>(monitors.size())}));

    std::string error;
    EXPECT_EQ(CGdiScreen::Open(WindowsScreenChoice{static_cast<int>(monitors.size())}, error),
              nullptr);
    EXPECT_NE(error.find("monitor"), std::string::npos) << error;
}

// How many pixels of the width x height area at (left, top) of a grabbed BGRX
// picture differ from TestWindow's pattern.
int PixelsOffThePattern(const CapturedImage& image, int left, int top, int width, int height) {
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t rgb[3];
            TestWindow::PatternPixel(x, y, width, rgb);
            const std::uint8_t* p = image.pixels +
                                    static_cast<std::size_t>(top + y) * image.stride +
                                    static_cast<std::size_t>(left + x) * 4;
            if (p[2] != rgb[0] || p[1] != rgb[1] || p[0] != rgb[2]) ++wrong;
        }
    }
    return wrong;
}

using vantrel::testing::RunsUnderWine;

// Wine's DXGI implements no desktop duplication: DuplicateOutput answers
// E_NOTIMPL.
constexpr const char* kWineHasNoDuplication = "DuplicateOutput failed (0x80004001)";

// Grabs through `backend` until the width x height area at (left, top) of the
// picture shows TestWindow's pattern or 30 s have passed (a duplication's
// first frames may come before the window is composed into them); how many
// pixels of the last picture were off (-1: a Grab failed or the picture is not
// `rect`'s size).
int PixelsOffAfterGrabbing(ICaptureBackend& backend, const ScreenRect& rect, int left, int top,
                           int width, int height) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint32_t i = 0;; ++i) {
        CapturedImage image;
        if (!backend.Grab(i, image)) return -1;
        EXPECT_EQ(image.width, rect.width);
        EXPECT_EQ(image.height, rect.height);
        EXPECT_GE(image.stride, image.width * 4);
        if (image.width != rect.width || image.height != rect.height) return -1;
        const int wrong =
            PixelsOffThePattern(image, left - rect.left, top - rect.top, width, height);
        if (wrong == 0 || std::chrono::steady_clock::now() >= end) return wrong;
        ::Sleep(20);
    }
}

// Desktop duplication reads back a window of a known pattern exactly, at its
// place on the first monitor. Wine has no duplication: there the test is not
// applicable and says so (the GDI path that replaces it is tested below).
// Anywhere else a duplication that does not open is a failure.
TEST(WindowsScreenTest, DxgiReadsBackAWindowOfKnownPixels) {
    constexpr int kLeft = 40, kTop = 24, kWidth = 320, kHeight = 160;
    ::SetCursorPos(1, 1);  // not over the window: the pointer is drawn in
    TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_NE(window.Handle(), nullptr)
        << "no window (is DISPLAY an X server?): " << window.Error();
    ASSERT_TRUE(window.Shown()) << "the screen never showed the window";
    std::string error;
    auto dxgi = CDxgiScreen::Open(WindowsScreenChoice{0}, error);
    if (!dxgi && RunsUnderWine() && error.find(kWineHasNoDuplication) != std::string::npos)
        GTEST_SKIP() << "wine implements no DXGI desktop duplication: " << error;
    ASSERT_NE(dxgi, nullptr) << "DXGI desktop duplication does not open: " << error;
    const std::optional<ScreenRect> rect = CurrentRect(WindowsScreenChoice{0});
    ASSERT_TRUE(rect);
    ASSERT_LE(rect->left, kLeft);
    ASSERT_LE(rect->top, kTop);
    EXPECT_EQ(PixelsOffAfterGrabbing(*dxgi, *rect, kLeft, kTop, kWidth, kHeight), 0)
        << "of " << kWidth * kHeight << " pixels";
}

// The backend the source takes (DXGI where it opens, GDI otherwise: under
// wine, GDI) reads back a window of a known pattern exactly, and the log line
// names it.
TEST(WindowsScreenTest, TheBackendTakenReadsBackAWindowOfKnownPixels) {
    constexpr int kLeft = 40, kTop = 24, kWidth = 320, kHeight = 160;
    ::SetCursorPos(1, 1);
    TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_NE(window.Handle(), nullptr)
        << "no window (is DISPLAY an X server?): " << window.Error();
    ASSERT_TRUE(window.Shown()) << "the screen never showed the window";
    vantrel::testing::LogCapture log;
    std::string error;
    auto backend = OpenWindowsScreen(WindowsScreenChoice{-1}, error);
    ASSERT_NE(backend, nullptr) << error;
    if (RunsUnderWine()) {
        EXPECT_EQ(log.Count(std::string("CRecorderVideoSource::Initialize() captures through GDI "
                                        "(DXGI desktop duplication: ") +
                            kWineHasNoDuplication + ")"),
                  1);
    }
    EXPECT_EQ(PixelsOffAfterGrabbing(*backend, *CurrentRect(WindowsScreenChoice{-1}), kLeft, kTop,
                                     kWidth, kHeight),
              0)
        << "of " << kWidth * kHeight << " pixels";
}

// Through GDI a window of a known pattern is read back exactly, at its place on the screen.
TEST(WindowsScreenTest, GdiReadsBackAWindowOfKnownPixels) {
    constexpr int kLeft = 40, kTop = 24, kWidth = 320, kHeight = 160;
    TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_NE(window.Handle(), nullptr)
        << "no window (is DISPLAY an X server?): " << window.Error();
    ASSERT_TRUE(window.Shown()) << "the screen never showed the window";

    std::string error;
    auto gdi = CGdiScreen::Open(WindowsScreenChoice{-1}, error);
    ASSERT_NE(gdi, nullptr) << error;
    CapturedImage image;
    ASSERT_TRUE(gdi->Grab(0, image)) << "BitBlt of the screen failed";
    ASSERT_EQ(image.width, ::GetSystemMetrics(SM_CXVIRTUALSCREEN));
    ASSERT_GE(image.stride, image.width * 4);
    EXPECT_EQ(PixelsOffThePattern(image, kLeft, kTop, kWidth, kHeight), 0)
        << "of " << kWidth * kHeight << " pixels";
    // The window owner of the captured window is this process.
    EXPECT_EQ(gdi->WindowOwner(
                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window.Handle()))),
              ::GetCurrentProcessId());
}

// The pointer is drawn in unless the host chose to hide it: with the arrow
// shown over the window, the window reads back exactly when the pointer is
// hidden and not when it is drawn in.
TEST(WindowsScreenTest, HiddenPointerIsNotDrawnIn) {
    constexpr int kLeft = 40, kTop = 24, kWidth = 320, kHeight = 160;
    ::SetCursorPos(1, 1);
    TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_NE(window.Handle(), nullptr)
        << "no window (is DISPLAY an X server?): " << window.Error();
    ASSERT_TRUE(window.Shown()) << "the screen never showed the window";
    window.SetPointer(::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW)));
    // The window's thread sets the arrow when the pointer moves over it.
    bool shown = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; !shown && std::chrono::steady_clock::now() < end; ++i) {
        ::SetCursorPos(kLeft + kWidth / 2 + i % 2, kTop + kHeight / 2);
        ::Sleep(10);
        CURSORINFO cursor{};
        cursor.cbSize = sizeof cursor;
        shown = ::GetCursorInfo(&cursor) && (cursor.flags & CURSOR_SHOWING) &&
                cursor.hCursor != nullptr;
    }
    if (!shown) {
        VANTREL_MISSING_TEST_ENVIRONMENT("the system shows no pointer over a window");
        return;
    }
    auto wrongPixels = [&](bool pointer) {
        std::string error;
        WindowsScreenChoice choice{-1};
        choice.pointer = pointer;
        auto gdi = CGdiScreen::Open(choice, error);
        EXPECT_NE(gdi, nullptr) << error;
        if (!gdi) return -1;
        CapturedImage image;
        EXPECT_TRUE(gdi->Grab(0, image));
        return PixelsOffThePattern(image, kLeft, kTop, kWidth, kHeight);
    };
    EXPECT_EQ(wrongPixels(false), 0) << "a hidden pointer is drawn in";
    EXPECT_GT(wrongPixels(true), 0) << "a shown pointer is not drawn in";
    window.SetPointer(nullptr);
    ::SetCursorPos(1, 1);
}

// The source opens the Windows screen by default and says which backend.
TEST(WindowsScreenTest, DefaultSourceLogsTheBackendItTook) {
    struct NullSink final : IRecorderVideoSink {
        void OnSourceEvent(std::uint32_t, std::uint32_t) override {}
        void OnScreenInfo(const RecorderScreenInfo*, std::uint32_t) override {}
        void OnFrame(const RecorderFrame*) override { ++frames; }
        int frames = 0;
    } sink;
    vantrel::testing::LogCapture log;
    UseWindowsScreen();
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, 32), 0);
    ASSERT_NE(source.BeginRecord(), 0);
    EXPECT_EQ(source.CaptureFrame(), 0);
    EXPECT_EQ(sink.frames, 1);
    source.EndRecord();
    EXPECT_EQ(log.Count("CRecorderVideoSource::Initialize() captures through "), 1);
}

}  // namespace
}  // namespace vantrel::quimbro

namespace vantrel::quimbro {
namespace {

constexpr std::uint32_t kMask = kWindowsMaskColour & 0xFFFFFF;
constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00C800, kBlue = 0x0000FF;

struct PictureSink final : IRecorderVideoSink {
    void OnSourceEvent(std::uint32_t, std::uint32_t) override {}
    void OnScreenInfo(const RecorderScreenInfo* info, std::uint32_t) override { screen = *info; }
    void OnFrame(const RecorderFrame* frame) override {
        pixels.assign(frame->pPicture, frame->pPicture + frame->nLength);
    }
    // RGB of the pixel at (x, y) of the last 32-bit picture.
    std::uint32_t At(int x, int y) const {
        const std::uint8_t* p =
            pixels.data() + (static_cast<std::size_t>(y) * screen.nWidth + x) * 4;
        return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
    }
    std::size_t Count(std::uint32_t rgb) const {
        std::size_t n = 0;
        for (int y = 0; y < screen.nHeight; ++y)
            for (int x = 0; x < screen.nWidth; ++x) n += At(x, y) == rgb;
        return n;
    }
    RecorderScreenInfo screen{};
    std::vector<std::uint8_t> pixels;
};

// A second process with windows of its own: the child program, ended at the
// end of the test.
class ChildWindows {
public:
    explicit ChildWindows(const std::string& args) {
        char path[MAX_PATH];
        const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string folder(path, n);
        folder = folder.substr(0, folder.find_last_of("\\/"));
        std::string line = "\"" + folder + "\\" VANTREL_WINDOW_CHILD "\" " + args;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info)) {
            m_hProcess = info.hProcess;
            m_nPid = info.dwProcessId;
            ::CloseHandle(info.hThread);
        }
    }
    ~ChildWindows() {
        if (m_hProcess == nullptr) return;
        ::TerminateProcess(m_hProcess, 0);
        ::WaitForSingleObject(m_hProcess, 30000);
        ::CloseHandle(m_hProcess);
    }
    // Its window titled "vantrel child N", once the screen shows it painted
    // `colour` (RGB(r, g, b)) at its centre (null after 30 s).
    HWND Window(int n, COLORREF colour) const {
        const std::string title = "vantrel child " + std::to_string(n);
        HDC screen = ::GetDC(nullptr);
        HWND shown = nullptr;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (shown == nullptr && std::chrono::steady_clock::now() < end) {
            HWND w = ::FindWindowA("VantrelTestWindow", title.c_str());
            RECT r{};
            if (w != nullptr && ::GetWindowRect(w, &r) &&
                ::GetPixel(screen, (r.left + r.right) / 2, (r.top + r.bottom) / 2) == colour)
                shown = w;
            else
                ::Sleep(10);
        }
        ::ReleaseDC(nullptr, screen);
        return shown;
    }
    DWORD Pid() const { return m_nPid; }

private:
    HANDLE m_hProcess = nullptr;
    DWORD m_nPid = 0;
};

std::uint32_t Handle32(HWND window) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}

// Application sharing: a red window of this process is shared; a green window
// of another process lies over part of it; a blue window of that process
// belongs (GW_OWNER) to the shared window, as a dialog would. No green pixel
// in any picture, the overlap flat; the owned window shows; an empty list is flat everywhere;
// adding the other process shows its window from the next picture; the desktop share shows all.
TEST(WindowsAppShareTest, OnlyTheListedProcessesWindowsShow) {
    ::SetCursorPos(1, 1);  // over no window: the pointer is masked
    TestWindow shared(100, 100, 300, 200, RGB(0xFF, 0, 0));
    ASSERT_NE(shared.Handle(), nullptr) << "no window (is DISPLAY an X server?)";
    ASSERT_TRUE(shared.Shown()) << "the screen never showed the shared window";
    char owner[32];
    std::snprintf(
        owner, sizeof owner, "%llx",
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(shared.Handle())));
    ChildWindows child("250,150,300,200,00C800 600,100,100,80,0000FF," + std::string(owner));
    const HWND other = child.Window(0, RGB(0, 0xC8, 0)), dialog = child.Window(1, RGB(0, 0, 0xFF));
    ASSERT_NE(other, nullptr);
    ASSERT_NE(dialog, nullptr);

    PictureSink sink;
    UseWindowsScreen();
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, 32), 0);
    source.SetShareFlag(0);
    ASSERT_NE(source.BeginRecord(), 0);

    // The empty list: nothing but the flat colour.
    ASSERT_EQ(source.CaptureFrame(), 0);
    EXPECT_EQ(sink.Count(kMask), std::size_t(sink.screen.nWidth) * sink.screen.nHeight);

    source.AddProcess(::GetCurrentProcessId());
    ASSERT_EQ(source.CaptureFrame(), 0);
    EXPECT_EQ(sink.Count(kGreen), 0u);
    EXPECT_EQ(sink.At(120, 120), kRed);
    EXPECT_EQ(sink.At(300, 250), kMask) << "the other process's window over the shared one";
    EXPECT_EQ(sink.At(650, 140), kBlue) << "a window that belongs to a shared one";
    EXPECT_EQ(sink.At(50, 50), kMask);
    EXPECT_EQ(sink.Count(kRed), 300u * 200u - 150u * 150u);
    EXPECT_EQ(source.IsInShare(Handle32(shared.Handle())), 1);
    EXPECT_EQ(source.IsInShare(Handle32(other)), 0);

    // The other process, added during the share, shows from the next picture.
    source.AddProcess(child.Pid());
    ASSERT_EQ(source.CaptureFrame(), 0);
    EXPECT_EQ(sink.At(500, 300), kGreen);
    EXPECT_EQ(source.IsInShare(Handle32(other)), 1);

    // The desktop share masks nothing.
    source.SetShareFlag(1);
    ASSERT_EQ(source.CaptureFrame(), 0);
    EXPECT_EQ(sink.At(500, 300), kGreen);
    EXPECT_EQ(sink.At(120, 120), kRed);
    source.EndRecord();
}

// Four 4 x 1 layouts of one picture, and what each pixel of the picture shows
// when all given layouts are applied ('s': the source, '.': the flat colour).
TEST(WindowsAppShareTest, APixelShowsOnlyWhereEveryLayoutSharesIt) {
    const WindowsShareLayer shared{0, 0, 3, 1, true}, unshared{2, 0, 2, 1, false};
    const std::vector<WindowsShareLayer> sharedBelow{shared, unshared},
        sharedAbove{unshared, shared}, moved{{1, 0, 3, 1, true}}, none{};
    const struct {
        std::vector<const std::vector<WindowsShareLayer>*> layouts;
        const char* expected;
    } cases[] = {
        {{&sharedBelow}, "ss.."},
        {{&sharedAbove}, "sss."},
        {{&sharedAbove, &sharedAbove}, "sss."},
        // Restacked between two readings: the pixel under both is not shown.
        {{&sharedAbove, &sharedBelow}, "ss.."},
        {{&sharedBelow, &sharedAbove}, "ss.."},
        {{&sharedAbove, &moved}, ".ss."},
        {{&sharedAbove, &moved, &sharedBelow}, ".s.."},
        {{&sharedAbove, &none}, "...."},
    };
    const std::uint8_t source[16] = {1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0, 4, 4, 4, 0};
    for (const auto& c : cases) {
        std::uint8_t target[16];
        std::memset(target, 0xEE, sizeof target);
        std::vector<std::uint8_t> scratch;
        ApplyWindowsShareMasks(c.layouts, 0, 0, source, 16, target, 16, 4, 1, scratch);
        std::string shown;
        for (int x = 0; x < 4; ++x) {
            std::uint32_t px;
            std::memcpy(&px, target + 4 * x, 4);
            std::uint32_t src;
            std::memcpy(&src, source + 4 * x, 4);
            shown += px == src ? 's' : px == kWindowsMaskColour ? '.' : '?';
        }
        EXPECT_EQ(shown, c.expected) << "case " << (&c - cases);
    }
}

// A shared window raised over another process's window: the screen may still
// show the other window there for a moment, so the first picture after the
// raise keeps the overlap flat; the shared window's pixels show there later.
TEST(WindowsAppShareTest, AWindowRaisedIntoViewShowsFromTheNextPicture) {
    ::SetCursorPos(1, 1);
    TestWindow shared(100, 100, 300, 200, RGB(0xFF, 0, 0));
    ASSERT_NE(shared.Handle(), nullptr) << "no window (is DISPLAY an X server?)";
    ASSERT_TRUE(shared.Shown()) << "the screen never showed the shared window";
    ChildWindows child("250,150,300,200,00C800");
    ASSERT_NE(child.Window(0, RGB(0, 0xC8, 0)), nullptr);

    PictureSink sink;
    UseWindowsScreen();
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, 32), 0);
    source.SetShareFlag(0);
    ASSERT_NE(source.BeginRecord(), 0);
    source.AddProcess(::GetCurrentProcessId());
    ASSERT_EQ(source.CaptureFrame(), 0);
    ASSERT_EQ(sink.At(300, 250), kMask);

    ASSERT_TRUE(::SetWindowPos(shared.Handle(), HWND_TOP, 0, 0, 0, 0,
                               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
    ASSERT_EQ(source.CaptureFrame(), 0);
    EXPECT_EQ(sink.At(300, 250), kMask);
    EXPECT_EQ(sink.Count(kGreen), 0u);
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        ::Sleep(100);  // one capture interval
        ASSERT_EQ(source.CaptureFrame(), 0);
        shown = sink.At(300, 250) == kRed;
    }
    EXPECT_TRUE(shown) << "the raised window never showed in the overlap";
    source.EndRecord();
}

}  // namespace
}  // namespace vantrel::quimbro
