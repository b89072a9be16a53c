// The tools' capture and output choices as a user runs them: a region of a
// private X server and the size it is sent at (by pixel comparison), MP4 and
// MKV recordings read back by ffprobe, a recording played back at its pace,
// 60 pictures a second, and the bad values of these flags.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/program_test.h"
#include "testsupport/require_environment.h"
#include "testsupport/xvfb_test_server.h"
#include "tools/common/picture.h"

namespace vantrel::tools {
namespace {

using Child = vantrel::testing::ChildProcess;
using vantrel::testing::SummaryNumber;

// The tests put their recordings and pictures under `dir`, which comes from ProgramTest.
class ChoicesTest : public vantrel::testing::ProgramTest {
protected:
    ChoicesTest() : ProgramTest("vantrel-choices") {}
};

// Reads one pixel as 0xRRGGBB from bytes stored blue, green, red: CC 66 33 gives 0x3366CC. Rows
// are `stride` bytes apart, so with 32 bits a pixel and a stride of 1200, (10, 2) starts at byte 2
// * 1200 + 10 * 4 = 2440. The point is not checked against the picture's size; the caller has to
// do that first.
std::uint32_t Rgb(const Picture& p, int x, int y) {
    const int bytes = p.bitsPerPixel / 8;
    const std::uint8_t* px = &p.bytes[static_cast<std::size_t>(y) * p.stride + x * bytes];
    return static_cast<std::uint32_t>(px[2]) << 16 | static_cast<std::uint32_t>(px[1]) << 8 | px[0];
}

// Compares each channel by itself, so a large error in one cannot hide behind the others. 0x3366CC
// and 0x3A60C0 differ by 7, 6 and 12, which passes with a tolerance of 24 and fails with 10. The
// casts to int come before the subtraction because an unsigned difference would wrap around.
bool Near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) -
                     static_cast<int>((b >> shift) & 0xFF)) > tolerance)
            return false;
    }
    return true;
}

// ffprobe's frame count and duration of the first video stream of `path`.
struct Probe {
    // A value that ffprobe does not print stays 0, so the caller's comparison fails instead of
    // reading something undefined.
    int width = 0, height = 0, frames = 0;
    double seconds = 0;
};
// Lets ffprobe count the frames by reading the whole stream (-count_frames) instead of trusting a
// number in the file's header, and picks the values out of its key=value lines. The duration is
// that of the container. A failure is reported with EXPECT because ASSERT cannot be used in a
// function that returns a value.
Probe ProbeFile(const std::string& dir, const std::string& path) {
    Child probe(dir, "ffprobe",
                {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                 "-show_entries", "stream=width,height,nb_read_frames:format=duration", "-of",
                 "default=noprint_wrappers=1", path});
    EXPECT_EQ(probe.Wait(), 0) << probe.Err();
    Probe p;
    std::smatch m;
    const std::string out = probe.Out();
    if (std::regex_search(out, m, std::regex(R"(width=(\d+))"))) p.width = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex(R"(height=(\d+))"))) p.height = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex(R"(nb_read_frames=(\d+))")))
        p.frames = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex(R"(duration=([0-9.]+))"))) p.seconds = std::stod(m[1]);
    return p;
}

