/*
 * Runs the RTP code from both ends: access units are packetized and read back by a small receiver
 * written here, and RTCP, SDP and rate decisions are compared with values worked out by hand.
 * Collector stands in for the network and stores what a sender emits, ListClock supplies capture
 * times, and FragmentsTo carries cut frames to the adaptor and can lose one on the way. Random
 * payloads come from fixed seeds, so each run sees the same bytes. Many first sequence numbers lie
 * just below 65536 to take the 16-bit wrap into the ordinary cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protocol/video_messages.h"
#include "rtp/h264_packetizer.h"
#include "rtp/receiver_rate.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_history.h"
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
    // Reads four bytes in network order. The tests use offset 4 for the timestamp and 8 for the
    // SSRC.
    std::uint32_t Word(int at) const {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
        return v;
    }
    // Correct only for packets without CSRCs or an extension, where the payload starts right after
    // the fixed header.
    std::string Payload() const { return bytes.substr(kRtpHeaderSize); }
};

// Copies each packet as it arrives, because the sender may reuse its buffer: the history builds
// each RTX packet in the same string.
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
            // After the one-byte STAP-A header come pairs of a 16-bit length and a NAL unit. The
            // loop stops when no full length field is left, and the check after it then catches a
            // stray last byte.
            std::size_t at = 1;
            while (at + 2 <= pl.size()) {
                const std::size_t n =
                    static_cast<std::uint8_t>(pl[at]) << 8 | static_cast<std::uint8_t>(pl[at + 1]);
                EXPECT_LE(at + 2 + n, pl.size());
                nals.push_back(pl.substr(at + 2, n));
                at += 2 + n;
            }
            EXPECT_EQ(at, pl.size());
        } else if (type == kNalFuA) {
            const auto header = static_cast<std::uint8_t>(pl[1]);
            // The start bit opens a NAL unit whose header byte was split in two: the top three
            // bits come from the first payload byte, the type from the second. For 0x65 these are
            // 0x7c and 0x85, and 0x60 | 0x05 gives 0x65 back.
            if (header & 0x80) {
                EXPECT_TRUE(fu.empty());
                fu.assign(1, static_cast<char>((pl[0] & 0xe0) | (header & 0x1f)));
            }
            // Since the start fragment has just put the header byte in, an empty string here means
            // a middle or end fragment came without its start.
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

// The length includes the header byte. The generator is taken by reference, so NAL units made one
// after another differ and a swap of two would show up in a comparison.
std::string Nal(std::uint8_t header, std::size_t length, std::mt19937& random) {
    std::string n(1, static_cast<char>(header));
    // No zero bytes, so the payload holds no start-code pattern.
    for (std::size_t i = 1; i < length; ++i) n += static_cast<char>(1 + random() % 255);
    return n;
}

// The first NAL unit gets the four-byte start code and later ones the three-byte form, so the
// parser meets both. The lengths are passed explicitly because the literals begin with zero bytes,
// at which a plain C string would end.
std::string AnnexB(const std::vector<std::string>& nals) {
    std::string out;
    for (std::size_t i = 0; i < nals.size(); ++i)
        out += (i == 0 ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3)) + nals[i];
    return out;
}

TEST(H264Packetizer, EveryAccessUnitComesBackWholeWithinThePayloadSize) {
    // An FU-A packet spends two payload bytes on its own headers, and the NAL header byte is not
    // repeated in the data. With 1200 bytes that leaves 1198 for each packet, so a NAL unit of
    // 1199 + 1198 = 2397 bytes carries 2396 = 2 x 1198 and fills two packets with nothing over.
    struct Case {
        std::uint32_t maxPayload;
        std::vector<std::size_t> sliceSizes;
        bool idr;
    } cases[] = {
        {1200, {1}, false},             // smallest NAL unit
        {1200, {1200}, false},          // exactly the payload size: single packet
        {1200, {1201}, false},          // one past: FU-A of two
        {1200, {1199 + 1198}, false},   // FU-A ending exactly on a packet
        {1200, {300, 5000, 20}, true},  // several slices of an IDR
        {64, {100000}, true},           // the smallest payload size
        {9000, {250000}, false},        // the largest
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxPayload << " " << c.sliceSizes[0]);
        CH264Packetizer packetizer(0x11223344, 65530, 96, c.maxPayload);  // sequence wraps
        const std::string sps = Nal(0x67, 12, random), pps = Nal(0x68, 4, random);
        std::vector<std::string> slices;
        for (std::size_t size : c.sliceSizes)
            slices.push_back(Nal(c.idr ? 0x65 : 0x41, size, random));
        std::vector<std::string> au = slices;
        if (c.idr) {
            // Depacketize returns the parameter sets as NAL units of their own, so the expected
            // list needs them in front of the slices.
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
            // 0x80 is version 2 with no padding, extension or CSRCs, which is also what Payload()
            // relies on.
            EXPECT_EQ(static_cast<std::uint8_t>(p.bytes[0]), 0x80);
            EXPECT_EQ(static_cast<std::uint8_t>(p.bytes[1]) & 0x7f, 96);
            // The marker belongs on the last packet of the access unit and on no other, however
            // many slices there are.
            EXPECT_EQ(p.Marker(), i + 1 == sink.packets.size());
            // Starting at 65530, the seventh packet has number 0; the cast makes the expected
            // value wrap in the same way.
            EXPECT_EQ(p.Sequence(), static_cast<std::uint16_t>(65530 + i));
            EXPECT_EQ(p.Word(4), 123456u);
            EXPECT_EQ(p.Word(8), 0x11223344u);
        }
        if (c.idr) {
            // Both parameter sets fit one aggregate even at the payload size of 64: 1 + (2 + 12) +
            // (2 + 4) = 21 bytes.
            EXPECT_EQ(sink.packets[0].Payload()[0] & 0x1f, kNalStapA);
        }
        EXPECT_EQ(packetizer.Counters().nPackets, n);
    }
}

TEST(H264Packetizer, ParameterSetsGoAheadOfEveryIdrEvenWhenTheEncoderLeftThemOut) {
    std::mt19937 random(3);
    CH264Packetizer packetizer(1, 0);
    const std::string sps = Nal(0x67, 10, random), pps = Nal(0x68, 4, random);
    // An access unit delimiter, NAL type 9, which the packetizer is expected to drop.
    const std::string aud = std::string(1, '\x09') + '\xf0';
    const std::string first = AnnexB({aud, sps, pps, Nal(0x65, 50, random)});
    const std::string delta = AnnexB({Nal(0x41, 50, random)});
    const std::string laterIdr = AnnexB({Nal(0x65, 50, random)});
    Collector sink;
    for (const std::string* au : {&first, &delta, &laterIdr})
        packetizer.Packetize(reinterpret_cast<const unsigned char*>(au->data()), au->size(), 0,
                             sink);
    const std::vector<std::string> nals = Depacketize(sink.packets);
    // Three from the first access unit, one delta slice, and three from the later IDR, whose
    // parameter sets must come from what the packetizer remembered. That puts the repeated pair at
    // indexes 4 and 5.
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
    // Neither input yields an access unit: one has no start code, the other is null although its
    // length says 10. Both must return 0 and leave the sink alone.
    EXPECT_EQ(packetizer.Packetize(junk, sizeof junk, 0, none), 0u);
    EXPECT_EQ(packetizer.Packetize(nullptr, 10, 0, none), 0u);
    EXPECT_TRUE(none.packets.empty());
}

TEST(H264Packetizer, TimestampsAndProfile) {
    // The second argument is an offset added after converting microseconds to the 90 kHz clock.
    // The conversion rounds down: 33333 x 90 / 1000 = 2999.97 becomes 2999.
    EXPECT_EQ(RtpTimestamp(0, 5), 5u);
    EXPECT_EQ(RtpTimestamp(1000000, 0), 90000u);
    EXPECT_EQ(RtpTimestamp(33333, 0), 2999u);
    // Wraps modulo 2^32 instead of overflowing the 64-bit product.
    const std::uint64_t big = 0xffffffffffffull;
    EXPECT_EQ(RtpTimestamp(big, 0),
              static_cast<std::uint32_t>(big / 1000 * 90 + big % 1000 * 90 / 1000));
    // The three bytes after the SPS header are written as six lowercase hex digits. A NAL unit of
    // another type, or one too short to hold them, gives an empty string.
    EXPECT_EQ(ProfileLevelId(std::string("\x67\x42\xc0\x1f\x01", 5)), "42c01f");
    EXPECT_EQ(ProfileLevelId(std::string("\x68\x42\xc0\x1f", 4)), "");  // a PPS
    EXPECT_EQ(ProfileLevelId(std::string("\x67\x42", 2)), "");
}

// The capture times a test hands out, one per completed frame.
struct ListClock final : IRtpCaptureClock {
    // The count goes up before the lookup, so the first call reads index 0. Calls beyond the list
    // repeat its last time, and an empty list always gives 0, which suits tests that do not care
    // about time.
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
        // Byte 9 of a fragment is matched against the index to lose. The test for a non-negative
        // skipIndex comes first so that -1 means nothing is lost.
        if (skipIndex >= 0 && static_cast<int>(data[9]) == skipIndex) return;
        sink.OnShareData(channelType, length, data);
    }
    // Only a reference is held, so the adaptor has to outlive this object; the tests declare it
    // first.
    IVideoShareDataSink& sink;
    int skipIndex = -1;  // a fragment index lost on the way
};

// A failed ASSERT returns from this helper alone, not from the test that called it, so the test
// would carry on without a screen description.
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

// Two packetizers with equal settings must emit equal bytes for equal input. The adaptor gets the
// access units as fragments, the reference gets them whole, so a difference points to how the
// adaptor joins fragments, sets options or picks timestamps.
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
    // Only the first packet has number 65535; the second is already past the wrap.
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
    // Frames 0 and 2 are marked as key frames and frame 1 as a delta, in line with the NAL types
    // above.
    for (std::uint32_t i = 0; i < units.size(); ++i) SendFrame(to, i, i != 1, units[i]);

    // The same access units straight into a packetizer made alike.
    CH264Packetizer reference(0x5eed, 65535, 100, 1000);
    Collector expected;
    for (std::size_t i = 0; i < units.size(); ++i)
        reference.Packetize(reinterpret_cast<const unsigned char*>(units[i].data()),
                            units[i].size(), RtpTimestamp(clock.times[i], 77), expected);
    // Stops here on a count mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(sent.packets.size(), expected.packets.size());
    for (std::size_t i = 0; i < sent.packets.size(); ++i)
        EXPECT_EQ(sent.packets[i].bytes, expected.packets[i].bytes) << "packet " << i;
    // One reading for each completed frame. A reading for each fragment would have used more, as
    // the first frame alone is cut into three.
    EXPECT_EQ(clock.calls, 3u);

    const ShareRtpState state = adaptor.State();
    EXPECT_EQ(state.nFrames, 3u);
    EXPECT_EQ(state.counters.nPackets, reference.Counters().nPackets);
    EXPECT_EQ(state.counters.nPayloadBytes, reference.Counters().nPayloadBytes);
    EXPECT_EQ(state.counters.nIdrAccessUnits, 2u);
    EXPECT_EQ(state.nLastTimestamp, RtpTimestamp(1066666, 77));
    EXPECT_EQ(state.nLastCaptureUs, 1066666u);
    EXPECT_EQ(state.nFramesBroken, 0u);
    // The third frame brought no parameter sets, so the state still has to hold those of the
    // first.
    EXPECT_EQ(state.sps, sps);
    EXPECT_EQ(state.pps, pps);
    EXPECT_EQ(adaptor.Ssrc(), 0x5eedu);
}

TEST(ShareRtpAdaptor, ABrokenFrameSendsNothingAndAScreenInfoRestartsTheNumbering) {
    std::mt19937 random(5);
    const std::string key =
        AnnexB({Nal(0x67, 10, random), Nal(0x68, 4, random), Nal(0x65, 9000, random)});
    const std::string delta = AnnexB({Nal(0x41, 300, random)});
    ListClock clock;
    Collector sent;
    CShareRtpAdaptor adaptor(ShareRtpOptions{}, clock, sent);
    FragmentsTo to(adaptor);

    // Fragment 1 is held back for this frame only. The adaptor sees the first and last fragments
    // and must not send a frame with a hole in it.
    to.skipIndex = 1;
    SendFrame(to, 0, true, key);  // the middle fragment lost
    to.skipIndex = -1;
    EXPECT_TRUE(sent.packets.empty());
    SendFrame(to, 1, false, delta);
    // The delta frame fits one packet. It shows that the lost key frame does not block the frames
    // that follow.
    EXPECT_EQ(sent.packets.size(), 1u);

    // Not fragments: ignored.
    const char otherKind[] = {115, 0, 0, 0, 1, 2};
    adaptor.OnShareData(14, sizeof otherKind, otherKind);
    adaptor.OnShareData(14, 3, otherKind);
    adaptor.OnShareInfo(2, 20, "\x72\0\0\0short screen info");
    const char lying[] = {113, 0, 0, 0, 2, 0, 0, 0, 1, 0, 50, 0, 0, 0, 1};  // payload past the end
    adaptor.OnShareData(14, sizeof lying, lying);
    // Frame 2 follows frame 1 directly. It goes out only if the rejected messages above left the
    // adaptor's reassembly state as it was.
    SendFrame(to, 2, false, delta);
    EXPECT_EQ(sent.packets.size(), 2u);

    // The engine restarts its numbering after a new screen description.
    SendScreenInfo(adaptor);
    // The frame number goes back from 2 to 0 here, which is why the screen info is sent first.
    SendFrame(to, 0, true, key);
    EXPECT_GT(sent.packets.size(), 3u);
    const ShareRtpState state = adaptor.State();
    // The three are frame 1, frame 2 and the key frame after the restart. The only broken one is
    // the first key frame; it never reached the packetizer, so just one IDR is counted.
    EXPECT_EQ(state.nFrames, 3u);
    EXPECT_EQ(state.nFramesBroken, 1u);
    EXPECT_EQ(state.counters.nIdrAccessUnits, 1u);
}

// Takes int so that values above 127 can be listed without casts. Appending one char at a time
// keeps zero bytes, which a string literal would end at.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// Each row is a whole compound, which must be either read in full or refused in full. In the raw
// rows the first byte holds the version, the padding bit and a count or format (0x81 is version 2
// with 1, 0xa1 adds padding), and the length field is the number of 32-bit words minus one, so 3
// means 16 bytes.
TEST(Rtcp, ReadsFeedbackAboutOurStreamAndRefusesMalformedCompounds) {
    constexpr std::uint32_t kOurs = 0xabcdef01, kOther = 0x12345678;
    ReceptionReport block;
    block.nSsrc = kOurs;
    block.nFractionLost = 64;
    // A negative loss count shows that the 24-bit field is sign-extended when read. The highest
    // sequence below is 65536 + 4464, so it shows that the upper half, the wrap count, survives as
    // well.
    block.nCumulativeLost = -3;
    block.nHighestSequence = 70000;
    block.nJitter = 900;
    // Differs from our block in the SSRC alone, so nothing else can be the reason for ignoring it.
    ReceptionReport foreign = block;
    foreign.nSsrc = kOther;
    SenderInfo sr;
    sr.nSsrc = 5;
    const std::string rr = BuildReceiverReport(9, block);
    const std::string pli = BuildPli(9, kOurs);
    const std::string fir = BuildFir(9, kOurs, 1);
    // The three numbers are the PLI, FIR and ignored counts expected after a successful read, and
    // the last flag says whether a report about our stream was found. For refused rows they are
    // not looked at.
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
        // Read further by the NACK test below.
        {"NACK", Bytes({0x81, 205, 0, 3, 0, 0, 0, 9, 0xab, 0xcd, 0xef, 0x01, 0, 1, 0, 0}), true, 0,
         0, 0, false},
        {"NACK about another stream", BuildNack(9, kOther, {1, 2}), true, 0, 0, 1, false},
        {"transport-wide feedback",
         Bytes({0x8f, 205, 0, 3, 0, 0, 0, 9, 0xab, 0xcd, 0xef, 0x01, 0, 1, 0, 0}), true, 0, 0, 1,
         false},
        {"NACK without entries", Bytes({0x81, 205, 0, 2, 0, 0, 0, 9, 0xab, 0xcd, 0xef, 0x01}),
         false, 0, 0, 0, false},
        {"NACK whose padding cuts an entry",
         Bytes({0xa1, 205, 0, 3, 0, 0, 0, 9, 0xab, 0xcd, 0xef, 0x01, 0, 1, 0, 2}), false, 0, 0, 0,
         false},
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
        // The value serves both outcomes: a refusal must leave it, and a successful read must
        // replace it with the exact count instead of adding to it.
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

// A NACK names a PID and, by its bitmask, up to 16 numbers after it; what a
// receiver builds comes back as the numbers it asked for, across the wrap.
TEST(Rtcp, GenericNackNamesEachLostPacket) {
    // An entry is a PID and a 16-bit mask for the numbers after it. Lost packets 10, 11, 12 and 26
    // are 10 with bits 0, 1 and 15 set; 27 is 17 away and needs a second entry. The distance is
    // taken modulo 65536, so 65534 also covers 65535, 0 and 1.
    constexpr std::uint32_t kOurs = 0xabcdef01;
    const struct {
        const char* name;
        std::vector<std::uint16_t> lost;
        std::size_t entries;
    } cases[] = {
        {"one", {7}, 1},
        {"a run within one mask", {10, 11, 12, 26}, 1},
        {"a run one past the mask", {10, 27}, 2},
        {"across the wrap", {65534, 65535, 0, 1}, 1},
        {"out of order", {50, 40, 41}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nack = BuildNack(3, kOurs, c.lost);
        // The packet header and the two SSRCs take 12 bytes, and each entry takes four more.
        EXPECT_EQ(nack.size(), 12 + 4 * c.entries);
        RtcpFeedback f;
        ASSERT_TRUE(
            ParseRtcp(reinterpret_cast<const unsigned char*>(nack.data()), nack.size(), kOurs, f));
        EXPECT_EQ(f.nNack, 1u);
        EXPECT_TRUE(f.NamesUs());
        // Both lists are sorted as copies, since the order of the numbers is not under test.
        // Duplicates would still show up as a difference in length.
        std::vector<std::uint16_t> got = f.nacked, want = c.lost;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(BuildNack(3, kOurs, {}), "");
    // A compound that names more than the bound hands on the first ones and
    // counts the rest.
    std::string flood;
    // Each NACK has a full mask and so names 17 packets, 680 in all. Neighbouring ones overlap, so
    // the total checked below holds only if repeated numbers are counted each time.
    for (int e = 0; e < 40; ++e)
        flood += Bytes({0x81, 205, 0, 3, 0, 0, 0, 9, 0xab, 0xcd, 0xef, 0x01, 0, e, 0xff, 0xff});
    RtcpFeedback f;
    ASSERT_TRUE(
        ParseRtcp(reinterpret_cast<const unsigned char*>(flood.data()), flood.size(), kOurs, f));
    EXPECT_EQ(f.nNack, 40u);
    EXPECT_EQ(f.nacked.size(), kMaxNackedPerCompound);
    EXPECT_EQ(f.nacked.size() + f.nNackedDropped, 40u * 17);
}

// Packets of a packetizer, kept by the history as they are sent.
struct SentStream {
    explicit SentStream(const RtxOptions& rtx = {}, const RtpHistoryLimits& limits = {})
        : history(rtx, limits) {}
    // Sends `count` single-NAL packets at `nowUs`.
    void Send(int count, std::uint64_t nowUs) {
        for (int i = 0; i < count; ++i) {
            const std::string au = std::string("\0\0\0\1\x41", 5) + std::string(100, 'a' + i % 26);
            // Remembers where this access unit's packets begin in the collector, so that earlier
            // ones are not added again, which would reset their resend counts and send times.
            const std::size_t before = sent.packets.size();
            packetizer.Packetize(reinterpret_cast<const unsigned char*>(au.data()), au.size(),
                                 static_cast<std::uint32_t>(i * 9000), sent);
            for (std::size_t p = before; p < sent.packets.size(); ++p)
                history.Add(reinterpret_cast<const unsigned char*>(sent.packets[p].bytes.data()),
                            static_cast<std::uint32_t>(sent.packets[p].bytes.size()), nowUs);
        }
    }
    // Numbering starts at 65530, so packet k of the sent list has sequence number (65530 + k)
    // modulo 65536. The tests use this to find the original of a resent packet.
    CH264Packetizer packetizer{0x1111, 65530};
    CRtpPacketHistory history;
    Collector sent, resent;
};

using Answer = CRtpPacketHistory::Answer;

TEST(RtpHistory, ResendsKeptPacketsAsTheyWereAndRefusesTheRest) {
    RtpHistoryLimits limits;
    // Numbers 10 to 13 land in the slots of 65530 to 65533 and replace them. The slot for 65531
    // then holds 11 and the one for 200 holds 8, so both requests find a packet that is not the
    // one asked for.
    limits.nPackets = 16;
    SentStream s({}, limits);
    s.Send(20, 1000);  // sequence numbers 65530 .. 13: the first 4 are gone
    EXPECT_EQ(s.history.Resend(65531, 2000, s.resent), Answer::kUnknown);
    EXPECT_EQ(s.history.Resend(200, 2000, s.resent), Answer::kUnknown);  // never sent
    ASSERT_EQ(s.history.Resend(65535, 2000, s.resent), Answer::kResent);
    ASSERT_EQ(s.history.Resend(3, 2000, s.resent), Answer::kResent);
    ASSERT_EQ(s.resent.packets.size(), 2u);
    // 65535 is index 5 and 3 is index 9, counted from 65530 across the wrap. The bytes must be
    // identical because RTX is off.
    EXPECT_EQ(s.resent.packets[0].bytes, s.sent.packets[5].bytes);
    EXPECT_EQ(s.resent.packets[1].bytes, s.sent.packets[9].bytes);
    // Older than a second: refused.
    EXPECT_EQ(s.history.Resend(4, 1000 + 1000001, s.resent), Answer::kTooOld);
    EXPECT_EQ(s.resent.packets.size(), 2u);
    const RtpHistoryCounters& c = s.history.Counters();
    EXPECT_EQ(c.nResent, 2u);
    EXPECT_EQ(c.nUnknown, 2u);
    EXPECT_EQ(c.nTooOld, 1u);
}

// RFC 4588: the RTX packet carries the original header's timestamp and
// marker with its own SSRC, payload type and sequence numbers, and the
// original sequence number in front of the original payload.
TEST(RtpHistory, RtxWrapsTheOriginalPacket) {
    RtxOptions rtx;
    rtx.bEnabled = true;
    rtx.nSsrc = 0x2222;
    rtx.nPayloadType = 97;
    // Puts the wrap of the RTX numbering between the two resends: 65535, then 0. It runs
    // independently of the media sequence numbers.
    rtx.nFirstSequence = 65535;
    SentStream s(rtx);
    s.Send(8, 0);
    ASSERT_EQ(s.history.Resend(65533, 10, s.resent), Answer::kResent);
    ASSERT_EQ(s.history.Resend(1, 10, s.resent), Answer::kResent);
    ASSERT_EQ(s.resent.packets.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // 65533 is the fourth packet sent and 1 the eighth, which gives indexes 3 and 7.
        const Packet& original = s.sent.packets[i == 0 ? 3 : 7];
        const Packet& r = s.resent.packets[i];
        EXPECT_EQ(static_cast<std::uint8_t>(r.bytes[1]),
                  (static_cast<std::uint8_t>(original.bytes[1]) & 0x80) | 97);
        EXPECT_EQ(r.Sequence(), static_cast<std::uint16_t>(65535 + i));
        EXPECT_EQ(r.Word(4), original.Word(4));
        EXPECT_EQ(r.Word(8), 0x2222u);
        // Bytes 2 and 3 of the original header are its sequence number, copied in network order,
        // so the RTX payload is two bytes longer than the original.
        EXPECT_EQ(r.Payload(), original.bytes.substr(2, 2) + original.Payload());
    }
}

// A receiver that asks again and again gets each packet a few times, not
// twice at once, and all of them no faster than the overall bound.
TEST(RtpHistory, RepeatedAndFloodingRequestsAreBounded) {
    RtpHistoryLimits limits;
    limits.nResendsPerSecond = 100;
    SentStream s({}, limits);
    // 400 packets fit the default ring of 512, so none of the refusals below can come from a
    // replaced slot.
    s.Send(400, 0);
    const std::uint16_t first = 65530;
    // Each resend takes one token, and the pauses of about 20 ms give back up to two at 100 per
    // second. The bucket is therefore full again at 60000, where the flood starts.
    EXPECT_EQ(s.history.Resend(first, 100, s.resent), Answer::kResent);
    EXPECT_EQ(s.history.Resend(first, 5000, s.resent), Answer::kLimited);  // within 10 ms
    EXPECT_EQ(s.history.Resend(first, 20000, s.resent), Answer::kResent);
    EXPECT_EQ(s.history.Resend(first, 40000, s.resent), Answer::kResent);
    EXPECT_EQ(s.history.Resend(first, 60000, s.resent), Answer::kLimited);  // three times at most
    // A flood at one instant: the bucket's 100 (refilled since the three above).
    int resent = 0;
    for (int i = 1; i < 400; ++i)
        if (s.history.Resend(static_cast<std::uint16_t>(first + i), 60000, s.resent) ==
            Answer::kResent)
            ++resent;
    // Each of the 399 packets is asked for once, so the per-packet bounds cannot refuse any; the
    // first 100 empty the bucket and the rest are limited.
    EXPECT_EQ(resent, 100);
    // Half a second later, half the bucket again.
    for (int i = 1; i < 400; ++i)
        if (s.history.Resend(static_cast<std::uint16_t>(first + i), 560000, s.resent) ==
            Answer::kResent)
            ++resent;
    // 500 ms at 100 per second gives 50 tokens. They go to the packets asked for first, which get
    // a second copy: well past the 10 ms gap and below three resends.
    EXPECT_EQ(resent, 100 + 50);
    EXPECT_EQ(s.resent.packets.size(), 3u + 150u);
}

// The result goes out through ok so that the feedback can be the return value; callers check ok
// before they trust the fields.
RtcpFeedback Parse(const std::string& bytes, std::uint32_t ours, bool& ok) {
    RtcpFeedback f;
    ok = ParseRtcp(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ours, f);
    return f;
}

// A REMB as the draft lays it out: "REMB", the stream count, a 6-bit
// exponent and an 18-bit mantissa; read when it names our stream, the lowest
// of several kept; values past 64 bits saturate; a count that does not match
// the length refuses the compound, and other application feedback is ignored.
TEST(Rtcp, ReadsRembAboutOurStreamAndRefusesMalformedOnes) {
    const std::string remb = BuildRemb(9, 500000, {3, 0x5eed});
    // Twelve bytes of header and SSRCs, four of identifier, four of count and bitrate, and two
    // SSRCs of four make 28, or seven words, hence the length 6. In the bitrate word 0x07 holds
    // exponent 1 and the top mantissa bits 3, and 3 x 65536 + 0xd090 = 250000.
    ASSERT_EQ(remb.size(), 28u);
    EXPECT_EQ(remb.substr(0, 4), Bytes({0x8f, 206, 0, 6}));
    EXPECT_EQ(remb.substr(12, 4), "REMB");
    // 500000 = 250000 x 2^1 (a mantissa below 2^18).
    EXPECT_EQ(remb.substr(16, 4), Bytes({2, 0x07, 0xd0, 0x90}));
    bool ok = false;
    RtcpFeedback f = Parse(remb, 0x5eed, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(f.nRemb, 1u);
    EXPECT_EQ(f.nRembBps, 500000u);
    EXPECT_TRUE(f.NamesUs());
    // The same bytes read for a stream that the list does not name: valid, but only counted as
    // ignored.
    f = Parse(remb, 4, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(f.nRemb, 0u);
    EXPECT_EQ(f.nIgnored, 1u);
    f = Parse(BuildRemb(9, 800000, {0x5eed}) + BuildRemb(9, 300000, {0x5eed}), 0x5eed, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(f.nRemb, 2u);
    EXPECT_EQ(f.nRembBps, 300000u);

    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::uint64_t bps;
    };
    std::string huge = BuildRemb(9, 1, {0x5eed});
    huge[16] = 0;
    // The upper six bits are the exponent and the lower two begin the mantissa, so 0xff fills
    // both. The bitrate would need 18 + 63 bits and must come out as the largest 64-bit value.
    huge[17] = static_cast<char>(0xff);  // exponent 63, mantissa 0x3ffff
    huge[18] = static_cast<char>(0xff);
    huge[19] = static_cast<char>(0xff);
    huge[16] = 1;
    // The count byte is changed while the length stays right, so the packet as such is well formed
    // and only the comparison of the two can refuse it.
    std::string countTooHigh = BuildRemb(9, 1000, {0x5eed});
    countTooHigh[16] = 2;
    std::string countTooLow = BuildRemb(9, 1000, {0x5eed, 7});
    countTooLow[16] = 1;
    std::string notRemb = BuildRemb(9, 1000, {0x5eed});
    notRemb[12] = 'X';
    // Without SSRCs a REMB is 20 bytes; the cut leaves 16. The length is then set to 3 to agree
    // with that, so the refusal has to come from reading the REMB and not from the header check.
    const std::string cut = BuildRemb(9, 1000, {}).substr(0, 16);
    std::string shortRemb = cut;
    shortRemb[3] = 3;  // 16 bytes: "REMB" and no bitrate word
    // The largest exact value has its 18 mantissa bits shifted by 46 and so uses all 64 bits
    // without saturating.
    const std::vector<Case> cases = {
        {"zero", BuildRemb(9, 0, {0x5eed}), true, 0},
        {"exponent past 64 bits", huge, true, ~std::uint64_t{0}},
        {"largest exact", BuildRemb(9, std::uint64_t{0x3ffff} << 46, {0x5eed}), true,
         std::uint64_t{0x3ffff} << 46},
        {"count beyond the length", countTooHigh, false, 0},
        {"count short of the length", countTooLow, false, 0},
        {"no bitrate word", shortRemb, false, 0},
        {"other application feedback", notRemb, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtcpFeedback g;
        g.nIgnored = 77;
        const bool read = ParseRtcp(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                    c.bytes.size(), 0x5eed, g);
        EXPECT_EQ(read, c.ok);
        if (!c.ok) {
            EXPECT_EQ(g.nIgnored, 77u) << "left untouched";
            continue;
        }
        EXPECT_EQ(g.nRembBps, c.bps);
    }
}

RtcpFeedback Remb(std::uint64_t bps) {
    RtcpFeedback f;
    f.nRemb = 1;
    f.nRembBps = bps;
    return f;
}
// The fraction is in units of 1/256, as in the report itself: 64 is 25 % and 128 is 50 %.
RtcpFeedback Report(std::uint8_t fractionLost) {
    RtcpFeedback f;
    f.bHaveReport = true;
    f.report.nSsrc = 0x5eed;
    f.report.nFractionLost = fractionLost;
    return f;
}

// REMB sets the ceiling within its bounds (a hostile 0 or 2^64 is clamped
// and counted); report loss cuts from the rate sent, at most twice a second,
// and its absence raises the ceiling again until it goes away; the lower of
// the two counts.
TEST(ReceiverRate, FollowsRembAndReportLossDownAndBackUp) {
    // Until feedback arrives the ceiling is 0, which stands for no ceiling. The first REMBs come a
    // microsecond apart and each takes effect at once, unlike the loss cuts further down.
    CReceiverRate rate;
    EXPECT_EQ(rate.CeilingBps(), 0u);
    rate.OnFeedback(Remb(400000), 0, 1000000);
    EXPECT_EQ(rate.CeilingBps(), 400000u);
    rate.OnFeedback(Remb(0), 1, 1000000);
    EXPECT_EQ(rate.CeilingBps(), CReceiverRate::kMinCeilingBps);
    rate.OnFeedback(Remb(~std::uint64_t{0}), 2, 1000000);
    EXPECT_EQ(rate.CeilingBps(), CReceiverRate::kMaxCeilingBps);
    EXPECT_EQ(rate.Counters().nRemb, 3u);
    EXPECT_EQ(rate.Counters().nRembClamped, 2u);
    // Leaves the REMB above the rates used below, so that the loss ceiling is the lower of the
    // two.
    rate.OnFeedback(Remb(2000000), 3, 1000000);

    // 25 % loss while 1 Mbit/s goes out: cut by an eighth, to 875 kbit/s.
    std::uint64_t t = 1000000;
    // The cut is half the loss fraction: 1000000 x (1 - 0.25 / 2) = 875000.
    rate.OnFeedback(Report(64), t, 1000000);
    EXPECT_EQ(rate.LossBps(), 875000u);
    rate.OnFeedback(Report(64), t + 100000, 1000000);
    EXPECT_EQ(rate.LossBps(), 875000u) << "at most one step each half second";
    std::uint32_t last = rate.LossBps();
    for (int i = 1; i <= 8; ++i) {
        // Reports exactly one step apart all count. The rate sent is given as 0 here, yet the
        // ceiling has to keep falling from where it stands.
        rate.OnFeedback(Report(128), t + i * CReceiverRate::kStepUs, 0);
        EXPECT_LT(rate.LossBps(), last);
        last = rate.LossBps();
    }
    EXPECT_EQ(rate.CeilingBps(), last) << "lower than the REMB";
    rate.OnFeedback(Report(10), t + 20 * CReceiverRate::kStepUs, 0);  // 4 %: held
    EXPECT_EQ(rate.LossBps(), last);
    int raises = 0;
    // Starts one step after the held report. The limit of 200 only ends the loop if the ceiling
    // never goes away, and the check after it then fails.
    for (int i = 21; rate.LossBps() != 0 && i < 200; ++i) {
        rate.OnFeedback(Report(0), t + i * CReceiverRate::kStepUs, 0);
        if (rate.LossBps() != 0) {
            // Skipped on the last round, where the value drops to 0 because the loss ceiling is
            // lifted.
            EXPECT_GT(rate.LossBps(), last);
        }
        last = rate.LossBps();
        ++raises;
    }
    EXPECT_EQ(rate.LossBps(), 0u) << "gone once twice the rate it was cut from";
    EXPECT_GT(raises, 5);
    EXPECT_EQ(rate.CeilingBps(), 2000000u) << "the REMB again";
    // One cut at first and eight in the loop. The report that came too early and the one that was
    // held are not counted.
    EXPECT_EQ(rate.Counters().nLossCuts, 9u);

    CReceiverRate quiet;
    quiet.OnFeedback(Report(200), 0, 0);
    EXPECT_EQ(quiet.CeilingBps(), 0u) << "nothing sent yet: nothing to cut from";
}

// The adaptor measures what it sent over the last second of capture times
// and follows the feedback handed to it.
TEST(ShareRtpAdaptor, FollowsTheReceiversFeedbackAgainstTheRateItSent) {
    std::mt19937 random(5);
    ShareRtpOptions options;
    options.nSsrc = 0x5eed;
    ListClock clock;
    // Ten capture times from 1.0 s to 1.9 s, so the whole stream lies within one second of its
    // last frame.
    for (int i = 0; i < 10; ++i) clock.times.push_back(1000000 + i * 100000);
    Collector sent;
    CShareRtpAdaptor adaptor(options, clock, sent);
    FragmentsTo to(adaptor);
    SendScreenInfo(adaptor);
    for (std::uint32_t i = 0; i < 10; ++i)
        SendFrame(to, i, i == 0, AnnexB({Nal(i == 0 ? 0x65 : 0x41, 12500, random)}));
    // 10 frames of 12504 bytes within the second: about 1 Mbit/s.
    EXPECT_EQ(adaptor.State().nSentBps, 10u * 12504 * 8);
    EXPECT_EQ(adaptor.ReceiverCeilingBps(), 0u);
    adaptor.OnFeedback(Report(128), 1950000);
    // 50 % loss cuts by a quarter, from 1000320 to 750240 bit/s.
    EXPECT_EQ(adaptor.ReceiverCeilingBps(), 10u * 12504 * 8 * 3 / 4);
    bool ok = false;
    adaptor.OnFeedback(Parse(BuildRemb(1, 200000, {0x5eed}), 0x5eed, ok), 2000000);
    // The REMB is below the loss ceiling and takes over, only 50 ms after the cut: the half-second
    // step does not hold it back.
    EXPECT_EQ(adaptor.ReceiverCeilingBps(), 200000u);
    const ShareRtpState state = adaptor.State();
    EXPECT_EQ(state.nReceiverCeilingBps, 200000u);
    EXPECT_EQ(state.rate.nRemb, 1u);
    EXPECT_EQ(state.rate.nLossCuts, 1u);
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
    // Length 6 means seven words, 28 bytes, which is where the SDES packet begins.
    EXPECT_EQ(Bytes({0x80, 200, 0, 6}), sr.substr(0, 4));
    // NTP counts from 1900, 2208988800 seconds before 1970, and one second is added. The fraction
    // is in units of 2^-32, so half a second is 0x80000000.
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
    // Bytes 1 to 3 become the profile-level-id 42c01f, and the whole NAL unit, header byte
    // included, is what appears in Base64 before the comma.
    s.sps = std::string("\x67\x42\xc0\x1f\xab", 5);
    s.pps = std::string("\x68\xce\x3c\x80", 4);
    const std::string sdp = BuildSdp(s);
    for (const char* line : {"v=0\r\n", "c=IN IP4 127.0.0.1\r\n", "m=video 5004 RTP/AVP 96\r\n",
                             "a=rtpmap:96 H264/90000\r\n",
                             "a=fmtp:96 packetization-mode=1;profile-level-id=42c01f;"
                             "sprop-parameter-sets=Z0LAH6s=,aM48gA==\r\n",
                             "a=rtcp-fb:96 nack\r\n", "a=rtcp-fb:96 nack pli\r\n",
                             "a=rtcp-fb:96 ccm fir\r\n", "a=rtcp-fb:96 goog-remb\r\n"})
        EXPECT_NE(sdp.find(line), std::string::npos) << line;
    // The colon matters: the a=rtcp-fb lines expected above also begin with a=rtcp.
    EXPECT_EQ(sdp.find("a=rtcp:"), std::string::npos);
    EXPECT_EQ(sdp.find("rtx"), std::string::npos);
    // Written before the first key frame: no parameter sets, the RTCP port
    // the sender reads, and RTX offered.
    s.sps.clear();
    // With both sets empty, the format line must end after the packetization mode, leaving out the
    // profile as well as the parameter sets.
    s.pps.clear();
    s.rtcpAddress = "127.0.0.1";
    s.nRtcpPort = 40001;
    s.nRtxPayloadType = 97;
    const std::string early = BuildSdp(s);
    // The RTX payload type has to show up in three places: the media line, its own mapping, and
    // the apt parameter that ties it to 96.
    for (const char* line : {"m=video 5004 RTP/AVP 96 97\r\n", "a=rtcp:40001 IN IP4 127.0.0.1\r\n",
                             "a=fmtp:96 packetization-mode=1\r\n", "a=rtpmap:97 rtx/90000\r\n",
                             "a=fmtp:97 apt=96\r\n"})
        EXPECT_NE(early.find(line), std::string::npos) << line << early;
    EXPECT_EQ(early.find("sprop"), std::string::npos);
    // Lengths 0 to 3 cover each padding case: one byte left over gives two equals signs, two give
    // one, and a full group of three gives none.
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
}

}  // namespace
}  // namespace vantrel::rtp
