#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/h/vantrel_export.h"

// RTP payload format for H.264 (RFC 6184), packetization mode 1, sending side.
// The library builds packets and leaves the network to its caller, as it does
// with the engine's own messages: a conferencing client that already carries
// RTP hands these bytes to its transport.
namespace vantrel::rtp {

constexpr std::uint8_t kDefaultPayloadType = 96;
constexpr std::uint32_t kDefaultMaxPayload = 1200;
// The smallest payload size that still fits an FU-A header and one byte of NAL
// unit, and the largest that fits an unfragmented IPv4/UDP datagram on a jumbo
// path. Sizes outside are refused by the constructor's caller check.
constexpr std::uint32_t kMinMaxPayload = 64;
constexpr std::uint32_t kMaxMaxPayload = 9000;
constexpr std::uint32_t kRtpHeaderSize = 12;
constexpr std::uint32_t kVideoClockRate = 90000;

// H.264 NAL unit types that the packetizer treats specially.
constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalAccessUnitDelimiter = 9;
constexpr std::uint8_t kNalStapA = 24;
constexpr std::uint8_t kNalFuA = 28;

// Receives each built RTP packet; `data` is valid only during the call.
class IRtpPacketSink {
public:
    virtual void OnRtpPacket(const unsigned char* data, std::uint32_t length) = 0;

protected:
    ~IRtpPacketSink() = default;
};

struct RtpStreamCounters {
    std::uint32_t nPackets = 0;       // RTP packets built (the SR's packet count)
    std::uint32_t nPayloadBytes = 0;  // octets after the RTP header (the SR's octet count)
    std::uint32_t nAccessUnits = 0;
    std::uint32_t nIdrAccessUnits = 0;
    std::uint32_t nLastTimestamp = 0;  // of the last access unit
    std::uint16_t nNextSequence = 0;
};

// Cuts H.264 access units (Annex B byte stream: NAL units behind 3- or 4-byte
// start codes, as the encoder writes them) into RTP packets:
//   - a NAL unit that fits `maxPayload` goes alone (single NAL unit packet),
//   - a larger one is cut into FU-A packets of at most `maxPayload` bytes,
//   - SPS and PPS travel together in one STAP-A in front of every IDR picture;
//     when an IDR access unit does not carry them, the last ones seen are
//     repeated, so that a receiver can start at any IDR;
//   - access unit delimiters are dropped;
//   - the marker bit is set on the last packet of each access unit.
// Not thread-safe: one thread at a time (the owner's lock).
class VANTREL_API CH264Packetizer {
public:
    // `maxPayload` from kMinMaxPayload to kMaxMaxPayload (asserted); `ssrc`
    // and `firstSequence` should come from a random source (RFC 3550 8.1, 5.1).
    CH264Packetizer(std::uint32_t ssrc, std::uint16_t firstSequence,
                    std::uint8_t payloadType = kDefaultPayloadType,
                    std::uint32_t maxPayload = kDefaultMaxPayload);

    // Packetizes one access unit with the RTP timestamp `timestamp` (90 kHz)
    // and hands the packets in order to `sink` on the calling thread. Returns
    // the number of packets; 0 when the bytes hold no NAL unit.
    std::uint32_t Packetize(const unsigned char* accessUnit, std::size_t length,
                            std::uint32_t timestamp, IRtpPacketSink& sink);

    std::uint32_t Ssrc() const { return m_nSsrc; }
    std::uint8_t PayloadType() const { return m_nPayloadType; }
    const RtpStreamCounters& Counters() const { return m_counters; }
    // The last SPS and PPS seen, without start code; empty before the first.
    const std::string& Sps() const { return m_sps; }
    const std::string& Pps() const { return m_pps; }

private:
    void Emit(const unsigned char* payload, std::size_t length, bool marker,
              std::uint32_t timestamp, IRtpPacketSink& sink);
    void EmitNal(const unsigned char* nal, std::size_t length, bool last, std::uint32_t timestamp,
                 IRtpPacketSink& sink);

    const std::uint32_t m_nSsrc;
    const std::uint8_t m_nPayloadType;
    const std::uint32_t m_nMaxPayload;
    RtpStreamCounters m_counters;
    std::string m_sps, m_pps;
    std::string m_packet;  // work buffer, header + payload
};

// profile_idc, constraint flags and level_idc of an SPS (the three bytes after
// its NAL header) as six hex digits, the SDP's profile-level-id; empty when
// `sps` is not an SPS of at least four bytes.
VANTREL_API std::string ProfileLevelId(const std::string& sps);

// The 90 kHz RTP timestamp of a capture time in microseconds, after a random
// `offset` (RFC 3550 5.1). Wraps modulo 2^32 as RTP timestamps do.
VANTREL_API std::uint32_t RtpTimestamp(std::uint64_t captureUs, std::uint32_t offset);

}  // namespace vantrel::rtp
