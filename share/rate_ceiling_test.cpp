#include <gtest/gtest.h>

#include <cmath>

#include "share/rate_ceiling_internal.h"

namespace {

// A frame source whose size follows the raise as the controller assumes:
// `at0` bytes halved for every six steps.
std::uint32_t Coded(double at0, int raise) {
    return static_cast<std::uint32_t>(at0 * std::exp2(-raise / 6.0));
}

}  // namespace

TEST(RateCeilingTest, WithoutACeilingNothingIsRaisedOrHeld) {
    CRateCeiling ceiling;
    ceiling.Start(0, 30, 10);
    ceiling.SetPictureSize(1920, 1080);
    for (std::uint32_t t = 0; t < 2000; t += 100) {
        EXPECT_TRUE(ceiling.MayCapture(t, t == 0));
        EXPECT_EQ(ceiling.RaiseFor(t, 1.0), CRateCeiling::Raise{});
        ceiling.OnSent(t, 200000, t == 0, {}, 1.0);
    }
    EXPECT_EQ(ceiling.CapturesHeld(), 0u);
}

// The lower of the host's and the receivers' ceilings counts, and a
// receivers' ceiling that goes away leaves the host's.
TEST(RateCeilingTest, TheLowerCeilingCounts) {
    CRateCeiling ceiling;
    ceiling.Start(500000, 30, 10);
    EXPECT_EQ(ceiling.CeilingBps(), 500000u);
    ceiling.SetReceiverBps(200000);
    EXPECT_EQ(ceiling.CeilingBps(), 200000u);
    ceiling.SetReceiverBps(900000);
    EXPECT_EQ(ceiling.CeilingBps(), 500000u);
    ceiling.SetReceiverBps(0);
    EXPECT_EQ(ceiling.CeilingBps(), 500000u);
    ceiling.Start(0, 30, 10);
    ceiling.SetReceiverBps(300000);
    EXPECT_EQ(ceiling.CeilingBps(), 300000u) << "the receivers alone";
}

// A key frame, typing, a scroll burst of whole-picture changes and still
// refinement, driven at 10 captures a second by a fake clock, with frames
// whose sizes answer the raise: every 1 s window stays under the ceiling
// (the frame sizes here follow the model exactly; the real codec's margin is
// tested through the engine), the key frame is coded coarser, the scroll is
// coded coarser and at a lower rate, and typing afterwards goes back to fine.
TEST(RateCeilingTest, AScrollBurstStaysUnderTheCeiling) {
    constexpr std::uint32_t kCeilingBps = 500000;
    constexpr double kKeyAt0 = 180000, kScrollAt0 = 120000, kTypingAt0 = 1500;
    CRateCeiling ceiling;
    ceiling.Start(kCeilingBps, 30, 10);
    ceiling.SetPictureSize(1280, 720);
    std::uint64_t worst = 0;
    int scrollFrames = 0, typingRaiseAfter = -1;
    int keyRaise = -1;
    bool keyDue = true;
    for (std::uint32_t t = 0; t <= 8000; t += 100) {
        if (!ceiling.MayCapture(t, keyDue)) continue;
        const bool scrolling = t >= 2000 && t < 5000;
        const bool refining = t >= 6000 && t < 6500;
        const double share = keyDue ? 1.0 : scrolling ? 1.0 : refining ? 0.0 : 0.01;
        const CRateCeiling::Raise raise = ceiling.RaiseFor(t, share);
        double at0 = scrolling ? kScrollAt0 : refining ? 60000 : kTypingAt0;
        if (keyDue) at0 = kKeyAt0;
        const std::uint32_t bytes = Coded(at0, keyDue     ? raise.key
                                               : refining ? raise.refine
                                                          : raise.delta);
        if (keyDue) keyRaise = raise.key;
        ceiling.OnSent(t, bytes, keyDue, raise, share);
        keyDue = false;
        if (scrolling) ++scrollFrames;
        if (t >= 7500) typingRaiseAfter = raise.delta;
        worst = std::max(worst, ceiling.WindowBytes(t));
    }
    EXPECT_LE(worst, kCeilingBps / 8);
    EXPECT_GT(keyRaise, 0) << "the key frame is coded coarser";
    EXPECT_GT(scrollFrames, 3) << "the scroll keeps coming";
    EXPECT_LT(scrollFrames, 30) << "at a lower rate than 10 a second";
    EXPECT_GT(ceiling.CapturesHeld(), 0u);
    EXPECT_EQ(typingRaiseAfter, 0) << "small changes are coded at the share's quantiser again";
}

