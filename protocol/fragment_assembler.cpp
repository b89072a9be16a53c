#include "protocol/fragment_assembler.h"

#include <cassert>
#include <cstring>
#include <new>

#include "protocol/video_messages.h"

namespace vantrel::protocol {

FragmentAssembler::FragmentAssembler() = default;
FragmentAssembler::~FragmentAssembler() = default;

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

    if (header.frameNumber != m_nCurFrameNum) {
        m_nFrameDataLen = 0;
        m_nCurFrameNum = header.frameNumber;
    }
    if (static_cast<std::uint64_t>(m_nFrameDataLen) + header.payloadLength > kAssemblyBufferSize) {
        Abandon();
        return Result::kRefused;
    }
    if (!m_pFrameBuffer) {
        m_pFrameBuffer.reset(new (std::nothrow) unsigned char[kAssemblyBufferSize]);
        if (!m_pFrameBuffer) return Result::kNoBuffer;
        // The payloads assembled into a buffer released since are gone.
        m_nFrameDataLen = 0;
    }
    assert(m_nFrameDataLen + header.payloadLength <= kAssemblyBufferSize);
    if (header.payloadLength > 0)
        std::memcpy(m_pFrameBuffer.get() + m_nFrameDataLen, fragment.payload, header.payloadLength);
    m_nFrameDataLen += header.payloadLength;

    if (static_cast<int>(header.index) < static_cast<int>(header.count) - 1) return Result::kPending;

    completed.data = m_pFrameBuffer.get();
    completed.length = m_nFrameDataLen;
    completed.frameNumber = header.frameNumber;
    completed.keyFrame = IsKeyFrameChannel(channelType);
    // The frame number stays: another fragment with it starts a new frame at 0.
    m_nFrameDataLen = 0;
    return Result::kComplete;
}

void FragmentAssembler::ExpectNewFrame() {
    m_nCurFrameNum = kNoFrame;
}

void FragmentAssembler::Abandon() {
    m_nFrameDataLen = 0;
    m_nCurFrameNum = kNoFrame;
}

void FragmentAssembler::ReleaseBuffer() {
    m_pFrameBuffer.reset();
}

}  // namespace vantrel::protocol
