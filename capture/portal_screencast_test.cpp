// The capture source on the desktop portal's screen cast, against a real
// compositor: a private headless sway with PipeWire and the portal
// (testsupport/wayland_session.h). One session serves the suite that shares;
// the failure cases each get their own, since they stop parts of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/portal_screencast_internal.h"
#include "capture/quimbro.h"
#include "capture/recorder_source_internal.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_video_sink.h"
#include "testsupport/require_environment.h"
#include "testsupport/wayland_session.h"

namespace vantrel::quimbro {
namespace {

using testing::RecordingSink;
using testing::SinkEvent;
using vantrel::testing::LogCapture;
using vantrel::testing::WaylandSession;

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr std::uint32_t kBackground = 0x2050A0;
constexpr auto kTimeout = std::chrono::seconds(20);

// Captures at about the share's pace until `done` holds or the time is up.
// `failures`, where given, counts the captures that failed (CaptureFrame 2),
// before `done` is asked.
template <typename Done>
bool CaptureUntil(CRecorderVideoSource& source, Done done,
                  std::chrono::milliseconds timeout = kTimeout, int* failures = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (source.CaptureFrame() == 2 && failures != nullptr) ++*failures;
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The pixel at (x, y) of a delivered picture as 0xRRGGBB.
std::uint32_t PixelAt(const SinkEvent& frame, int width, int bitsPerPixel, int x, int y) {
    const int bytes = bitsPerPixel / 8;
    const int stride = ((width * bytes) + 3) / 4 * 4;
    const std::uint8_t* p = frame.picture.data() + static_cast<std::size_t>(y) * stride +
                            static_cast<std::size_t>(x) * bytes;
    return (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) |
           p[0];
}

bool NearColour(std::uint32_t a, std::uint32_t b) {
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d < -2 || d > 2) return false;
    }
    return true;
}

std::vector<RecorderScreenInfo> ScreenInfos(const RecordingSink& sink) {
    std::vector<RecorderScreenInfo> infos;
    for (const SinkEvent& e : sink.Events())
        if (e.kind == SinkEvent::kScreenInfo) infos.push_back(e.info);
    return infos;
}

class PortalScreenCastTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_session = new WaylandSession();
        // Each test fails (skips without VANTREL_REQUIRE_TEST_ENV=1) when the
        // desktop did not come up.
        s_session->Start(kWidth, kHeight, kBackground, /*ticker=*/true);
    }
    static void TearDownTestSuite() {
        delete s_session;
        s_session = nullptr;
    }
    void SetUp() override {
        if (!s_session->IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(s_session->Error());
        SetPointerVisible(true);
        SetPortalRestoreToken("");
        s_session->SetChooserAnswer("HEADLESS-1");
    }
    void TearDown() override { UseX11Screen(); }

    static WaylandSession* s_session;
};
WaylandSession* PortalScreenCastTest::s_session = nullptr;

struct ShareCase {
    const char* name;
    int bitsPerPixel;
    PortalPointer pointer;
    bool pointerVisible;
};

class PortalShareTest : public PortalScreenCastTest,
                        public ::testing::WithParamInterface<ShareCase> {};

