/*
 * Drives CaptureWatch and LoadWatch with made-up times, so no engine, thread or real clock takes
 * part and a one-second wait is just a number. The table test feeds the steps of each story to one
 * fresh watch, because what a step returns depends on the steps before it. The other tests walk a
 * single watch through source-gone and load changes and check the texts along with the changes.
 */
#include "tools/common/capture_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::tools {
namespace {

using Change = CaptureWatch::Change;
// Plain text to the watch, which only tests it for empty and copies it into its line.
constexpr const char* kGrabFailed = "CRecorderVideoSource::CaptureFrame() Failed!";

// One Check after another on the same watch, each with what the tool knows
// at that moment (times in ms).
struct Step {
    // lastMessageMs is handed to Check as lastFrameUs, so 0 means no frame yet; an empty failure
    // text means none was logged.
    std::uint64_t nowMs, lastMessageMs, failureMs;
    const char* failure;
    Change expected;
};

// The steps share one watch, so their order matters; the name is printed when an expectation does
// not hold.
struct Story {
    const char* name;
    std::vector<Step> steps;
};

// A failure at 950 ms is due at 1950 ms: a Check at 1900 is too early, one at 1950 is just in
// time. In the short-failure story the frame at 1960 comes before the Check at 2000, so the
// failure is not told although it is 1050 ms old. In the second-streak story 2500 differs from the
// reported 900 and is later than the frame at 2050, so it counts as new and is 1500 ms old at
// 4000.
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
        // A new watch for each story, since a stop left from the one before would make it wait for
        // a frame instead of looking for failures.
        CaptureWatch watch;
        for (std::size_t i = 0; i < story.steps.size(); ++i) {
            const Step& step = story.steps[i];
            const EngineFailure failure{step.failure, step.failureMs * 1000};
            // The events argument keeps its default, with sourceGoneUs 0, so only the failure path
            // is run here.
            const Change got = watch.Check(step.nowMs * 1000, step.lastMessageMs * 1000, failure);
            EXPECT_EQ(got, step.expected) << story.name << ", step " << i;
            if (got == Change::kStopped) {
                EXPECT_TRUE(watch.Stopped());
                EXPECT_EQ(watch.Line(got),
                          std::string("capture failed for more than 1 s: ") + step.failure)
                    << story.name;
            }
            if (got == Change::kResumed) {
                EXPECT_EQ(watch.Line(got), "capture resumed");
            }
        }
    }
}

// A source that goes away is told at once; only an encoded frame after it,
// never the screen-info message a key-frame request brings, resumes.
TEST(CaptureWatch, ASourceThatGoesIsToldAtOnceAndResumesOnlyOnFrames) {
    CaptureWatch watch;
    const EngineFailure none;
    SharingEvents gone;
    EXPECT_EQ(watch.Check(1000000, 900000, none, gone), Change::kNone);
    gone.sourceGone = "window 0x400001 was closed, no more pictures";
    gone.sourceGoneUs = 1100000;
    // The event is 0 us old here: a source that is gone does not wait for kCaptureFailureReportUs.
    EXPECT_EQ(watch.Check(1100000, 900000, none, gone), Change::kStopped);
    EXPECT_EQ(watch.Line(Change::kStopped),
              "the shared source is gone: window 0x400001 was closed, no more pictures");
    EXPECT_EQ(watch.StoppedSinceUs(), 1100000u);
    // Screen-info messages do not move lastFrameUs; nothing changes.
    EXPECT_EQ(watch.Check(3000000, 900000, none, gone), Change::kNone);
    EXPECT_TRUE(watch.Stopped());
    // 3400000 is past the reported 1100000, so this frame ends the stop.
    EXPECT_EQ(watch.Check(3500000, 3400000, none, gone), Change::kResumed);
    // The event still carries 1100000, which is both already handled and older than the frame at
    // 3900000.
    EXPECT_EQ(watch.Check(4000000, 3900000, none, gone), Change::kNone) << "the same line again";
    // A lost X server: the failure line, then a false frame-less second.
    const EngineFailure lost{kGrabFailed, 5000000};
    // The failure is 500000 us old here and 1100000 us old at the next Check, which is past the
    // limit.
    EXPECT_EQ(watch.Check(5500000, 3900000, lost, gone), Change::kNone);
    EXPECT_EQ(watch.Check(6100000, 3900000, lost, gone), Change::kStopped);
    EXPECT_EQ(watch.StoppedSinceUs(), 5000000u);
    // Still stopped, with no frame after 5000000, so the stop is not told twice.
    EXPECT_EQ(watch.Check(9000000, 3900000, lost, gone), Change::kNone);
}

TEST(LoadWatch, ToldOnceEachWay) {
    LoadWatch load;
    SharingEvents e;
    EXPECT_EQ(load.Check(e), LoadWatch::Change::kNone);
    e.loadLimited = true;
    EXPECT_EQ(load.Check(e), LoadWatch::Change::kLimited);
    EXPECT_EQ(load.Check(e), LoadWatch::Change::kNone);
    EXPECT_TRUE(load.Limited());
    EXPECT_EQ(LoadWatch::Line(LoadWatch::Change::kLimited, 5, "tool"),
              "the machine is busy: the share is held at 1 picture a second (tool "
              "--no-load-limit keeps 5)");
    e.loadLimited = false;
    EXPECT_EQ(load.Check(e), LoadWatch::Change::kNormal);
    const std::string normal = LoadWatch::Line(LoadWatch::Change::kNormal, 5, "tool");
    EXPECT_EQ(normal, "the machine's load is normal again, back to 5 pictures a second");
    // Feeds the finished line back in, so a new wording that loses the prefix is noticed here.
    EXPECT_TRUE(NoteEndsCondition(normal));
    EXPECT_TRUE(NoteEndsCondition("capture resumed"));
    // The limited line begins a condition, so it must not match any of the ending notes.
    EXPECT_FALSE(NoteEndsCondition(LoadWatch::Line(LoadWatch::Change::kLimited, 5, "tool")));
}

}  // namespace
}  // namespace vantrel::tools
