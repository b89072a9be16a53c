// Recovery by reference through both engines with the real codec: a transport
// that loses whole frames by a pattern carries the viewer's feedback back to
// the sharer; pictures must keep coming without key frames, and feedback
// naming frames never sent must change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "browse/browse_recovery.h"
#include "browse/browse_settings.h"
#include "capture/quimbro.h"
#include "protocol/video_messages.h"
#include "share/IVideoEngineShare.h"
#include "share/share_recovery.h"
#include "testsupport/browse_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace vantrel::browse_test;

constexpr int kFramesSent = 40;

// Delivers every message but the fragments of the lost frames, and after each
// one passes what the viewer has for the sharer straight back (a lossless way
// back: the loopback's tests lose feedback too). Calls come on the sharer's
// threads.
class LosingTransport final : public IVideoShareDataSink {
public:
    explicit LosingTransport(std::set<std::uint32_t> lost) : m_Lost(std::move(lost)) {}
    int OnShareInfo(int channelType, std::uint32_t length, const char* data) override {
        return Deliver(channelType, length, data);
    }
    int OnShareData(int channelType, std::uint32_t length, const char* data) override {
        return Deliver(channelType, length, data);
    }
    void Attach(IVideoEngineShare* share, IVideoEngineBrowse* viewer) {
        std::lock_guard<std::mutex> lock(m_csTransport);
        m_pShare = share;
        m_pViewer = viewer;
    }
    std::atomic<int> keyFrames{0}, frames{0};
    // The newest reference the viewer confirmed.
    std::atomic<int> confirmations{0};
    std::atomic<std::uint32_t> confirmedKeyId{0}, confirmedNumber{0};

private:
    int Deliver(int channelType, std::uint32_t length, const char* data) {
        std::lock_guard<std::mutex> lock(m_csTransport);
        if (m_pViewer == nullptr) return 0;
        std::uint32_t kind = 0;
        vantrel::protocol::Fragment fragment;
        if (vantrel::protocol::ReadKind(data, length, kind) &&
            kind == vantrel::protocol::kFrameFragmentMessage &&
            vantrel::protocol::ParseFragment(data, length, fragment) ==
                vantrel::protocol::FragmentParse::kOk) {
            if (fragment.header.index == 0) {
                ++frames;
                if (channelType == 13) ++keyFrames;
            }
            if (m_Lost.count(fragment.header.frameNumber) != 0) return 0;
        }
        m_pViewer->OnData(data, length, channelType);
        vantrel::browse::RecoveryFeedback feedback;
        if (vantrel::browse::TakeRecoveryFeedback(m_pViewer, &feedback)) {
            if (feedback.confirm) {
                vantrel::share::ConfirmReference(m_pShare, feedback.confirmed.keyId,
                                                 feedback.confirmed.number);
                confirmedKeyId = feedback.confirmed.keyId;
                confirmedNumber = feedback.confirmed.number;
                ++confirmations;
            }
            if (feedback.recover)
                vantrel::share::RequestRecovery(m_pShare, feedback.lastGood.keyId,
                                                feedback.lastGood.number);
        }
        return 0;
    }
    const std::set<std::uint32_t> m_Lost;
    std::mutex m_csTransport;
    IVideoEngineShare* m_pShare = nullptr;    // Guarded by m_csTransport.
    IVideoEngineBrowse* m_pViewer = nullptr;  // Guarded by m_csTransport.
};

struct RunFigures {
    int shown = 0, keyFrames = 0, frames = 0;
    std::uint32_t refused = 0;
};

