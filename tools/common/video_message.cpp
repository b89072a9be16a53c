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
    if (m_fnOnLoss) m_fnOnLoss(what);
}

void FrameAssembler::OnScreenInfo() {
    if (m_bInFrame) {
        ++m_nBroken;
        Loss("frame " + std::to_string(m_nFrameNumber) + " cut short by screen info");
    }
    m_bInFrame = false;
    m_bHaveLast = false;
    m_strData.clear();
}

void FrameAssembler::OnFragment(const ParsedMessage& f, int channelType) {
    if (m_bInFrame && f.frameNumber != m_nFrameNumber) {
        ++m_nBroken;
        Loss("frame " + std::to_string(m_nFrameNumber) + " lost fragments from index " +
             std::to_string(m_nNextIndex));
        m_bHaveLast = true;
        m_nLastNumber = m_nFrameNumber;
        m_bInFrame = false;
    }
    if (!m_bInFrame) {
        if (m_bHaveLast && f.frameNumber == m_nLastNumber) {
            Loss("repeated fragment of frame " + std::to_string(f.frameNumber));
            return;
        }
        if (m_bHaveLast && f.frameNumber != m_nLastNumber + 1)
            Loss("frames " + std::to_string(m_nLastNumber + 1) + " to " +
                 std::to_string(f.frameNumber - 1) + " missing");
        if (f.index != 0) {
            ++m_nBroken;
            Loss("frame " + std::to_string(f.frameNumber) + " starts at fragment " +
                 std::to_string(f.index));
            m_bHaveLast = true;
            m_nLastNumber = f.frameNumber;
            return;
        }
        m_bInFrame = true;
        m_nFrameNumber = f.frameNumber;
        m_nNextIndex = 0;
        m_nCount = f.count;
        m_bKey = channelType == 13;
        m_strData.clear();
    }
    if (f.index != m_nNextIndex || f.count != m_nCount || f.count == 0) {
        ++m_nBroken;
        Loss("frame " + std::to_string(f.frameNumber) + ": fragment " + std::to_string(f.index) +
             " of " + std::to_string(f.count) + " where " + std::to_string(m_nNextIndex) +
             " was due");
        m_bInFrame = false;
        m_bHaveLast = true;
        m_nLastNumber = f.frameNumber;
        return;
    }
    if (m_strData.size() + f.payload.size() > kMaxAssembledFrame) {
        ++m_nBroken;
        Loss("frame " + std::to_string(f.frameNumber) + " longer than " +
             std::to_string(kMaxAssembledFrame) + " bytes");
        m_bInFrame = false;
        m_bHaveLast = true;
        m_nLastNumber = f.frameNumber;
        return;
    }
    m_strData.append(f.payload);
    ++m_nNextIndex;
    if (m_nNextIndex < m_nCount) return;
    m_bInFrame = false;
    m_bHaveLast = true;
    m_nLastNumber = f.frameNumber;
    ++m_nComplete;
    if (m_fnOnFrame) m_fnOnFrame(Frame{f.frameNumber, m_bKey, m_strData});
}

}  // namespace vantrel::tools
