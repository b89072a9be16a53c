/*
 * Turns the bytes of one engine message into a ParsedMessage by reading its kind and handing it to
 * the matching protocol parser. The result starts as kMalformed and gets another kind only after
 * its checks pass, so an early return needs to set just the problem text. A fragment's payload is
 * a view, so the caller's bytes must outlive it.
 */
#include "tools/common/video_message.h"

#include "protocol/video_messages.h"

namespace vantrel::tools {

ParsedMessage ParseMessage(const char* data, std::uint32_t length) {
    // The library's own parsers, which never read outside the message.
    ParsedMessage m;
    if (!protocol::ReadKind(data, length, m.rawKind)) {
        m.problem = "shorter than a kind";
        return m;
    }
    if (m.rawKind == protocol::kScreenInfoMessage) {
        protocol::ScreenInfo info;
        if (!protocol::ParseScreenInfo(data, length, info)) {
            m.problem = "screen info of " + std::to_string(length) +
                        " bytes, shorter than its layout or with a refused text";
            return m;
        }
        m.kind = ParsedMessage::Kind::kScreenInfo;
        m.bitsPerPixel = info.bitsPerPixel;
        m.width = info.width;
        m.height = info.height;
        m.quality = info.quality;
        return m;
    }
    if (m.rawKind == protocol::kFrameFragmentMessage) {
        protocol::FragmentHeader header;
        std::uint32_t offset = 0;
        if (!protocol::ParseFragmentHeader(data, length, header, offset)) {
            m.problem = "fragment of " + std::to_string(length) + " bytes";
            return m;
        }
        m.frameNumber = header.frameNumber;
        m.count = header.count;
        m.index = header.index;
        m.payloadLength = header.payloadLength;
        // Compares with the bytes left instead of adding the offset to the claimed length, since
        // that sum could wrap in 32 bits: 0xFFFFFFF8 plus a 14-byte header would give 6 and pass.
        if (m.payloadLength > length - offset) {
            m.problem = "payload length " + std::to_string(m.payloadLength) + " but " +
                        std::to_string(length - offset) + " bytes follow";
            return m;
        }
        m.kind = ParsedMessage::Kind::kFragment;
        m.payload = std::string_view(data + offset, m.payloadLength);
        return m;
    }
    m.kind = ParsedMessage::Kind::kOther;
    return m;
}

}  // namespace vantrel::tools
