// The process-wide source, and sources made with capture options, with the
// backends a host selects: the synthetic desktop, and the X11 screen of a
// private Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "capture/backend_factory_internal.h"
#include "capture/quimbro.h"
#include "capture/recorder_source_internal.h"
#include "capture/synthetic_desktop_internal.h"
#include "contracts/picture_format.h"
#include "testsupport/recording_video_sink.h"
#include "testsupport/x_server_test_fixture.h"
#include "testsupport/xvfb_test_server.h"

namespace vantrel::quimbro {
namespace {

using testing::RecordingSink;
using testing::ResizableXServer;
using testing::SinkEvent;
using testing::XvfbServer;

// Puts the backend selection back to the default at the end of a test.
struct DefaultSelectionAfter {
    // Runs also when an ASSERT leaves the test early, so the next test does not inherit this one's
    // choice.
    ~DefaultSelectionAfter() {
        UseX11Screen(nullptr);
        SetPointerVisible(true);
    }
};

// A capture source over the host's choice, as the library makes it, ended at
// the end of a test.
class ProcessSource {
public:
    ProcessSource() : m_pSource(MakeCaptureSource()) {}
    ~ProcessSource() {
        // Ends the recording for tests that return early as well as for those that run to their
        // end.
        if (m_pSource != nullptr) m_pSource->EndRecord();
    }
    IRecorderVideoSource* operator->() const { return m_pSource.get(); }
    IRecorderVideoSource* get() const { return m_pSource.get(); }

private:
    std::unique_ptr<CRecorderVideoSource> m_pSource;
};

TEST(SyntheticCapture, DeliversTheDesktopAt24And32Bits) {
    DefaultSelectionAfter restore;
    for (const int bits : {24, 32}) {
        // The odd size makes a 24-bit row 641 * 3 = 1923 bytes of pixels, which is not a multiple
        // of 4, so a wrong row stride would show in the pixel checks.
        for (const auto& [w, h] : {std::pair{641, 479}, {1920, 1080}}) {
            SCOPED_TRACE(::testing::Message() << bits << " bits " << w << "x" << h);
            UseSyntheticDesktop(w, h);
            ProcessSource source;
            RecordingSink sink;
            ASSERT_EQ(source->Initialize(&sink, bits), 0);
            source->SetShareFlag(1);  // the whole desktop
            ASSERT_NE(source->BeginRecord(), 0);
            ASSERT_EQ(source->CaptureFrame(), 0);
            ASSERT_EQ(source->CaptureFrame(), 0);

            const auto events = sink.Events();
            // The screen info comes once, before the first frame; the other two events are one
            // frame for each capture.
            ASSERT_EQ(events.size(), 3u);
            ASSERT_EQ(events[0].kind, SinkEvent::kScreenInfo);
            EXPECT_EQ(events[0].info.nWidth, w);
            EXPECT_EQ(events[0].info.nHeight, h);
            EXPECT_EQ(events[0].info.nBitsPerPixel, bits);

            CSyntheticDesktop reference(w, h);
            // Frames are numbered from 0, so the second capture has number 1 and must equal the
            // desktop rendered for 1.
            reference.Render(1);
            const SinkEvent& frame = events[2];
            EXPECT_EQ(frame.frame.nSequence, 1u);
            ASSERT_EQ(frame.frame.nLength, static_cast<std::uint32_t>(PictureSize(bits, w, h)));
            const int stride = PictureStride(bits, w);
            // Samples every seventh row and every fifth pixel: at 1920x1080 that is 155 rows of
            // 384 pixels, not two million.
            for (int y = 0; y < h; y += 7) {
                for (int x = 0; x < w; x += 5) {
                    const std::uint32_t expected =
                        reference.Pixels()[static_cast<std::size_t>(y) * w + x];
                    const std::uint8_t* p = &frame.picture[y * stride + x * (bits / 8)];
                    // The lowest byte of the reference pixel comes first: 0x00C08020 is delivered
                    // as 0x20, 0x80, 0xC0, at either depth.
                    ASSERT_EQ(p[0], expected & 0xFF) << x << "," << y;
                    ASSERT_EQ(p[1], (expected >> 8) & 0xFF) << x << "," << y;
                    ASSERT_EQ(p[2], (expected >> 16) & 0xFF) << x << "," << y;
                }
            }
        }
    }
}

TEST(SyntheticCapture, InvalidSizeMakesInitializeFailAndIsInShareUsesTheFakeOwners) {
    DefaultSelectionAfter restore;
    ProcessSource source;
    RecordingSink sink;
    // A zero, a negative and a too large side, each beside a valid one, so that either side alone
    // must be enough for a refusal.
    for (const auto& [w, h] : {std::pair{0, 10}, {10, -1}, {16385, 10}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        UseSyntheticDesktop(w, h);
        // UseSyntheticDesktop takes any numbers; the refusal comes when Initialize makes the
        // backend. The same source is used again below to show that it recovers from these
        // failures.
        EXPECT_NE(source->Initialize(&sink, 24), 0);
        EXPECT_EQ(source->BeginRecord(), 0);  // no backend was kept
        std::string why;
        EXPECT_FALSE(CheckCaptureChoice(why));
        EXPECT_EQ(why, "invalid synthetic desktop size");
    }

    UseSyntheticDesktop(320, 200);
    ASSERT_EQ(source->Initialize(&sink, 24), 0);
    // No frame is captured before the questions: Initialize alone must be enough for IsInShare.
    // Two windows belong to the added process, the terminal to another, and 12345 must count as
    // outside the share too.
    source->AddProcess(kSyntheticOfficeProcess);
    EXPECT_EQ(source->IsInShare(kSyntheticEditorWindow), 1);
    EXPECT_EQ(source->IsInShare(kSyntheticPicturesWindow), 1);
    EXPECT_EQ(source->IsInShare(kSyntheticTerminalWindow), 0);
    EXPECT_EQ(source->IsInShare(12345), 0);
}

// One Xvfb for the suite.
class X11Capture : public testing::SharedXServerTest<XvfbServer, 640, 480> {
protected:
    void SetUp() override {
        SharedXServerTest::SetUp();
        // A return from the base SetUp does not end this one, so s_server is used only once
        // Ready() says that it can be.
        if (!Ready()) return;
        UseX11Screen(s_server->Display().c_str());
    }

    DefaultSelectionAfter m_Restore;
};

TEST_F(X11Capture, ReportsTheScreenAndDeliversAWindowInBothDepthsAndPaths) {
    // The pointer is part of the picture, so it is parked in the far corner, away from the pixels
    // compared below.
    m_pClient->WarpPointer(630, 470);
    // Covers x 40 to 140 (40 + 101 - 1) and y 30 to 90 (30 + 61 - 1).
    const xcb_window_t window = m_pClient->CreateWindow(40, 30, 101, 61, 0xC08020);
    ASSERT_NE(window, 0u);
    for (const bool shm : {true, false}) {
        for (const int bits : {24, 32}) {
            SCOPED_TRACE(::testing::Message() << (shm ? "MIT-SHM " : "GetImage ") << bits);
            // Switching shared memory off forces plain GetImage requests even on a server that
            // offers MIT-SHM, so both ways are covered on one server.
            const auto source = MakeCaptureSource(CaptureOptions{.sharedMemory = shm});
            RecordingSink sink;
            ASSERT_EQ(source->Initialize(&sink, bits), 0);
            source->SetShareFlag(1);  // the whole desktop
            ASSERT_NE(source->BeginRecord(), 0);
            ASSERT_EQ(source->CaptureFrame(), 0);
            const auto events = sink.Events();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].info.nWidth, 640);
            EXPECT_EQ(events[0].info.nHeight, 480);
            EXPECT_EQ(events[0].info.nBitsPerPixel, bits);
            ASSERT_EQ(events[1].frame.nLength,
                      static_cast<std::uint32_t>(PictureSize(bits, 640, 480)));
            const int stride = PictureStride(bits, 640);
            auto pixel = [&](int x, int y) {
                const std::uint8_t* p = &events[1].picture[y * stride + x * (bits / 8)];
                // Puts the bytes B, G, R together as 0xRRGGBB: 0x20, 0x80, 0xC0 give 0xC08020. The
                // same code serves both depths, as only the distance between pixels differs.
                return static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
            };
            EXPECT_EQ(pixel(40, 30), 0xC08020u);
            EXPECT_EQ(pixel(140, 90), 0xC08020u);
            // One pixel right of the window's last column and, below, one left of its first: a
            // picture shifted by a single column fails here.
            EXPECT_NE(pixel(141, 90), 0xC08020u);
            EXPECT_NE(pixel(39, 30), 0xC08020u);
        }
    }
    m_pClient->DestroyWindow(window);
}

TEST_F(X11Capture, InitializeFailsWithoutADisplay) {
    ProcessSource source;
    RecordingSink sink;
    std::string why;
    UseX11Screen(":4094");
    EXPECT_NE(source->Initialize(&sink, 24), 0);
    EXPECT_FALSE(CheckCaptureChoice(why));
    // With position 0, rfind can match only at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(why.rfind("cannot open the display", 0), 0u) << why;

    const char* saved = std::getenv("DISPLAY");
    // Copied, because the pointer from getenv need not stay valid once the environment changes.
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("DISPLAY");
    // No display is named now, which leaves only DISPLAY to go by, and that has just been removed.
    UseX11Screen(nullptr);
    EXPECT_NE(source->Initialize(&sink, 24), 0);
    why.clear();
    EXPECT_FALSE(CheckCaptureChoice(why));
    // Put back before the remaining checks, and only where it was set, so that later tests do not
    // find an empty DISPLAY in place of none.
    if (saved != nullptr) setenv("DISPLAY", keep.c_str(), 1);
    EXPECT_EQ(why.rfind("cannot open the display", 0), 0u) << why;
    EXPECT_EQ(source->BeginRecord(), 0);
}

// The capture options reach the backend: with XDamage a 32-bit frame after the
// first says what changed; without it every grab is whole and unknown.
TEST_F(X11Capture, DamageOptionDecidesWhetherFramesSayWhatChanged) {
    for (const bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "XDamage" : "no XDamage");
        const auto source = MakeCaptureSource(CaptureOptions{.damage = damage});
        RecordingSink sink;
        ASSERT_EQ(source->Initialize(&sink, 32), 0);
        source->SetShareFlag(1);  // the whole desktop
        ASSERT_NE(source->BeginRecord(), 0);
        ASSERT_EQ(source->CaptureFrame(), 0);
        EXPECT_FALSE(sink.LastFrame().changesKnown);  // the first after the screen info
        ASSERT_EQ(source->CaptureFrame(), 0);
        // Nothing is drawn between the two captures, so this asks whether the changes are known,
        // not whether there are any: a known empty list counts as known.
        EXPECT_EQ(sink.LastFrame().changesKnown, damage);
    }
}

