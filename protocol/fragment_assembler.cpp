/*
 * Rebuilds frames from fragment messages in one buffer that is allocated on first need. Add parses
 * a message and hands it to AddAnyOrder, which stores by index and tracks arrivals in a bitset, or
 * to AddInOrder, which appends and compares with the next index due. Both open a frame with
 * StartFrame and finish by pointing `completed` into the shared buffer. Frames are given up
 * through Abandon under the first rule and mostly through Broken under the second.
 */
#include "protocol/fragment_assembler.h"

#include <cassert>
#include <cstring>
#include <new>

#include "protocol/video_messages.h"

namespace vantrel::protocol {

CFragmentAssembler::CFragmentAssembler() : CFragmentAssembler(Order::kAny) {}

CFragmentAssembler::CFragmentAssembler(Order order, LossCallback onLoss)
    : m_order(order), m_fnOnLoss(std::move(onLoss)) {}

CFragmentAssembler::~CFragmentAssembler() = default;

// Must run before StartFrame or before m_bActive is cleared, since it judges the old frame by
// those fields. A frame whose first fragment found no buffer has nothing stored and is not
// counted.
void CFragmentAssembler::CountDropped() {
    if (m_bActive && !m_bComplete && m_nReceived > 0) ++m_nFramesBroken;
}

// Old bytes stay in the buffer; they cannot show up in a new frame, because completion needs every
// index to be written again.
void CFragmentAssembler::StartFrame(std::uint32_t frameNumber, std::uint32_t count) {
    m_nCurFrameNum = frameNumber;
    m_nCount = count;
    m_nFrameDataLen = 0;
    m_nReceived = 0;
    m_nLastLength = 0;
    m_bComplete = false;
    m_bActive = true;
    m_Received.reset();
}

// With nothrow, a failed allocation gives null, which the callers turn into kNoBuffer instead of
// an exception. The next fragment to get this far tries again.
bool CFragmentAssembler::HaveBuffer() {
    if (!m_pFrameBuffer)
        m_pFrameBuffer.reset(new (std::nothrow) unsigned char[kAssemblyBufferSize]);
    return m_pFrameBuffer != nullptr;
}

void CFragmentAssembler::Loss(const std::string& what) {
    if (m_fnOnLoss) m_fnOnLoss(what);
}

// Recording the number as the last one has two effects: later fragments of the dropped frame count
// as repeats, and the following frame number is not reported as a gap.
void CFragmentAssembler::Broken(std::uint32_t frameNumber, const std::string& what) {
    ++m_nFramesBroken;
    Loss(what);
    m_bActive = false;
    m_bHaveLast = true;
    m_nLastNumber = frameNumber;
    m_nFrameDataLen = 0;
}

CFragmentAssembler::Result CFragmentAssembler::Add(const char* message, std::uint32_t length,
                                                   int channelType, AssembledFrame& completed) {
    Fragment fragment;
    switch (ParseFragment(message, length, fragment)) {
        case FragmentParse::kMalformed:
            return Result::kMalformed;
        case FragmentParse::kPayloadPastEnd:
            if (m_order == Order::kInOrder) return Result::kMalformed;
            Abandon();
            return Result::kRefused;
        case FragmentParse::kOk:
            break;
    }
    return m_order == Order::kInOrder ? AddInOrder(fragment, channelType, completed)
                                      : AddAnyOrder(fragment, channelType, completed);
}

CFragmentAssembler::Result CFragmentAssembler::AddAnyOrder(const Fragment& fragment,
                                                           int channelType,
                                                           AssembledFrame& completed) {
    const FragmentHeader& header = fragment.header;
    const std::uint32_t count = header.count == 0 ? 1u : header.count;
    const std::uint32_t index = header.index;
    const bool last = index + 1 == count;
    // Full payloads before the last are what lets the offset and the final length be computed from
    // the index alone: 9000 bytes come as 4096, 4096 and 808.
    const bool fits = index < count && (last ? header.payloadLength <= kMaxFragmentPayload
                                             : header.payloadLength == kMaxFragmentPayload);

    const bool sameFrame = m_bActive && header.frameNumber == m_nCurFrameNum;
    // Tested before the fit check, so that a bad fragment of a finished frame cannot reach
    // Abandon, which would forget the number and let repeats be assembled again.
    if (sameFrame && m_bComplete) return Result::kRepeated;
    if (!fits || (sameFrame && count != m_nCount)) {
        Abandon();
        return Result::kRefused;
    }
    if (!sameFrame) {
        CountDropped();
        StartFrame(header.frameNumber, count);
    }
    if (m_Received.test(index)) return Result::kRepeated;

    if (!HaveBuffer()) {
        Abandon();
        return Result::kNoBuffer;
    }
    // The highest index is 254, so the furthest write ends at 254 x 4096 + 4096 = 1044480, inside
    // the buffer.
    const std::uint32_t offset = index * kMaxFragmentPayload;
    assert(offset + header.payloadLength <= kAssemblyBufferSize);
    if (header.payloadLength > 0)
        std::memcpy(m_pFrameBuffer.get() + offset, fragment.payload, header.payloadLength);
    m_Received.set(index);
    ++m_nReceived;
    m_nFrameDataLen += header.payloadLength;
    // The last fragment may arrive first, so its length is kept until the frame is complete.
    if (last) m_nLastLength = header.payloadLength;
    if (m_nReceived < m_nCount) return Result::kPending;

    completed.data = m_pFrameBuffer.get();
    completed.length = (m_nCount - 1) * kMaxFragmentPayload + m_nLastLength;
    completed.frameNumber = header.frameNumber;
    completed.keyFrame = IsKeyFrameChannel(channelType);
    // m_bActive stays set here, so that repeats of this frame number are still recognised.
    m_bComplete = true;
    m_nFrameDataLen = 0;
    ++m_nFramesComplete;
    return Result::kComplete;
}

CFragmentAssembler::Result CFragmentAssembler::AddInOrder(const Fragment& fragment, int channelType,
                                                          AssembledFrame& completed) {
    const FragmentHeader& f = fragment.header;
    const std::string number = std::to_string(f.frameNumber);
    // The unfinished frame is closed first, then the new fragment goes on through the checks
    // below. If frame 0 breaks off and frame 2 arrives, two losses are told: the rest of frame 0,
    // and frame 1 missing.
    if (m_bActive && f.frameNumber != m_nCurFrameNum) {
        ++m_nFramesBroken;
        Loss("frame " + std::to_string(m_nCurFrameNum) + " lost fragments from index " +
             std::to_string(m_nReceived));
        m_bHaveLast = true;
        m_nLastNumber = m_nCurFrameNum;
        m_bActive = false;
    }
    if (!m_bActive) {
        // Has to precede the gap check, because a repeated number also differs from the last
        // number plus one.
        if (m_bHaveLast && f.frameNumber == m_nLastNumber) {
            Loss("repeated fragment of frame " + number);
            return Result::kRepeated;
        }
        if (m_bHaveLast && f.frameNumber != m_nLastNumber + 1)
            Loss("frames " + std::to_string(m_nLastNumber + 1) + " to " +
                 std::to_string(f.frameNumber - 1) + " missing");
        if (f.index != 0) {
            Broken(f.frameNumber,
                   "frame " + number + " starts at fragment " + std::to_string(f.index));
            return Result::kRefused;
        }
        StartFrame(f.frameNumber, f.count);
        m_bKeyFrame = IsKeyFrameChannel(channelType);
    }
    // For a fragment that has just opened a frame, index and count match by construction, so just
    // a count of 0 can fail here.
    if (f.index != m_nReceived || f.count != m_nCount || f.count == 0) {
        Broken(f.frameNumber, "frame " + number + ": fragment " + std::to_string(f.index) + " of " +
                                  std::to_string(f.count) + " where " +
                                  std::to_string(m_nReceived) + " was due");
        return Result::kRefused;
    }
    // Added in 64 bits, since a 32-bit sum with a large payload length could wrap and pass.
    if (std::uint64_t{m_nFrameDataLen} + f.payloadLength > kAssemblyBufferSize) {
        Broken(f.frameNumber, "frame " + number + " longer than " +
                                  std::to_string(kAssemblyBufferSize) + " bytes");
        return Result::kRefused;
    }
    if (!HaveBuffer()) {
        Broken(f.frameNumber, "frame " + number + ": no memory to put it together");
        return Result::kNoBuffer;
    }
    if (f.payloadLength > 0)
        std::memcpy(m_pFrameBuffer.get() + m_nFrameDataLen, fragment.payload, f.payloadLength);
    m_nFrameDataLen += f.payloadLength;
    ++m_nReceived;
    if (m_nReceived < m_nCount) return Result::kPending;

    completed.data = m_pFrameBuffer.get();
    completed.length = m_nFrameDataLen;
    completed.frameNumber = f.frameNumber;
    completed.keyFrame = m_bKeyFrame;
    m_bActive = false;
    m_bHaveLast = true;
    m_nLastNumber = f.frameNumber;
    m_nFrameDataLen = 0;
    ++m_nFramesComplete;
    return Result::kComplete;
}

void CFragmentAssembler::ExpectNewFrame() {
    if (m_order == Order::kInOrder) {
        if (m_bActive) {
            ++m_nFramesBroken;
            Loss("frame " + std::to_string(m_nCurFrameNum) + " cut short by screen info");
        }
        m_bHaveLast = false;
        m_nFrameDataLen = 0;
    } else {
        CountDropped();
    }
    m_nCurFrameNum = kNoFrame;
    m_bActive = false;
}

// StartFrame clears the per-frame state but also marks a frame active, so the flag is cleared
// after it.
void CFragmentAssembler::Abandon() {
    CountDropped();
    StartFrame(kNoFrame, 0);
    m_bActive = false;
}

// Any `data` pointer handed out earlier is dangling after this.
void CFragmentAssembler::ReleaseBuffer() {
    m_pFrameBuffer.reset();
    Abandon();
}

}  // namespace vantrel::protocol
