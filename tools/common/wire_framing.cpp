/*
 * Builds and reads the byte stream between sender and viewer: a hello with magic, version and
 * role, then frames with a channel type and a length in front. FrameReader takes bytes in pieces
 * of whatever size through Feed, and Next returns one whole frame at a time until it needs more.
 * What a peer may send depends on its role and on whether its first frame has arrived. The first
 * violation ends the stream for good, with its offset kept.
 */
#include "tools/common/wire_framing.h"

#include <cstring>

#include "tools/common/byte_order.h"

namespace vantrel::tools {

namespace {
constexpr char kMagic[4] = {'V', 'T', 'R', 'L'};

// Decides from the header alone. A viewer that owes a token may send nothing else first. For
// recovery frames only the size is checked here; the kind byte inside is left to
// ParseRecoveryMessage and ParseLossReport.
bool AcceptedChannel(Peer peer, bool firstFrame, int channelType, std::uint32_t length) {
    if (peer == Peer::kViewerWithToken && firstFrame)
        return channelType == kChannelAccessToken && length >= 1 && length <= kMaxAccessToken;
    if (peer != Peer::kSender)
        return (channelType == kChannelKeyFrameRequest && length == 0) ||
               (channelType == kChannelRecovery && length == kRecoverySize);
    if (channelType == kChannelSenderNote || channelType == kChannelRefusal)
        return length >= 1 && length <= kMaxNote;
    return (channelType == 2 || channelType == 13 || channelType == 14) && length >= 1;
}
// A TLS record (handshake or alert) where the hello belongs is a TLS peer on
// a plain connection.
std::string BadMagic(char first) {
    if (first == 0x16 || first == 0x15)
        return "not a Vantrel stream (bad hello magic; the peer speaks TLS)";
    return "not a Vantrel stream (bad hello magic)";
}
}  // namespace

std::string MakeHello(std::uint16_t role) {
    std::string out(kMagic, sizeof kMagic);
    AppendLe16(out, kWireVersion);
    AppendLe16(out, role);
    return out;
}

std::string MakeFrame(int channelType, std::string_view message) {
    std::string out;
    out.reserve(kFrameHeaderSize + message.size());
    AppendLe32(out, static_cast<std::uint32_t>(channelType));
    AppendLe32(out, static_cast<std::uint32_t>(message.size()));
    out.append(message);
    return out;
}

std::string MakeRecoveryMessage(const RecoveryMessage& message) {
    std::string out(1, static_cast<char>(message.kind));
    AppendLe32(out, message.keyId);
    AppendLe32(out, message.number);
    return out;
}

bool ParseRecoveryMessage(std::string_view message, RecoveryMessage& out) {
    if (message.size() != kRecoverySize) return false;
    const auto kind = static_cast<std::uint8_t>(message[0]);
    if (kind != kRecoveryRequest && kind != kRecoveryConfirm) return false;
    out.kind = kind;
    out.keyId = LoadLe32(message.data() + 1);
    out.number = LoadLe32(message.data() + 5);
    return true;
}

// Has the same nine bytes as a recovery message, told apart by the first one. The 16-bit counts go
// low byte first, so 300 is written as 0x2c, 0x01.
std::string MakeLossReport(const LossReport& report) {
    std::string out(1, static_cast<char>(kRecoveryLossReport));
    AppendLe32(out, report.lastFrame);
    out.push_back(static_cast<char>(report.expected & 0xff));
    out.push_back(static_cast<char>(report.expected >> 8));
    out.push_back(static_cast<char>(report.missing & 0xff));
    out.push_back(static_cast<char>(report.missing >> 8));
    return out;
}

bool ParseLossReport(std::string_view message, LossReport& out) {
    if (message.size() != kRecoverySize ||
        static_cast<std::uint8_t>(message[0]) != kRecoveryLossReport)
        return false;
    // Going through unsigned char stops sign extension: as a signed char, 0xc8 would be -56 and
    // spoil the bits above it when combined.
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(message[i]));
    };
    LossReport r;
    r.lastFrame = LoadLe32(message.data() + 1);
    r.expected = static_cast<std::uint16_t>(byte(5) | byte(6) << 8);
    r.missing = static_cast<std::uint16_t>(byte(7) | byte(8) << 8);
    // More missing than expected cannot be true. The check runs on a local copy, so a refused
    // report leaves out unchanged.
    if (r.missing > r.expected) return false;
    out = r;
    return true;
}