TEST_F(X11Capture, IsInShareFollowsNetWmPid) {
    const xcb_window_t shared = m_pClient->CreateWindow(0, 0, 50, 50, 0x101010, 31337u);
    const xcb_window_t other = m_pClient->CreateWindow(60, 0, 50, 50, 0x202020, 31338u);
    // Made inside `shared` without a process id of its own, so its owner has to be found through
    // its parent.
    const xcb_window_t child =
        m_pClient->CreateWindow(5, 5, 10, 10, 0x303030, std::nullopt, shared);
    ASSERT_NE(shared, 0u);
    ASSERT_NE(other, 0u);
    ASSERT_NE(child, 0u);
    ProcessSource source;
    RecordingSink sink;
    ASSERT_EQ(source->Initialize(&sink, 24), 0);
    // With flag 0 the added processes decide. Flag 1, set further down, shares the whole desktop,
    // and then `other` is in the share too although its process was never added.
    source->SetShareFlag(0);
    source->AddProcess(31337);
    EXPECT_EQ(source->IsInShare(shared), 1);
    EXPECT_EQ(source->IsInShare(child), 1);
    EXPECT_EQ(source->IsInShare(other), 0);
    EXPECT_EQ(source->IsInShare(m_pClient->Root()), 0);
    source->SetShareFlag(1);
    EXPECT_EQ(source->IsInShare(other), 1);
    // The X server destroys a window's subwindows with it, so `child` needs no call of its own.
    m_pClient->DestroyWindow(shared);
    m_pClient->DestroyWindow(other);
}

