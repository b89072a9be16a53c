// vantrel-send's RTP output against independent receivers: ffmpeg through the
// SDP file, GStreamer's rtph264depay, and hostile RTCP. Everything runs on
// 127.0.0.1 with ports the system picks; every process is bounded in time.
//
// Between the sender and the receivers sits the test's relay: it fans the
// packets out to both receivers from the first key frame on (so that they
// start where a late-joining receiver would, after a key-frame request), can
// drop one packet, and counts the access units it passed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtp/rtcp.h"
#include "testsupport/child_process.h"
#include "testsupport/program_test.h"
#include "tools/common/picture.h"
#include "tools/common/udp_socket.h"

namespace vantrel::tools {
namespace {

// Measured about 31 dB at 640x360, quality 30, on the synthetic desktop; the
// bound fails on a wrong, shifted or broken picture.
constexpr double kPsnrBound = 25.0;
constexpr int kWidth = 640, kHeight = 360;

// Whether some process has a UDP socket bound to `port` (the receivers bind
// theirs a moment after they start).
bool UdpPortBound(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    while (std::getline(in, line))
        if (line.find(hex) != std::string::npos && line.find(hex) < 20) return true;
    return false;
}

using Child = vantrel::testing::ChildProcess;
using vantrel::testing::ReadFile;
using vantrel::testing::WaitUntil;

// The numbers of the sender's last line, "rtp frames F key K packets P ...".
std::uint64_t Counter(const std::string& out, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("rtp .*\\b" + name + " ([0-9]+)"))) return ~0ull;
    return std::stoull(m[1]);
}

struct Relay {
    int rtpFd = -1, rtcpFd = -1;
    UdpAddress bound;
    std::vector<UdpAddress> targets;  // where packets go once started
    std::atomic<bool> stop{false};
    std::atomic<bool> armed{false};       // pass on from the next key frame
    std::atomic<int> dropAccessUnit{-1};  // drop the first packet of this unit (from 0)
    bool passAll = false;                 // set before Start: pass on from the first packet
    std::string sdpPath;                  // set before Start: looked for at the first packet
    std::mutex mutex;
    bool started = false;               // Guarded by mutex.
    int accessUnits = 0;                // whole units passed on; Guarded by mutex.
    int keyFrames = 0;                  // IDRs passed on; Guarded by mutex.
    int dropped = 0;                    // Guarded by mutex.
    std::uint32_t ssrc = 0;             // Guarded by mutex.
    bool inUnit = false;                // Guarded by mutex.
    bool sdpBeforeFirstPacket = false;  // Guarded by mutex.
    bool anyPacket = false;             // Guarded by mutex.
    int highest = -1;           // highest sequence number seen, unwrapped; Guarded by mutex.
    int retransmissions = 0;    // older packets passed on; Guarded by mutex.
    std::vector<int> keyUnits;  // the unit numbers of the IDRs passed on; Guarded by mutex.
    std::uint64_t bytes = 0;    // of every datagram received; Guarded by mutex.
    std::thread thread;

