#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/video_messages.h"
#include "rtp/h264_packetizer.h"
#include "rtp/rtcp.h"
#include "rtp/sdp.h"
#include "rtp/share_rtp_adaptor.h"

namespace vantrel::rtp {
namespace {

struct Packet {
    std::string bytes;
    bool Marker() const { return static_cast<std::uint8_t>(bytes[1]) & 0x80; }
    std::uint16_t Sequence() const {
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2]) << 8 |
                                          static_cast<std::uint8_t>(bytes[3]));
    }
    std::uint32_t Word(int at) const {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
        return v;
    }
    std::string Payload() const { return bytes.substr(kRtpHeaderSize); }
};

struct Collector final : IRtpPacketSink {
    void OnRtpPacket(const unsigned char* data, std::uint32_t length) override {
        packets.push_back({std::string(reinterpret_cast<const char*>(data), length)});
    }
    std::vector<Packet> packets;
};

// A receiver's reading of mode-1 payloads, written from RFC 6184 5.6-5.8:
// the NAL units in decoding order. Fails the test on anything it does not
// expect a mode-1 sender to write.
std::vector<std::string> Depacketize(const std::vector<Packet>& packets) {
    std::vector<std::string> nals;
    std::string fu;
    for (const Packet& p : packets) {
        const std::string pl = p.Payload();
        EXPECT_FALSE(pl.empty());
        const int type = pl[0] & 0x1f;
        if (type >= 1 && type <= 23) {
            nals.push_back(pl);
        } else if (type == kNalStapA) {
            std::size_t at = 1;
            while (at + 2 <= pl.size()) {
                const std::size_t n = static_cast<std::uint8_t>(pl[at]) << 8 |
                                      static_cast<std::uint8_t>(pl[at + 1]);
                EXPECT_LE(at + 2 + n, pl.size());
                nals.push_back(pl.substr(at + 2, n));
                at += 2 + n;
            }
            EXPECT_EQ(at, pl.size());
        } else if (type == kNalFuA) {
            const auto header = static_cast<std::uint8_t>(pl[1]);
            if (header & 0x80) {
                EXPECT_TRUE(fu.empty());
                fu.assign(1, static_cast<char>((pl[0] & 0xe0) | (header & 0x1f)));
            }
            EXPECT_FALSE(fu.empty());
            fu += pl.substr(2);
            if (header & 0x40) {
                nals.push_back(fu);
                fu.clear();
            }
        } else {
            ADD_FAILURE() << "payload type " << type;
        }
    }
    EXPECT_TRUE(fu.empty()) << "unfinished FU-A";
    return nals;
}

std::string Nal(std::uint8_t header, std::size_t length, std::mt19937& random) {
    std::string n(1, static_cast<char>(header));
    // No zero bytes, so the payload holds no start-code pattern.
    for (std::size_t i = 1; i < length; ++i) n += static_cast<char>(1 + random() % 255);
    return n;
}

std::string AnnexB(const std::vector<std::string>& nals) {
    std::string out;
    for (std::size_t i = 0; i < nals.size(); ++i)
        out += (i == 0 ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3)) + nals[i];
    return out;
}

