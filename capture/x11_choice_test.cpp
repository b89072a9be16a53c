// What the user chose to share on X11: damage-driven capture of the screen,
// application sharing, one window, one monitor. Each suite runs its own X
// server with real clients on it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "capture/quimbro.h"
#include "capture/recorder_source_internal.h"
#include "capture/x11_app_mask_internal.h"
#include "capture/x11_screen_internal.h"
#include "capture/x11_window_internal.h"
#include "contracts/picture_format.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_video_sink.h"
#include "testsupport/x_server_test_fixture.h"
#include "testsupport/xvfb_test_server.h"

namespace vantrel::quimbro {
namespace {

using testing::RecordingSink;
using testing::SinkEvent;
using testing::XProgram;
using testing::XTestClient;
using testing::XvfbServer;

std::uint32_t PixelAt(const std::uint8_t* pixels, int stride, int x, int y) {
    const std::uint8_t* p = pixels + static_cast<std::size_t>(y) * stride + 4 * x;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// The colours of a 32-bit picture and how often each comes.
std::map<std::uint32_t, int> Colours(const SinkEvent& frame, int width, int height) {
    std::map<std::uint32_t, int> colours;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ++colours[PixelAt(frame.picture.data(), width * 4, x, y)];
    return colours;
}

// Calls `step` until it returns true, at most `seconds`.
bool Eventually(const std::function<bool()>& step, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (step()) return true;
        poll(nullptr, 0, 20);
    }
    return false;
}

std::string Hex(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

// Puts the process-wide choice back as it was.
struct DefaultChoiceAfter {
    ~DefaultChoiceAfter() {
        UseX11Screen(nullptr);
        SetPointerVisible(true);
    }
};

// What CaptureFrame returns while the chosen window or monitor is gone.
constexpr int kAbsent = 3;

// A recording capture source of the current choice, at 32 bits.
struct Recorder {
    explicit Recorder(int flag = 1) {
        EXPECT_EQ(source.Initialize(&sink, 32), 0);
        source.SetShareFlag(flag);
        EXPECT_NE(source.BeginRecord(), 0);
    }
    ~Recorder() { source.EndRecord(); }
    // Captures one frame; the delivered frame, or an event of kind kScreenInfo
    // with no picture when nothing was delivered.
    SinkEvent Capture() {
        sink.Clear();
        if (source.CaptureFrame() != 0) return SinkEvent{};
        return sink.LastFrame();
    }
    CRecorderVideoSource source;
    RecordingSink sink;
};

// ---------------------------------------------------------------- damage

class X11DamageTest : public testing::SharedXServerTest<XvfbServer, 640, 480> {
protected:
    void SetUp() override {
        SharedXServerTest::SetUp();
        if (!Ready()) return;
        m_pClient->WarpPointer(600, 20);
        X11ScreenOptions options;
        options.display = s_server->Display().c_str();
        std::string error;
        m_pScreen = CX11Screen::Open(options, error);
        ASSERT_NE(m_pScreen, nullptr) << error;
        ASSERT_TRUE(m_pScreen->UsingDamage());
        ASSERT_TRUE(Grab(m_First));
        EXPECT_EQ(m_First.changed, nullptr);  // the first picture is whole
    }

    bool Grab(CapturedImage& image) {
        const bool ok = m_pScreen->Grab(0, image);
        EXPECT_TRUE(ok) << m_pScreen->LastError();
        return ok;
    }
    // The whole screen as a backend without damage sees it now.
    std::vector<std::uint8_t> WholePicture() {
        X11ScreenOptions options;
        options.display = s_server->Display().c_str();
        options.allowDamage = false;
        std::string error;
        auto screen = CX11Screen::Open(options, error);
        CapturedImage image;
        if (screen == nullptr || !screen->Grab(0, image)) return {};
        return {image.pixels, image.pixels + static_cast<std::size_t>(image.stride) * image.height};
    }

    std::unique_ptr<CX11Screen> m_pScreen;
    CapturedImage m_First;
};

TEST_F(X11DamageTest, NothingChangedMeansNoImageAndAnUnchangedPicture) {
    const std::uint64_t requests = m_pScreen->ImageRequests();
    for (int i = 0; i < 5; ++i) {
        CapturedImage image;
        ASSERT_TRUE(Grab(image));
        ASSERT_NE(image.changed, nullptr);
        EXPECT_EQ(image.changedCount, 0u);
        EXPECT_EQ(image.pixels, m_First.pixels);
    }
    EXPECT_EQ(m_pScreen->ImageRequests(), requests);
}

TEST_F(X11DamageTest, OnlyTheDamagedRowsAreFetchedAndThePictureStaysExact) {
    const std::uint64_t rows = m_pScreen->RowsFetched();
    XTestClient other(s_server->Display());
    const xcb_window_t strip = other.CreateWindow(100, 300, 200, 20, 0xA03070);
    ASSERT_NE(strip, 0u);
    CapturedImage image;
    ASSERT_TRUE(Eventually([&] { return Grab(image) && image.changedCount > 0; }));
    ASSERT_NE(image.changed, nullptr);
    const std::uint64_t fetched = m_pScreen->RowsFetched() - rows;
    EXPECT_GE(fetched, 20u);
    EXPECT_LE(fetched, 40u);
    for (std::uint32_t i = 0; i < image.changedCount; ++i) {
        EXPECT_GE(image.changed[i].y + image.changed[i].height, 300);
        EXPECT_LE(image.changed[i].y, 320);
    }
    EXPECT_EQ(PixelAt(image.pixels, image.stride, 150, 310), 0xA03070u);

    // Pointer movement is a change where the pointer is drawn, old place and new.
    m_pClient->WarpPointer(320, 100);
    ASSERT_TRUE(Eventually([&] { return Grab(image) && image.changedCount > 0; }));
    bool nearPointer = false;
    for (std::uint32_t i = 0; i < image.changedCount; ++i) {
        const RecorderRect& r = image.changed[i];
        nearPointer |= r.x <= 340 && r.x + r.width >= 300 && r.y <= 120 && r.y + r.height >= 80;
    }
    EXPECT_TRUE(nearPointer);

    // After all of that the picture equals a whole grab of the screen.
    other.DestroyWindow(strip);
    ASSERT_TRUE(Eventually([&] { return Grab(image) && image.changedCount > 0; }));
    const std::vector<std::uint8_t> whole = WholePicture();
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(image.stride) * image.height);
    EXPECT_EQ(std::memcmp(whole.data(), image.pixels, whole.size()), 0);
}

TEST_F(X11DamageTest, OneLineAnXtermWritesFetchesOnlyItsRows) {
    XProgram xterm({"xterm", "-geometry", "60x20+0+0", "-e", "sh", "-c",
                    "read line; echo one line; exec sleep 60"},
                   s_server->Display());
    if (!xterm.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT("xterm is not installed");
    ASSERT_NE(m_pClient->WaitForWindowOf(static_cast<std::uint32_t>(xterm.Pid())), 0u);
    // Settle: the terminal has drawn itself once nothing more changes.
    CapturedImage image;
    int quiet = 0;
    ASSERT_TRUE(Eventually([&] {
        quiet = Grab(image) && image.changedCount == 0 ? quiet + 1 : 0;
        return quiet >= 10;
    }));
    const std::uint64_t rows = m_pScreen->RowsFetched();
    ASSERT_EQ(
        testing::RunXProgram({"xdotool", "mousemove", "100", "100", "type", "--delay", "0", "x\n"},
                             s_server->Display()),
        0);
    std::uint64_t fetched = 0;
    quiet = 0;
    ASSERT_TRUE(Eventually([&] {
        if (!Grab(image)) return false;
        quiet = image.changedCount == 0 && m_pScreen->RowsFetched() > rows ? quiet + 1 : 0;
        return quiet >= 10;
    }));
    fetched = m_pScreen->RowsFetched() - rows;
    // A few text lines of about 15 rows and the pointer: far from the 480 of
    // the screen.
    EXPECT_GT(fetched, 0u);
    EXPECT_LT(fetched, 120u);
}

// ------------------------------------------------------- application share

class X11ApplicationShareTest : public testing::SharedXServerTest<XvfbServer, 640, 480> {
protected:
    void SetUp() override {
        SharedXServerTest::SetUp();
        if (!Ready()) return;
        UseX11Screen(s_server->Display().c_str());
        m_pClient->WarpPointer(100, 100);  // over the shared window
        // Three programs, each its own X client; B overlaps A, C lies apart.
        for (int i = 0; i < 3; ++i)
            m_Programs.push_back(std::make_unique<XTestClient>(s_server->Display()));
        m_hA = m_Programs[0]->CreateWindow(50, 50, 300, 200, kA, kPidA);
        m_hB = m_Programs[1]->CreateWindow(250, 100, 200, 200, kB, kPidB);
        m_hC = m_Programs[2]->CreateWindow(0, 350, 640, 100, kC, kPidC);
        ASSERT_TRUE(m_hA != 0 && m_hB != 0 && m_hC != 0);
    }

    static constexpr std::uint32_t kA = 0xD02020, kB = 0x20D020, kC = 0x2020D0;
    static constexpr std::uint32_t kPidA = 7001, kPidB = 7002, kPidC = 7003;
    DefaultChoiceAfter m_Restore;
    std::vector<std::unique_ptr<XTestClient>> m_Programs;
    xcb_window_t m_hA = 0, m_hB = 0, m_hC = 0;
};

TEST_F(X11ApplicationShareTest, OnlyTheSharedProgramShowsAlsoWhereOthersOverlapIt) {
    Recorder recorder(0);
    recorder.source.AddProcess(kPidA);
    auto pixel = [](const SinkEvent& f, int x, int y) {
        return PixelAt(f.picture.data(), 640 * 4, x, y);
    };
    SinkEvent frame = recorder.Capture();
    ASSERT_EQ(frame.picture.size(), 640u * 480 * 4);
    auto colours = Colours(frame, 640, 480);
    EXPECT_EQ(colours.count(kB), 0u);
    EXPECT_EQ(colours.count(kC), 0u);
    EXPECT_GT(colours[kA], 300 * 200 - 100 * 150 - 1000);  // all but under B and the pointer
    EXPECT_EQ(pixel(frame, 60, 60), kA);
    EXPECT_EQ(pixel(frame, 300, 150), x11::kMaskColour);  // B above A: hidden, not A
    EXPECT_EQ(pixel(frame, 10, 10), x11::kMaskColour);    // the desktop

    // A raised above B shows where they overlap; B raised again hides it.
    m_Programs[0]->RaiseWindow(m_hA);
    frame = recorder.Capture();
    EXPECT_EQ(pixel(frame, 300, 150), kA);
    EXPECT_EQ(Colours(frame, 640, 480).count(kB), 0u);
    m_Programs[1]->RaiseWindow(m_hB);
    frame = recorder.Capture();
    EXPECT_EQ(pixel(frame, 300, 150), x11::kMaskColour);
    colours = Colours(frame, 640, 480);
    EXPECT_EQ(colours.count(kB), 0u);
    EXPECT_EQ(colours.count(kC), 0u);

    // A program added during the share shows from the next picture.
    recorder.source.AddProcess(kPidC);
    frame = recorder.Capture();
    EXPECT_EQ(pixel(frame, 320, 400), kC);
    EXPECT_EQ(Colours(frame, 640, 480).count(kB), 0u);

    // The whole desktop with the share flag 1.
    recorder.source.SetShareFlag(1);
    frame = recorder.Capture();
    EXPECT_EQ(pixel(frame, 300, 150), kB);
}

TEST_F(X11ApplicationShareTest, NoProcessMeansAFlatPicture) {
    Recorder recorder(0);
    const SinkEvent frame = recorder.Capture();
    ASSERT_EQ(frame.picture.size(), 640u * 480 * 4);
    const auto colours = Colours(frame, 640, 480);
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours.begin()->first, x11::kMaskColour);
}

TEST_F(X11ApplicationShareTest, DialogsAndMenusOfTheSharedProgramShowToo) {
    // A pop-up menu of A's client (override-redirect, no owner of its own)
    // and a dialog of another client marked transient for A.
    const xcb_window_t menu = m_Programs[0]->CreateWindow(500, 20, 60, 60, 0xE0E000);
    XTestClient dialogClient(s_server->Display());
    const xcb_window_t dialog = dialogClient.CreateWindow(500, 200, 60, 60, 0x00E0E0);
    ASSERT_TRUE(menu != 0 && dialog != 0);
    // Override-redirect test windows of another client with no owner stay
    // hidden unless they are marked as A's dialog.
    Recorder recorder(0);
    recorder.source.AddProcess(kPidA);
    SinkEvent frame = recorder.Capture();
    EXPECT_EQ(PixelAt(frame.picture.data(), 640 * 4, 530, 50), 0xE0E000u);
    EXPECT_EQ(PixelAt(frame.picture.data(), 640 * 4, 530, 230), x11::kMaskColour);
    xcb_connection_t* c = xcb_connect(s_server->Display().c_str(), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, dialog, XCB_ATOM_WM_TRANSIENT_FOR,
                        XCB_ATOM_WINDOW, 32, 1, &m_hA);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    frame = recorder.Capture();
    EXPECT_EQ(PixelAt(frame.picture.data(), 640 * 4, 530, 230), 0x00E0E0u);
}

// ------------------------------------------------------------- one window

class X11WindowTest : public testing::SharedXServerTest<XvfbServer, 640, 480> {
protected:
    void SetUp() override {
        SharedXServerTest::SetUp();
        if (!Ready()) return;
        m_pClient->WarpPointer(630, 470);
        m_hWindow = m_pClient->CreateWindow(100, 100, 200, 150, kColour, 4242);
        ASSERT_NE(m_hWindow, 0u);
        UseX11Window(s_server->Display().c_str(), m_hWindow);
    }
    void TearDown() override {
        if (m_hWindow != 0 && m_pClient) m_pClient->DestroyWindow(m_hWindow);
    }