    bool Open() {
        std::string error;
        return BindUdpPair({0x7f000001, 0}, rtpFd, rtcpFd, bound, error);
    }
    void Start() {
        thread = std::thread([this] { Run(); });
    }
    ~Relay() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (rtpFd >= 0) close(rtpFd);
        if (rtcpFd >= 0) close(rtcpFd);
    }
    void Run() {
        unsigned char b[65536];
        while (!stop) {
            if (!WaitReadable(rtpFd, 50)) continue;
            UdpAddress from;
            bool cut = false;
            const long n = ReceiveUdp(rtpFd, b, sizeof b, from, cut);
            if (n < 13) continue;
            const int type = b[12] & 0x1f;
            const bool marker = b[1] & 0x80;
            std::lock_guard lock(mutex);
            bytes += static_cast<std::uint64_t>(n);
            ssrc = static_cast<std::uint32_t>(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
            if (!anyPacket) {
                anyPacket = true;
                sdpBeforeFirstPacket = !sdpPath.empty() && access(sdpPath.c_str(), R_OK) == 0;
            }
            // A STAP-A opens every IDR access unit of this sender.
            if (!started && (passAll || (armed && type == 24))) started = true;
            if (!started) continue;
            // Sequence numbers unwrapped near the highest; an older one is a
            // retransmission, passed on and not counted.
            const int seq = b[2] << 8 | b[3];
            int unwrapped = seq;
            if (highest >= 0) {
                unwrapped = (highest & ~0xffff) | seq;
                if (unwrapped < highest - 32768) unwrapped += 65536;
                if (unwrapped > highest + 32768) unwrapped -= 65536;
            }
            if (highest >= 0 && unwrapped <= highest) {
                ++retransmissions;
                for (const UdpAddress& t : targets)
                    SendUdp(rtpFd, t, b, static_cast<std::size_t>(n));
                continue;
            }
            highest = unwrapped;
            const bool firstOfUnit = !inUnit;
            inUnit = !marker;
            if (firstOfUnit && type == 24) {
                ++keyFrames;
                keyUnits.push_back(accessUnits);
            }
            if (firstOfUnit && accessUnits == dropAccessUnit) {
                ++dropped;
            } else {
                for (const UdpAddress& t : targets)
                    SendUdp(rtpFd, t, b, static_cast<std::size_t>(n));
            }
            if (marker) ++accessUnits;
        }
    }
    // A PLI from the relay's RTCP port, which is where the sender's RTCP goes.
    void SendPli(const UdpAddress& senderRtcp) {
        std::uint32_t media;
        {
            std::lock_guard lock(mutex);
            media = ssrc;
        }
        const std::string pli = rtp::BuildPli(0x7e57, media);
        SendUdp(rtcpFd, senderRtcp, pli.data(), pli.size());
    }
    int Units() {
        std::lock_guard lock(mutex);
        return accessUnits;
    }
    std::uint64_t Bytes() {
        std::lock_guard lock(mutex);
        return bytes;
    }
    int Keys() {
        std::lock_guard lock(mutex);
        return keyFrames;
    }
    bool Started() {
        std::lock_guard lock(mutex);
        return started;
    }
    int Retransmissions() {
        std::lock_guard lock(mutex);
        return retransmissions;
    }
};

std::vector<Picture> ReadSources(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
                names.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::vector<Picture> out;
    for (const std::string& n : names) {
        Picture p;
        std::string error;
        if (ReadPng(n, p, error)) out.push_back(std::move(p));
    }
    return out;
}

// Raw RGB frames as a receiver wrote them, each compared with the closest
// source picture.
std::vector<double> FramePsnrs(const std::string& raw, const std::vector<Picture>& sources) {
    const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
    std::vector<double> out;
    for (std::size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
        Picture p;
        p.Reset(kWidth, kHeight, 24);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const std::size_t s = at + (static_cast<std::size_t>(y) * kWidth + x) * 3;
                const std::size_t d = p.Offset(x, y);
                p.bytes[d] = static_cast<std::uint8_t>(raw[s + 2]);
                p.bytes[d + 1] = static_cast<std::uint8_t>(raw[s + 1]);
                p.bytes[d + 2] = static_cast<std::uint8_t>(raw[s]);
            }
        const Picture* best = nullptr;
        std::uint64_t bestError = UINT64_MAX;
        for (const Picture& src : sources) {
            const std::uint64_t e = SquaredError(src, p);
            if (e < bestError) {
                bestError = e;
                best = &src;
            }
        }
        out.push_back(best ? Psnr(*best, p) : 0);
    }
    return out;
}