std::string PrintableNote(std::string_view message) {
    std::string text(message);
    // Bytes from 0x80 up are replaced whether char is signed or not: they are negative and below
    // 0x20, or at least 0x7f. Escape sequences from the peer thus cannot reach a terminal.
    for (char& c : text)
        if (c < 0x20 || c >= 0x7f) c = '?';
    return text;
}

// The bytes of frames already returned are erased only here, so a view from Next stays valid until
// the next Feed that brings data. m_nConsumed counts the erased bytes and keeps error offsets
// relative to the whole stream.
void FrameReader::Feed(const char* data, std::size_t length) {
    if (m_bFailed || length == 0) return;
    if (m_nPending > 0) {
        m_strBuffer.erase(0, m_nPending);
        m_nConsumed += m_nPending;
        m_nPending = 0;
    }
    m_strBuffer.append(data, length);
}

FrameReader::Result FrameReader::Fail(std::uint64_t offset, std::string text) {
    m_bFailed = true;
    m_nErrorOffset = offset;
    m_strError = std::move(text);
    m_strBuffer.clear();
    m_nPending = 0;
    return Result::kError;
}

FrameReader::Result FrameReader::Next(int& channelType, std::string_view& message) {
    if (m_bFailed) return Result::kError;
    const char* p = m_strBuffer.data() + m_nPending;
    std::size_t available = m_strBuffer.size() - m_nPending;
    const std::uint64_t offset = m_nConsumed + m_nPending;
    if (!m_bHelloSeen) {
        // With no bytes yet, memcmp over length 0 reports a match, so p[0] is not read from an
        // empty buffer.
        if (available < kHelloSize) {
            // Reject a wrong magic as soon as its bytes are there.
            if (std::memcmp(p, kMagic, available < 4 ? available : 4) != 0)
                return Fail(offset, BadMagic(p[0]));
            return Result::kNeedMore;
        }
        if (std::memcmp(p, kMagic, 4) != 0) return Fail(offset, BadMagic(p[0]));
        const std::uint16_t version = LoadLe16(p + 4);
        const std::uint16_t role = LoadLe16(p + 6);
        if (version != kWireVersion)
            return Fail(offset, "unsupported protocol version " + std::to_string(version));
        const std::uint16_t wanted = m_nPeer == Peer::kSender ? kRoleSender : kRoleViewer;
        if (role != wanted) return Fail(offset, "unexpected peer role " + std::to_string(role));
        m_bHelloSeen = true;
        m_nPending += kHelloSize;
        p += kHelloSize;
        available -= kHelloSize;
    }
    if (available < kFrameHeaderSize) return Result::kNeedMore;
    const int type = static_cast<std::int32_t>(LoadLe32(p));
    const std::uint32_t length = LoadLe32(p + 4);
    const std::uint64_t frameOffset = m_nConsumed + m_nPending;
    // Both header checks come before the wait for the payload, so a bad frame is refused at once
    // instead of being buffered first.
    if (length > kMaxMessage)
        return Fail(frameOffset, "frame of " + std::to_string(length) +
                                     " bytes exceeds the limit of " + std::to_string(kMaxMessage));
    if (!AcceptedChannel(m_nPeer, !m_bFirstFrameSeen, type, length))
        return Fail(frameOffset, "unexpected frame: channel type " + std::to_string(type) +
                                     ", length " + std::to_string(length));
    // Nothing of the frame is consumed yet. If 50 of 100 payload bytes are there, the next call
    // reads the same header again. The subtraction cannot wrap, since a full header is known to be
    // present.
    if (available - kFrameHeaderSize < length) return Result::kNeedMore;
    channelType = type;
    m_bFirstFrameSeen = true;
    message = std::string_view(p + kFrameHeaderSize, length);
    m_nPending += kFrameHeaderSize + length;
    return Result::kFrame;
}

}  // namespace vantrel::tools