// The picture is the output at its size, the background in its colour, the
// ticker window changes it, screen info comes first, and nothing follows
// EndRecord.
TEST_P(PortalShareTest, DeliversTheOutputAtItsSizeAndColour) {
    const ShareCase& c = GetParam();
    PortalScreenCastOptions options;
    options.pointer = c.pointer;
    UsePortalScreenCast(options);
    SetPointerVisible(c.pointerVisible);
    LogCapture log;
    RecordingSink sink;
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, c.bitsPerPixel), 0)
        << ::testing::PrintToString(log.Texts()) << s_session->Log("xdpw");
    ASSERT_NE(source.BeginRecord(), 0);
    int failures = 0;
    ASSERT_TRUE(CaptureUntil(
        source, [&] { return sink.Frames() >= 1; }, kTimeout, &failures));
    const std::vector<SinkEvent> events = sink.Events();
    ASSERT_EQ(events.front().kind, SinkEvent::kScreenInfo);
    EXPECT_EQ(events.front().info.nWidth, kWidth);
    EXPECT_EQ(events.front().info.nHeight, kHeight);
    EXPECT_EQ(events.front().info.nBitsPerPixel, c.bitsPerPixel);
    const SinkEvent first = sink.LastFrame();
    const std::size_t stride = (static_cast<std::size_t>(kWidth) * c.bitsPerPixel / 8 + 3) / 4 * 4;
    ASSERT_EQ(first.picture.size(), stride * kHeight);
    // The background, away from the ticker window in the top-left corner.
    for (const auto& [x, y] :
         {std::pair{kWidth - 1, kHeight - 1}, std::pair{kWidth / 2, kHeight / 2},
          std::pair{400, 10}, std::pair{10, 300}}) {
        EXPECT_TRUE(NearColour(PixelAt(first, kWidth, c.bitsPerPixel, x, y), kBackground))
            << std::hex << PixelAt(first, kWidth, c.bitsPerPixel, x, y) << " at " << std::dec << x
            << "," << y;
    }
    // The window's text changes, so a later picture differs in its corner.
    ASSERT_TRUE(CaptureUntil(
        source, [&] { return sink.LastFrame().picture != first.picture; }, kTimeout, &failures));
    EXPECT_EQ(ScreenInfos(sink).size(), 1u);
    EXPECT_EQ(failures, 0);

    source.EndRecord();
    const std::size_t count = sink.Events().size();
    EXPECT_EQ(source.CaptureFrame(), 1);  // not recording
    EXPECT_EQ(sink.Events().size(), count);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PortalShareTest,
    ::testing::Values(ShareCase{"Depth24EmbeddedPointer", 24, PortalPointer::kEmbedded, true},
                      // The portal here offers no metadata pointer: embedded instead.
                      ShareCase{"Depth32MetadataPointer", 32, PortalPointer::kMetadata, true},
                      ShareCase{"Depth24NoPointer", 24, PortalPointer::kEmbedded, false}),
    [](const ::testing::TestParamInfo<ShareCase>& param) { return std::string(param.param.name); });

TEST_F(PortalScreenCastTest, SizeChangeOfTheOutputComesThroughScreenInfo) {
    UsePortalScreenCast();
    RecordingSink sink;
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, 24), 0);
    ASSERT_NE(source.BeginRecord(), 0);
    ASSERT_TRUE(CaptureUntil(source, [&] { return sink.Frames() >= 1; }));
    ASSERT_TRUE(s_session->Run("swaymsg output HEADLESS-1 resolution 1024x768"));
    const bool resized = CaptureUntil(source, [&] {
        const auto infos = ScreenInfos(sink);
        return infos.back().nWidth == 1024 && infos.back().nHeight == 768 &&
               sink.LastFrame().picture.size() == 1024u * 3 * 768;
    });
    s_session->Run("swaymsg output HEADLESS-1 resolution " + std::to_string(kWidth) + "x" +
                   std::to_string(kHeight));
    ASSERT_TRUE(resized) << s_session->Log("xdpw");
    // Every picture after a screen info has that info's size.
    RecorderScreenInfo current{};
    for (const SinkEvent& e : sink.Events()) {
        if (e.kind == SinkEvent::kScreenInfo)
            current = e.info;
        else
            EXPECT_EQ(e.picture.size(), (current.nWidth * 3u + 3) / 4 * 4 * current.nHeight);
    }
    source.EndRecord();
}