class RtpTest : public testing::ProgramTest {
protected:
    RtpTest() : ProgramTest("vantrel-rtp") {}
    // The sender's RTCP address from its first line.
    static bool SenderRtcp(Child& sender, UdpAddress& out) {
        std::smatch m;
        const std::string text = sender.Out();
        if (!std::regex_search(text, m, std::regex("RTCP on 127\\.0\\.0\\.1:([0-9]+)")))
            return false;
        out = {0x7f000001, static_cast<std::uint16_t>(std::stoi(m[1]))};
        return true;
    }
    // The tests count in frames at 10 a second: --no-load-limit keeps that
    // rate on a busy machine (the load rule would hold it at 1 and leave
    // ffmpeg started late without a key frame).
    std::unique_ptr<Child> StartSender(const Relay& relay, double seconds,
                                       const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {
            VANTREL_SEND_BIN, "--synthetic",
            "--size",         std::to_string(kWidth) + "x" + std::to_string(kHeight),
            "--fps",          "10",
            "--rtp",          "127.0.0.1:" + std::to_string(relay.bound.nPort),
            "--sdp",          dir + "/stream.sdp",
            "--png",          dir + "/src",
            "--every",        "1",
            "--duration",     std::to_string(seconds),
            "--quiet",        "--no-load-limit"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(dir, "send", args);
    }
    // The SDP with the port of `receiverPort`, for a receiver behind the relay.
    std::string SdpFor(int receiverPort) {
        std::string sdp = ReadFile(dir + "/stream.sdp");
        sdp = std::regex_replace(sdp, std::regex("m=video [0-9]+ "),
                                 "m=video " + std::to_string(receiverPort) + " ");
        const std::string path = dir + "/ffmpeg.sdp";
        std::ofstream(path) << sdp;
        return path;
    }
};

int FreeEvenPort() {
    int a = -1, b = -1;
    UdpAddress bound;
    std::string error;
    if (!BindUdpPair({0x7f000001, 0}, a, b, bound, error)) return -1;
    close(a);
    close(b);
    return bound.nPort;
}

// Both receivers get every frame from a key frame on; a lost packet spoils
// pictures until the key frame that a PLI brings, and none after.
TEST_F(RtpTest, FfmpegAndGStreamerDecodeEveryFrameAndRecoverAfterAPli) {
    Relay relay;
    ASSERT_TRUE(relay.Open());
    const int ffmpegPort = FreeEvenPort(), gstPort = FreeEvenPort();
    relay.targets = {{0x7f000001, static_cast<std::uint16_t>(ffmpegPort)},
                     {0x7f000001, static_cast<std::uint16_t>(gstPort)}};
    relay.Start();
    auto sender = StartSender(relay, 6);
    ASSERT_TRUE(sender->Started());
    UdpAddress senderRtcp;
    ASSERT_TRUE(WaitUntil([&] { return SenderRtcp(*sender, senderRtcp); }));
    // Written before the first packet, without the parameter sets (they go in
    // front of every IDR picture), naming the port the sender reads RTCP on.
    const std::string sdp = ReadFile(dir + "/stream.sdp");
    EXPECT_NE(sdp.find("a=fmtp:96 packetization-mode=1\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtcp:" + std::to_string(senderRtcp.nPort) + " IN IP4 127.0.0.1\r\n"),
              std::string::npos)
        << sdp;

    Child ffmpeg(dir, "ffmpeg",
                 {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                  "-threads", "1", "-i", SdpFor(ffmpegPort), "-fps_mode", "passthrough", "-f",
                  "rawvideo", "-pix_fmt", "rgb24", dir + "/ffmpeg.rgb"});
    Child gst(dir, "gst",
              {"gst-launch-1.0", "-q", "-e", "udpsrc", "port=" + std::to_string(gstPort),
               "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96",
               "!", "rtph264depay", "!", "video/x-h264,stream-format=byte-stream", "!", "filesink",
               "location=" + dir + "/gst.h264"});
    ASSERT_TRUE(ffmpeg.Started());
    ASSERT_TRUE(gst.Started());
    ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(ffmpegPort) && UdpPortBound(gstPort); }))
        << ffmpeg.Err() << gst.Err();
    // The receivers are listening: ask for a key frame, from which the relay
    // passes the stream on. The PLI names the stream once the relay has seen
    // it (a loaded machine may start the receivers before the first packet).
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(relay.mutex);
        return relay.anyPacket;
    }));
    relay.armed = true;
    relay.SendPli(senderRtcp);
    ASSERT_TRUE(WaitUntil([&] { return relay.Started(); }));
    // A few frames in, one packet goes missing; the next PLI repairs it.
    ASSERT_TRUE(WaitUntil([&] { return relay.Units() >= 8; }));
    relay.dropAccessUnit = relay.Units() + 2;
    ASSERT_TRUE(WaitUntil([&] { return relay.Units() > relay.dropAccessUnit; }));
    const int lossAt = relay.dropAccessUnit;
    relay.SendPli(senderRtcp);
    ASSERT_TRUE(WaitUntil([&] { return relay.Keys() >= 2; }));
    const int repairedAt = relay.Units();
    ASSERT_EQ(sender->Wait(), 0) << sender->Err();
    const int units = relay.Units();
    const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
    // ffmpeg holds the last picture until more input or the end; SIGINT ends it.
    WaitUntil([&] { return ReadFile(dir + "/ffmpeg.rgb").size() >= units * frameBytes; },
              std::chrono::seconds(2));
    ffmpeg.Stop();
    gst.Stop();

    const std::string out = sender->Out();
    EXPECT_EQ(Counter(out, "pli"), 2u) << out;
    EXPECT_GE(Counter(out, "key"), 3u) << out;
    EXPECT_GE(Counter(out, "sr"), 3u) << out;
    EXPECT_EQ(Counter(out, "send-failures"), 0u) << out;
    const std::vector<Picture> sources = ReadSources(dir + "/src");
    ASSERT_FALSE(sources.empty());

    // ffmpeg: one picture per unit passed on; good before the loss and from
    // the repairing key frame on.
    const std::vector<double> viaSdp = FramePsnrs(ReadFile(dir + "/ffmpeg.rgb"), sources);
    EXPECT_EQ(static_cast<int>(viaSdp.size()), units) << ffmpeg.Err();
    for (int i = 0; i < static_cast<int>(viaSdp.size()); ++i)
        if (i < lossAt || i > repairedAt) {
            EXPECT_GT(viaSdp[i], kPsnrBound) << "frame " << i;
        }

    // GStreamer's depayloader: the byte stream it writes decodes to the same
    // number of pictures.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f h264 -i " + dir + "/gst.h264 " +
                           "-fps_mode passthrough -f rawvideo -pix_fmt rgb24 " + dir + "/gst.rgb")
                              .c_str()),
              0);
    const std::vector<double> viaGst = FramePsnrs(ReadFile(dir + "/gst.rgb"), sources);
    // The unit missing a packet may come out of the depayloader or not.
    EXPECT_GE(static_cast<int>(viaGst.size()), units - 1);
    EXPECT_LE(static_cast<int>(viaGst.size()), units);
    ASSERT_FALSE(viaGst.empty());
    for (int i = 0; i < std::min<int>(lossAt, static_cast<int>(viaGst.size())); ++i)
        EXPECT_GT(viaGst[i], kPsnrBound) << "frame " << i;
    EXPECT_GT(viaGst.back(), kPsnrBound);
}

