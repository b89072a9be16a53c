#include "tools/common/recovery_feedback.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel::tools
