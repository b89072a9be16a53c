#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "browse/IVideoEngineBrowse.h"
#include "browse/video_frame_queue_internal.h"
#include "contracts/IRtFaldeno.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "protocol/fragment_assembler.h"

// The side record queued with every frame: two 32-bit integers, 8 bytes.
struct FrameExtra {
    std::int32_t reserved;    // always 0; never read
    std::int32_t isKeyFrame;  // 1 when the completing fragment came with channel type 13
};
static_assert(sizeof(FrameExtra) == 8);

// Size of the reassembly buffer and of the render thread's work buffer: no
// frame longer than this is assembled or decoded.
constexpr std::uint32_t kBrowseFrameBufferSize = vantrel::protocol::kAssemblyBufferSize;

// Everything a viewing engine works with, handed to its constructor.
// IVideoEngineBrowse::Instance passes the library's own
// (LibraryBrowseCollaborators); tests pass fakes.
struct BrowseCollaborators {
    // The codec. Null: nothing is decoded (formats are still checked).
    IRtFaldeno* pFaldeno = nullptr;
    // Called once by the engine's destructor when pFaldeno is not null.
    std::function<void()> releaseFaldeno;
    // Makes the engine's frame queue, once, in the constructor. Empty, or a
    // factory that returns null: the engine has no queue and refuses every
    // VEBrowseBegin.
    std::function<std::unique_ptr<IVideoFrameQueue>()> makeFrameQueue;
    // The reassembly state; never null. The library's engines share one for the
    // whole process (a frame number survives Release); a test passes its own.
    std::shared_ptr<vantrel::protocol::FragmentAssembler> pAssembler;
};

// The library's own parts: the process-wide codec (IRtFaldeno::Instance and
// Release), CVideoFrameQueue::Create and the process-wide reassembly state. Takes a codec reference: hand the
// result to exactly one engine.
BrowseCollaborators LibraryBrowseCollaborators();

// The viewing engine. Threads: the caller's thread makes every interface call
// (Instance, Release, Begin, End and OnData one at a time); the render thread of
// the current viewing session decodes queued frames into the picture buffer.
// m_csPicture and the queue's own lock are never held together.
class CVideoBrowse final : public IVideoEngineBrowse {
public:
    explicit CVideoBrowse(BrowseCollaborators collaborators);
    // Ends a running session first: the render thread has stopped before the
    // members go.
    ~CVideoBrowse();
    CVideoBrowse(const CVideoBrowse&) = delete;
    CVideoBrowse& operator=(const CVideoBrowse&) = delete;

    int VEBrowseBegin(std::uintptr_t context, IVideoBrowseRenderSink* sink) override;
    void VEBrowseEnd() override;
    void VEBrowseReserved1(std::uint32_t) override {}
    void VEBrowseReserved2(std::uint32_t) override {}
    void VEBrowseReserved3(std::uint32_t) override {}
    void OnData(const char* data, std::uint32_t length, int channelType) override;
    void VEBrowseReserved4(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
    void GetFrame(char* buffer, unsigned int capacity, unsigned int* outLength) override;
    int CanBlt() override;

    // The engine's queue (owned by the engine; null when it could not be made).
    IVideoFrameQueue* FrameQueue() const { return m_pFrameQueue.get(); }

private:
    static void RenderThreadProc(void* engine);
    void RenderLoop();
    void OnFragment(const char* data, std::uint32_t length, int channelType);
    void OnScreenInfo(const char* data, std::uint32_t length);
    // Picture size of the current format, 0 when it has none. Caller holds m_csPicture.
    std::int32_t CurrentPictureSize() const;

    // Set at construction, released at destruction; may be null (no decoding).
    IRtFaldeno* m_pFaldeno;
    std::function<void()> m_fnReleaseFaldeno;
    // Sink of the last accepted VEBrowseBegin; not owned; kept after VEBrowseEnd.
    // Written on the caller's thread only while no render thread runs.
    IVideoBrowseRenderSink* m_pSink = nullptr;
    std::unique_ptr<IVideoFrameQueue> m_pFrameQueue;
    // The reassembly state and buffer; process-wide, not owned. The engine
    // releases its buffer at VEBrowseEnd and destruction. Caller's thread only.
    std::shared_ptr<vantrel::protocol::FragmentAssembler> m_pAssembler;
    // The format: written under m_csPicture on the caller's thread, read there
    // freely and by the render thread under m_csPicture.
    std::int32_t m_nWidth = 0;
    std::int32_t m_nHeight = 0;
    std::int32_t m_nBitCount = 24;
    // The size last reported to the sink by OnData. Caller's thread only.
    std::int32_t m_nLastWidth = 0;
    std::int32_t m_nLastHeight = 0;
    // Set to 1 by the render thread (under m_csPicture), to 0 by OnData.
    std::atomic<std::int32_t> m_bCanBlt{0};
    // The render thread loops while nonzero; set before it starts, cleared by VEBrowseEnd.
    std::atomic<std::int32_t> m_bRunning{0};
    // The render thread of the current session; non-null exactly while a session runs.
    std::unique_ptr<vantrel::platform::Thread> m_hRenderThread;
    // Re-entrant: OnPictureReady runs under it and the sink may call GetFrame.
    // Guards m_pPicture, the format members and the decoder's Init and Decode.
    vantrel::platform::ReentrantLock m_csPicture;
    std::unique_ptr<unsigned char[]> m_pPicture;  // Guarded by m_csPicture.
};
