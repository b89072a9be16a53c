#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browse/video_browse_internal.h"
#include "testsupport/browse_test_support.h"
#include "testsupport/engine_parts.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_faldeno.h"
#include "testsupport/held_frame_queue.h"
#include "testsupport/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace vantrel::browse_test;
using vantrel::testing::FakeFaldeno;
using vantrel::testing::FaldenoInitCall;
using vantrel::testing::LogCapture;

constexpr std::uintptr_t kContext = 0x1234;

struct QueuedFrame {
    std::string data;
    FrameExtra extra;
};

// Engine on the fake codec; the log is recorded from before the engine exists.
class BrowseTest : public ::testing::Test {
protected:
    void TearDown() override { Release(); }

    // Makes the engine on first use: without a codec when m_bNoCodec, with
    // m_makeFrameQueue's queue when that is set.
    IVideoEngineBrowse* Engine() {
        if (m_pEngine == nullptr) {
            BrowseCollaborators parts =
                vantrel::testing::FakeBrowseParts(m_bNoCodec ? nullptr : &m_codec);
            if (m_makeFrameQueue) parts.makeFrameQueue = m_makeFrameQueue;
            parts.readSettings = [this] { return m_settings; };
            parts.pClock = m_pClock;
            m_pEngine = std::make_unique<CVideoBrowse>(std::move(parts));
        }
        return m_pEngine.get();
    }
    // Destroys the engine, as IVideoEngineBrowse::Release does; none: nothing.
    void Release() { m_pEngine.reset(); }
    IVideoFrameQueue& Queue() { return *static_cast<CVideoBrowse*>(Engine())->FrameQueue(); }

    // Takes every queued frame; only while no render thread runs and the queue
    // is not stopped.
    std::vector<QueuedFrame> Drain() {
        std::vector<QueuedFrame> frames;
        std::vector<char> buffer(kBrowseFrameBufferSize);
        while (Queue().GetCount() > 0) {
            QueuedFrame frame{};
            int length = 0;
            int extraLength = 0;
            EXPECT_EQ(Queue().Pop(buffer.data(), static_cast<int>(buffer.size()), &length,
                                  &frame.extra, 8, &extraLength),
                      1);
            EXPECT_EQ(extraLength, 8);
            frame.data.assign(buffer.data(), static_cast<std::size_t>(length));
            frames.push_back(frame);
        }
        return frames;
    }

    unsigned int ReportedPictureSize() {
        char byte = 0;
        unsigned int size = 0xDEADBEEF;
        Engine()->GetFrame(&byte, 1, &size);
        return size;
    }

    // Declared before the engine, which uses them until it is gone.
    LogCapture m_log;
    RecordingSink m_sink;
    FakeFaldeno m_codec;
    bool m_bNoCodec = false;
    std::function<std::unique_ptr<IVideoFrameQueue>()> m_makeFrameQueue;
    BrowseSettings m_settings;                     // read by the engine when made and at Begin
    vantrel::platform::Clock* m_pClock = nullptr;  // the render thread's; null: the system's
    std::unique_ptr<CVideoBrowse> m_pEngine;
};

// ---------------------------------------------------------------- Begin / End

TEST_F(BrowseTest, BeginRefusesZeroContextOrNullSink) {
    struct Case {
        const char* name;
        std::uintptr_t context;
        IVideoBrowseRenderSink* sink;
    };
    const Case cases[] = {{"zero context", 0, &m_sink}, {"null sink", kContext, nullptr}};
    Engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        EXPECT_EQ(Engine()->VEBrowseBegin(c.context, c.sink), 10001);
        EXPECT_EQ(m_log.Texts(2),
                  std::vector<std::string>{"CVideoBrowse::VEBrowseBegin() W:0 H:0 B:24"});
    }
    EXPECT_TRUE(m_sink.Formats().empty());
    // No sink was kept, so End finds no session and starts no wait.
    m_log.Clear();
    Engine()->VEBrowseEnd();
    EXPECT_EQ(m_log.Texts(2), std::vector<std::string>{"CVideoBrowse::VEBrowseEnd()"});
}

TEST_F(BrowseTest, BeginOnFreshEngineReportsEmptyFormatPairAndEndStopsTheThread) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    const auto formats = m_sink.Formats();
    ASSERT_EQ(formats.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(SameRect(formats[i].rect, VERect{0, 0, 0, 0}));
        EXPECT_EQ(formats[i].bits, 24);
        EXPECT_EQ(formats[i].flag, 1 - i);
    }
    Engine()->VEBrowseEnd();
    // End returns only after the render thread has gone.
    EXPECT_EQ(m_log.Count("CVideoBrowse::Render Thread Terminated!"), 1);
}

TEST_F(BrowseTest, EndBeforeBeginAndEndTwice) {
    Engine()->VEBrowseEnd();
    EXPECT_EQ(m_log.Texts(2), (std::vector<std::string>{"CVideoBrowse::CVideoBrowse()",
                                                        "CVideoBrowse::VEBrowseEnd()"}));

    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Engine()->VEBrowseEnd();
    m_log.Clear();
    Engine()->VEBrowseEnd();
    EXPECT_EQ(m_log.Texts(2), std::vector<std::string>{"CVideoBrowse::VEBrowseEnd()"});
}

TEST_F(BrowseTest, BeginWhileViewingIsRefusedAndLeavesOneThreadForEnd) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    RecordingSink other;
    m_log.Clear();
    EXPECT_EQ(Engine()->VEBrowseBegin(kContext, &other), 10001);
    EXPECT_EQ(m_log.Texts(2),
              std::vector<std::string>{"CVideoBrowse::VEBrowseBegin() W:0 H:0 B:24"});
    EXPECT_TRUE(other.Formats().empty());
    EXPECT_EQ(m_sink.Formats().size(), 2u);

    // The session's sink is still the first one.
    Send(Engine(), ScreenInfoMessage(24, 64, 32), 2);
    EXPECT_EQ(m_sink.Formats().size(), 4u);
    EXPECT_TRUE(other.Formats().empty());

    Engine()->VEBrowseEnd();
    EXPECT_EQ(m_log.Count("CVideoBrowse::Render Thread Terminated!"), 1);
    // A new session may begin after End.
    EXPECT_EQ(Engine()->VEBrowseBegin(kContext, &other), 0);
    Engine()->VEBrowseEnd();
}

TEST_F(BrowseTest, ReleaseDuringSessionStopsTheThreadBeforeTheEngineGoes) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 16, 8), 2);
    EXPECT_EQ(m_codec.releaseCalls, 0);  // the engine holds its codec until it goes
    Release();
    const auto texts = m_log.Texts(2);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "CVideoBrowse::VEBrowseEnd()");
    EXPECT_EQ(texts[texts.size() - 2], "CVideoBrowse::Render Thread Terminated!");
    EXPECT_EQ(texts[texts.size() - 1], "CVideoBrowse::~CVideoBrowse()");
    EXPECT_EQ(m_codec.releaseCalls, 1);

    // A later engine is a fresh one.
    m_log.Clear();
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    EXPECT_EQ(m_log.Texts(2),
              (std::vector<std::string>{"CVideoBrowse::CVideoBrowse()",
                                        "CVideoBrowse::VEBrowseBegin() W:0 H:0 B:24"}));
}

