#include "tools/common/capture_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::tools {
namespace {

// Parses `args` into `choice` as a sharing tool does.
void Parse(CaptureChoice& choice, std::vector<std::string> args) {
    Options o("tool", "test");
    choice.AddFlags(o, "share");
    std::vector<char*> argv{const_cast<char*>("tool")};
    for (auto& a : args) argv.push_back(a.data());
    o.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    choice.CheckFlags(o);
}

TEST(CaptureChoiceDeathTest, SyntheticExcludesTheX11Flags) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--synthetic", "--x11"}, {"--synthetic", "--display", ":3"}}) {
        CaptureChoice c;
        EXPECT_EXIT(Parse(c, args), ::testing::ExitedWithCode(2),
                    "^tool: --synthetic cannot be combined with --x11 or --display\n$");
    }
}

TEST(CaptureChoice, ChoosesX11OnlyWhenItsDisplayAnswers) {
    // A display that cannot answer: asked for, it is an error that points to
    // --synthetic; not asked for, the synthetic desktop is taken with the
    // reason.
    CaptureChoice asked;
    Parse(asked, {"--display", ":977"});
    EXPECT_TRUE(asked.x11);
    std::string error;
    EXPECT_FALSE(asked.Choose(error));
    EXPECT_EQ(error, "cannot open the X display ':977'; use --synthetic for the built-in desktop");

    CaptureChoice unasked;
    Parse(unasked, {"--size", "64x48"});
    unasked.display = ":977";
    error.clear();
    ASSERT_TRUE(unasked.Choose(error)) << error;
    EXPECT_TRUE(unasked.synthetic);
    EXPECT_FALSE(unasked.x11);
    EXPECT_EQ(unasked.fallbackReason, "cannot open the X display ':977'");
    EXPECT_EQ(unasked.width, 64);
    EXPECT_EQ(unasked.height, 48);
    EXPECT_STREQ(unasked.Name(), "synthetic desktop");

    CaptureChoice synthetic;
    Parse(synthetic, {"--synthetic"});
    ASSERT_TRUE(synthetic.Choose(error));
    EXPECT_TRUE(synthetic.fallbackReason.empty());
    EXPECT_EQ(synthetic.StartFailure(false),
              "sharing could not start: the synthetic desktop cannot be captured (run with --log "
              "for the engine's reason)");
}

}  // namespace
}  // namespace vantrel::tools
