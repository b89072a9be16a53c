// The tools as a user runs them: headless, on the synthetic desktop, over
// 127.0.0.1 with ephemeral ports. Every process is bounded in time and killed
// at the end of its test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browse/IVideoEngineBrowse.h"
#include "browse/browse_recovery.h"
#include "testsupport/child_process.h"
#include "testsupport/program_test.h"
#include "testsupport/require_environment.h"
#include "testsupport/xvfb_test_server.h"
#include "tools/common/console.h"
#include "tools/common/engine_sinks.h"
#include "tools/common/picture.h"
#include "tools/common/tcp.h"
#include "tools/common/video_message.h"
#include "tools/common/wire_framing.h"

namespace vantrel::tools {
namespace {

// Measured at 320x240, quality 30: about 28 dB between a decoded picture and
// its source (the synthetic desktop is dense text). The bound leaves room for
// codec and timing differences but fails on a wrong or shifted picture.
constexpr double kPsnrBound = 25.0;
// For a viewer with a window in a leak-checking build: what the desktop
// libraries keep is not Vantrel's.
const std::string kDesktopLeaks =
    "LSAN_OPTIONS=suppressions=" VANTREL_SOURCE_DIR "/tools/lsan_suppressions.txt";
// Keeps the options the suite runs with and adds the desktop libraries' suppressions.
const std::string kDesktopRaces = [] {
    const char* options = std::getenv("TSAN_OPTIONS");
    std::string out = "TSAN_OPTIONS=";
    if (options && *options) out += std::string(options) + ":";
    return out + "suppressions=" VANTREL_SOURCE_DIR "/tools/tsan_suppressions.txt";
}();

// The environment of a viewer that opens a window. Under a sanitizer it draws
// with SDL's software renderer and no OpenGL: Mesa's software OpenGL driver,
// which SDL would pick on a display without a GPU, is unloaded when the viewer
// closes its display connection and leaves a few allocations behind that the
// leak check can no longer attribute to it (its module is gone), and its worker
// threads' synchronisation is not instrumented. The release build shows the
// window through OpenGL.
std::vector<std::string> WindowEnvironment(const std::string& display) {
    std::vector<std::string> env = {"DISPLAY=" + display, kDesktopLeaks, kDesktopRaces};
#if VANTREL_SANITIZED
    env.push_back("SDL_RENDER_DRIVER=software");
    env.push_back("SDL_FRAMEBUFFER_ACCELERATION=0");
#endif
    return env;
}

using Child = vantrel::testing::ChildProcess;
using vantrel::testing::CpuSeconds;
using vantrel::testing::Pngs;
using vantrel::testing::ReadFile;
using vantrel::testing::SummaryNumber;
using vantrel::testing::WaitUntil;

class ToolsTest : public vantrel::testing::ProgramTest {
protected:
    ToolsTest() : ProgramTest("vantrel-tools") {}
};

void ExpectPng(const std::string& path, int width, int height) {
    Picture p;
    std::string error;
    ASSERT_TRUE(ReadPng(path, p, error)) << error;
    EXPECT_EQ(p.width, width) << path;
    EXPECT_EQ(p.height, height) << path;
}

// The best PSNR of `picture` against any of the source PNGs.
double BestPsnr(const std::string& picturePath, const std::vector<std::string>& sources) {
    Picture decoded, source;
    std::string error;
    if (!ReadPng(picturePath, decoded, error)) return 0;
    double best = 0;
    for (const auto& s : sources)
        if (ReadPng(s, source, error)) best = std::max(best, Psnr(decoded, source));
    return best;
}

TEST_F(ToolsTest, LoopbackHeadlessWritesThreePicturesAndAGoodPsnr) {
    Child run(dir, "loopback",
              {VANTREL_LOOPBACK_BIN, "--size", "320x240", "--duration", "2", "--quiet", "--png",
               dir + "/out", "--record", dir + "/rec.vtr"});
    ASSERT_TRUE(run.Started());
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const std::string summary = run.Out();
    EXPECT_GT(SummaryNumber(summary, "PSNR"), kPsnrBound) << summary;
    EXPECT_GT(SummaryNumber(summary, "frames decoded"), 0) << summary;
    ExpectPng(dir + "/out/source.png", 320, 240);
    ExpectPng(dir + "/out/decoded.png", 320, 240);
    ExpectPng(dir + "/out/side-by-side.png", 648, 240);

    // The recording: every message is listed, and the frames make a stream
    // that ffprobe reads with the right count and size.
    const double messages = SummaryNumber(summary, "messages");
    const double frames = SummaryNumber(summary, "frames sent");
    Child dump(dir, "dump", {VANTREL_DUMP_BIN, "--h264", dir + "/out.h264", dir + "/rec.vtr"});
    ASSERT_EQ(dump.Wait(), 0) << dump.Err();
    const std::string listing = dump.Out();
    EXPECT_NE(listing.find("summary: " + std::to_string(int(messages)) + " messages"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("frames: " + std::to_string(int(frames)) + " complete"),
              std::string::npos)
        << listing;
    if (std::system("command -v ffprobe > /dev/null 2>&1") != 0)
        VANTREL_MISSING_TEST_ENVIRONMENT("no ffprobe");
    Child probe(dir, "ffprobe",
                {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                 "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0",
                 dir + "/out.h264"});
    ASSERT_EQ(probe.Wait(), 0) << probe.Err();
    EXPECT_EQ(probe.Out(), "320,240," + std::to_string(int(frames)) + "\n");
}

// At 10 % loss the picture comes back: by reference, the default with
// --loss, which mostly hides the loss (the recovery row shows it is on; the
// recovery itself is the next test's), and with key frames only, whose key
// frames that answer a loss go three times (sent once, at 10 % nearly every
// one lost a fragment and was asked for again: 7 of 99 frames shown in 20 s).
TEST_F(ToolsTest, LoopbackWithTenPercentLossRecovers) {
    struct Case {
        std::vector<std::string> flags;
        const char* recoveryRow;  // in the summary's recovery row
        bool lossSeen;            // losses detected and pictures decoded after them
    };
    const Case cases[] = {{{}, "loss reports", false}, {{"--recovery", "off"}, "off", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "default" : c.flags.back());
        std::vector<std::string> args = {VANTREL_LOOPBACK_BIN,
                                         "--synthetic",
                                         "--size",
                                         "320x240",
                                         "--fps",
                                         "10",
                                         "--duration",
                                         "3",
                                         "--loss",
                                         "10",
                                         "--seed",
                                         "3",
                                         "--quiet",
                                         "--png",
                                         dir};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Child run(dir, "loopback", args);
        ASSERT_EQ(run.Wait(), 0) << run.Err();
        const std::string summary = run.Out();
        if (c.lossSeen) {
            EXPECT_GT(SummaryNumber(summary, "losses detected"), 0) << summary;
            EXPECT_GT(SummaryNumber(summary, "decoded after loss"), 0) << summary;
        }
        EXPECT_GE(SummaryNumber(summary, "frames decoded") * 2,
                  SummaryNumber(summary, "frames sent"))
            << summary;
        EXPECT_GT(SummaryNumber(summary, "PSNR"), kPsnrBound) << summary;
        const std::size_t row = summary.find("\n  recovery ");
        ASSERT_NE(row, std::string::npos) << summary;
        const std::string line = summary.substr(row + 1, summary.find('\n', row + 1) - row - 1);
        EXPECT_NE(line.find(c.recoveryRow), std::string::npos) << line;
    }
}

// With recovery by reference the viewer reports the loss it measures and the
// sharer repeats fragments more often at a high loss (the real codec through
// the loopback's transport, the way back lossy too): most frames sent are
// shown at 10 % and at 30 % (before the repeat rule 64-76 % at 30 % with
// these settings, 83-87 % with it). Counts, not timings.
TEST_F(ToolsTest, LoopbackWithRecoveryShowsMostFramesOverLossRates) {
    struct Case {
        const char* loss;
        int shownPercent;  // at least, of the frames sent
    };
    for (const Case c : {Case{"10", 80}, Case{"30", 75}}) {
        SCOPED_TRACE(std::string(c.loss) + " % loss");
        Child run(dir, "loopback",
                  {VANTREL_LOOPBACK_BIN, "--synthetic", "--size", "320x240", "--fps", "10",
                   "--duration", "6", "--loss", c.loss, "--seed", "3", "--recovery", "on",
                   "--no-load-limit", "--quiet", "--png", dir});
        ASSERT_EQ(run.Wait(), 0) << run.Err();
        const std::string summary = run.Out();
        const double sent = SummaryNumber(summary, "frames sent");
        EXPECT_GT(sent, 20) << summary;
        EXPECT_GE(SummaryNumber(summary, "frames decoded") * 100, sent * c.shownPercent) << summary;
        EXPECT_NE(summary.find("loss reports"), std::string::npos) << summary;
        EXPECT_EQ(summary.find(" 0 loss reports"), std::string::npos) << summary;
    }
}

// Under a ceiling far below what the screen would take, every second stays
// under 1.2 x the ceiling and every frame sent still decodes.
TEST_F(ToolsTest, LoopbackUnderACeilingStaysUnderItAndDecodes) {
    Child run(dir, "loopback",
              {VANTREL_LOOPBACK_BIN, "--synthetic", "--size", "640x360", "--fps", "10", "--quality",
               "20", "--duration", "3", "--max-kbps", "100", "--quiet", "--png", dir});
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const std::string summary = run.Out();
    EXPECT_LE(SummaryNumber(summary, "worst second"), 120) << summary;
    const double sent = SummaryNumber(summary, "frames sent");
    EXPECT_GT(sent, 3) << summary;
    EXPECT_EQ(SummaryNumber(summary, "frames decoded"), sent) << summary;
}

// Decoding keeps up with the capture rate: every frame sent is decoded (and,
// with no presentation limit, presented).
TEST_F(ToolsTest, LoopbackAtThirtyFramesASecondDecodesEveryFrame) {
    Child run(dir, "loopback",
              {VANTREL_LOOPBACK_BIN, "--synthetic", "--size", "320x240", "--fps", "30", "--max-fps",
               "0", "--duration", "2", "--quiet", "--png", dir});
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const std::string summary = run.Out();
    const double sent = SummaryNumber(summary, "frames sent");
    EXPECT_GT(sent, 30) << summary;
    EXPECT_EQ(SummaryNumber(summary, "frames decoded"), sent) << summary;
}

// A port on 127.0.0.1 that nobody listens on (bound, then closed).
int ClosedPort() {
    int port = 0;
    std::string error;
    const int fd = ListenTcp("127.0.0.1", 0, port, error);
    close(fd);
    return port;
}

TEST_F(ToolsTest, ErrorsSayWhyAndExitWithTheDocumentedCode) {
    int busyPort = 0;
    std::string error;
    const int busy = ListenTcp("127.0.0.1", 0, busyPort, error);
    ASSERT_GE(busy, 0) << error;
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const std::string taken = "127.0.0.1:" + std::to_string(busyPort);
    struct Case {
        std::vector<std::string> args;
        std::string says;
        int code;
        std::vector<std::string> env = {};
    };
    const std::vector<Case> cases = {
        {{VANTREL_LOOPBACK_BIN, "--fps", "0"}, "--fps: '0' is not a whole number from 1 to 60", 2},
        {{VANTREL_LOOPBACK_BIN, "--bogus"},
         "unknown flag '--bogus'\nusage: vantrel-loopback [flags]\n"
         "try 'vantrel-loopback --help' for the list of flags\n",
         2},
        {{VANTREL_SEND_BIN, "--every"}, "try 'vantrel-send --help'", 2},
        {{VANTREL_LOOPBACK_BIN, "--max-kbps", "-5"},
         "--max-kbps: '-5' is not a whole number from 0 to 1000000",
         2},
        {{VANTREL_SEND_BIN, "--max-kbps", "fast"},
         "--max-kbps: 'fast' is not a whole number from 0 to 1000000",
         2},
        {{VANTREL_LOOPBACK_BIN, "--x11", "--display", ":977"},
         "cannot open the X display ':977'",
         2},
        {{VANTREL_LOOPBACK_BIN, "--synthetic", "--x11"}, "cannot be combined", 2},
        {{VANTREL_LOOPBACK_BIN, "--synthetic", "--png", "/proc/vantrel/out"},
         "cannot create the folder /proc/vantrel/out: No such file or directory",
         2},
        {{VANTREL_LOOPBACK_BIN, "--synthetic", "--out", "/proc"},
         "cannot write into the folder /proc: ",
         2},
        {{VANTREL_SEND_BIN, "--listen", "nowhere"}, "is not ADDR:PORT", 2},
        {{VANTREL_SEND_BIN, "--synthetic", "--rtp", "127.0.0.1:5004", "--rtp", "127.0.0.1:5006",
          "--sdp", dir + "/two.sdp"},
         "--sdp describes one destination",
         2},
        // Every --rtp is checked, not only the first.
        {{VANTREL_SEND_BIN, "--synthetic", "--rtp", "127.0.0.1:5004", "--rtp", "127.0.0.1:0"},
         "--rtp: '127.0.0.1:0' is not HOST:PORT",
         2},
        {{VANTREL_SEND_BIN, "--synthetic", "--listen", taken},
         "cannot listen on " + taken + ": Address already in use",
         1},
        {{VANTREL_SEND_BIN, "--synthetic", "--listen", "127.0.0.1:0", "--record",
          "/proc/vantrel.vtr"},
         "cannot create /proc/vantrel.vtr: ",
         2},
        {{VANTREL_VIEW_BIN}, "no display", 2},
        {{VANTREL_VIEW_BIN, "--connect", closed},
         "no usable video driver",
         2,
         {"DISPLAY=:977", kDesktopLeaks, kDesktopRaces}},
        {{VANTREL_VIEW_BIN, "--connect", closed},
         "on DISPLAY=:977; use --png DIR",
         2,
         {"DISPLAY=:977", kDesktopLeaks, kDesktopRaces}},
        // A peer that accepts and never says hello (the busy port's listener).
        {{VANTREL_VIEW_BIN, "--connect", taken, "--png", dir + "/silent"},
         taken + " accepted the connection but sent no hello within 5 s",
         1},
        {{VANTREL_VIEW_BIN, "--connect", "::1:80", "--png", dir + "/v"}, "is not ADDR:PORT", 2},
        {{VANTREL_VIEW_BIN, "--connect", "[::1]:" + std::to_string(ClosedPort()), "--png",
          dir + "/v"},
         "cannot connect to [::1]:",
         1},
        // No display and no --synthetic: no silent fallback.
        {{VANTREL_LOOPBACK_BIN}, "no X display: DISPLAY is not set; use --synthetic", 2},
        {{VANTREL_SEND_BIN, "--listen", "127.0.0.1:0"},
         "no X display: DISPLAY is not set; use --synthetic",
         2},
        {{VANTREL_LOOPBACK_BIN, "--display", ":977"},
         "cannot open the X display ':977'; use --synthetic",
         2},
        // Sizes the encoder refuses.
        {{VANTREL_LOOPBACK_BIN, "--size", "4096x4096"},
         "--size 4096x4096 is 4096x4096; the H.264 encoder takes sides from 15 to 8688 pixels "
         "and at most 36864 macroblocks",
         2},
        {{VANTREL_SEND_BIN, "--size", "13x7"}, "--size 13x7 is 13x7; the H.264 encoder", 2},
        {{VANTREL_LOOPBACK_BIN, "--synthetic", "--size", "1x1"}, "--size 1x1 is 1x1", 2},
        {{VANTREL_LOOPBACK_BIN, "--x11", "--size", "64x48"},
         "--size applies to the synthetic desktop only",
         2},
        {{VANTREL_SEND_BIN, "--app", "999999"}, "--app: there is no process 999999", 2},
        // As a pid_t it would be -1: every process the user may signal.
        {{VANTREL_SEND_BIN, "--app", "4294967295"}, "--app: there is no process 4294967295", 2},
        {{VANTREL_LOOPBACK_BIN, "--loss", "150"}, "--loss: '150' is not a number from 0 to 100", 2},
        {{VANTREL_SEND_BIN, "--source-grace", "-1"},
         "--source-grace: '-1' is not a number from 0 to 3600",
         2},
        {{VANTREL_VIEW_BIN, "--connect", closed, "--png", dir + "/v"},
         "cannot connect to " + closed + ": Connection refused (is vantrel-send running? --wait",
         1},
        {{VANTREL_VIEW_BIN, "--connect", closed, "--png", "/proc/vantrel"},
         "cannot create the folder /proc/vantrel: ",
         2},
        {{VANTREL_DUMP_BIN}, "give exactly one recording FILE", 2},
        {{VANTREL_DUMP_BIN, dir + "/nonexist.vtr"},
         "cannot open " + dir + "/nonexist.vtr: No such file or directory",
         1},
        {{VANTREL_LOOPBACK_BIN, "--synthetic", "--app", "12"}, "are for the X11 screen only", 2},
        {{VANTREL_SEND_BIN, "--window", "0xZZ"}, "--window: '0xZZ' is not a window id", 2},
        {{VANTREL_SEND_BIN, "--app", "12,x"}, "--app: 'x' is not a process id", 2},
        {{VANTREL_LOOPBACK_BIN, "--monitor", "0", "--window", "0x1"}, "cannot be combined", 2},
    };
    for (const auto& c : cases) {
        Child run(dir, "bad", c.args, c.env);
        EXPECT_EQ(run.Wait(), c.code) << c.args[1] << " " << run.Err();
        EXPECT_NE(run.Err().find(c.says), std::string::npos) << run.Err();
    }
    close(busy);
    for (const char* tool :
         {VANTREL_LOOPBACK_BIN, VANTREL_SEND_BIN, VANTREL_VIEW_BIN, VANTREL_DUMP_BIN}) {
        Child run(dir, "version", {tool, "--version"});
        EXPECT_EQ(run.Wait(), 0) << tool;
        EXPECT_TRUE(std::regex_search(run.Out(), std::regex(R"(^vantrel-\w+ \d+\.\d+\.\d+\n$)")))
            << run.Out();
    }
}

// What to share on a display of the test's own: the lists, and a window or
// monitor that does not exist is an error that names it.
TEST_F(ToolsTest, ListsAndBadWindowOrMonitorOnARealDisplay) {
    vantrel::quimbro::testing::XvfbServer server(320, 240);
    if (!server.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server.Error());
    vantrel::quimbro::testing::XTestClient client(server.Display());
    const xcb_window_t window = client.CreateWindow(10, 10, 50, 40, 0x102030, 4321);
    ASSERT_NE(window, 0u);
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", window);
    {
        Child list(
            dir, "list",
            {VANTREL_SEND_BIN, "--display", server.Display(), "--list-windows", "--list-monitors"});
        EXPECT_EQ(list.Wait(), 0) << list.Err();
        EXPECT_TRUE(
            std::regex_search(list.Out(), std::regex("WINDOW +PID +SIZE\\+X\\+Y +TITLE\n" +
                                                     std::string(id) + " +4321 +50x40\\+10\\+10")))
            << list.Out();
        EXPECT_NE(list.Out().find("0 screen 320x240+0+0"), std::string::npos) << list.Out();
    }
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{VANTREL_SEND_BIN, "--window", "0x7abcde0"}, "window 0x7abcde0 does not exist"},
        {{VANTREL_LOOPBACK_BIN, "--monitor", "NOPE"}, "no monitor 'NOPE' on the display"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, {"--display", server.Display()});
        Child run(dir, "bad", args);
        EXPECT_EQ(run.Wait(), 2) << c.args[1];
        EXPECT_NE(run.Err().find(c.says), std::string::npos) << run.Err();
    }
}

// A bare Xvfb resets whenever its last client leaves and drops connections
// during the reset; the lists (a connection after the display check's) come
// out every time.
TEST_F(ToolsTest, ListsWorkOnAServerWithNoOtherClient) {
    vantrel::quimbro::testing::XvfbServer server(320, 240, 24, /*resetWhenIdle=*/true);
    if (!server.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server.Error());
    // About a third of the runs failed while the tools let the server reset.
    for (int run = 0; run < 12; ++run) {
        Child list(
            dir, "list",
            {VANTREL_SEND_BIN, "--display", server.Display(), "--list-monitors", "--list-windows"});
        ASSERT_EQ(list.Wait(), 0) << run << ": " << list.Err();
        EXPECT_NE(list.Out().find("0 screen 320x240+0+0"), std::string::npos) << list.Out();
    }
}

// --app of a running process with no window on the display is shared (its
// windows join as they open), and the user is told that the picture is blank
// until then; once it has a window, nothing is said.
TEST_F(ToolsTest, AppOfAProcessWithoutAWindowIsToldBlank) {
    vantrel::quimbro::testing::XvfbServer server(320, 240);
    if (!server.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server.Error());
    vantrel::quimbro::testing::XTestClient client(server.Display());
    const std::string pid = std::to_string(getpid());
    const std::string blank = "vantrel-loopback: --app: no window of process " + pid + " on " +
                              server.Display() + " yet; the picture stays blank until one opens";
    for (const bool withWindow : {false, true}) {
        SCOPED_TRACE(withWindow ? "with a window" : "without");
        if (withWindow) {
            ASSERT_NE(
                client.CreateWindow(10, 10, 64, 48, 0x2060a0, static_cast<std::uint32_t>(getpid())),
                0u);
        }
        Child run(dir, "app",
                  {VANTREL_LOOPBACK_BIN, "--display", server.Display(), "--app", pid, "--duration",
                   "1", "--quiet", "--png", dir + "/app"});
        EXPECT_EQ(run.Wait(), 0) << run.Err();
        EXPECT_EQ(run.Err().find(blank) != std::string::npos, !withWindow) << run.Err();
        EXPECT_NE(run.Err().find("capturing X11 application"), std::string::npos) << run.Err();
    }
}

// The port vantrel-send prints once it listens; 0 when it did not in time
// or ended first.
int SenderPort(Child& send) {
    int port = 0;
    WaitUntil([&] {
        std::smatch m;
        const std::string out = send.Out();
        if (!std::regex_search(out, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")))
            return !send.Running();
        port = std::stoi(m[1]);
        return true;
    });
    return port;
}

// What is shared is said at the start, to the user and to every viewer; a
// source that goes away is told to both, and vantrel-send ends with 1 once
// --source-grace is over: a closed window, a lost X server (which never
// "resumes").
TEST_F(ToolsTest, SendSaysWhatItSharesAndEndsWhenTheSourceGoes) {
    struct Case {
        const char* name;
        bool wholeScreen;  // else one window
        const char* gone;  // what the sender and the viewer say
    };
    const Case cases[] = {
        {"window closed", false, "the shared source is gone: window 0x"},
        {"server killed", true, "capture failed for more than 1 s: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<vantrel::quimbro::testing::XvfbServer>(320, 240);
        if (!server->IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server->Error());
        auto client = std::make_unique<vantrel::quimbro::testing::XTestClient>(server->Display());
        const xcb_window_t window = client->CreateWindow(10, 10, 64, 48, 0x2060a0, 4321);
        ASSERT_NE(window, 0u);
        client->Sync();
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", window);
        std::vector<std::string> args = {
            VANTREL_SEND_BIN, "--listen", "127.0.0.1:0",    "--display", server->Display(),
            "--fps",          "10",       "--source-grace", "1.5"};
        if (!c.wholeScreen) args.insert(args.end(), {"--window", id});
        Child send(dir, std::string("send-") + (c.wholeScreen ? "screen" : "window"), args);
        const int port = SenderPort(send);
        ASSERT_NE(port, 0) << send.Err();
        const std::string started =
            c.wholeScreen
                ? "sharing X11 screen " + server->Display() + ", 320x240, 10 pictures a second"
                : std::string("sharing X11 window ") + id + " of " + server->Display() +
                      ", 64x48, 10 pictures a second";
        EXPECT_TRUE(WaitUntil([&] {
            return send.Err().find("vantrel-send: " + started) != std::string::npos;
        })) << send.Err();
        Child view(dir, std::string("view-") + (c.wholeScreen ? "screen" : "window"),
                   {VANTREL_VIEW_BIN, "--connect", "127.0.0.1:" + std::to_string(port), "--png",
                    dir + "/v-" + std::to_string(port)});
        ASSERT_TRUE(WaitUntil([&] { return !Pngs(dir + "/v-" + std::to_string(port)).empty(); }))
            << view.Err() << send.Err();
        EXPECT_NE(view.Err().find("vantrel-view: sender: " + started), std::string::npos)
            << view.Err();
        EXPECT_EQ(Pngs(dir + "/v-" + std::to_string(port)).front(),
                  dir + "/v-" + std::to_string(port) + "/view-000001.png");

        if (c.wholeScreen) {
            client.reset();
            server.reset();  // the X server goes away
        } else {
            client->DestroyWindow(window);
            client->Sync();
        }
        EXPECT_EQ(send.Wait(), 1) << send.Err();
        EXPECT_NE(send.Err().find(c.gone), std::string::npos) << send.Err();
        EXPECT_NE(send.Err().find("the shared source did not come back within 1.5 s"),
                  std::string::npos)
            << send.Err();
        EXPECT_EQ(send.Err().find("capture resumed"), std::string::npos) << send.Err();
        EXPECT_EQ(view.Wait(), 1) << view.Err();
        EXPECT_NE(view.Err().find(std::string("vantrel-view: sender: ") + c.gone),
                  std::string::npos)
            << view.Err();
    }
}

// A monitor shared by its index and then removed (xrandr --delmonitor on a
// server of the test's own) is a source gone like a closed window: the sender
// tells the viewers and stderr and ends with 1 after --source-grace. The part
// of the root it covered keeps changing, and none of it is sent once the
// viewers were told: no picture after the note.
TEST_F(ToolsTest, SendEndsWhenTheSharedMonitorIsRemoved) {
    vantrel::quimbro::testing::XorgDummyServer server(1280, 480);
    if (!server.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server.Error());
    const auto setMonitor = [&](const std::string& name, int x) {
        return vantrel::quimbro::testing::RunXProgram(
                   {"xrandr", "--setmonitor", name, "640/100x480/100+" + std::to_string(x) + "+0",
                    "none"},
                   server.Display()) == 0;
    };
    ASSERT_TRUE(setMonitor("LEFT", 0));
    ASSERT_TRUE(setMonitor("RIGHT", 640));
    vantrel::quimbro::testing::XTestClient client(server.Display());
    const xcb_window_t window = client.CreateWindow(700, 40, 64, 48, 0x2060a0);
    ASSERT_NE(window, 0u);
    client.Sync();
    std::string index;
    {
        Child list(dir, "list",
                   {VANTREL_SEND_BIN, "--display", server.Display(), "--list-monitors"});
        ASSERT_EQ(list.Wait(), 0) << list.Err();
        std::smatch m;
        const std::string out = list.Out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((?:^|\n)(\d+) RIGHT 640x480\+640\+0)")))
            << out;
        index = m[1];
    }
    Child send(dir, "send",
               {VANTREL_SEND_BIN, "--listen", "127.0.0.1:0", "--display", server.Display(),
                "--monitor", index, "--fps", "10", "--source-grace", "1.5"});
    const int port = SenderPort(send);
    ASSERT_NE(port, 0) << send.Err();
    EXPECT_TRUE(WaitUntil([&] {
        return send.Err().find("vantrel-send: sharing X11 monitor") != std::string::npos;
    })) << send.Err();

    std::string error;
    const int fd = ConnectTcp("127.0.0.1", port, error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_TRUE(SendAll(fd, MakeHello(kRoleViewer)));
    FrameReader reader(Peer::kSender);
    int pictures = 0, picturesAfterNote = 0;
    std::string goneNote, notes;
    // Reads what has come; true once the sender closed the connection.
    const auto read = [&] {
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return false;
        reader.Feed(buffer, static_cast<std::size_t>(n));
        int channel = 0;
        std::string_view message;
        while (reader.Next(channel, message) == FrameReader::Result::kFrame) {
            if (channel == 13 || channel == 14) {
                ++pictures;
                if (!goneNote.empty()) ++picturesAfterNote;
            } else if (channel == kChannelSenderNote) {
                notes += std::string(message) + "\n";
                if (goneNote.empty() && message.find("the shared source is gone: monitor RIGHT") !=
                                            std::string_view::npos)
                    goneNote = message;
            }
        }
        return false;
    };
    // The window moves on the monitor: pictures keep coming.
    int step = 0;
    const auto move = [&] {
        ++step;
        client.MoveResizeWindow(window, 700 + (step % 2) * 200, 40 + (step % 3) * 100, 64, 48);
    };
    ASSERT_TRUE(WaitUntil([&] {
        move();
        read();
        return pictures >= 3;
    })) << send.Err();

    ASSERT_EQ(vantrel::quimbro::testing::RunXProgram({"xrandr", "--delmonitor", "RIGHT"},
                                                     server.Display()),
              0);
    // The root keeps changing where the monitor was until the sender ends.
    bool closed = false;
    EXPECT_TRUE(WaitUntil([&] {
        move();
        return closed = read();
    })) << send.Err()
        << notes;
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reader.Error().empty()) << reader.Error();
    EXPECT_NE(goneNote, "") << notes;
    EXPECT_EQ(picturesAfterNote, 0) << notes;
    EXPECT_NE(notes.find("the shared source did not come back within 1.5 s"), std::string::npos)
        << notes;
    EXPECT_EQ(send.Wait(), 1) << send.Err();
    EXPECT_NE(send.Err().find("the shared source is gone: monitor RIGHT is gone"),
              std::string::npos)
        << send.Err();
    EXPECT_NE(send.Err().find("the shared source did not come back within 1.5 s"),
              std::string::npos)
        << send.Err();
    EXPECT_EQ(send.Err().find("capture resumed"), std::string::npos) << send.Err();
}

TEST_F(ToolsTest, DumpReportsATruncatedRecordingWithItsOffset) {
    Child run(dir, "loopback",
              {VANTREL_LOOPBACK_BIN, "--size", "64x48", "--duration", "1", "--quiet", "--out", dir,
               "--record", dir + "/rec.vtr"});
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const std::string bytes = ReadFile(dir + "/rec.vtr");
    // The second record starts after the header (16) and the screen-info
    // record (16 + 26); cut it in the middle.
    ASSERT_GT(bytes.size(), 16u + 42 + 20);
    std::ofstream(dir + "/cut.vtr", std::ios::binary) << bytes.substr(0, 16 + 42 + 20);
    Child dump(dir, "dump", {VANTREL_DUMP_BIN, dir + "/cut.vtr"});
    EXPECT_EQ(dump.Wait(), 1);
    EXPECT_NE(dump.Err().find("at offset 58"), std::string::npos) << dump.Err();
    EXPECT_NE(dump.Out().find("screen info 64x48"), std::string::npos) << dump.Out();
    EXPECT_NE(dump.Out().find("summary: 1 messages"), std::string::npos) << dump.Out();
}

int ConnectLoopback(int port) {
    std::string error;
    return ConnectTcp("127.0.0.1", port, error);
}

// A viewer that stops reading is dropped once its queue is full, and told so
// at a frame's start before the connection ends.
TEST_F(ToolsTest, AViewerThatFallsBehindIsToldWhyItWasDropped) {
    Child send(dir, "send",
               {VANTREL_SEND_BIN, "--listen", "127.0.0.1:0", "--synthetic", "--size", "1920x1080",
                "--fps", "30", "--quality", "0", "--max-queue", "64", "--quiet"});
    const int port = SenderPort(send);
    ASSERT_NE(port, 0) << send.Err();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(SendAll(fd, MakeHello(kRoleViewer)));
    // Nothing is read until the sender has dropped the viewer; its key-frame
    // requests fill the socket's buffers sooner.
    const std::string request = MakeFrame(kChannelKeyFrameRequest, "");
    ASSERT_TRUE(WaitUntil([&] {
        SendAll(fd, request);
        return send.Err().find("dropping viewer 127.0.0.1") != std::string::npos;
    })) << send.Err();
    EXPECT_NE(send.Err().find("fell too far behind"), std::string::npos) << send.Err();
    FrameReader reader(Peer::kSender);
    std::string last;
    int lastChannel = -1;
    bool ended = false;
    ASSERT_TRUE(WaitUntil([&] {
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return ended = true;
        if (n < 0) return false;
        reader.Feed(buffer, static_cast<std::size_t>(n));
        int channel = 0;
        std::string_view message;
        while (reader.Next(channel, message) == FrameReader::Result::kFrame) {
            lastChannel = channel;
            last.assign(message);
        }
        return false;
    })) << send.Err();
    close(fd);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(reader.Error().empty()) << reader.Error();
    EXPECT_EQ(lastChannel, kChannelRefusal) << send.Err();
    EXPECT_NE(last.find("fell too far behind"), std::string::npos) << last;
    send.Signal(SIGTERM);
    EXPECT_EQ(send.Wait(), 0) << send.Err();
}

// vantrel-send --recovery on, and a viewer (the viewing engine in this
// process, fed from the connection) whose stream loses one delta frame: the
// engine names the last frame it decoded whole, the request goes back on
// kChannelRecovery, and the picture comes back with a delta frame predicted
// from what the viewer holds, not a key frame. With a second viewer on the
// share the same request gets a key frame.
TEST_F(ToolsTest, SendRecoversItsOneViewerByReferenceAndSeveralWithAKeyFrame) {
    ShowEngineLog(false);  // the engine in this process
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "two viewers" : "one viewer");
        Child send(dir, second ? "send2" : "send1",
                   {VANTREL_SEND_BIN, "--listen", "127.0.0.1:0", "--synthetic", "--size", "320x240",
                    "--fps", "10", "--recovery", "on", "--no-load-limit", "--quiet"});
        const int port = SenderPort(send);
        ASSERT_NE(port, 0) << send.Err();
        const int fd = ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, MakeHello(kRoleViewer)));
        int other = -1;
        IVideoEngineBrowse* engine = IVideoEngineBrowse::Instance();
        ASSERT_NE(engine, nullptr);
        PictureSink pictures(engine, 2);
        ASSERT_EQ(engine->VEBrowseBegin(1, &pictures), 0);
        FrameReader reader(Peer::kSender);
        // Frames as they come: fed to the engine but for the one dropped.
        std::uint32_t dropped = 0;
        bool dropping = false, dropDone = false, requested = false;
        std::uint64_t picturesAtRequest = 0;
        std::vector<int> channelsAfterRequest;
        std::uint32_t confirmations = 0;
        // With two viewers the drop waits for the key frame the second one's
        // join brings.
        bool otherJoined = false, keySinceJoin = false;
        auto armed = [&] { return second ? otherJoined && keySinceJoin : confirmations > 0; };
        auto feedback = [&] {
            vantrel::browse::RecoveryFeedback f;
            if (!vantrel::browse::TakeRecoveryFeedback(engine, &f)) return;
            if (f.confirm) {
                ++confirmations;
                SendAll(fd, MakeFrame(kChannelRecovery,
                                      MakeRecoveryMessage({kRecoveryConfirm, f.confirmed.keyId,
                                                           f.confirmed.number})));
            }
            if (f.recover && dropDone && !requested) {
                requested = true;
                picturesAtRequest = pictures.Ready();
                SendAll(fd, MakeFrame(kChannelRecovery,
                                      MakeRecoveryMessage({kRecoveryRequest, f.lastGood.keyId,
                                                           f.lastGood.number})));
            }
        };
        const bool recovered = WaitUntil([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                reader.Feed(buffer, static_cast<std::size_t>(n));
                int channel = 0;
                std::string_view message;
                while (reader.Next(channel, message) == FrameReader::Result::kFrame) {
                    const ParsedMessage m =
                        ParseMessage(message.data(), static_cast<std::uint32_t>(message.size()));
                    if (m.kind == ParsedMessage::Kind::kFragment) {
                        if (otherJoined && channel == 13) keySinceJoin = true;
                        // Once a reference is confirmed, the next delta frame is lost.
                        if (!dropDone && !dropping && armed() && channel != 13 && m.index == 0) {
                            dropping = true;
                            dropped = m.frameNumber;
                        }
                        if (dropping && m.frameNumber != dropped) dropping = false, dropDone = true;
                        if (dropping) continue;
                        if (requested) channelsAfterRequest.push_back(channel);
                    }
                    if (channel == 2 || channel == 13 || channel == 14)
                        engine->OnData(message.data(), static_cast<std::uint32_t>(message.size()),
                                       channel);
                }
            }
            if (second && other < 0 && confirmations > 0) {
                other = ConnectLoopback(port);
                SendAll(other, MakeHello(kRoleViewer));
                // Joined once the sender says so.
                if (!WaitUntil([&] {
                        const std::string err = send.Err();
                        const std::size_t first = err.find(" joined");
                        return first != std::string::npos &&
                               err.find(" joined", first + 1) != std::string::npos;
                    }))
                    return true;
                otherJoined = true;
            }
            feedback();
            return requested && pictures.Ready() > picturesAtRequest;
        });
        engine->VEBrowseEnd();
        IVideoEngineBrowse::Release();
        if (other >= 0) close(other);
        close(fd);
        EXPECT_TRUE(recovered) << "confirmed " << confirmations << ", dropped " << dropped
                               << ", requested " << requested << "\n"
                               << send.Err();
        EXPECT_TRUE(requested);
        ASSERT_FALSE(channelsAfterRequest.empty());
        const bool key = std::count(channelsAfterRequest.begin(), channelsAfterRequest.end(), 13);
        EXPECT_EQ(key, second) << "channel of the first fragment after the request: "
                               << channelsAfterRequest[0];
        send.Signal(SIGTERM);
        EXPECT_EQ(send.Wait(), 0) << send.Err();
    }
}