// 24-bit pictures are converted band by band during the grab; every row, band
// edges and the pointer across one included, must match the 32-bit picture.
TEST_F(X11Capture, A24BitPictureIsThe32BitPictureWithoutItsFourthBytes) {
    const xcb_window_t window = m_pClient->CreateWindow(13, 50, 333, 101, 0x4080F0);
    ASSERT_NE(window, 0u);
    m_pClient->WarpPointer(300, 118);
    // Comes before both captures, so that window and pointer are in place and the two depths show
    // the same screen.
    m_pClient->Sync();
    std::vector<std::uint8_t> pictures[2];
    for (const int bits : {24, 32}) {
        ProcessSource source;
        RecordingSink sink;
        ASSERT_EQ(source->Initialize(&sink, bits), 0);
        source->SetShareFlag(1);  // the whole desktop
        ASSERT_NE(source->BeginRecord(), 0);
        ASSERT_EQ(source->CaptureFrame(), 0);
        // The comparison serves as the index: 24 bits go to pictures[0], 32 bits to pictures[1].
        pictures[bits == 32] = sink.LastFrame().picture;
    }
    ASSERT_EQ(pictures[0].size(), static_cast<std::size_t>(PictureSize(24, 640, 480)));
    ASSERT_EQ(pictures[1].size(), static_cast<std::size_t>(PictureSize(32, 640, 480)));
    // Mismatches are counted and checked once, so a wrong picture gives one failure and not up to
    // 307200.
    int mismatches = 0;
    for (std::size_t i = 0; i < 640u * 480u; ++i) {
        // Pixel i starts at byte 3 * i and 4 * i: pixel 640, the first of row 1, at 1920 and 2560.
        // This holds only without padding between rows; 1920 is already a multiple of 4, so
        // changing the width needs care here.
        mismatches += std::memcmp(&pictures[0][3 * i], &pictures[1][4 * i], 3) != 0;
    }
    EXPECT_EQ(mismatches, 0);
    m_pClient->DestroyWindow(window);
}

