#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/video_messages.h"
#include "share/IVideoEngineShare.h"
#include "share/share_settings.h"
#include "share/video_share_internal.h"
#include "testsupport/engine_parts.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_faldeno.h"
#include "testsupport/fake_load_monitor.h"
#include "testsupport/fake_video_source.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_data_sink.h"

namespace {

using vantrel::testing::FakeFaldeno;
using vantrel::testing::FakeVideoSource;
using vantrel::testing::FaldenoInitCall;
using vantrel::testing::LogCapture;
using vantrel::testing::RecordingDataSink;
using Bytes = std::vector<unsigned char>;
using Texts = std::vector<std::string>;

void PutU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::uint32_t GetU32(const Bytes& in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in.at(at + i)) << (8 * i);
    return v;
}

Bytes ScreenInfoBytes(std::uint32_t bits, std::uint32_t width, std::uint32_t height,
                      std::uint32_t quality) {
    Bytes out;
    for (std::uint32_t v : {114u, 1u, bits, width, height, quality}) PutU32(out, v);
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Window ids the fake owner query knows: window -> owning process.
std::map<std::uintptr_t, std::uint32_t>& WindowOwners() {
    static std::map<std::uintptr_t, std::uint32_t> owners;
    return owners;
}
bool FakeWindowOwner(std::uintptr_t window, std::uint32_t* processId) {
    const auto it = WindowOwners().find(window);
    if (it == WindowOwners().end()) return false;
    *processId = it->second;
    return true;
}

const unsigned char kPicture[16] = {};

// An engine on the fake codec, capture source, window owners, load readings
// and timer; the log is recorded from before the engine exists.
class VideoShareTest : public ::testing::Test {
protected:
    void SetUp() override { WindowOwners() = {{100, 5}, {200, 6}}; }
    void TearDown() override { Release(); }

    // Makes the engine on first use (its constructor's line is then the first
    // one logged), without a codec or a source when told to.
    IVideoEngineShare* Engine() {
        if (m_pEngine == nullptr) {
            ShareCollaborators parts = vantrel::testing::FakeShareParts(
                noCodec ? nullptr : &m_codec, noSource ? nullptr : &m_source, &FakeWindowOwner,
                vantrel::testing::MakeTestPlatform(timers, load));
            parts.pClock = pClock;
            parts.readSettings = [this] { return settings; };
            parts.readReceiverBitrate = [this] { return receiverBps.load(); };
            m_pEngine = std::make_unique<CVideoShare>(std::move(parts));
        }
        return m_pEngine.get();
    }
    // Destroys the engine, as IVideoEngineShare::Release does; none: nothing.
    void Release() { m_pEngine.reset(); }
    // Starts sharing into `sink` and waits for the share thread's first line,
    // so that it cannot land among the lines a test looks at.
    bool Share(IVideoEngineShare* engine, int mode, int quality, std::uint32_t frameRate) {
        const int before = log.Count("CVideoShare::Share Thread Begin!");
        return engine->VEShareBegin(mode, &sink, quality, frameRate) == 0 &&
               log.WaitFor("CVideoShare::Share Thread Begin!", before + 1);
    }
    static CVideoShare* Impl(IVideoEngineShare* engine) {
        return static_cast<CVideoShare*>(engine);
    }
    FakeVideoSource& source() { return m_source; }
    FakeFaldeno& codec() { return m_codec; }

    // Encoded frames of the given length, with byte i = (i * 7 + seed) & 0xFF.
    void ScriptEncode(int length, int key, int seed = 0) {
        encoded.resize(static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < encoded.size(); ++i)
            encoded[i] = static_cast<unsigned char>(i * 7 + static_cast<std::size_t>(seed));
        codec().encodeHook = [this, key](unsigned char** out, int* len, int* isKey,
                                         const unsigned char*) {
            *out = encoded.data();
            *len = static_cast<int>(encoded.size());
            *isKey = key;
            return 0;
        };
    }

    // Declared before the engine, which uses them until it is gone.
    vantrel::testing::ManualTimers timers;
    vantrel::testing::ScriptedLoad load;
    LogCapture log;
    RecordingDataSink sink;
    Bytes encoded;
    FakeFaldeno m_codec;
    FakeVideoSource m_source;
    bool noCodec = false;
    bool noSource = false;
    // The share thread's clock; null: the system's.
    vantrel::platform::Clock* pClock = nullptr;
    ShareSettings settings;                     // read by the engine when made and at Begin
    std::atomic<std::uint32_t> receiverBps{0};  // read before every capture
    std::unique_ptr<CVideoShare> m_pEngine;
};

// --- Start and stop -----------------------------------------------------------

TEST_F(VideoShareTest, BeginStartsTheSourceAndTheThreadAndEndStopsThemInOrder) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 30, 5));
    EXPECT_EQ(source().Calls(), (Texts{"Initialize(24)", "SetShareFlag(0)", "BeginRecord()"}));
    EXPECT_EQ(source().Sink(), static_cast<IRecorderVideoSink*>(Impl(engine)));
    ASSERT_TRUE(log.WaitFor("CVideoShare::Share Thread Begin!"));

    engine->VEShareEnd();
    // The thread's last line is written before VEShareEnd returns, and the
    // source hears EndRecord only after that.
    EXPECT_EQ(log.Texts(),
              (Texts{"CVideoShare::CVideoShare()", "CVideoShare::VEShareBegin(), Q = 30 FPS = 5",
                     "CVideoShare::Share Thread Begin!", "CVideoShare::VEShareEnd()",
                     "CVideoShare::Share Thread Terminated!"}));
    EXPECT_EQ(source().Calls().back(), "EndRecord()");
    for (const auto& line : log.Lines()) EXPECT_EQ(line.level, 2) << line.text;

    log.Clear();
    engine->VEShareEnd();  // idle: only its line
    EXPECT_EQ(log.Texts(), Texts{"CVideoShare::VEShareEnd()"});
    EXPECT_EQ(source().Calls().back(), "EndRecord()");
    EXPECT_EQ(engine->VEShareReserved(12345), 0);
}

TEST_F(VideoShareTest, OnlyMode3SetsTheShareFlag) {
    IVideoEngineShare* engine = Engine();
    for (const int mode : {0, 1, 2, 3, 4, -1}) {
        source().ClearCalls();
        ASSERT_TRUE(Share(engine, mode, 37, 3)) << mode;
        EXPECT_EQ(source().Calls().at(1), mode == 3 ? "SetShareFlag(1)" : "SetShareFlag(0)");
        engine->VEShareEnd();
    }
}

