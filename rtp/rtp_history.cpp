/*
 * Keeps copies of sent RTP packets in a fixed ring and hands one back to a sink on request. Add
 * and Resend both find the slot as the sequence number modulo the ring size, so a newer packet
 * silently replaces the one that many numbers before it. Resend checks identity, age, limits and
 * header in that order, and charges the bucket and the entry only once all of them have passed.
 */
#include "rtp/rtp_history.h"

#include <algorithm>
#include <cassert>

namespace vantrel::rtp {

namespace {

// Each byte passes through uint8_t first: where plain char is signed, a byte of 0x80 or more would
// otherwise sign-extend and corrupt the result. The caller makes sure that at + 1 is inside the
// string.
std::uint16_t Get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) << 8 |
                                      static_cast<std::uint8_t>(s[at + 1]));
}

// Header bytes before the payload: the fixed part, the CSRCs and the
// extension; 0 when they do not fit in the packet.
std::size_t HeaderLength(const std::string& p) {
    std::size_t n = kRtpHeaderSize + 4u * (static_cast<std::uint8_t>(p[0]) & 0x0f);
    // The extension's length field counts 32-bit words after its own four bytes. With two CSRCs
    // and a one-word extension the header is 12 + 8 + 4 + 4 = 28 bytes.
    if (static_cast<std::uint8_t>(p[0]) & 0x10) {
        if (p.size() < n + 4) return 0;
        n += 4 + 4u * Get16(p, n + 2);
    }
    return n <= p.size() ? n : 0;
}

}  // namespace

CRtpPacketHistory::CRtpPacketHistory(const RtxOptions& rtx, const RtpHistoryLimits& limits)
    : m_rtx(rtx),
      m_limits(limits),
      m_entries(limits.nPackets),
      m_nRtxSequence(rtx.nFirstSequence),
      m_dTokens(limits.nResendsPerSecond) {
    // A power of two divides 65536, so the slots stay in order when the sequence number wraps:
    // with 512 slots, 65535 uses slot 511 and 0 uses slot 0.
    assert(limits.nPackets > 0 && limits.nPackets <= 32768 &&
           (limits.nPackets & (limits.nPackets - 1)) == 0);
}

void CRtpPacketHistory::Add(const unsigned char* packet, std::uint32_t length,
                            std::uint64_t nowUs) {
    if (packet == nullptr || length < kRtpHeaderSize) return;
    const auto sequence = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
    Entry& e = m_entries[sequence % m_entries.size()];
    e.bUsed = true;
    e.nSequence = sequence;
    e.nSentUs = nowUs;
    e.nLastResendUs = 0;
    e.nResends = 0;
    e.bytes.assign(reinterpret_cast<const char*>(packet), length);
}

CRtpPacketHistory::Answer CRtpPacketHistory::Resend(std::uint16_t sequence, std::uint64_t nowUs,
                                                    IRtpPacketSink& sink) {
    Entry& e = m_entries[sequence % m_entries.size()];
    // Numbers a ring size apart share a slot (65530 and 10 with 16 slots), so the stored number
    // has to match too.
    if (!e.bUsed || e.nSequence != sequence) {
        ++m_counters.nUnknown;
        return Answer::kUnknown;
    }
    if (nowUs - e.nSentUs > m_limits.nMaxAgeUs) {
        ++m_counters.nTooOld;
        return Answer::kTooOld;
    }
    // Refill the bucket for the time since the last answer.
    if (nowUs > m_nTokensUs) {
        // At 300 per second, 10 ms adds 3 tokens; the cap is one second's worth.
        m_dTokens = std::min<double>(m_limits.nResendsPerSecond,
                                     m_dTokens + static_cast<double>(nowUs - m_nTokensUs) *
                                                     m_limits.nResendsPerSecond / 1e6);
        m_nTokensUs = nowUs;
    }
    if (e.nResends >= m_limits.nMaxResendsPerPacket ||
        (e.nResends > 0 && nowUs - e.nLastResendUs < m_limits.nMinResendGapUs) || m_dTokens < 1) {
        ++m_counters.nLimited;
        return Answer::kLimited;
    }
    const std::size_t header = HeaderLength(e.bytes);
    if (header == 0) {  // not an RTP packet of ours; never resent
        ++m_counters.nUnknown;
        return Answer::kUnknown;
    }
    m_dTokens -= 1;
    ++e.nResends;
    e.nLastResendUs = nowUs;
    ++m_counters.nResent;
    if (!m_rtx.bEnabled) {
        sink.OnRtpPacket(reinterpret_cast<const unsigned char*>(e.bytes.data()),
                         static_cast<std::uint32_t>(e.bytes.size()));
        return Answer::kResent;
    }
    // RTX: the original header with the marker kept, the RTX payload type,
    // sequence number and SSRC; then the original sequence number and payload.
    m_rtxPacket.assign(e.bytes, 0, header);
    m_rtxPacket[1] = static_cast<char>((e.bytes[1] & 0x80) | (m_rtx.nPayloadType & 0x7f));
    m_rtxPacket[2] = static_cast<char>(m_nRtxSequence >> 8);
    m_rtxPacket[3] = static_cast<char>(m_nRtxSequence);
    ++m_nRtxSequence;
    for (int i = 0; i < 4; ++i) m_rtxPacket[8 + i] = static_cast<char>(m_rtx.nSsrc >> (24 - 8 * i));
    m_rtxPacket.push_back(e.bytes[2]);
    m_rtxPacket.push_back(e.bytes[3]);
    m_rtxPacket.append(e.bytes, header, std::string::npos);
    sink.OnRtpPacket(reinterpret_cast<const unsigned char*>(m_rtxPacket.data()),
                     static_cast<std::uint32_t>(m_rtxPacket.size()));
    return Answer::kResent;
}

}  // namespace vantrel::rtp