// The ceiling follows the receivers: a lower one holds captures at once and
// raises the quantiser; raised again, the same frames pass unraised.
TEST(RateCeilingTest, ALowerReceiversCeilingTakesEffectAndLifts) {
    CRateCeiling ceiling;
    ceiling.Start(0, 30, 10);
    ceiling.SetPictureSize(1280, 720);
    ceiling.SetReceiverBps(4000000);
    ceiling.OnSent(0, 20000, false, {}, 0.2);
    EXPECT_EQ(ceiling.RaiseFor(100, 0.2).delta, 0);
    ceiling.SetReceiverBps(100000);  // 12.5 KB a second
    EXPECT_FALSE(ceiling.MayCapture(100, false)) << "20 KB already in the window";
    EXPECT_TRUE(ceiling.MayCapture(1000, false)) << "the window has moved on";
    EXPECT_GT(ceiling.RaiseFor(1000, 0.2).delta, 0);
    ceiling.SetReceiverBps(4000000);
    EXPECT_EQ(ceiling.RaiseFor(1000, 0.2).delta, 0);
}

// Times near the clock's wrap count as ages, not as a step back.
TEST(RateCeilingTest, TheWindowCountsAcrossTheClocksWrap) {
    CRateCeiling ceiling;
    ceiling.Start(80000, 30, 10);  // 10 KB a second
    ceiling.OnSent(0xFFFFFF00u, 6000, false, {}, 0.1);
    EXPECT_EQ(ceiling.WindowBytes(0x100u), 6000u);
    EXPECT_EQ(ceiling.WindowBytes(0xFFFFFF00u + 1000u), 0u);
}

// A ceiling below what the coarsest key frame needs: the share goes on, one
// frame whenever the window is empty, rather than stopping.
TEST(RateCeilingTest, ACeilingBelowTheCoarsestFrameStillLetsFramesThrough) {
    CRateCeiling ceiling;
    ceiling.Start(16000, 30, 10);  // 2 KB a second
    ceiling.SetPictureSize(1920, 1080);
    EXPECT_TRUE(ceiling.MayCapture(0, true));
    ceiling.OnSent(0, 40000, true, ceiling.RaiseFor(0, 1.0), 1.0);
    EXPECT_FALSE(ceiling.MayCapture(500, true));
    EXPECT_TRUE(ceiling.MayCapture(1000, true));
}

// An encoder that codes key frames 8 steps finer (IVideoEncoder::KeyQpFiner):
// the key raise counts from its finer QP, so a key frame comes out at the
// quantiser the ceiling would choose for an encoder without it, or finer
// where that fits, up to the same coarsest; every window stays under the
// ceiling. Key frames every 2 s, of one size at the share's QP, typing between.
TEST(RateCeilingTest, KeyFramesCodedFinerCountTheirRaiseFromThere) {
    constexpr int kFiner = 8;
    for (const std::uint32_t bps : {100000u, 500000u, 4000000u, 8000u}) {
        CRateCeiling plain, finer;
        for (CRateCeiling* c : {&plain, &finer}) {
            c->Start(bps, 30, 10);
            c->SetPictureSize(1280, 720);
        }
        finer.SetKeyFiner(kFiner);
        std::uint64_t worst = 0;
        for (std::uint32_t t = 0; t <= 8000; t += 100) {
            const bool key = t % 2000 == 0;
            const bool mayPlain = plain.MayCapture(t, key), mayFiner = finer.MayCapture(t, key);
            EXPECT_EQ(mayPlain, mayFiner) << bps << " bits a second, at " << t << " ms";
            if (!mayPlain || !mayFiner) continue;
            const double share = key ? 1.0 : 0.01, at0 = key ? 40000 : 1500;
            const CRateCeiling::Raise p = plain.RaiseFor(t, share), f = finer.RaiseFor(t, share);
            EXPECT_EQ(f.delta, p.delta);
            if (key && p.key > 0) {
                EXPECT_EQ(f.key - kFiner, p.key) << bps << " bits a second, at " << t;
            } else if (key) {
                EXPECT_LE(f.key - kFiner, 0) << bps << " bits a second, at " << t;
            }
            plain.OnSent(t, Coded(at0, key ? p.key : p.delta), key, p, share);
            finer.OnSent(t, Coded(at0, key ? f.key - kFiner : f.delta), key, f, share);
            worst = std::max(worst, finer.WindowBytes(t));
        }
        if (bps >= 100000) {
            EXPECT_LE(worst, bps / 8) << bps << " bits a second";
        }
    }
}