TEST_F(VideoShareTest, RefusalsWriteOnlyTheirFirstLineAndKeepTheStoredValues) {
    enum class Why { kNullSink, kNoCodec, kNoSource };
    for (const Why why : {Why::kNullSink, Why::kNoCodec, Why::kNoSource}) {
        noCodec = why == Why::kNoCodec;
        noSource = why == Why::kNoSource;
        IVideoEngineShare* engine = Engine();
        log.Clear();
        source().ClearCalls();
        EXPECT_EQ(engine->VEShareBegin(1, why == Why::kNullSink ? nullptr : &sink, 10, 7), 10001);
        EXPECT_EQ(log.Texts(), Texts{"CVideoShare::VEShareBegin(), Q = 10 FPS = 7"});
        EXPECT_TRUE(source().Calls().empty());
        // Mode, quality and rate are still the defaults: mode 0 answers 1 ...
        EXPECT_EQ(engine->VEShareIsWindowShared(300), 1);
        EXPECT_EQ(Impl(engine)->GetFrameRate(), 3u);
        if (why != Why::kNoCodec) {
            // ... and the encoder is still set up with quality 37 and rate 3.
            noSource = false;
            const RecorderScreenInfo info{0, 64, 48, 24, 0};
            Impl(engine)->OnScreenInfo(&info, 0);
            EXPECT_EQ(codec().InitCalls().back(), (FaldenoInitCall{1, 24, 37, 3, 64, 48}));
        }
        Release();
        EXPECT_EQ(codec().releaseCalls, why == Why::kNoCodec ? 0 : 1);
        EXPECT_EQ(source().destroyCalls, why == Why::kNoSource ? 0 : 1);
        codec().Reset();
        source().Reset();
    }
}

TEST_F(VideoShareTest, BeginWhileSharingIsRefusedAndTheShareGoesOn) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 100));
    ASSERT_TRUE(source().WaitForCaptures(2));
    log.Clear();
    RecordingDataSink other;
    EXPECT_EQ(engine->VEShareBegin(1, &other, 20, 1), 10001);
    EXPECT_EQ(log.Texts(), Texts{"CVideoShare::VEShareBegin(), Q = 20 FPS = 1"});
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 100u);
    EXPECT_EQ(engine->VEShareIsWindowShared(300), 1);  // still mode 0
    const int before = source().captureCalls;
    EXPECT_TRUE(source().WaitForCaptures(before + 2));
    source().DeliverScreenInfo(8, 8, 24, 0);
    EXPECT_EQ(sink.Messages().size(), 1u);  // the first sink, not `other`
    EXPECT_TRUE(other.Messages().empty());
}

TEST_F(VideoShareTest, SourceFailuresLogTheirLineAndFailWithoutEndRecord) {
    const struct {
        int initializeResult, beginRecordResult;
        Texts calls;
        const char* line;
    } cases[] = {
        {-3, 1, {"Initialize(24)"}, "CVideoShare::Data Source Initialize() Failed!"},
        {0,
         0,
         {"Initialize(24)", "SetShareFlag(1)", "BeginRecord()"},
         "CVideoShare::Data Source BeginRecord() Failed!"},
    };
    for (const auto& c : cases) {
        source().initializeResult = c.initializeResult;
        source().beginRecordResult = c.beginRecordResult;
        IVideoEngineShare* engine = Engine();
        log.Clear();
        source().ClearCalls();
        EXPECT_EQ(engine->VEShareBegin(3, &sink, 25, 9), 10001);
        EXPECT_EQ(log.Texts(), (Texts{"CVideoShare::VEShareBegin(), Q = 25 FPS = 9", c.line}));
        EXPECT_EQ(source().Calls(), c.calls);
        // What step 3 stored stays: the rate, the quality and the sink.
        EXPECT_EQ(Impl(engine)->GetFrameRate(), 9u);
        engine->VEShareRequestIFrame();
        ASSERT_EQ(sink.Messages().size(), 1u);
        EXPECT_EQ(sink.Messages()[0].bytes, ScreenInfoBytes(0, 0, 0, 25));
        engine->VEShareEnd();
        EXPECT_EQ(source().Calls(), c.calls);  // no EndRecord for a failed start
        Release();
        source().Reset();
        sink.Clear();
    }
}

TEST_F(VideoShareTest, ShareCanStartAgainWithFrameNumbersFromZeroAndAnEmptyProcessList) {
    IVideoEngineShare* engine = Engine();
    for (int round = 0; round < 2; ++round) {
        sink.Clear();
        engine->VEShareAddProcess(5);  // before Begin: reaches the source, not the list
        ASSERT_TRUE(Share(engine, 1, 37, 3));
        EXPECT_EQ(engine->VEShareIsWindowShared(100), 0);
        engine->VEShareAddProcess(5);
        EXPECT_EQ(engine->VEShareIsWindowShared(100), 1);
        source().DeliverScreenInfo(16, 16, 24, 0);
        source().DeliverFrame(kPicture);
        source().DeliverFrame(kPicture);
        const auto messages = sink.Messages();
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(GetU32(messages[1].bytes, 4), 0u) << round;
        EXPECT_EQ(GetU32(messages[2].bytes, 4), 1u) << round;
        engine->VEShareEnd();
        EXPECT_EQ(engine->VEShareIsWindowShared(100), 0);  // End empties the list too
        EXPECT_EQ(source().Calls().back(), "EndRecord()") << round;
    }
    EXPECT_EQ(log.Count("CVideoShare::Share Thread Terminated!"), 2);
}

TEST_F(VideoShareTest, LoggedNumbersAreSignedOrUnsignedAsTheirValues) {
    IVideoEngineShare* engine = Engine();
    // Quality is signed, the rate unsigned: a wrong overload shows here.
    log.Clear();
    EXPECT_EQ(engine->VEShareBegin(0, nullptr, -1, 4000000000u), 10001);
    EXPECT_EQ(log.Texts(), Texts{"CVideoShare::VEShareBegin(), Q = -1 FPS = 4000000000"});

    ASSERT_TRUE(Share(engine, 0, 37, 3));
    log.Clear();
    // Sizes are unsigned 16-bit, the value unsigned 32-bit.
    source().DeliverScreenInfo(65535, 40000, 32, 0xFFFFFFFFu);
    // Any nonzero key mark is a key frame, logged as the signed value it is.
    ScriptEncode(5, -1);
    source().DeliverFrame(kPicture);
    EXPECT_EQ(log.Texts(), (Texts{"CVideoShare::Screen Info: 65535 40000 32 4294967295",
                                  "CVideoShare::Frame DataLen = 5 KeyFrame =-1 FrameNum = 0"}));
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes, ScreenInfoBytes(32, 65535, 40000, 37));
    EXPECT_EQ(messages[1].channelType, 13);
}

TEST_F(VideoShareTest, FrameRateZeroIsRaisedToOne) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 0));
    EXPECT_EQ(log.Texts().at(1), "CVideoShare::VEShareBegin(), Q = 37 FPS = 0");
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 1u);
    source().DeliverScreenInfo(16, 16, 24, 0);
    EXPECT_EQ(codec().InitCalls().back().frameRate, 1);
    // An idle report restores the rate asked for, which is 1 as well.
    Impl(engine)->OnCpuUsage(0);
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 1u);
    EXPECT_EQ(log.Count("CVideoShare::Cpu is"), 0);
}

TEST_F(VideoShareTest, ReleaseEndsARunningShareFirst) {
    IVideoEngineShare* engine = Engine();
    EXPECT_EQ(Engine(), engine);
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    ASSERT_TRUE(log.WaitFor("CVideoShare::Share Thread Begin!"));
    log.Clear();
    Release();
    EXPECT_EQ(log.Texts(),
              (Texts{"CVideoShare::VEShareEnd()", "CVideoShare::Share Thread Terminated!",
                     "CVideoShare::~CVideoShare()"}));
    EXPECT_EQ(source().Calls().back(), "EndRecord()");
    EXPECT_EQ(source().destroyCalls, 1);
    EXPECT_EQ(codec().releaseCalls, 1);
    EXPECT_EQ(timers.kills, 1);  // the monitor's timer
    EXPECT_FALSE(timers.Running());
    Release();  // no engine: nothing
    EXPECT_EQ(log.Texts().size(), 3u);
}