// The first share asks the user (the chooser runs) and hands out a token; a
// share with that token starts without asking again.
TEST_F(PortalScreenCastTest, SecondShareWithTheRestoreTokenAsksNoOne) {
    UsePortalScreenCast();
    const int before = s_session->ChooserCalls();
    std::string token;
    {
        RecordingSink sink;
        CRecorderVideoSource source;
        ASSERT_EQ(source.Initialize(&sink, 24), 0);
        EXPECT_EQ(s_session->ChooserCalls(), before + 1);
        token = PortalRestoreToken();
        ASSERT_FALSE(token.empty());
    }
    SetPortalRestoreToken("");  // as a host that kept the token in a file would start
    SetPortalRestoreToken(token);
    {
        RecordingSink sink;
        CRecorderVideoSource source;
        ASSERT_EQ(source.Initialize(&sink, 24), 0);
        ASSERT_NE(source.BeginRecord(), 0);
        EXPECT_TRUE(CaptureUntil(source, [&] { return sink.Frames() >= 1; }));
        EXPECT_EQ(s_session->ChooserCalls(), before + 1);
        EXPECT_FALSE(PortalRestoreToken().empty());
        source.EndRecord();
    }
    // Without persistence there is no token, and the user is asked each time.
    PortalScreenCastOptions once;
    once.persist = PortalPersist::kNone;
    UsePortalScreenCast(once);
    RecordingSink sink;
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, 24), 0);
    EXPECT_EQ(s_session->ChooserCalls(), before + 2);
}

// A refused share fails Initialize with one line naming why; the source
// shares again right after.
TEST_F(PortalScreenCastTest, RefusedShareFailsInitializeAndTheSourceStaysUsable) {
    struct Case {
        const char* name;
        std::string chooserAnswer;
        PortalSource source;
        const char* line;
    } cases[] = {
        {"dialog cancelled", "", PortalSource::kMonitor,
         "CRecorderVideoSource::Initialize() Failed: the user cancelled the screen cast dialog"},
        {"window sharing not offered", "HEADLESS-1", PortalSource::kWindow,
         "CRecorderVideoSource::Initialize() Failed: the desktop portal offers no window sharing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_session->SetChooserAnswer(c.chooserAnswer);
        PortalScreenCastOptions options;
        options.source = c.source;
        UsePortalScreenCast(options);
        LogCapture log;
        RecordingSink sink;
        CRecorderVideoSource source;
        EXPECT_NE(source.Initialize(&sink, 24), 0);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.line});
        EXPECT_EQ(source.BeginRecord(), 0);

        s_session->SetChooserAnswer("HEADLESS-1");
        UsePortalScreenCast();
        ASSERT_EQ(source.Initialize(&sink, 24), 0);
        ASSERT_NE(source.BeginRecord(), 0);
        EXPECT_TRUE(CaptureUntil(source, [&] { return sink.Frames() >= 1; }));
        source.EndRecord();
    }
}

// A desktop of its own for each test (static: no ticker), since these stop
// parts of it or need the screen unchanged.
class PortalOwnDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_Session.Start(320, 240, kBackground, /*ticker=*/false))
            VANTREL_MISSING_TEST_ENVIRONMENT(m_Session.Error());
        SetPortalRestoreToken("");
        SetPointerVisible(true);
        UsePortalScreenCast();
    }
    void TearDown() override {
        UseX11Screen();
        m_Session.Stop();
    }
    WaylandSession m_Session;
};

