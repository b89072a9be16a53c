// What the user chose to share on X11: damage-driven capture of the screen,
// application sharing, one window, one monitor. Each suite runs its own X
// server with real clients on it.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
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
#include "platform/handle_event.h"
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

    // A window at (100,100) 300x200 that takes pointer motion itself, on a
    // connection of its own: a warp over it reaches the root as no event.
    struct MotionWindow {
        xcb_connection_t* connection = nullptr;
        xcb_window_t window = 0;
        ~MotionWindow() {
            if (connection == nullptr) return;
            if (window != 0) xcb_destroy_window(connection, window);
            xcb_disconnect(connection);
        }
    };
    // Reopens the screen with this pointer check, maps `window`, puts the
    // pointer over it and waits until pictures come unchanged.
    void OverAWindowThatTakesMotion(std::uint32_t pointerCheckMs, MotionWindow& window) {
        X11ScreenOptions options;
        options.display = s_server->Display().c_str();
        options.pointerCheckMs = pointerCheckMs;
        std::string error;
        m_pScreen = CX11Screen::Open(options, error);
        ASSERT_NE(m_pScreen, nullptr) << error;
        window.connection = xcb_connect(s_server->Display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(window.connection));
        xcb_connection_t* c = window.connection;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window.window = xcb_generate_id(c);
        const std::uint32_t values[] = {0x806020,
                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window.window, screen->root, 100, 100, 300, 200,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window.window);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        m_pClient->WarpPointer(150, 150);
        CapturedImage image;
        ASSERT_TRUE(Grab(image));
        int quiet = 0;
        ASSERT_TRUE(Eventually([&] {
            quiet = Grab(image) && image.changedCount == 0 ? quiet + 1 : 0;
            return quiet >= 3;
        }));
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

// The pointer follows events: a still screen asks the server nothing, not
// even where the pointer is, and a pointer that moves or changes its shape
// over an unchanged screen is drawn as a whole grab draws it. The check
// interval is an hour here, so only the events can have told.
class X11PointerEventsTest : public X11DamageTest {
protected:
    void SetUp() override {
        X11DamageTest::SetUp();
        if (!Ready()) return;
        X11ScreenOptions options;
        options.display = s_server->Display().c_str();
        options.pointerCheckMs = 3600 * 1000;
        std::string error;
        m_pScreen = CX11Screen::Open(options, error);
        ASSERT_NE(m_pScreen, nullptr) << error;
        CapturedImage first;
        ASSERT_TRUE(Grab(first));
    }
    // Grabs until a picture reports changes; then it must equal a whole grab.
    void ExpectChangeShownAsAWholeGrabShowsIt(const char* what) {
        CapturedImage image;
        ASSERT_TRUE(Eventually([&] { return Grab(image) && image.changedCount > 0; })) << what;
        const std::vector<std::uint8_t> whole = WholePicture();
        ASSERT_EQ(whole.size(), static_cast<std::size_t>(image.stride) * image.height);
        EXPECT_EQ(std::memcmp(whole.data(), image.pixels, whole.size()), 0) << what;
    }
    // Grabs of a still screen ask nothing: no image, no pointer question.
    void ExpectStillScreenAsksNothing() {
        const std::uint64_t requests = m_pScreen->ImageRequests();
        const std::uint64_t queries = m_pScreen->PointerQueries();
        for (int i = 0; i < 5; ++i) {
            CapturedImage image;
            ASSERT_TRUE(Grab(image));
            EXPECT_EQ(image.changedCount, 0u);
        }
        EXPECT_EQ(m_pScreen->ImageRequests(), requests);
        EXPECT_EQ(m_pScreen->PointerQueries(), queries);
    }
};

TEST_F(X11PointerEventsTest, APointerMovedOverAStillScreenIsDrawnAtItsNewPlace) {
    // Settle: events of the set-up's own warp may still come once.
    CapturedImage image;
    int quiet = 0;
    ASSERT_TRUE(Eventually([&] {
        quiet = Grab(image) && image.changedCount == 0 ? quiet + 1 : 0;
        return quiet >= 3;
    }));
    ExpectStillScreenAsksNothing();
    for (const auto& [x, y] : {std::pair{320, 100}, {40, 400}, {321, 101}}) {
        m_pClient->WarpPointer(x, y);
        ExpectChangeShownAsAWholeGrabShowsIt("a warp");
        ExpectStillScreenAsksNothing();
    }
}

TEST_F(X11PointerEventsTest, APointerThatChangesItsShapeIsDrawnWithTheNewShape) {
    const xcb_window_t window = m_pClient->CreateWindow(200, 150, 200, 150, 0x2060A0);
    ASSERT_NE(window, 0u);
    m_pClient->WarpPointer(300, 220);
    CapturedImage image;
    int quiet = 0;
    ASSERT_TRUE(Eventually([&] {
        quiet = Grab(image) && image.changedCount == 0 ? quiet + 1 : 0;
        return quiet >= 3;
    }));
    const std::vector<std::uint8_t> before(
        image.pixels, image.pixels + static_cast<std::size_t>(image.stride) * image.height);
    ExpectStillScreenAsksNothing();

    // Another client gives the window a pointer of its own: a solid 16x16
    // block with its hot spot in the middle.
    xcb_connection_t* c = xcb_connect(s_server->Display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_pixmap_t bits = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, bits, window, 16, 16);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t one = 1;
    xcb_create_gc(c, gc, bits, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, 16, 16};
    xcb_poly_fill_rectangle(c, bits, gc, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_cursor(c, cursor, bits, bits, 0xFFFF, 0, 0, 0, 0, 0, 8, 8);
    xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &cursor);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    ExpectChangeShownAsAWholeGrabShowsIt("a new shape");
    CapturedImage after;
    ASSERT_TRUE(Grab(after));
    // The block is red where the window is blue, all round the pointer.
    for (const auto& [x, y] : {std::pair{293, 213}, {306, 213}, {293, 226}, {306, 226}}) {
        EXPECT_EQ(PixelAt(after.pixels, after.stride, x, y), 0xFF0000u) << x << "," << y;
        EXPECT_NE(PixelAt(before.data(), after.stride, x, y), 0xFF0000u) << x << "," << y;
    }
    ExpectStillScreenAsksNothing();
    xcb_free_cursor(c, cursor);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, bits);
    xcb_disconnect(c);
    m_pClient->DestroyWindow(window);
}