TEST_F(VideoShareTest, ReleaseWhileIdleAndANewEngineAfterwards) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 12, 8));
    engine->VEShareEnd();
    log.Clear();
    Release();
    EXPECT_EQ(log.Texts(), (Texts{"CVideoShare::VEShareEnd()", "CVideoShare::~CVideoShare()"}));

    // A new engine with its own monitor and the defaults 37 and 3.
    IVideoEngineShare* again = Engine();
    EXPECT_EQ(timers.starts, 2);
    EXPECT_TRUE(timers.Running());
    EXPECT_EQ(Impl(again)->GetFrameRate(), 3u);
    const RecorderScreenInfo info{0, 32, 32, 32, 0};
    Impl(again)->OnScreenInfo(&info, 0);
    EXPECT_EQ(codec().InitCalls().back(), (FaldenoInitCall{1, 32, 37, 3, 32, 32}));
}

// --- Pacing ---------------------------------------------------------------------

// The engine on a fake clock: the share thread's time moves only by Advance,
// and the ticks of the captures are recorded.
class SharePacingTest : public VideoShareTest {
protected:
    static constexpr std::uint32_t kStart = 5'000'000;

    void SetUp() override {
        VideoShareTest::SetUp();
        pClock = &clock;
        RecordCaptures();
    }

    // (Again, after a source().Reset(), with the record emptied.) `onCapture`,
    // when set, runs on the share thread after the capture's tick is recorded.
    void RecordCaptures() {
        {
            std::lock_guard<std::mutex> lock(m_csTicks);
            m_CaptureTicks.clear();
        }
        source().captureHook = [this](FakeVideoSource& fake) {
            {
                std::lock_guard<std::mutex> lock(m_csTicks);
                m_CaptureTicks.push_back(clock.NowMs());
            }
            if (onCapture) onCapture(fake.captureCalls);
        };
    }
    std::vector<std::uint32_t> CaptureTicks() {
        std::lock_guard<std::mutex> lock(m_csTicks);
        return m_CaptureTicks;
    }
    // Moves the time on and waits until the share thread has done what is due;
    // returns the milliseconds left until its next capture.
    std::optional<std::uint32_t> AdvanceAndSettle(std::uint32_t ms) {
        clock.Advance(ms);
        return clock.SettledWait();
    }

    vantrel::testing::FakeClock clock{kStart};
    std::function<void(int captures)> onCapture;

private:
    std::mutex m_csTicks;
    std::vector<std::uint32_t> m_CaptureTicks;  // Guarded by m_csTicks.
};

// The first capture comes one interval after the start, not at once; then one
// every interval; a capture made late is not made up for: the next interval
// counts from it.
TEST_F(SharePacingTest, CapturesComeOneIntervalApart) {
    const struct {
        std::uint32_t rate;
        std::uint32_t interval;
    } cases[] = {{3, 333}, {1, 1000}, {10, 100}, {7, 142}, {1000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        const std::uint32_t start = clock.NowMs();
        IVideoEngineShare* engine = Engine();
        ASSERT_TRUE(Share(engine, 0, 37, c.rate));
        ASSERT_EQ(clock.SettledWait(), c.interval);
        if (c.interval > 1) {
            EXPECT_EQ(AdvanceAndSettle(c.interval - 1), 1u);
            EXPECT_EQ(source().captureCalls, 0);
        }
        EXPECT_EQ(AdvanceAndSettle(1), c.interval);
        EXPECT_EQ(source().captureCalls, 1);
        EXPECT_EQ(AdvanceAndSettle(c.interval), c.interval);
        EXPECT_EQ(AdvanceAndSettle(c.interval), c.interval);
        // 50 ms late: the next capture is one whole interval after this one.
        EXPECT_EQ(AdvanceAndSettle(c.interval + 50), c.interval);
        EXPECT_EQ(source().captureCalls, 4);
        engine->VEShareEnd();
        EXPECT_EQ(CaptureTicks(), (std::vector<std::uint32_t>{
                                      start + c.interval, start + 2 * c.interval,
                                      start + 3 * c.interval, start + 4 * c.interval + 50}));
        Release();
        source().Reset();
        RecordCaptures();
        clock.Advance(10'000);
    }
}

// The tick count wraps to 0 between two captures: the pacing does not notice.
TEST_F(SharePacingTest, PacingHoldsAcrossTheTickCountsWrap) {
    clock.Advance(0u - kStart - 150u);  // 150 ms before the wrap
    const std::uint32_t start = clock.NowMs();
    ASSERT_EQ(start, 0xFFFFFFFFu - 149u);
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 10));
    ASSERT_EQ(clock.SettledWait(), 100u);
    EXPECT_EQ(AdvanceAndSettle(100), 100u);
    EXPECT_EQ(AdvanceAndSettle(70), 30u);  // past the wrap
    EXPECT_LT(clock.NowMs(), start);
    EXPECT_EQ(source().captureCalls, 1);
    EXPECT_EQ(AdvanceAndSettle(30), 100u);
    EXPECT_EQ(AdvanceAndSettle(100), 100u);
    engine->VEShareEnd();
    EXPECT_EQ(CaptureTicks(), (std::vector<std::uint32_t>{start + 100, start + 200, start + 300}));
    EXPECT_EQ(CaptureTicks()[1], 50u);
}

// The receivers' ceiling, read before every capture: none, the engine never
// touches the encoder's quantiser and captures at its rate; a low one holds
// captures while the last second's frames fill it and codes coarser; gone,
// the rate and the quantiser come back.
TEST_F(SharePacingTest, CapturesFollowTheReceiversCeilingDownAndBackUp) {
    constexpr int kFrameBytes = 20000;
    ScriptEncode(kFrameBytes, 0);
    IVideoEngineShare* engine = Engine();
    onCapture = [this](int captures) {
        if (captures == 1) source().DeliverScreenInfo(64, 64, 24, 0);
        const RecorderRect whole{0, 0, 64, 64};
        source().DeliverFrame(kPicture, &whole, 1);
    };
    ASSERT_TRUE(Share(engine, 0, 37, 10));
    ASSERT_EQ(clock.SettledWait(), 100u);
    auto framesOver = [&](std::uint32_t ms) {
        const int before = sink.Frames();
        for (std::uint32_t t = 0; t < ms; t += 100) EXPECT_TRUE(AdvanceAndSettle(100).has_value());
        return sink.Frames() - before;
    };
    EXPECT_EQ(framesOver(2000), 20);
    EXPECT_EQ(codec().qpRaiseCalls, 0) << "no ceiling: the encoder codes as without one";
    receiverBps = 400000;  // 50 KB a second: two and a half frames
    const int held = framesOver(3000);
    EXPECT_GE(held, 3);
    EXPECT_LE(held * kFrameBytes, 3 * 50000 * 12 / 10);
    EXPECT_GT(codec().lastDeltaRaise, 0);
    EXPECT_GT(Impl(engine)->GetRateCeiling().CapturesHeld(), 0u);
    receiverBps = 0;
    EXPECT_GE(framesOver(2000), 19);
    EXPECT_EQ(codec().lastDeltaRaise, 0);
    EXPECT_EQ(codec().lastKeyRaise, 0);
    engine->VEShareEnd();
}

