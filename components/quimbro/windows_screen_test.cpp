/*
 * Exercises the Windows screen backends against the desktop the tests run on, so at least one
 * monitor is required. The listing and opening tests compare the monitor functions with each
 * other, the GDI test compares a grab with a window of known pixels, and the last test drives a
 * whole recording through CRecorderVideoSource. That last one also changes the process-wide
 * capture selection, which stays changed afterwards.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "components/quimbro/quimbro.h"
#include "components/quimbro/recorder_source_internal.h"
#include "components/quimbro/windows_screen_internal.h"
#include "testsupport/log_capture.h"
#include "testsupport/windows_test_window.h"

namespace vantrel::quimbro {
namespace {

using testsupport::TestWindow;

TEST(WindowsScreenTest, MonitorsAreListedAndAMissingOneFailsInitialize) {
    const std::vector<WindowsMonitor> monitors = EnumerateMonitors();
    ASSERT_FALSE(monitors.empty());
    WindowsMonitor first{};
    // The array has room for one entry, yet the result is expected to be the full number of
    // monitors.
    EXPECT_EQ(ListWindowsMonitors(&first, 1), static_cast<int>(monitors.size()));
    EXPECT_EQ(first.width, monitors[0].width);
    EXPECT_GT(first.width, 0);
    EXPECT_EQ(CurrentRect(WindowsScreenChoice{0}),
              (ScreenRect{first.left, first.top, first.width, first.height}));
    // Indexes start at 0, so the count itself is the first index with no monitor behind it.
    EXPECT_FALSE(CurrentRect(WindowsScreenChoice{static_cast<int>(monitors.size())}));

    std::string error;
    EXPECT_EQ(GdiScreen::Open(WindowsScreenChoice{static_cast<int>(monitors.size())}, error),
              nullptr);
    EXPECT_NE(error.find("monitor"), std::string::npos) << error;
}

// Wine has no desktop duplication (DuplicateOutput answers E_NOTIMPL); where
// the system has it the picture must have the output's size.
TEST(WindowsScreenTest, DxgiOpensOrSaysWhyNot) {
    std::string error;
    auto dxgi = DxgiScreen::Open(WindowsScreenChoice{0}, error);
    if (!dxgi) {
        std::printf("DXGI desktop duplication not tested here: %s\n", error.c_str());
        EXPECT_FALSE(error.empty());
        return;
    }
    CapturedImage image;
    ASSERT_TRUE(dxgi->Grab(0, image));
    EXPECT_EQ(CurrentRect(WindowsScreenChoice{0})->width, image.width);
}

// A window of a known pattern is read back exactly, at its place on the screen.
TEST(WindowsScreenTest, GdiReadsBackAWindowOfKnownPixels) {
    constexpr int kLeft = 40, kTop = 24, kWidth = 320, kHeight = 160;
    TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_NE(window.Handle(), nullptr) << "no window (is DISPLAY an X server?): " << window.Error();

    std::string error;
    auto gdi = GdiScreen::Open(WindowsScreenChoice{-1}, error);
    ASSERT_NE(gdi, nullptr) << error;
    CapturedImage image;
    ASSERT_TRUE(gdi->Grab(0, image)) << "BitBlt of the screen failed";
    ASSERT_EQ(image.width, ::GetSystemMetrics(SM_CXVIRTUALSCREEN));
    // Rows may be longer than their pixels, which is why the loop below steps by stride and not by
    // width * 4.
    ASSERT_GE(image.stride, image.width * 4);
    // Mismatches are counted and reported once; a check per pixel could print 51200 failures (320
    // * 160).
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t rgb[3];
            TestWindow::PatternPixel(x, y, kWidth, rgb);
            // The window's screen position is used directly as a picture position, which holds
            // while the virtual screen starts at (0, 0).
            const std::uint8_t* p = image.pixels +
                                    static_cast<std::size_t>(kTop + y) * image.stride +
                                    static_cast<std::size_t>(kLeft + x) * 4;
            // The picture stores B, G, R and the pattern R, G, B, so the outer two indexes are
            // crossed.
            if (p[2] != rgb[0] || p[1] != rgb[1] || p[0] != rgb[2]) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << kWidth * kHeight << " pixels";
    // The window owner of the captured window is this process.
    EXPECT_EQ(gdi->WindowOwner(static_cast<std::uint32_t>(
                  reinterpret_cast<std::uintptr_t>(window.Handle()))),
              ::GetCurrentProcessId());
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
    // Must come before Initialize, which is where the source picks its backend.
    UseWindowsScreen();
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, 32), 0);
    // BeginRecord reports success with a nonzero value, unlike Initialize and CaptureFrame, where
    // 0 is success.
    ASSERT_NE(source.BeginRecord(), 0);
    EXPECT_EQ(source.CaptureFrame(), 0);
    EXPECT_EQ(sink.frames, 1);
    source.EndRecord();
    EXPECT_EQ(log.Count("CRecorderVideoSource::Initialize() captures through "), 1);
}

}  // namespace
}  // namespace vantrel::quimbro
