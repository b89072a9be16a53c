#include "protocol/fragment_assembler.h"

#include <cassert>
#include <cstring>
#include <new>

#include "protocol/video_messages.h"

namespace vantrel::protocol {

FragmentAssembler::FragmentAssembler() = default;
FragmentAssembler::~FragmentAssembler() = default;

void FragmentAssembler::StartFrame(std::uint32_t frameNumber, std::uint32_t count) {
    m_nCurFrameNum = frameNumber;
    m_nCount = count;
    m_nFrameDataLen = 0;
    m_nReceived = 0;
    m_nLastLength = 0;
    m_bComplete = false;
    m_bActive = true;
    m_Received.reset();
}

FragmentAssembler::Result FragmentAssembler::Add(const char* message, std::uint32_t length,
                                                 int channelType, AssembledFrame& completed) {
    Fragment fragment;
    switch (ParseFragment(message, length, fragment)) {
        case FragmentParse::kMalformed:
            return Result::kMalformed;
        case FragmentParse::kPayloadPastEnd:
            Abandon();
            return Result::kRefused;
        case FragmentParse::kOk:
            break;
    }
    const FragmentHeader& header = fragment.header;
    const std::uint32_t count = header.count == 0 ? 1u : header.count;
    const std::uint32_t index = header.index;
    const bool last = index + 1 == count;
    const bool fits = index < count && (last ? header.payloadLength <= kMaxFragmentPayload
                                             : header.payloadLength == kMaxFragmentPayload);

    const bool sameFrame = m_bActive && header.frameNumber == m_nCurFrameNum;
    if (sameFrame && m_bComplete) return Result::kRepeated;
    if (!fits || (sameFrame && count != m_nCount)) {
        Abandon();
        return Result::kRefused;
    }
    if (!sameFrame) StartFrame(header.frameNumber, count);
    if (m_Received.test(index)) return Result::kRepeated;

    if (!m_pFrameBuffer) {
        m_pFrameBuffer.reset(new (std::nothrow) unsigned char[kAssemblyBufferSize]);
        if (!m_pFrameBuffer) {
            Abandon();
            return Result::kNoBuffer;
        }
    }
    const std::uint32_t offset = index * kMaxFragmentPayload;
    assert(offset + header.payloadLength <= kAssemblyBufferSize);
    if (header.payloadLength > 0)
        std::memcpy(m_pFrameBuffer.get() + offset, fragment.payload, header.payloadLength);
    m_Received.set(index);
    ++m_nReceived;
    m_nFrameDataLen += header.payloadLength;
    if (last) m_nLastLength = header.payloadLength;
    if (m_nReceived < m_nCount) return Result::kPending;

    completed.data = m_pFrameBuffer.get();
    completed.length = (m_nCount - 1) * kMaxFragmentPayload + m_nLastLength;
    completed.frameNumber = header.frameNumber;
    completed.keyFrame = IsKeyFrameChannel(channelType);
    m_bComplete = true;
    m_nFrameDataLen = 0;
    return Result::kComplete;
}

void FragmentAssembler::ExpectNewFrame() {
    m_nCurFrameNum = kNoFrame;
    m_bActive = false;
}

void FragmentAssembler::Abandon() {
    StartFrame(kNoFrame, 0);
    m_bActive = false;
}

void FragmentAssembler::ReleaseBuffer() {
    m_pFrameBuffer.reset();
    Abandon();
}

}  // namespace vantrel::protocol
