#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "codec/faldeno_internal.h"
#include "library/library.h"
#include "protocol/video_messages.h"
#include "share/share_settings.h"
#include "share/video_share_internal.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_video_source.h"
#include "testsupport/synthetic_pictures.h"

// The bitrate ceiling with the real codec: the engine on a fake clock, its
// capture source a fake that hands it a desktop session of small changes, a
// scroll burst of the main window's text and small changes again, with the
// changed rows as a capture source reports them.
namespace {

using Bytes = std::vector<unsigned char>;
using vantrel::testing::FakeVideoSource;
using vantrel::testing::MakeScene;
using vantrel::testing::Scene;

constexpr int kW = 1280, kH = 720, kBits = 32;
constexpr std::uint32_t kFps = 10, kIntervalMs = 1000 / kFps;
constexpr int kQuality = 30;
constexpr std::uint32_t kStartMs = 7'000'000;
// The session's phases, in milliseconds from the start.
constexpr std::uint32_t kScrollFromMs = 2000, kScrollToMs = 5000, kEndMs = 7000;

// The data sink: the bytes of every message at the engine clock's time.
class TimedSink final : public IVideoShareDataSink {
public:
    explicit TimedSink(vantrel::platform::Clock& clock) : m_Clock(clock) {}
    int OnShareInfo(int, std::uint32_t length, const char*) override { return Add(length, false); }
    int OnShareData(int, std::uint32_t length, const char* data) override {
        vantrel::protocol::FragmentHeader header;
        std::uint32_t offset = 0;
        const bool last = vantrel::protocol::ParseFragmentHeader(data, length, header, offset) &&
                          header.index + 1 >= header.count;
        return Add(length, last);
    }
    // The most bytes within any 1 s window, and the frames completed in
    // [fromMs, toMs) of the clock.
    std::uint64_t WorstSecond() const {
        std::lock_guard lock(m_cs);
        std::uint64_t worst = 0, sum = 0;
        std::size_t first = 0;
        for (std::size_t i = 0; i < m_Sent.size(); ++i) {
            sum += m_Sent[i].second;
            while (m_Sent[i].first - m_Sent[first].first >= 1000) sum -= m_Sent[first++].second;
            worst = std::max(worst, sum);
        }
        return worst;
    }
    int FramesBetween(std::uint32_t fromMs, std::uint32_t toMs) const {
        std::lock_guard lock(m_cs);
        return static_cast<int>(std::count_if(
            m_Frames.begin(), m_Frames.end(),
            [&](std::uint32_t t) { return t - kStartMs >= fromMs && t - kStartMs < toMs; }));
    }

private:
    int Add(std::uint32_t length, bool frameDone) {
        std::lock_guard lock(m_cs);
        const std::uint32_t now = m_Clock.NowMs();
        m_Sent.emplace_back(now, length);
        if (frameDone) m_Frames.push_back(now);
        return 0;
    }
    vantrel::platform::Clock& m_Clock;
    mutable std::mutex m_cs;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_Sent;  // Guarded by m_cs.
    std::vector<std::uint32_t> m_Frames;                          // Guarded by m_cs.
};

// The rows that differ from the last picture, as one full-width rectangle.
struct ChangedRows {
    Bytes last;
    RecorderRect rect{};
    std::uint32_t Update(const Bytes& picture) {
        const std::size_t stride = static_cast<std::size_t>(kW) * kBits / 8;
        int top = kH, bottom = -1;
        for (int y = 0; y < kH; ++y) {
            if (!last.empty() && std::memcmp(&last[y * stride], &picture[y * stride], stride) == 0)
                continue;
            top = std::min(top, y);
            bottom = y;
        }
        last = picture;
        if (bottom < 0) return 0;
        rect = {0, top, kW, bottom - top + 1};
        return 1;
    }
};

struct SessionResult {
    std::uint64_t worstSecond = 0;
    int scrollFrames = 0, framesAfter = 0;
    int capturesHeld = 0;
};

SessionResult RunSession(std::uint32_t maxKbps, int threads) {
    vantrel::share::SetMaxBitrate(maxKbps);
    vantrel::testing::FakeClock clock{kStartMs};
    FakeVideoSource source;
    TimedSink sink(clock);
    ChangedRows rows;
    Bytes picture;
    int scrollLine = 0, tick = 0;
    source.captureHook = [&](FakeVideoSource& fake) {
        const std::uint32_t at = clock.NowMs() - kStartMs;
        const bool scrolling = at >= kScrollFromMs && at < kScrollToMs;
        // The scroll moves the text by a line each capture; otherwise a clock
        // ticks and the pointer moves.
        if (scrolling)
            MakeScene(Scene::kScrollingText, ++scrollLine, kBits, kW, kH, picture);
        else
            MakeScene(Scene::kSmallChange, ++tick, kBits, kW, kH, picture);
        const std::uint32_t count = rows.Update(picture);
        fake.DeliverFrame(picture.data(), &rows.rect, count);
    };
    SessionResult result;
    {
        ShareCollaborators parts = LibraryShareCollaborators();
        // The library's encoder but for its threads, which decide the slices
        // and so the sizes.
        vantrel::FaldenoEncoderOptions options;
        options.changeCheck = vantrel::FaldenoChangeCheck::kTrust;
        options.threads = threads;
        options.refinement.enabled = true;
        parts.pEncoder = std::make_unique<vantrel::CFaldenoEncoder>(std::move(options));
        parts.destroyVideoSource();
        parts.pVideoSource = &source;
        parts.destroyVideoSource = source.Destroyer();
        parts.pClock = &clock;
        CVideoShare engine(std::move(parts));
        EXPECT_EQ(engine.VEShareBegin(0, &sink, kQuality, kFps), 0);
        source.DeliverScreenInfo(kW, kH, kBits, 0);
        for (std::uint32_t t = 0; t < kEndMs; t += kIntervalMs) {
            clock.Advance(kIntervalMs);
            EXPECT_TRUE(clock.SettledWait(std::chrono::seconds(120)).has_value());
        }
        result.capturesHeld = static_cast<int>(engine.GetRateCeiling().CapturesHeld());
        engine.VEShareEnd();
    }
    vantrel::share::SetMaxBitrate(vantrel::share::kDefaultMaxBitrateKbps);
    result.worstSecond = sink.WorstSecond();
    result.scrollFrames = sink.FramesBetween(kScrollFromMs, kScrollToMs);
    result.framesAfter = sink.FramesBetween(kScrollToMs + 1000, kEndMs);
    return result;
}

// Without a ceiling the session's key frame and scroll burst go well over
// 500 kbit/s; with one, every 1 s window stays under 1.2 x 500 kbit/s, the
// scroll keeps coming (fewer frames a second, coarser) and small changes
// come at the full rate again after it.
TEST(ShareCeilingTest, AScrollBurstStaysUnderTheCeiling) {
    constexpr std::uint32_t kKbps = 500;
    constexpr std::uint64_t kBound = kKbps * 1000 / 8 * 12 / 10;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const SessionResult free = RunSession(0, threads);
        EXPECT_GT(free.worstSecond, kBound) << "the session must go over the ceiling without one";
        EXPECT_EQ(free.capturesHeld, 0);
        const SessionResult held = RunSession(kKbps, threads);
        EXPECT_LE(held.worstSecond, kBound);
        EXPECT_GE(held.scrollFrames, 3) << "the scroll still shows";
        EXPECT_GT(held.capturesHeld, 0);
        EXPECT_GE(held.framesAfter, 8) << "small changes at the full rate again";
    }
}

}  // namespace
