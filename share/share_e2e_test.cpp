/*
 * Runs the sharing engine from capture to a recording sink and judges it by the messages that
 * arrive there. One test drives the shared engine instance over a synthetic desktop, rebuilds the
 * recorded fragments into frames, then gives the same frames in the same order to two decoders,
 * since a delta frame needs the pictures before it. The other builds an engine of its own around a
 * fake source and counts the frames sent while the picture stands still. Desktop and refinement
 * choices are made through free functions before the engine starts, not passed to it.
 */
#include <gtest/gtest.h>
#if defined(_WIN32)
#include "testsupport/windows_host.h"
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "capture/quimbro.h"
#include "codec/faldeno_internal.h"
#include "contracts/IRtFaldeno.h"
#include "contracts/picture_format.h"
#include "library/library.h"
#include "protocol/fragment_assembler.h"
#include "protocol/video_messages.h"
#include "share/IVideoEngineShare.h"
#include "share/share_settings.h"
#include "testsupport/fake_video_source.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_data_sink.h"
#include "testsupport/require_environment.h"
#include "testsupport/synthetic_pictures.h"

// The sharing engine with the real codec and the synthetic desktop: every
// message it sends must put back together into frames that decode, both with
// the library's codec and with ffmpeg as an independent decoder.
namespace {

using Bytes = std::vector<unsigned char>;

using vantrel::testing::RecordingDataSink;
using vantrel::testing::SentMessage;

// A frame put back together, with its own copy of the bytes, kept in stream order for both
// decoders.
struct Frame {
    std::uint32_t number;
    bool key;
    Bytes data;
};

TEST(ShareEndToEndTest, EveryMessageDecodes) {
    vantrel::testing::LogCapture log;
    vantrel::quimbro::UseSyntheticDesktop(320, 240);
    RecordingDataSink sink;
    {
        IVideoEngineShare* engine = IVideoEngineShare::Instance();
        ASSERT_NE(engine, nullptr);
        // The quality of 30 given here must come back in each screen description checked below.
        ASSERT_EQ(engine->VEShareBegin(3, &sink, 30, 30), 0);
        // Key-frame requests from the caller's thread while the capture thread
        // encodes.
        for (int frames = 10; frames <= 40; frames += 10) {
            // Waits for 10, 20, 30 and 40 frames in turn, so three requests are made; none follows
            // the last wait, as the share then ends.
            ASSERT_TRUE(sink.WaitForFrames(frames, std::chrono::seconds(60)));
            if (frames < 40) engine->VEShareRequestIFrame();
        }
        engine->VEShareEnd();
        IVideoEngineShare::Release();
    }
    const auto messages = sink.Messages();
    // At least 40, not exactly: the capture thread may send more between the last wait and the end
    // of the share.
    ASSERT_GE(sink.Frames(), 40);

    // Put the frames back together, checking every header: in order, with
    // no fragment or frame number missing, and every fragment of a frame on
    // the channel of its first.
    vantrel::protocol::ScreenInfo screen;
    int screenInfos = 0;
    std::vector<Frame> frames;
    // A complaint from the assembler is recorded as a failure without stopping the loop, so one
    // run shows them all.
    vantrel::protocol::CFragmentAssembler assembler(
        vantrel::protocol::CFragmentAssembler::Order::kInOrder,
        [](const std::string& what) { ADD_FAILURE() << what; });
    std::map<std::uint32_t, bool> keyOfFrame;
    for (const SentMessage& m : messages) {
        const char* data = reinterpret_cast<const char*>(m.bytes.data());
        const auto length = static_cast<std::uint32_t>(m.bytes.size());
        // Screen descriptions are not fragments and bypass the assembler. The last one parsed
        // stays in `screen` and sets up the decoder below.
        if (m.info) {
            EXPECT_EQ(m.channelType, 2);
            EXPECT_EQ(length, 26u);
            ASSERT_TRUE(vantrel::protocol::ParseScreenInfo(data, length, screen));
            EXPECT_EQ(screen.width, 320u);
            EXPECT_EQ(screen.height, 240u);
            EXPECT_EQ(screen.quality, 30u);
            ++screenInfos;
            continue;
        }
        vantrel::protocol::FragmentHeader header;
        std::uint32_t offset = 0;
        ASSERT_TRUE(vantrel::protocol::ParseFragmentHeader(data, length, header, offset));
        // The payload must fill the message exactly from `offset` to its end, with no bytes
        // missing or left over.
        ASSERT_EQ(offset + header.payloadLength, length);
        ASSERT_LE(header.payloadLength, 4096u);
        EXPECT_TRUE(m.channelType == 13 || m.channelType == 14);
        // emplace leaves an existing entry alone, so the first fragment fixes the frame's channel.
        // If it came on 13, true is stored, and a later fragment of that frame on 14 fails the
        // comparison.
        const auto first = keyOfFrame.emplace(header.frameNumber, m.channelType == 13).first;
        EXPECT_EQ(m.channelType == 13, first->second) << "frame " << header.frameNumber;
        vantrel::protocol::AssembledFrame whole;
        if (assembler.Add(data, length, m.channelType, whole) !=
            vantrel::protocol::CFragmentAssembler::Result::kComplete)
            continue;
        EXPECT_EQ(whole.frameNumber, frames.size());  // numbered from 0 without gaps
        // Copied out, so the frame does not depend on how long the assembler's data stays valid.
        frames.push_back(
            Frame{whole.frameNumber, whole.keyFrame, Bytes(whole.data, whole.data + whole.length)});
    }
    ASSERT_EQ(assembler.AssembledLength(), 0u) << "the last frame is incomplete";
    EXPECT_EQ(assembler.FramesBroken(), 0u);
    EXPECT_GE(screenInfos, 2);  // the first description and at least one request
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key);
    int keys = 0;
    for (const Frame& f : frames) keys += f.key ? 1 : 0;
    // The first frame and one more: requests answered by the same key frame still pass.
    EXPECT_GE(keys, 2);