TEST(H264Packetizer, EveryAccessUnitComesBackWholeWithinThePayloadSize) {
    struct Case {
        std::uint32_t maxPayload;
        std::vector<std::size_t> sliceSizes;
        bool idr;
    } cases[] = {
        {1200, {1}, false},                 // smallest NAL unit
        {1200, {1200}, false},              // exactly the payload size: single packet
        {1200, {1201}, false},              // one past: FU-A of two
        {1200, {1199 + 1198}, false},       // FU-A ending exactly on a packet
        {1200, {300, 5000, 20}, true},      // several slices of an IDR
        {64, {100000}, true},               // the smallest payload size
        {9000, {250000}, false},            // the largest
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxPayload << " " << c.sliceSizes[0]);
        CH264Packetizer packetizer(0x11223344, 65530, 96, c.maxPayload);  // sequence wraps
        const std::string sps = Nal(0x67, 12, random), pps = Nal(0x68, 4, random);
        std::vector<std::string> slices;
        for (std::size_t size : c.sliceSizes) slices.push_back(Nal(c.idr ? 0x65 : 0x41, size, random));
        std::vector<std::string> au = slices;
        if (c.idr) {
            au.insert(au.begin(), {sps, pps});
        }
        const std::string bytes = AnnexB(au);
        Collector sink;
        const std::uint32_t n = packetizer.Packetize(
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 123456, sink);
        ASSERT_EQ(n, sink.packets.size());
        EXPECT_EQ(Depacketize(sink.packets), au);
        for (std::size_t i = 0; i < sink.packets.size(); ++i) {
            const Packet& p = sink.packets[i];
            EXPECT_LE(p.bytes.size(), kRtpHeaderSize + c.maxPayload);
            EXPECT_EQ(static_cast<std::uint8_t>(p.bytes[0]), 0x80);
            EXPECT_EQ(static_cast<std::uint8_t>(p.bytes[1]) & 0x7f, 96);
            EXPECT_EQ(p.Marker(), i + 1 == sink.packets.size());
            EXPECT_EQ(p.Sequence(), static_cast<std::uint16_t>(65530 + i));
            EXPECT_EQ(p.Word(4), 123456u);
            EXPECT_EQ(p.Word(8), 0x11223344u);
        }
        if (c.idr) {
            EXPECT_EQ(sink.packets[0].Payload()[0] & 0x1f, kNalStapA);
        }
        EXPECT_EQ(packetizer.Counters().nPackets, n);
    }
}

TEST(H264Packetizer, ParameterSetsGoAheadOfEveryIdrEvenWhenTheEncoderLeftThemOut) {
    std::mt19937 random(3);
    CH264Packetizer packetizer(1, 0);
    const std::string sps = Nal(0x67, 10, random), pps = Nal(0x68, 4, random);
    const std::string aud = std::string(1, '\x09') + '\xf0';
    const std::string first = AnnexB({aud, sps, pps, Nal(0x65, 50, random)});
    const std::string delta = AnnexB({Nal(0x41, 50, random)});
    const std::string laterIdr = AnnexB({Nal(0x65, 50, random)});
    Collector sink;
    for (const std::string* au : {&first, &delta, &laterIdr})
        packetizer.Packetize(reinterpret_cast<const unsigned char*>(au->data()), au->size(), 0,
                             sink);
    const std::vector<std::string> nals = Depacketize(sink.packets);
    ASSERT_EQ(nals.size(), 7u);  // the delimiter is gone
    EXPECT_EQ(nals[0], sps);
    EXPECT_EQ(nals[1], pps);
    EXPECT_EQ(nals[4], sps);
    EXPECT_EQ(nals[5], pps);
    EXPECT_EQ(packetizer.Counters().nAccessUnits, 3u);
    EXPECT_EQ(packetizer.Counters().nIdrAccessUnits, 2u);
    EXPECT_EQ(ProfileLevelId(packetizer.Sps()), ProfileLevelId(sps));

    Collector none;
    const unsigned char junk[] = {1, 2, 3, 0, 0, 2};  // no start code
    EXPECT_EQ(packetizer.Packetize(junk, sizeof junk, 0, none), 0u);
    EXPECT_EQ(packetizer.Packetize(nullptr, 10, 0, none), 0u);
    EXPECT_TRUE(none.packets.empty());
}

TEST(H264Packetizer, TimestampsAndProfile) {
    EXPECT_EQ(RtpTimestamp(0, 5), 5u);
    EXPECT_EQ(RtpTimestamp(1000000, 0), 90000u);
    EXPECT_EQ(RtpTimestamp(33333, 0), 2999u);
    // Wraps modulo 2^32 instead of overflowing the 64-bit product.
    const std::uint64_t big = 0xffffffffffffull;
    EXPECT_EQ(RtpTimestamp(big, 0), static_cast<std::uint32_t>(big / 1000 * 90 + big % 1000 * 90 / 1000));
    EXPECT_EQ(ProfileLevelId(std::string("\x67\x42\xc0\x1f\x01", 5)), "42c01f");
    EXPECT_EQ(ProfileLevelId(std::string("\x68\x42\xc0\x1f", 4)), "");  // a PPS
    EXPECT_EQ(ProfileLevelId(std::string("\x67\x42", 2)), "");
}