// ffmpeg started after the sender, reading the SDP file that was there before
// the first packet and sending no request: the periodic key frame (2 s by
// default with --rtp, 20 frames at 10 fps) gives it its first picture, and
// every frame from there decodes. Counted in frames: from the moment
// ffmpeg listens, at most the key interval and half a second of frames pass
// unseen.
TEST_F(RtpTest, FfmpegStartedAfterTheSenderShowsPicturesWithinTheKeyInterval) {
    Relay relay;
    ASSERT_TRUE(relay.Open());
    const int ffmpegPort = FreeEvenPort();
    relay.targets = {{0x7f000001, static_cast<std::uint16_t>(ffmpegPort)}};
    relay.passAll = true;
    relay.sdpPath = dir + "/stream.sdp";
    relay.Start();
    auto sender = StartSender(relay, 8);
    ASSERT_TRUE(sender->Started());
    // Well into the stream, and past its first key frame.
    ASSERT_TRUE(WaitUntil([&] { return relay.Units() >= 25; })) << sender->Err();
    Child ffmpeg(dir, "ffmpeg",
                 {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                  "-threads", "1", "-i", SdpFor(ffmpegPort), "-fps_mode", "passthrough", "-f",
                  "rawvideo", "-pix_fmt", "rgb24", dir + "/late.rgb"});
    ASSERT_TRUE(ffmpeg.Started());
    ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(ffmpegPort); })) << ffmpeg.Err();
    const int listeningAt = relay.Units();
    ASSERT_EQ(sender->Wait(), 0) << sender->Err();
    const int units = relay.Units();
    const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
    constexpr int kKeyIntervalFrames = 20, kHalfSecondFrames = 5;
    WaitUntil(
        [&] {
            return ReadFile(dir + "/late.rgb").size() >=
                   (units - listeningAt - kKeyIntervalFrames) * frameBytes;
        },
        std::chrono::seconds(20));
    ffmpeg.Stop();
    {
        std::lock_guard lock(relay.mutex);
        EXPECT_TRUE(relay.sdpBeforeFirstPacket);
        // Key frames come on their own, at most 20 frames apart (the first,
        // then the refresh at the capture before the interval would pass).
        // A loaded machine captures less often than every 100 ms, so fewer
        // frames may lie between two: only that they are not every frame.
        ASSERT_GE(relay.keyUnits.size(), 3u);
        for (std::size_t i = 1; i < relay.keyUnits.size(); ++i) {
            EXPECT_LE(relay.keyUnits[i] - relay.keyUnits[i - 1], kKeyIntervalFrames);
            EXPECT_GE(relay.keyUnits[i] - relay.keyUnits[i - 1], 2);
        }
    }
    const std::string out = sender->Out();
    EXPECT_EQ(Counter(out, "pli"), 0u) << out;
    EXPECT_EQ(Counter(out, "requests"), 0u) << out;
    const std::vector<Picture> sources = ReadSources(dir + "/src");
    ASSERT_FALSE(sources.empty());
    const std::vector<double> late = FramePsnrs(ReadFile(dir + "/late.rgb"), sources);
    EXPECT_GE(static_cast<int>(late.size()),
              units - listeningAt - kKeyIntervalFrames - kHalfSecondFrames)
        << ffmpeg.Err() << out;
    ASSERT_FALSE(late.empty());
    for (std::size_t i = 0; i < late.size(); ++i) EXPECT_GT(late[i], kPsnrBound) << "frame " << i;
}

