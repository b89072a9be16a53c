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

void FrameAssembler::Loss(const std::string& what) {
    if (m_onLoss) m_onLoss(what);
}

void FrameAssembler::OnScreenInfo() {
    if (m_inFrame) {
        ++m_broken;
        Loss("frame " + std::to_string(m_frameNumber) + " cut short by screen info");
    }
    m_inFrame = false;
    m_haveLast = false;
    m_data.clear();
}

void FrameAssembler::OnFragment(const ParsedMessage& f, int channelType) {
    if (m_inFrame && f.frameNumber != m_frameNumber) {
        ++m_broken;
        Loss("frame " + std::to_string(m_frameNumber) + " lost fragments from index " +
             std::to_string(m_nextIndex));
        m_haveLast = true;
        m_lastNumber = m_frameNumber;
        m_inFrame = false;
    }
    if (!m_inFrame) {
        if (m_haveLast && f.frameNumber == m_lastNumber) {
            Loss("repeated fragment of frame " + std::to_string(f.frameNumber));
            return;
        }
        if (m_haveLast && f.frameNumber != m_lastNumber + 1)
            Loss("frames " + std::to_string(m_lastNumber + 1) + " to " +
                 std::to_string(f.frameNumber - 1) + " missing");
        if (f.index != 0) {
            ++m_broken;
            Loss("frame " + std::to_string(f.frameNumber) + " starts at fragment " +
                 std::to_string(f.index));
            m_haveLast = true;
            m_lastNumber = f.frameNumber;
            return;
        }
        m_inFrame = true;
        m_frameNumber = f.frameNumber;
        m_nextIndex = 0;
        m_count = f.count;
        m_key = channelType == 13;
        m_data.clear();
    }
    if (f.index != m_nextIndex || f.count != m_count || f.count == 0) {
        ++m_broken;
        Loss("frame " + std::to_string(f.frameNumber) + ": fragment " + std::to_string(f.index) +
             " of " + std::to_string(f.count) + " where " + std::to_string(m_nextIndex) +
             " was due");
        m_inFrame = false;
        m_haveLast = true;
        m_lastNumber = f.frameNumber;
        return;
    }
    if (m_data.size() + f.payload.size() > kMaxAssembledFrame) {
        ++m_broken;
        Loss("frame " + std::to_string(f.frameNumber) + " longer than " +
             std::to_string(kMaxAssembledFrame) + " bytes");
        m_inFrame = false;
        m_haveLast = true;
        m_lastNumber = f.frameNumber;
        return;
    }
    m_data.append(f.payload);
    ++m_nextIndex;
    if (m_nextIndex < m_count) return;
    m_inFrame = false;
    m_haveLast = true;
    m_lastNumber = f.frameNumber;
    ++m_complete;
    if (m_onFrame) m_onFrame(Frame{f.frameNumber, m_key, m_data});
}

}  // namespace vantrel::tools
