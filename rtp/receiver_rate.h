#pragma once
#include <cstdint>

#include "rtp/rtcp.h"
#include "util/h/vantrel_export.h"

// What the receivers of one stream say it may send: the ceiling that their
// REMBs give, and one that follows the loss of their receiver reports, the
// lower of the two in force. A sender hands it each parsed compound and its
// own sending rate; the ceiling goes to the sharing engine
// (vantrel::share::SetReceiverBitrate). Bytes and values only; not thread-safe
// (CShareRtpAdaptor serialises it).
namespace vantrel::rtp {

struct ReceiverRateCounters {
    std::uint32_t nRemb = 0;         // REMBs taken
    std::uint32_t nRembClamped = 0;  // of those, outside kMinCeilingBps..kMaxCeilingBps
    std::uint32_t nReports = 0;      // report blocks about our stream
    std::uint32_t nLossCuts = 0;     // times the loss lowered the ceiling
    std::uint32_t nLossRaises = 0;   // times its absence raised it again
};

class VANTREL_API CReceiverRate {
public:
    // A REMB is taken within these; a hostile 0 cannot stop the stream, a
    // hostile 2^80 lifts nothing beyond the host's own ceiling.
    static constexpr std::uint32_t kMinCeilingBps = 30000;
    static constexpr std::uint32_t kMaxCeilingBps = 1000000000;
    // Loss above this fraction (of 256) cuts the loss ceiling to the rate
    // sent times (1 - loss / 2); below kLowLoss it rises by kRaisePercent, at
    // most once per kStepUs each, and goes away once it is twice the rate
    // it was first cut from.
    static constexpr std::uint8_t kHighLoss = 26;  // 10 %
    static constexpr std::uint8_t kLowLoss = 5;    // 2 %
    static constexpr std::uint32_t kRaisePercent = 8;
    static constexpr std::uint64_t kStepUs = 500000;

    // One compound about our stream at `nowUs` (any one steady clock), when
    // the stream's rate was `sentBps`.
    void OnFeedback(const RtcpFeedback& feedback, std::uint64_t nowUs, std::uint32_t sentBps);
    // The ceiling in force, bits a second; 0: none.
    std::uint32_t CeilingBps() const;
    std::uint32_t RembBps() const { return m_nRembBps; }
    std::uint32_t LossBps() const { return m_nLossBps; }
    const ReceiverRateCounters& Counters() const { return m_Counters; }

private:
    std::uint32_t m_nRembBps = 0;  // 0: no REMB yet
    std::uint32_t m_nLossBps = 0;  // 0: no loss ceiling
    std::uint32_t m_nLossFromBps = 0;
    std::uint64_t m_nLastStepUs = 0;
    bool m_bStepped = false;
    ReceiverRateCounters m_Counters;
};

}  // namespace vantrel::rtp
