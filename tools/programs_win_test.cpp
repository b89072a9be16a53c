// The Windows programs as a user runs them: vantrel-loopback.exe on the
// synthetic desktop and on the Windows screen (GDI of the X server wine draws
// on), and vantrel-dump.exe on the recording the loopback wrote. Every child is
// bounded in time and ended at the end of its test.
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/windows_test_window.h"
#include "tools/common/picture.h"

namespace vantrel::tools {
namespace {

// As on Linux: about 28 dB at 320x240, quality 30; the bound fails on a wrong
// or shifted picture.
constexpr double kPsnrBound = 25.0;
constexpr DWORD kGenerousMs = 120000;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ProgramFolder() {
    char path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n);
    return folder.substr(0, folder.find_last_of("\\/"));
}

// A child with stdout and stderr in files, ended when it goes out of scope.
class Child {
public:
    Child(const std::string& dir, const std::string& name, const std::vector<std::string>& args)
        : m_strOut(dir + "\\" + name + ".out"), m_strErr(dir + "\\" + name + ".err") {
        std::string line = "\"" + ProgramFolder() + "\\" + args[0] + "\"";
        for (std::size_t i = 1; i < args.size(); ++i) line += " \"" + args[i] + "\"";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out = ::CreateFileA(m_strOut.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE err = ::CreateFileA(m_strErr.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION info{};
        if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
            ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &info)) {
            m_hProcess = info.hProcess;
            ::CloseHandle(info.hThread);
        }
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
    }
    ~Child() {
        if (m_hProcess == nullptr) return;
        if (::WaitForSingleObject(m_hProcess, 0) != WAIT_OBJECT_0) {
            ::TerminateProcess(m_hProcess, 255);
            ::WaitForSingleObject(m_hProcess, INFINITE);
        }
        ::CloseHandle(m_hProcess);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_hProcess != nullptr; }
    // The exit code, or -1 when it did not end in time.
    int Wait(DWORD limitMs = kGenerousMs) {
        if (m_hProcess == nullptr || ::WaitForSingleObject(m_hProcess, limitMs) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(m_hProcess, &code);
        return static_cast<int>(code);
    }
    std::string Out() const { return ReadFile(m_strOut); }
    std::string Err() const { return ReadFile(m_strErr); }

private:
    std::string m_strOut, m_strErr;
    HANDLE m_hProcess = nullptr;
};

double SummaryNumber(const std::string& summary, const std::string& row) {
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex(row + R"(\s+(inf|[0-9.]+))")))
        return std::nan("");
    return m[1] == "inf" ? INFINITY : std::stod(m[1]);
}

Picture ReadPicture(const std::string& path) {
    Picture p;
    std::string error;
    EXPECT_TRUE(ReadPng(path, p, error)) << error;
    return p;
}

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_NE(::GetTempPathA(MAX_PATH, temp), 0u);
        dir = std::string(temp) + "vantrel-tools-" + std::to_string(::GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::CreateDirectoryA(dir.c_str(), nullptr);
    }
    void TearDown() override {
        if (HasFailure()) return;  // kept for a look
        for (const char* name :
             {"source.png", "decoded.png", "side-by-side.png", "rec.vtr", "out.h264",
              "loopback.out", "loopback.err", "dump.out", "dump.err"})
            ::DeleteFileA((dir + "\\" + name).c_str());
        ::RemoveDirectoryA(dir.c_str());
    }
    std::string dir;
};

