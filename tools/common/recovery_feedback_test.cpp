#include "tools/common/recovery_feedback.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::tools {
namespace {

vantrel::browse::RecoveryFeedback Request(std::uint32_t number) {
    vantrel::browse::RecoveryFeedback f;
    f.recover = true;
    f.lastGood = {3, number};
    return f;
}

// What goes out over time: a fresh request at once, repeats while no picture
// comes (at the time-out, then twice as long, up to the bound), none after a
// picture; a confirmation goes before a request given with it.
TEST(RecoveryFeedbackPump, RepeatsAnUnansweredRequestUntilAPictureComes) {
    RecoveryFeedbackPump pump(100000);
    const auto fresh = Request(7);
    auto out = pump.Poll(&fresh, 1000000, 5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, kRecoveryRequest);
    EXPECT_EQ(out[0].keyId, 3u);
    EXPECT_EQ(out[0].number, 7u);
    EXPECT_TRUE(pump.Poll(nullptr, 1099999, 5).empty());
    out = pump.Poll(nullptr, 1100000, 5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].number, 7u);
    EXPECT_TRUE(pump.Poll(nullptr, 1299999, 5).empty());  // now 200 ms
    EXPECT_EQ(pump.Poll(nullptr, 1300000, 5).size(), 1u);
    // Backing off stops at the bound.
    std::uint64_t t = 1300000;
    for (int i = 0; i < 10; ++i) pump.Poll(nullptr, t += RecoveryFeedbackPump::kMaxRepeatUs, 5);
    EXPECT_TRUE(pump.Poll(nullptr, t + RecoveryFeedbackPump::kMaxRepeatUs - 1, 5).empty());
    EXPECT_EQ(pump.Poll(nullptr, t + RecoveryFeedbackPump::kMaxRepeatUs, 5).size(), 1u);
    EXPECT_EQ(pump.Requests(), 1u);
    EXPECT_EQ(pump.Repeats(), 13u);
    // A picture answers it: nothing more, however long.
    EXPECT_TRUE(pump.Poll(nullptr, t + 3 * RecoveryFeedbackPump::kMaxRepeatUs, 6).empty());
    EXPECT_TRUE(pump.Poll(nullptr, t + 9 * RecoveryFeedbackPump::kMaxRepeatUs, 6).empty());
}

TEST(RecoveryFeedbackPump, ANewRequestReplacesTheOldAndStartsTheWaitAgain) {
    RecoveryFeedbackPump pump(100000);
    auto fresh = Request(7);
    fresh.confirm = true;
    fresh.confirmed = {3, 4};
    auto out = pump.Poll(&fresh, 0, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, kRecoveryConfirm);
    EXPECT_EQ(out[0].number, 4u);
    EXPECT_EQ(out[1].kind, kRecoveryRequest);
    // Every request, fresh or repeated, goes after the newest confirmation
    // (which may have been lost on its way).
    const auto later = Request(9);
    out = pump.Poll(&later, 90000, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, kRecoveryConfirm);
    EXPECT_EQ(out[0].number, 4u);
    EXPECT_EQ(out[1].number, 9u);
    EXPECT_TRUE(pump.Poll(nullptr, 189999, 0).empty());
    out = pump.Poll(nullptr, 190000, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, kRecoveryConfirm);
    EXPECT_EQ(out[1].kind, kRecoveryRequest);
    EXPECT_EQ(out[1].number, 9u);
    EXPECT_EQ(pump.Confirmations(), 1u);
    // A confirmation alone starts no repeats.
    RecoveryFeedbackPump quiet(100000);
    vantrel::browse::RecoveryFeedback confirm;
    confirm.confirm = true;
    EXPECT_EQ(quiet.Poll(&confirm, 0, 0).size(), 1u);
    EXPECT_TRUE(quiet.Poll(nullptr, 5000000, 0).empty());
    EXPECT_EQ(quiet.Confirmations(), 1u);
}