TEST_F(BrowseTest, BeginReportsTheFormatHeldByTheMembers) {
    // A screen-info message accepted before any session sets the format that
    // Begin reports; End clears the size but keeps the depth.
    Send(Engine(), ScreenInfoMessage(32, 640, 480), 2);
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    EXPECT_EQ(m_log.Count("CVideoBrowse::VEBrowseBegin() W:640 H:480 B:32"), 1);
    auto formats = m_sink.Formats();
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_TRUE(SameRect(formats[0].rect, VERect{0, 0, 640, 480}));
    EXPECT_EQ(formats[0].bits, 32);

    Engine()->VEBrowseEnd();
    EXPECT_EQ(ReportedPictureSize(), 0u);
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    EXPECT_EQ(m_log.Count("CVideoBrowse::VEBrowseBegin() W:0 H:0 B:32"), 1);
}

TEST_F(BrowseTest, WithoutAFrameQueueBeginFailsAndDataIsDropped) {
    m_makeFrameQueue = []() -> std::unique_ptr<IVideoFrameQueue> { return nullptr; };
    Send(Engine(), ScreenInfoMessage(24, 16, 8), 2);
    SendFrame(Engine(), 1, FrameBytes(5000, 1), true);
    EXPECT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 10001);
    EXPECT_TRUE(m_sink.Formats().empty());
    Engine()->VEBrowseEnd();
    Release();
    EXPECT_EQ(m_log.Count("CVideoBrowse::~CVideoBrowse()"), 1);
}

TEST_F(BrowseTest, EndDiscardsQueuedFramesAndLaterOnesWaitForTheNextSession) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    // No picture buffer yet, so the render thread takes nothing.
    SendFrame(Engine(), 1, FrameBytes(100, 1), false);
    SendFrame(Engine(), 2, FrameBytes(100, 2), false);
    ASSERT_EQ(Queue().GetCount(), 2);
    Engine()->VEBrowseEnd();
    EXPECT_EQ(Queue().GetCount(), 0);

    // The queue is stopped but still takes frames; the next Begin keeps them.
    const std::string late = FrameBytes(300, 3);
    SendFrame(Engine(), 3, late, true);
    EXPECT_EQ(Queue().GetCount(), 1);
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    EXPECT_EQ(Queue().GetCount(), 1);
    Engine()->VEBrowseEnd();
}

// The sink hears about formats with the picture lock free: a sink that hands
// the notice to another thread which reads the picture must not hang.
TEST_F(BrowseTest, FormatNoticesComeWithThePictureLockFree) {
    class Sink final : public IVideoBrowseRenderSink {
    public:
        explicit Sink(IVideoEngineBrowse* engine) : m_engine(engine) {}
        int OnPictureFormat(const VERect*, int, int) override {
            m_reads.push_back(std::async(std::launch::async, [this] {
                char byte = 0;
                unsigned int size = 0;
                m_engine->GetFrame(&byte, 1, &size);
            }));
            // A read that hangs is kept, not waited for here, so a fault shows
            // as a failure rather than a deadlock.
            if (m_reads.back().wait_for(10s) == std::future_status::ready)
                ++completed;
            else
                ++hung;
            return 0;
        }
        int OnPictureReady(const VERect*) override { return 0; }
        int completed = 0;
        int hung = 0;

    private:
        IVideoEngineBrowse* m_engine;
        std::vector<std::future<void>> m_reads;
    };
    Sink sink(Engine());
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 64, 32), 2);
    Engine()->VEBrowseEnd();
    EXPECT_EQ(sink.completed, 4);
    EXPECT_EQ(sink.hung, 0);
}

TEST_F(BrowseTest, ReservedOperationsDoNothing) {
    IVideoEngineBrowse* engine = Engine();
    m_log.Clear();
    engine->VEBrowseReserved1(1);
    engine->VEBrowseReserved2(2);
    engine->VEBrowseReserved3(3);
    engine->VEBrowseReserved4(1, 2, 3, 4, 5);
    EXPECT_TRUE(m_log.Texts().empty());
}

// ----------------------------------------------------------------- Reassembly

TEST_F(BrowseTest, ThreeFragmentsMakeOneKeyFrame) {
    const std::string frame = FrameBytes(9000, 7);
    Send(Engine(), FragmentMessage(7, 3, 0, frame.substr(0, 4096)), 13);
    Send(Engine(), FragmentMessage(7, 3, 1, frame.substr(4096, 4096)), 13);
    EXPECT_EQ(Queue().GetCount(), 0);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Get Frame DataLen"), 0);
    Send(Engine(), FragmentMessage(7, 3, 2, frame.substr(8192)), 13);

    EXPECT_EQ(m_log.Count("CVideoBrowse::Get Frame DataLen = 9000 KeyFrame  = 1 FrameNum  = 7"), 1);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, frame);
    EXPECT_EQ(frames[0].extra.frameNumber, 7u);
    EXPECT_EQ(frames[0].extra.isKeyFrame, 1);
}

TEST_F(BrowseTest, LastFragmentRecognitionAndTheFrameLogLine) {
    struct Case {
        std::uint32_t frameNumber;
        std::uint8_t count, index;
        int channelType;
        int wantKey;
        const char* wantLog;  // null: no line
        bool wantFrame = true;
    };
    const Case cases[] = {
        {23, 1, 0, 14, 0, nullptr},
        {30, 1, 0, 14, 0, "CVideoBrowse::Get Frame DataLen = 100 KeyFrame  = 0 FrameNum  = 30"},
        {41, 1, 0, 13, 1, "CVideoBrowse::Get Frame DataLen = 100 KeyFrame  = 1 FrameNum  = 41"},
        {52, 0, 0, 14, 0, nullptr},         // count 0 is taken as 1
        {63, 3, 9, 14, 0, nullptr, false},  // an index past the count is refused
        {74, 1, 0, 50, 0, nullptr},         // only channel type 13 marks a key frame
        {0, 1, 0, 14, 0, "CVideoBrowse::Get Frame DataLen = 100 KeyFrame  = 0 FrameNum  = 0"},
    };
    Engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frameNumber);
        m_log.Clear();
        const std::string payload = FrameBytes(100, c.frameNumber);
        Send(Engine(), FragmentMessage(c.frameNumber, c.count, c.index, payload), c.channelType);
        const auto frames = Drain();
        if (!c.wantFrame) {
            EXPECT_TRUE(frames.empty());
            EXPECT_TRUE(m_log.Texts(2).empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].data, payload);
        EXPECT_EQ(frames[0].extra.isKeyFrame, c.wantKey);
        const auto texts = m_log.Texts(2);
        if (c.wantLog)
            EXPECT_EQ(texts, std::vector<std::string>{c.wantLog});
        else
            EXPECT_TRUE(texts.empty());
    }
}