TEST_F(SharePacingTest, ARateChangeCountsFromTheLastCapture) {
    IVideoEngineShare* engine = Engine();
    // Just after the second capture the processor turns busy.
    onCapture = [engine](int captures) {
        if (captures == 2) Impl(engine)->OnCpuUsage(95);
    };
    const std::uint32_t start = clock.NowMs();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    ASSERT_EQ(clock.SettledWait(), 333u);
    EXPECT_EQ(AdvanceAndSettle(333), 333u);
    EXPECT_EQ(AdvanceAndSettle(333), 1000u);  // the new interval, from this capture
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 1u);
    EXPECT_EQ(AdvanceAndSettle(999), 1u);
    EXPECT_EQ(source().captureCalls, 2);
    EXPECT_EQ(AdvanceAndSettle(1), 1000u);
    // Busy again in the middle of a wait: no change, the wait goes on.
    clock.Advance(400);
    Impl(engine)->OnCpuUsage(90);
    EXPECT_EQ(clock.SettledWait(), 600u);
    engine->VEShareEnd();
    EXPECT_EQ(CaptureTicks(), (std::vector<std::uint32_t>{start + 333, start + 666, start + 1666}));
    EXPECT_EQ(log.Count("CVideoShare::Cpu is Busy, we change FrameRate to 1"), 1);
}

// A rate raised while the thread waits out a long interval counts from the
// last capture at once, not after the old interval.
TEST_F(SharePacingTest, ARaisedRateWakesTheWaitingThread) {
    IVideoEngineShare* engine = Engine();
    onCapture = [engine](int captures) {
        if (captures == 1) Impl(engine)->OnCpuUsage(95);
    };
    const std::uint32_t start = clock.NowMs();
    ASSERT_TRUE(Share(engine, 0, 37, 10));
    ASSERT_EQ(clock.SettledWait(), 100u);
    EXPECT_EQ(AdvanceAndSettle(100), 1000u);
    EXPECT_EQ(AdvanceAndSettle(1000), 1000u);
    EXPECT_EQ(AdvanceAndSettle(200), 800u);
    // 200 ms have passed since the last capture, more than the new interval:
    // the capture comes at once, with no time passing.
    Impl(engine)->OnCpuUsage(0);
    EXPECT_EQ(clock.SettledWait(), 100u);
    EXPECT_EQ(source().captureCalls, 3);
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 10u);
    // Raised again while 40 ms have passed: 60 are left of the new interval.
    Impl(engine)->OnCpuUsage(95);
    EXPECT_EQ(clock.SettledWait(), 1000u);
    EXPECT_EQ(AdvanceAndSettle(40), 960u);
    Impl(engine)->OnCpuUsage(0);
    EXPECT_EQ(clock.SettledWait(), 60u);
    engine->VEShareEnd();
    EXPECT_EQ(CaptureTicks(),
              (std::vector<std::uint32_t>{start + 100, start + 1100, start + 1300}));
    EXPECT_EQ(log.Count("CVideoShare::Cpu is not Busy, we change FrameRate to 10"), 2);
}

// VEShareEnd wakes the thread that waits out an interval: the share ends
// without the clock moving.
TEST_F(SharePacingTest, EndEndsTheWaitAtOnce) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 1));
    ASSERT_EQ(clock.SettledWait(), 1000u);
    ASSERT_EQ(AdvanceAndSettle(300), 700u);
    auto ended = std::async(std::launch::async, [engine] { engine->VEShareEnd(); });
    const bool endedAtOnce = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    clock.Advance(1000);  // lets a thread that was not woken go, so the test can end
    ended.wait();
    EXPECT_TRUE(endedAtOnce);
    EXPECT_EQ(source().captureCalls, 0);
    EXPECT_EQ(log.Count("CVideoShare::Share Thread Terminated!"), 1);
    EXPECT_EQ(source().Calls().back(), "EndRecord()");
}

// --- Periodic refresh -----------------------------------------------------------

// Each capture delivers a frame; what the sink got is read back as one letter
// per capture: K a key frame with the screen description right in front, k a
// key frame without it, d a delta frame.
class ShareRefreshTest : public SharePacingTest {
protected:
    void SetUp() override {
        SharePacingTest::SetUp();
        onCapture = [this](int) { source().DeliverFrame(kPicture); };
    }
    std::string Frames() {
        std::string out;
        bool infoBefore = false;
        for (const auto& m : sink.Messages()) {
            if (m.info) {
                infoBefore = true;
                continue;
            }
            out += m.channelType == vantrel::protocol::kChannelKeyFrame ? (infoBefore ? 'K' : 'k')
                                                                        : 'd';
            infoBefore = false;
        }
        return out;
    }
    // Captures `count` frames at 10 a second.
    void Capture(int count) {
        for (int i = 0; i < count; ++i) ASSERT_EQ(AdvanceAndSettle(100), 100u);
    }
};

// A key frame at least every interval, counted from the last key frame of any
// cause; the setting is read at Begin; 0 leaves key frames to the requests.
TEST_F(ShareRefreshTest, KeyFramesComeAtLeastEveryIntervalFromTheLastOne) {
    const struct {
        std::uint32_t intervalMs;
        int requestAfter;  // captures before a key-frame request; -1: none
        const char* frames;
    } cases[] = {
        {0, -1, "Kdddddddddddddddddddddddd"},
        {1000, -1, "KdddddddddKdddddddddKdddd"},
        // 950 ms: the capture after the tenth would be too late.
        {950, -1, "KddddddddKddddddddKdddddd"},
        // A request's key frame restarts the interval.
        {1000, 4, "KdddKdddddddddKdddddddddK"},
        // Shorter than a capture interval: every frame.
        {50, -1, "KKKKKKKKKKKKKKKKKKKKKKKKK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "interval " << c.intervalMs << " request after " << c.requestAfter);
        settings.keyFrameIntervalMs = c.intervalMs;
        IVideoEngineShare* engine = Engine();
        ASSERT_TRUE(Share(engine, 0, 37, 10));
        source().DeliverScreenInfo(64, 48, 24, 0);
        ASSERT_EQ(clock.SettledWait(), 100u);
        if (c.requestAfter >= 0) {
            Capture(c.requestAfter);
            engine->VEShareRequestIFrame();
        }
        Capture(25 - std::max(c.requestAfter, 0));
        engine->VEShareEnd();
        EXPECT_EQ(Frames(), c.frames);
        Release();
        sink.Clear();
        codec().Reset();
        source().Reset();
        RecordCaptures();
        clock.Advance(10'000);
    }
    // The running share keeps the interval it began with.
    settings.keyFrameIntervalMs = 1000;
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 10));
    source().DeliverScreenInfo(64, 48, 24, 0);
    ASSERT_EQ(clock.SettledWait(), 100u);
    settings.keyFrameIntervalMs = 0;
    Capture(12);
    engine->VEShareEnd();
    EXPECT_EQ(Frames(), "KdddddddddKd");
}

// --- A still screen -------------------------------------------------------------