// The capture times a test hands out, one per completed frame.
struct ListClock final : IRtpCaptureClock {
    std::uint64_t FrameCaptureUs() override {
        ++calls;
        return times.empty() ? 0 : times[std::min(calls, times.size()) - 1];
    }
    std::vector<std::uint64_t> times;
    std::size_t calls = 0;
};

// Cuts an access unit as the sharing engine does and hands each fragment on.
struct FragmentsTo final : protocol::IFragmentSink {
    explicit FragmentsTo(IVideoShareDataSink& s) : sink(s) {}
    void OnFragment(int channelType, const char* data, std::uint32_t length) override {
        if (skipIndex >= 0 && static_cast<int>(data[9]) == skipIndex) return;
        sink.OnShareData(channelType, length, data);
    }
    IVideoShareDataSink& sink;
    int skipIndex = -1;  // a fragment index lost on the way
};

void SendScreenInfo(IVideoShareDataSink& sink) {
    protocol::ScreenInfo info;
    info.bitsPerPixel = 24;
    info.width = 64;
    info.height = 48;
    CRtString bytes;
    ASSERT_TRUE(protocol::BuildScreenInfo(info, bytes));
    sink.OnShareInfo(protocol::kChannelScreenInfo, static_cast<std::uint32_t>(bytes.size()),
                     bytes.data());
}

void SendFrame(FragmentsTo& to, std::uint32_t number, bool key, const std::string& au) {
    protocol::CutFrame(number, key, reinterpret_cast<const unsigned char*>(au.data()),
                       static_cast<std::uint32_t>(au.size()), to);
}

TEST(ShareRtpAdaptor, EveryWholeFrameGoesOutAsThePacketizerCutsItWithItsCaptureTime) {
    std::mt19937 random(11);
    const std::string sps = Nal(0x67, 10, random), pps = Nal(0x68, 4, random);
    // A key frame of three fragments, a delta frame of one, a key frame
    // without parameter sets.
    const std::vector<std::string> units = {AnnexB({sps, pps, Nal(0x65, 9000, random)}),
                                            AnnexB({Nal(0x41, 700, random)}),
                                            AnnexB({Nal(0x65, 5000, random)})};
    ShareRtpOptions options;
    options.nSsrc = 0x5eed;
    options.nFirstSequence = 65535;
    options.nTimestampOffset = 77;
    options.nPayloadType = 100;
    options.nMaxPayload = 1000;
    ListClock clock;
    clock.times = {1000000, 1033333, 1066666};
    Collector sent;
    CShareRtpAdaptor adaptor(options, clock, sent);
    FragmentsTo to(adaptor);
    SendScreenInfo(adaptor);
    for (std::uint32_t i = 0; i < units.size(); ++i) SendFrame(to, i, i != 1, units[i]);

    // The same access units straight into a packetizer made alike.
    CH264Packetizer reference(0x5eed, 65535, 100, 1000);
    Collector expected;
    for (std::size_t i = 0; i < units.size(); ++i)
        reference.Packetize(reinterpret_cast<const unsigned char*>(units[i].data()),
                            units[i].size(), RtpTimestamp(clock.times[i], 77), expected);
    ASSERT_EQ(sent.packets.size(), expected.packets.size());
    for (std::size_t i = 0; i < sent.packets.size(); ++i)
        EXPECT_EQ(sent.packets[i].bytes, expected.packets[i].bytes) << "packet " << i;
    EXPECT_EQ(clock.calls, 3u);

    const ShareRtpState state = adaptor.State();
    EXPECT_EQ(state.nFrames, 3u);
    EXPECT_EQ(state.counters.nPackets, reference.Counters().nPackets);
    EXPECT_EQ(state.counters.nPayloadBytes, reference.Counters().nPayloadBytes);
    EXPECT_EQ(state.counters.nIdrAccessUnits, 2u);
    EXPECT_EQ(state.nLastTimestamp, RtpTimestamp(1066666, 77));
    EXPECT_EQ(state.nLastCaptureUs, 1066666u);
    EXPECT_EQ(state.nFramesBroken, 0u);
    EXPECT_EQ(state.sps, sps);
    EXPECT_EQ(state.pps, pps);
    EXPECT_EQ(adaptor.Ssrc(), 0x5eedu);
}