TEST_F(BrowseTest, NewFrameNumberAbandonsTheHalfFrame) {
    Send(Engine(), FragmentMessage(7, 3, 0, FrameBytes(4096, 7)), 14);
    const std::string frame8 = FrameBytes(5000, 8);
    SendFrame(Engine(), 8, frame8, false);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, frame8);
}

// A frame is complete only when every index has come; the next frame number
// abandons it.
TEST_F(BrowseTest, LostMiddleFragmentLeavesTheFrameUnfinished) {
    const std::string frame = FrameBytes(9000, 3);
    Send(Engine(), FragmentMessage(3, 3, 0, frame.substr(0, 4096)), 14);
    Send(Engine(), FragmentMessage(3, 3, 2, frame.substr(8192)), 14);
    EXPECT_EQ(Queue().GetCount(), 0);
    const std::string next = FrameBytes(5000, 4);
    SendFrame(Engine(), 4, next, false);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, next);
}

TEST_F(BrowseTest, FragmentsInAnyOrderAndRepeatsMakeTheWholeFrame) {
    const std::string frame = FrameBytes(9000, 5);
    const std::uint8_t order[] = {2, 0, 2, 1, 0};
    for (const std::uint8_t index : order)
        Send(Engine(), FragmentMessage(5, 3, index, frame.substr(index * 4096u, 4096)), 14);
    // A repeat of the completed frame is not queued twice.
    Send(Engine(), FragmentMessage(5, 3, 1, frame.substr(4096, 4096)), 14);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, frame);
}

TEST_F(BrowseTest, CompletedKeyFrameDiscardsTheWaitingFrames) {
    for (std::uint32_t n = 1; n <= 3; ++n) SendFrame(Engine(), n, FrameBytes(200, n), false);
    EXPECT_EQ(Queue().GetCount(), 3);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Skip All Pre Frame Num"), 0);

    const std::string key = FrameBytes(6000, 4);
    SendFrame(Engine(), 4, key, true);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Skip All Pre Frame Num = 3"), 1);
    auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, key);

    // Delta frames pile up behind a key frame; only another key frame flushes.
    SendFrame(Engine(), 5, key, true);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Skip All Pre Frame Num"), 1);
    for (std::uint32_t n = 6; n <= 8; ++n) SendFrame(Engine(), n, FrameBytes(10, n), false);
    EXPECT_EQ(Queue().GetCount(), 4);
}

TEST_F(BrowseTest, ShortAndUnknownMessagesChangeNothing) {
    const std::string frame = FrameBytes(6000, 9);
    Send(Engine(), FragmentMessage(9, 2, 0, frame.substr(0, 4096)), 13);
    m_log.Clear();

    std::string unknown;
    PutU32(unknown, 115);
    unknown += FrameBytes(40, 1);
    const std::string fragment = FragmentMessage(9, 2, 1, "abc");
    const std::string info = ScreenInfoMessage(24, 100, 100);
    const std::vector<std::string> messages = {
        std::string(),      std::string("\x71\x00\x00", 3), unknown, fragment.substr(0, 13),
        info.substr(0, 25),
    };
    for (const std::string& message : messages) {
        SCOPED_TRACE(testing::Message() << "length " << message.size());
        Send(Engine(), message, 13);
    }
    Engine()->OnData(nullptr, 10, 13);
    EXPECT_TRUE(m_log.Texts(2).empty());
    EXPECT_TRUE(m_codec.InitCalls().empty());
    EXPECT_EQ(Queue().GetCount(), 0);

    // The frame in progress was not disturbed.
    Send(Engine(), FragmentMessage(9, 2, 1, frame.substr(4096)), 13);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, frame);
}

TEST_F(BrowseTest, PayloadLengthPastTheMessageDropsTheFragmentAndTheFrame) {
    const std::uint32_t lies[] = {11, 4097, 0x7FFFFFFF, 0xFFFFFFFF};
    std::uint32_t frameNumber = 100;
    for (const std::uint32_t declared : lies) {
        SCOPED_TRACE(testing::Message() << "declared " << declared);
        ++frameNumber;
        Send(Engine(), FragmentMessage(frameNumber, 3, 0, FrameBytes(4096, 1)), 14);
        Send(Engine(), FragmentMessage(frameNumber, 3, 1, FrameBytes(10, 2), declared), 14);
        EXPECT_EQ(Queue().GetCount(), 0);
        // The rest of the broken frame starts over and stays incomplete; the
        // next frame is whole.
        Send(Engine(), FragmentMessage(frameNumber, 3, 2, FrameBytes(50, 3)), 14);
        EXPECT_EQ(Queue().GetCount(), 0);
        const std::string next = FrameBytes(5000, 4);
        SendFrame(Engine(), frameNumber + 1000, next, false);
        const auto frames = Drain();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].data, next);
    }
}

// The longest frame (255 full fragments) is assembled; a payload that does not
// fit its place is refused and abandons the frame.
TEST_F(BrowseTest, LongestFrameFitsAndOversizedPayloadsAreRefused) {
    const std::string longest = FrameBytes(255u * 4096u, 5);
    SendFrame(Engine(), 1, longest, true);
    auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, longest);

    struct Case {
        const char* name;
        std::uint8_t count, index;
        std::size_t length;
    };
    const Case cases[] = {
        {"last payload one byte too long", 2, 1, 4097},
        {"short payload before the last", 2, 0, 4095},
        {"one payload longer than the buffer", 1, 0, kBrowseFrameBufferSize + 2},
    };
    std::uint32_t frameNumber = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++frameNumber;
        if (c.index == 1)
            Send(Engine(), FragmentMessage(frameNumber, 2, 0, FrameBytes(4096, 1)), 13);
        Send(Engine(), FragmentMessage(frameNumber, c.count, c.index, FrameBytes(c.length, 2)), 13);
        if (c.index == 0 && c.count == 2)
            Send(Engine(), FragmentMessage(frameNumber, 2, 1, FrameBytes(10, 3)), 13);
        EXPECT_EQ(Queue().GetCount(), 0);
    }
    const std::string next = FrameBytes(300, 6);
    SendFrame(Engine(), 40, next, true);
    frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, next);
}

TEST_F(BrowseTest, FrameAcrossEndStartsOverInTheFreshBuffer) {
    // End frees the reassembly buffer; payloads assembled before it are gone
    // and must not be read back from the new buffer.
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), FragmentMessage(5, 2, 0, FrameBytes(4096, 1)), 14);
    Engine()->VEBrowseEnd();
    const std::string tail = FrameBytes(77, 2);
    Send(Engine(), FragmentMessage(5, 2, 1, tail), 14);
    EXPECT_EQ(Queue().GetCount(), 0);  // index 0 went with the old buffer
    const std::string head = FrameBytes(4096, 3);
    Send(Engine(), FragmentMessage(5, 2, 0, head), 14);
    Queue().Reset();  // End left the queue stopped
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, head + tail);
}

