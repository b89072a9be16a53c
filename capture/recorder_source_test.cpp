#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "capture/quimbro.h"
#include "capture/recorder_source_internal.h"
#include "contracts/picture_format.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_video_sink.h"

namespace vantrel::quimbro {
namespace {

using testing::RecordingSink;
using testing::SinkEvent;

// What the fake backend does, scripted by the test and shared with the backend
// that each Initialize makes.
struct FakeScript {
    std::mutex mutex;
    std::vector<std::pair<int, int>> sizes{{4, 2}};  // one per grab; the last repeats
    int extraStride = 0;                             // bytes of row padding beyond 4 * width
    bool failGrab = false;
    bool unchanged = false;                         // grabs say they repeat the previous picture
    bool awaiting = false;                          // grabs fail with no picture yet
    std::map<std::uint32_t, std::uint32_t> owners;  // window -> process
    int grabs = 0;
    std::vector<std::uint32_t> sequences;  // as passed to Grab
    // Byte R of pixel (x, y) in grab n; unset: n.
    std::function<std::uint8_t(int n, int x, int y)> red;
};

// Pixel (x, y) of grab n: bytes B = x, G = y, R = n, X = 0x55.
class FakeBackend final : public ICaptureBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeScript> script) : m_pScript(std::move(script)) {}

    bool Grab(std::uint32_t sequence, CapturedImage& image) override {
        std::lock_guard lock(m_pScript->mutex);
        FakeScript& s = *m_pScript;
        if (s.failGrab) return false;
        if (s.awaiting) {
            image.absent = true;
            return false;
        }
        const auto [w, h] = s.sizes[std::min<std::size_t>(s.grabs, s.sizes.size() - 1)];
        const int stride = w * 4 + s.extraStride;
        m_Pixels.assign(static_cast<std::size_t>(stride) * h, 0xEE);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &m_Pixels[static_cast<std::size_t>(y) * stride + 4 * x];
                p[0] = static_cast<std::uint8_t>(x);
                p[1] = static_cast<std::uint8_t>(y);
                p[2] = s.red ? s.red(s.grabs, x, y) : static_cast<std::uint8_t>(s.grabs);
                p[3] = 0x55;
            }
        }
        ++s.grabs;
        s.sequences.push_back(sequence);
        image = {m_Pixels.data(), w, h, stride};
        image.unchanged = s.unchanged;
        return true;
    }

    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override {
        std::lock_guard lock(m_pScript->mutex);
        const auto it = m_pScript->owners.find(window);
        if (it == m_pScript->owners.end()) return std::nullopt;
        return it->second;
    }

private:
    std::shared_ptr<FakeScript> m_pScript;
    std::vector<std::uint8_t> m_Pixels;
};

class RecorderSourceTest : public ::testing::Test {
protected:
    RecorderSourceTest()
        : m_Source([this](std::string& error) -> std::unique_ptr<ICaptureBackend> {
              ++m_nBackendsMade;
              if (m_bFactoryFails) {
                  error = "no screen here";
                  return nullptr;
              }
              return std::make_unique<FakeBackend>(m_pScript);
          }) {}

    void Start(int bits = 24) {
        ASSERT_EQ(m_Source.Initialize(&m_Sink, bits), 0);
        ASSERT_NE(m_Source.BeginRecord(), 0);
    }
    std::vector<SinkEvent::Kind> Kinds() const {
        std::vector<SinkEvent::Kind> kinds;
        for (const SinkEvent& e : m_Sink.Events()) kinds.push_back(e.kind);
        return kinds;
    }

    std::shared_ptr<FakeScript> m_pScript = std::make_shared<FakeScript>();
    bool m_bFactoryFails = false;
    int m_nBackendsMade = 0;
    RecordingSink m_Sink;
    CRecorderVideoSource m_Source;
};

constexpr auto kInfo = SinkEvent::kScreenInfo;
constexpr auto kFrame = SinkEvent::kFrame;

