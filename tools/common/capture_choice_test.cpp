/*
 * Tests how command lines become a capture source, from refused flag combinations to the token
 * file and the encoder's size limits. Most cases go through Parse, which runs the same AddFlags,
 * parse and CheckFlags steps as a tool, and then call Choose. Bad usage ends the process, so those
 * cases are death tests. The capture source, its restore token and the environment belong to the
 * whole process, so tests that touch them set or reset them explicitly.
 */
#include "tools/common/capture_choice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "capture/quimbro.h"

namespace vantrel::tools {
namespace {

// Parses `args` into `choice` as a sharing tool does.
void Parse(CaptureChoice& choice, std::vector<std::string> args) {
    // Bad usage exits inside this function, so a plain test may pass only valid flags.
    Options o("tool", "test");
    choice.AddFlags(o, "share");
    std::vector<char*> argv{const_cast<char*>("tool")};
    // `args` is a copy, so its strings can be handed out as writable argv entries, and they live
    // until parsing is done.
    for (auto& a : args) argv.push_back(a.data());
    o.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    choice.CheckFlags(o);
}

TEST(CaptureChoiceDeathTest, SyntheticExcludesTheX11Flags) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--synthetic", "--x11"}, {"--synthetic", "--display", ":3"}}) {
        CaptureChoice c;
        // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
        // run. The pattern is anchored at both ends, so nothing else may be printed on stderr.
        EXPECT_EXIT(Parse(c, args), ::testing::ExitedWithCode(2),
                    "^tool: --synthetic cannot be combined with --x11 or --display\n$");
    }
}

TEST(CaptureChoiceDeathTest, OneSourceAtATime) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"--portal", "--x11"}, "--portal cannot be combined with --synthetic, --x11 or --display"},
        {{"--portal", "--synthetic"},
         "--portal cannot be combined with --synthetic, --x11 or --display"},
        {{"--portal", "--display", ":3"},
         "--portal cannot be combined with --synthetic, --x11 or --display"},
        {{"--x11", "--restore-token", "t"}, "--restore-token applies to the portal only"},
    };
    // Each case needs a fresh choice and must stop at the check it names, with exit code 2.
    for (const Case& c : cases) {
        CaptureChoice choice;
        EXPECT_EXIT(Parse(choice, c.args), ::testing::ExitedWithCode(2),
                    std::string("^tool: ") + c.line + "\n$");
    }
}

TEST(CaptureChoice, WaylandSessionsDefaultToThePortal) {
    using Source = CaptureChoice::Source;
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        // The rows cover precedence as well: "wayland-1" wins over an "x11" session type, and an
        // empty display name falls through to the session type.
        Source expected;
    } cases[] = {
        {"wayland-0", nullptr, Source::kPortal}, {"wayland-1", "x11", Source::kPortal},
        {nullptr, "wayland", Source::kPortal},   {"", "wayland", Source::kPortal},
        {nullptr, nullptr, Source::kX11},        {"", "x11", Source::kX11},
        {nullptr, "tty", Source::kX11},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureChoice::AutomaticSource(c.waylandDisplay, c.sessionType), c.expected)
            << (c.waylandDisplay ? c.waylandDisplay : "(unset)") << " "
            << (c.sessionType ? c.sessionType : "(unset)");
    }
}

// The token file is read before the share and written after it; a missing
// file is no token, and a share that got no token removes a stale one.
TEST(CaptureChoice, RestoreTokenFileGoesToThePortalAndBack) {
    // mkdtemp replaces the X characters in place, so the path has to be a writable array.
    char dir[] = "/tmp/vantrel-token-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/token";
    std::string error;

    CaptureChoice first;
    Parse(first, {"--portal", "--restore-token", file});
    // The file does not exist yet, and Choose must take that as having no token, not as an error.
    ASSERT_TRUE(first.Choose(error)) << error;
    first.Apply();
    EXPECT_EQ(vantrel::quimbro::PortalRestoreToken(), "");
    vantrel::quimbro::SetPortalRestoreToken("token-1");  // as a share that started would
    ASSERT_TRUE(first.KeepRestoreToken(error)) << error;

    CaptureChoice second;
    Parse(second, {"--portal", "--restore-token", file});
    ASSERT_TRUE(second.Choose(error)) << error;
    // Wipes the process-wide token, so the "token-1" expected below can only have come from the
    // file that second.Choose read.
    vantrel::quimbro::SetPortalRestoreToken("");
    second.Apply();
    EXPECT_EQ(vantrel::quimbro::PortalRestoreToken(), "token-1");
    EXPECT_STREQ(second.Name(), "desktop portal screen cast");

    // Plays a share for which the portal gave no token; the stored file must then disappear.
    vantrel::quimbro::SetPortalRestoreToken("");
    ASSERT_TRUE(second.KeepRestoreToken(error)) << error;
    EXPECT_FALSE(std::ifstream(file).good());
    // Puts the process-wide source back to the X11 screen for the tests that follow. rmdir removes
    // only an empty directory, which holds here because the token file is already gone.
    vantrel::quimbro::UseX11Screen();
    rmdir(dir);
}