// One --picture-log line: steady-clock microseconds, the picture's number, its size.
struct PictureLine {
    std::uint64_t us = 0, number = 0;
    std::string size;
};

// The lines of a --picture-log; a line of any other shape fails the test.
std::vector<PictureLine> PictureLines(const std::string& text) {
    std::vector<PictureLine> out;
    std::istringstream in(text);
    std::string line;
    const std::regex shape(R"(([0-9]+) ([0-9]+) ([0-9]+x[0-9]+))");
    std::smatch m;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, m, shape)) << "'" << line << "'";
        if (m.empty()) continue;
        out.push_back({std::stoull(m[1]), std::stoull(m[2]), m[3]});
    }
    return out;
}

std::uint64_t SteadyUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

TEST_F(ToolsTest, SendServesTwoViewersAndSurvivesALeavingOneAndGarbage) {
    const std::uint64_t startUs = SteadyUs();
    Child send(dir, "send",
               {VANTREL_SEND_BIN, "--listen", "127.0.0.1:0", "--synthetic", "--size", "320x240",
                "--png", dir + "/src", "--every", "1", "--quiet"});
    const int port = SenderPort(send);
    ASSERT_NE(port, 0) << send.Err();
    const std::string connect = "127.0.0.1:" + std::to_string(port);
    // One viewer logs its pictures to standard output, the other into a file.
    auto viewer = [&](const char* name, const std::string& log) {
        return std::make_unique<Child>(
            dir, name,
            std::vector<std::string>{VANTREL_VIEW_BIN, "--connect", connect, "--png",
                                     dir + "/" + name, "--quiet", "--picture-log", log});
    };
    auto one = viewer("v1", "-");
    auto two = viewer("v2", dir + "/v2.pictures");
    ASSERT_TRUE(WaitUntil([&] {
        return Pngs(dir + "/v1").size() >= 2 && Pngs(dir + "/v2").size() >= 2 &&
               PictureLines(one->Out()).size() >= 2;
    })) << one->Err()
        << two->Err() << send.Err();
    for (const char* name : {"v1", "v2"}) {
        const auto snaps = Pngs(dir + "/" + name);
        ExpectPng(snaps.back(), 320, 240);
        EXPECT_GT(BestPsnr(snaps.back(), Pngs(dir + "/src")), kPsnrBound) << name;
    }

    // One viewer dies: the other keeps receiving.
    one->Signal(SIGKILL);
    one->Wait();
    std::size_t before = Pngs(dir + "/v2").size();
    EXPECT_TRUE(WaitUntil([&] { return Pngs(dir + "/v2").size() >= before + 3; })) << send.Err();
    // A killed viewer leaves with a close or, when data it never read was still
    // in its socket, with a reset: either way the sender lets it go.
    EXPECT_TRUE(WaitUntil([&] {
        const std::string err = send.Err();
        return err.find(" left") != std::string::npos ||
               err.find("connection failed: Connection reset by peer") != std::string::npos;
    })) << send.Err();

    // A connection that sends garbage is closed; the sender goes on.
    const int garbage = ConnectLoopback(port);
    ASSERT_GE(garbage, 0);
    const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(SendAll(garbage, junk));
    bool closed = WaitUntil([&] {
        pollfd p{garbage, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char buffer[65536];
        return recv(garbage, buffer, sizeof buffer, MSG_DONTWAIT) == 0;  // skip the hello
    });
    close(garbage);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitUntil([&] {
        return send.Err().find("closing connection from 127.0.0.1") != std::string::npos;
    })) << send.Err();
    EXPECT_NE(send.Err().find("bad hello magic"), std::string::npos) << send.Err();
    before = Pngs(dir + "/v2").size();
    EXPECT_TRUE(WaitUntil([&] { return Pngs(dir + "/v2").size() >= before + 3; }));
    EXPECT_TRUE(send.Running());

    // The sender stops cleanly on SIGTERM; the viewer sees it go and exits 0.
    send.Signal(SIGTERM);
    EXPECT_EQ(send.Wait(), 0) << send.Err();
    EXPECT_EQ(two->Wait(), 0) << two->Err();
    const std::uint64_t endUs = SteadyUs();

    // A line per picture shown, numbered from 1 in order, on this steady clock
    // and in time order, as many as the PNGs the viewer wrote (--every 1); the
    // killed one may have died between a picture's line and its PNG.
    struct Logged {
        std::vector<PictureLine> lines;
        std::size_t pngs;
        bool killed;
    };
    for (const Logged& v :
         {Logged{PictureLines(one->Out()), Pngs(dir + "/v1").size(), true},
          Logged{PictureLines(ReadFile(dir + "/v2.pictures")), Pngs(dir + "/v2").size(), false}}) {
        const auto& lines = v.lines;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_GE(lines.size(), v.pngs);
        EXPECT_LE(lines.size(), v.pngs + (v.killed ? 1 : 0));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].number, i + 1);
            EXPECT_EQ(lines[i].size, "320x240");
            EXPECT_GE(lines[i].us, i ? lines[i - 1].us : startUs);
            EXPECT_LE(lines[i].us, endUs);
        }
    }
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// With descriptors exhausted, a failed accept leaves the listening socket
// readable; the sender must not spin on it, must say so once, and must take
// viewers again when descriptors are free.
TEST_F(ToolsTest, SendBacksOffWhenDescriptorsRunOut) {
    if (access("/usr/bin/prlimit", X_OK) != 0) VANTREL_MISSING_TEST_ENVIRONMENT("no prlimit");
#if VANTREL_SANITIZED
    // The sanitizers' own runtime needs descriptors (UBSan checks memory
    // through a pipe) and reports false faults once they are out.
    GTEST_SKIP() << "descriptor exhaustion is checked in the plain build";
#endif
    Child send(dir, "send",
               {"/usr/bin/prlimit", "--nofile=32:32", VANTREL_SEND_BIN, "--listen", "127.0.0.1:0",
                "--synthetic", "--size", "64x48", "--quiet"});
    const int port = SenderPort(send);
    ASSERT_NE(port, 0) << send.Err();
    std::vector<int> viewers;
    for (int i = 0; i < 60; ++i) {
        const int fd = ConnectLoopback(port);
        if (fd >= 0) viewers.push_back(fd);
    }
    ASSERT_TRUE(WaitUntil([&] {
        return send.Err().find("cannot accept a viewer: Too many open files") != std::string::npos;
    })) << send.Err();
    // Bounded, not a timing: a spinning loop uses a whole core.
    const double before = CpuSeconds(send.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = CpuSeconds(send.Pid()) - before;
    EXPECT_LT(used, 0.5) << "CPU seconds in 2 s";
    EXPECT_EQ(Count(send.Err(), "cannot accept a viewer"), 1u) << send.Err();

    for (const int fd : viewers) close(fd);
    EXPECT_TRUE(WaitUntil([&] {
        return send.Err().find("accepting viewers again") != std::string::npos;
    })) << send.Err();
    send.Signal(SIGTERM);
    EXPECT_EQ(send.Wait(), 0) << send.Err();
}

// The xcb image of `window` (BGRX at depth 24) as a picture.
bool GrabWindow(xcb_connection_t* c, xcb_window_t window, int width, int height, Picture& out) {
    auto* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr);
    if (!reply) return false;
    const bool ok = reply->depth == 24 && xcb_get_image_data_length(reply) >= width * height * 4 &&
                    out.Reset(width, height, 32);
    if (ok) std::memcpy(out.bytes.data(), xcb_get_image_data(reply), out.bytes.size());
    std::free(reply);
    return ok;
}