TEST_F(RecorderSourceTest, ScreenInfoComesBeforeTheFirstFrameAndAgainOnlyWhenTheSizeChanges) {
    m_pScript->sizes = {{4, 2}, {4, 2}, {6, 3}, {6, 3}, {4, 2}, {4, 3}, {5, 3}};
    Start();
    for (int i = 0; i < 7; ++i) ASSERT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(Kinds(), (std::vector{kInfo, kFrame, kFrame, kInfo, kFrame, kFrame, kInfo, kFrame,
                                    kInfo, kFrame, kInfo, kFrame}));
    std::vector<std::tuple<int, int, int>> infos;
    for (const SinkEvent& e : m_Sink.Events()) {
        if (e.kind == kInfo) {
            infos.emplace_back(e.info.nWidth, e.info.nHeight, e.info.nBitsPerPixel);
            EXPECT_EQ(e.info.nReserved, 0u);
            EXPECT_EQ(e.info.nReserved2, 0u);
        }
    }
    EXPECT_EQ(infos, (std::vector<std::tuple<int, int, int>>{
                         {4, 2, 24}, {6, 3, 24}, {4, 2, 24}, {4, 3, 24}, {5, 3, 24}}));
}

// The red byte of the first pixel of each delivered frame: the grab it was
// converted from.
std::vector<int> GrabsDelivered(const RecordingSink& sink) {
    std::vector<int> grabs;
    for (const SinkEvent& e : sink.Events())
        if (e.kind == SinkEvent::kFrame) grabs.push_back(e.picture[2]);
    return grabs;
}

// A grab that repeats the previous picture is delivered from the earlier
// 24-bit conversion, but only when there is one of the same size in this
// recording; a new recording or size converts again.
TEST_F(RecorderSourceTest, UnchangedGrabIsDeliveredFromTheEarlierConversion) {
    m_pScript->sizes = {{4, 2}, {4, 2}, {4, 2}, {6, 3}, {6, 3}};
    Start();
    ASSERT_EQ(m_Source.CaptureFrame(), 0);  // grab 0
    m_pScript->unchanged = true;
    ASSERT_EQ(m_Source.CaptureFrame(), 0);  // grab 1: repeats grab 0
    ASSERT_EQ(m_Source.CaptureFrame(), 0);  // grab 2: repeats grab 0
    ASSERT_EQ(m_Source.CaptureFrame(), 0);  // grab 3: another size, so converted
    m_Source.EndRecord();
    ASSERT_NE(m_Source.BeginRecord(), 0);
    ASSERT_EQ(m_Source.CaptureFrame(), 0);  // grab 4: a new recording converts
    EXPECT_EQ(GrabsDelivered(m_Sink), (std::vector{0, 0, 0, 3, 4}));
    // Repeats are reported as unchanged (no rectangles); the others as not known.
    std::vector<bool> nothingChanged;
    for (const SinkEvent& e : m_Sink.Events())
        if (e.kind == kFrame)
            nothingChanged.push_back(e.frame.pChangedRects != nullptr &&
                                     e.frame.nChangedRects == 0);
    EXPECT_EQ(nothingChanged, (std::vector<bool>{false, true, true, false, false}));
    EXPECT_EQ(Kinds(), (std::vector{kInfo, kFrame, kFrame, kFrame, kInfo, kFrame, kInfo, kFrame}));
}

// A backend with no picture yet: nothing delivered, nothing logged, and the
// first picture still comes with its screen info.
TEST_F(RecorderSourceTest, BackendAwaitingItsFirstPictureDeliversNothingSilently) {
    vantrel::testing::LogCapture log;
    m_pScript->awaiting = true;
    Start();
    EXPECT_NE(m_Source.CaptureFrame(), 0);
    EXPECT_NE(m_Source.CaptureFrame(), 0);
    EXPECT_TRUE(m_Sink.Events().empty());
    m_pScript->awaiting = false;
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(Kinds(), (std::vector{kInfo, kFrame}));
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(RecorderSourceTest, EveryRecordingStartsWithScreenInfoAndSequenceZero) {
    Start();
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    m_Source.EndRecord();
    ASSERT_NE(m_Source.BeginRecord(), 0);
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(Kinds(), (std::vector{kInfo, kFrame, kFrame, kInfo, kFrame}));
    std::vector<std::uint32_t> sequences;
    for (const SinkEvent& e : m_Sink.Events()) {
        if (e.kind == kFrame) sequences.push_back(e.frame.nSequence);
    }
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 0}));
    EXPECT_EQ(m_pScript->sequences, sequences);  // the backend is told the same numbers
    EXPECT_EQ(m_nBackendsMade, 1);               // kept across recordings
}

