// Fuzz target for the tools' TCP framing, as read by vantrel-send (a viewer's
// bytes: hello, key-frame requests) and by vantrel-view (the sender's stream:
// hello, engine messages, sender notes).
//
// Input: byte 0 picks the reading side (bit 0: 1 the viewer reading the
// sender; else bit 1: 1 the sender of a TLS share, which expects the access
// token first) and byte 1 seeds the sizes the rest is cut into, as TCP may deliver
// it. Besides the sanitizers it checks that
//  - the frames and the error do not depend on how the stream is cut,
//  - every frame is one the program's handling expects: the sender takes
//    a viewer's frames as key-frame requests or recovery feedback of its size
//    (but the token frame, first on a TLS share), the viewer hands every frame but a note or a
//    refusal to the engine,
//  - the frames, written again, are exactly the bytes read before the point
//    where the reader stopped (the error offset),
//  - a note shows as printable text of its own length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/wire_framing.h"

namespace {

using namespace vantrel::tools;

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Frame {
    int channel;
    std::string message;
    bool operator==(const Frame& o) const { return channel == o.channel && message == o.message; }
};

struct Outcome {
    std::vector<Frame> frames;
    bool failed = false;
    std::string error;
    std::uint64_t errorOffset = 0;
    bool helloSeen = false;
};

void Drain(FrameReader& reader, Outcome& out) {
    int channel = 0;
    std::string_view message;
    for (;;) {
        const FrameReader::Result r = reader.Next(channel, message);
        if (r == FrameReader::Result::kNeedMore) return;
        if (r == FrameReader::Result::kError) {
            out.failed = true;
            // An error stays.
            Check(reader.Next(channel, message) == FrameReader::Result::kError);
            return;
        }
        Check(reader.HelloSeen());
        out.frames.push_back({channel, std::string(message)});
    }
}

void Finish(const FrameReader& reader, Outcome& out) {
    out.helloSeen = reader.HelloSeen();
    if (out.failed) {
        out.error = reader.Error();
        out.errorOffset = reader.ErrorOffset();
        Check(!out.error.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Peer peer = (data[0] & 1) != 0   ? Peer::kSender
                      : (data[0] & 2) != 0 ? Peer::kViewerWithToken
                                           : Peer::kViewer;
    std::uint32_t seed = data[1] * 2654435761u + 1;
    const char* stream = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;

    // All at once.
    Outcome whole;
    FrameReader one(peer);
    one.Feed(stream, length);
    Drain(one, whole);
    Finish(one, whole);

    // In pieces of 1..64 bytes, drained after each, as the programs do.
    Outcome cut;
    FrameReader pieces(peer);
    for (std::size_t at = 0; at < length;) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = 1 + (seed >> 16) % 64;
        if (n > length - at) n = length - at;
        pieces.Feed(stream + at, n);
        at += n;
        Drain(pieces, cut);
    }
    Finish(pieces, cut);

    Check(whole.frames == cut.frames);
    Check(whole.failed == cut.failed && whole.error == cut.error &&
          whole.errorOffset == cut.errorOffset && whole.helloSeen == cut.helloSeen);

    std::string again;
    if (whole.helloSeen) again = MakeHello(peer == Peer::kSender ? kRoleSender : kRoleViewer);
    for (const Frame& f : whole.frames) {
        if (peer == Peer::kViewerWithToken && &f == &whole.frames.front()) {
            Check(f.channel == kChannelAccessToken && !f.message.empty() &&
                  f.message.size() <= kMaxAccessToken);
        } else if (peer != Peer::kSender) {
            Check((f.channel == kChannelKeyFrameRequest && f.message.empty()) ||
                  (f.channel == kChannelRecovery && f.message.size() == kRecoverySize));
        } else if (f.channel == kChannelSenderNote || f.channel == kChannelRefusal) {
            Check(!f.message.empty() && f.message.size() <= kMaxNote);
            const std::string text = PrintableNote(f.message);
            Check(text.size() == f.message.size());
            for (const char c : text) Check(c >= 0x20 && c < 0x7f);
        } else {
            Check(f.channel == 2 || f.channel == 13 || f.channel == 14);
            Check(!f.message.empty() && f.message.size() <= kMaxMessage);
        }
        again += MakeFrame(f.channel, f.message);
    }
    Check(again.size() <= length);
    Check(std::string_view(stream, again.size()) == again);
    if (whole.failed) Check(whole.errorOffset == again.size());
    return 0;
}
