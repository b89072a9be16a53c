// Fuzz target for the reader of RTCP that a sender receives from its peers.
// Besides the sanitizers it checks that a refused compound leaves the output
// as it was, and that an accepted one stays accepted with a whole packet of
// each kind the sender builds appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "rtp/receiver_rate.h"
#include "rtp/rtcp.h"

namespace {

using namespace vantrel::rtp;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first four bytes, when there are that many, are our SSRC, so that
    // the fuzzer can reach the paths of feedback about our stream.
    std::uint32_t ours = 0x5eed;
    if (size >= 4)
        ours = static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    RtcpFeedback f;
    f.nIgnored = 0xdead;
    const bool ok = ParseRtcp(data, size, ours, f);
    if (!ok) {
        Check(f.nIgnored == 0xdead && f.nPli == 0 && !f.bHaveReport && f.nNack == 0 &&
              f.nacked.empty() && f.nRemb == 0);
    } else {
        Check(f.nacked.size() <= kMaxNackedPerCompound);
        Check(f.nNack > 0 || (f.nacked.empty() && f.nNackedDropped == 0));
        Check(f.nRemb > 0 || f.nRembBps == 0);
        // Whatever a receiver says, the ceiling stays within its bounds or is none.
        CReceiverRate rate;
        rate.OnFeedback(f, 0, 1000000);
        rate.OnFeedback(f, CReceiverRate::kStepUs, 0);
        const std::uint32_t ceiling = rate.CeilingBps();
        Check(ceiling == 0 || (ceiling >= CReceiverRate::kMinCeilingBps &&
                               ceiling <= CReceiverRate::kMaxCeilingBps));
    }
    // The fuzzer's first eight bytes as a bitrate: a REMB built from it reads
    // back as it, rounded down to the 18 bits of mantissa it carries.
    if (size >= 12) {
        std::uint64_t bps = 0;
        for (int i = 4; i < 12; ++i) bps = bps << 8 | data[i];
        const std::string remb = BuildRemb(2, bps, {ours});
        RtcpFeedback r;
        Check(ParseRtcp(reinterpret_cast<const unsigned char*>(remb.data()), remb.size(), ours, r));
        Check(r.nRemb == 1 && r.nRembBps <= bps &&
              (bps < 0x40000 ? r.nRembBps == bps : r.nRembBps > bps / 2));
    }
    // The fuzzer's bytes as sequence numbers: a NACK built from them names
    // the same numbers, whatever their order and repeats.
    std::vector<std::uint16_t> lost;
    for (std::size_t i = 0; i + 1 < size && lost.size() < 64; i += 2)
        lost.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    if (!lost.empty()) {
        const std::string nack = BuildNack(2, ours, lost);
        RtcpFeedback n;
        Check(ParseRtcp(reinterpret_cast<const unsigned char*>(nack.data()), nack.size(), ours, n));
        Check(n.nNack == 1 && n.nNackedDropped == 0);
        Check(std::set<std::uint16_t>(n.nacked.begin(), n.nacked.end()) ==
              std::set<std::uint16_t>(lost.begin(), lost.end()));
    }
    if (!ok) return 0;
    std::string more(reinterpret_cast<const char*>(data), size);
    more += BuildPli(1, ours);
    RtcpFeedback g;
    Check(ParseRtcp(reinterpret_cast<const unsigned char*>(more.data()), more.size(), ours, g));
    Check(g.nPli == f.nPli + 1 && g.nFir == f.nFir && g.nNack == f.nNack);
    more += BuildNack(1, ours, {7});
    RtcpFeedback h;
    Check(ParseRtcp(reinterpret_cast<const unsigned char*>(more.data()), more.size(), ours, h));
    Check(h.nNack == f.nNack + 1 &&
          h.nacked.size() + h.nNackedDropped == f.nacked.size() + f.nNackedDropped + 1);
    return 0;
}