TEST_F(RecorderSourceTest, PictureIsPackedBgrWithPaddedRowsAt24BitsAndBgrxAt32) {
    struct Case {
        int bits;
        int width;
        int extraStride;
    };
    for (const Case c :
         {Case{24, 3, 0}, Case{24, 4, 8}, Case{24, 5, 0}, Case{32, 3, 0}, Case{32, 5, 12}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.bits << " bits, width " << c.width << ", extra " << c.extraStride);
        m_Sink.Clear();
        m_pScript->sizes = {{c.width, 2}};
        m_pScript->extraStride = c.extraStride;
        Start(c.bits);
        ASSERT_EQ(m_Source.CaptureFrame(), 0);
        const SinkEvent frame = m_Sink.LastFrame();
        const int stride = PictureStride(c.bits, c.width);
        ASSERT_EQ(frame.frame.nLength, static_cast<std::uint32_t>(PictureSize(c.bits, c.width, 2)));
        const int grab = m_pScript->grabs - 1;
        const int bytes = c.bits / 8;
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const std::uint8_t* p = &frame.picture[y * stride + bytes * x];
                EXPECT_EQ(p[0], x);
                EXPECT_EQ(p[1], y);
                EXPECT_EQ(p[2], grab);
            }
        }
    }
}

TEST_F(RecorderSourceTest, At24BitsOnlyChangedRowsAreConvertedAndReported) {
    // Grab n of a 5 x 6 picture; rows listed per grab get R = 100 + n, the
    // others keep the R they had.
    const std::vector<std::vector<int>> changedRows = {
        {}, {}, {1}, {0, 1, 3}, {5}, {0, 1, 2, 3, 4, 5}, {2}};
    auto redOf = [changedRows](int n, int y) {
        int red = 0;
        for (int g = 0; g <= n && g < static_cast<int>(changedRows.size()); ++g)
            for (int row : changedRows[static_cast<std::size_t>(g)])
                if (row == y) red = 100 + g;
        return static_cast<std::uint8_t>(red);
    };
    m_pScript->sizes = {{5, 6}};
    m_pScript->red = [redOf](int n, int, int y) { return redOf(n, y); };
    Start();
    for (std::size_t n = 0; n < changedRows.size(); ++n) {
        SCOPED_TRACE(::testing::Message() << "grab " << n);
        if (n == 6) {  // a failed grab: what changed is not known afterwards
            m_pScript->failGrab = true;
            EXPECT_NE(m_Source.CaptureFrame(), 0);
            m_pScript->failGrab = false;
        }
        ASSERT_EQ(m_Source.CaptureFrame(), 0);
        const int grab = m_pScript->grabs - 1;
        const SinkEvent frame = m_Sink.LastFrame();
        const int stride = PictureStride(24, 5);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 5; ++x) {
                ASSERT_EQ(frame.picture[y * stride + 3 * x + 1], y);
                ASSERT_EQ(frame.picture[y * stride + 3 * x + 2], redOf(grab, y)) << x << "," << y;
            }
        if (n == 0 || n == 6) {
            EXPECT_FALSE(frame.changesKnown);
            continue;
        }
        ASSERT_TRUE(frame.changesKnown);
        std::vector<int> rows;
        for (const RecorderRect& r : frame.changed) {
            EXPECT_EQ(r.x, 0);
            EXPECT_EQ(r.width, 5);
            for (int y = r.y; y < r.y + r.height; ++y) rows.push_back(y);
        }
        EXPECT_EQ(rows, changedRows[n]);
    }
    // A new size: the first picture of it is whole.
    m_pScript->sizes = {{6, 6}};
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_FALSE(m_Sink.LastFrame().changesKnown);
}