TEST_F(X11Capture, PointerAppearsInTheDeliveredPicture) {
    // Fills the screen with one flat colour, so that a pixel of another colour near the pointer
    // can only be the pointer's.
    const xcb_window_t window = m_pClient->CreateWindow(0, 0, 640, 480, 0x000080);
    ASSERT_NE(window, 0u);
    m_pClient->WarpPointer(200, 150);
    ProcessSource source;
    RecordingSink sink;
    ASSERT_EQ(source->Initialize(&sink, 24), 0);
    source->SetShareFlag(1);  // the whole desktop
    ASSERT_NE(source->BeginRecord(), 0);
    ASSERT_EQ(source->CaptureFrame(), 0);
    const SinkEvent frame = sink.LastFrame();
    const int stride = PictureStride(24, 640);
    int changed = 0;
    // Looks at the 40 by 40 pixels around (200, 150), as the cursor's shape and the place of its
    // hot spot are not known to the test.
    for (int y = 130; y < 170; ++y) {
        for (int x = 180; x < 220; ++x) {
            const std::uint8_t* p = &frame.picture[y * stride + 3 * x];
            // The window's 0x000080 arrives as the bytes 0x80, 0, 0; everything else is counted.
            changed += !(p[0] == 0x80 && p[1] == 0 && p[2] == 0);
        }
    }
    EXPECT_GT(changed, 10);
    m_pClient->DestroyWindow(window);
}

