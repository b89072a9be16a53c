#pragma once
#include <cstdint>
#include <memory>

// Puts received frame-fragment messages back together: the inverse of
// CutFrame (video_messages.h).
//
// Payloads are appended in arrival order; the fragment index only says whether
// a fragment is the last of its frame (index >= count - 1). A fragment with a
// frame number other than the one being assembled starts a new frame and
// abandons the bytes of the unfinished one without a trace.
//
// Every byte comes from a remote peer: a fragment whose payload length runs
// past the end of its message, or that would carry the frame past
// kAssemblyBufferSize, is refused and abandons the frame in progress; nothing
// is ever read outside the message or written outside the buffer.
//
// Not thread-safe: one thread at a time (the viewing engine calls it on the
// thread of OnData).
namespace vantrel::protocol {

// The longest frame a viewer puts together, and the size of its reassembly
// buffer. A sender never cuts a frame above kMaxFrameLength (255 fragments of
// 4096 bytes); a viewer still accepts up to this many bytes from fragments
// whose payloads are of any size.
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
        kRefused,    // payload past the message end or past the buffer: frame abandoned
        kNoBuffer,   // the buffer could not be allocated: the payload is lost
        kPending,    // stored; the frame is not complete yet
        kComplete,   // the frame is complete and in `completed`
    };

    FragmentAssembler();
    ~FragmentAssembler();
    FragmentAssembler(const FragmentAssembler&) = delete;
    FragmentAssembler& operator=(const FragmentAssembler&) = delete;

    // Takes one received message of kind 113 with the channel type that came
    // beside it. On kComplete, `completed` describes the frame; otherwise it is
    // untouched. The frame is then done: a further fragment with the same
    // frame number starts a new frame at offset 0.
    Result Add(const char* message, std::uint32_t length, int channelType,
               AssembledFrame& completed);

    // The next fragment begins a new frame whatever its number (a new screen
    // description came). The bytes assembled so far are dropped by that fragment.
    void ExpectNewFrame();

    // Forgets the frame in progress: no frame, nothing assembled.
    void Abandon();

    // Frees the buffer and keeps the frame number. The next fragment allocates
    // a fresh buffer and its frame goes on from offset 0, as if the payloads
    // before had been lost.
    void ReleaseBuffer();

    // The frame being assembled (kNoFrame when none) and its bytes so far.
    static constexpr std::uint32_t kNoFrame = 0xFFFFFFFFu;
    std::uint32_t CurrentFrameNumber() const { return m_nCurFrameNum; }
    std::uint32_t AssembledLength() const { return m_nFrameDataLen; }
    bool HasBuffer() const { return m_pFrameBuffer != nullptr; }

private:
    std::uint32_t m_nCurFrameNum = kNoFrame;
    std::uint32_t m_nFrameDataLen = 0;
    // kAssemblyBufferSize bytes, made by the first fragment that finds it missing.
    std::unique_ptr<unsigned char[]> m_pFrameBuffer;
};

}  // namespace vantrel::protocol