// Two windows of known colours on a private screen; the region's picture is
// theirs pixel for pixel, and scaled it keeps them where they belong.
TEST_F(ChoicesTest, RegionAndScaleShowTheRightPixels) {
    quimbro::testing::XvfbServer server(640, 480);
    if (!server.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server.Error());
    quimbro::testing::XTestClient client(server.Display());
    // This window covers x 100 to 299 and y 50 to 169, the next one x 300 to 499 and y 170 to 369,
    // so they meet only at a corner. A picture that is shifted by one pixel shows up there.
    ASSERT_NE(client.CreateWindow(100, 50, 200, 120, 0x3366CC), 0u);
    ASSERT_NE(client.CreateWindow(300, 170, 200, 200, 0xCC6633), 0u);
    // Parks the pointer outside both windows and outside the region.
    client.WarpPointer(630, 470);

    struct Case {
        std::vector<std::string> flags;
        int width, height;
        // (x, y, colour) in the picture sent
        std::vector<std::tuple<int, int, std::uint32_t>> pixels;
    };
    // In the first case the points sit right at the shared corner: (149, 69) plus the offset (150,
    // 100) is (299, 169), the last pixel of the first window, and (150, 70) is (300, 170), the
    // first of the second. The scaled cases keep away from the edges, where colours may mix: at
    // half size (70, 30) stands for (140, 60) in the region, (290, 160) on the screen. 640x480
    // fitted into 320x320 keeps its shape and becomes 320x240, so (160, 95) stands for (320, 190).
    const std::vector<Case> cases = {
        {{"--region", "150,100,300x200"},
         300,
         200,
         {{0, 0, 0x3366CC}, {149, 69, 0x3366CC}, {150, 70, 0xCC6633}, {299, 199, 0xCC6633}}},
        {{"--region", "150,100,300x200", "--scale", "150x100"},
         150,
         100,
         {{5, 5, 0x3366CC}, {70, 30, 0x3366CC}, {80, 40, 0xCC6633}, {145, 95, 0xCC6633}}},
        {{"--max-size", "320x320"},
         320,
         240,
         {{60, 35, 0x3366CC}, {140, 80, 0x3366CC}, {160, 95, 0xCC6633}, {245, 180, 0xCC6633}}},
    };
    int run = 0;
    for (const Case& c : cases) {
        // A folder for each run, so that a picture left by an earlier case cannot be taken for
        // this one's.
        const std::string out = dir + "/out" + std::to_string(run++);
        std::vector<std::string> args = {VANTREL_LOOPBACK_BIN,
                                         "--display",
                                         server.Display(),
                                         "--no-pointer",
                                         "--duration",
                                         "2",
                                         "--quiet",
                                         "--out",
                                         out};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Child loopback(dir, "loopback", args);
        ASSERT_EQ(loopback.Wait(), 0) << c.flags[0] << " " << loopback.Err();
        // The summary names the source as the start line does.
        if (c.flags[0] == "--region") {
            // flags[1] is the region just as it was given, and the text is the same with and
            // without --scale.
            EXPECT_NE(loopback.Out().find("screen " + server.Display() + ", 640x480 region " +
                                          c.flags[1]),
                      std::string::npos)
                << loopback.Out();
        }
        for (const char* name : {"/source.png", "/decoded.png"}) {
            Picture p;
            std::string error;
            ASSERT_TRUE(ReadPng(out + name, p, error)) << error;
            EXPECT_EQ(p.width, c.width) << name;
            EXPECT_EQ(p.height, c.height) << name;
            // The EXPECTs above do not stop the test, and Rgb would read outside a picture that is
            // smaller than expected.
            if (p.width != c.width || p.height != c.height) continue;
            // The source exactly (the region is copied, a scale of flat
            // colours stays flat); the decoded picture within the codec's loss.
            const int tolerance = std::string(name) == "/source.png" ? 0 : 24;
            for (const auto& [x, y, rgb] : c.pixels)
                EXPECT_TRUE(Near(Rgb(p, x, y), rgb, tolerance))
                    << c.flags[0] << " " << name << " " << x << "," << y << " " << std::hex
                    << Rgb(p, x, y);
        }
        EXPECT_GT(SummaryNumber(loopback.Out(), "PSNR"), 25.0) << loopback.Out();
    }
}

