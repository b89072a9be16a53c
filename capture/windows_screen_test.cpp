#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/quimbro.h"
#include "capture/recorder_source_internal.h"
#include "capture/windows_app_mask_internal.h"
#include "capture/windows_screen_internal.h"
#include "testsupport/log_capture.h"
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

// Wine has no desktop duplication (DuplicateOutput answers E_NOTIMPL); where
// the system has it the picture must have the output's size.
TEST(WindowsScreenTest, DxgiOpensOrSaysWhyNot) {
    std::string error;
    auto dxgi = CDxgiScreen::Open(WindowsScreenChoice{0}, error);
    if (!dxgi) {
        std::printf("DXGI desktop duplication not tested here: %s\n", error.c_str());
        EXPECT_FALSE(error.empty());
        return;
    }
    CapturedImage image;
    ASSERT_TRUE(dxgi->Grab(0, image));
    EXPECT_EQ(CurrentRect(WindowsScreenChoice{0})->width, image.width);
}

// How many pixels of the width x height area at (left, top) of a grabbed BGRX
// picture differ from TestWindow's pattern.
int PixelsOffThePattern(const CapturedImage& image, int left, int top, int width, int height) {
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t rgb[3];
            TestWindow::PatternPixel(x, y, width, rgb);
            const std::uint8_t* p = image.pixels + static_cast<std::size_t>(top + y) * image.stride +
                                    static_cast<std::size_t>(left + x) * 4;
            if (p[2] != rgb[0] || p[1] != rgb[1] || p[0] != rgb[2]) ++wrong;
        }
    }
    return wrong;
}

// A window of a known pattern is read back exactly, at its place on the screen.
TEST(WindowsScreenTest, GdiReadsBackAWindowOfKnownPixels) {
    constexpr int kLeft = 40, kTop = 24, kWidth = 320, kHeight = 160;
    TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_NE(window.Handle(), nullptr) << "no window (is DISPLAY an X server?): " << window.Error();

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
    EXPECT_EQ(gdi->WindowOwner(static_cast<std::uint32_t>(
                  reinterpret_cast<std::uintptr_t>(window.Handle()))),
              ::GetCurrentProcessId());
}

// The pointer is drawn in unless the host chose to hide it: with it hidden the
// window reads back exactly while the pointer stands over it.
TEST(WindowsScreenTest, HiddenPointerIsNotDrawnIn) {
    constexpr int kLeft = 40, kTop = 24, kWidth = 320, kHeight = 160;
    TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_NE(window.Handle(), nullptr) << "no window (is DISPLAY an X server?): " << window.Error();
    ::SetCursorPos(kLeft + kWidth / 2, kTop + kHeight / 2);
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
    EXPECT_EQ(wrongPixels(false), 0);
    CURSORINFO cursor{};
    cursor.cbSize = sizeof(cursor);
    if (::GetCursorInfo(&cursor) && (cursor.flags & CURSOR_SHOWING) && cursor.hCursor != nullptr)
        EXPECT_GT(wrongPixels(true), 0) << "a shown pointer is drawn over the window";
    else
        std::printf("the system shows no pointer here: only the hidden case is checked\n");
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
        const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * screen.nWidth + x) * 4;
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
    // Its window titled "vantrel child N", once it shows (null after 30 s).
    HWND Window(int n) const {
        const std::string title = "vantrel child " + std::to_string(n);
        for (int i = 0; i < 3000; ++i) {
            if (HWND w = ::FindWindowA("VantrelTestWindow", title.c_str())) {
                ::Sleep(300);  // painted
                return w;
            }
            ::Sleep(10);
        }
        return nullptr;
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
// in any picture, the overlap flat; the owned window shows; an empty list is flat everywhere; adding the other
// process shows its window from the next picture; the desktop share shows all.
TEST(WindowsAppShareTest, OnlyTheListedProcessesWindowsShow) {
    ::SetCursorPos(1, 1);  // over no window: the pointer is masked
    TestWindow shared(100, 100, 300, 200, RGB(0xFF, 0, 0));
    ASSERT_NE(shared.Handle(), nullptr) << "no window (is DISPLAY an X server?)";
    char owner[32];
    std::snprintf(owner, sizeof owner, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(shared.Handle())));
    ChildWindows child("250,150,300,200,00C800 600,100,100,80,0000FF," + std::string(owner));
    const HWND other = child.Window(0), dialog = child.Window(1);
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
    const std::vector<WindowsShareLayer> sharedBelow{shared, unshared}, sharedAbove{unshared, shared},
        moved{{1, 0, 3, 1, true}}, none{};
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
    ChildWindows child("250,150,300,200,00C800");
    ASSERT_NE(child.Window(0), nullptr);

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