// The source promises that nothing changes (until a time, or for good) and
// the encoder has nothing to code for an unchanged picture: the share thread
// waits instead of capturing, and captures again only at its own deadlines
// (the periodic key frame), at a request, or once the promise ends.
class ShareStillScreenTest : public ShareRefreshTest {
protected:
    void SetUp() override {
        ShareRefreshTest::SetUp();
        settings.keyFrameIntervalMs = 1000;
        codec().mayCodeUnchanged = false;
        source().quiet = true;
    }
    // Shares at 10 frames a second and takes the first capture (the key frame).
    IVideoEngineShare* ShareAndTakeTheKeyFrame() {
        IVideoEngineShare* engine = Engine();
        EXPECT_TRUE(Share(engine, 0, 37, 10));
        source().DeliverScreenInfo(64, 48, 24, 0);
        EXPECT_EQ(clock.SettledWait(), 100u);
        EXPECT_EQ(AdvanceAndSettle(100), 100u);
        EXPECT_EQ(source().captureCalls, 1);
        return engine;
    }
};

TEST_F(ShareStillScreenTest, CapturesComeOnlyAtTheDeadlines) {
    const std::uint32_t start = clock.NowMs();
    IVideoEngineShare* engine = ShareAndTakeTheKeyFrame();
    // Due at start + 200: the source promises, so the thread waits until the
    // capture before which the last key frame (at start + 100) turns 1000 ms old.
    EXPECT_EQ(AdvanceAndSettle(100), 801u);
    EXPECT_EQ(source().captureCalls, 1);
    EXPECT_EQ(source().quietCalls, 1);
    EXPECT_EQ(AdvanceAndSettle(800), 1u);
    EXPECT_EQ(source().captureCalls, 1);
    EXPECT_EQ(AdvanceAndSettle(1), 100u);
    EXPECT_EQ(source().captureCalls, 2);  // the periodic key frame
    // A promise for 250 ms at a time (an X11 pointer check): the thread asks
    // again at each end, and captures nothing.
    source().quietMaxWaitMs = 250;
    EXPECT_EQ(AdvanceAndSettle(100), 250u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(AdvanceAndSettle(250), 250u);
    EXPECT_EQ(source().captureCalls, 2);
    EXPECT_EQ(source().quietCalls, 4);
    // The promise ends (something changed): captured when the wait ends.
    source().quiet = false;
    EXPECT_EQ(AdvanceAndSettle(250), 100u);
    EXPECT_EQ(source().captureCalls, 3);
    engine->VEShareEnd();
    EXPECT_EQ(Frames(), "KKd");
    EXPECT_EQ(CaptureTicks(),
              (std::vector<std::uint32_t>{start + 100, start + 1001, start + 1851}));
}

// With something left for an unchanged picture (refinement, a recovery's
// tail) the screen is captured at the frame rate as without a promise; and
// the source is not asked.
TEST_F(ShareStillScreenTest, AnEncoderWithWorkLeftKeepsTheFrameRate) {
    codec().mayCodeUnchanged = true;
    IVideoEngineShare* engine = ShareAndTakeTheKeyFrame();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(AdvanceAndSettle(100), 100u);
    EXPECT_EQ(source().captureCalls, 6);
    EXPECT_EQ(source().quietCalls, 0);
    EXPECT_GE(codec().mayCodeUnchangedCalls, 5);
    // Done: the thread rests at the next due capture.
    codec().mayCodeUnchanged = false;
    EXPECT_EQ(AdvanceAndSettle(100), 301u);
    EXPECT_EQ(source().captureCalls, 6);
    engine->VEShareEnd();
}

// A key-frame request and a recovery wake a resting thread: the frame is
// coded with no time passing. The end of the share ends a wait without limit.
TEST_F(ShareStillScreenTest, RequestsAndTheEndWakeARestingThread) {
    settings.keyFrameIntervalMs = 0;
    settings.loadLimit = false;
    IVideoEngineShare* engine = ShareAndTakeTheKeyFrame();
    EXPECT_EQ(AdvanceAndSettle(100), vantrel::platform::kWaitInfinite);
    engine->VEShareRequestIFrame();
    EXPECT_EQ(clock.SettledWait(), 100u);
    EXPECT_EQ(source().captureCalls, 2);
    EXPECT_EQ(AdvanceAndSettle(100), vantrel::platform::kWaitInfinite);
    EXPECT_TRUE(Impl(engine)->RequestRecovery(VideoFrameName{}));
    EXPECT_EQ(clock.SettledWait(), 100u);
    EXPECT_EQ(source().captureCalls, 3);
    EXPECT_EQ(AdvanceAndSettle(100), vantrel::platform::kWaitInfinite);
    auto ended = std::async(std::launch::async, [engine] { engine->VEShareEnd(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ended.wait();
    EXPECT_EQ(source().captureCalls, 3);
    EXPECT_EQ(Frames(), "KKk");
}

// With the load rule, two seconds of rest pause the load monitor (nothing is
// sent meanwhile); the next capture resumes it. A screen that changes more
// often keeps it running.
TEST_F(ShareStillScreenTest, ALongRestPausesTheLoadMonitorUntilTheNextCapture) {
    settings.keyFrameIntervalMs = 0;
    IVideoEngineShare* engine = ShareAndTakeTheKeyFrame();
    CCpuUsageMonitor& monitor = Impl(engine)->GetCpuMonitor();
    EXPECT_EQ(AdvanceAndSettle(100), 2000u);
    EXPECT_TRUE(monitor.IsTimerRunning());
    // Something changed when that wait ends: captured, and the next rest
    // counts anew.
    source().quiet = false;
    EXPECT_EQ(AdvanceAndSettle(2000), 100u);
    EXPECT_EQ(source().captureCalls, 2);
    source().quiet = true;
    EXPECT_EQ(AdvanceAndSettle(100), 2000u);
    EXPECT_TRUE(monitor.IsTimerRunning());
    EXPECT_EQ(AdvanceAndSettle(2000), vantrel::platform::kWaitInfinite);
    EXPECT_TRUE(monitor.IsPaused());
    EXPECT_FALSE(timers.Running());
    engine->VEShareRequestIFrame();
    EXPECT_EQ(clock.SettledWait(), 100u);
    EXPECT_EQ(source().captureCalls, 3);
    EXPECT_FALSE(monitor.IsPaused());
    EXPECT_TRUE(timers.Running());
    engine->VEShareEnd();
    EXPECT_TRUE(monitor.IsTimerRunning());  // idle, as before the share
}

TEST(ShareSettingsTest, TheKeyFrameIntervalIsOffUntilTheHostSetsIt) {
    EXPECT_EQ(vantrel::share::GetKeyFrameInterval(), 0u);
    vantrel::share::SetKeyFrameInterval(2000);
    EXPECT_EQ(vantrel::share::GetKeyFrameInterval(), 2000u);
    vantrel::share::SetKeyFrameInterval(0);
    EXPECT_EQ(vantrel::share::GetKeyFrameInterval(), 0u);
}

// No ceiling until the host sets one; a ceiling too low to carry a frame
// counts as the lowest there is; 0 takes it away. The receivers' is its own.
TEST(ShareSettingsTest, TheBitrateCeilingIsOffUntilTheHostSetsIt) {
    EXPECT_EQ(vantrel::share::GetMaxBitrate(), 0u);
    EXPECT_EQ(vantrel::share::GetReceiverBitrate(), 0u);
    for (const auto& [set, got] : {std::pair<std::uint32_t, std::uint32_t>{500, 500},
                                   {1, vantrel::share::kMinMaxBitrateKbps},
                                   {1000000, 1000000},
                                   {0, 0}}) {
        vantrel::share::SetMaxBitrate(set);
        EXPECT_EQ(vantrel::share::GetMaxBitrate(), got) << set;
    }
    vantrel::share::SetReceiverBitrate(250000);
    EXPECT_EQ(vantrel::share::GetReceiverBitrate(), 250000u);
    EXPECT_EQ(vantrel::share::GetMaxBitrate(), 0u);
    vantrel::share::SetReceiverBitrate(0);
}

// --- Processor load -----------------------------------------------------------

TEST_F(VideoShareTest, BusyAndIdleAveragesChangeTheRateOnceEach) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    load.Push({0, 90, 90, 90, 90});
    for (int i = 0; i < 5; ++i) timers.Tick();
    EXPECT_EQ(Impl(engine)->GetCpuMonitor().AverageLoad(), 72u);
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 3u);
    EXPECT_EQ(log.Count("CVideoShare::Cpu is"), 0);

    load.Push({90, 90, 90});
    for (int i = 0; i < 3; ++i) timers.Tick();
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 1u);
    EXPECT_EQ(log.Count("CVideoShare::Cpu is Busy, we change FrameRate to 1"), 1);

    // Averages 72, 54, 36 leave the rate alone; 18 restores it, once.
    load.Push({0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 6; ++i) timers.Tick();
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 3u);
    EXPECT_EQ(log.Count("CVideoShare::Cpu is not Busy, we change FrameRate to 3"), 1);
    EXPECT_EQ(log.Count("CVideoShare::Cpu is"), 2);

    // A busy processor slows the encoder set-up too.
    load.Push({100, 100, 100, 100, 100});
    for (int i = 0; i < 5; ++i) timers.Tick();
    source().DeliverScreenInfo(64, 64, 24, 0);
    EXPECT_EQ(codec().InitCalls().back().frameRate, 1);
}

TEST_F(VideoShareTest, LoadReportsWhileIdleAndWithARequestedRateOfOne) {
    IVideoEngineShare* engine = Engine();
    // While idle the monitor still runs and may lower the rate ...
    Impl(engine)->OnCpuUsage(80);
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 1u);
    // ... which the next Begin overwrites.
    ASSERT_TRUE(Share(engine, 0, 37, 1));
    log.Clear();
    for (const std::uint32_t report : {90u, 0u, 100u, 19u, 80u}) Impl(engine)->OnCpuUsage(report);
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 1u);
    EXPECT_TRUE(log.Texts().empty());
}