// The synthetic desktop headless: exit 0, the three pictures at the right
// sizes, the decoded one close to its source (from the summary and from the
// files), and a recording that vantrel-dump lists message for message.
TEST_F(ToolsTest, LoopbackOnTheSyntheticDesktopWritesPicturesAndARecordingDumpReads) {
    Child run(dir, "loopback",
              {VANTREL_LOOPBACK_BIN, "--synthetic", "--size", "320x240", "--duration", "2",
               "--quiet", "--out", dir, "--record", dir + "\\rec.vtr"});
    ASSERT_TRUE(run.Started());
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const std::string summary = run.Out();
    EXPECT_GT(SummaryNumber(summary, "PSNR"), kPsnrBound) << summary;
    EXPECT_GT(SummaryNumber(summary, "frames decoded"), 0) << summary;
    const Picture source = ReadPicture(dir + "\\source.png");
    const Picture decoded = ReadPicture(dir + "\\decoded.png");
    const Picture both = ReadPicture(dir + "\\side-by-side.png");
    EXPECT_EQ(source.width, 320);
    EXPECT_EQ(source.height, 240);
    EXPECT_EQ(decoded.width, 320);
    EXPECT_EQ(decoded.height, 240);
    EXPECT_EQ(both.width, 648);
    EXPECT_EQ(both.height, 240);
    EXPECT_GT(Psnr(decoded, source), kPsnrBound);

    const double messages = SummaryNumber(summary, "messages");
    const double frames = SummaryNumber(summary, "frames sent");
    ASSERT_GT(frames, 0) << summary;
    Child dump(dir, "dump", {VANTREL_DUMP_BIN, "--h264", dir + "\\out.h264", dir + "\\rec.vtr"});
    ASSERT_EQ(dump.Wait(), 0) << dump.Err();
    const std::string listing = dump.Out();
    EXPECT_NE(listing.find("summary: " + std::to_string(int(messages)) + " messages"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("frames: " + std::to_string(int(frames)) + " complete"),
              std::string::npos)
        << listing;
    // An Annex-B stream: it starts with a start code.
    const std::string stream = ReadFile(dir + "\\out.h264");
    ASSERT_GE(stream.size(), 4u);
    EXPECT_EQ(stream.substr(0, 4), std::string("\0\0\0\1", 4));
}

// The Windows screen (the default source): GDI of the X server wine draws
// on, through both engines.
TEST_F(ToolsTest, LoopbackOnTheWindowsScreen) {
    Child run(dir, "loopback", {VANTREL_LOOPBACK_BIN, "--duration", "2", "--quiet", "--out", dir});
    ASSERT_TRUE(run.Started());
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const std::string summary = run.Out();
    EXPECT_NE(summary.find("Windows screen"), std::string::npos) << summary;
    EXPECT_GT(SummaryNumber(summary, "PSNR"), kPsnrBound) << summary;
}

// Whether the pixel (x, y) of `p` is within `tolerance` of the test window's
// pattern at (x + left, y + top) of the window.
bool PatternAt(const Picture& p, int x, int y, int left, int top, int windowWidth, int tolerance) {
    std::uint8_t rgb[3];
    vantrel::testsupport::TestWindow::PatternPixel(x + left, y + top, windowWidth, rgb);
    return std::abs(p.R(x, y) - rgb[0]) <= tolerance && std::abs(p.G(x, y) - rgb[1]) <= tolerance &&
           std::abs(p.B(x, y) - rgb[2]) <= tolerance;
}

// A region of the Windows screen inside a window of a known pattern: the
// picture is the pattern from the region's corner, every pixel of the source
// exactly and the decoded one within the codec's loss. The region starts in
// the middle of a band and spans the pattern's change of shade.
TEST_F(ToolsTest, RegionOfTheWindowsScreenIsThosePixels) {
    constexpr int kLeft = 200, kTop = 120, kWidth = 160, kHeight = 64;
    vantrel::testsupport::TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_TRUE(window.Shown()) << "error " << window.Error();
    constexpr int kX = 30, kY = 4, kW = 100, kH = 48;  // in the window
    Child run(dir, "loopback",
              {VANTREL_LOOPBACK_BIN, "--region",
               std::to_string(kLeft + kX) + "," + std::to_string(kTop + kY) + "," +
                   std::to_string(kW) + "x" + std::to_string(kH),
               "--no-pointer", "--duration", "2", "--quiet", "--out", dir});
    ASSERT_TRUE(run.Started());
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const Picture source = ReadPicture(dir + "\\source.png");
    const Picture decoded = ReadPicture(dir + "\\decoded.png");
    ASSERT_EQ(source.width, kW);
    ASSERT_EQ(source.height, kH);
    ASSERT_EQ(decoded.width, kW);
    ASSERT_EQ(decoded.height, kH);
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (!PatternAt(source, x, y, kX, kY, kWidth, 0) && wrong++ < 5)
                ADD_FAILURE() << "source " << x << "," << y;
    EXPECT_EQ(wrong, 0);
    // Away from the edges of bands and shades, where the codec smears.
    for (int y = 2; y < kH; y += 8)
        for (const int x : {5, 40, 60, 95})
            EXPECT_TRUE(PatternAt(decoded, x, y, kX, kY, kWidth, 24))
                << "decoded " << x << "," << y;
    EXPECT_GT(Psnr(decoded, source), kPsnrBound);
}

// --app of a running process (this test's own, with its window) passes the
// check and shares that window where it lies on the screen.
TEST_F(ToolsTest, AppOfARunningProcessSharesItsWindow) {
    constexpr int kLeft = 240, kTop = 160, kWidth = 96, kHeight = 64;
    vantrel::testsupport::TestWindow window(kLeft, kTop, kWidth, kHeight);
    ASSERT_TRUE(window.Shown()) << "error " << window.Error();
    Child run(dir, "loopback",
              {VANTREL_LOOPBACK_BIN, "--app", std::to_string(::GetCurrentProcessId()),
               "--no-pointer", "--duration", "2", "--quiet", "--out", dir});
    ASSERT_TRUE(run.Started());
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const Picture source = ReadPicture(dir + "\\source.png");
    ASSERT_GE(source.width, kLeft + kWidth);
    ASSERT_GE(source.height, kTop + kHeight);
    for (int y = 4; y < kHeight; y += 8)
        for (const int x : {10, 70})
            EXPECT_TRUE(PatternAt(source, kLeft + x, kTop + y, -kLeft, -kTop, kWidth, 0))
                << x << "," << y;
}

TEST_F(ToolsTest, BadFlagsAreClearErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
        int code;
    };
    const Case cases[] = {
        {{VANTREL_LOOPBACK_BIN, "--x11"}, "unknown flag '--x11'", 2},
        {{VANTREL_LOOPBACK_BIN, "--monitor", "0", "--size", "320x240"},
         "--size applies to the synthetic desktop",
         2},
        {{VANTREL_LOOPBACK_BIN, "--monitor", "7"}, "there is no monitor 7", 2},
        {{VANTREL_LOOPBACK_BIN, "--app", "12,x"}, "--app: 'x' is not a process id", 2},
        // Process ids are multiples of 4 and far below this one.
        {{VANTREL_LOOPBACK_BIN, "--app", "999999"}, "--app: there is no process 999999", 2},
        {{VANTREL_LOOPBACK_BIN, "--app", "4294967295"}, "--app: there is no process 4294967295", 2},
        {{VANTREL_DUMP_BIN, "nowhere.vtr"}, "cannot open nowhere.vtr", 1},
    };
    for (const Case& c : cases) {
        Child run(dir, "loopback", c.args);
        EXPECT_EQ(run.Wait(), c.code) << c.args[1] << ": " << run.Err();
        EXPECT_NE(run.Err().find(c.says), std::string::npos) << c.args[1] << ": " << run.Err();
    }
}

}  // namespace
}  // namespace vantrel::tools
