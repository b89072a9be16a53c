// Fuzz target for what vantrel-send reads from one viewer after the TLS
// handshake (ViewerGate): the hello, the access token, then key-frame
// requests; and the same on a plain share, without a token.
//
// Input: byte 0 picks the share (bit 0: 1 a TLS share with the token
// kToken) and byte 1 seeds the sizes the rest is cut into, as TLS records
// and TCP may deliver it. Besides the sanitizers it checks that
//  - the steps do not depend on how the stream is cut,
//  - a viewer joins at most once, before any request, and nothing follows a
//    refusal or an error,
//  - on a TLS share a viewer joins only when the stream starts with the
//    viewer's hello and a token frame holding exactly kToken, and is refused
//    only when it starts with the hello and a token frame holding anything else,
//  - on a plain share a viewer joins exactly when the stream starts with the
//    viewer's hello, and is never refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/byte_order.h"
#include "tools/common/wire_framing.h"
#include "tools/send/viewer_gate.h"

namespace {

using namespace vantrel::tools;
using Step = ViewerGate::Step;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

void Check(bool condition) {
    if (!condition) std::abort();
}

// Steps until the gate needs more; true when it ended (refused, error).
bool Drain(ViewerGate& gate, std::vector<Step>& steps) {
    for (;;) {
        const Step s = gate.Next();
        if (s == Step::kNeedMore) return false;
        steps.push_back(s);
        if (s == Step::kRefused || s == Step::kError) {
            Check(gate.Next() == s);  // an end stays
            Check(!gate.Reason().empty());
            return true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool tls = (data[0] & 1) != 0;
    std::uint32_t seed = data[1] * 2654435761u + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string token = tls ? std::string(kToken) : std::string();

    std::vector<Step> whole;
    ViewerGate one(token);
    one.Feed(stream.data(), stream.size());
    Drain(one, whole);

    std::vector<Step> cut;
    ViewerGate pieces(token);
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = 1 + (seed >> 16) % 64;
        if (n > stream.size() - at) n = stream.size() - at;
        pieces.Feed(stream.data() + at, n);
        at += n;
        if (Drain(pieces, cut)) break;
    }
    Check(whole == cut);
    Check(one.Joined() == pieces.Joined());

    bool joined = false, ended = false;
    for (const Step s : whole) {
        Check(!ended);
        if (s == Step::kJoined) {
            Check(!joined);
            joined = true;
        } else if (s == Step::kRequest || s == Step::kRecovery) {
            Check(joined);
        } else {
            ended = true;
        }
    }
    Check(joined == one.Joined());
    const bool refused = !whole.empty() && whole.back() == Step::kRefused;

    const std::string hello = MakeHello(kRoleViewer);
    const bool startsWithHello = stream.substr(0, hello.size()) == hello;
    if (!tls) {
        Check(!refused);
        Check(joined == startsWithHello);
        return 0;
    }
    const std::string good = hello + MakeFrame(kChannelAccessToken, kToken);
    if (joined) Check(stream.substr(0, good.size()) == good);
    if (stream.substr(0, good.size()) == good) Check(joined);
    if (refused) {
        Check(startsWithHello && stream.size() >= hello.size() + kFrameHeaderSize);
        const char* header = stream.data() + hello.size();
        Check(static_cast<std::int32_t>(LoadLe32(header)) == kChannelAccessToken);
        const std::uint32_t length = LoadLe32(header + 4);
        Check(length >= 1 && length <= kMaxAccessToken);
        Check(stream.size() >= hello.size() + kFrameHeaderSize + length);
        Check(stream.substr(hello.size() + kFrameHeaderSize, length) != kToken);
    }
    return 0;
}