// The host's load rule is read when the engine is made and at every Begin
// that gets past its refusals; a running share keeps what it began with.
TEST_F(VideoShareTest, TheLoadRuleIsTheHostsSettingAtTheLastBegin) {
    const auto busyThenIdle = [&] {
        load.Push({90, 90, 90, 90, 90});
        for (int i = 0; i < 5; ++i) timers.Tick();
        const std::uint32_t busy = Impl(Engine())->GetFrameRate();
        load.Push({0, 0, 0, 0, 0});
        for (int i = 0; i < 5; ++i) timers.Tick();
        return std::make_pair(busy, Impl(Engine())->GetFrameRate());
    };
    settings.loadLimit = false;
    IVideoEngineShare* engine = Engine();
    // Made with the rule off: no report changes the rate, also while idle.
    EXPECT_EQ(busyThenIdle(), std::make_pair(3u, 3u));
    Impl(engine)->OnCpuUsage(100);
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 3u);

    settings.loadLimit = true;  // not read until the next Begin
    EXPECT_EQ(busyThenIdle(), std::make_pair(3u, 3u));
    // A refused Begin reads nothing.
    EXPECT_EQ(engine->VEShareBegin(0, nullptr, 37, 5), 10001);
    EXPECT_EQ(busyThenIdle(), std::make_pair(3u, 3u));
    ASSERT_TRUE(Share(engine, 0, 37, 5));
    settings.loadLimit = false;  // the running share keeps the rule
    EXPECT_EQ(busyThenIdle(), std::make_pair(1u, 5u));
    engine->VEShareEnd();

    ASSERT_TRUE(Share(engine, 0, 37, 5));
    EXPECT_EQ(busyThenIdle(), std::make_pair(5u, 5u));
    source().DeliverScreenInfo(64, 64, 24, 0);
    EXPECT_EQ(codec().InitCalls().back().frameRate, 5);
    engine->VEShareEnd();
    EXPECT_EQ(log.Count("CVideoShare::Cpu is Busy"), 1);
    EXPECT_EQ(log.Count("CVideoShare::Cpu is not Busy"), 1);
}

TEST_F(VideoShareTest, AShareWithoutTheLoadRuleStopsTheMonitorUntilItEnds) {
    IVideoEngineShare* engine = Engine();
    EXPECT_TRUE(timers.Running());  // idle, the monitor runs
    settings.loadLimit = false;
    ASSERT_TRUE(Share(engine, 0, 37, 5));
    EXPECT_FALSE(timers.Running());
    EXPECT_EQ(timers.kills, 1);
    engine->VEShareEnd();
    EXPECT_TRUE(timers.Running());
    EXPECT_EQ(timers.starts, 2);
    // With the rule on it runs through the share, and a busy machine slows it.
    settings.loadLimit = true;
    ASSERT_TRUE(Share(engine, 0, 37, 5));
    EXPECT_TRUE(timers.Running());
    load.Push({0, 90, 90, 90, 90, 90});  // the first reading gives 0
    for (int i = 0; i < 6; ++i) timers.Tick();
    EXPECT_EQ(Impl(engine)->GetFrameRate(), 1u);
    engine->VEShareEnd();
    EXPECT_EQ(timers.starts, 2);
}

TEST(ShareSettingsTest, TheLoadRuleIsOnUntilTheHostTurnsItOff) {
    EXPECT_TRUE(vantrel::share::GetLoadLimit());
    vantrel::share::SetLoadLimit(false);
    EXPECT_FALSE(vantrel::share::GetLoadLimit());
    vantrel::share::SetLoadLimit(true);
    EXPECT_TRUE(vantrel::share::GetLoadLimit());
}

TEST(ShareSettingsTest, RefinementIsOnUntilTheHostTurnsItOffAndItsSettleTimeIsClamped) {
    EXPECT_TRUE(vantrel::share::GetRefinement());
    EXPECT_EQ(vantrel::share::GetRefinementSettleMs(), vantrel::share::kDefaultRefinementSettleMs);
    vantrel::share::SetRefinement(false);
    EXPECT_FALSE(vantrel::share::GetRefinement());
    for (const auto& [set, got] : {std::pair{250, 250}, {-5, 0}, {100000, 60000}, {0, 0}}) {
        vantrel::share::SetRefinementSettleMs(set);
        EXPECT_EQ(vantrel::share::GetRefinementSettleMs(), got) << set;
    }
    vantrel::share::SetRefinement(true);
    vantrel::share::SetRefinementSettleMs(vantrel::share::kDefaultRefinementSettleMs);
}

// --- Share mode 1 -----------------------------------------------------------------