TEST(ShareRtpAdaptor, ABrokenFrameSendsNothingAndAScreenInfoRestartsTheNumbering) {
    std::mt19937 random(5);
    const std::string key = AnnexB({Nal(0x67, 10, random), Nal(0x68, 4, random),
                                    Nal(0x65, 9000, random)});
    const std::string delta = AnnexB({Nal(0x41, 300, random)});
    ListClock clock;
    Collector sent;
    CShareRtpAdaptor adaptor(ShareRtpOptions{}, clock, sent);
    FragmentsTo to(adaptor);

    to.skipIndex = 1;
    SendFrame(to, 0, true, key);  // the middle fragment lost
    to.skipIndex = -1;
    EXPECT_TRUE(sent.packets.empty());
    SendFrame(to, 1, false, delta);
    EXPECT_EQ(sent.packets.size(), 1u);

    // Not fragments: ignored.
    const char otherKind[] = {115, 0, 0, 0, 1, 2};
    adaptor.OnShareData(14, sizeof otherKind, otherKind);
    adaptor.OnShareData(14, 3, otherKind);
    adaptor.OnShareInfo(2, 20, "\x72\0\0\0short screen info");
    const char lying[] = {113, 0, 0, 0, 2, 0, 0, 0, 1, 0, 50, 0, 0, 0, 1};  // payload past the end
    adaptor.OnShareData(14, sizeof lying, lying);
    SendFrame(to, 2, false, delta);
    EXPECT_EQ(sent.packets.size(), 2u);

    // The engine restarts its numbering after a new screen description.
    SendScreenInfo(adaptor);
    SendFrame(to, 0, true, key);
    EXPECT_GT(sent.packets.size(), 3u);
    const ShareRtpState state = adaptor.State();
    EXPECT_EQ(state.nFrames, 3u);
    EXPECT_EQ(state.nFramesBroken, 1u);
    EXPECT_EQ(state.counters.nIdrAccessUnits, 1u);
}

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

