#include "tools/common/video_message.h"

#include "tools/common/byte_order.h"

namespace vantrel::tools {

namespace {
constexpr std::uint32_t kFragmentKind = 113;
constexpr std::uint32_t kScreenInfoKind = 114;
constexpr std::uint32_t kFragmentHeader = 14;
constexpr std::uint32_t kScreenInfoHeader = 26;
}  // namespace

ParsedMessage ParseMessage(const char* data, std::uint32_t length) {
    ParsedMessage m;
    if (length < 4) {
        m.problem = "shorter than a kind";
        return m;
    }
    m.rawKind = LoadLe32(data);
    if (m.rawKind == kScreenInfoKind) {
        if (length < kScreenInfoHeader) {
            m.problem = "screen info of " + std::to_string(length) + " bytes";
            return m;
        }
        const std::uint32_t textLength = LoadLe16(data + 24);
        if (textLength >= 32767 || length - kScreenInfoHeader < textLength) {
            m.problem = "screen info text of " + std::to_string(textLength) + " bytes";
            return m;
        }
        m.kind = ParsedMessage::Kind::kScreenInfo;
        m.bitsPerPixel = LoadLe32(data + 8);
        m.width = LoadLe32(data + 12);
        m.height = LoadLe32(data + 16);
        m.quality = LoadLe32(data + 20);
        return m;
    }
    if (m.rawKind == kFragmentKind) {
        if (length < kFragmentHeader) {
            m.problem = "fragment of " + std::to_string(length) + " bytes";
            return m;
        }
        m.frameNumber = LoadLe32(data + 4);
        m.count = static_cast<std::uint8_t>(data[8]);
        m.index = static_cast<std::uint8_t>(data[9]);
        m.payloadLength = LoadLe32(data + 10);
        if (m.payloadLength > length - kFragmentHeader) {
            m.problem = "payload length " + std::to_string(m.payloadLength) + " but " +
                        std::to_string(length - kFragmentHeader) + " bytes follow";
            return m;
        }
        m.kind = ParsedMessage::Kind::kFragment;
        m.payload = std::string_view(data + kFragmentHeader, m.payloadLength);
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
