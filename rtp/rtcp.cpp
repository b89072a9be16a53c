/*
 * Writes RTCP packets into strings and reads received compounds back into an RtcpFeedback. The
 * builders append big-endian fields through Add16 and Add32 after a header from AddHeader, whose
 * word count must match what follows. ParseRtcp walks a compound packet by packet, checks each
 * size before reading the fields behind it, and sorts the content by whether it names our SSRC. It
 * gathers everything in a local result that reaches the caller only when the whole compound has
 * passed.
 */
#include "rtp/rtcp.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantrel::rtp {

namespace {

void Add16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}
void Add32(std::string& s, std::uint32_t v) {
    Add16(s, v >> 16);
    Add16(s, v & 0xffff);
}
std::uint32_t Get16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
std::uint32_t Get32(const unsigned char* p) {
    return Get16(p) << 16 | Get16(p + 2);
}

// Common header: V=2, P=0, count/FMT, type, length in 32-bit words minus one.
void AddHeader(std::string& s, std::uint8_t count, std::uint8_t type, std::size_t words) {
    // `words` covers the whole packet including this header: a 28-byte sender report passes 7, and
    // 6 is written.
    s.push_back(static_cast<char>(0x80 | (count & 0x1f)));
    s.push_back(static_cast<char>(type));
    Add16(s, static_cast<std::uint32_t>(words - 1));
}

void AddReportBlock(std::string& s, const ReceptionReport& r) {
    Add32(s, r.nSsrc);
    // The loss fraction takes the top byte. The mask keeps a negative cumulative loss out of it:
    // -1 is written as 0xffffff, which ReadReportBlock extends back to -1.
    Add32(s, static_cast<std::uint32_t>(r.nFractionLost) << 24 |
                 (static_cast<std::uint32_t>(r.nCumulativeLost) & 0xffffff));
    Add32(s, r.nHighestSequence);
    Add32(s, r.nJitter);
    Add32(s, r.nLastSr);
    Add32(s, r.nDelaySinceLastSr);
}

ReceptionReport ReadReportBlock(const unsigned char* p) {
    ReceptionReport r;
    r.nSsrc = Get32(p);
    r.nFractionLost = p[4];
    std::uint32_t lost = Get32(p + 4) & 0xffffff;
    if (lost & 0x800000) lost |= 0xff000000;  // sign-extend the 24 bits
    r.nCumulativeLost = static_cast<std::int32_t>(lost);
    r.nHighestSequence = Get32(p + 8);
    r.nJitter = Get32(p + 12);
    r.nLastSr = Get32(p + 16);
    r.nDelaySinceLastSr = Get32(p + 20);
    return r;
}

constexpr std::size_t kReportBlockSize = 24;

// Reads `count` report blocks at `p`, `available` bytes; false when they do not fit.
bool ReadBlocks(const unsigned char* p, std::size_t available, unsigned count,
                std::uint32_t ourSsrc, RtcpFeedback& f) {
    // Callers must first check that the body reaches `p`, or their subtraction for `available`
    // would wrap to a huge value.
    if (available < count * kReportBlockSize) return false;
    for (unsigned i = 0; i < count; ++i) {
        const ReceptionReport r = ReadReportBlock(p + i * kReportBlockSize);
        if (r.nSsrc == ourSsrc) {
            // A later block about our stream replaces an earlier one.
            f.report = r;
            f.bHaveReport = true;
        } else {
            ++f.nIgnored;
        }
    }
    return true;
}

}  // namespace

NtpTime NtpFromUnixUs(std::uint64_t unixUs) {
    // The seconds from 1900 to 1970. The sum is cut to 32 bits, so it wraps with the NTP era.
    constexpr std::uint64_t kUnixToNtpSeconds = 2208988800ull;
    NtpTime t;
    t.nSeconds = static_cast<std::uint32_t>(unixUs / 1000000 + kUnixToNtpSeconds);
    // The remainder is below 1000000, so the shift by 32 fits in 64 bits. Half a second (500000)
    // gives 0x80000000.
    t.nFraction = static_cast<std::uint32_t>((unixUs % 1000000 << 32) / 1000000);
    return t;
}

std::string BuildSenderReport(const SenderInfo& info, const std::string& cname) {
    std::string s;
    // Seven words: the header, the SSRC and the five words of sender information.
    AddHeader(s, 0, kRtcpSenderReport, 7);
    Add32(s, info.nSsrc);
    Add32(s, info.ntp.nSeconds);
    Add32(s, info.ntp.nFraction);
    Add32(s, info.nRtpTimestamp);
    Add32(s, info.nPacketCount);
    Add32(s, info.nOctetCount);
    // SDES with one chunk: SSRC, CNAME item, end item, padded to 32 bits.
    const std::string name = cname.substr(0, 255);
    // SSRC, item type and length, name, and one end byte. A 2-byte name gives 9, rounded up to 12,
    // so the packet is 4 words with its header.
    const std::size_t chunk = 4 + 2 + name.size() + 1;
    const std::size_t words = 1 + (chunk + 3) / 4;
    AddHeader(s, 1, kRtcpSourceDescription, words);
    Add32(s, info.nSsrc);
    s.push_back(1);  // CNAME
    s.push_back(static_cast<char>(name.size()));
    s += name;
    // At least one zero is written even when the name ends just before a word boundary, since
    // `chunk` already counts the end byte. The 2-byte name gets 12 - 8 = 4 zeros.
    s.append((words - 1) * 4 - (chunk - 1), '\0');  // end item and padding
    return s;
}

