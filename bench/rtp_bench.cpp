// The sender's output work per frame at 1080p: RTP packetization (and sending
// the datagrams to a loopback socket) next to the engine's own fragmenting for
// the TCP viewers (and writing the messages to a loopback TCP-like stream
// socket pair). The encoded frames come from the codec over the synthetic
// scenes: a key frame, then deltas of scrolling text.
// Counters: packets per frame and bytes per frame (headers included).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "codec/faldeno_internal.h"
#include "protocol/video_messages.h"
#include "rtp/h264_packetizer.h"
#include "testsupport/synthetic_pictures.h"

namespace {

using namespace vantrel;
using Bytes = std::vector<unsigned char>;

struct Stream {
    std::vector<Bytes> units;  // units[0] is the key frame
};

// Encodes the scenes once, on the first call, and hands the same units to both benchmarks. They
// call it before their timing loops, so the encoding is not in the figures.
const Stream& Frames1080p() {
    static const Stream s = [] {
        Stream out;
        CRtFaldeno codec;
        codec.Init(1, 32, 30, 10, 1920, 1080);
        Bytes picture;
        for (int f = 0; f < 30; ++f) {
            vantrel::testing::MakeScene(vantrel::testing::Scene::kScrollingText, f, 32, 1920, 1080,
                                        picture);
            unsigned char* data = nullptr;
            int length = 0, key = 0;
            // A picture that fails to encode or yields no bytes is left out, so units can hold
            // fewer than 30 entries. The bytes are copied into a vector of their own, which keeps
            // them independent of the codec's buffer.
            if (codec.Encode(&data, &length, &key, picture.data(), 0, 0) == 0 && length > 0)
                out.units.emplace_back(data, data + length);
        }
        return out;
    }();
    return s;
}

struct UdpSink final : rtp::IRtpPacketSink {
    int fd = -1;
    sockaddr_in to{};
    std::uint64_t packets = 0, bytes = 0;
    // Counts before sending and whatever sendto returns, so the counters are the same kind of
    // figure with and without a socket. With fd at -1 only the packetizing is measured.
    void OnRtpPacket(const unsigned char* data, std::uint32_t length) override {
        ++packets;
        bytes += length;
        if (fd >= 0) sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

struct StreamSink final : protocol::IFragmentSink {
    int fd = -1;
    std::uint64_t messages = 0, bytes = 0;
    void OnFragment(int, const char* data, std::uint32_t length) override {
        ++messages;
        bytes += length + 12;  // the tools' TCP framing adds 12 bytes
        if (fd >= 0) {
            // The thread that sends is also the one that drains the other end, after the whole
            // frame. A blocking send on a full buffer would therefore never return. The result is
            // dropped: a short or refused send still counts in full above.
            const ssize_t n = send(fd, data, length, MSG_DONTWAIT);
            (void)n;
        }
    }
};

// range(0): 0 key frame, 1 delta frames; range(1): 1 with the socket.
void BM_Rtp(benchmark::State& state) {
    const Stream& s = Frames1080p();
    UdpSink sink;
    int receiver = -1;
    if (state.range(1)) {
        receiver = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in a is still zero, so the kernel picks a free one; getsockname then reads it
        // back to give the sink its destination.
        bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &len);
        sink.to = a;
        sink.fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int big = 64 << 20;
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    rtp::CH264Packetizer p(1, 0);
    std::size_t i = 0;
    std::uint64_t frames = 0;
    char drain[65536];
    for (auto _ : state) {
        // The delta case cycles through the units after the key frame. With 30 units, i = 28 takes
        // units[29] and i = 29 returns to units[1].
        const Bytes& u = state.range(0) == 0 ? s.units[0] : s.units[1 + i++ % (s.units.size() - 1)];
        p.Packetize(u.data(), u.size(), static_cast<std::uint32_t>(frames * 9000), sink);
        ++frames;
        if (receiver >= 0) {
            state.PauseTiming();
            // Empties the receive queue between frames, so that datagrams do not pile up from one
            // iteration to the next. The timer is paused meanwhile, which leaves only the sending
            // side in the figures.
            while (recv(receiver, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            state.ResumeTiming();
        }
    }
    state.counters["packets/frame"] = static_cast<double>(sink.packets) / frames;
    state.counters["bytes/frame"] = static_cast<double>(sink.bytes) / frames;
    if (sink.fd >= 0) close(sink.fd);
    if (receiver >= 0) close(receiver);
}
BENCHMARK(BM_Rtp)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"delta", "socket"});

void BM_Tcp(benchmark::State& state) {
    const Stream& s = Frames1080p();
    StreamSink sink;
    int pair[2] = {-1, -1};
    if (state.range(1)) {
        // The sink writes to pair[0] and the loop below drains pair[1]. Without the socket both
        // stay at -1, which skips the sending, the draining and the closing.
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        const int big = 64 << 20;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sink.fd = pair[0];
    }
    std::size_t i = 0;
    std::uint64_t frames = 0;
    char drain[65536];
    for (auto _ : state) {
        const Bytes& u = state.range(0) == 0 ? s.units[0] : s.units[1 + i++ % (s.units.size() - 1)];
        // The frame count serves as the frame number, and the second argument is true just for the
        // key frame runs.
        protocol::CutFrame(static_cast<std::uint32_t>(frames), state.range(0) == 0, u.data(),
                           static_cast<std::uint32_t>(u.size()), sink);
        ++frames;
        if (pair[1] >= 0) {
            state.PauseTiming();
            while (recv(pair[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            state.ResumeTiming();
        }
    }
    state.counters["messages/frame"] = static_cast<double>(sink.messages) / frames;
    state.counters["bytes/frame"] = static_cast<double>(sink.bytes) / frames;
    if (pair[0] >= 0) close(pair[0]);
    if (pair[1] >= 0) close(pair[1]);
}
BENCHMARK(BM_Tcp)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"delta", "socket"});

}  // namespace

BENCHMARK_MAIN();