    // The library's own decoder.
    vantrel::CRtFaldeno library;
    IRtFaldeno* codec = &library;
    // Set up from the description that was sent rather than from the test's constants, so a wrong
    // description shows here too.
    ASSERT_EQ(
        codec->Init(0, static_cast<int>(screen.bitsPerPixel), static_cast<int>(screen.quality), 0,
                    static_cast<int>(screen.width), static_cast<int>(screen.height)),
        0);
    const std::int32_t pictureSize =
        vantrel::PictureSize(screen.bitsPerPixel, screen.width, screen.height);
    for (const Frame& f : frames) {
        unsigned char* picture = nullptr;
        int pictureLength = 0;
        int extra = 0;
        EXPECT_EQ(codec->Decode(&picture, &pictureLength, &extra, f.data.data(),
                                static_cast<int>(f.data.size()), f.key ? 1 : 0),
                  0)
            << "frame " << f.number;
        EXPECT_EQ(pictureLength, pictureSize) << "frame " << f.number;
    }

    // ffmpeg, as an independent decoder, decodes every frame of the stream
    // (under wine the host's ffmpeg).
#if defined(_WIN32)
    const std::string name = "vantrel_share_e2e_" + std::to_string(::GetCurrentProcessId());
    const std::string path = name + ".h264";
    {
        // Binary, because text mode on Windows would write an extra byte before every 0x0A in the
        // stream.
        std::ofstream out(path, std::ios::binary);
        for (const Frame& f : frames)
            out.write(reinterpret_cast<const char*>(f.data.data()),
                      static_cast<std::streamsize>(f.data.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    const vantrel::testing::OutsideRun run = vantrel::testing::RunOutsideProgram(
        "ffmpeg -nostdin -v error -f h264 -i " + path + " -f framemd5 -", name,
        std::chrono::seconds(120));
    // Removed before the checks, so a failing one leaves no file behind.
    std::remove(path.c_str());
    if (run.missing) VANTREL_MISSING_TEST_ENVIRONMENT("ffmpeg is not installed");
    ASSERT_TRUE(run.finished) << "ffmpeg did not end within 120 s";
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string& output = run.output;
#else
    // An array, not a pointer to a literal: mkstemp writes the final name over the X's.
    char path[] = "/tmp/vantrel_share_e2e_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    for (const Frame& f : frames)
        ASSERT_EQ(write(fd, f.data.data(), f.data.size()), static_cast<ssize_t>(f.data.size()));
    close(fd);
    // Errors join the output, so they appear in the failure text and also fail the frame-line
    // check below.
    const std::string command =
        std::string("ffmpeg -nostdin -v error -f h264 -i ") + path + " -f framemd5 - 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // Waits for ffmpeg to end, so the file may be removed only after this.
    const int status = pclose(pipe);
    unlink(path);
    // popen runs the command through the shell, which exits with 127 when it cannot find the
    // program.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        VANTREL_MISSING_TEST_ENVIRONMENT("ffmpeg is not installed");
    EXPECT_EQ(status, 0) << output;
#endif
    // framemd5 prints one line per decoded frame, starting with the stream's index, 0, after
    // header lines starting with '#'. Counting them catches a dropped frame even when ffmpeg exits
    // with 0.
    std::size_t decoded = 0;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty() && line[0] != '#') {
            EXPECT_EQ(line.rfind("0,", 0), 0u) << "not a frame line: " << line;
            ++decoded;
        }
        // Steps past the newline; a last line without one ends the loop.
        at = end == std::string::npos ? output.size() : end + 1;
    }
    EXPECT_EQ(decoded, frames.size()) << output;
}

// The library's encoder follows the host's refinement settings: on, a still
// screen is sent again finer over a few frames after the settle time, then
// nothing; off, nothing after the first frame.
TEST(ShareEndToEndTest, StillScreenIsRefinedAndThenQuietUnlessTheHostTurnsItOff) {
    constexpr int kW = 320, kH = 192;
    Bytes picture;
    vantrel::testing::MakeScene(vantrel::testing::Scene::kStaticDesktop, 0, 32, kW, kH, picture);
    for (const bool on : {true, false}) {
        vantrel::share::SetRefinement(on);
        vantrel::share::SetRefinementSettleMs(200);  // 2 frames at 10 a second
        // Source and sink are declared outside the engine's block because it holds pointers to
        // both and must go first.
        vantrel::testing::FakeVideoSource source;
        RecordingDataSink sink;
        {
            ShareCollaborators parts = LibraryShareCollaborators();
            // The library's own source is released before its pointer is overwritten; the
            // destroyer is then replaced too, to match the fake.
            parts.destroyVideoSource();
            parts.pVideoSource = &source;
            parts.destroyVideoSource = source.Destroyer();
            CVideoShare engine(std::move(parts));
            ASSERT_EQ(engine.VEShareBegin(0, &sink, 37, 10), 0);
            source.DeliverScreenInfo(kW, kH, 32, 0);
            const RecorderRect whole{0, 0, kW, kH};
            source.DeliverFrame(picture.data(), &whole, 1);
            std::vector<int> frames;
            for (int i = 0; i < 20; ++i) {
                source.DeliverFrame(picture.data(), &whole, 0);  // unchanged
                // The total after i + 1 unchanged deliveries, read at once without waiting.
                frames.push_back(sink.Frames());
            }
            engine.VEShareEnd();
            if (on) {
                // The settle time, then a quarter of the picture per frame.
                EXPECT_EQ(frames[0], 1);
                // The first frame plus four quarters makes 5, reached by the seventh unchanged
                // delivery; the same total at the end shows that the other 13 sent nothing.
                EXPECT_EQ(frames[6], 5);
                EXPECT_EQ(frames.back(), 5);
            } else {
                EXPECT_EQ(frames.back(), 1);
            }
        }
    }
    // The setters belong to no engine, so their values would carry over into later tests in this
    // process.
    vantrel::share::SetRefinement(vantrel::share::kDefaultRefinement);
    vantrel::share::SetRefinementSettleMs(vantrel::share::kDefaultRefinementSettleMs);
}

}  // namespace