// 15 frames over 3 s play for 3 s: every frame has the time it was sent.
TEST_F(ChoicesTest, Mp4AndMkvRecordingsHaveTheFramesAndTheirRealTimes) {
    if (std::system("command -v ffprobe > /dev/null 2>&1") != 0)
        VANTREL_MISSING_TEST_ENVIRONMENT("no ffprobe");
    for (const char* extension : {".mp4", ".mkv"}) {
        const std::string file = dir + "/share" + extension;
        // Port 0 lets the system choose a free port, so parallel runs do not collide.
        Child send(dir, "send",
                   {VANTREL_SEND_BIN, "--synthetic", "--size", "320x240", "--fps", "5",
                    "--duration", "3", "--quiet", "--listen", "127.0.0.1:0", "--record", file});
        ASSERT_EQ(send.Wait(), 0) << send.Err();
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // 0002 is the write bit for others: mode 0644 passes, 0666 does not.
        EXPECT_EQ(st.st_mode & 0002, 0u) << "world-writable";
        const Probe p = ProbeFile(dir, file);
        EXPECT_EQ(p.width, 320) << extension;
        EXPECT_EQ(p.height, 240) << extension;
        // 5 a second for 3 seconds is 15; the range leaves room for a slow start and for the
        // frames at either end.
        EXPECT_GE(p.frames, 12) << extension;
        EXPECT_LE(p.frames, 17) << extension;
        // The frames' own times: as long as they were shared (about 3 s), and
        // as long as their count at 5 a second.
        EXPECT_NEAR(p.seconds, 3.0, 0.4) << extension;
        // Ties the duration to the frames really there: 14 frames stand for 2.8 s, so 2.4 to 3.2 s
        // pass here. Together with the check above, neither a wrong length nor a wrong pace gets
        // through.
        EXPECT_NEAR(p.seconds, p.frames / 5.0, 0.4) << extension;
    }
    // vantrel-loopback records the same way: every frame it sent.
    const std::string file = dir + "/loop.mkv";
    Child loopback(dir, "loopback",
                   {VANTREL_LOOPBACK_BIN, "--synthetic", "--size", "320x240", "--scale", "160x120",
                    "--duration", "2", "--quiet", "--out", dir + "/out", "--record", file});
    ASSERT_EQ(loopback.Wait(), 0) << loopback.Err();
    const Probe p = ProbeFile(dir, file);
    // The size after --scale, not the 320x240 of the source: the recording holds what was sent.
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    // An exact comparison, unlike the range above, because the summary tells how many frames there
    // were.
    EXPECT_EQ(p.frames, static_cast<int>(SummaryNumber(loopback.Out(), "frames sent")))
        << loopback.Out();
}

// A recording played back takes as long as it was recorded, and shows its
// pictures.
TEST_F(ChoicesTest, PlayShowsARecordingAtItsPace) {
    const std::string file = dir + "/share.vtr";
    Child loopback(dir, "loopback",
                   {VANTREL_LOOPBACK_BIN, "--synthetic", "--size", "320x240", "--duration", "2",
                    "--quiet", "--out", dir + "/out", "--record", file});
    ASSERT_EQ(loopback.Wait(), 0) << loopback.Err();
    // The clock also counts the start of the viewer, which can only make the time longer. That is
    // why only a lower bound is checked: 1.6 s for a recording of about 2 s.
    const auto start = std::chrono::steady_clock::now();
    Child view(dir, "view",
               {VANTREL_VIEW_BIN, "--play", file, "--png", dir + "/played", "--every", "1",
                "--no-window"});
    ASSERT_EQ(view.Wait(), 0) << view.Err();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.6) << "played faster than recorded";
    EXPECT_NE(view.Err().find("end of the recording " + file), std::string::npos) << view.Err();
    Picture last;
    std::string error;
    ASSERT_TRUE(ReadPng(dir + "/played/view-000001.png", last, error)) << error;
    EXPECT_EQ(last.width, 320);
    EXPECT_EQ(last.height, 240);
}

TEST_F(ChoicesTest, SixtyPicturesASecond) {
    Child run(dir, "loopback",
              {VANTREL_LOOPBACK_BIN, "--synthetic", "--size", "320x240", "--fps", "60", "--max-fps",
               "0", "--duration", "2", "--quiet", "--out", dir});
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const double sent = SummaryNumber(run.Out(), "frames sent");
    // 30 a second would give about 60 in 2 seconds and 60 a second about 120. A limit just above
    // 60 rules out the lower rate and still passes on a slow machine.
    EXPECT_GT(sent, 62) << run.Out();  // more than 30 a second could give
    // Both are whole counts, so comparing the doubles for equality is exact.
    EXPECT_EQ(SummaryNumber(run.Out(), "frames decoded"), sent) << run.Out();
}

