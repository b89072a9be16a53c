#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "browse/browse_recovery.h"
#include "tools/common/wire_framing.h"

// The viewer's half of recovery by reference in a tool: turns what the
// viewing engine has for the sharer (browse/browse_recovery.h) into the
// recovery messages of the tools' framing (wire_framing.h), and sends a
// request again when nothing answered it. The engine asks again only when a
// later frame fails, so a lost request, or a lost recovery frame, on a still
// screen would otherwise wait for the key-frame fallback. Every request, the
// first and each repeat, goes after the newest confirmation again: the sharer
// marks no new long-term reference until it has heard of the last one, so a
// lost confirmation would leave it recovering from ever older pictures, at
// ever more bytes. A fresh request naming the frame the one still waiting
// names is held back until that one's repeat is due. Not thread-safe:
// the tool's main thread.
namespace vantrel::tools {

class RecoveryFeedbackPump {
public:
    // A request is sent again after `repeatUs` without a new picture, then
    // after twice that, up to kMaxRepeatUs; a picture ends the repeats.
    explicit RecoveryFeedbackPump(std::uint64_t repeatUs) : m_nRepeatUs(repeatUs) {}
    static constexpr std::uint64_t kMaxRepeatUs = 2000000;

    // `fresh`: what TakeRecoveryFeedback just gave, or null when it gave
    // nothing; `pictures`: pictures the engine announced so far. Returns the
    // messages to send now (a fresh confirmation, or the newest one again
    // before a request).
    std::vector<RecoveryMessage> Poll(const vantrel::browse::RecoveryFeedback* fresh,
                                      std::uint64_t nowUs, std::uint64_t pictures);

    std::uint64_t Requests() const { return m_nRequests; }  // fresh ones
    std::uint64_t Repeats() const { return m_nRepeats; }    // sent again
    std::uint64_t Confirmations() const { return m_nConfirmations; }
    std::uint64_t Held() const { return m_nHeld; }  // fresh ones naming the waiting one's frame

private:
    const std::uint64_t m_nRepeatUs;
    bool m_bWaiting = false;  // a request not answered by a picture yet
    RecoveryMessage m_Request;
    bool m_bConfirmed = false;  // the newest confirmation, sent again with requests
    RecoveryMessage m_Confirmed;
    std::uint64_t m_nSentUs = 0, m_nWaitUs = 0, m_nPicturesAtSend = 0;
    std::uint64_t m_nRequests = 0, m_nRepeats = 0, m_nConfirmations = 0, m_nHeld = 0;
};

// The viewer's measure of loss for a loss report (wire_framing.h): of the
// fragments the sharer numbered in the last kLossReportFrames frames (the
// newest, perhaps still arriving, left out), how many never came, each
// counted once however many copies of it came. A frame of which nothing came
// counts as one fragment missing. Not thread-safe: the transport's delivery
// thread, or the caller's lock.
class LossMeter {
public:
    void OnFragment(std::uint32_t frameNumber, std::uint32_t index, std::uint32_t count);
    // Fills a loss report; false while no frame before the newest was seen.
    bool Measure(LossReport& out) const;

private:
    struct Frame {
        std::uint32_t count = 0;
        std::vector<bool> got;
    };
    std::map<std::uint32_t, Frame> m_Frames;  // the newest kLossReportFrames + 1
};

// The sharer's half of a loss report: how many times each fragment goes on
// the lossy way. The sharer notes how many copies it sent of each fragment;
// a report gives the share r of fragments that never came over the frames it
// names, and the loss p on the way is the one at which fragments sent that
// way would go missing at r (a fragment sent k times is lost when all k
// copies are, p^k; solved for p). After a report of kMinMissing or more
// fragments missing at an estimated kHighLossPercent or more (fewer say too
// little: at 10 % one fragment sent once and lost among fragments sent three
// times reads as 23 %), for kReportFreshUs, a fragment of a frame of n
// fragments goes at least kHighLossCopies times, and more, up to kMaxCopies,
// until n * p^copies (about the chance that the frame is lost) is at most
// kFrameLossTarget. After a report of any fragment missing at an estimated
// kLowLossPercent or more, for kLowReportFreshUs, the same holds at the
// estimate (taken as at most kHighLossPercent) with at least kLowLossCopies:
// at 10 % loss a frame of one fragment sent once is lost one time in ten, and
// two such frames lost in a row, or a recovery frame lost, cost a gap and
// another recovery frame of some 30 KB, far more than the copies. The longer
// freshness spans the gaps between losses at a steady low loss (a report
// covers kLossReportFrames frames). Otherwise `usualCopies` (the caller's
// rule). Not thread-safe: the caller's lock.
class RepeatRule {
public:
    static constexpr double kHighLossPercent = 20.0;
    static constexpr int kHighLossCopies = 3;
    static constexpr int kMaxCopies = 5;
    static constexpr double kFrameLossTarget = 0.05;
    static constexpr std::uint64_t kReportFreshUs = 3000000;
    static constexpr double kLowLossPercent = 3.0;
    static constexpr int kLowLossCopies = 2;
    static constexpr std::uint64_t kLowReportFreshUs = 8000000;
    // Reports over fewer fragments say too little to act on.
    static constexpr std::uint32_t kMinFragments = 10;
    static constexpr std::uint32_t kMinMissing = 3;

    // Each fragment as it goes out, with its copies (1 .. kMaxCopies).
    void OnSent(std::uint32_t frameNumber, int copies);
    // false (nothing changes) for a report naming frames never sent or over
    // too few fragments.
    bool OnReport(const LossReport& report, std::uint64_t nowUs);
    // For a fragment of a frame of `fragments` fragments.
    int Copies(int usualCopies, std::uint32_t fragments, std::uint64_t nowUs) const;
    // The loss the last report showed, in percent; negative before any.
    double EstimatedLossPercent() const { return m_dEstimate; }
    std::uint64_t Reports() const { return m_nReports; }
    std::uint64_t Refused() const { return m_nRefused; }

private:
    // Fragments of a frame by the copies sent of each.
    using Sent = std::array<std::uint32_t, kMaxCopies + 1>;
    std::map<std::uint32_t, Sent> m_Sent;  // the newest frames, a few windows' worth
    double m_dEstimate = -1;
    double m_dHighEstimate = 0;   // of the last report that showed a high loss
    std::uint64_t m_nHighUs = 0;  // when it came; 0: none yet
    double m_dLowEstimate = 0;    // of the last report that showed any loss
    std::uint64_t m_nLowUs = 0;   // when it came; 0: none yet
    std::uint64_t m_nReports = 0, m_nRefused = 0;
};

}  // namespace vantrel::tools