// The engine asking again for the frame the waiting request names (a frame
// sent before the recovery frame failed too) sends nothing until the repeat
// is due; a picture, or another frame named, ends the hold.
TEST(RecoveryFeedbackPump, TheSameRequestAgainWaitsForTheRepeat) {
    RecoveryFeedbackPump pump(100000);
    const auto fresh = Request(7);
    ASSERT_EQ(pump.Poll(&fresh, 0, 5).size(), 1u);
    EXPECT_TRUE(pump.Poll(&fresh, 10000, 5).empty());
    EXPECT_TRUE(pump.Poll(&fresh, 99999, 5).empty());
    auto out = pump.Poll(&fresh, 100000, 5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].number, 7u);
    EXPECT_EQ(pump.Held(), 2u);
    const auto other = Request(8);
    EXPECT_EQ(pump.Poll(&other, 110000, 5).size(), 1u) << "another frame named";
    EXPECT_EQ(pump.Poll(&fresh, 120000, 6).size(), 1u) << "after a picture";
    EXPECT_EQ(pump.Requests(), 4u);  // the one due at 100 ms went as a fresh one
    EXPECT_EQ(pump.Held(), 2u);
}

// What the viewer measures: fragments that never came of the frames in the
// window but the newest, copies counted once, a frame of which nothing came
// as one; the window moves with the newest frame.
TEST(LossMeter, CountsMissingFragmentsOnceOverTheWindow) {
    LossMeter meter;
    LossReport r;
    EXPECT_FALSE(meter.Measure(r));
    meter.OnFragment(0, 0, 4);
    EXPECT_FALSE(meter.Measure(r)) << "the newest frame may still be arriving";
    meter.OnFragment(0, 2, 4);
    meter.OnFragment(0, 2, 4);  // a copy
    meter.OnFragment(2, 0, 1);  // frame 1 lost whole
    meter.OnFragment(3, 0, 2);
    ASSERT_TRUE(meter.Measure(r));
    EXPECT_EQ(r.lastFrame, 2u);
    EXPECT_EQ(r.expected, 4 + 1 + 1);
    EXPECT_EQ(r.missing, 2 + 1);
    // Nonsense indexes change nothing.
    meter.OnFragment(3, 5, 2);
    meter.OnFragment(3, 0, 0);
    ASSERT_TRUE(meter.Measure(r));
    EXPECT_EQ(r.missing, 3);
    // Once frame 0 is out of the window: frames 1 .. 20, frame 3 of two.
    for (std::uint32_t n = 4; n <= kLossReportFrames + 1; ++n) meter.OnFragment(n, 0, 1);
    ASSERT_TRUE(meter.Measure(r));
    EXPECT_EQ(r.lastFrame, kLossReportFrames);
    EXPECT_EQ(r.expected, kLossReportFrames + 1);
    EXPECT_EQ(r.missing, 1 + 1);  // frame 1, and frame 3's second
    // A late fragment of a frame out of the window is left out; a far older
    // number is a new share and starts the count again.
    meter.OnFragment(0, 1, 4);
    ASSERT_TRUE(meter.Measure(r));
    EXPECT_EQ(r.missing, 2);
    for (std::uint32_t n = 22; n <= 100; ++n) meter.OnFragment(n, 0, 1);
    meter.OnFragment(0, 0, 1);
    meter.OnFragment(1, 0, 1);
    ASSERT_TRUE(meter.Measure(r));
    EXPECT_EQ(r.lastFrame, 0u);
    EXPECT_EQ(r.expected, 1);
    EXPECT_EQ(r.missing, 0);
}