std::string BuildReceiverReport(std::uint32_t senderSsrc, const ReceptionReport& block) {
    std::string s;
    AddHeader(s, 1, kRtcpReceiverReport, 2 + kReportBlockSize / 4);
    Add32(s, senderSsrc);
    AddReportBlock(s, block);
    return s;
}

std::string BuildPli(std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
    std::string s;
    AddHeader(s, kFeedbackPli, kRtcpPayloadFeedback, 3);
    Add32(s, senderSsrc);
    Add32(s, mediaSsrc);
    return s;
}

std::string BuildFir(std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                     std::uint8_t sequenceNumber) {
    std::string s;
    // Three fixed words and one 8-byte entry, made of the target SSRC and a word with the sequence
    // number in its top byte.
    AddHeader(s, kFeedbackFir, kRtcpPayloadFeedback, 5);
    Add32(s, senderSsrc);
    Add32(s, 0);  // media source: unused in a FIR (RFC 5104 4.3.1.2)
    Add32(s, mediaSsrc);
    Add32(s, static_cast<std::uint32_t>(sequenceNumber) << 24);
    return s;
}

std::string BuildNack(std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                      const std::vector<std::uint16_t>& lost) {
    // A NACK without entries would be malformed, and ParseRtcp refuses one.
    if (lost.empty()) return {};
    // Entries: a PID and the bitmask of the 16 numbers after it.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
    for (const std::uint16_t seq : lost) {
        if (!entries.empty()) {
            // The 16-bit difference carries runs across the wrap: 2 after 65535 is offset 3. A
            // repeat of the PID (offset 0) or an earlier number falls outside 1 to 16 and opens a
            // new entry.
            const std::uint16_t offset = static_cast<std::uint16_t>(seq - entries.back().first);
            if (offset >= 1 && offset <= 16) {
                // Offset 1 is bit 0 and offset 16 is bit 15: 100, 101, 116, 117 become (100,
                // 0x8001) and (117, 0).
                entries.back().second |= static_cast<std::uint16_t>(1u << (offset - 1));
                continue;
            }
        }
        entries.emplace_back(seq, 0);
    }
    std::string s;
    AddHeader(s, kFeedbackGenericNack, kRtcpTransportFeedback, 3 + entries.size());
    Add32(s, senderSsrc);
    Add32(s, mediaSsrc);
    for (const auto& [pid, blp] : entries) {
        Add16(s, pid);
        Add16(s, blp);
    }
    return s;
}

std::string BuildRemb(std::uint32_t senderSsrc, std::uint64_t bitsPerSecond,
                      const std::vector<std::uint32_t>& ssrcs) {
    const std::size_t count = std::min<std::size_t>(ssrcs.size(), 255);
    std::uint32_t exponent = 0;
    // Halves the rate until it fits 18 bits: 1000000 becomes 250000 with exponent 2. Even the
    // largest 64-bit rate needs only exponent 46, which fits the 6-bit field.
    while (bitsPerSecond > 0x3FFFFu) {
        bitsPerSecond >>= 1;
        ++exponent;
    }
    std::string s;
    AddHeader(s, kFeedbackApplication, kRtcpPayloadFeedback, 5 + count);
    Add32(s, senderSsrc);
    Add32(s, 0);  // media source: unused (the streams are listed)
    s += "REMB";
    Add32(s, static_cast<std::uint32_t>(count) << 24 | exponent << 18 |
                 static_cast<std::uint32_t>(bitsPerSecond));
    for (std::size_t i = 0; i < count; ++i) Add32(s, ssrcs[i]);
    return s;
}

namespace {
// Mantissa x 2^exponent, saturated.
std::uint64_t RembBitrate(std::uint32_t mantissa, std::uint32_t exponent) {
    // Zero is settled first, so that a zero mantissa with a large exponent stays 0 and is not
    // saturated.
    if (mantissa == 0) return 0;
    const int bits = 32 - std::countl_zero(mantissa);
    // An 18-bit mantissa still fits with exponent 46; with 47 its top bit would be shifted out, so
    // the largest value is returned.
    if (static_cast<int>(exponent) + bits > 64) return ~std::uint64_t{0};
    return std::uint64_t{mantissa} << exponent;
}
}  // namespace

