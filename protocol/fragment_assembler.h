#pragma once
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/h/vantrel_export.h"

// Puts received frame-fragment messages back together: the inverse of
// CutFrame (video_messages.h). One assembler serves the viewing engine and
// every program that reads the engine's messages; it follows one of two rules.
//
// Any order (the viewing engine's rule, the default): a fragment's payload
// goes to its place in the frame: index x 4096 bytes, as CutFrame cuts it.
// Every fragment but the last (index count - 1) carries a full 4096 bytes, the
// last 0 to 4096. Fragments may come in any order; a repeated index is
// ignored, and so is every fragment of a frame number that has just been
// completed (a repeated message must not be decoded twice). A frame is
// complete when every index of its count has come. A count of 0 is taken as 1.
// A fragment with a frame number other than the one being assembled starts a
// new frame and abandons the unfinished one. A fragment whose payload length
// runs past the end of its message, whose payload does not fit its place,
// whose index is not below its count, or whose count differs from the count of
// the frame it belongs to, is refused and abandons the frame in progress.
//
// In order (a careful receiver's rule, for a transport that keeps order): a
// frame is whole when fragments 0 .. count-1 of one frame number arrived in
// order, each with the same nonzero count; payloads of any length are put one
// after the other, up to kAssemblyBufferSize bytes. Anything else (a gap in
// frame numbers, a missing, repeated or out-of-order fragment, a count of 0, a
// longer frame) is a loss: the broken frame is dropped and the loss is told
// to the loss callback with a line saying what was lost. A message that is no
// fragment (shorter than its header, or a payload length past its end)
// changes nothing. The key-frame mark comes from the frame's first fragment.
//
// Every byte comes from a remote peer: nothing is ever read outside the
// message or written outside the buffer.
//
// Not thread-safe: one thread at a time (the viewing engine calls it on the
// thread of OnData). The loss callback is called on the thread of Add or
// ExpectNewFrame and must not call the assembler.
namespace vantrel::protocol {

struct Fragment;  // video_messages.h

// The size of a viewer's reassembly buffer. The longest frame it can put
// together in any order is kMaxFrameLength (255 fragments of 4096 bytes), the
// longest a sender cuts.
constexpr std::uint32_t kAssemblyBufferSize = 1048576;

// A whole frame, as the last of its fragments completed it. `data` points into
// the assembler's buffer and stays valid until the next call on the assembler.
struct AssembledFrame {
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
    std::uint32_t frameNumber = 0;
    // Any order: the completing fragment came on the key-frame channel.
    // In order: the first fragment did.
    bool keyFrame = false;
};

class VANTREL_API CFragmentAssembler {
public:
    enum class Order {
        kAny,      // the viewing engine's rule (above)
        kInOrder,  // the careful receiver's rule (above)
    };
    using LossCallback = std::function<void(const std::string& what)>;

    enum class Result {
        kMalformed,  // no fragment (see above): dropped, nothing changed
        kRefused,    // does not fit the rule: the frame in progress is abandoned
        kRepeated,   // any order: an index already stored, or a frame already completed: ignored
        kNoBuffer,   // the buffer could not be allocated: the frame is abandoned
        kPending,    // stored; the frame is not complete yet
        kComplete,   // the frame is complete and in `completed`
    };

    // Any order, no loss callback.
    CFragmentAssembler();
    // `onLoss` may be empty; the any-order rule calls it for no loss.
    explicit CFragmentAssembler(Order order, LossCallback onLoss = {});
    ~CFragmentAssembler();
    CFragmentAssembler(const CFragmentAssembler&) = delete;
    CFragmentAssembler& operator=(const CFragmentAssembler&) = delete;

    // Takes one received message of kind 113 with the channel type that came
    // beside it. On kComplete, `completed` describes the frame; otherwise it is
    // untouched. The frame is then done: any order, further fragments with its
    // number are repeats, until a fragment of another number comes; in order,
    // the next frame number is due.
    Result Add(const char* message, std::uint32_t length, int channelType,
               AssembledFrame& completed);

    // A new screen description came: the sharing side may have restarted its
    // numbering. Any order: the next fragment begins a new frame whatever its
    // number, and drops the bytes assembled so far. In order: a frame in
    // progress is a loss ("cut short by screen info"), and the next fragment's
    // number is not compared with the last one.
    void ExpectNewFrame();

    // Forgets the frame in progress: no frame, nothing assembled.
    void Abandon();

    // Frees the buffer and forgets the frame in progress (its payloads are
    // gone with the buffer). The next fragment allocates a fresh buffer.
    void ReleaseBuffer();

    // The frame being assembled or last completed (kNoFrame when none) and the
    // bytes of it stored so far (0 once complete).
    static constexpr std::uint32_t kNoFrame = 0xFFFFFFFFu;
    std::uint32_t CurrentFrameNumber() const { return m_nCurFrameNum; }
    std::uint32_t AssembledLength() const { return m_nFrameDataLen; }
    bool HasBuffer() const { return m_pFrameBuffer != nullptr; }

    // Frames completed, and frames given up broken. In order: every loss that
    // drops a frame. Any order: every frame abandoned with fragments stored.
    std::uint64_t FramesComplete() const { return m_nFramesComplete; }
    std::uint64_t FramesBroken() const { return m_nFramesBroken; }

private:
    Result AddAnyOrder(const Fragment& fragment, int channelType, AssembledFrame& completed);
    Result AddInOrder(const Fragment& fragment, int channelType, AssembledFrame& completed);
    bool HaveBuffer();
    void StartFrame(std::uint32_t frameNumber, std::uint32_t count);
    // Any order: counts the frame in progress as broken when it has fragments
    // stored and is not complete.
    void CountDropped();
    // In order: the frame numbered `frameNumber` is broken; `what` says why.
    void Broken(std::uint32_t frameNumber, const std::string& what);
    void Loss(const std::string& what);

    const Order m_order;
    const LossCallback m_fnOnLoss;
    std::uint32_t m_nCurFrameNum = kNoFrame;
    std::uint32_t m_nFrameDataLen = 0;
    std::uint32_t m_nCount = 0;       // fragments of the current frame (1..255)
    std::uint32_t m_nReceived = 0;    // distinct indices stored; in order, the next index due
    std::uint32_t m_nLastLength = 0;  // payload bytes of index m_nCount - 1
    bool m_bComplete = false;         // the current frame number was completed
    // A frame is in progress or was just completed (in order: in progress).
    // Separate from the number, since every 32-bit value is a frame number a
    // peer may send.
    bool m_bActive = false;
    bool m_bKeyFrame = false;  // in order: the first fragment's channel
    // In order: m_nLastNumber is the last frame finished or dropped.
    bool m_bHaveLast = false;
    std::uint32_t m_nLastNumber = 0;
    std::bitset<256> m_Received;  // indices stored
    std::uint64_t m_nFramesComplete = 0;
    std::uint64_t m_nFramesBroken = 0;
    // kAssemblyBufferSize bytes, made by the first fragment that finds it missing.
    std::unique_ptr<unsigned char[]> m_pFrameBuffer;
};

}  // namespace vantrel::protocol