TEST(CaptureChoice, NeverFallsBackToTheSyntheticDesktop) {
    // Without these two variables the automatic choice is X11, whatever session the tests run in.
    unsetenv("WAYLAND_DISPLAY");  // not a Wayland session
    unsetenv("XDG_SESSION_TYPE");
    // A display that cannot answer, asked for or not, is an error that points
    // to --synthetic.
    CaptureChoice asked;
    Parse(asked, {"--display", ":977"});
    EXPECT_TRUE(asked.x11);
    std::string error;
    EXPECT_FALSE(asked.Choose(error));
    EXPECT_EQ(error, "cannot open the X display ':977'; use --synthetic for the built-in desktop");

    CaptureChoice unasked;
    Parse(unasked, {});
    // The display is set directly and not by flag, so `x11` stays false and Choose has to go
    // through the automatic choice before it meets the dead display.
    unasked.display = ":977";
    error.clear();
    EXPECT_FALSE(unasked.Choose(error));
    EXPECT_FALSE(unasked.synthetic);
    EXPECT_NE(error.find("use --synthetic"), std::string::npos) << error;

    // --size alone is the synthetic desktop.
    CaptureChoice sized;
    Parse(sized, {"--size", "64x48"});
    ASSERT_TRUE(sized.Choose(error)) << error;
    EXPECT_TRUE(sized.synthetic);
    EXPECT_EQ(sized.Describe(), "synthetic desktop, 64x48");

    CaptureChoice synthetic;
    Parse(synthetic, {"--synthetic"});
    ASSERT_TRUE(synthetic.Choose(error));
    EXPECT_STREQ(synthetic.Name(), "synthetic desktop");
    EXPECT_EQ(synthetic.Describe(), "synthetic desktop, 1280x720");
    EXPECT_EQ(synthetic.StartFailure(false),
              "sharing could not start: the synthetic desktop cannot be captured (run with --log "
              "for the engine's reason)");
}

// What the encoder refuses is refused before anything starts.
TEST(CaptureChoice, SizesTheEncoderRefusesAreRefusedAtOnce) {
    struct Case {
        const char* size;
        // The limit is not on the sides alone: 8688x64 is accepted while 8688x8688 is refused, and
        // 4096x2304 passes where 4096x4096 does not. Odd sizes such as 641x479 are fine.
        bool ok;
    } cases[] = {{"15x15", true},     {"8688x8688", false}, {"1x1", false},    {"13x7", false},
                 {"4096x2304", true}, {"4096x4096", false}, {"8688x64", true}, {"641x479", true}};
    for (const Case& c : cases) {
        CaptureChoice choice;
        Parse(choice, {"--size", c.size});
        std::string error;
        EXPECT_EQ(choice.Choose(error), c.ok) << c.size << ": " << error;
        if (!c.ok) {
            // The message must quote the size as the user typed it, which shows that the refusal
            // came from Choose and not from the flag parser.
            EXPECT_NE(error.find(std::string("--size ") + c.size + " is "), std::string::npos)
                << error;
        }
    }
}

TEST(CaptureChoiceDeathTest, AProcessThatDoesNotExistIsRefused) {
    CaptureChoice c;
    // The number is a well-formed id, so it passes the parser and reaches the existence check. The
    // pattern has no end anchor because a hint may follow.
    EXPECT_EXIT(Parse(c, {"--app", "999999999"}), ::testing::ExitedWithCode(2),
                "^tool: --app: there is no process 999999999");
    CaptureChoice self;
    // The test's own process is one that is certain to exist.
    Parse(self, {"--app", std::to_string(getpid())});
    EXPECT_EQ(self.processes.size(), 1u);
}

}  // namespace
}  // namespace vantrel::tools