bool ParseRtcp(const unsigned char* data, std::size_t length, std::uint32_t ourSsrc,
               RtcpFeedback& out) {
    if (!data || length < 4) return false;
    RtcpFeedback f;
    std::size_t at = 0;
    while (at < length) {
        if (length - at < 4) return false;
        const unsigned char* p = data + at;
        if ((p[0] >> 6) != 2) return false;
        // At least 4 even for a length field of 0, so the loop moves forward on every pass.
        const std::size_t size = (Get16(p + 2) + 1) * 4;
        if (size > length - at) return false;
        std::size_t body = size;  // bytes of this packet without padding
        if (p[0] & 0x20) {
            // The last byte gives the padding length and counts itself, so 0 is invalid, and the
            // padding may not reach into the 4-byte header.
            const unsigned char pad = p[size - 1];
            if (pad == 0 || pad > size - 4) return false;
            body = size - pad;
        }
        // These five bits are the number of blocks in a report but the format number in a feedback
        // packet.
        const unsigned count = p[0] & 0x1f;
        const std::uint8_t type = p[1];
        switch (type) {
            case kRtcpSenderReport:
                // The length test comes first, so that body - 28 cannot wrap; the report blocks
                // start after the header, SSRC and sender information.
                if (body < 28 || !ReadBlocks(p + 28, body - 28, count, ourSsrc, f)) return false;
                break;
            case kRtcpReceiverReport:
                if (body < 8 || !ReadBlocks(p + 8, body - 8, count, ourSsrc, f)) return false;
                break;
            case kRtcpPayloadFeedback: {
                if (body < 12) return false;
                if (count == kFeedbackPli) {
                    // A PLI names its target in the media source field, whereas a FIR names it in
                    // each entry.
                    if (Get32(p + 8) == ourSsrc)
                        ++f.nPli;
                    else
                        ++f.nIgnored;
                } else if (count == kFeedbackFir) {
                    // Entries of 8 bytes: SSRC, sequence number, reserved.
                    const std::size_t fci = body - 12;
                    if (fci == 0 || fci % 8 != 0) return false;
                    for (std::size_t e = 0; e < fci; e += 8) {
                        if (Get32(p + 12 + e) == ourSsrc)
                            ++f.nFir;
                        else
                            ++f.nIgnored;
                    }
                } else if (count == kFeedbackApplication && body >= 16 &&
                           std::memcmp(p + 12, "REMB", 4) == 0) {
                    if (body < 20) return false;
                    const std::uint32_t word = Get32(p + 16);
                    // The word holds the stream count in 8 bits, the exponent in 6 and the
                    // mantissa in 18.
                    const std::size_t streams = word >> 24;
                    if (body != 20 + 4 * streams) return false;
                    bool ours = false;
                    for (std::size_t e = 0; e < streams; ++e)
                        ours |= Get32(p + 20 + 4 * e) == ourSsrc;
                    if (!ours) {
                        ++f.nIgnored;
                        break;
                    }
                    const std::uint64_t bps = RembBitrate(word & 0x3FFFFu, (word >> 18) & 0x3Fu);
                    // The first REMB is taken as it is, because the initial 0 would otherwise win
                    // every minimum.
                    f.nRembBps = f.nRemb == 0 ? bps : std::min(f.nRembBps, bps);
                    ++f.nRemb;
                } else {
                    ++f.nIgnored;
                }
                break;
            }
            case kRtcpTransportFeedback: {
                if (body < 12) return false;
                if (count != kFeedbackGenericNack) {
                    ++f.nIgnored;
                    break;
                }
                // Entries of 4 bytes: PID, bitmask of the following 16.
                const std::size_t fci = body - 12;
                if (fci == 0 || fci % 4 != 0) return false;
                // Tested after the entry length, so a malformed NACK about another stream still
                // rejects the compound.
                if (Get32(p + 8) != ourSsrc) {
                    ++f.nIgnored;
                    break;
                }
                ++f.nNack;
                for (std::size_t e = 0; e < fci; e += 4) {
                    const auto pid = static_cast<std::uint16_t>(Get16(p + 12 + e));
                    const std::uint32_t blp = Get16(p + 14 + e);
                    // Round 0 stands for the PID itself and rounds 1 to 16 for the mask bits. PID
                    // 65535 with mask 0x0001 names 65535 and, after the 16-bit wrap, 0.
                    for (std::uint32_t bit = 0; bit <= 16; ++bit) {
                        if (bit > 0 && !(blp & (1u << (bit - 1)))) continue;
                        // The bound limits how much one compound can make the list grow; numbers
                        // beyond it are still counted.
                        if (f.nacked.size() < kMaxNackedPerCompound)
                            f.nacked.push_back(static_cast<std::uint16_t>(pid + bit));
                        else
                            ++f.nNackedDropped;
                    }
                }
                break;
            }
            default:  // SDES, BYE, APP, XR, unknown: not read further
                ++f.nIgnored;
                break;
        }
        // Steps by the full size, not `body`, so that padding is skipped too.
        at += size;
    }
    out = f;
    return true;
}

}  // namespace vantrel::rtp