// The engine asks IsInShare from its caller's thread while its share thread
// captures, and may initialise again between shares.
TEST_F(X11Capture, WindowQueriesAndRestartsWhileAnotherThreadCaptures) {
    const xcb_window_t shared = m_pClient->CreateWindow(0, 0, 64, 64, 0x405060, 777u);
    ASSERT_NE(shared, 0u);
    ProcessSource source;
    RecordingSink sink;
    ASSERT_EQ(source->Initialize(&sink, 24), 0);
    source->AddProcess(777);
    ASSERT_NE(source->BeginRecord(), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> wrongAnswers{0};
    // Paced like the share thread, which never captures back to back: the
    // capture lock is not fair, and an unpaced loop can keep EndRecord waiting
    // for seconds.
    std::thread capturer([&] {
        while (!stop) {
            // The result is ignored, since a capture may fall between EndRecord and the next
            // BeginRecord, where success is not required.
            source->CaptureFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread asker([&] {
        for (std::uint32_t i = 0; !stop; ++i) {
            // The process is added once, before the threads start, so the answer has to stay 1
            // through each Initialize as well as during captures.
            if (source->IsInShare(shared) != 1) ++wrongAnswers;
            source->SetShareValue(i);
        }
    });
    for (int round = 0; round < 5; ++round) {
        const int before = sink.Frames();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for three more frames. The deadline turns a capture that has stopped into a failed
        // check instead of a test that hangs.
        while (sink.Frames() < before + 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GE(sink.Frames(), before + 3) << "round " << round;
        source->EndRecord();
        // Recording starts at 24 bits, round 0 changes to 32 and round 1 back to 24, so each
        // restart changes the picture's format while both threads go on calling.
        ASSERT_EQ(source->Initialize(&sink, round % 2 == 0 ? 32 : 24), 0);
        ASSERT_NE(source->BeginRecord(), 0);
    }
    stop = true;
    // Both threads use `source` and the counters by reference, so they are joined before these go
    // out of scope; wrongAnswers is final only after that.
    capturer.join();
    asker.join();
    EXPECT_EQ(wrongAnswers, 0);
    m_pClient->DestroyWindow(shared);
}

// A real X server whose root window changes size while the source records.
class X11ScreenSizeChange : public testing::SharedXServerTest<ResizableXServer, 640, 480> {
protected:
    void SetUp() override {
        SharedXServerTest::SetUp();
        if (!Ready()) return;
        // The server is shared by the suite and keeps the size that the previous test left, so
        // each test sets its own start.
        ASSERT_TRUE(s_server->Resize(640, 480)) << s_server->Error();
        ASSERT_EQ(m_pClient->RootSize(), (std::pair{640, 480}));
        // Covers the largest size used, so every part of every picture shows it.
        m_hWindow = m_pClient->CreateWindow(0, 0, 1024, 768, kColour);
        ASSERT_NE(m_hWindow, 0u);
        m_pClient->WarpPointer(160, 120);  // inside every size used, away from the corners
        UseX11Screen(s_server->Display().c_str());
    }
    void TearDown() override {
        // The handle is still 0 when SetUp stopped before it made the window.
        if (m_hWindow != 0) m_pClient->DestroyWindow(m_hWindow);
    }

    static constexpr std::uint32_t kColour = 0x2080C0;
    DefaultSelectionAfter m_Restore;
    xcb_window_t m_hWindow = 0;
};

TEST_F(X11ScreenSizeChange, NextCaptureReportsTheNewSizeAndDeliversAPictureOfIt) {
    for (const bool shm : {true, false}) {
        for (const int bits : {24, 32}) {
            SCOPED_TRACE(::testing::Message() << (shm ? "MIT-SHM " : "GetImage ") << bits);
            // The previous combination ended at 320x240, so each one goes back to 640x480 before
            // its source is made.
            ASSERT_TRUE(s_server->Resize(640, 480)) << s_server->Error();
            const auto source = MakeCaptureSource(CaptureOptions{.sharedMemory = shm});
            RecordingSink sink;
            ASSERT_EQ(source->Initialize(&sink, bits), 0);
            source->SetShareFlag(1);  // the whole desktop
            ASSERT_NE(source->BeginRecord(), 0);
            ASSERT_EQ(source->CaptureFrame(), 0);

            // Larger, the same again (no new screen info), then smaller than at the start.
            struct Step {
                int width, height;
                bool newInfo;
            };
            for (const Step& step : {Step{1024, 768, true}, {1024, 768, false}, {320, 240, true}}) {
                const int w = step.width, h = step.height;
                SCOPED_TRACE(::testing::Message() << w << "x" << h);
                // The size changes between two captures and the source is not told, so the next
                // CaptureFrame has to notice by itself.
                ASSERT_TRUE(s_server->Resize(w, h)) << s_server->Error();
                // Drops the earlier events, so the count below belongs to one capture: two for a
                // screen info and a frame, one for a frame alone.
                sink.Clear();
                ASSERT_EQ(source->CaptureFrame(), 0);
                const auto events = sink.Events();
                ASSERT_EQ(events.size(), step.newInfo ? 2u : 1u);
                if (step.newInfo) {
                    ASSERT_EQ(events[0].kind, SinkEvent::kScreenInfo);
                    EXPECT_EQ(events[0].info.nWidth, w);
                    EXPECT_EQ(events[0].info.nHeight, h);
                    EXPECT_EQ(events[0].info.nBitsPerPixel, bits);
                }
                // The frame comes last in both cases, as a screen info has to precede the first
                // frame of its size.
                const SinkEvent& frame = events.back();
                ASSERT_EQ(frame.kind, SinkEvent::kFrame);
                ASSERT_EQ(frame.frame.nLength, static_cast<std::uint32_t>(PictureSize(bits, w, h)));
                const int stride = PictureStride(bits, w);
                auto pixel = [&](int x, int y) {
                    const std::uint8_t* p = &frame.picture[y * stride + x * (bits / 8)];
                    return static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
                };
                // The corners, including those that were outside the old screen.
                for (const auto& [x, y] :
                     {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
                    // At 1024x768 the last corner is (1023, 767). A picture that still had the old
                    // row length or height would not show the window's colour there.
                    EXPECT_EQ(pixel(x, y), kColour) << x << "," << y;
                }
            }
        }
    }
}

// Checks each delivery against the last screen info, on the capture thread,
// without keeping the pictures.
class SizeCheckingSink final : public IRecorderVideoSink {
public:
    void OnSourceEvent(std::uint32_t, std::uint32_t) override {}
    void OnScreenInfo(const RecorderScreenInfo* info, std::uint32_t) override {
        std::lock_guard lock(m_csState);
        m_Info = *info;
        m_Sizes.emplace_back(info->nWidth, info->nHeight);
        // Starts the count again, so that WaitForFrameOf does not take a frame of the former size
        // for one of the new size.
        m_nFramesSinceInfo = 0;
    }
    void OnFrame(const RecorderFrame* frame) override {
        std::lock_guard lock(m_csState);
        const std::int32_t size = PictureSize(m_Info.nBitsPerPixel, m_Info.nWidth, m_Info.nHeight);
        // Counts as wrong a frame before any screen info, one without a picture, and one whose
        // length does not fit the last info: 320x240 at 24 bits needs 320 * 3 * 240 = 230400
        // bytes.
        if (m_Sizes.empty() || frame->pPicture == nullptr ||
            frame->nLength != static_cast<std::uint32_t>(size)) {
            ++m_nWrongFrames;
            return;
        }
        // The last byte and the first of the last row, read in full by ASan builds.
        m_nTouched += frame->pPicture[frame->nLength - 1];
        // For 320x240 at 24 bits the last row starts at 230400 - 960 = 229440.
        m_nTouched +=
            frame->pPicture[frame->nLength - PictureStride(m_Info.nBitsPerPixel, m_Info.nWidth)];
        ++m_nFramesSinceInfo;
        // Only a good frame wakes the waiting test; a new screen info alone would not meet its
        // condition.
        m_cvChanged.notify_all();
    }

    // Waits until a frame of `width` x `height` has been delivered.
    bool WaitForFrameOf(int width, int height) {
        std::unique_lock lock(m_csState);
        // The condition is tested before the first wait, so a size that is already being delivered
        // returns at once. False means that ten seconds passed without such a frame.
        return m_cvChanged.wait_for(lock, std::chrono::seconds(10), [&] {
            return !m_Sizes.empty() && m_Sizes.back() == std::pair{width, height} &&
                   m_nFramesSinceInfo > 0;
        });
    }
    std::vector<std::pair<int, int>> Sizes() {
        std::lock_guard lock(m_csState);
        // Returns a copy made under the lock, so the caller can go through it while captures add
        // more sizes.
        return m_Sizes;
    }
    int WrongFrames() {
        std::lock_guard lock(m_csState);
        return m_nWrongFrames;
    }

private:
    std::mutex m_csState;
    std::condition_variable m_cvChanged;
    RecorderScreenInfo m_Info{};               // Guarded by m_csState.
    std::vector<std::pair<int, int>> m_Sizes;  // Guarded by m_csState.
    int m_nFramesSinceInfo = 0;                // Guarded by m_csState.
    int m_nWrongFrames = 0;                    // Guarded by m_csState.
    // Unsigned, so that the running sum wraps round instead of overflowing.
    unsigned m_nTouched = 0;                   // Guarded by m_csState.
};

TEST_F(X11ScreenSizeChange,
       SizeChangesWhileAnotherThreadCapturesGiveOnlyWholePicturesOfTheNewSize) {
    for (const bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "MIT-SHM" : "GetImage");
        ASSERT_TRUE(s_server->Resize(640, 480)) << s_server->Error();
        const auto source = MakeCaptureSource(CaptureOptions{.sharedMemory = shm});
        SizeCheckingSink sink;
        ASSERT_EQ(source->Initialize(&sink, 24), 0);
        source->SetShareFlag(1);  // the whole desktop
        ASSERT_NE(source->BeginRecord(), 0);

        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        // Captures without a pause, so that resizes can fall at any point of a grab. Each nonzero
        // return adds 1 to `failures`.
        std::thread capturer([&] {
            while (!stop) failures += source->CaptureFrame() != 0;
        });
        // Mixes growing and shrinking. The list begins and ends with 640x480, so a new round
        // starts without a change of size, and no second report is due there.
        const std::pair<int, int> sizes[] = {{640, 480}, {1024, 768}, {320, 240},
                                             {800, 600}, {1024, 768}, {640, 480}};
        for (int round = 0; round < 3; ++round) {
            for (const auto& [w, h] : sizes) {
                ASSERT_TRUE(s_server->Resize(w, h)) << s_server->Error();
                // The next resize waits for a frame of this size; otherwise a size could pass
                // between two captures and never be delivered.
                EXPECT_TRUE(sink.WaitForFrameOf(w, h)) << w << "x" << h;
            }
        }
        stop = true;
        // No capture is under way after the join, so the counts checked below are final.
        capturer.join();
        source->EndRecord();

        EXPECT_EQ(sink.WrongFrames(), 0);
        // A capture that meets a change grabs again at the new size: none
        // fails (and so none is logged as failed).
        EXPECT_EQ(failures, 0);
        // Each size was reported once per change, never one the screen did not have.
        std::vector<std::pair<int, int>> reported = sink.Sizes();
        // std::unique removes only neighbours that are equal: 640x480, 1024x768, 1024x768 would
        // shrink from three to two and fail the next check, while 640x480 may well return later.
        reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
        EXPECT_EQ(reported.size(), sink.Sizes().size());
        for (const auto& size : reported) {
            // A width and a height from different moments, such as 1024 by 480, are not a pair in
            // the list and fail here.
            EXPECT_NE(std::find(std::begin(sizes), std::end(sizes), size), std::end(sizes))
                << size.first << "x" << size.second;
        }
    }
}

}  // namespace
}  // namespace vantrel::quimbro