// GStreamer's RTP bin with retransmission sends its receiver reports and
// NACKs from a port of its own; a lost packet comes again from the history,
// and every frame decodes with no key frame asked for.
TEST_F(RtpTest, GStreamerNacksFromAnotherPortAreAnsweredFromTheHistory) {
    Relay relay;
    ASSERT_TRUE(relay.Open());
    const int gstPort = FreeEvenPort();
    relay.targets = {{0x7f000001, static_cast<std::uint16_t>(gstPort)}};
    relay.Start();
    auto sender = StartSender(relay, 6, {"--key-interval", "0"});
    ASSERT_TRUE(sender->Started());
    UdpAddress senderRtcp;
    ASSERT_TRUE(WaitUntil([&] { return SenderRtcp(*sender, senderRtcp); }));
    Child gst(dir, "gst",
              {"gst-launch-1.0",
               "-q",
               "-e",
               "rtpbin",
               "name=b",
               "do-retransmission=true",
               "rtp-profile=avpf",
               "latency=400",
               "udpsrc",
               "port=" + std::to_string(gstPort),
               "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,"
               "rtcp-fb-nack=(boolean)true",
               "!",
               "b.recv_rtp_sink_0",
               "b.",
               "!",
               "rtph264depay",
               "!",
               "video/x-h264,stream-format=byte-stream",
               "!",
               "filesink",
               "location=" + dir + "/gst.h264",
               "b.send_rtcp_src_0",
               "!",
               "udpsink",
               "host=127.0.0.1",
               "port=" + std::to_string(senderRtcp.nPort),
               "sync=false",
               "async=false"});
    ASSERT_TRUE(gst.Started());
    ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(gstPort); })) << gst.Err();
    // The PLI names the stream once the relay has seen it.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(relay.mutex);
        return relay.anyPacket;
    }));
    relay.armed = true;
    relay.SendPli(senderRtcp);
    ASSERT_TRUE(WaitUntil([&] { return relay.Started(); }));
    ASSERT_TRUE(WaitUntil([&] { return relay.Units() >= 8; }));
    relay.dropAccessUnit = relay.Units() + 2;
    ASSERT_TRUE(WaitUntil([&] { return relay.Retransmissions() >= 1; })) << sender->Err();
    ASSERT_EQ(sender->Wait(), 0) << sender->Err();
    const int units = relay.Units();
    gst.Stop();

    const std::string out = sender->Out();
    EXPECT_GE(Counter(out, "nack"), 1u) << out;
    EXPECT_GE(Counter(out, "resent"), 1u) << out;
    // No nack-unknown bound: on a loaded machine the jitter buffer also asks
    // for packets it expected by their timing and that were not sent yet, or
    // that left the one-second history; those are counted and not answered.
    EXPECT_GE(Counter(out, "rr"), 1u) << out;
    EXPECT_EQ(Counter(out, "foreign"), 0u) << out;
    // The relay's PLI that started it; the loss needed none.
    EXPECT_EQ(Counter(out, "requests"), 1u) << out;
    EXPECT_EQ(Counter(out, "key"), 2u) << out;
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f h264 -i " + dir + "/gst.h264 " +
                           "-fps_mode passthrough -f rawvideo -pix_fmt rgb24 " + dir + "/gst.rgb")
                              .c_str()),
              0);
    const std::vector<Picture> sources = ReadSources(dir + "/src");
    ASSERT_FALSE(sources.empty());
    const std::vector<double> viaGst = FramePsnrs(ReadFile(dir + "/gst.rgb"), sources);
    // The last frames may still sit in the jitter buffer when it stops.
    EXPECT_GE(static_cast<int>(viaGst.size()), units - 5) << gst.Err();
    EXPECT_LE(static_cast<int>(viaGst.size()), units);
    for (std::size_t i = 0; i < viaGst.size(); ++i)
        EXPECT_GT(viaGst[i], kPsnrBound) << "frame " << i;
}