// The sharer's rule: the loss on the way is the one at which fragments sent
// as they were would go missing as reported, so the same loss reads the same
// whether fragments went once, twice, three times or mixed; from 3 % every
// fragment goes at least twice, a frame of many fragments more often, until
// the report is stale; at 20 % or more (once enough fragments were missing)
// at least three times for a shorter while, up to five, after which the low
// rule holds at most 20 %; reports naming frames never sent, or over too few
// fragments, change nothing and are counted.
TEST(RepeatRule, RepeatsFragmentsMoreOftenAsTheReportedLossRises) {
    struct Case {
        const char* name;
        std::vector<int> copiesSent;  // of the five fragments of each frame
        std::uint16_t expected, missing;
        double estimate;                            // percent
        int copies, copiesOfNine, copiesOfHundred;  // of 1, 9 and 100 fragments, usually 1
        int copiesOfNineLater;                      // of 9, once a high loss's report is stale
    };
    const Case cases[] = {
        {"2 % once", {1, 1, 1, 1, 1}, 100, 2, 2.0, 1, 1, 1, 1},
        // 9 * 0.1^2 = 0.09 > 0.05: a frame of nine fragments goes three times.
        {"10 % once", {1, 1, 1, 1, 1}, 100, 10, 10.0, 2, 3, 4, 3},
        {"10 % twice", {2, 2, 2, 2, 2}, 100, 1, 10.0, 2, 3, 4, 3},
        // 2 of 5 once, 3 twice: 0.4 * 0.1 + 0.6 * 0.01
        {"10 % mixed", {1, 1, 2, 2, 2}, 1000, 46, 10.0, 2, 3, 4, 3},
        {"19 % twice", {2, 2, 2, 2, 2}, 10000, 361, 19.0, 2, 4, 5, 4},
        {"30 % once", {1, 1, 1, 1, 1}, 100, 30, 30.0, 3, 5, 5, 4},
        {"30 % twice", {2, 2, 2, 2, 2}, 100, 9, 30.0, 3, 5, 5, 4},
        {"30 % three times", {3, 3, 3, 3, 3}, 1000, 27, 30.0, 3, 5, 5, 4},
        // 4 * 0.2^3 = 0.032: a frame of four fragments stays at three copies.
        {"20 % once", {1, 1, 1, 1, 1}, 100, 20, 20.0, 3, 4, 5, 4},
        {"none", {2, 2, 2, 2, 2}, 100, 0, 0.0, 1, 1, 1, 1},
        // 0.02^(1/3) = 27 %, but two fragments missing are too few for the
        // high rule: the low one, at 20 %.
        {"two missing", {3, 3, 3, 3, 3}, 100, 2, 27.14, 2, 4, 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepeatRule rule;
        for (std::uint32_t frame = 0; frame < 30; ++frame)
            for (const int copies : c.copiesSent) rule.OnSent(frame, copies);
        EXPECT_EQ(rule.Copies(1, 1, 0), 1) << "no report yet";
        ASSERT_TRUE(rule.OnReport({25, c.expected, c.missing}, 1000000));
        EXPECT_NEAR(rule.EstimatedLossPercent(), c.estimate, 0.01);
        EXPECT_EQ(rule.Copies(1, 1, 1000000), c.copies);
        EXPECT_EQ(rule.Copies(1, 9, 1000000), c.copiesOfNine);
        EXPECT_EQ(rule.Copies(1, 100, 1000000), c.copiesOfHundred);
        EXPECT_EQ(rule.Copies(3, 1, 1000000), 3) << "never fewer than the usual copies";
        EXPECT_EQ(rule.Copies(1, 9, 1000000 + RepeatRule::kReportFreshUs), c.copiesOfNineLater);
        EXPECT_EQ(rule.Copies(1, 9, 1000000 + RepeatRule::kLowReportFreshUs), 1) << "stale";
    }
    RepeatRule rule;
    for (std::uint32_t frame = 0; frame < 30; ++frame) rule.OnSent(frame, 1);
    ASSERT_TRUE(rule.OnReport({20, 20, 10}, 0));
    for (const LossReport& hostile :
         {LossReport{30, 100, 100}, LossReport{4000000000u, 100, 100},
          LossReport{20, RepeatRule::kMinFragments - 1, 5}, LossReport{20, 10, 11}})
        EXPECT_FALSE(rule.OnReport(hostile, 0));
    EXPECT_EQ(rule.Refused(), 4u);
    EXPECT_EQ(rule.Reports(), 1u);
    EXPECT_NEAR(rule.EstimatedLossPercent(), 50.0, 0.01);
}

}  // namespace
}  // namespace vantrel::tools