TEST_F(X11DamageTest, APointerNoEventTellsOfIsFoundByTheCheck) {
    // A window that takes motion itself: a warp over it reaches the root as no
    // event, so only the check (every picture here, its answer read at the
    // next one) finds the pointer's new place.
    MotionWindow window;
    ASSERT_NO_FATAL_FAILURE(OverAWindowThatTakesMotion(0, window));
    CapturedImage image;
    for (const auto& [x, y] : {std::pair{300, 250}, {120, 120}}) {
        m_pClient->WarpPointer(x, y);
        ASSERT_TRUE(Eventually([&] { return Grab(image) && image.changedCount > 0; })) << x;
        const std::vector<std::uint8_t> whole = WholePicture();
        ASSERT_EQ(whole.size(), static_cast<std::size_t>(image.stride) * image.height);
        EXPECT_EQ(std::memcmp(whole.data(), image.pixels, whole.size()), 0) << x << "," << y;
    }
}

// A still screen's promise (QuietUntil): it holds while nothing is drawn,
// and ends once damage has made the connection readable; the next picture
// then shows the change.
TEST_F(X11DamageTest, AStillScreensPromiseEndsWithDamageAndThePictureShowsIt) {
    CapturedImage image;
    int quiet = 0;
    ASSERT_TRUE(Eventually([&] {
        quiet = Grab(image) && image.changedCount == 0 ? quiet + 1 : 0;
        return quiet >= 3;
    }));
    CaptureQuietUntil until;
    ASSERT_TRUE(Eventually([&] { return m_pScreen->QuietUntil(until); }));
    EXPECT_NE(until.handle, platform::kNoWaitHandle);
    EXPECT_LE(until.maxWaitMs, 1000u);  // the pointer's check
    const std::uint64_t requests = m_pScreen->ImageRequests();

    XTestClient other(s_server->Display());
    const xcb_window_t strip = other.CreateWindow(100, 300, 200, 20, 0x30A070);
    ASSERT_NE(strip, 0u);
    auto wake = platform::CreateHandleEvent();
    ASSERT_NE(wake, nullptr);
    // Waits as the share thread does; wake-ups that bring nothing relevant
    // (the pointer's check) renew the promise.
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
        const auto woken = wake->WaitWith(until.handle, 10'000);
        ASSERT_NE(woken, platform::HandleEvent::Woken::kTimeout);
        ended = !m_pScreen->QuietUntil(until);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(m_pScreen->ImageRequests(), requests) << "the promise asks for no image";
    ASSERT_TRUE(Grab(image));
    ASSERT_NE(image.changed, nullptr);
    EXPECT_GT(image.changedCount, 0u);
    EXPECT_EQ(PixelAt(image.pixels, image.stride, 150, 310), 0x30A070u);
    other.DestroyWindow(strip);
}

// A pointer moved over a window that takes motion (no event tells of it):
// the promise itself asks where the pointer is when the check is due, its
// answer wakes the waiter and ends the promise, and the next picture draws
// the pointer where a whole grab draws it.
TEST_F(X11DamageTest, AStillScreensPromiseEndsWhenTheCheckFindsThePointerMoved) {
    MotionWindow window;
    ASSERT_NO_FATAL_FAILURE(OverAWindowThatTakesMotion(50, window));
    CapturedImage image;
    auto wake = platform::CreateHandleEvent();
    ASSERT_NE(wake, nullptr);
    for (const auto& [x, y] : {std::pair{300, 250}, {120, 120}}) {
        CaptureQuietUntil until;
        ASSERT_TRUE(Eventually([&] { return m_pScreen->QuietUntil(until); })) << x;
        const std::uint64_t queries = m_pScreen->PointerQueries();
        m_pClient->WarpPointer(x, y);
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            wake->WaitWith(until.handle, until.maxWaitMs);
            ended = !m_pScreen->QuietUntil(until);
        }
        ASSERT_TRUE(ended) << x;
        EXPECT_GT(m_pScreen->PointerQueries(), queries) << "asked by the promise";
        ASSERT_TRUE(Grab(image));
        EXPECT_GT(image.changedCount, 0u) << x;
        const std::vector<std::uint8_t> whole = WholePicture();
        ASSERT_EQ(whole.size(), static_cast<std::size_t>(image.stride) * image.height);
        EXPECT_EQ(std::memcmp(whole.data(), image.pixels, whole.size()), 0) << x << "," << y;
    }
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

// Outside LayoutChanges every pixel shows the same window in both layouts:
// checked pixel by pixel over many random layouts and changes of them.
TEST(X11ShareLayoutTest, OutsideTheLayoutChangesEveryPixelShowsTheSameWindow) {
    constexpr int kSize = 24;
    std::uint32_t seed = 12345;
    auto next = [&](int n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % static_cast<std::uint32_t>(n));
    };
    auto randomLayer = [&](xcb_window_t id) {
        return x11::ShareLayer{
            {next(kSize) - 4, next(kSize) - 4, 1 + next(12), 1 + next(12)}, next(2) == 0, id};
    };
    // What the masked picture shows at (x, y): the top layer's window when
    // shared, 0 for the flat colour.
    auto shown = [](const std::vector<x11::ShareLayer>& layers, int x, int y) -> xcb_window_t {
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
            const RecorderRect& r = it->rect;
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
                return it->shared ? it->window : 0;
        }
        return 0;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<x11::ShareLayer> before;
        xcb_window_t id = 1;
        for (int n = next(5); n > 0; --n) before.push_back(randomLayer(id++));
        std::vector<x11::ShareLayer> after = before;
        const int kind = next(5);
        if (kind == 0 && !after.empty()) {  // moves or resizes
            after[next(static_cast<int>(after.size()))].rect = randomLayer(0).rect;
        } else if (kind == 1 && after.size() > 1) {  // raised to the top
            const auto i = static_cast<std::size_t>(next(static_cast<int>(after.size())));
            const x11::ShareLayer raised = after[i];
            after.erase(after.begin() + static_cast<std::ptrdiff_t>(i));
            after.push_back(raised);
        } else if (kind == 2 && !after.empty()) {  // shared or hidden from now on
            auto& layer = after[next(static_cast<int>(after.size()))];
            layer.shared = !layer.shared;
        } else if (kind == 3 && !after.empty()) {  // unmapped
            after.erase(after.begin() + next(static_cast<int>(after.size())));
        } else {  // mapped somewhere in the stack
            after.insert(after.begin() + next(static_cast<int>(after.size()) + 1),
                         randomLayer(id++));
        }
        const std::vector<RecorderRect> changes = x11::LayoutChanges(before, after);
        for (int y = -4; y < kSize + 8; ++y)
            for (int x = -4; x < kSize + 8; ++x) {
                const bool inChange =
                    std::any_of(changes.begin(), changes.end(), [&](const RecorderRect& r) {
                        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                    });
                if (!inChange) {
                    ASSERT_EQ(shown(before, x, y), shown(after, x, y))
                        << "round " << round << " kind " << kind << " at " << x << "," << y;
                }
            }
    }
}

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

