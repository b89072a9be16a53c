#include "tools/common/wire_framing.h"

#include <cstring>

#include "tools/common/byte_order.h"

namespace vantrel::tools {

namespace {
constexpr char kMagic[4] = {'V', 'T', 'R', 'L'};

bool AcceptedChannel(Peer peer, int channelType, std::uint32_t length) {
    if (peer == Peer::kViewer) return channelType == kChannelKeyFrameRequest && length == 0;
    return (channelType == 2 || channelType == 13 || channelType == 14) && length >= 1;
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

void FrameReader::Feed(const char* data, std::size_t length) {
    if (m_failed || length == 0) return;
    if (m_pending > 0) {
        m_buffer.erase(0, m_pending);
        m_consumed += m_pending;
        m_pending = 0;
    }
    m_buffer.append(data, length);
}

FrameReader::Result FrameReader::Fail(std::uint64_t offset, std::string text) {
    m_failed = true;
    m_errorOffset = offset;
    m_error = std::move(text);
    m_buffer.clear();
    m_pending = 0;
    return Result::kError;
}

FrameReader::Result FrameReader::Next(int& channelType, std::string_view& message) {
    if (m_failed) return Result::kError;
    const char* p = m_buffer.data() + m_pending;
    std::size_t available = m_buffer.size() - m_pending;
    const std::uint64_t offset = m_consumed + m_pending;
    if (!m_helloSeen) {
        if (available < kHelloSize) {
            // Reject a wrong magic as soon as its bytes are there.
            if (std::memcmp(p, kMagic, available < 4 ? available : 4) != 0)
                return Fail(offset, "not a Vantrel stream (bad hello magic)");
            return Result::kNeedMore;
        }
        if (std::memcmp(p, kMagic, 4) != 0)
            return Fail(offset, "not a Vantrel stream (bad hello magic)");
        const std::uint16_t version = LoadLe16(p + 4);
        const std::uint16_t role = LoadLe16(p + 6);
        if (version != kWireVersion)
            return Fail(offset, "unsupported protocol version " + std::to_string(version));
        const std::uint16_t wanted = m_peer == Peer::kSender ? kRoleSender : kRoleViewer;
        if (role != wanted) return Fail(offset, "unexpected peer role " + std::to_string(role));
        m_helloSeen = true;
        m_pending += kHelloSize;
        p += kHelloSize;
        available -= kHelloSize;
    }
    if (available < kFrameHeaderSize) return Result::kNeedMore;
    const int type = static_cast<std::int32_t>(LoadLe32(p));
    const std::uint32_t length = LoadLe32(p + 4);
    const std::uint64_t frameOffset = m_consumed + m_pending;
    if (length > kMaxMessage)
        return Fail(frameOffset, "frame of " + std::to_string(length) +
                                     " bytes exceeds the limit of " + std::to_string(kMaxMessage));
    if (!AcceptedChannel(m_peer, type, length))
        return Fail(frameOffset, "unexpected frame: channel type " + std::to_string(type) +
                                     ", length " + std::to_string(length));
    if (available - kFrameHeaderSize < length) return Result::kNeedMore;
    channelType = type;
    message = std::string_view(p + kFrameHeaderSize, length);
    m_pending += kFrameHeaderSize + length;
    return Result::kFrame;
}

}  // namespace vantrel::tools
