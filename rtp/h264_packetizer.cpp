/*
 * Turns one access unit into a run of RTP packets and hands each to the sink as soon as it is
 * built. Packetize splits the byte stream, sets parameter sets aside in m_sps and m_pps, and sends
 * them ahead of an IDR picture; EmitNal decides between one packet and fragments; Emit writes the
 * RTP header and advances the sequence number and packet counters. Packets share the buffer
 * m_packet, so the next Emit overwrites the bytes the sink was given.
 */
#include "rtp/h264_packetizer.h"

#include <cassert>
#include <vector>

namespace vantrel::rtp {

namespace {

// A view into the caller's access unit that owns nothing, so it must not outlive the Packetize
// call.
struct NalRange {
    const unsigned char* data;
    std::size_t length;
};

// The NAL units of an Annex B byte stream, without their start codes. Bytes
// before the first start code are ignored; trailing zero bytes of a NAL unit
// (they belong to the next start code) are dropped.
std::vector<NalRange> SplitAnnexB(const unsigned char* p, std::size_t n) {
    std::vector<NalRange> out;
    std::size_t i = 0, start = 0;
    bool inNal = false;
    auto finish = [&](std::size_t end) {
        while (end > start && p[end - 1] == 0) --end;
        // Empty units are left out, so users of the result may read data[0] without a length
        // check.
        if (end > start) out.push_back({p + start, end - start});
    };
    while (i + 3 <= n) {
        // Only the 3-byte start code is searched for. In a 4-byte one (0 0 0 1) the match begins
        // at the second zero, and the first is trimmed by finish as a trailing zero of the unit
        // before.
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (inNal) finish(i);
            i += 3;
            start = i;
            inNal = true;
        } else {
            ++i;
        }
    }
    if (inNal) finish(n);
    return out;
}

// Writes in network byte order over existing bytes; the string must already reach past `at` + 1.
void Put16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
}

void Put32(std::string& s, std::size_t at, std::uint32_t v) {
    Put16(s, at, v >> 16);
    Put16(s, at + 2, v & 0xffff);
}

}  // namespace

CH264Packetizer::CH264Packetizer(std::uint32_t ssrc, std::uint16_t firstSequence,
                                 std::uint8_t payloadType, std::uint32_t maxPayload)
    : m_nSsrc(ssrc), m_nPayloadType(payloadType & 0x7f), m_nMaxPayload(maxPayload) {
    assert(maxPayload >= kMinMaxPayload && maxPayload <= kMaxMaxPayload);
    m_counters.nNextSequence = firstSequence;
    // Room for the largest packet is taken once, so Emit can refill the buffer without growing it.
    m_packet.reserve(kRtpHeaderSize + maxPayload);
}

void CH264Packetizer::Emit(const unsigned char* payload, std::size_t length, bool marker,
                           std::uint32_t timestamp, IRtpPacketSink& sink) {
    assert(length <= m_nMaxPayload);
    m_packet.assign(kRtpHeaderSize, '\0');
    m_packet[0] = static_cast<char>(0x80);  // version 2, no padding, extension or CSRC
    m_packet[1] = static_cast<char>((marker ? 0x80 : 0) | m_nPayloadType);
    Put16(m_packet, 2, m_counters.nNextSequence);
    Put32(m_packet, 4, timestamp);
    Put32(m_packet, 8, m_nSsrc);
    m_packet.append(reinterpret_cast<const char*>(payload), length);
    // The 16-bit number wraps from 65535 to 0, as RTP sequence numbers do. The counters move
    // before the sink is called, so a sink that reads Counters() already finds this packet
    // included.
    ++m_counters.nNextSequence;
    ++m_counters.nPackets;
    m_counters.nPayloadBytes += static_cast<std::uint32_t>(length);
    sink.OnRtpPacket(reinterpret_cast<const unsigned char*>(m_packet.data()),
                     static_cast<std::uint32_t>(m_packet.size()));
}