// Only the header's payload length is appended: bytes after it are not looked
// at, and a frame whose payloads were all empty is lost without a trace while
// reassembly goes back to idle.
TEST_F(BrowseTest, PayloadLengthDecidesWhatIsAppended) {
    struct Case {
        const char* name;
        std::uint32_t declared;
        std::size_t sent;
        int channelType;
        const char* wantLog;  // null: no line
    };
    const Case cases[] = {
        {"three of ten", 3, 10, 14, nullptr},
        {"empty key frame with trailing bytes", 0, 10, 13,
         "CVideoBrowse::Get Frame DataLen = 0 KeyFrame  = 1 FrameNum  = 202"},
        {"empty delta frame", 0, 0, 14, nullptr},
    };
    std::uint32_t frameNumber = 200;
    Engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        const std::string payload = FrameBytes(c.sent, ++frameNumber);
        Send(Engine(), FragmentMessage(frameNumber, 1, 0, payload, c.declared), c.channelType);
        const auto frames = Drain();
        if (c.declared == 0) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].data, payload.substr(0, c.declared));
        }
        const auto texts = m_log.Texts(2);
        if (c.wantLog)
            EXPECT_EQ(texts, std::vector<std::string>{c.wantLog});
        else
            EXPECT_TRUE(texts.empty());
        // The next frame starts from an empty buffer.
        const std::string next = FrameBytes(5000, frameNumber + 50);
        SendFrame(Engine(), frameNumber + 1000, next, false);
        const auto after = Drain();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].data, next);
    }
}

TEST_F(BrowseTest, ScreenInfoAbandonsTheFrameInProgress) {
    Send(Engine(), FragmentMessage(6, 2, 0, FrameBytes(4096, 1)), 14);
    Send(Engine(), ScreenInfoMessage(24, 16, 8), 2);
    const std::string tail = FrameBytes(20, 2);
    Send(Engine(), FragmentMessage(6, 2, 1, tail), 14);
    EXPECT_EQ(Queue().GetCount(), 0);  // the first payload was abandoned
    const std::string head = FrameBytes(4096, 3);
    Send(Engine(), FragmentMessage(6, 2, 0, head), 14);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, head + tail);
}

// ---------------------------------------------------------------- Screen info

TEST_F(BrowseTest, NewSizeSetsUpDecoderAndPictureAndNotifiesTheSink) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    m_log.Clear();
    Send(Engine(), ScreenInfoMessage(24, 1024, 768, 30), 2);

    EXPECT_EQ(m_codec.InitCalls(), (std::vector<FaldenoInitCall>{{0, 24, 0, 0, 1024, 768}}));
    EXPECT_EQ(m_log.Texts(2),
              std::vector<std::string>{"CVideoBrowse::Get Screen Info W:1024 H:768 B:24"});
    const auto formats = m_sink.Formats();
    ASSERT_EQ(formats.size(), 4u);
    for (int i = 2; i < 4; ++i) {
        EXPECT_TRUE(SameRect(formats[i].rect, VERect{0, 0, 1024, 768}));
        EXPECT_EQ(formats[i].bits, 24);
        EXPECT_EQ(formats[i].flag, 3 - i);
    }
    EXPECT_EQ(ReportedPictureSize(), 2359296u);
}

TEST_F(BrowseTest, SameSizeIsNotReportedButStillResetsEverything) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 1024, 768), 2);
    ASSERT_EQ(m_sink.Formats().size(), 4u);
    m_log.Clear();

    // Another depth, same size, with a text that is read and ignored.
    Send(Engine(), ScreenInfoMessage(32, 1024, 768, 25, "hello"), 2);
    EXPECT_EQ(m_sink.Formats().size(), 4u);
    EXPECT_EQ(m_log.Texts(2),
              (std::vector<std::string>{"CVideoBrowse::Get Screen Info W:1024 H:768 B:32",
                                        "CVideoBrowse::Get Same Screen Info W:1024 H:768 B:32"}));
    EXPECT_EQ(m_codec.InitCalls().back(), (FaldenoInitCall{0, 32, 0, 0, 1024, 768}));
    EXPECT_EQ(ReportedPictureSize(), 3145728u);
    EXPECT_EQ(Engine()->CanBlt(), 0);
}

TEST_F(BrowseTest, SameScreenInfoEmptiesTheQueue) {
    // Before any session: frames stay queued until a screen-info message.
    Send(Engine(), ScreenInfoMessage(24, 16, 8), 2);
    SendFrame(Engine(), 1, FrameBytes(100, 1), false);
    SendFrame(Engine(), 2, FrameBytes(100, 2), false);
    ASSERT_EQ(Queue().GetCount(), 2);
    Send(Engine(), ScreenInfoMessage(24, 16, 8), 2);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Get Same Screen Info W:16 H:8 B:24"), 1);
    EXPECT_EQ(Queue().GetCount(), 0);
}

TEST_F(BrowseTest, ScreenInfoBeforeTheFirstBeginIsRecordedAsReported) {
    Send(Engine(), ScreenInfoMessage(24, 800, 600), 2);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Get Same Screen Info"), 0);
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    EXPECT_EQ(m_sink.Formats().size(), 2u);
    Send(Engine(), ScreenInfoMessage(24, 800, 600), 2);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Get Same Screen Info W:800 H:600 B:24"), 1);
    EXPECT_EQ(m_sink.Formats().size(), 2u);
}

TEST_F(BrowseTest, ScreenInfoAfterEndReachesTheKeptSink) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 320, 200), 2);
    Engine()->VEBrowseEnd();
    ASSERT_EQ(m_sink.Formats().size(), 4u);
    // End forgot the last reported size, so the same size is news again.
    Send(Engine(), ScreenInfoMessage(24, 320, 200), 2);
    const auto formats = m_sink.Formats();
    ASSERT_EQ(formats.size(), 6u);
    EXPECT_TRUE(SameRect(formats[5].rect, VERect{0, 0, 320, 200}));
}

TEST_F(BrowseTest, FailedDecoderInitChangesNothing) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 1366, 768), 2);
    Engine()->VEBrowseEnd();  // no render thread: queued frames stay put
    Queue().Reset();
    SendFrame(Engine(), 1, FrameBytes(100, 1), false);
    const auto formatsBefore = m_sink.Formats().size();
    m_log.Clear();

    m_codec.initResult = -1;
    Send(Engine(), ScreenInfoMessage(24, 640, 480), 2);
    EXPECT_EQ(m_log.Texts(2),
              std::vector<std::string>{"CVideoBrowse::Initialize H264 Codec Failed!"});
    EXPECT_EQ(m_sink.Formats().size(), formatsBefore);
    EXPECT_EQ(Queue().GetCount(), 1);
    EXPECT_EQ(ReportedPictureSize(), 0u);  // End freed the picture; nothing new was made
}

TEST_F(BrowseTest, FailedDecoderInitKeepsTheOldPicture) {
    Send(Engine(), ScreenInfoMessage(24, 1366, 768), 2);
    ASSERT_EQ(ReportedPictureSize(), 3148800u);
    m_codec.initResult = 1;
    Send(Engine(), ScreenInfoMessage(24, 640, 480), 2);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Initialize H264 Codec Failed!"), 1);
    EXPECT_EQ(ReportedPictureSize(), 3148800u);
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    EXPECT_EQ(m_log.Count("CVideoBrowse::VEBrowseBegin() W:1366 H:768 B:24"), 1);
}

