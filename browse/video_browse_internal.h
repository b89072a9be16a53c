#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "browse/IVideoEngineBrowse.h"
#include "browse/browse_recovery.h"
#include "browse/browse_settings.h"
#include "browse/video_frame_queue_internal.h"
#include "contracts/video_codec.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "protocol/fragment_assembler.h"

// The side record queued with every frame: two 32-bit integers, 8 bytes.
struct FrameExtra {
    std::uint32_t frameNumber;  // the fragments' frame number
    std::int32_t isKeyFrame;    // 1 when the completing fragment came with channel type 13
};
static_assert(sizeof(FrameExtra) == 8);

// Size of the reassembly buffer and of the render thread's work buffer: no
// frame longer than this is assembled or decoded.
constexpr std::uint32_t kBrowseFrameBufferSize = vantrel::protocol::kAssemblyBufferSize;

// The host settings an engine reads when it is made and at every accepted
// VEBrowseBegin (browse_settings.h).
struct BrowseSettings {
    std::uint32_t presentationIntervalMs = vantrel::browse::kDefaultPresentationIntervalMs;
    std::uint32_t frameQueueLimit = vantrel::browse::kDefaultFrameQueueLimit;
};

// Everything a viewing engine works with, handed to its constructor.
// IVideoEngineBrowse::Instance passes the library's own
// (LibraryBrowseCollaborators, library/library.h); tests pass fakes.
struct BrowseCollaborators {
    // The decoder, owned by the engine from here on. Null: nothing is decoded
    // (formats are still checked).
    std::unique_ptr<IVideoDecoder> pDecoder;
    // Makes the engine's frame queue, once, in the constructor. Empty, or a
    // factory that returns null: the engine has no queue and refuses every
    // VEBrowseBegin.
    std::function<std::unique_ptr<IVideoFrameQueue>()> makeFrameQueue;
    // The reassembly state; never null. The library's engines share one for the
    // whole process (a frame number survives Release); a test passes its own.
    std::shared_ptr<vantrel::protocol::CFragmentAssembler> pAssembler;
    // Reads the host settings; called on the thread of the constructor and of
    // VEBrowseBegin. Empty: the defaults.
    std::function<BrowseSettings()> readSettings;
    // The render thread's time and waits (the presentation interval). Not
    // owned; outlives the engine. Null counts as the system clock.
    vantrel::platform::Clock* pClock = &vantrel::platform::SystemClock();
};

// The viewing engine.
//
// Threads: OnData, VEBrowseBegin, VEBrowseEnd, GetFrame and CanBlt may each be
// called from any thread, also at the same time (Instance and Release are not
// guarded: one thread, with no other call in progress). The render thread of
// the current viewing session decodes queued frames into the picture buffer.
//
// Locks, always taken in this order, never the other way:
//   m_csSession -> m_csPicture -> the frame queue's own lock.
// m_csSession serialises OnData, VEBrowseBegin and VEBrowseEnd: End waits for
// an OnData in progress, and the reassembly state is never freed under it. The
// render thread never takes m_csSession, so End may hold it while joining.
// The render thread waits for the queue (or m_pWake) holding no lock, then
// takes a frame with TryPop only while holding m_csPicture; OnScreenInfo
// empties the queue inside m_csPicture, in the same hold that makes the new
// picture buffer. So a frame queued before a format is never decoded into it.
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

    // browse_recovery.h's TakeRecoveryFeedback; any thread.
    bool TakeRecoveryFeedback(vantrel::browse::RecoveryFeedback& out);

