#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/h/vantrel_export.h"

// RTCP for one H.264 sender (RFC 3550 sender and receiver reports, RFC 4585
// generic NACK and picture loss indication, RFC 5104 full intra request, the
// receiver estimated maximum bitrate of draft-alvestrand-rmcat-remb): the packets a sender
// builds and the reader of what its receivers (or a media server) send back.
// Bytes only; the caller owns the sockets.
namespace vantrel::rtp {

constexpr std::uint8_t kRtcpSenderReport = 200;
constexpr std::uint8_t kRtcpReceiverReport = 201;
constexpr std::uint8_t kRtcpSourceDescription = 202;
constexpr std::uint8_t kRtcpBye = 203;
constexpr std::uint8_t kRtcpTransportFeedback = 205;
constexpr std::uint8_t kRtcpPayloadFeedback = 206;
constexpr std::uint8_t kFeedbackGenericNack = 1;  // transport-layer feedback
constexpr std::uint8_t kFeedbackPli = 1;          // payload-specific feedback
constexpr std::uint8_t kFeedbackFir = 4;
constexpr std::uint8_t kFeedbackApplication = 15;  // payload-specific: REMB among others

// Seconds since 1900 in 32.32 fixed point (the NTP format of RFC 3550).
struct NtpTime {
    std::uint32_t nSeconds = 0;
    std::uint32_t nFraction = 0;
};
// NTP time of a wall-clock time in microseconds since 1970.
VANTREL_API NtpTime NtpFromUnixUs(std::uint64_t unixUs);

struct SenderInfo {
    std::uint32_t nSsrc = 0;
    NtpTime ntp;
    std::uint32_t nRtpTimestamp = 0;  // the same instant as `ntp` on the RTP clock
    std::uint32_t nPacketCount = 0;
    std::uint32_t nOctetCount = 0;
};

// One report block of a sender or receiver report, about one source.
struct ReceptionReport {
    std::uint32_t nSsrc = 0;           // the source it is about
    std::uint8_t nFractionLost = 0;    // of 256, since the previous report
    std::int32_t nCumulativeLost = 0;  // 24-bit signed on the wire
    std::uint32_t nHighestSequence = 0;
    std::uint32_t nJitter = 0;  // in RTP timestamp units
    std::uint32_t nLastSr = 0;
    std::uint32_t nDelaySinceLastSr = 0;
};

// A compound packet of a sender report without report blocks and a source
// description with the CNAME `cname` (at most 255 bytes; longer is cut), as
// RFC 3550 6.1 wants every compound packet to start.
VANTREL_API std::string BuildSenderReport(const SenderInfo& info, const std::string& cname);
// A receiver report with one block (for receivers and tests).
VANTREL_API std::string BuildReceiverReport(std::uint32_t senderSsrc, const ReceptionReport& block);
// Payload-specific feedback: a PLI about `mediaSsrc`, a FIR with one entry.
VANTREL_API std::string BuildPli(std::uint32_t senderSsrc, std::uint32_t mediaSsrc);
VANTREL_API std::string BuildFir(std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                                 std::uint8_t sequenceNumber);
// A generic NACK about `mediaSsrc` asking for `lost` (sequence numbers in any
// order), packed into as few PID/BLP entries as their order allows; empty
// when `lost` is.
VANTREL_API std::string BuildNack(std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                                  const std::vector<std::uint16_t>& lost);
// A REMB: `bitsPerSecond` (rounded down to the 18-bit mantissa the format
// carries) for the streams `ssrcs` (at most 255 are written).
VANTREL_API std::string BuildRemb(std::uint32_t senderSsrc, std::uint64_t bitsPerSecond,
                                  const std::vector<std::uint32_t>& ssrcs);

// The most sequence numbers one compound's NACKs hand on; the rest are
// counted in RtcpFeedback::nNackedDropped. A 1500-byte datagram could name
// about 6000.
constexpr std::size_t kMaxNackedPerCompound = 512;

// What one received compound RTCP packet says to the sender of `ourSsrc`.
struct RtcpFeedback {
    std::uint32_t nPli = 0;   // PLIs about our stream
    std::uint32_t nFir = 0;   // FIR entries about our stream
    std::uint32_t nNack = 0;  // generic NACK packets about our stream
    // The sequence numbers those NACKs ask for, in the order named (repeats
    // kept), at most kMaxNackedPerCompound.
    std::vector<std::uint16_t> nacked;
    std::uint32_t nNackedDropped = 0;  // named beyond that bound
    bool bHaveReport = false;
    ReceptionReport report;  // the last report block about our stream
    // REMBs naming our stream, and the lowest bitrate they give (mantissa x
    // 2^exponent, saturated at the largest 64-bit value).
    std::uint32_t nRemb = 0;
    std::uint64_t nRembBps = 0;
    // Packets that are well-formed but ask nothing of us: other sources'
    // blocks and feedback, SDES, BYE, other feedback types, unknown types.
    std::uint32_t nIgnored = 0;
    // Whether anything in the compound was about our stream (a report block,
    // a PLI, FIR, NACK or REMB naming `ourSsrc`).
    bool NamesUs() const { return bHaveReport || nPli + nFir + nNack + nRemb > 0; }
};

// Reads a compound RTCP packet received from a peer. Every header and length
// is checked against `length`; nothing outside [data, data + length) is read.
// false (and `out` untouched) when the packet is malformed anywhere: wrong
// version, a length that runs past the end or leaves bytes over, a packet too
// short for its type, a REMB whose count of streams does not match its
// length, or padding that does not fit; such a compound is
// dropped whole, as RFC 3550 A.2 validates it.
VANTREL_API bool ParseRtcp(const unsigned char* data, std::size_t length, std::uint32_t ourSsrc,
                           RtcpFeedback& out);

}  // namespace vantrel::rtp
