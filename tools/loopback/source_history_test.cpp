#include "tools/loopback/source_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vantrel::tools {
namespace {

constexpr int kWidth = 16, kHeight = 8;

// Frame n's picture: every byte n, so each frame is told apart by its error.
std::vector<unsigned char> PictureOf(std::uint32_t n) {
    Picture p;
    p.Reset(kWidth, kHeight, 24);
    return std::vector<unsigned char>(p.bytes.size(), static_cast<unsigned char>(n * 7));
}

Picture Decoded(std::uint32_t n) {
    Picture p;
    p.Reset(kWidth, kHeight, 24);
    const auto bytes = PictureOf(n);
    p.bytes.assign(bytes.begin(), bytes.end());
    return p;
}

// Captures, sends and delivers frames first .. first + count - 1; frame n is
// delivered at time 1000 + n.
void Send(SourceHistory& history, std::uint32_t first, std::uint32_t count) {
    RecorderScreenInfo info{};
    info.nWidth = kWidth;
    info.nHeight = kHeight;
    info.nBitsPerPixel = 24;
    for (std::uint32_t n = first; n < first + count; ++n) {
        const auto bytes = PictureOf(n);
        RecorderFrame frame{};
        frame.pPicture = bytes.data();
        frame.nLength = static_cast<std::uint32_t>(bytes.size());
        frame.nSequence = n;
        frame.nCaptureTimeUs = n;
        history.OnCaptured(info, frame);
        history.OnFragmentSent(n, n == 0, 0);
        history.OnDelivered(n, 1000 + n);
    }
}

// A viewer that lags far behind the capture (a loaded machine) still has its
// pictures compared with the frames they came from, not with whatever stayed
// in a fixed window of the newest ones.
TEST(SourceHistory, AViewerFarBehindIsMatchedWithItsOwnFrames) {
    SourceHistory history(4);
    Send(history, 0, 40);
    for (std::uint32_t n : {0u, 1u, 5u, 6u}) {
        const SourceMatch m = history.Match(Decoded(n));
        ASSERT_NE(m.frame, nullptr);
        EXPECT_EQ(m.frame->frameNumber, n);
        EXPECT_TRUE(std::isinf(m.psnr));
    }
    // The frames the viewer has passed are let go, down to the capacity.
    EXPECT_EQ(history.Kept(), 40u - 7u);
    const SourceMatch later = history.Match(Decoded(12));
    ASSERT_NE(later.frame, nullptr);
    EXPECT_EQ(later.frame->frameNumber, 12u);
    EXPECT_EQ(history.Kept(), 40u - 13u);
}

// The viewer announces only the newest picture it has decoded: after many
// small frames it may skip far ahead of the last match.
TEST(SourceHistory, APictureFarAheadOfTheLastMatchIsMatchedToo) {
    SourceHistory history(4);
    Send(history, 0, 40);
    ASSERT_NE(history.Match(Decoded(0)).frame, nullptr);
    const SourceMatch ahead = history.Match(Decoded(39));
    ASSERT_NE(ahead.frame, nullptr);
    EXPECT_EQ(ahead.frame->frameNumber, 39u);
}

TEST(SourceHistory, TheByteBudgetBoundsWhatALaggingViewerHolds) {
    const std::size_t picture = PictureOf(0).size();
    SourceHistory history(4, picture * 10);
    Send(history, 0, 40);
    EXPECT_EQ(history.Kept(), 10u);
}

// A frame delivered after the picture was announced cannot be its source.
TEST(SourceHistory, OnlyFramesDeliveredBeforeThePictureAreCandidates) {
    SourceHistory history;
    Send(history, 0, 3);
    const SourceMatch m = history.Match(Decoded(2), 1001);
    ASSERT_NE(m.frame, nullptr);
    EXPECT_LE(m.frame->frameNumber, 1u);
    EXPECT_EQ(history.Match(Decoded(2), 999).frame, nullptr);
}

}  // namespace
}  // namespace vantrel::tools