TEST_F(ChoicesTest, BadValuesExitWithTwoAndSayWhy) {
    // The small screen is what the regions below are measured against; the cases that do not name
    // it are refused for other reasons.
    quimbro::testing::XvfbServer server(320, 240);
    if (!server.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server.Error());
    const std::string display = server.Display();
    struct Case {
        std::vector<std::string> args;
        // Only a part of the message; it may stand anywhere in the error output.
        std::string says;
        // 2 for a bad value or combination of flags and for a recording that cannot be created, 1
        // for a recording that cannot be opened to be played.
        int code;
    };
    // Several values lie just past a limit: 61 pictures a second where 60 is the most, and a
    // region 321 wide on a screen of 320. 300,200,64x64 would end at 364 and 264, outside 320x240
    // both ways. "0x10" is refused as malformed, while "8x8" is well formed and refused for its
    // size. /proc takes no new files, even from root, so that path fails whoever runs the test.
    const std::vector<Case> cases = {
        {{VANTREL_SEND_BIN, "--region", "10,10,100"}, "--region: '10,10,100' is not X,Y,WxH", 2},
        {{VANTREL_SEND_BIN, "--region", "-1,0,100x100"}, "is not X,Y,WxH", 2},
        {{VANTREL_LOOPBACK_BIN, "--region", "0,0,0x10"}, "is not X,Y,WxH", 2},
        {{VANTREL_LOOPBACK_BIN, "--region", "0,0,8x8"}, "has a side under 16 pixels", 2},
        {{VANTREL_LOOPBACK_BIN, "--synthetic", "--region", "0,0,64x64"},
         "--region is for the whole X11 screen",
         2},
        {{VANTREL_LOOPBACK_BIN, "--monitor", "0", "--region", "0,0,64x64"},
         "cannot be combined with",
         2},
        {{VANTREL_LOOPBACK_BIN, "--display", display, "--region", "300,200,64x64"},
         "the region 300,200,64x64 does not lie inside the screen (320x240)",
         2},
        {{VANTREL_SEND_BIN, "--display", display, "--listen", "127.0.0.1:0", "--region",
          "0,0,321x16"},
         "does not lie inside the screen (320x240)",
         2},
        {{VANTREL_LOOPBACK_BIN, "--scale", "8x8"}, "--scale: '8x8' has a side under 16", 2},
        {{VANTREL_SEND_BIN, "--max-size", "5000x100"}, "sides from 1 to 4096", 2},
        {{VANTREL_SEND_BIN, "--scale", "64x64", "--max-size", "64x64"}, "cannot be combined", 2},
        {{VANTREL_SEND_BIN, "--fps", "61"}, "--fps: '61' is not a whole number from 1 to 60", 2},
        {{VANTREL_SEND_BIN, "--synthetic", "--listen", "127.0.0.1:0", "--record",
          "/proc/vantrel.mp4"},
         "cannot create /proc/vantrel.mp4",
         2},
        {{VANTREL_VIEW_BIN, "--play", dir + "/none.vtr", "--png", dir + "/p"},
         "cannot open " + dir + "/none.vtr: No such file or directory",
         1},
        {{VANTREL_VIEW_BIN, "--play", "x.vtr", "--wait"}, "cannot be combined with --connect", 2},
    };
    for (const auto& c : cases) {
        Child run(dir, "bad", c.args);
        // The message prints args[1] and args[2], so each case needs at least two arguments after
        // the program.
        EXPECT_EQ(run.Wait(), c.code) << c.args[1] << " " << c.args[2] << " " << run.Err();
        EXPECT_NE(run.Err().find(c.says), std::string::npos) << run.Err();
    }
    // A file that is not a recording: exit 1, saying so.
    Child notRecording(
        dir, "bad",
        {VANTREL_VIEW_BIN, "--play", VANTREL_SOURCE_DIR "/README.md", "--png", dir + "/p"});
    EXPECT_EQ(notRecording.Wait(), 1);
    EXPECT_NE(notRecording.Err().find("not a Vantrel recording"), std::string::npos)
        << notRecording.Err();
}

}  // namespace
}  // namespace vantrel::tools
