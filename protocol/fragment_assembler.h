#pragma once
#include <bitset>
#include <cstdint>
#include <memory>

// Puts received frame-fragment messages back together: the inverse of
// CutFrame (video_messages.h).
//
// A fragment's payload goes to its place in the frame: index x 4096 bytes, as
// CutFrame cuts it. Every fragment but the last (index count - 1) carries a
// full 4096 bytes, the last 0 to 4096. Fragments may come in any order; a
// repeated index is ignored, and so is every fragment of a frame number that
// has just been completed (a repeated message must not be decoded twice). A
// frame is complete when every index of its count has come. A count of 0 is
// taken as 1. A fragment with a frame number other than the one being
// assembled starts a new frame and abandons the unfinished one without a trace.
//
// Every byte comes from a remote peer: a fragment whose payload length runs
// past the end of its message, whose payload does not fit its place, whose
// index is not below its count, or whose count differs from the count of the
// frame it belongs to, is refused and abandons the frame in progress; nothing is
// ever read outside the message or written outside the buffer.
//
// Not thread-safe: one thread at a time (the viewing engine calls it on the
// thread of OnData).
namespace vantrel::protocol {

// The size of a viewer's reassembly buffer. The longest frame it can put
// together is kMaxFrameLength (255 fragments of 4096 bytes), the longest a
// sender cuts.
constexpr std::uint32_t kAssemblyBufferSize = 1048576;

// A whole frame, as the last of its fragments completed it. `data` points into
// the assembler's buffer and stays valid until the next call on the assembler.
struct AssembledFrame {
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
    std::uint32_t frameNumber = 0;
    bool keyFrame = false;  // the completing fragment came on the key-frame channel
};

class FragmentAssembler {
public:
    enum class Result {
        kMalformed,  // shorter than a fragment header: dropped, nothing changed
        kRefused,    // does not fit (see above): the frame in progress is abandoned
        kRepeated,   // an index already stored, or a frame already completed: ignored
        kNoBuffer,   // the buffer could not be allocated: the frame is abandoned
        kPending,    // stored; the frame is not complete yet
        kComplete,   // the frame is complete and in `completed`
    };

    FragmentAssembler();
    ~FragmentAssembler();
    FragmentAssembler(const FragmentAssembler&) = delete;
    FragmentAssembler& operator=(const FragmentAssembler&) = delete;

    // Takes one received message of kind 113 with the channel type that came
    // beside it. On kComplete, `completed` describes the frame; otherwise it is
    // untouched. The frame is then done: further fragments with its number are
    // repeats, until a fragment of another number comes.
    Result Add(const char* message, std::uint32_t length, int channelType,
               AssembledFrame& completed);

    // The next fragment begins a new frame whatever its number (a new screen
    // description came). The bytes assembled so far are dropped by that fragment.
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

private:
    void StartFrame(std::uint32_t frameNumber, std::uint32_t count);

    std::uint32_t m_nCurFrameNum = kNoFrame;
    std::uint32_t m_nFrameDataLen = 0;
    std::uint32_t m_nCount = 0;     // fragments of the current frame (1..255)
    std::uint32_t m_nReceived = 0;  // distinct indices stored
    std::uint32_t m_nLastLength = 0;  // payload bytes of index m_nCount - 1
    bool m_bComplete = false;       // the current frame number was completed
    // A frame is in progress or was just completed. Separate from the number,
    // since every 32-bit value is a frame number a peer may send.
    bool m_bActive = false;
    std::bitset<256> m_Received;    // indices stored
    // kAssemblyBufferSize bytes, made by the first fragment that finds it missing.
    std::unique_ptr<unsigned char[]> m_pFrameBuffer;
};

}  // namespace vantrel::protocol
