#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtp/h264_packetizer.h"
#include "util/h/vantrel_export.h"

// The sender's answer to generic NACKs (RFC 4585 6.2.1): a short history of
// the packets sent on one stream, resent on request either as they were (the
// original SSRC and sequence number: a receiver takes them as late packets)
// or as RTX packets (RFC 4588: their own SSRC, payload type and sequence
// numbers, the original sequence number in front of the payload) for a
// receiver that offered RTX. Bytes only; the caller sends them.
namespace vantrel::rtp {

struct RtxOptions {
    bool bEnabled = false;
    std::uint32_t nSsrc = 0;  // from a random source, unlike the media SSRC
    std::uint8_t nPayloadType = 97;
    std::uint16_t nFirstSequence = 0;  // from a random source
};

// The bounds that keep a hostile or confused receiver from turning NACKs
// into a flood: a packet older than nMaxAgeUs or beyond the last nPackets is
// gone; one packet is resent at most nMaxResendsPerPacket times, not twice
// within nMinResendGapUs; and at most nResendsPerSecond packets go out per
// second in all (a bucket that refills evenly).
struct RtpHistoryLimits {
    std::uint32_t nPackets = 512;  // a power of two up to 32768 (asserted)
    std::uint64_t nMaxAgeUs = 1000000;
    std::uint32_t nMaxResendsPerPacket = 3;
    std::uint64_t nMinResendGapUs = 10000;
    std::uint32_t nResendsPerSecond = 300;
};

struct RtpHistoryCounters {
    std::uint32_t nResent = 0;   // packets resent (as RTX when enabled)
    std::uint32_t nUnknown = 0;  // asked for but never sent, or no longer kept
    std::uint32_t nTooOld = 0;   // kept but older than nMaxAgeUs
    std::uint32_t nLimited = 0;  // refused by the per-packet or the overall bound
};

// Not thread-safe: one thread at a time (the owner's lock).
class VANTREL_API CRtpPacketHistory {
public:
    enum class Answer { kResent, kUnknown, kTooOld, kLimited };

    explicit CRtpPacketHistory(const RtxOptions& rtx = {}, const RtpHistoryLimits& limits = {});

    // Keeps a copy of a sent RTP packet of at least kRtpHeaderSize bytes
    // (shorter ones are not kept), sent at `nowUs` (any steady clock in µs).
    void Add(const unsigned char* packet, std::uint32_t length, std::uint64_t nowUs);
    // Hands the packet of sequence number `sequence` to `sink` again, as it
    // was or as RTX, when the bounds allow it; on the calling thread.
    Answer Resend(std::uint16_t sequence, std::uint64_t nowUs, IRtpPacketSink& sink);

    const RtpHistoryCounters& Counters() const { return m_counters; }
    const RtxOptions& Rtx() const { return m_rtx; }

private:
    struct Entry {
        bool bUsed = false;
        std::uint16_t nSequence = 0;
        std::uint64_t nSentUs = 0;
        std::uint64_t nLastResendUs = 0;
        std::uint32_t nResends = 0;
        std::string bytes;
    };

    const RtxOptions m_rtx;
    const RtpHistoryLimits m_limits;
    std::vector<Entry> m_entries;  // by sequence number modulo their count
    std::uint16_t m_nRtxSequence;
    double m_dTokens;               // the overall bound's bucket
    std::uint64_t m_nTokensUs = 0;  // when it was last filled
    RtpHistoryCounters m_counters;
    std::string m_rtxPacket;  // work buffer
};

}  // namespace vantrel::rtp