// A screen-info message that is refused, by the decoder or for its size, still
// abandons the frame in progress.
TEST_F(BrowseTest, RefusedScreenInfoAbandonsTheFrameInProgress) {
    struct Case {
        const char* name;
        int initResult;
        std::uint32_t width;
    };
    const Case cases[] = {{"decoder refuses", 1, 640}, {"size refused", 0, 0}};
    std::uint32_t frameNumber = 60;
    Engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++frameNumber;
        m_codec.initResult = 0;
        Send(Engine(), FragmentMessage(frameNumber, 2, 0, FrameBytes(4096, 1)), 14);
        m_codec.initResult = c.initResult;
        m_log.Clear();
        Send(Engine(), ScreenInfoMessage(24, c.width, 480), 2);
        ASSERT_EQ(m_log.Texts(2),
                  std::vector<std::string>{"CVideoBrowse::Initialize H264 Codec Failed!"});
        const std::string tail = FrameBytes(20, 2);
        Send(Engine(), FragmentMessage(frameNumber, 2, 1, tail), 14);
        EXPECT_EQ(Queue().GetCount(), 0);
        const std::string head = FrameBytes(4096, 3);
        Send(Engine(), FragmentMessage(frameNumber, 2, 0, head), 14);
        const auto frames = Drain();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].data, head + tail);
    }
}

// Sizes that are not positive, or whose picture does not fit in a signed
// 32-bit integer, are refused before the decoder sees them, with or without a
// codec object.
TEST_F(BrowseTest, ImpossibleFormatsAreRefused) {
    struct Case {
        std::uint32_t bits, width, height;
    };
    const Case cases[] = {
        {24, 0, 768},          {24, 1024, 0},          {0, 1024, 768},
        {24, 0xFFFFFFFF, 768}, {24, 1024, 0x80000000}, {0xFFFFFFE8, 1024, 768},
        {32, 65535, 65535},    {24, 0x7FFFFFFF, 1},    {0x7FFFFFFF, 0x7FFFFFFF, 1},
    };
    for (const bool withCodec : {true, false}) {
        SCOPED_TRACE(withCodec ? "with codec" : "without codec");
        Release();
        m_codec.Reset();
        m_bNoCodec = !withCodec;
        Send(Engine(), ScreenInfoMessage(24, 1366, 768), 2);
        ASSERT_EQ(ReportedPictureSize(), 3148800u);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.width << " x " << c.height);
            m_log.Clear();
            m_codec.Reset();
            m_bNoCodec = !withCodec;
            Send(Engine(), ScreenInfoMessage(c.bits, c.width, c.height), 2);
            EXPECT_EQ(m_log.Texts(2),
                      std::vector<std::string>{"CVideoBrowse::Initialize H264 Codec Failed!"});
            EXPECT_TRUE(m_codec.InitCalls().empty());
            EXPECT_EQ(ReportedPictureSize(), 3148800u);
        }
    }
}

// ----------------------------------------------------------- Bounded queue

// With nobody taking frames, the queue grows to its limit; the predicted frame
// that would pass it drops what waits, and predicted frames are refused until
// the next key frame, with one line. A key frame is always taken.
TEST_F(BrowseTest, QueueLimitDropsPredictedFramesUntilTheNextKeyFrame) {
    m_settings.frameQueueLimit = vantrel::browse::kMinFrameQueueLimit;  // 1 MiB
    const std::string key = FrameBytes(100000, 1);
    const std::string delta = FrameBytes(300000, 2);
    std::uint32_t n = 0;
    SendFrame(Engine(), ++n, key, true);
    for (int i = 0; i < 3; ++i) SendFrame(Engine(), ++n, delta, false);
    EXPECT_EQ(Queue().GetCount(), 4);
    EXPECT_EQ(Queue().GetByteCount(), 1000000u);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Frame Queue Full"), 0);

    for (int i = 0; i < 5; ++i) SendFrame(Engine(), ++n, delta, false);
    EXPECT_EQ(Queue().GetCount(), 0);
    EXPECT_EQ(Queue().GetByteCount(), 0u);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Frame Queue Full, Skip 4 Frames Until The Next Key "
                          "Frame, Limit = 1048576"),
              1);

    // A key frame larger than what remains below the limit is still taken,
    // and predicted frames follow it again.
    const std::string bigKey = FrameBytes(255u * 4096u, 3);
    SendFrame(Engine(), ++n, bigKey, true);
    SendFrame(Engine(), ++n, FrameBytes(1000, 4), false);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, bigKey);
    EXPECT_EQ(frames[1].data, FrameBytes(1000, 4));
    EXPECT_EQ(m_log.Count("CVideoBrowse::Frame Queue Full"), 1);
}

TEST(BrowseSettingsTest, RangesAreCheckedAndARefusalKeepsTheSetting) {
    using namespace vantrel::browse;
    struct Case {
        std::uint32_t interval;
        int want;
        std::uint32_t after;
    };
    const Case intervals[] = {{0, 0, 0}, {1000, 0, 1000}, {1001, 10001, 1000}, {40, 0, 40}};
    for (const Case& c : intervals) {
        EXPECT_EQ(SetPresentationInterval(c.interval), c.want) << c.interval;
        EXPECT_EQ(GetPresentationInterval(), c.after) << c.interval;
    }
    const Case limits[] = {{kMinFrameQueueLimit, 0, kMinFrameQueueLimit},
                           {kMinFrameQueueLimit - 1, 10001, kMinFrameQueueLimit},
                           {0xFFFFFFFFu, 0, 0xFFFFFFFFu}};
    for (const Case& c : limits) {
        EXPECT_EQ(SetFrameQueueLimit(c.interval), c.want) << c.interval;
        EXPECT_EQ(GetFrameQueueLimit(), c.after) << c.interval;
    }
    EXPECT_EQ(SetPresentationInterval(kDefaultPresentationIntervalMs), 0);
    EXPECT_EQ(SetFrameQueueLimit(kDefaultFrameQueueLimit), 0);
}

// ------------------------------------------------------------------- GetFrame

TEST_F(BrowseTest, GetFrameCapacityAndSize) {
    unsigned int size = 0xDEADBEEF;
    std::vector<char> buffer(1100, '\xEE');
    Engine()->GetFrame(buffer.data(), 0, &size);
    EXPECT_EQ(size, 0xDEADBEEFu) << "capacity 0 must leave the size alone";

    Engine()->GetFrame(buffer.data(), 1000, &size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, std::vector<char>(1100, '\xEE'));

    Send(Engine(), ScreenInfoMessage(24, 1366, 768), 2);
    Engine()->GetFrame(buffer.data(), 1000, &size);
    EXPECT_EQ(size, 3148800u);
    EXPECT_EQ(std::vector<char>(buffer.begin() + 1000, buffer.end()),
              std::vector<char>(100, '\xEE'));
    // The 1000 bytes are the start of the picture.
    std::vector<char> whole(3148800);
    unsigned int wholeSize = 0;
    Engine()->GetFrame(whole.data(), static_cast<unsigned>(whole.size()), &wholeSize);
    EXPECT_EQ(wholeSize, 3148800u);
    EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + 1000),
              std::vector<char>(whole.begin(), whole.begin() + 1000));
}