private:
    static void RenderThreadProc(void* engine);
    void RenderLoop();
    void OnFragment(const char* data, std::uint32_t length, int channelType);
    void OnScreenInfo(const char* data, std::uint32_t length);
    // Picture size of the current format, 0 when it has none. Caller holds m_csPicture.
    std::int32_t CurrentPictureSize() const;
    // Decodes one frame from the work buffer into the picture; true when a
    // picture was copied in. Render thread, holding m_csPicture.
    bool DecodeFrame(const unsigned char* frame, int length, const FrameExtra& extra);
    // After a Decode that gave a picture: whether it is whole, continuing the
    // last whole frame (or a key frame); notes what to tell the sender.
    // Render thread, holding m_csPicture.
    bool NoteDecoded(const FrameExtra& extra);
    // A frame did not decode: recovery is wanted from the last whole one.
    void NoteNotDecoded();
    // OnData's thread: the frame of this number (and maybe more) will not
    // come whole; recovery is wanted from the last frame decoded whole.
    void NoteLossAhead(std::uint32_t lostFrame);
    void ApplySettings();

    // Owned; may be null (no decoding). Init and Decode under m_csPicture.
    std::unique_ptr<IVideoDecoder> m_pDecoder;
    // Sink of the last accepted VEBrowseBegin; not owned; kept after VEBrowseEnd.
    // Written under m_csSession only while no render thread runs.
    IVideoBrowseRenderSink* m_pSink = nullptr;
    std::unique_ptr<IVideoFrameQueue> m_pFrameQueue;
    // The reassembly state and buffer; shared, not owned. The engine releases
    // its buffer at VEBrowseEnd and destruction. Used under m_csSession.
    std::shared_ptr<vantrel::protocol::CFragmentAssembler> m_pAssembler;
    // The format: written holding m_csSession and m_csPicture; read under
    // either.
    std::int32_t m_nWidth = 0;
    std::int32_t m_nHeight = 0;
    std::int32_t m_nBitCount = 24;
    // The size last reported to the sink by OnData. Guarded by m_csSession.
    std::int32_t m_nLastWidth = 0;
    std::int32_t m_nLastHeight = 0;
    // Set to 1 by the render thread (under m_csPicture), to 0 by OnData.
    std::atomic<std::int32_t> m_bCanBlt{0};
    // The render thread loops while nonzero; set before it starts, cleared by VEBrowseEnd.
    std::atomic<std::int32_t> m_bRunning{0};
    // The render thread of the current session; non-null exactly while a
    // session runs. Guarded by m_csSession.
    std::unique_ptr<vantrel::platform::Thread> m_pRenderThread;
    std::function<BrowseSettings()> m_fnReadSettings;
    vantrel::platform::Clock* const m_pClock;  // never null
    // Read by the render thread; written by VEBrowseBegin before it starts.
    std::uint32_t m_nPresentIntervalMs = vantrel::browse::kDefaultPresentationIntervalMs;
    // Guarded by m_csSession.
    std::uint64_t m_nFrameQueueLimit = vantrel::browse::kDefaultFrameQueueLimit;
    // The queue passed its limit: predicted frames are refused until the next
    // key frame. Guarded by m_csSession.
    bool m_bRefusePredicted = false;
    // The fragments' frame number of the last frame completed, and the
    // frame whose first fragment showed the last loss. Guarded by m_csSession.
    bool m_bAnyComplete = false;
    std::uint32_t m_nLastComplete = 0;
    std::uint32_t m_nLossSeenAt = 0;
    // Auto-reset. Wakes a render thread that waits for a picture buffer: set by
    // an accepted screen-info message and by VEBrowseEnd.
    std::unique_ptr<vantrel::platform::Event> m_pWake;
    // Serialises OnData, VEBrowseBegin and VEBrowseEnd. Re-entrant, so that a
    // sink may call in from OnPictureFormat.
    vantrel::platform::ReentrantLock m_csSession;
    // Re-entrant: OnPictureReady runs under it and the sink may call GetFrame.
    // Guards m_pPicture, the format members and the decoder's Init and Decode.
    vantrel::platform::ReentrantLock m_csPicture;
    std::unique_ptr<unsigned char[]> m_pPicture;  // Guarded by m_csPicture.
    // A decoded picture is in m_pPicture that the sink has not been told of.
    // Guarded by m_csPicture.
    bool m_bPresentPending = false;
    // The last frame decoded whole: its fragments' frame number and codec
    // name; none until a decoder that names its frames gave one. Guarded by m_csPicture.
    bool m_bHaveWhole = false;
    std::uint32_t m_nWholeFrame = 0;
    VideoFrameName m_WholeName;
    // What waits for the sender. Guarded by m_csRecovery.
    std::mutex m_csRecovery;
    vantrel::browse::RecoveryFeedback m_Feedback;
    // The last frame decoded whole, as m_WholeName, for OnData's thread; and
    // a loss seen ahead of the decoding (NoteLossAhead): the first frame
    // lost, before which a frame decoded whole does not end the request.
    // Guarded by m_csRecovery.
    bool m_bFeedbackWhole = false;
    VideoFrameName m_FeedbackWhole;
    bool m_bLossAhead = false;
    std::uint32_t m_nLossFrame = 0;
};