// Garbage, cut packets and a PLI from a foreign address reach the RTCP port;
// the sender counts them, asks for no key frame and ends on time.
// A receiver's REMB lowers what the sender sends to about its bitrate, a
// hostile 0 to the ceiling's floor rather than nothing, and a higher one lets
// the rate come back above the low one; the summary counts them and names the
// ceiling last in force.
TEST_F(RtpTest, RembMovesTheSendersRateDownAndBackUp) {
    constexpr std::uint32_t kLowBps = 60000;
    Relay relay;
    relay.passAll = true;
    ASSERT_TRUE(relay.Open());
    relay.Start();
    // The load rule off: a busy machine would hold the share at a picture a second.
    // The receivers move a ceiling of the user's only: one far above both.
    auto sender =
        StartSender(relay, 9, {"--quality", "20", "--no-load-limit", "--max-kbps", "1000000"});
    UdpAddress senderRtcp;
    ASSERT_TRUE(WaitUntil([&] { return SenderRtcp(*sender, senderRtcp); }));
    ASSERT_TRUE(WaitUntil([&] { return relay.Started(); }));
    std::uint32_t ssrc;
    {
        std::lock_guard lock(relay.mutex);
        ssrc = relay.ssrc;
    }
    // Sends `bps` four times a second for `seconds`; returns the bytes the
    // relay received over the last `measured` seconds of it, and their time.
    auto phase = [&](std::uint64_t bps, double seconds, double measured) {
        const std::string remb = rtp::BuildRemb(0x7e57, bps, {ssrc});
        const auto start = std::chrono::steady_clock::now();
        const auto from = start + std::chrono::duration<double>(seconds - measured);
        std::uint64_t first = 0;
        bool counting = false;
        auto countFrom = start;
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            SendUdp(relay.rtcpFd, senderRtcp, remb.data(), remb.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (!counting && std::chrono::steady_clock::now() >= from) {
                counting = true;
                first = relay.Bytes();
                countFrom = std::chrono::steady_clock::now();
            }
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - countFrom).count();
        return static_cast<double>(relay.Bytes() - first) * 8 / took;
    };
    const double low = phase(kLowBps, 3.5, 2.0);
    phase(0, 1.0, 1.0);
    const double high = phase(40'000'000, 3.0, 2.0);
    ASSERT_EQ(sender->Wait(std::chrono::seconds(60)), 0) << sender->Err();
    const std::string out = sender->Out();
    // Bits a second on the wire, RTP headers and all, against the REMB's.
    EXPECT_LE(low, kLowBps * 1.5) << out;
    // Back up: more than the low ceiling allows (about 355 kbit/s free; a
    // loaded machine captures fewer pictures, but a key frame every 2 s
    // alone is more).
    EXPECT_GT(high, kLowBps * 1.5) << out;
    EXPECT_GT(Counter(out, "remb"), 10u) << out;
    EXPECT_GE(Counter(out, "remb-clamped"), 1u) << out;
    EXPECT_EQ(Counter(out, "receiver-kbps"), 40000u) << out;
}