TEST_F(VideoShareTest, OtherModesAnswerOneForEverything) {
    IVideoEngineShare* engine = Engine();
    for (const int mode : {0, 2, 3, 7}) {
        ASSERT_TRUE(Share(engine, mode, 37, 3));
        source().ClearCalls();
        for (const std::uintptr_t window :
             {std::uintptr_t{0}, std::uintptr_t{100}, std::uintptr_t{300}}) {
            EXPECT_EQ(engine->VEShareIsWindowShared(window), 1) << mode;
            EXPECT_EQ(engine->VEShareIsInShare(static_cast<std::uint32_t>(window)), 1) << mode;
        }
        EXPECT_TRUE(source().Calls().empty());  // the source is not asked
        engine->VEShareEnd();
    }
}

TEST_F(VideoShareTest, Mode1FiltersWindowsByTheirOwningProcess) {
    IVideoEngineShare* engine = Engine();
    engine->VEShareAddProcess(6);
    ASSERT_TRUE(Share(engine, 1, 37, 3));
    source().ClearCalls();
    // Begin emptied the list: nothing is shared, not even process 6.
    for (const std::uintptr_t window : {100, 200, 300})
        EXPECT_EQ(engine->VEShareIsWindowShared(window), 0);

    engine->VEShareAddProcess(5);
    engine->VEShareAddProcess(5);  // kept twice; same answers
    engine->VEShareSetValue(77);
    EXPECT_EQ(source().Calls(), (Texts{"AddProcess(5)", "AddProcess(5)", "SetShareValue(77)"}));
    EXPECT_EQ(engine->VEShareIsWindowShared(100), 1);
    EXPECT_EQ(engine->VEShareIsWindowShared(200), 0);
    EXPECT_EQ(engine->VEShareIsWindowShared(300), 0);  // owner unknown

    // A window whose owner cannot be found counts as process 0xFFFFFFFF.
    engine->VEShareAddProcess(0xFFFFFFFFu);
    EXPECT_EQ(engine->VEShareIsWindowShared(300), 1);
    EXPECT_EQ(engine->VEShareIsWindowShared(200), 0);

    source().isInShareResult = 7;
    source().ClearCalls();
    EXPECT_EQ(engine->VEShareIsInShare(4242), 7);  // passed through unchanged
    EXPECT_EQ(source().Calls(), Texts{"IsInShare(4242)"});
}

// --- Screen info and key frames -------------------------------------------------

TEST_F(VideoShareTest, ScreenInfoSetsUpTheEncoderAndSendsTheMessage) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    log.Clear();
    for (int round = 1; round <= 2; ++round) {
        source().DeliverScreenInfo(1024, 768, 24, 4000000000u);
        const auto inits = codec().InitCalls();
        ASSERT_EQ(inits.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(inits.back(), (FaldenoInitCall{1, 24, 37, 3, 1024, 768}));
        const auto messages = sink.Messages();
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(round));
        EXPECT_TRUE(messages.back().info);
        EXPECT_EQ(messages.back().channelType, 2);
        EXPECT_EQ(messages.back().bytes, ScreenInfoBytes(24, 1024, 768, 37));
    }
    EXPECT_EQ(log.Count("CVideoShare::Screen Info: 1024 768 24 4000000000"), 2);

    // A null description changes nothing.
    Impl(engine)->OnScreenInfo(nullptr, 1);
    EXPECT_EQ(codec().InitCalls().size(), 2u);
    EXPECT_EQ(log.Texts().size(), 2u);
}

TEST_F(VideoShareTest, FailedEncoderSetUpSendsNothingButKeepsTheNewDescription) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 40, 3));
    source().DeliverScreenInfo(640, 480, 32, 1);
    codec().initResult = -1;
    log.Clear();
    sink.Clear();
    source().DeliverScreenInfo(1280, 720, 24, 2);
    EXPECT_EQ(log.Texts(), (Texts{"CVideoShare::Screen Info: 1280 720 24 2",
                                  "CVideoShare::Encode Init failed !"}));
    EXPECT_TRUE(sink.Messages().empty());

    engine->VEShareRequestIFrame();
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].bytes, ScreenInfoBytes(24, 1280, 720, 40));
    EXPECT_EQ(codec().InitCalls().size(), 2u);  // a request makes no Init
    EXPECT_EQ(codec().forceIFrameCalls, 1);
}

TEST_F(VideoShareTest, KeyFrameRequestInEveryState) {
    IVideoEngineShare* engine = Engine();
    // Before any Begin: no sink, so only the key frame.
    log.Clear();
    engine->VEShareRequestIFrame();
    EXPECT_EQ(log.Texts(), Texts{"CVideoShare::Request I Frame."});
    EXPECT_EQ(codec().forceIFrameCalls, 1);
    EXPECT_TRUE(sink.Messages().empty());

    // Sharing, before any description: zero sizes.
    ASSERT_TRUE(Share(engine, 0, 33, 3));
    engine->VEShareRequestIFrame();
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].channelType, 2);
    EXPECT_EQ(sink.Messages()[0].bytes, ScreenInfoBytes(0, 0, 0, 33));
    EXPECT_EQ(codec().forceIFrameCalls, 2);

    // After End the last sink still hears it.
    source().DeliverScreenInfo(800, 600, 32, 0);
    engine->VEShareEnd();
    sink.Clear();
    engine->VEShareRequestIFrame();
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].bytes, ScreenInfoBytes(32, 800, 600, 33));
    EXPECT_EQ(codec().forceIFrameCalls, 3);

    // The next frame is a key frame.
    ASSERT_TRUE(Share(engine, 0, 33, 3));
    sink.Clear();
    source().DeliverFrame(kPicture);
    EXPECT_EQ(sink.Messages().at(0).channelType, 13);
}

TEST_F(VideoShareTest, KeyFrameRequestWithoutACodecOnlyLogs) {
    noCodec = true;
    IVideoEngineShare* engine = Engine();
    log.Clear();
    engine->VEShareRequestIFrame();
    EXPECT_EQ(log.Texts(),
              (Texts{"CVideoShare::Request I Frame.", "CVideoShare::m_pFaldeno = NULL"}));
    EXPECT_EQ(codec().forceIFrameCalls, 0);
    // No codec: pictures are not encoded either.
    const RecorderFrame frame{kPicture, 0, 0, 0};
    Impl(engine)->OnFrame(&frame);
    EXPECT_EQ(codec().encodeCalls, 0);
}

// --- Encoding and fragments ---------------------------------------------------------

TEST_F(VideoShareTest, FramesAreCutIntoNumberedFragmentsOfAtMost4096Bytes) {
    const struct {
        int length;
        int key;
        std::vector<std::uint32_t> payloads;
    } cases[] = {
        {1, 0, {1}},
        {4096, 1, {4096}},
        {4097, 0, {4096, 1}},
        {8192, 0, {4096, 4096}},
        {9000, 1, {4096, 4096, 808}},
        {1044480, 0, std::vector<std::uint32_t>(255, 4096)},
    };
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    std::uint32_t frameNumber = 0;
    for (const auto& c : cases) {
        sink.Clear();
        ScriptEncode(c.length, c.key, c.length);
        source().DeliverFrame(kPicture);
        const auto messages = sink.Messages();
        ASSERT_EQ(messages.size(), c.payloads.size()) << c.length;
        Bytes joined;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Bytes& m = messages[i].bytes;
            SCOPED_TRACE(testing::Message() << c.length << " bytes, fragment " << i);
            EXPECT_FALSE(messages[i].info);
            EXPECT_EQ(messages[i].channelType, c.key ? 13 : 14);
            ASSERT_EQ(m.size(), 14 + c.payloads[i]);
            EXPECT_EQ(GetU32(m, 0), 113u);
            EXPECT_EQ(GetU32(m, 4), frameNumber);
            EXPECT_EQ(m[8], c.payloads.size());
            EXPECT_EQ(m[9], i);
            EXPECT_EQ(GetU32(m, 10), c.payloads[i]);
            joined.insert(joined.end(), m.begin() + 14, m.end());
        }
        EXPECT_EQ(joined, encoded) << c.length;
        ++frameNumber;
    }
}