    static constexpr std::uint32_t kColour = 0x40A0E0;
    DefaultChoiceAfter m_Restore;
    xcb_window_t m_hWindow = 0;
};

TEST_F(X11WindowTest, CoveredWindowShowsItsOwnContentAndItsNewSize) {
    XTestClient other(s_server->Display());
    ASSERT_NE(other.CreateWindow(80, 80, 300, 200, 0xFF00FF), 0u);  // covers it whole
    Recorder recorder;
    SinkEvent frame = recorder.Capture();
    ASSERT_EQ(frame.picture.size(), 200u * 150 * 4);
    auto colours = Colours(frame, 200, 150);
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours.begin()->first, kColour);

    // Unchanged: nothing new to say.
    frame = recorder.Capture();
    EXPECT_TRUE(frame.changesKnown);
    EXPECT_TRUE(frame.changed.empty());

    m_pClient->MoveResizeWindow(m_hWindow, 100, 100, 320, 90);
    ASSERT_TRUE(Eventually([&] {
        recorder.Capture();
        const auto events = recorder.sink.Events();
        return !events.empty() && events[0].kind == SinkEvent::kScreenInfo &&
               events[0].info.nWidth == 320 && events[0].info.nHeight == 90;
    }));
    frame = recorder.sink.LastFrame();
    ASSERT_EQ(frame.picture.size(), 320u * 90 * 4);
    EXPECT_EQ(PixelAt(frame.picture.data(), 320 * 4, 310, 80), kColour);
}

TEST_F(X11WindowTest, PointerIsDrawnOnlyOverTheWindow) {
    Recorder recorder;
    EXPECT_EQ(Colours(recorder.Capture(), 200, 150).size(), 1u);  // the pointer is elsewhere
    m_pClient->WarpPointer(200, 175);
    ASSERT_TRUE(Eventually([&] { return Colours(recorder.Capture(), 200, 150).size() > 1; }));
}

TEST_F(X11WindowTest, UnmappedOrClosedWindowGivesNoFramesAndOneLogLine) {
    vantrel::testing::LogCapture log;
    Recorder recorder;
    ASSERT_FALSE(recorder.Capture().picture.empty());
    m_pClient->UnmapWindow(m_hWindow);
    ASSERT_TRUE(Eventually([&] { return recorder.Capture().picture.empty(); }));
    // Absent, not failed: nothing delivered, and the capture says there is no picture.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.source.CaptureFrame(), kAbsent);
        EXPECT_TRUE(recorder.sink.Events().empty());
    }
    EXPECT_EQ(log.Count("X11Window::window " + Hex(m_hWindow) + " is not shown"), 1);