TEST_F(BrowseTest, CanBltOnAFreshEngineLogsEveryTime) {
    EXPECT_EQ(Engine()->CanBlt(), 0);
    EXPECT_EQ(Engine()->CanBlt(), 0);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Can not Blt!"), 2);
}

// -------------------------------------------------------------- Render thread

// A fixture whose fake decoder returns `m_decodedLength` bytes of
// `m_decodedByte` (or fails with `m_decodeResult`).
class RenderTest : public BrowseTest {
protected:
    void SetUp() override {
        BrowseTest::SetUp();
        m_codec.decodeHook = [this](unsigned char** out, int* length, const unsigned char*, int,
                                    int) {
            m_decoded.assign(static_cast<std::size_t>(std::max(m_decodedLength.load(), 0)) + 1,
                             m_decodedByte);
            *out = m_decoded.data();
            *length = m_decodedLength;
            return m_decodeResult.load();
        };
    }
    void TearDown() override {
        Release();
        m_codec.Reset();
        BrowseTest::TearDown();
    }

    std::string Picture() {
        std::vector<char> buffer(1 << 16);
        unsigned int size = 0;
        Engine()->GetFrame(buffer.data(), static_cast<unsigned>(buffer.size()), &size);
        return std::string(buffer.data(), std::min<std::size_t>(size, buffer.size()));
    }

    // Format 5 x 3 at 24 bits: stride 16, picture size 48.
    static constexpr int kPictureSize = 48;
    std::atomic<int> m_decodedLength{kPictureSize};
    std::atomic<int> m_decodeResult{0};
    unsigned char m_decodedByte = 0x5A;
    std::vector<unsigned char> m_decoded;  // render thread only
};

TEST_F(RenderTest, NothingIsTakenBeforeAPictureBufferExists) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    SendFrame(Engine(), 1, FrameBytes(100, 1), true);
    EXPECT_EQ(Queue().GetCount(), 1);
    // The screen-info message that makes the buffer drops the early frame.
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    EXPECT_EQ(Queue().GetCount(), 0);
    const std::string key = FrameBytes(100, 2);
    SendFrame(Engine(), 2, key, true);
    ASSERT_TRUE(m_sink.WaitForReady(1));
    const auto inputs = m_codec.DecodedInputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(std::string(inputs[0].first.begin(), inputs[0].first.end()), key);
    EXPECT_EQ(inputs[0].second, 1);
}

TEST_F(RenderTest, FirstKeyFrameAfterScreenInfoEnablesBlt) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);

    // A delta frame is shown but does not enable Blt.
    SendFrame(Engine(), 1, FrameBytes(10, 1), false);
    ASSERT_TRUE(m_sink.WaitForReady(1));
    EXPECT_EQ(Picture(), std::string(kPictureSize, '\x5A'));
    EXPECT_EQ(Engine()->CanBlt(), 0);

    SendFrame(Engine(), 2, FrameBytes(10, 2), true);
    ASSERT_TRUE(m_sink.WaitForReady(2));
    m_log.Clear();
    EXPECT_EQ(Engine()->CanBlt(), 1);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Can not Blt!"), 0);

    SendFrame(Engine(), 3, FrameBytes(10, 3), true);
    ASSERT_TRUE(m_sink.WaitForReady(3));
    EXPECT_EQ(m_log.Count("CVideoBrowse::We Get I Frame!"), 0);

    // A new screen-info message sets it back; the next key frame is noted again.
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    EXPECT_EQ(Engine()->CanBlt(), 0);
    SendFrame(Engine(), 4, FrameBytes(10, 4), true);
    ASSERT_TRUE(m_sink.WaitForReady(4));
    EXPECT_EQ(Engine()->CanBlt(), 1);
    EXPECT_EQ(m_log.Count("CVideoBrowse::We Get I Frame!"), 1);

    // CanBlt survives End.
    Engine()->VEBrowseEnd();
    EXPECT_EQ(Engine()->CanBlt(), 1);
    const auto rects = m_sink.Ready();
    for (const VERect& rect : rects) EXPECT_TRUE(SameRect(rect, VERect{0, 0, 5, 3}));
}

// A sharer sends its format before every key frame it is asked for: the same
// format again keeps the decoder (the key frame restarts it); another format,
// or the same one after End, makes a new one.
TEST_F(RenderTest, TheSameFormatAgainKeepsTheDecoder) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    ASSERT_EQ(m_codec.InitCalls().size(), 1u);
    SendFrame(Engine(), 1, FrameBytes(10, 1), true);
    ASSERT_TRUE(m_sink.WaitForReady(1));

    for (int i = 0; i < 3; ++i) Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    EXPECT_EQ(m_codec.InitCalls().size(), 1u);
    EXPECT_EQ(Engine()->CanBlt(), 0);  // still reset: the next key frame enables it
    SendFrame(Engine(), 2, FrameBytes(10, 2), true);
    ASSERT_TRUE(m_sink.WaitForReady(2));
    EXPECT_EQ(Engine()->CanBlt(), 1);
    EXPECT_EQ(Picture(), std::string(kPictureSize, '\x5A'));

    Send(Engine(), ScreenInfoMessage(32, 5, 3), 2);
    EXPECT_EQ(m_codec.InitCalls().size(), 2u);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    EXPECT_EQ(m_codec.InitCalls().size(), 3u);
    Engine()->VEBrowseEnd();
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    EXPECT_EQ(m_codec.InitCalls().size(), 4u);
}

TEST_F(RenderTest, DecodedLengthMustFitThePicture) {
    struct Case {
        int length;
        bool copied;
    };
    const Case cases[] = {
        {0, false}, {-5, false}, {kPictureSize + 1, false}, {kPictureSize, true}, {10, true}};
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    std::uint32_t frameNumber = 0;
    std::size_t readies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        const std::string before = Picture();
        m_decodedLength = c.length;
        m_decodedByte = static_cast<unsigned char>(0x10 + frameNumber);
        const int errors = m_log.Count("CVideoBrowse::Decode Out Data Len Error");
        ++frameNumber;
        SendFrame(Engine(), frameNumber, FrameBytes(20, frameNumber), false);
        if (c.copied) {
            ASSERT_TRUE(m_sink.WaitForReady(++readies));
            std::string want = before;
            want.replace(0, static_cast<std::size_t>(c.length), static_cast<std::size_t>(c.length),
                         static_cast<char>(m_decodedByte));
            EXPECT_EQ(Picture(), want);
        } else {
            ASSERT_TRUE(m_log.WaitFor(
                "CVideoBrowse::Decode Out Data Len Error, Len = " + std::to_string(c.length), 1));
            EXPECT_EQ(m_log.Count("CVideoBrowse::Decode Out Data Len Error"), errors + 1);
            EXPECT_EQ(m_sink.Ready().size(), readies);
            EXPECT_EQ(Picture(), before);
        }
    }
}