// Shares the synthetic desktop with recovery on until kFramesSent frames went
// out, then waits (up to a generous time-out) until the viewer has shown
// `wantShown(frames sent)` pictures; `hostile` runs on the test thread while
// frames flow.
RunFigures ShareThrough(
    std::set<std::uint32_t> lost, const std::function<int(int)>& wantShown,
    const std::function<void(IVideoEngineShare*, const LosingTransport&)>& hostile = {}) {
    vantrel::share::SetRecovery(true);
    EXPECT_EQ(vantrel::browse::SetPresentationInterval(0), 0);
    vantrel::quimbro::UseSyntheticDesktop(320, 240);
    LosingTransport transport(std::move(lost));
    RecordingSink sink;
    IVideoEngineBrowse* viewer = IVideoEngineBrowse::Instance();
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    EXPECT_NE(viewer, nullptr);
    EXPECT_NE(share, nullptr);
    RunFigures run;
    if (viewer && share) {
        EXPECT_EQ(viewer->VEBrowseBegin(1, &sink), 0);
        transport.Attach(share, viewer);
        EXPECT_EQ(share->VEShareBegin(3, &transport, 30, 10), 0);
        if (hostile) hostile(share, transport);
        EXPECT_TRUE(WaitUntil([&] { return transport.frames >= kFramesSent; }, 60s));
        share->VEShareEnd();
        WaitUntil([&] { return int(sink.Ready().size()) >= wantShown(transport.frames); }, 20s);
        transport.Attach(nullptr, nullptr);
        viewer->VEBrowseEnd();
        run.shown = static_cast<int>(sink.Ready().size());
        run.refused = vantrel::share::RefusedRecoveryFeedback(share);
    }
    run.keyFrames = transport.keyFrames;
    run.frames = transport.frames;
    IVideoEngineShare::Release();
    IVideoEngineBrowse::Release();
    vantrel::share::SetRecovery(vantrel::share::kDefaultRecovery);
    EXPECT_EQ(
        vantrel::browse::SetPresentationInterval(vantrel::browse::kDefaultPresentationIntervalMs),
        0);
    return run;
}