// The mask follows damage: what a grab reports as changed, copied into the
// picture the encoder holds, always equals a whole masked grab, and no pixel
// of another program shows on the way, whatever moves.
TEST_F(X11ApplicationShareTest, DamageOnlyUpdatesKeepTheMaskExactThroughWindowChanges) {
    const ApplicationShare share{false, {kPidA}};
    X11ScreenOptions options;
    options.display = s_server->Display().c_str();
    std::string error;
    auto screen = CX11Screen::Open(options, error);
    ASSERT_NE(screen, nullptr) << error;
    ASSERT_TRUE(screen->UsingDamage());
    screen->SetApplicationShare(share);
    auto whole = [&] {
        X11ScreenOptions plain = options;
        plain.allowDamage = false;
        auto other = CX11Screen::Open(plain, error);
        other->SetApplicationShare(share);
        CapturedImage image;
        EXPECT_TRUE(other->Grab(0, image)) << other->LastError();
        return std::vector<std::uint8_t>(image.pixels, image.pixels + 640 * 480 * 4);
    };
    std::vector<std::uint8_t> held(640 * 480 * 4);  // what the encoder was told
    std::vector<RecorderRect> reported;             // since the last step
    auto grab = [&] {
        CapturedImage image;
        if (!screen->Grab(0, image)) return false;
        EXPECT_EQ(image.stride, 640 * 4);
        const std::vector<RecorderRect> all{{0, 0, 640, 480}};
        const std::vector<RecorderRect> rects =
            image.changed == nullptr
                ? all
                : std::vector<RecorderRect>(image.changed, image.changed + image.changedCount);
        for (const RecorderRect& r : rects) {
            reported.push_back(r);
            for (int y = r.y; y < r.y + r.height; ++y)
                std::memcpy(&held[(y * 640 + r.x) * 4], image.pixels + y * image.stride + 4 * r.x,
                            4 * static_cast<std::size_t>(r.width));
        }
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const std::uint32_t p = PixelAt(image.pixels, image.stride, x, y);
                if (p == kB || p == kC || p == 0x30D080) {
                    ADD_FAILURE() << "another program's pixel at " << x << "," << y;
                    return true;
                }
            }
        return true;
    };
    auto settled = [&](const char* step) {
        EXPECT_TRUE(Eventually([&] { return grab() && held == whole(); })) << step;
    };
    auto covers = [&](int x, int y) {
        return std::any_of(reported.begin(), reported.end(), [&](const RecorderRect& r) {
            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
        });
    };
    ASSERT_TRUE(grab());
    settled("first picture");

    // Drawing in the shared window, partly under the other program's window:
    // only rows of it are fetched and reported, and B stays hidden.
    reported.clear();
    std::uint64_t rows = screen->RowsFetched();
    const xcb_window_t inA = m_Programs[0]->CreateWindow(150, 20, 140, 100, 0xE08040, std::nullopt,
                                                         m_hA);  // root 200,70 .. 340,170
    ASSERT_NE(inA, 0u);
    settled("drawing in A");
    EXPECT_TRUE(covers(220, 80));
    for (const RecorderRect& r : reported) {
        EXPECT_GE(r.x, 50);
        EXPECT_LE(r.x + r.width, 350);
        EXPECT_GE(r.y, 50);
        EXPECT_LE(r.y + r.height, 250);
    }
    EXPECT_LE(screen->RowsFetched() - rows, 200u);

    // Another program drawing where no shared window lies costs nothing.
    const std::uint64_t requests = screen->ImageRequests();
    rows = screen->RowsFetched();
    ASSERT_NE(m_Programs[2]->CreateWindow(10, 10, 100, 50, 0x30D080, std::nullopt, m_hC), 0u);
    for (int i = 0; i < 5; ++i) {
        CapturedImage image;
        ASSERT_TRUE(screen->Grab(0, image));
        EXPECT_EQ(image.changedCount, 0u);
    }
    EXPECT_EQ(screen->ImageRequests(), requests);
    EXPECT_EQ(screen->RowsFetched(), rows);

    const struct {
        const char* step;
        std::function<void()> change;
        int x, y;  // a point whose masked pixel the change alters
    } steps[] = {
        {"B moves away", [&] { m_Programs[1]->MoveResizeWindow(m_hB, 400, 260, 200, 80); }, 300,
         150},
        {"B moves back over A", [&] { m_Programs[1]->MoveResizeWindow(m_hB, 250, 100, 200, 200); },
         300, 150},
        {"A raised above B", [&] { m_Programs[0]->RaiseWindow(m_hA); }, 300, 150},
        {"B raised again", [&] { m_Programs[1]->RaiseWindow(m_hB); }, 300, 150},
        {"A moves", [&] { m_Programs[0]->MoveResizeWindow(m_hA, 20, 60, 300, 200); }, 30, 70},
        {"B unmapped", [&] { m_Programs[1]->UnmapWindow(m_hB); }, 300, 150},
    };
    for (const auto& s : steps) {
        reported.clear();
        s.change();
        settled(s.step);
        EXPECT_TRUE(covers(s.x, s.y)) << s.step;
    }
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
