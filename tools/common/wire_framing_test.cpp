/*
 * Builds byte streams with the Make functions or from bare headers, feeds them to a FrameReader in
 * chunks, and compares the frames or the error that come out with what went in. ReadAll is the
 * common path: it feeds, drains and copies, so a test works on plain Frame values. A reader keeps
 * its parse position and its failure, so a fresh one is made for each stream. Recovery messages
 * and loss reports are parsed in a second step from the frames' contents, because the reader hands
 * them out as plain bytes.
 */
#include "tools/common/wire_framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/common/byte_order.h"

namespace vantrel::tools {
namespace {

// Owns its bytes, unlike the view from Next, so frames can be compared after the reader has moved
// on.
struct Frame {
    int channel;
    std::string message;
};

// Feeds `bytes` in chunks of `chunk` and collects frames until an error.
FrameReader::Result ReadAll(FrameReader& reader, const std::string& bytes, std::size_t chunk,
                            std::vector<Frame>& frames) {
    // The answer for an empty stream, which never enters the loop; the mutation test can cut a
    // stream down to nothing.
    FrameReader::Result last = FrameReader::Result::kNeedMore;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // The last chunk may be shorter: 10 bytes in chunks of 4 arrive as 4, 4 and 2. A chunk of
        // 0 would never advance `at`, so callers pass at least 1.
        reader.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        int channel = 0;
        std::string_view message;
        // Drained after every Feed, since one chunk can complete several frames and the reader's
        // buffer bound counts on it. The message is copied before the next call to Next ends the
        // view's life.
        while ((last = reader.Next(channel, message)) == FrameReader::Result::kFrame)
            frames.push_back({channel, std::string(message)});
        if (last == FrameReader::Result::kError) return last;
    }
    return last;
}

TEST(WireFraming, FramesSurviveAnySplitOfTheStream) {
    // The stream is 8 + 34 + 4118 + 9 = 4169 bytes, so a chunk of 4096 cuts inside the second
    // message, 100000 brings everything in one Feed, and 1, 3 and 7 also cut the hello and the
    // headers.
    const std::string stream = MakeHello(kRoleSender) + MakeFrame(2, std::string(26, 'i')) +
                               MakeFrame(13, std::string(4110, '\0')) + MakeFrame(14, "x");
    for (std::size_t chunk : {1u, 3u, 7u, 8u, 4096u, 100000u}) {
        FrameReader reader(Peer::kSender);
        std::vector<Frame> frames;
        // kNeedMore is the good end here: the stream stops on a frame boundary and the reader
        // waits for another header.
        EXPECT_EQ(ReadAll(reader, stream, chunk, frames), FrameReader::Result::kNeedMore);
        ASSERT_EQ(frames.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(frames[0].channel, 2);
        EXPECT_EQ(frames[0].message, std::string(26, 'i'));
        EXPECT_EQ(frames[1].channel, 13);
        EXPECT_EQ(frames[1].message.size(), 4110u);
        EXPECT_EQ(frames[2].message, "x");
    }
}

// A frame header with no message behind it. It can announce a length that MakeFrame would need
// real bytes for, and shows that the reader refuses on the header alone.
std::string Header(std::uint32_t channel, std::uint32_t length) {
    std::string out;
    AppendLe32(out, channel);
    AppendLe32(out, length);
    return out;
}

TEST(WireFraming, HostileStreamsEndTheConnectionAtTheRightOffset) {
    const std::string hello = MakeHello(kRoleSender);
    std::string badVersion = hello;
    // Byte 4 is the low byte of the little-endian version, so this hello announces version 9.
    badVersion[4] = 9;
    struct Case {
        const char* name;
        Peer peer;
        std::string bytes;
        // Where the refused hello or frame begins, not the byte at which the fault showed: an
        // oversized length is complete only at offset 16 but is reported at 8.
        std::uint64_t offset;
    };
    // Offsets past 8 count the good frames before the bad one: 8 hello + 8 header + 2 for "ok"
    // gives 18, and a one-byte token gives 17. "VX" is only two bytes long, so it fails only if
    // the magic is compared as it arrives, without waiting for all 8 bytes.
    const std::vector<Case> cases = {
        {"http request", Peer::kSender, "GET / HTTP/1.1\r\n\r\n", 0},
        {"early wrong magic", Peer::kSender, "VX", 0},
        {"wrong version", Peer::kSender, badVersion, 0},
        {"viewer hello to a viewer", Peer::kSender, MakeHello(kRoleViewer), 0},
        {"oversized", Peer::kSender, hello + Header(13, kMaxMessage + 1), 8},
        {"huge length", Peer::kSender, hello + Header(14, 0xFFFFFFFFu), 8},
        {"unknown channel", Peer::kSender, hello + Header(7, 10) + "0123456789", 8},
        {"empty message", Peer::kSender, hello + MakeFrame(14, "ok") + Header(14, 0), 18},
        {"oversized note", Peer::kSender,
         hello + MakeFrame(kChannelSenderNote, std::string(kMaxNote + 1, 'n')), 8},
        {"empty note", Peer::kSender, hello + Header(kChannelSenderNote, 0), 8},
        {"viewer sends a note", Peer::kViewer,
         MakeHello(kRoleViewer) + MakeFrame(kChannelSenderNote, "x"), 8},
        {"viewer sends data", Peer::kViewer, MakeHello(kRoleViewer) + MakeFrame(14, "x"), 8},
        {"viewer request with body", Peer::kViewer,
         MakeHello(kRoleViewer) + MakeFrame(kChannelKeyFrameRequest, "x"), 8},
        {"token on a plain share", Peer::kViewer,
         MakeHello(kRoleViewer) + MakeFrame(kChannelAccessToken, "0123456789abcdef"), 8},
        {"request before the token", Peer::kViewerWithToken,
         MakeHello(kRoleViewer) + MakeFrame(kChannelKeyFrameRequest, {}), 8},
        {"empty token", Peer::kViewerWithToken,
         MakeHello(kRoleViewer) + Header(kChannelAccessToken, 0), 8},
        {"oversized token", Peer::kViewerWithToken,
         MakeHello(kRoleViewer) + Header(kChannelAccessToken, kMaxAccessToken + 1), 8},
        {"a second token", Peer::kViewerWithToken,
         MakeHello(kRoleViewer) + MakeFrame(kChannelAccessToken, "t") +
             MakeFrame(kChannelAccessToken, "t"),
         17},
        {"empty refusal", Peer::kSender, hello + Header(kChannelRefusal, 0), 8},
        {"short recovery feedback", Peer::kViewer,
         MakeHello(kRoleViewer) + MakeFrame(kChannelRecovery, "12345678"), 8},
        {"long recovery feedback", Peer::kViewer,
         MakeHello(kRoleViewer) + MakeFrame(kChannelRecovery, "1234567890"), 8},
        {"sender sends recovery feedback", Peer::kSender,
         hello + MakeFrame(kChannelRecovery, MakeRecoveryMessage({})), 8},
        {"recovery before the token", Peer::kViewerWithToken,
         MakeHello(kRoleViewer) + MakeFrame(kChannelRecovery, MakeRecoveryMessage({})), 8},
    };
    for (const auto& c : cases) {
        FrameReader reader(c.peer);
        std::vector<Frame> frames;
        // One byte at a time, so the reader has to find each fault with as little of the stream as
        // possible.
        EXPECT_EQ(ReadAll(reader, c.bytes, 1, frames), FrameReader::Result::kError) << c.name;
        EXPECT_EQ(reader.ErrorOffset(), c.offset) << c.name;
        EXPECT_FALSE(reader.Error().empty()) << c.name;
        // Once broken, a reader stays broken.
        reader.Feed(hello.data(), hello.size());
        int channel;
        std::string_view message;
        EXPECT_EQ(reader.Next(channel, message), FrameReader::Result::kError) << c.name;
    }
}

TEST(WireFraming, ViewerKeyFrameRequestIsAccepted) {
    FrameReader reader(Peer::kViewer);
    std::vector<Frame> frames;
    // A request is a header only, so the frame must come out as soon as its 8 header bytes are
    // there. Chunks of 3 also put the end of the hello and the start of the header into one Feed.
    ReadAll(reader, MakeHello(kRoleViewer) + MakeFrame(kChannelKeyFrameRequest, {}), 3, frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].channel, kChannelKeyFrameRequest);
    EXPECT_TRUE(frames[0].message.empty());
}

TEST(WireFraming, RecoveryFeedbackTravelsFromTheViewerAndOnlyKnownKindsParse) {
    const RecoveryMessage request{kRecoveryRequest, 7, 32767};
    const RecoveryMessage confirm{kRecoveryConfirm, 65535, 0};
    FrameReader reader(Peer::kViewer);
    std::vector<Frame> frames;
    ReadAll(reader,
            MakeHello(kRoleViewer) + MakeFrame(kChannelRecovery, MakeRecoveryMessage(request)) +
                MakeFrame(kChannelKeyFrameRequest, {}) +
                MakeFrame(kChannelRecovery, MakeRecoveryMessage(confirm)),
            2, frames);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].channel, kChannelRecovery);
    // Kind 1, then 7 and 32767 (0x7fff) as little-endian 32-bit values. The length 9 is given
    // because the literal contains zero bytes, at which a plain conversion would stop.
    EXPECT_EQ(frames[0].message, std::string("\x01\x07\0\0\0\xff\x7f\0\0", 9));
    EXPECT_EQ(frames[1].channel, kChannelKeyFrameRequest);
    for (const auto& [frame, want] :
         {std::pair{frames[0], request}, std::pair{frames[2], confirm}}) {
        RecoveryMessage got;
        ASSERT_TRUE(ParseRecoveryMessage(frame.message, got));
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.keyId, want.keyId);
        EXPECT_EQ(got.number, want.number);
    }
    RecoveryMessage untouched;
    // In order: kind 0, the loss report's kind 3, one byte too few and one too many.
    for (const std::string& bad :
         {std::string(9, '\0'), std::string("\x03", 1) + std::string(8, '\0'),
          MakeRecoveryMessage(request).substr(0, 8), MakeRecoveryMessage(request) + "x"})
        EXPECT_FALSE(ParseRecoveryMessage(bad, untouched));
}