    xcb_connection_t* c = xcb_connect(s_server->Display().c_str(), nullptr);
    xcb_map_window(c, m_hWindow);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    ASSERT_TRUE(Eventually([&] { return !recorder.Capture().picture.empty(); }));

    m_pClient->DestroyWindow(m_hWindow);
    const xcb_window_t closed = m_hWindow;
    m_hWindow = 0;
    ASSERT_TRUE(Eventually([&] { return recorder.Capture().picture.empty(); }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.source.CaptureFrame(), kAbsent);
        EXPECT_TRUE(recorder.sink.Events().empty());
    }
    EXPECT_EQ(log.Count("X11Window::window " + Hex(closed) + " was closed"), 1);
}

TEST_F(X11WindowTest, BadWindowsFailInitializeWithALineNamingThem) {
    const xcb_window_t child =
        m_pClient->CreateWindow(10, 10, 20, 20, 0x123456, std::nullopt, m_hWindow);
    ASSERT_NE(child, 0u);
    struct Case {
        std::uint32_t window;
        const char* why;
    };
    for (const Case& c : {Case{0x7ABCDE0, "does not exist"}, Case{0, "does not exist"},
                          Case{child, "is not a top-level window"},
                          Case{m_pClient->Root(), "is not a top-level window"}}) {
        SCOPED_TRACE(Hex(c.window));
        UseX11Window(s_server->Display().c_str(), c.window);
        vantrel::testing::LogCapture log;
        CRecorderVideoSource source;
        RecordingSink sink;
        EXPECT_NE(source.Initialize(&sink, 32), 0);
        EXPECT_EQ(log.Count("CRecorderVideoSource::Initialize() Failed: window " + Hex(c.window) +
                            " " + c.why),
                  1);
        std::string error;
        EXPECT_FALSE(CheckCaptureChoice(error));
        EXPECT_EQ(error, "window " + Hex(c.window) + " " + c.why);
    }
}