TEST(Rtcp, ReadsFeedbackAboutOurStreamAndRefusesMalformedCompounds) {
    constexpr std::uint32_t kOurs = 0xabcdef01, kOther = 0x12345678;
    ReceptionReport block;
    block.nSsrc = kOurs;
    block.nFractionLost = 64;
    block.nCumulativeLost = -3;
    block.nHighestSequence = 70000;
    block.nJitter = 900;
    ReceptionReport foreign = block;
    foreign.nSsrc = kOther;
    SenderInfo sr;
    sr.nSsrc = 5;
    const std::string rr = BuildReceiverReport(9, block);
    const std::string pli = BuildPli(9, kOurs);
    const std::string fir = BuildFir(9, kOurs, 1);
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        std::uint32_t pli, fir, ignored;
        bool report;
    } cases[] = {
        {"receiver report", rr, true, 0, 0, 0, true},
        {"PLI", pli, true, 1, 0, 0, false},
        {"FIR", fir, true, 0, 1, 0, false},
        {"compound RR + PLI + FIR", rr + pli + fir, true, 1, 1, 0, true},
        {"sender report and SDES", BuildSenderReport(sr, "me@host"), true, 0, 0, 1, false},
        {"PLI about another stream", BuildPli(9, kOther), true, 0, 0, 1, false},
        {"report about another stream", BuildReceiverReport(9, foreign), true, 0, 0, 1, false},
        {"NACK", Bytes({0x81, 205, 0, 3, 0, 0, 0, 9, 0xab, 0xcd, 0xef, 0x01, 0, 1, 0, 0}), true,
         0, 0, 1, false},
        {"empty", "", false, 0, 0, 0, false},
        {"three bytes", Bytes({0x81, 206, 0}), false, 0, 0, 0, false},
        {"version 1", Bytes({0x41, 206, 0, 2, 0, 0, 0, 9, 0xab, 0xcd, 0xef, 0x01}), false, 0, 0, 0,
         false},
        {"length past the end", pli.substr(0, 11), false, 0, 0, 0, false},
        {"bytes over after the last packet", pli + "xy", false, 0, 0, 0, false},
        {"PLI one word short", Bytes({0x81, 206, 0, 1, 0, 0, 0, 9}), false, 0, 0, 0, false},
        {"FIR without entries", Bytes({0x84, 206, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}), false, 0, 0, 0,
         false},
        {"report count beyond the length", Bytes({0x83, 201, 0, 1, 0, 0, 0, 9}), false, 0, 0, 0,
         false},
        {"padding larger than the packet", Bytes({0xa1, 206, 0, 2, 0, 0, 0, 9, 0, 0, 0, 200}),
         false, 0, 0, 0, false},
        {"padding of zero", Bytes({0xa1, 206, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}), false, 0, 0, 0,
         false},
        {"good PLI then a truncated one", pli + pli.substr(0, 8), false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtcpFeedback f;
        f.nIgnored = 77;  // untouched on refusal
        const bool ok = ParseRtcp(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                  c.bytes.size(), kOurs, f);
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(f.nIgnored, 77u);
            continue;
        }
        EXPECT_EQ(f.nPli, c.pli);
        EXPECT_EQ(f.nFir, c.fir);
        EXPECT_EQ(f.nIgnored, c.ignored);
        EXPECT_EQ(f.bHaveReport, c.report);
        if (c.report) {
            EXPECT_EQ(f.report.nFractionLost, 64);
            EXPECT_EQ(f.report.nCumulativeLost, -3);
            EXPECT_EQ(f.report.nHighestSequence, 70000u);
            EXPECT_EQ(f.report.nJitter, 900u);
        }
    }
}

TEST(Rtcp, SenderReportLayout) {
    SenderInfo info;
    info.nSsrc = 0x01020304;
    info.ntp = NtpFromUnixUs(1500000);  // 1.5 s after 1970
    info.nRtpTimestamp = 90000;
    info.nPacketCount = 10;
    info.nOctetCount = 12000;
    const std::string sr = BuildSenderReport(info, "vantrel");
    ASSERT_EQ(sr.size() % 4, 0u);
    EXPECT_EQ(Bytes({0x80, 200, 0, 6}), sr.substr(0, 4));
    EXPECT_EQ(info.ntp.nSeconds, 2208988801u);
    EXPECT_EQ(info.ntp.nFraction, 0x80000000u);
    // SDES: header, SSRC, CNAME item of 7 bytes, end item, padding to 4.
    EXPECT_EQ(sr.substr(28, 4), Bytes({0x81, 202, 0, 4}));
    EXPECT_EQ(sr.substr(32), Bytes({1, 2, 3, 4, 1, 7, 'v', 'a', 'n', 't', 'r', 'e', 'l', 0, 0, 0}));
}

TEST(Sdp, DescribesTheStreamForReceivers) {
    SdpStream s;
    s.address = "127.0.0.1";
    s.nPort = 5004;
    s.sps = std::string("\x67\x42\xc0\x1f\xab", 5);
    s.pps = std::string("\x68\xce\x3c\x80", 4);
    const std::string sdp = BuildSdp(s);
    for (const char* line :
         {"v=0\r\n", "c=IN IP4 127.0.0.1\r\n", "m=video 5004 RTP/AVP 96\r\n",
          "a=rtpmap:96 H264/90000\r\n",
          "a=fmtp:96 packetization-mode=1;profile-level-id=42c01f;"
          "sprop-parameter-sets=Z0LAH6s=,aM48gA==\r\n",
          "a=rtcp-fb:96 nack pli\r\n", "a=rtcp-fb:96 ccm fir\r\n"})
        EXPECT_NE(sdp.find(line), std::string::npos) << line;
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
}

}  // namespace
}  // namespace vantrel::rtp