TEST_F(RenderTest, FailedDecodeIsLoggedAndTheNextFrameStillComes) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    m_decodeResult = 3;
    SendFrame(Engine(), 1, FrameBytes(20, 1), true);
    ASSERT_TRUE(m_log.WaitFor("CVideoBrowse::H264 Decode Failed!"));
    EXPECT_TRUE(m_sink.Ready().empty());
    m_decodeResult = 0;
    SendFrame(Engine(), 2, FrameBytes(20, 2), true);
    ASSERT_TRUE(m_sink.WaitForReady(1));
    EXPECT_EQ(Engine()->CanBlt(), 1);
}

TEST_F(RenderTest, EndWhileTheThreadWaitsForAFrame) {
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    Engine()->VEBrowseEnd();
    EXPECT_EQ(m_log.Count("CVideoBrowse::Render Thread Terminated!"), 1);
    EXPECT_TRUE(m_sink.Ready().empty());
    EXPECT_EQ(m_codec.decodeCalls, 0);
}

TEST_F(RenderTest, GetFrameFromInsidePictureReady) {
    std::string seen;
    unsigned int seenSize = 0;
    m_sink.onReady = [&] {
        std::vector<char> buffer(100);
        Engine()->GetFrame(buffer.data(), 100, &seenSize);
        seen.assign(buffer.data(), std::min<std::size_t>(seenSize, 100));
    };
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    m_decodedByte = 0x77;
    SendFrame(Engine(), 1, FrameBytes(20, 1), true);
    ASSERT_TRUE(m_sink.WaitForReady(1));
    Engine()->VEBrowseEnd();  // joins the render thread: `seen` is settled
    EXPECT_EQ(seenSize, static_cast<unsigned>(kPictureSize));
    EXPECT_EQ(seen, std::string(kPictureSize, '\x77'));
}

TEST_F(RenderTest, WithoutACodecFramesAreDroppedUndecoded) {
    m_bNoCodec = true;
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    EXPECT_EQ(m_sink.Formats().size(), 4u);
    SendFrame(Engine(), 1, FrameBytes(20, 1), true);
    SendFrame(Engine(), 2, FrameBytes(20, 2), false);
    ASSERT_TRUE(WaitUntil([&] { return Queue().GetCount() == 0; }));
    Engine()->VEBrowseEnd();
    EXPECT_EQ(m_codec.decodeCalls, 0);
    EXPECT_TRUE(m_sink.Ready().empty());
    Release();
    EXPECT_EQ(m_codec.releaseCalls, 0);
}

// Sessions start and stop while data flows and other threads read the picture.
TEST_F(RenderTest, StartStopAndDataAtOnce) {
    m_sink.onReady = [&] {
        char buffer[64];
        unsigned int size = 0;
        Engine()->GetFrame(buffer, sizeof(buffer), &size);
    };
    IVideoEngineBrowse* engine = Engine();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buffer(4096);
        while (!done) {
            unsigned int size = 0;
            engine->GetFrame(buffer.data(), static_cast<unsigned>(buffer.size()), &size);
            engine->CanBlt();
            std::this_thread::sleep_for(200us);
        }
    });
    std::uint32_t frameNumber = 0;
    for (int session = 0; session < 8; ++session) {
        ASSERT_EQ(engine->VEBrowseBegin(kContext, &m_sink), 0);
        Send(engine, ScreenInfoMessage(24, 5 + session % 2, 3), 2);
        for (int i = 0; i < 20; ++i) {
            ++frameNumber;
            SendFrame(engine, frameNumber, FrameBytes(5000, frameNumber), i % 5 == 0);
            if (i == 10) Send(engine, ScreenInfoMessage(32, 5, 3), 2);
        }
        if (session % 2 == 0) {
            EXPECT_TRUE(m_sink.WaitForReady(m_sink.Ready().size() + 1));
        }
        engine->VEBrowseEnd();
    }
    done = true;
    reader.join();
    EXPECT_EQ(m_log.Count("CVideoBrowse::Render Thread Terminated!"), 8);
}

TEST_F(RenderTest, WithIntervalZeroEveryDecodedPictureIsPresented) {
    m_settings.presentationIntervalMs = 0;
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    for (std::uint32_t n = 1; n <= 30; ++n) SendFrame(Engine(), n, FrameBytes(20, n), n == 1);
    ASSERT_TRUE(m_sink.WaitForReady(30));
    Engine()->VEBrowseEnd();
    EXPECT_EQ(m_codec.decodeCalls, 30);
    EXPECT_EQ(m_sink.Ready().size(), 30u);
}

// The render thread on a fake clock: its time moves only by Advance, and the
// ticks at which the sink hears OnPictureReady are recorded.
class PacedRenderTest : public RenderTest {
protected:
    static constexpr std::uint32_t kStart = 7'000'000;

    void SetUp() override {
        RenderTest::SetUp();
        m_pClock = &m_Clock;
        m_sink.onReady = [this] {
            std::lock_guard<std::mutex> lock(m_csTicks);
            m_ReadyTicks.push_back(m_Clock.NowMs());
        };
    }
    std::vector<std::uint32_t> ReadyTicks() {
        std::lock_guard<std::mutex> lock(m_csTicks);
        return m_ReadyTicks;
    }
    // Sends frame `n` and waits until it is decoded and the render thread has
    // done what is due; returns the milliseconds left of its wait.
    std::optional<std::uint32_t> SendAndSettle(std::uint32_t n, bool key) {
        const int decoded = m_codec.decodeCalls;
        SendFrame(Engine(), n, FrameBytes(20, n), key);
        if (!WaitUntil([&] { return m_codec.decodeCalls == decoded + 1; })) return std::nullopt;
        return m_Clock.SettledWait();
    }
    std::optional<std::uint32_t> AdvanceAndSettle(std::uint32_t ms) {
        m_Clock.Advance(ms);
        return m_Clock.SettledWait();
    }

    vantrel::testing::FakeClock m_Clock{kStart};

private:
    std::mutex m_csTicks;
    std::vector<std::uint32_t> m_ReadyTicks;  // Guarded by m_csTicks.
};

constexpr std::uint32_t kNoDeadline = vantrel::platform::kWaitInfinite;