// A loss report is the third kind on the recovery channel: its bytes as the
// framing's comment gives them; it is no request or confirmation, and a
// report of more missing than expected does not parse.
TEST(WireFraming, ALossReportHasItsOwnKindAndParsesOnlyWhole) {
    // The values have different bytes, so a swapped order would show: 300 is 0x012c and goes out
    // as 2c 01. The report is 1 + 4 + 2 + 2 = 9 bytes, as long as a request, so only the kind
    // tells them apart.
    const LossReport report{0x01020304, 300, 45};
    const std::string m = MakeLossReport(report);
    EXPECT_EQ(m, std::string("\x03\x04\x03\x02\x01\x2c\x01\x2d\x00", 9));
    FrameReader reader(Peer::kViewer);
    std::vector<Frame> frames;
    // The reader passes the frame on by channel and length; the kind is left to the Parse
    // functions.
    ReadAll(reader, MakeHello(kRoleViewer) + MakeFrame(kChannelRecovery, m), 2, frames);
    ASSERT_EQ(frames.size(), 1u);
    LossReport got;
    ASSERT_TRUE(ParseLossReport(frames[0].message, got));
    EXPECT_EQ(got.lastFrame, report.lastFrame);
    EXPECT_EQ(got.expected, 300);
    EXPECT_EQ(got.missing, 45);
    RecoveryMessage notRecovery;
    EXPECT_FALSE(ParseRecoveryMessage(m, notRecovery));
    // Sevens as a mark: a parse that fails must leave the caller's report as it was, also when the
    // size and kind are right and only missing (11) exceeds expected (10).
    LossReport untouched{7, 7, 7};
    for (const std::string& bad :
         {MakeRecoveryMessage({}), m.substr(0, 8), m + "x", MakeLossReport({1, 10, 11})})
        EXPECT_FALSE(ParseLossReport(bad, untouched));
    EXPECT_EQ(untouched.lastFrame, 7u);
    EXPECT_EQ(untouched.missing, 7);
}