TEST_F(VideoShareTest, FirstFragmentHeaderBytes) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    ScriptEncode(1, 0);
    for (int i = 0; i < 7; ++i) source().DeliverFrame(kPicture);
    sink.Clear();
    ScriptEncode(9000, 1);
    source().DeliverFrame(kPicture);
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 3u);
    const Bytes header(messages[0].bytes.begin(), messages[0].bytes.begin() + 14);
    EXPECT_EQ(header, (Bytes{0x71, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0x10, 0, 0}));
    EXPECT_EQ(messages[2].bytes.size(), 822u);
}

TEST_F(VideoShareTest, DroppedEncodingsDoNotUseUpAFrameNumber) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    source().DeliverFrame(kPicture);  // frame 0
    log.Clear();
    sink.Clear();
    // A failure, an empty result and a frame too long for 255 fragments.
    codec().encodeResult = 5;
    source().DeliverFrame(kPicture);
    codec().encodeResult = 0;
    ScriptEncode(0, 0);
    source().DeliverFrame(kPicture);
    ScriptEncode(1044481, 0);
    source().DeliverFrame(kPicture);
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_EQ(log.Texts(), Texts{"CVideoShare::Frame too long, dropped! DataLen = 1044481"});
    EXPECT_EQ(codec().forceIFrameCalls, 1);  // the viewers resynchronise on the next key frame

    ScriptEncode(10, 1);
    source().DeliverFrame(kPicture);
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(GetU32(sink.Messages()[0].bytes, 4), 1u);
    EXPECT_EQ(codec().encodeCalls, 5);
}

TEST_F(VideoShareTest, TheSourcesChangedRectanglesReachTheCodec) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    const RecorderRect rects[] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    source().DeliverFrame(kPicture);            // not known
    source().DeliverFrame(kPicture, rects, 2);  // two rectangles
    source().DeliverFrame(kPicture, rects, 0);  // nothing changed
    const auto changed = codec().ChangedRects();
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_FALSE(changed[0].has_value());
    ASSERT_TRUE(changed[1].has_value());
    ASSERT_EQ(changed[1]->size(), 2u);
    EXPECT_EQ((*changed[1])[1].y, 6);
    EXPECT_EQ((*changed[1])[1].height, 8);
    ASSERT_TRUE(changed[2].has_value());
    EXPECT_TRUE(changed[2]->empty());
    EXPECT_EQ(codec().encodeChangedCalls, 3);
}

TEST_F(VideoShareTest, KeyFramesAndEveryTenthFrameAreLogged) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    log.Clear();
    for (int frame = 0; frame <= 20; ++frame) {
        ScriptEncode(100 + frame, frame == 0 || frame == 5 ? 1 : 0);
        source().DeliverFrame(kPicture);
    }
    EXPECT_EQ(log.Texts(), (Texts{"CVideoShare::Frame DataLen = 100 KeyFrame =1 FrameNum = 0",
                                  "CVideoShare::Frame DataLen = 105 KeyFrame =1 FrameNum = 5",
                                  "CVideoShare::Frame DataLen = 110 KeyFrame =0 FrameNum = 10",
                                  "CVideoShare::Frame DataLen = 120 KeyFrame =0 FrameNum = 20"}));
}

TEST_F(VideoShareTest, NullFramesAreIgnored) {
    IVideoEngineShare* engine = Engine();
    ASSERT_TRUE(Share(engine, 0, 37, 3));
    log.Clear();
    const RecorderFrame noPicture{nullptr, 0, 0, 0};
    Impl(engine)->OnFrame(&noPicture);
    Impl(engine)->OnFrame(nullptr);
    Impl(engine)->OnSourceEvent(1, 2);
    EXPECT_EQ(codec().encodeCalls, 0);
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_TRUE(log.Texts().empty());
}

// --- Threads ----------------------------------------------------------------------

TEST_F(VideoShareTest, StartAndStopUnderCaptureWithKeyFrameRequestsFromTheCaller) {
    IVideoEngineShare* engine = Engine();
    // Every capture delivers a picture on the share thread, with a new format
    // now and then, as the real source does.
    source().captureHook = [](FakeVideoSource& fake) {
        const int n = fake.captureCalls;
        if (n % 25 == 1)
            fake.DeliverScreenInfo(static_cast<std::uint16_t>(64 + n % 2 * 32), 48, 24, 0);
        fake.DeliverFrame(kPicture);
    };
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(Share(engine, 0, 37, 1000));
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(source().WaitForCaptures(source().captureCalls + 1));
            engine->VEShareRequestIFrame();
            // A busy report and an idle one while the share thread reads the rate.
            Impl(engine)->OnCpuUsage(90);
            Impl(engine)->OnCpuUsage(0);
        }
        engine->VEShareEnd();
    }
    // Every screen-info message carries one whole description.
    for (const auto& m : sink.Messages()) {
        if (!m.info) continue;
        const std::uint32_t width = GetU32(m.bytes, 12);
        EXPECT_TRUE(width == 0 || width == 64 || width == 96) << width;
        EXPECT_EQ(GetU32(m.bytes, 16), width == 0 ? 0u : 48u);
    }
    EXPECT_EQ(log.Count("CVideoShare::Share Thread Terminated!"), 5);
}

// A key-frame request may come from any thread, also while the caller's
// thread is inside VEShareBegin or VEShareEnd.
TEST_F(VideoShareTest, KeyFrameRequestsFromAnotherThreadWhileSharesStartAndStop) {
    IVideoEngineShare* engine = Engine();
    source().captureHook = [](FakeVideoSource& fake) {
        if (fake.captureCalls % 10 == 1) fake.DeliverScreenInfo(64, 48, 24, 0);
        fake.DeliverFrame(kPicture);
    };
    std::atomic<bool> done{false};
    std::atomic<int> requests{0};
    std::thread requester([&] {
        while (!done) {
            engine->VEShareRequestIFrame();
            ++requests;
            std::this_thread::yield();
        }
    });
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(engine->VEShareBegin(0, &sink, 30 + round % 5, 1000), 0);
        if (round % 4 == 0) {
            ASSERT_TRUE(source().WaitForCaptures(source().captureCalls + 1));
        }
        engine->VEShareEnd();
    }
    done = true;
    requester.join();
    EXPECT_GT(requests.load(), 0);
    for (const auto& m : sink.Messages()) {
        if (!m.info) continue;
        const std::uint32_t width = GetU32(m.bytes, 12);
        EXPECT_TRUE(width == 0 || width == 64) << width;
    }
    EXPECT_EQ(log.Count("CVideoShare::Share Thread Terminated!"), kRounds);
}

}  // namespace