TEST_F(RecorderSourceTest, FrameCarriesCaptureTimeFromTheSteadyClock) {
    Start();
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::vector<std::uint64_t> times;
    for (const SinkEvent& e : m_Sink.Events()) {
        if (e.kind == kFrame) times.push_back(e.frame.nCaptureTimeUs);
    }
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[0], static_cast<std::uint64_t>(before));
    EXPECT_LE(times[0], times[1]);
    EXPECT_LE(times[1], static_cast<std::uint64_t>(after));
}

TEST_F(RecorderSourceTest, RefusesWhatIsOutOfOrderOrInvalid) {
    vantrel::testing::LogCapture log;
    EXPECT_EQ(m_Source.CaptureFrame(), 1);  // nothing initialised
    EXPECT_EQ(m_Source.BeginRecord(), 0);
    EXPECT_NE(m_Source.Initialize(nullptr, 24), 0);
    for (int bits : {0, 8, 16, 23, 25, 31, 33, -24}) {
        EXPECT_NE(m_Source.Initialize(&m_Sink, bits), 0) << bits;
    }
    EXPECT_EQ(m_nBackendsMade, 0);  // arguments are checked before anything is opened

    ASSERT_EQ(m_Source.Initialize(&m_Sink, 24), 0);
    EXPECT_EQ(m_Source.CaptureFrame(), 1);  // initialised but not recording
    EXPECT_EQ(m_Source.Reserved(), 0);
    EXPECT_TRUE(m_Sink.Events().empty());

    m_bFactoryFails = true;
    EXPECT_NE(m_Source.Initialize(&m_Sink, 24), 0);
    EXPECT_EQ(log.Count("CRecorderVideoSource::Initialize() Failed: no screen here"), 1);
    EXPECT_EQ(m_Source.BeginRecord(), 0);  // the failed Initialize dropped the old backend
}

TEST_F(RecorderSourceTest, AFailedGrabDeliversNothingAndIsLoggedOncePerStreak) {
    vantrel::testing::LogCapture log;
    Start();
    m_pScript->failGrab = true;
    EXPECT_NE(m_Source.CaptureFrame(), 0);
    EXPECT_NE(m_Source.CaptureFrame(), 0);
    EXPECT_TRUE(m_Sink.Events().empty());
    EXPECT_EQ(log.Count("CRecorderVideoSource::CaptureFrame() Failed!"), 1);
    m_pScript->failGrab = false;
    EXPECT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(Kinds(), (std::vector{kInfo, kFrame}));
    EXPECT_EQ(m_Sink.LastFrame().frame.nSequence, 0u);  // failed grabs use no number
    m_pScript->failGrab = true;
    EXPECT_NE(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(log.Count("CRecorderVideoSource::CaptureFrame() Failed!"), 2);
}

TEST_F(RecorderSourceTest, NoFrameAfterEndRecordReturnsWhileAnotherThreadCaptures) {
    Start();
    std::atomic<bool> ended{false};
    std::atomic<int> lateFrames{0};
    std::atomic<int> frames{0};
    m_Sink.onFrame = [&] {
        if (ended) ++lateFrames;
        ++frames;
    };
    std::atomic<int> refused{0};
    std::thread capturer([&] {
        while (refused < 50) {
            if (m_Source.CaptureFrame() != 0) ++refused;
        }
    });
    while (frames < 20) std::this_thread::yield();
    m_Source.EndRecord();
    ended = true;
    capturer.join();
    EXPECT_EQ(lateFrames, 0);
}

// A sink that holds its OnFrame until released, and checks that the picture it
// was handed stays as it was for the whole call.
class HeldSink final : public IRecorderVideoSink {
public:
    void OnSourceEvent(std::uint32_t, std::uint32_t) override {}
    void OnScreenInfo(const RecorderScreenInfo*, std::uint32_t) override { CountIfLate(); }
    void OnFrame(const RecorderFrame* frame) override {
        CountIfLate();
        const std::vector<std::uint8_t> before(frame->pPicture, frame->pPicture + frame->nLength);
        std::unique_lock lock(m_csHeld);
        ++m_nFrames;
        m_cvHeld.notify_all();
        m_cvHeld.wait(lock, [&] { return m_bReleased; });
        lock.unlock();
        if (!std::equal(before.begin(), before.end(), frame->pPicture)) ++overwritten;
        CountIfLate();
    }

    bool WaitForFrames(int count) {
        std::unique_lock lock(m_csHeld);
        return m_cvHeld.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return m_nFrames >= count; });
    }
    void Release() {
        std::lock_guard lock(m_csHeld);
        m_bReleased = true;
        m_cvHeld.notify_all();
    }

    std::atomic<bool> endReturned{false};  // set by the test once EndRecord returned
    std::atomic<int> callsAfterEnd{0};     // sink calls, or parts of them, after that
    std::atomic<int> overwritten{0};       // calls whose picture changed under them