TEST(WireFraming, TokenComesFirstOnATlsShareAndATlsPeerOnAPlainSocketIsNamed) {
    // The token is handed out as an ordinary first frame. The reader checks its place and length;
    // comparing its value is up to the caller.
    FrameReader reader(Peer::kViewerWithToken);
    std::vector<Frame> frames;
    ReadAll(reader,
            MakeHello(kRoleViewer) + MakeFrame(kChannelAccessToken, "tok") +
                MakeFrame(kChannelKeyFrameRequest, {}),
            2, frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].channel, kChannelAccessToken);
    EXPECT_EQ(frames[0].message, "tok");
    EXPECT_EQ(frames[1].channel, kChannelKeyFrameRequest);

    // A TLS ClientHello where a plain viewer's hello belongs, whole or its first byte.
    for (const std::string& bytes :
         {std::string("\x16\x03\x01\x00\xf8\x01\x00\x00", 8), std::string("\x16", 1)}) {
        // 0x16 is the TLS handshake record type and can't begin the magic, so the first byte is
        // enough to name the cause.
        FrameReader plain(Peer::kViewer);
        EXPECT_EQ(ReadAll(plain, bytes, 1, frames), FrameReader::Result::kError);
        EXPECT_NE(plain.Error().find("the peer speaks TLS"), std::string::npos) << plain.Error();
    }
}