// The top-level window whose name starts with `prefix`, with its size.
xcb_window_t FindWindow(xcb_connection_t* c, const std::string& prefix, int& width, int& height) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    xcb_window_t found = XCB_NONE;
    if (!tree) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
        auto* name = xcb_get_property_reply(c,
                                            xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME,
                                                             XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                            nullptr);
        if (name) {
            const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                                   static_cast<std::size_t>(xcb_get_property_value_length(name)));
            if (text.rfind(prefix, 0) == 0) {
                auto* geometry =
                    xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
                if (geometry) {
                    width = geometry->width;
                    height = geometry->height;
                    found = children[i];
                    std::free(geometry);
                }
            }
            std::free(name);
        }
    }
    std::free(tree);
    return found;
}

// A real window on a private Xvfb: it opens at the picture's size, its title
// names the size, and what it shows is the source, pixel for pixel.
TEST_F(ToolsTest, ViewerWindowShowsTheSourcePixelForPixel) {
    quimbro::testing::XvfbServer x(800, 600);
    if (!x.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(x.Error());
    Child send(dir, "send",
               {VANTREL_SEND_BIN, "--listen", "127.0.0.1:0", "--synthetic", "--size", "320x240",
                "--png", dir + "/src", "--every", "1", "--quiet"});
    const int port = SenderPort(send);
    ASSERT_NE(port, 0) << send.Err();
    Child view(dir, "view",
               {VANTREL_VIEW_BIN, "--connect", "127.0.0.1:" + std::to_string(port), "--quiet"},
               WindowEnvironment(x.Display()));
    xcb_connection_t* c = xcb_connect(x.Display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    int width = 0, height = 0;
    xcb_window_t window = XCB_NONE;
    EXPECT_TRUE(WaitUntil([&] {
        window = FindWindow(c, "Vantrel viewer - 320x240", width, height);
        return window != XCB_NONE || !view.Running();
    })) << view.Err();
    ASSERT_NE(window, XCB_NONE) << view.Err();
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    double best = 0;
    EXPECT_TRUE(WaitUntil([&] {
        Picture shown;
        std::string error;
        if (!GrabWindow(c, window, 320, 240, shown) || !WritePng(dir + "/window.png", shown, error))
            return false;
        best = BestPsnr(dir + "/window.png", Pngs(dir + "/src"));
        return best > kPsnrBound;
    })) << best;
    xcb_disconnect(c);
    view.Signal(SIGTERM);
    EXPECT_EQ(view.Wait(), 0) << view.Err();
}

// A hostile "sender": the viewer ends the connection with a clear message.
TEST_F(ToolsTest, ViewerRefusesAHostileSender) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    std::string oversized = MakeHello(kRoleSender);
    oversized += std::string("\x0d\x00\x00\x00\xff\xff\xff\x7f", 8);
    const std::vector<Case> cases = {
        {"garbage", "\x16\x03\x01 not a stream", "not a Vantrel stream"},
        {"oversized frame", oversized, "exceeds the limit"},
    };
    for (const auto& c : cases) {
        int port = 0;
        std::string error;
        const int listener = ListenTcp("127.0.0.1", 0, port, error);
        ASSERT_GE(listener, 0) << error;
        Child view(dir, "view",
                   {VANTREL_VIEW_BIN, "--connect", "127.0.0.1:" + std::to_string(port), "--png",
                    dir + "/hostile", "--quiet"});
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << c.name;
        const int fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        SendAll(fd, c.bytes);
        EXPECT_EQ(view.Wait(), 1) << c.name;
        EXPECT_NE(view.Err().find(c.says), std::string::npos) << c.name << ": " << view.Err();
        close(fd);
        close(listener);
    }
}

}  // namespace
}  // namespace vantrel::tools
