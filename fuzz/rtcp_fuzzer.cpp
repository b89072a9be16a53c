// Fuzz target for the reader of RTCP that a sender receives from its peers.
// Besides the sanitizers it checks that a refused compound leaves the output
// as it was, and that an accepted one stays accepted with a whole packet of
// each kind the sender builds appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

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
    if (size >= 4) ours = static_cast<std::uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    RtcpFeedback f;
    f.nIgnored = 0xdead;
    const bool ok = ParseRtcp(data, size, ours, f);
    if (!ok) {
        Check(f.nIgnored == 0xdead && f.nPli == 0 && !f.bHaveReport);
        return 0;
    }
    std::string more(reinterpret_cast<const char*>(data), size);
    more += BuildPli(1, ours);
    RtcpFeedback g;
    Check(ParseRtcp(reinterpret_cast<const unsigned char*>(more.data()), more.size(), ours, g));
    Check(g.nPli == f.nPli + 1 && g.nFir == f.nFir);
    return 0;
}
