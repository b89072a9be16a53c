// The sharing engine, capturing the synthetic desktop and encoding with the real
// codec, feeds the viewing engine through an in-process transport; the viewer's
// picture must match what was captured.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include "testsupport/windows_test_window.h"
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "browse/video_browse_internal.h"
#include "capture/quimbro.h"
#include "contracts/picture_format.h"
#include "share/IVideoEngineShare.h"
#include "testsupport/browse_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace vantrel::browse_test;

constexpr std::uintptr_t kContext = 1;
constexpr int kQuality = 24;
constexpr std::uint32_t kFrameRate = 10;
// Measured on the synthetic desktop at quality 24 (RGB, over all pixel bytes):
// 31.5 dB at 640 x 360, 32.4 dB at 800 x 600, 33.6 dB at 1023 x 767. A picture
// one row or one pixel off gives 14.7 to 17.3 dB.
constexpr double kMinPsnr = 28.0;

// The latest captured picture, as the capture source handed it out.
struct SourcePicture {
    std::mutex mutex;
    RecorderScreenInfo info{};         // Guarded by mutex.
    std::vector<unsigned char> bytes;  // Guarded by mutex.
    int frames = 0;                    // Guarded by mutex.
};

void ObserveFrame(void* context, const RecorderScreenInfo& info, const RecorderFrame& frame) {
    auto* source = static_cast<SourcePicture*>(context);
    std::lock_guard<std::mutex> lock(source->mutex);
    source->info = info;
    source->bytes.assign(frame.pPicture, frame.pPicture + frame.nLength);
    ++source->frames;
}

// Carries every message, in order and with its channel type, to the attached
// viewer. The sharing side calls in on two threads; the viewer takes OnData
// from one at a time, and never alongside its Begin or End, which the test
// makes through WithViewerLocked.
class Transport final : public IVideoShareDataSink {
public:
    int OnShareInfo(int channelType, std::uint32_t length, const char* data) override {
        Deliver(channelType, length, data);
        return 0;
    }
    int OnShareData(int channelType, std::uint32_t length, const char* data) override {
        Deliver(channelType, length, data);
        return 0;
    }

    template <typename F>
    void WithViewerLocked(F f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        f(m_viewer);
    }

private:
    void Deliver(int channelType, std::uint32_t length, const char* data) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_viewer != nullptr) m_viewer->OnData(data, length, channelType);
    }

    std::mutex m_mutex;
    IVideoEngineBrowse* m_viewer = nullptr;  // Guarded by m_mutex.
};

// PSNR over the pixel bytes of two pictures of one format (row padding left out).
double Psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int bits,
            int width, int height) {
    const int stride = vantrel::PictureStride(bits, width);
    const int rowBytes = bits / 8 * width;
    double squares = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < rowBytes; ++x) {
            if (bits == 32 && x % 4 == 3) continue;  // the X byte
            const double d =
                double(a[std::size_t(y) * stride + x]) - b[std::size_t(y) * stride + x];
            squares += d * d;
        }
    }
    const double samples = double(height) * width * 3;
    const double mse = squares / samples;
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class BrowseEndToEndTest : public ::testing::Test {
protected:
    void StartSharing(int width, int height) {
        vantrel::quimbro::UseSyntheticDesktop(width, height);
        StartSharingChosenSource();
    }

    void StartSharingChosenSource() {
        vantrel::quimbro::SetFrameObserver(&ObserveFrame, &m_source);
        m_share = IVideoEngineShare::Instance();
        ASSERT_NE(m_share, nullptr);
        ASSERT_EQ(m_share->VEShareBegin(3, &m_transport, kQuality, kFrameRate), 0);
    }

    void AttachViewer() {
        m_transport.WithViewerLocked([&](IVideoEngineBrowse*& viewer) {
            viewer = IVideoEngineBrowse::Instance();
            ASSERT_NE(viewer, nullptr);
            ASSERT_EQ(viewer->VEBrowseBegin(kContext, &m_sink), 0);
            m_viewer = viewer;
        });
    }

    bool WaitForSourceFrames(int count) {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(m_source.mutex);
                return m_source.frames >= count;
            },
            30s);
    }

    // Stops sharing; then waits until the viewer shows the last captured
    // picture at the bound, and returns the PSNR it reached (0 on time-out).
    double StopSharingAndCompare() {
        m_share->VEShareEnd();
        vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
        std::lock_guard<std::mutex> lock(m_source.mutex);
        const RecorderScreenInfo info = m_source.info;
        const int bits = info.nBitsPerPixel, width = info.nWidth, height = info.nHeight;
        const std::int32_t size = vantrel::PictureSize(bits, width, height);
        EXPECT_GT(size, 0);
        EXPECT_EQ(m_source.bytes.size(), std::size_t(size));
        std::vector<unsigned char> shown(std::size_t(size > 0 ? size : 0));
        double best = 0;
        WaitUntil(
            [&] {
                unsigned int length = 0;
                m_viewer->GetFrame(reinterpret_cast<char*>(shown.data()),
                                   static_cast<unsigned>(shown.size()), &length);
                if (length != std::uint32_t(size)) return false;
                best = Psnr(m_source.bytes, shown, bits, width, height);
                return best >= kMinPsnr;
            },
            20s);
        // The bound tells a right picture from one a row off.
        const int stride = vantrel::PictureStride(bits, width);
        std::vector<unsigned char> rowOff(shown.begin() + stride, shown.end());
        rowOff.resize(shown.size());
        EXPECT_LT(Psnr(m_source.bytes, rowOff, bits, width, height), kMinPsnr);
        std::printf("viewer PSNR %.2f dB at %d x %d x %d\n", best, width, height, bits);
        return best;
    }

    void TearDown() override {
        if (m_share) m_share->VEShareEnd();
        vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
        m_transport.WithViewerLocked([](IVideoEngineBrowse*& viewer) {
            if (viewer) viewer->VEBrowseEnd();
            viewer = nullptr;
        });
        IVideoEngineShare::Release();
        IVideoEngineBrowse::Release();
    }

    SourcePicture m_source;
    Transport m_transport;
    RecordingSink m_sink;
    IVideoEngineShare* m_share = nullptr;
    IVideoEngineBrowse* m_viewer = nullptr;
};