// The first picture is presented at once; one decoded within the interval
// waits exactly until it ends; one decoded after it has ended is presented at
// once, and the next interval counts from then. Also where the tick count
// wraps to 0 in between.
TEST_F(PacedRenderTest, PicturesComeOneIntervalApart) {
    for (const std::uint32_t start : {kStart, 0xFFFFFFFFu - 150u}) {
        SCOPED_TRACE(testing::Message() << "from " << start);
        m_Clock.Advance(start - m_Clock.NowMs());
        const std::size_t before = m_sink.Ready().size();
        ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
        Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
        EXPECT_EQ(m_Clock.SettledWait(), kNoDeadline);
        EXPECT_EQ(SendAndSettle(1, true), kNoDeadline);
        ASSERT_TRUE(m_sink.WaitForReady(before + 1));

        EXPECT_EQ(SendAndSettle(2, false), 100u);
        EXPECT_EQ(AdvanceAndSettle(99), 1u);
        EXPECT_EQ(m_sink.Ready().size(), before + 1);
        EXPECT_EQ(AdvanceAndSettle(1), kNoDeadline);
        ASSERT_TRUE(m_sink.WaitForReady(before + 2));

        EXPECT_EQ(AdvanceAndSettle(250), kNoDeadline);
        EXPECT_EQ(SendAndSettle(3, false), kNoDeadline);
        ASSERT_TRUE(m_sink.WaitForReady(before + 3));
        EXPECT_EQ(SendAndSettle(4, false), 100u);
        EXPECT_EQ(AdvanceAndSettle(100), kNoDeadline);
        ASSERT_TRUE(m_sink.WaitForReady(before + 4));
        Engine()->VEBrowseEnd();
        const auto ticks = ReadyTicks();
        ASSERT_EQ(ticks.size(), before + 4);
        EXPECT_EQ(std::vector<std::uint32_t>(ticks.begin() + static_cast<std::ptrdiff_t>(before),
                                             ticks.end()),
                  (std::vector<std::uint32_t>{start, start + 100, start + 350, start + 450}));
        Release();
    }
}

// With a long interval, waiting frames are still decoded one after the other;
// only the newest is presented, when the interval ends, also when no further
// frame comes.
TEST_F(PacedRenderTest, WaitingFramesAreDecodedAtOnceAndTheNewestIsPresented) {
    m_settings.presentationIntervalMs = 1000;
    m_codec.decodeHook = [this](unsigned char** out, int* length, const unsigned char* data, int,
                                int) {
        m_decoded.assign(kPictureSize, data[0]);
        *out = m_decoded.data();
        *length = kPictureSize;
        return 0;
    };
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    SendFrame(Engine(), 1, std::string(20, '\x01'), true);
    ASSERT_TRUE(m_sink.WaitForReady(1));
    for (std::uint32_t n = 2; n <= 6; ++n)
        SendFrame(Engine(), n, std::string(20, static_cast<char>(n)), false);
    ASSERT_TRUE(WaitUntil([&] { return m_codec.decodeCalls == 6; }));
    // All decoded within the interval after the first picture.
    EXPECT_EQ(m_Clock.SettledWait(), 1000u);
    EXPECT_EQ(m_sink.Ready().size(), 1u);
    EXPECT_EQ(Picture(), std::string(kPictureSize, '\x06'));
    EXPECT_EQ(AdvanceAndSettle(999), 1u);
    EXPECT_EQ(m_sink.Ready().size(), 1u);
    EXPECT_EQ(AdvanceAndSettle(1), kNoDeadline);
    ASSERT_TRUE(m_sink.WaitForReady(2));
    EXPECT_EQ(ReadyTicks(), (std::vector<std::uint32_t>{kStart, kStart + 1000}));
    EXPECT_EQ(Picture(), std::string(kPictureSize, '\x06'));
    Engine()->VEBrowseEnd();
    EXPECT_EQ(m_sink.Ready().size(), 2u);
}

// End wakes a render thread that waits for its interval to end: it ends
// without the clock moving (a thread that waited the interval out would
// present the pending picture at the deadline), and the pending picture is
// not presented. How fast End returns is measured in
// bench/viewer_latency_bench.cpp.
TEST_F(PacedRenderTest, EndWakesARenderThreadThatWaitsToPresent) {
    m_settings.presentationIntervalMs = 1000;
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    EXPECT_EQ(SendAndSettle(1, true), kNoDeadline);
    ASSERT_TRUE(m_sink.WaitForReady(1));
    EXPECT_EQ(SendAndSettle(2, false), 1000u);
    EXPECT_EQ(AdvanceAndSettle(400), 600u);
    auto ended = std::async(std::launch::async, [this] { Engine()->VEBrowseEnd(); });
    const bool endedAtOnce = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    m_Clock.Advance(1000);  // lets a thread that was not woken go, so the test can end
    ended.wait();
    EXPECT_TRUE(endedAtOnce);
    EXPECT_EQ(m_sink.Ready().size(), 1u);
    EXPECT_EQ(m_log.Count("CVideoBrowse::Render Thread Terminated!"), 1);
}

// The render thread found a frame and is held before taking it; a new screen
// description comes meanwhile. The frame was queued for the old format and
// must never be decoded into the new picture.
TEST_F(RenderTest, FrameHeldBeforeANewFormatIsNeverDecodedIntoIt) {
    vantrel::testing::HeldFrameQueue* held = nullptr;
    m_makeFrameQueue = [&held]() -> std::unique_ptr<IVideoFrameQueue> {
        auto queue = std::make_unique<vantrel::testing::HeldFrameQueue>(CVideoFrameQueue::Create());
        held = queue.get();
        return queue;
    };
    ASSERT_EQ(Engine()->VEBrowseBegin(kContext, &m_sink), 0);
    Send(Engine(), ScreenInfoMessage(24, 5, 3), 2);
    held->Hold();
    SendFrame(Engine(), 1, FrameBytes(20, 1), true);
    ASSERT_TRUE(held->WaitUntilHeld());
    Send(Engine(), ScreenInfoMessage(24, 6, 3), 2);  // the held thread has no lock
    held->Let();
    const std::string key = FrameBytes(20, 2);
    SendFrame(Engine(), 2, key, true);
    ASSERT_TRUE(m_sink.WaitForReady(1));
    Engine()->VEBrowseEnd();
    const auto inputs = m_codec.DecodedInputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(std::string(inputs[0].first.begin(), inputs[0].first.end()), key);
}

// OnData on one thread, End/Begin on another, GetFrame/CanBlt on a third, for
// a bounded time. Run under ASan and TSan.
TEST_F(RenderTest, DataControlAndReadersOnThreeThreads) {
    m_settings.presentationIntervalMs = 0;
    m_sink.onReady = [&] {
        char buffer[64];
        unsigned int size = 0;
        m_pEngine->GetFrame(buffer, sizeof(buffer), &size);
    };
    IVideoEngineBrowse* engine = Engine();
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        std::uint32_t n = 0;
        while (!done) {
            ++n;
            if (n % 40 == 1) Send(engine, ScreenInfoMessage(24, 5 + n % 2, 3), 2);
            SendFrame(engine, n, FrameBytes(1000 + n % 9000, n), n % 10 == 1);
            if (n % 7 == 0) Send(engine, FragmentMessage(n, 3, 1, FrameBytes(4096, n)), 14);
        }
    });
    std::thread reader([&] {
        std::vector<char> buffer(4096);
        while (!done) {
            unsigned int size = 0;
            engine->GetFrame(buffer.data(), static_cast<unsigned>(buffer.size()), &size);
            engine->CanBlt();
        }
    });
    int sessions = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(engine->VEBrowseBegin(kContext, &m_sink), 0);
        ++sessions;
        std::this_thread::sleep_for(std::chrono::milliseconds(sessions % 5));
        engine->VEBrowseEnd();
    }
    done = true;
    feeder.join();
    reader.join();
    EXPECT_EQ(m_log.Count("CVideoBrowse::Render Thread Terminated!"), sessions);
}

}  // namespace