private:
    void CountIfLate() {
        if (endReturned) ++callsAfterEnd;
    }

    std::mutex m_csHeld;
    std::condition_variable m_cvHeld;
    int m_nFrames = 0;         // Guarded by m_csHeld.
    bool m_bReleased = false;  // Guarded by m_csHeld.
};

// The sink is called outside the capture lock, yet EndRecord from another
// thread waits for the call in progress, and nothing reaches the sink after it
// returned; a capture from a third thread waits too instead of converting into
// the picture the sink is reading.
TEST_F(RecorderSourceTest, EndRecordFromAnotherThreadWaitsForTheSinkCallInProgress) {
    HeldSink sink;
    ASSERT_EQ(m_Source.Initialize(&sink, 24), 0);
    ASSERT_NE(m_Source.BeginRecord(), 0);
    std::atomic<int> firstResult{-1};
    std::thread capturer([&] { firstResult = m_Source.CaptureFrame(); });
    ASSERT_TRUE(sink.WaitForFrames(1));

    // During the call the source still answers what needs no capture.
    m_Source.SetShareFlag(1);
    EXPECT_EQ(m_Source.IsInShare(42), 1);
    EXPECT_EQ(m_Source.SetShareValue(5), 0);

    std::atomic<int> secondResult{-1};
    std::thread second([&] { secondResult = m_Source.CaptureFrame(); });
    std::atomic<bool> endCalled{false};
    std::thread ender([&] {
        endCalled = true;
        m_Source.EndRecord();
        sink.endReturned = true;
    });
    while (!endCalled) std::this_thread::yield();
    // Not a timing measure: EndRecord must not return however long the call
    // lasts; a short look is enough to catch one that does not wait.
    for (int i = 0; i < 50 && !sink.endReturned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(sink.endReturned);
    sink.Release();
    capturer.join();
    ender.join();
    second.join();
    EXPECT_EQ(firstResult, 0);
    // The other capture ran either before EndRecord (delivering once more) or
    // after it (refused); in neither case did it touch the held picture.
    EXPECT_TRUE(secondResult == 0 || secondResult == 1) << secondResult;
    EXPECT_EQ(sink.overwritten, 0);
    EXPECT_EQ(sink.callsAfterEnd, 0);
    EXPECT_EQ(m_Source.CaptureFrame(), 1);
    EXPECT_EQ(sink.callsAfterEnd, 0);
}

TEST_F(RecorderSourceTest, CallbacksMayEndOrRestartTheRecording) {
    // EndRecord from OnScreenInfo: the capture stops before its frame.
    Start();
    m_Sink.onScreenInfo = [&] { m_Source.EndRecord(); };
    EXPECT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(Kinds(), (std::vector{kInfo}));
    EXPECT_EQ(m_Source.CaptureFrame(), 1);

    // EndRecord from OnFrame: that frame was delivered, no further one.
    m_Sink.Clear();
    m_Sink.onScreenInfo = nullptr;
    m_Sink.onFrame = [&] { m_Source.EndRecord(); };
    ASSERT_NE(m_Source.BeginRecord(), 0);
    EXPECT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(m_Source.CaptureFrame(), 1);
    EXPECT_EQ(Kinds(), (std::vector{kInfo, kFrame}));

    // Initialize from OnScreenInfo: nothing is delivered from the old backend.
    m_Sink.Clear();
    m_Sink.onFrame = nullptr;
    m_Sink.onScreenInfo = [&] { EXPECT_EQ(m_Source.Initialize(&m_Sink, 32), 0); };
    ASSERT_NE(m_Source.BeginRecord(), 0);
    EXPECT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(Kinds(), (std::vector{kInfo}));
}

TEST_F(RecorderSourceTest, InitializeEndsARecordingThatWasNeverEnded) {
    Start();
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    ASSERT_EQ(m_Source.Initialize(&m_Sink, 24), 0);
    EXPECT_EQ(m_Source.CaptureFrame(), 1);
    ASSERT_NE(m_Source.BeginRecord(), 0);
    m_Sink.Clear();
    EXPECT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(Kinds(), (std::vector{kInfo, kFrame}));
}

TEST_F(RecorderSourceTest, ShareValueIsHandedBackWithScreenInfo) {
    EXPECT_EQ(m_Source.SetShareValue(7), 0);
    EXPECT_EQ(m_Source.SetShareValue(0xFFFFFFFFu), 7);
    Start();
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(m_Source.SetShareValue(9), -1);
    m_pScript->sizes = {{4, 2}, {8, 8}};
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    const auto events = m_Sink.Events();
    ASSERT_EQ(events[0].kind, kInfo);
    EXPECT_EQ(events[0].value, 0xFFFFFFFFu);
    ASSERT_EQ(events[2].kind, kInfo);
    EXPECT_EQ(events[2].value, 9u);
}

TEST_F(RecorderSourceTest, IsInShareAnswersByTheWindowOwnerUnlessTheWholeDesktopIsShared) {
    m_pScript->owners = {{0x100, 55}, {0x200, 66}};
    m_Source.AddProcess(55);
    EXPECT_EQ(m_Source.IsInShare(0x100), 0);  // no backend before Initialize
    ASSERT_EQ(m_Source.Initialize(&m_Sink, 24), 0);

    struct Case {
        int flag;
        std::uint32_t window;
        int expected;
    };
    for (const Case c : {Case{0, 0x100, 1}, Case{0, 0x200, 0}, Case{0, 0x300, 0}, Case{1, 0x200, 1},
                         Case{1, 0x300, 1}, Case{2, 0x200, 0}, Case{2, 0x100, 1}}) {
        m_Source.SetShareFlag(c.flag);
        EXPECT_EQ(m_Source.IsInShare(c.window), c.expected)
            << "flag " << c.flag << " window " << c.window;
    }
    m_Source.SetShareFlag(0);
    m_Source.AddProcess(66);
    m_Source.AddProcess(66);
    EXPECT_EQ(m_Source.IsInShare(0x200), 1);
    // Kept across Initialize: the host adds processes before it starts a share.
    ASSERT_EQ(m_Source.Initialize(&m_Sink, 24), 0);
    EXPECT_EQ(m_Source.IsInShare(0x100), 1);
}

TEST_F(RecorderSourceTest, ObserverSeesEachFrameJustBeforeTheSink) {
    struct Seen {
        std::vector<std::uint32_t> sequences;
        int framesAtCall = -1;
        RecordingSink* sink = nullptr;
        RecorderScreenInfo info{};
    } seen;
    seen.sink = &m_Sink;
    SetFrameObserver(
        [](void* context, const RecorderScreenInfo& info, const RecorderFrame& frame) {
            auto* s = static_cast<Seen*>(context);
            s->sequences.push_back(frame.nSequence);
            s->framesAtCall = s->sink->Frames();
            s->info = info;
        },
        &seen);
    Start(32);
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    SetFrameObserver(nullptr, nullptr);
    ASSERT_EQ(m_Source.CaptureFrame(), 0);
    EXPECT_EQ(seen.sequences, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(seen.framesAtCall, 1);
    EXPECT_EQ(seen.info.nBitsPerPixel, 32);
}

}  // namespace
}  // namespace vantrel::quimbro