TEST(WireFraming, SenderNoteReachesTheViewerBetweenEngineMessages) {
    FrameReader reader(Peer::kSender);
    std::vector<Frame> frames;
    // Exactly the longest note allowed; the hostile streams above hold the one that is a byte
    // longer.
    const std::string note(kMaxNote, 'n');
    ReadAll(reader,
            MakeHello(kRoleSender) + MakeFrame(14, "a") + MakeFrame(kChannelSenderNote, note) +
                MakeFrame(14, "b"),
            5, frames);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].channel, kChannelSenderNote);
    EXPECT_EQ(frames[1].message, note);
    EXPECT_EQ(frames[2].message, "b");
}

TEST(WireFraming, NoteTextShowsOnlyPrintableAscii) {
    // Each control or high byte becomes one '?', so an escape sequence loses its ESC but keeps its
    // visible rest. Space and '~' are the two ends of the printable range and stay.
    const struct {
        std::string note, shown;
    } cases[] = {
        {"capture stopped", "capture stopped"},
        {"\x1b[2J\a bell", "?[2J? bell"},
        {std::string("a\0b\x7f\x80\xff", 6), "a?b???"},
        {" ~", " ~"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintableNote(c.note), c.shown) << c.shown;
}

// Random and mutated streams: the reader never crashes, never hands out a
// message longer than the limit, and stops at the first fault.
TEST(WireFraming, GarbageAndMutatedStreamsAreSafe) {
    // A fixed seed, so a failing round fails again on the next run.
    std::mt19937 random(7);
    const std::string good = MakeHello(kRoleSender) + MakeFrame(2, std::string(26, 'a')) +
                             MakeFrame(13, std::string(300, 'b')) + MakeFrame(14, "c");
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = good;
        // Every third round is pure noise of 0 to 599 bytes, which seldom gets past the hello. The
        // others overwrite 1 to 4 bytes of a good stream and so reach the frame checks too.
        if (round % 3 == 0) {
            bytes.resize(random() % 600);
            for (auto& c : bytes) c = static_cast<char>(random());
        } else {
            for (int flips = 1 + random() % 4; flips > 0; --flips)
                bytes[random() % bytes.size()] = static_cast<char>(random());
            // The + 1 lets the full length survive as well as any cut, down to an empty stream.
            bytes.resize(random() % (bytes.size() + 1));
        }
        FrameReader reader(Peer::kSender);
        std::vector<Frame> frames;
        // The result is not checked, since a changed byte may lie inside a message and leave the
        // stream valid.
        ReadAll(reader, bytes, 1 + random() % 64, frames);
        for (const auto& f : frames) EXPECT_LE(f.message.size(), kMaxMessage);
    }
}

}  // namespace
}  // namespace vantrel::tools