TEST(BrowseRecoveryEndToEnd, PicturesKeepComingWithoutKeyFramesOverLossPatterns) {
    struct Case {
        const char* name;
        std::set<std::uint32_t> lost;
        int lossRuns;  // runs of consecutive lost frames
    };
    const Case cases[] = {
        {"one frame", {12}, 1},
        {"a burst of three", {12, 13, 14}, 1},
        {"losses apart", {12, 20, 28}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each loss costs the lost frames, the one after them (which tells the
        // viewer) and, on a slow machine, a frame or two before the request
        // reaches the sharer.
        const auto want = [&](int frames) { return frames - int(c.lost.size()) - 3 * c.lossRuns; };
        const RunFigures run = ShareThrough(c.lost, want);
        EXPECT_EQ(run.keyFrames, 1) << "the first frame only";
        EXPECT_GE(run.shown, want(run.frames));
        EXPECT_EQ(run.refused, 0u);
    }
}

TEST(BrowseRecoveryEndToEnd, FeedbackNamingFramesNeverSentChangesNothingAndIsCounted) {
    const RunFigures run = ShareThrough(
        {}, [](int frames) { return frames; },
        [](IVideoEngineShare* share, const LosingTransport&) {
            for (std::uint32_t i = 0; i < 100; ++i) {
                EXPECT_NE(vantrel::share::RequestRecovery(share, 60000 + i, i), 0);
                EXPECT_NE(vantrel::share::ConfirmReference(share, 60000 + i, 30000 + i), 0);
            }
        });
    EXPECT_EQ(run.refused, 200u);
    EXPECT_EQ(run.keyFrames, 1);
    EXPECT_EQ(run.shown, run.frames);
    EXPECT_NE(vantrel::share::RequestRecovery(nullptr, 1, 0), 0);
    EXPECT_EQ(vantrel::share::RefusedRecoveryFeedback(nullptr), 0u);
    vantrel::browse::RecoveryFeedback feedback;
    EXPECT_FALSE(vantrel::browse::TakeRecoveryFeedback(nullptr, &feedback));
}

// A flood of requests naming a frame the viewer does hold (as a viewer that
// repeats itself, or a hostile one): the sharer codes at most one recovery
// per frame it would send anyway and one early capture per frame interval,
// so no key frame comes and every frame still shows.
TEST(BrowseRecoveryEndToEnd, AFloodOfRequestsForAHeldFrameCostsNoKeyFrameAndNoPicture) {
    const RunFigures run = ShareThrough(
        {}, [](int frames) { return frames; },
        [](IVideoEngineShare* share, const LosingTransport& transport) {
            ASSERT_TRUE(WaitUntil([&] { return transport.confirmations > 0; }, 30s));
            for (int i = 0; i < 200; ++i)
                EXPECT_EQ(vantrel::share::RequestRecovery(share, transport.confirmedKeyId,
                                                          transport.confirmedNumber),
                          0);
        });
    EXPECT_EQ(run.refused, 0u);
    EXPECT_EQ(run.keyFrames, 1);
    EXPECT_EQ(run.shown, run.frames);
}

// The viewer asks for recovery as soon as the first fragment of a later frame
// shows that a frame is missing, before that later frame is whole (or
// decoded): here it never becomes whole, so only the early notice can ask.
TEST(BrowseRecoveryEndToEnd, ALostFrameIsAskedForAtTheNextFramesFirstFragment) {
    // Frames of several fragments: 1920x1080 coded at QP 0, whose delta
    // frames take 2-4 fragments (about 12 KB) for the terminal's new line of
    // text. At QP 30 a frame after the key frame is one fragment of 1-2 KB,
    // now that the codec finds the scroll at once.
    class Transport final : public IVideoShareDataSink {
    public:
        explicit Transport(IVideoEngineBrowse* viewer, const RecordingSink& sink)
            : m_pViewer(viewer), m_Sink(sink) {}
        int OnShareInfo(int channelType, std::uint32_t length, const char* data) override {
            return Deliver(channelType, length, data);
        }
        int OnShareData(int channelType, std::uint32_t length, const char* data) override {
            return Deliver(channelType, length, data);
        }
        std::atomic<bool> done{false}, asked{false};
        std::atomic<std::uint32_t> lastGood{99}, secondCount{0};

    private:
        int Deliver(int channelType, std::uint32_t length, const char* data) {
            std::uint32_t kind = 0;
            vantrel::protocol::Fragment f;
            const bool fragment = vantrel::protocol::ReadKind(data, length, kind) &&
                                  kind == vantrel::protocol::kFrameFragmentMessage &&
                                  vantrel::protocol::ParseFragment(data, length, f) ==
                                      vantrel::protocol::FragmentParse::kOk;
            if (done || (fragment && f.header.frameNumber == 1)) return 0;  // frame 1 is lost
            if (fragment && f.header.frameNumber >= 2) {
                // The key frame has been decoded whole; then one fragment of frame 2.
                EXPECT_TRUE(WaitUntil([&] { return !m_Sink.Ready().empty(); }, 20s));
                secondCount = f.header.count;
                m_pViewer->OnData(data, length, channelType);
                vantrel::browse::RecoveryFeedback feedback;
                if (vantrel::browse::TakeRecoveryFeedback(m_pViewer, &feedback) &&
                    feedback.recover) {
                    asked = true;
                    lastGood = feedback.lastGood.number;
                }
                done = true;
                return 0;
            }
            m_pViewer->OnData(data, length, channelType);
            return 0;
        }
        IVideoEngineBrowse* const m_pViewer;
        const RecordingSink& m_Sink;
    };
    vantrel::share::SetRecovery(true);
    vantrel::quimbro::UseSyntheticDesktop(1920, 1080);
    RecordingSink sink;
    IVideoEngineBrowse* viewer = IVideoEngineBrowse::Instance();
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    ASSERT_NE(viewer, nullptr);
    ASSERT_NE(share, nullptr);
    Transport transport(viewer, sink);
    EXPECT_EQ(viewer->VEBrowseBegin(1, &sink), 0);
    EXPECT_EQ(share->VEShareBegin(3, &transport, 0, 10), 0);
    EXPECT_TRUE(WaitUntil([&] { return transport.done.load(); }, 60s));
    share->VEShareEnd();
    viewer->VEBrowseEnd();
    IVideoEngineShare::Release();
    IVideoEngineBrowse::Release();
    vantrel::share::SetRecovery(vantrel::share::kDefaultRecovery);
    ASSERT_GT(transport.secondCount.load(), 1u) << "frame 2 must take more than one fragment";
    EXPECT_TRUE(transport.asked);
    EXPECT_EQ(transport.lastGood.load(), 0u) << "the key frame, the last frame decoded whole";
}

}  // namespace