// -------------------------------------------------------------- monitors

class X11MonitorTest : public testing::SharedXServerTest<testing::XorgDummyServer, 1280, 480> {
protected:
    void SetUp() override {
        SharedXServerTest::SetUp();
        if (!Ready()) return;
        // Setting a monitor exactly as it is already fails: start afresh.
        for (const char* name : {"LEFT", "RIGHT"})
            testing::RunXProgram({"xrandr", "--delmonitor", name}, s_server->Display());
        ASSERT_TRUE(SetMonitor("LEFT", 640, 480, 0, 0));
        ASSERT_TRUE(SetMonitor("RIGHT", 640, 480, 640, 0));
        m_hLeft = m_pClient->CreateWindow(0, 0, 640, 480, kLeft);
        m_hRight = m_pClient->CreateWindow(640, 0, 640, 480, kRight);
        ASSERT_TRUE(m_hLeft != 0 && m_hRight != 0);
        m_pClient->WarpPointer(320, 240);  // on the left half
    }
    void TearDown() override {
        if (m_hLeft != 0) m_pClient->DestroyWindow(m_hLeft);
        if (m_hRight != 0) m_pClient->DestroyWindow(m_hRight);
    }
    bool SetMonitor(const std::string& name, int w, int h, int x, int y) {
        const std::string geometry = std::to_string(w) + "/100x" + std::to_string(h) + "/100+" +
                                     std::to_string(x) + "+" + std::to_string(y);
        return testing::RunXProgram({"xrandr", "--setmonitor", name, geometry, "none"},
                                    s_server->Display()) == 0;
    }
    int IndexOf(const std::string& name) {
        std::vector<MonitorInfo> monitors;
        std::string error;
        EXPECT_TRUE(ListMonitors(s_server->Display().c_str(), monitors, error)) << error;
        for (std::size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i].name == name) return static_cast<int>(i);
        return -1;
    }

    static constexpr std::uint32_t kLeft = 0xC04010, kRight = 0x1040C0;
    DefaultChoiceAfter m_Restore;
    xcb_window_t m_hLeft = 0, m_hRight = 0;
};

