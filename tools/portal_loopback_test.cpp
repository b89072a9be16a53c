// The whole sharing and viewing path on a Wayland desktop: vantrel-loopback
// --portal against a private headless sway with the desktop portal
// (testsupport/wayland_session.h), as a user on a Wayland session runs it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "testsupport/require_environment.h"
#include "testsupport/wayland_session.h"
#include "tools/common/picture.h"

namespace vantrel::tools {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double SummaryNumber(const std::string& summary, const std::string& row) {
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex(row + R"(\s+(inf|[0-9.]+))")))
        return std::nan("");
    return m[1] == "inf" ? INFINITY : std::stod(m[1]);
}

// A flat background and a terminal whose text changes: the codec keeps the
// background exact and the text close, well above this.
constexpr double kPsnrBound = 30.0;

TEST(PortalLoopbackTest, DecodesTheWaylandDesktopWithAGoodPsnr) {
    testing::WaylandSession session;
    if (!session.Start(640, 480, 0x207040, /*ticker=*/true))
        VANTREL_MISSING_TEST_ENVIRONMENT(session.Error());
    char dir[] = "/tmp/vantrel-portal-loopback-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = dir;
    const std::string token = out + "/token";
    // Run twice: the second run restores the first one's choice from the file.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string command = std::string(VANTREL_LOOPBACK) + " --portal --restore-token '" +
                                    token + "' --duration 3 " + "--fps 10 --quiet --out '" + out +
                                    "/png' >'" + out + "/summary' 2>'" + out + "/err'";
        const int status = std::system(command.c_str());
        const std::string summary = ReadFile(out + "/summary");
        ASSERT_EQ(status, 0) << summary << ReadFile(out + "/err");
        EXPECT_NE(summary.find("desktop portal screen cast"), std::string::npos) << summary;
        EXPECT_GT(SummaryNumber(summary, "frames decoded"), 0) << summary;
        EXPECT_GT(SummaryNumber(summary, "PSNR"), kPsnrBound) << summary;
        Picture decoded;
        std::string error;
        ASSERT_TRUE(ReadPng(out + "/png/decoded.png", decoded, error)) << error;
        EXPECT_EQ(decoded.width, 640);
        EXPECT_EQ(decoded.height, 480);
        EXPECT_FALSE(ReadFile(token).empty());
    }
    EXPECT_EQ(session.ChooserCalls(), 1);
    if (!HasFailure()) std::system(("rm -rf '" + out + "'").c_str());
}

}  // namespace
}  // namespace vantrel::tools