void CH264Packetizer::EmitNal(const unsigned char* nal, std::size_t length, bool last,
                              std::uint32_t timestamp, IRtpPacketSink& sink) {
    if (length <= m_nMaxPayload) {
        Emit(nal, length, last, timestamp, sink);
        return;
    }
    // FU-A: indicator (F, NRI of the NAL unit, type 28), header (S, E, type),
    // then the NAL unit's payload without its header byte.
    const std::size_t chunk = m_nMaxPayload - 2;
    std::vector<unsigned char> fu(m_nMaxPayload);
    // For an IDR header byte 0x65 the indicator is 0x7c, and the FU header below is 0x85 in the
    // first fragment, 0x05 in the middle and 0x45 in the last.
    fu[0] = static_cast<unsigned char>((nal[0] & 0xe0) | kNalFuA);
    std::size_t at = 1;
    while (at < length) {
        const std::size_t take = std::min(chunk, length - at);
        // Only units longer than the limit get here, so there are at least two fragments and the
        // start and end bits are never set together.
        const bool first = at == 1, end = at + take == length;
        fu[1] = static_cast<unsigned char>((first ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1f));
        std::copy(nal + at, nal + at + take, fu.begin() + 2);
        // Only the filled part is sent, because `fu` is reused and its tail still holds bytes of
        // the previous fragment.
        Emit(fu.data(), take + 2, last && end, timestamp, sink);
        at += take;
    }
}

std::uint32_t CH264Packetizer::Packetize(const unsigned char* accessUnit, std::size_t length,
                                         std::uint32_t timestamp, IRtpPacketSink& sink) {
    if (!accessUnit || length == 0) return 0;
    // The result is a difference of this counter, which stays right when the unsigned counter
    // wraps.
    const std::uint32_t before = m_counters.nPackets;
    std::vector<NalRange> nals = SplitAnnexB(accessUnit, length);
    bool idr = false;
    std::vector<NalRange> rest;
    // Parameter sets are stored and not put into `rest`, so they leave only through the IDR branch
    // below, whatever their place in the access unit.
    for (const NalRange& n : nals) {
        const std::uint8_t type = n.data[0] & 0x1f;
        if (type == kNalSps)
            m_sps.assign(reinterpret_cast<const char*>(n.data), n.length);
        else if (type == kNalPps)
            m_pps.assign(reinterpret_cast<const char*>(n.data), n.length);
        else if (type != kNalAccessUnitDelimiter)
            rest.push_back(n);
        if (type == kNalIdr) idr = true;
    }
    if (rest.empty()) return 0;  // parameter sets alone go out with the next IDR
    if (idr && !m_sps.empty() && !m_pps.empty()) {
        // One header byte, then two size bytes before each unit: an SPS of 20 bytes and a PPS of 4
        // give 29.
        const std::size_t stapLength = 1 + 2 + m_sps.size() + 2 + m_pps.size();
        if (stapLength <= m_nMaxPayload) {
            // STAP-A: F and the highest NRI of its units, type 24; each unit
            // behind its 16-bit size.
            std::string stap(1, '\0');
            const std::uint8_t nri = std::max(m_sps[0] & 0x60, m_pps[0] & 0x60);
            stap[0] = static_cast<char>(nri | kNalStapA);
            for (const std::string* unit : {&m_sps, &m_pps}) {
                stap.push_back(static_cast<char>(unit->size() >> 8));
                stap.push_back(static_cast<char>(unit->size()));
                stap += *unit;
            }
            // The marker stays off here and for separately sent parameter sets, because `rest` is
            // not empty and its last unit ends the access unit.
            Emit(reinterpret_cast<const unsigned char*>(stap.data()), stap.size(), false, timestamp,
                 sink);
        } else {
            EmitNal(reinterpret_cast<const unsigned char*>(m_sps.data()), m_sps.size(), false,
                    timestamp, sink);
            EmitNal(reinterpret_cast<const unsigned char*>(m_pps.data()), m_pps.size(), false,
                    timestamp, sink);
        }
    }
    for (std::size_t i = 0; i < rest.size(); ++i)
        EmitNal(rest[i].data, rest[i].length, i + 1 == rest.size(), timestamp, sink);
    ++m_counters.nAccessUnits;
    if (idr) ++m_counters.nIdrAccessUnits;
    m_counters.nLastTimestamp = timestamp;
    return m_counters.nPackets - before;
}

// An SPS that begins 67 42 e0 1f gives "42e01f".
std::string ProfileLevelId(const std::string& sps) {
    if (sps.size() < 4 || (sps[0] & 0x1f) != kNalSps) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 1; i <= 3; ++i) {
        // Made unsigned before the shift, since a negative char would give a negative index into
        // kHex.
        const auto b = static_cast<unsigned char>(sps[i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::uint32_t RtpTimestamp(std::uint64_t captureUs, std::uint32_t offset) {
    // captureUs * 90 / 1000 without overflow for any steady-clock value.
    const std::uint64_t ticks = captureUs / 1000 * 90 + captureUs % 1000 * 90 / 1000;
    return static_cast<std::uint32_t>(ticks + offset);
}

}  // namespace vantrel::rtp