TEST_F(PortalOwnDesktopTest, MissingPartsFailInitializeWithOneLine) {
    struct Case {
        const char* name;
        const char* stop;     // process to stop first (null: none)
        const char* busName;  // its name on the session bus (null: none)
        bool noBus;           // point at a bus that does not exist
        const char* prefix;   // of the one line
    } cases[] = {
        {"no session bus", nullptr, nullptr, true,
         "CRecorderVideoSource::Initialize() Failed: no session bus"},
        {"no portal", "portal", "org.freedesktop.portal.Desktop", false,
         "CRecorderVideoSource::Initialize() Failed: no desktop portal on the session bus"},
        {"no PipeWire", "pipewire", nullptr, false,
         "CRecorderVideoSource::Initialize() Failed: PipeWire is not running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stop != nullptr) {
            ASSERT_TRUE(m_Session.StopProcess(c.stop));
        }
        if (c.busName != nullptr) {
            ASSERT_TRUE(m_Session.WaitForBusNameGone(c.busName));
        }
        const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (c.noBus) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-bus", 1);
        LogCapture log;
        RecordingSink sink;
        CRecorderVideoSource source;
        EXPECT_NE(source.Initialize(&sink, 24), 0);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        const std::vector<std::string> lines = log.Texts();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
        // The source still works on another backend.
        UseSyntheticDesktop(64, 48);
        ASSERT_EQ(source.Initialize(&sink, 24), 0);
        ASSERT_NE(source.BeginRecord(), 0);
        EXPECT_EQ(source.CaptureFrame(), 0);
        source.EndRecord();
        UsePortalScreenCast();
        if (c.stop != nullptr) {  // the next case starts from a whole desktop
            m_Session.Stop();
            ASSERT_TRUE(m_Session.Start(320, 240, kBackground, false)) << m_Session.Error();
        }
    }
}

// The share ends from outside (the portal backend goes away, as when the user
// stops sharing): captures fail with one line saying so, and nothing more is
// delivered.
TEST_F(PortalOwnDesktopTest, StreamEndedFromOutsideStopsCaptureWithOneLine) {
    LogCapture log;
    RecordingSink sink;
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, 32), 0) << ::testing::PrintToString(log.Texts());
    ASSERT_NE(source.BeginRecord(), 0);
    // The compositor's first picture may come before the stream is ready on a
    // slow machine; a change of the screen brings another.
    if (!CaptureUntil(
            source, [&] { return sink.Frames() >= 1; }, std::chrono::seconds(3))) {
        ASSERT_TRUE(m_Session.Run("swaymsg output HEADLESS-1 bg '#2060a0' solid_color"));
        ASSERT_TRUE(CaptureUntil(source, [&] { return sink.Frames() >= 1; }));
    }
    ASSERT_TRUE(m_Session.StopProcess("xdpw"));
    int failures = 0;
    ASSERT_TRUE(CaptureUntil(
        source, [&] { return failures > 0; }, kTimeout, &failures));
    const std::size_t count = sink.Events().size();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(source.CaptureFrame(), 2);
    EXPECT_EQ(sink.Events().size(), count);
    const std::vector<std::string> lines = log.Texts();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(
        lines[0].rfind("CRecorderVideoSource::CaptureFrame() Failed: the shared stream ended", 0),
        0u)
        << lines[0];
    source.EndRecord();
}

// A compositor may send a picture only once something changes: a share that
// starts on an unchanged screen (not the first after the desktop started)
// delivers nothing and logs nothing until then, and then the new content.
TEST_F(PortalOwnDesktopTest, UnchangedScreenDeliversNothingUntilItChanges) {
    {
        RecordingSink sink;
        CRecorderVideoSource source;
        ASSERT_EQ(source.Initialize(&sink, 24), 0);
    }
    LogCapture log;
    RecordingSink sink;
    CRecorderVideoSource source;
    ASSERT_EQ(source.Initialize(&sink, 24), 0) << ::testing::PrintToString(log.Texts());
    ASSERT_NE(source.BeginRecord(), 0);
    for (int i = 0; i < 3; ++i) {
        if (source.CaptureFrame() != 0) {
            EXPECT_TRUE(sink.Events().empty());
        }
    }
    ASSERT_TRUE(m_Session.Run("swaymsg output HEADLESS-1 bg '#c03010' solid_color"));
    ASSERT_TRUE(CaptureUntil(source, [&] {
        return sink.Frames() > 0 &&
               NearColour(PixelAt(sink.LastFrame(), 320, 24, 160, 120), 0xC03010);
    }));
    const std::vector<SinkEvent> events = sink.Events();
    EXPECT_EQ(events.front().kind, SinkEvent::kScreenInfo);
    EXPECT_TRUE(log.Texts().empty()) << ::testing::PrintToString(log.Texts());
    source.EndRecord();
}

}  // namespace
}  // namespace vantrel::quimbro