TEST_F(X11MonitorTest, PictureIsExactlyTheChosenMonitorByNameOrIndex) {
    const int right = IndexOf("RIGHT");
    ASSERT_GE(right, 0);
    struct Case {
        std::string choice;
        std::uint32_t colour;
    };
    for (const Case& c :
         {Case{"RIGHT", kRight}, Case{std::to_string(right), kRight}, Case{"LEFT", kLeft}}) {
        SCOPED_TRACE(c.choice);
        SetPointerVisible(c.colour == kRight);  // the left one has the pointer on it
        UseX11Monitor(s_server->Display().c_str(), c.choice.c_str());
        Recorder recorder;
        const SinkEvent frame = recorder.Capture();
        ASSERT_EQ(frame.picture.size(), 640u * 480 * 4);
        const auto colours = Colours(frame, 640, 480);
        ASSERT_EQ(colours.size(), 1u);
        EXPECT_EQ(colours.begin()->first, c.colour);
    }
}

TEST_F(X11MonitorTest, FollowsTheMonitorByNameThroughChangesAndAbsence) {
    vantrel::testing::LogCapture log;
    UseX11Monitor(s_server->Display().c_str(), "RIGHT");
    Recorder recorder;
    ASSERT_EQ(recorder.Capture().picture.size(), 640u * 480 * 4);

    // This server refuses to redefine a monitor in place: delete and set it.
    ASSERT_EQ(testing::RunXProgram({"xrandr", "--delmonitor", "RIGHT"}, s_server->Display()), 0);
    ASSERT_TRUE(SetMonitor("RIGHT", 320, 240, 700, 100));
    ASSERT_TRUE(Eventually([&] {
        const SinkEvent frame = recorder.Capture();
        return frame.picture.size() == 320u * 240 * 4;
    }));
    const SinkEvent frame = recorder.sink.LastFrame();
    EXPECT_EQ(Colours(frame, 320, 240).size(), 1u);

    ASSERT_EQ(testing::RunXProgram({"xrandr", "--delmonitor", "RIGHT"}, s_server->Display()), 0);
    ASSERT_TRUE(Eventually([&] { return recorder.Capture().picture.empty(); }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(recorder.Capture().picture.empty());
    EXPECT_EQ(log.Count("X11Screen::monitor RIGHT is gone"), 1);

    ASSERT_TRUE(SetMonitor("RIGHT", 640, 480, 640, 0));
    ASSERT_TRUE(Eventually([&] { return recorder.Capture().picture.size() == 640u * 480 * 4; }));
}

TEST_F(X11MonitorTest, AMonitorThatDoesNotExistFailsInitializeNamingIt) {
    for (const char* choice : {"NOPE", "17"}) {
        UseX11Monitor(s_server->Display().c_str(), choice);
        vantrel::testing::LogCapture log;
        CRecorderVideoSource source;
        RecordingSink sink;
        EXPECT_NE(source.Initialize(&sink, 32), 0);
        EXPECT_EQ(log.Count(std::string("CRecorderVideoSource::Initialize() Failed: no monitor '") +
                            choice + "'"),
                  1);
    }
}

}  // namespace
}  // namespace vantrel::quimbro
