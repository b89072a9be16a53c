#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The TCP framing between vantrel-send and vantrel-view. The engines never see
// it: it only carries each engine message with its channel type.
//
// A connection starts with an 8-byte hello from each side:
//   0 magic "VTRL"  4 version(2) = 1  6 role(2): 1 sender, 2 viewer
// then frames, all integers little-endian:
//   0 channel type(4, signed)  4 length(4)  8 message(length)
// The sender sends engine messages (channel 2, 13 or 14, length 1..kMaxMessage)
// and notes for the viewer's user (channel kChannelSenderNote, 1..kMaxNote
// bytes of text, e.g. that capture has stopped), which never reach the engine.
// A viewer sends key-frame requests (channel kChannelKeyFrameRequest,
// length 0) and recovery feedback (channel kChannelRecovery, kRecoverySize
// bytes: 0 kind(1) 1 keyId(4) 5 number(4), kind kRecoveryRequest "recover
// from what I hold, the last frame I decoded whole is this one" or
// kRecoveryConfirm "I hold this long-term reference"; the names are the
// codec's, as browse/browse_recovery.h). Anything else ends the connection.
// A sender that does not recover by reference answers a request with a key
// frame and ignores confirmations; vantrel-send --recovery on takes both while
// one viewer is connected (with several, a request still gets a key frame).
// A viewer sends a request again, after the newest confirmation, when no
// picture answered it (tools/common/recovery_feedback.h).
// A loss report is a third kind on kChannelRecovery, kRecoverySize bytes too:
//   0 kind(1) = kRecoveryLossReport  1 last frame number(4)
//   5 fragments expected(2)  7 fragments missing(2)
// "of the fragments of the kLossReportFrames frames up to this one, this many
// never came" (each fragment counted once, however many copies came; a frame
// of which nothing came counts as one; see LossMeter in recovery_feedback.h).
// The sharer may send fragments more than once while the reports show loss
// (RepeatRule there); the engine's assembler takes each once by its
// index. Only vantrel-loopback's way back carries reports today:
// vantrel-send ends a connection that sends a kind it does not know, so
// vantrel-view sends none.
//
// Over TLS the viewer's first frame after its hello is its access token
// (channel kChannelAccessToken, 1..kMaxAccessToken bytes), and the sender
// answers a viewer it refuses (wrong token, or a plain connection to a TLS
// share) with its hello and one frame on kChannelRefusal (1..kMaxNote bytes
// of text saying why) before it closes the connection; no engine message
// reaches a viewer before its token was accepted.
namespace vantrel::tools {

constexpr std::uint32_t kHelloSize = 8;
constexpr std::uint16_t kWireVersion = 1;
constexpr std::uint16_t kRoleSender = 1;
constexpr std::uint16_t kRoleViewer = 2;
constexpr std::uint32_t kFrameHeaderSize = 8;
// Engine messages are at most 4110 bytes; the bound leaves room and keeps a
// hostile length from making the reader allocate.
constexpr std::uint32_t kMaxMessage = 1u << 20;
constexpr int kChannelKeyFrameRequest = 0;
constexpr int kChannelSenderNote = 1;
constexpr std::uint32_t kMaxNote = 512;
constexpr int kChannelAccessToken = 3;
constexpr int kChannelRefusal = 4;
constexpr std::uint32_t kMaxAccessToken = 256;
constexpr int kChannelRecovery = 5;
constexpr std::uint32_t kRecoverySize = 9;
constexpr std::uint8_t kRecoveryRequest = 1;
constexpr std::uint8_t kRecoveryConfirm = 2;
constexpr std::uint8_t kRecoveryLossReport = 3;
constexpr std::uint32_t kLossReportFrames = 20;
// A frame of more fragments is none the sharer sends (4 KB each, 64 MB).
constexpr std::uint32_t kMaxLossReportFragments = 16384;

struct RecoveryMessage {
    std::uint8_t kind = kRecoveryRequest;
    std::uint32_t keyId = 0;
    std::uint32_t number = 0;
};
// The message of a kChannelRecovery frame.
std::string MakeRecoveryMessage(const RecoveryMessage& message);
// false for anything but kRecoverySize bytes of a request or a confirmation
// (a loss report too is false here).
bool ParseRecoveryMessage(std::string_view message, RecoveryMessage& out);

struct LossReport {
    std::uint32_t lastFrame = 0;
    std::uint16_t expected = 0, missing = 0;
};
std::string MakeLossReport(const LossReport& report);
// false for anything but kRecoverySize bytes of kind kRecoveryLossReport with
// missing <= expected.
bool ParseLossReport(std::string_view message, LossReport& out);

// The 8 hello bytes for `role`.
std::string MakeHello(std::uint16_t role);
// One frame: header and message.
std::string MakeFrame(int channelType, std::string_view message);

// A sender note's text as the viewer shows it (terminal, window title): each
// byte outside printable ASCII becomes '?', so the result has the same length.
std::string PrintableNote(std::string_view message);

// Which frames a reader accepts.
enum class Peer {
    kSender,           // expects the sender's hello, then engine messages
    kViewer,           // expects a viewer's hello, then key-frame requests and recovery
    kViewerWithToken,  // ... and its access token frame between the two
};

// Incremental parser of one direction of a connection. Every byte is
// untrusted: a frame's length is checked against kMaxMessage as soon as its
// header is there, so the buffer holds at most one header, kMaxMessage bytes and
// the last chunk fed (when the caller drains Next after every Feed).
// Not thread-safe.
class FrameReader {
public:
    explicit FrameReader(Peer peer) : m_nPeer(peer) {}

    // kViewerWithToken: the first frame after the hello is the access token,
    // every later one a key-frame request or recovery feedback.

    enum class Result { kFrame, kNeedMore, kError };

    // Appends received bytes. Ignored after an error.
    void Feed(const char* data, std::size_t length);

    // The next complete frame. On kFrame, `channelType` and `message` are set;
    // `message` stays valid until the next Feed or Next. The hello is consumed
    // silently. On kError, Error() says why and ErrorOffset() where in the
    // stream; every later call returns kError.
    Result Next(int& channelType, std::string_view& message);

    bool HelloSeen() const { return m_bHelloSeen; }
    const std::string& Error() const { return m_strError; }
    std::uint64_t ErrorOffset() const { return m_nErrorOffset; }

private:
    Result Fail(std::uint64_t offset, std::string text);

    Peer m_nPeer;
    std::string m_strBuffer;        // unparsed bytes, from stream offset m_nConsumed
    std::size_t m_nPending = 0;     // bytes of m_strBuffer already handed out by Next
    std::uint64_t m_nConsumed = 0;  // stream offset of m_strBuffer[0]
    bool m_bHelloSeen = false;
    bool m_bFirstFrameSeen = false;
    bool m_bFailed = false;
    std::string m_strError;
    std::uint64_t m_nErrorOffset = 0;
};

}  // namespace vantrel::tools