// One run: the viewer joins before the share starts, or after `sourceFrames`
// frames have gone by without it and asks for a key frame; then it must show
// the shared screen at its size.
struct ViewingCase {
    const char* name;
    int width, height;
    bool lateViewer;
    int sourceFrames;  // captured before the viewer is (late: is told to be) ready
    int finalFrames;   // captured before sharing stops (0: no further wait)
    friend void PrintTo(const ViewingCase& c, std::ostream* out) { *out << c.name; }
};

class BrowseEndToEndCases : public BrowseEndToEndTest,
                            public ::testing::WithParamInterface<ViewingCase> {};

TEST_P(BrowseEndToEndCases, ViewerShowsTheSharedScreen) {
    const ViewingCase& c = GetParam();
    if (!c.lateViewer) AttachViewer();
    StartSharing(c.width, c.height);
    ASSERT_TRUE(WaitForSourceFrames(c.sourceFrames));
    if (c.lateViewer) {
        AttachViewer();
        // Delta frames without a format: the viewer has nothing to decode into
        // until the request re-sends the format and a key frame.
        ASSERT_TRUE(WaitForSourceFrames(c.sourceFrames + 3));
        m_share->VEShareRequestIFrame();
    }
    ASSERT_TRUE(m_sink.WaitForReady(1, 20s));
    if (c.finalFrames > 0) {
        ASSERT_TRUE(WaitForSourceFrames(c.finalFrames));
    }
    const double psnr = StopSharingAndCompare();
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_GE(psnr, kMinPsnr);
    EXPECT_EQ(m_viewer->CanBlt(), 1);
    // The pair from Begin, then the shared screen's size.
    const auto formats = m_sink.Formats();
    ASSERT_GE(formats.size(), 4u);
    EXPECT_TRUE(SameRect(formats[2].rect, VERect{0, 0, c.width, c.height}));
    unsigned int size = 0;
    char byte;
    m_viewer->GetFrame(&byte, 1, &size);
    std::lock_guard<std::mutex> lock(m_source.mutex);
    EXPECT_EQ(m_source.info.nWidth, c.width);
    EXPECT_EQ(m_source.info.nHeight, c.height);
    EXPECT_EQ(size, static_cast<unsigned>(
                        vantrel::PictureSize(m_source.info.nBitsPerPixel, c.width, c.height)));
}

INSTANTIATE_TEST_SUITE_P(Runs, BrowseEndToEndCases,
                         ::testing::Values(ViewingCase{"ViewerFromTheStart", 640, 360, false, 8, 0},
                                           ViewingCase{"LateViewerCatchesUpThroughAKeyFrameRequest",
                                                       800, 600, true, 5, 12},
                                           ViewingCase{"OddPictureSize", 1023, 767, false, 6, 0}),
                         [](const ::testing::TestParamInfo<ViewingCase>& row) {
                             return row.param.name;
                         });

#if defined(_WIN32)
// The Windows screen through GDI (wine has no desktop duplication), covered
// by a window of a known pattern: what the viewer shows matches what was
// captured.
TEST_F(BrowseEndToEndTest, ViewerShowsTheWindowsScreenCapturedThroughGdi) {
    const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
    vantrel::testsupport::TestWindow window(::GetSystemMetrics(SM_XVIRTUALSCREEN),
                                            ::GetSystemMetrics(SM_YVIRTUALSCREEN), width, height);
    ASSERT_NE(window.Handle(), nullptr)
        << "no window (is DISPLAY an X server?): " << window.Error();
    ASSERT_TRUE(window.Shown()) << "the screen never showed the window";
    AttachViewer();
    vantrel::quimbro::UseWindowsScreen();
    StartSharingChosenSource();
    ASSERT_TRUE(WaitForSourceFrames(6));
    ASSERT_TRUE(m_sink.WaitForReady(1, 20s));
    const double psnr = StopSharingAndCompare();
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_GE(psnr, kMinPsnr);
    std::lock_guard<std::mutex> lock(m_source.mutex);
    EXPECT_EQ(m_source.info.nWidth, width);
    EXPECT_EQ(m_source.info.nHeight, height);
}
#endif

}  // namespace
