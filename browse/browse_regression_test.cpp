// Inputs that once broke the viewer, fed to an engine on the real codec: an
// H.264 stream encoded from the synthetic desktop, cut as the sharing side
// cuts it, with one fault mixed in per case. Every frame must still decode.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "browse/video_browse_internal.h"
#include "codec/faldeno_internal.h"
#include "protocol/video_messages.h"
#include "testsupport/browse_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/synthetic_pictures.h"

namespace {

using namespace std::chrono_literals;
using namespace vantrel::browse_test;
using vantrel::testing::LogCapture;

constexpr int kWidth = 640, kHeight = 360, kBits = 24, kQuality = 24, kFrames = 20;

struct Message {
    std::string bytes;
    int channelType;
};

class Collect final : public vantrel::protocol::IFragmentSink {
public:
    explicit Collect(std::vector<Message>& out) : m_out(out) {}
    void OnFragment(int channelType, const char* data, std::uint32_t length) override {
        m_out.push_back({std::string(data, length), channelType});
    }

private:
    std::vector<Message>& m_out;
};

// `frames` frames of a scene that changes every frame, the first a key frame;
// the fragments of frame i are in frames[i].
std::vector<std::vector<Message>> EncodeStream(IRtFaldeno* codec, int width, int height, int frames,
                                               std::uint32_t firstNumber) {
    std::vector<std::vector<Message>> out(static_cast<std::size_t>(frames));
    EXPECT_EQ(codec->Init(1, kBits, kQuality, 30, width, height), 0);
    std::vector<unsigned char> picture;
    for (int i = 0; i < frames; ++i) {
        vantrel::testing::MakeScene(vantrel::testing::Scene::kScrollingText, i, kBits, width,
                                    height, picture);
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        EXPECT_EQ(codec->Encode(&data, &length, &key, picture.data(), 0, 0), 0);
        if (i == 0) {
            EXPECT_NE(key, 0);
        }
        Collect sink(out[static_cast<std::size_t>(i)]);
        vantrel::protocol::CutFrame(firstNumber + static_cast<std::uint32_t>(i), key != 0, data,
                                    static_cast<std::uint32_t>(length), sink);
    }
    return out;
}

Message Info(std::uint32_t bits, std::uint32_t width, std::uint32_t height) {
    return {ScreenInfoMessage(bits, width, height, kQuality), 2};
}

struct RegressionCase {
    const char* name;
    // Builds the messages sent to the viewer from the stream of kFrames frames
    // at kWidth x kHeight and a stale key frame of another size.
    std::vector<Message> (*build)(const std::vector<std::vector<Message>>& stream,
                                  const std::vector<Message>& staleKey);
    int refusedInfos;  // "Initialize H264 Codec Failed!" lines expected
    friend void PrintTo(const RegressionCase& c, std::ostream* out) { *out << c.name; }
};

void Append(std::vector<Message>& to, const std::vector<Message>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

const RegressionCase kCases[] = {
    // A screen description the decoder refuses (a side beyond what it takes),
    // and the 0 x 0 one a key-frame request sends before the sharer has a
    // format: both refused, and the working decoder goes on.
    {"RefusedScreenInfoKeepsDecoding",
     [](const auto& stream, const auto&) {
         std::vector<Message> m{Info(kBits, kWidth, kHeight)};
         for (std::size_t i = 0; i < stream.size(); ++i) {
             if (i == 5) m.push_back(Info(kBits, 9000, 16));
             if (i == 9) m.push_back(Info(0, 0, 0));
             Append(m, stream[i]);
         }
         return m;
     },
     2},
    // One message in twenty delivered twice.
    {"RepeatedFragmentsStillDecode",
     [](const auto& stream, const auto&) {
         std::vector<Message> m{Info(kBits, kWidth, kHeight)};
         std::size_t n = 0;
         for (const auto& frame : stream)
             for (const Message& fragment : frame) {
                 m.push_back(fragment);
                 if (++n % 20 == 7) m.push_back(fragment);
             }
         return m;
     },
     0},
    // A key frame queued before the first screen description is never shown.
    {"FrameBeforeTheFirstScreenInfoIsNeverShown",
     [](const auto& stream, const auto& staleKey) {
         std::vector<Message> m = staleKey;
         m.push_back(Info(kBits, kWidth, kHeight));
         for (const auto& frame : stream) Append(m, frame);
         return m;
     },
     0},
};

class BrowseRegression : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(BrowseRegression, EveryFrameDecodes) {
    const RegressionCase& c = GetParam();
    LogCapture log;
    vantrel::CRtFaldeno codec;
    IRtFaldeno* encoder = &codec;
    const auto stale = EncodeStream(encoder, 320, 240, 1, 500);
    const auto stream = EncodeStream(encoder, kWidth, kHeight, kFrames, 1);
    const std::vector<Message> messages = c.build(stream, stale[0]);

    RecordingSink sink;
    {
        BrowseCollaborators parts;
        parts.pDecoder = std::make_unique<vantrel::CFaldenoDecoder>();
        parts.pAssembler = std::make_shared<vantrel::protocol::CFragmentAssembler>();
        parts.makeFrameQueue = []() -> std::unique_ptr<IVideoFrameQueue> {
            return CVideoFrameQueue::Create();
        };
        parts.readSettings = [] {
            BrowseSettings settings;
            settings.presentationIntervalMs = 0;  // every decoded picture is presented
            return settings;
        };
        CVideoBrowse viewer(std::move(parts));
        ASSERT_EQ(viewer.VEBrowseBegin(1, &sink), 0);
        for (const Message& m : messages)
            viewer.OnData(m.bytes.data(), static_cast<std::uint32_t>(m.bytes.size()),
                          m.channelType);
        EXPECT_TRUE(sink.WaitForReady(kFrames, 20s));
        viewer.VEBrowseEnd();
        EXPECT_EQ(viewer.CanBlt(), 1);
    }
    EXPECT_EQ(sink.Ready().size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(log.Count("CVideoBrowse::H264 Decode Failed!"), 0);
    EXPECT_EQ(log.Count("CVideoBrowse::Decode Out Data Len Error"), 0);
    EXPECT_EQ(log.Count("CVideoBrowse::Initialize H264 Codec Failed!"), c.refusedInfos);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BrowseRegression, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RegressionCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
