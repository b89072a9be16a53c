/*
 * Checks the command-line parser and the host and port splitter from options.h against literal
 * argument lists and exact message texts. The plain tests call Parse, which returns false and
 * fills an error string, so one process can try many command lines. ParseOrExit and ExitBadUsage
 * end the process, so the death tests run them in a child and compare its exit code and stderr.
 * Options is given pointers to the variables it fills, so those variables and the argv strings
 * must outlive the parse.
 */
#include "tools/common/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::tools {
namespace {

// The initial values stand in for a tool's defaults: a flag that is not given leaves its member as
// it is here.
struct Parsed {
    bool ok;
    std::string error;
    int fps = 5, w = 0, h = 0;
    bool quiet = false;
    std::string out;
    std::vector<std::string> files;
    std::vector<std::string> to;
};

// Taken by value because argv needs writable characters: the pointers lead into this copy, which
// lives until the return.
Parsed ParseArgs(std::vector<std::string> args) {
    Parsed p;
    Options o("tool", "test");
    o.Int("fps", &p.fps, 1, 30, "");
    o.Size("size", &p.w, &p.h, 4096, "");
    o.Switch("quiet", &p.quiet, "");
    o.String("out", &p.out, "DIR", "");
    o.Strings("to", &p.to, "HOST:PORT", "");
    o.Positional(&p.files, "FILE");
    std::vector<char*> argv{const_cast<char*>("tool")};
    for (auto& a : args) argv.push_back(a.data());
    // The count includes the program name at index 0. No null pointer follows the last argument,
    // so only the count marks the end.
    p.ok = o.Parse(static_cast<int>(argv.size()), argv.data(), p.error);
    return p;
}

TEST(Options, AcceptsBothSpellingsAndPositionals) {
    // Mixes "--flag value" with "--flag=value" and puts the positional between flags, so neither
    // the spelling nor the position may matter.
    const Parsed p = ParseArgs({"--fps", "12", "--to", "a:1", "--size=640x360", "--quiet",
                                "rec.vtr", "--out=o", "--to=b:2"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.fps, 12);
    EXPECT_EQ(p.w, 640);
    EXPECT_EQ(p.h, 360);
    EXPECT_TRUE(p.quiet);
    EXPECT_EQ(p.out, "o");
    EXPECT_EQ(p.files, std::vector<std::string>{"rec.vtr"});
    EXPECT_EQ(p.to, (std::vector<std::string>{"a:1", "b:2"}));  // each --to kept, in order
}

TEST(Options, BadFlagsGiveAClearMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    // Ranges are tried one step outside each end: 0 and 31 for 1 to 30. The 20-digit number
    // exceeds 64 bits and must be refused, not wrapped or clamped. "0x10" is a size with a zero
    // width, and 5000 is over the 4096 limit given to Size. A valid first --to does not excuse an
    // empty second one.
    const std::vector<Case> cases = {
        {{"--fsp", "3"}, "unknown flag '--fsp'"},
        {{"--fps"}, "--fps needs a value"},
        {{"--fps", "0"}, "from 1 to 30"},
        {{"--fps", "31"}, "from 1 to 30"},
        {{"--fps", "5x"}, "'5x' is not a whole number"},
        {{"--fps", "99999999999999999999"}, "not a whole number"},
        {{"--size", "640"}, "WIDTHxHEIGHT"},
        {{"--size", "0x10"}, "WIDTHxHEIGHT"},
        {{"--size", "5000x10"}, "WIDTHxHEIGHT"},
        {{"--quiet=yes"}, "takes no value"},
        {{"--out="}, "non-empty"},
        {{"--to", "a:1", "--to="}, "--to needs a non-empty HOST:PORT"},
        {{"-q"}, "unknown flag '-q'"},
    };
    for (const auto& c : cases) {
        const Parsed p = ParseArgs(c.args);
        EXPECT_FALSE(p.ok) << c.args[0];
        EXPECT_NE(p.error.find(c.mentions), std::string::npos) << c.args[0] << ": " << p.error;
    }
}

// What a program's main gets from ParseOrExit and ExitBadUsage: exit codes
// and the lines on stderr.
TEST(OptionsDeathTest, ParseOrExitEndsTheProgramOnABadCommandLineOrHelp) {
    // Ends the process on every path, as EXPECT_EXIT requires: either inside ParseOrExit or at the
    // last line.
    auto run = [](std::vector<std::string> args) {
        int fps = 5;
        Options o("tool", "test");
        o.Int("fps", &fps, 1, 30, "frames per second");
        std::vector<char*> argv{const_cast<char*>("tool")};
        for (auto& a : args) argv.push_back(a.data());
        o.ParseOrExit(static_cast<int>(argv.size()), argv.data());
        // 42 shows that the parsed value reached fps, 43 that parsing went on without storing it.
        // Both differ from the 0 and 2 that ParseOrExit uses.
        std::exit(fps == 12 ? 42 : 43);  // parsed: the program goes on
    };
    // The pattern is a regular expression over the child's whole stderr, hence the escaped
    // brackets. The "^$" in the cases below demands that stderr stays empty, also for --help.
    EXPECT_EXIT(run({"--fps", "0"}), ::testing::ExitedWithCode(2),
                "^tool: --fps: '0' is not a whole number from 1 to 30\nusage: tool \\[flags\\]\n"
                "try 'tool --help' for the list of flags\n$");
    EXPECT_EXIT(run({"--help"}), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(run({"--fps", "12"}), ::testing::ExitedWithCode(42), "^$");
    EXPECT_EXIT(run({"--version"}), ::testing::ExitedWithCode(0), "^$");
}

TEST(OptionsDeathTest, ExitBadUsageShowsTheUsageOnlyWhenAsked) {
    Options o("tool", "test");
    EXPECT_EXIT(o.ExitBadUsage("--a and --b exclude each other"), ::testing::ExitedWithCode(2),
                "^tool: --a and --b exclude each other\n$");
    // The second argument adds the usage and the hint; without it the message stands alone, as in
    // the case above.
    EXPECT_EXIT(o.ExitBadUsage("give one FILE", true), ::testing::ExitedWithCode(2),
                "^tool: give one FILE\nusage: tool \\[flags\\]\ntry 'tool --help' for the list of "
                "flags\n$");
}

TEST(Options, RangesAndAliases) {
    double loss = 0;
    std::string png;
    Options o("tool", "test");
    o.Double("loss", &loss, 0, 100, "");
    o.String("png", &png, "DIR", "folder");
    o.Alias("out", "png");
    std::vector<std::string> args = {"tool", "--out", "d"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::string error;
    ASSERT_TRUE(o.Parse(3, argv.data(), error)) << error;
    EXPECT_EQ(png, "d");
    // Given is asked for the real name although the command line used the alias, so both count as
    // the same flag.
    EXPECT_TRUE(o.Given("png"));
    EXPECT_EQ(o.Usage().find("--out"), std::string::npos) << o.Usage();
    // Assigning new strings may free or move the old ones, so the pointers in argv are collected
    // again before the second Parse on the same Options.
    args = {"tool", "--loss", "150"};
    argv.clear();
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_FALSE(o.Parse(3, argv.data(), error));
    EXPECT_EQ(error, "--loss: '150' is not a number from 0 to 100");
}

TEST(Options, SplitHostPort) {
    std::string host;
    // Starts outside the valid range, so that the port 0 expected below can only come from the
    // call.
    int port = -1;
    EXPECT_TRUE(SplitHostPort("127.0.0.1:0", host, port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(SplitHostPort("[::1]:7878", host, port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 7878);
    // 65536 is one more than a 16-bit port can hold. "::1:7878" is refused because without
    // brackets nothing tells the address from the port; the last three have empty or unpaired
    // brackets.
    for (const char* bad : {"127.0.0.1", ":80", "host:", "host:65536", "host:-1", "host:8x",
                            "::1:7878", "[]:80", "[::1:80", "::1]:80"})
        EXPECT_FALSE(SplitHostPort(bad, host, port)) << bad;
}

}  // namespace
}  // namespace vantrel::tools
