#include "tools/common/capture_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::tools {
namespace {

using Change = CaptureWatch::Change;
constexpr const char* kGrabFailed = "CRecorderVideoSource::CaptureFrame() Failed!";

// One Check after another on the same watch, each with what the tool knows
// at that moment (times in ms).
struct Step {
    std::uint64_t nowMs, lastMessageMs, failureMs;
    const char* failure;
    Change expected;
};

struct Story {
    const char* name;
    std::vector<Step> steps;
};

TEST(CaptureWatch, ReportsAFailureThatLastsOnceAndTheResumeOnce) {
    const std::vector<Story> stories = {
        {"no failure, no message (a quiet desktop)",
         {{100, 0, 0, "", Change::kNone}, {5000, 0, 0, "", Change::kNone}}},
        {"a failure shorter than a second",
         {{1000, 900, 950, kGrabFailed, Change::kNone},
          {1900, 900, 950, kGrabFailed, Change::kNone},
          {2000, 1960, 950, kGrabFailed, Change::kNone}}},
        {"the X server dies, then comes back",
         {{1000, 900, 950, kGrabFailed, Change::kNone},
          {1950, 900, 950, kGrabFailed, Change::kStopped},
          {3000, 900, 950, kGrabFailed, Change::kNone},
          {9000, 8500, 950, kGrabFailed, Change::kResumed},
          {12000, 8500, 950, kGrabFailed, Change::kNone}}},
        {"the encoder fails from the start (messages came before the failure)",
         {{200, 100, 150, "CVideoShare::Encode Init failed !", Change::kNone},
          {1200, 100, 150, "CVideoShare::Encode Init failed !", Change::kStopped}}},
        {"a second streak after resuming is reported again",
         {{2000, 500, 900, kGrabFailed, Change::kStopped},
          {2100, 2050, 900, kGrabFailed, Change::kResumed},
          {4000, 2050, 2500, kGrabFailed, Change::kStopped}}},
        {"an old failure followed by messages is not a stop",
         {{5000, 4900, 900, kGrabFailed, Change::kNone}}},
    };
    for (const auto& story : stories) {
        CaptureWatch watch;
        for (std::size_t i = 0; i < story.steps.size(); ++i) {
            const Step& step = story.steps[i];
            const EngineFailure failure{step.failure, step.failureMs * 1000};
            const Change got = watch.Check(step.nowMs * 1000, step.lastMessageMs * 1000, failure);
            EXPECT_EQ(got, step.expected) << story.name << ", step " << i;
            if (got == Change::kStopped) {
                EXPECT_TRUE(watch.Stopped());
                EXPECT_EQ(watch.Line(got), std::string("capture failed for more than 1 s: ") +
                                               step.failure)
                    << story.name;
            }
            if (got == Change::kResumed) {
                EXPECT_EQ(watch.Line(got), "capture resumed");
            }
        }
    }
}

}  // namespace
}  // namespace vantrel::tools