TEST_F(RtpTest, HostileRtcpIsCountedAndIgnored) {
    Relay relay;
    ASSERT_TRUE(relay.Open());
    relay.Start();
    auto sender = StartSender(relay, 4, {"--key-interval", "0"});
    UdpAddress senderRtcp;
    ASSERT_TRUE(WaitUntil([&] { return SenderRtcp(*sender, senderRtcp); }));
    relay.armed = true;
    ASSERT_TRUE(WaitUntil([&] { return relay.Started(); }));
    std::uint32_t ssrc;
    int highest;
    {
        std::lock_guard lock(relay.mutex);
        ssrc = relay.ssrc;
        highest = relay.highest;
    }
    const std::string pli = rtp::BuildPli(1, ssrc), fir = rtp::BuildFir(1, ssrc, 1);
    // A well-formed PLI, but from 127.0.0.2; sent before the burst, while the
    // sender's receive buffer is empty, so that a loaded machine cannot drop it.
    int foreignRtp = -1, foreignRtcp = -1;
    UdpAddress foreignBound;
    std::string error;
    ASSERT_TRUE(BindUdpPair({0x7f000002, 0}, foreignRtp, foreignRtcp, foreignBound, error))
        << error;
    SendUdp(foreignRtcp, senderRtcp, pli.data(), pli.size());
    close(foreignRtp);
    close(foreignRtcp);
    std::mt19937 random(15);
    int garbage = 0;
    for (; garbage < 2000; ++garbage) {
        std::string bytes(1 + random() % 1600, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        if (garbage % 2 == 0) bytes[0] = static_cast<char>(0x80 | (bytes[0] & 0x3f));  // version 2
        SendUdp(relay.rtcpFd, senderRtcp, bytes.data(), bytes.size());
        // In bursts the receive buffer can take, so that most are read.
        if (garbage % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // NACKs for packets never sent (far from the stream's numbers), in a flood.
    std::vector<std::uint16_t> never;
    for (int i = 0; i < 100; ++i) never.push_back(static_cast<std::uint16_t>(highest + 30000 + i));
    const std::string nack = rtp::BuildNack(1, ssrc, never);
    for (int i = 0; i < 20; ++i) SendUdp(relay.rtcpFd, senderRtcp, nack.data(), nack.size());
    for (std::size_t cut = 0; cut < pli.size(); ++cut)
        SendUdp(relay.rtcpFd, senderRtcp, pli.data(), cut);
    for (std::size_t cut = 1; cut < fir.size(); cut += 4)
        SendUdp(relay.rtcpFd, senderRtcp, fir.data(), cut);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(sender->Wait(std::chrono::seconds(30)), 0) << sender->Err();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    const std::string out = sender->Out();
    EXPECT_EQ(Counter(out, "pli"), 0u) << out;
    EXPECT_EQ(Counter(out, "fir"), 0u) << out;
    EXPECT_EQ(Counter(out, "requests"), 0u) << out;
    EXPECT_EQ(Counter(out, "key"), 1u) << out;
    EXPECT_EQ(Counter(out, "foreign"), 1u) << out;
    // Whatever part of the NACK flood was read: nothing resent, all counted.
    EXPECT_EQ(Counter(out, "resent"), 0u) << out;
    EXPECT_EQ(Counter(out, "nack-unknown"), Counter(out, "nacked")) << out;
    EXPECT_EQ(Counter(out, "nacked"), Counter(out, "nack") * 100) << out;
    // The kernel drops what a busy sender's receive buffer cannot take, so
    // only a part of the burst is sure to be read; none is counted twice.
    const std::uint64_t seen = Counter(out, "malformed") + Counter(out, "ignored");
    EXPECT_GT(seen, 0u) << out;
    EXPECT_LE(seen, static_cast<std::uint64_t>(garbage) + pli.size() + fir.size()) << out;
}

}  // namespace
}  // namespace vantrel::tools
