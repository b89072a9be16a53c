#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "browse/video_browse_internal.h"
#include "contracts/ostrilo.h"
#include "contracts/picture_format.h"
#include "protocol/video_messages.h"

namespace {}  // namespace

CVideoBrowse::CVideoBrowse(BrowseCollaborators collaborators)
    : m_pDecoder(std::move(collaborators.pDecoder)),
      m_pAssembler(std::move(collaborators.pAssembler)),
      m_fnReadSettings(std::move(collaborators.readSettings)),
      m_pClock(collaborators.pClock != nullptr ? collaborators.pClock
                                               : &vantrel::platform::SystemClock()),
      m_pWake(vantrel::platform::CreateEvent(vantrel::platform::Event::Mode::kAutoReset, false)) {
    assert(m_pAssembler != nullptr);
    if (collaborators.makeFrameQueue) m_pFrameQueue = collaborators.makeFrameQueue();
    ApplySettings();
    CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::CVideoBrowse()";
}

CVideoBrowse::~CVideoBrowse() {
    VEBrowseEnd();
    {
        std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
        m_pDecoder.reset();
    }
    if (m_pFrameQueue) {
        m_pFrameQueue->Stop();
        m_pFrameQueue->Clear();
        m_pFrameQueue.reset();
    }
    m_pAssembler->ReleaseBuffer();
    {
        std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
        m_pPicture.reset();
    }
    CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::~CVideoBrowse()";
}

void CVideoBrowse::ApplySettings() {
    const BrowseSettings settings = m_fnReadSettings ? m_fnReadSettings() : BrowseSettings{};
    m_nPresentIntervalMs =
        std::min(settings.presentationIntervalMs, vantrel::browse::kMaxPresentationIntervalMs);
    m_nFrameQueueLimit = std::max(settings.frameQueueLimit, vantrel::browse::kMinFrameQueueLimit);
}

int CVideoBrowse::VEBrowseBegin(std::uintptr_t context, IVideoBrowseRenderSink* sink) {
    std::lock_guard<vantrel::platform::ReentrantLock> session(m_csSession);
    CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::VEBrowseBegin() W:" << m_nWidth
                                 << " H:" << m_nHeight << " B:" << m_nBitCount;
    if (context == 0 || sink == nullptr) return kVEResultRefused;
    // A second render thread would outlive the VEBrowseEnd that stops the first.
    if (m_pRenderThread) return kVEResultRefused;
    if (!m_pFrameQueue || !m_pWake) return kVEResultRefused;

    ApplySettings();
    m_pSink = sink;
    const VERect first{0, 0, m_nWidth, m_nHeight};
    m_pSink->OnPictureFormat(&first, m_nBitCount, 1);
    m_pFrameQueue->Reset();
    const VERect second{0, 0, m_nWidth, m_nHeight};
    m_pSink->OnPictureFormat(&second, m_nBitCount, 0);

    m_pWake->Reset();
    m_bRunning = 1;
    m_pRenderThread = vantrel::platform::CreateThread(&CVideoBrowse::RenderThreadProc, this);
    if (!m_pRenderThread) {
        m_bRunning = 0;
        return kVEResultRefused;
    }
    return 0;
}

void CVideoBrowse::VEBrowseEnd() {
    // Waits for an OnData or Begin in progress.
    std::lock_guard<vantrel::platform::ReentrantLock> session(m_csSession);
    CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::VEBrowseEnd()";
    if (m_pSink == nullptr) return;

    // Cleared before the wake-ups, so that a woken render thread leaves at once
    // rather than finding a stopped queue again.
    m_bRunning = 0;
    if (m_pFrameQueue) {
        m_pFrameQueue->Stop();
        m_pFrameQueue->Clear();
    }
    if (m_pWake) m_pWake->Set();
    {
        std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
        m_nWidth = 0;
        m_nHeight = 0;
    }
    m_nLastWidth = 0;
    m_nLastHeight = 0;
    if (m_pRenderThread) {
        m_pRenderThread->Join();
        m_pRenderThread.reset();
    }
    m_pAssembler->ReleaseBuffer();
    std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
    m_pPicture.reset();
    m_bPresentPending = false;
}

std::int32_t CVideoBrowse::CurrentPictureSize() const {
    const std::int32_t size = vantrel::PictureSize(m_nBitCount, m_nWidth, m_nHeight);
    return size > 0 ? size : 0;
}

void CVideoBrowse::GetFrame(char* buffer, unsigned int capacity, unsigned int* outLength) {
    if (capacity == 0 || buffer == nullptr || outLength == nullptr) return;
    *outLength = 0;
    std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
    if (!m_pPicture) return;
    const auto size = static_cast<std::uint32_t>(CurrentPictureSize());
    std::memcpy(buffer, m_pPicture.get(), size < capacity ? size : capacity);
    *outLength = size;
}

int CVideoBrowse::CanBlt() {
    const std::int32_t canBlt = m_bCanBlt;
    if (canBlt == 0) CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::Can not Blt!";
    return canBlt;
}

void CVideoBrowse::OnData(const char* data, std::uint32_t length, int channelType) {
    if (data == nullptr) return;
    std::lock_guard<vantrel::platform::ReentrantLock> session(m_csSession);
    std::uint32_t kind = 0;
    if (!vantrel::protocol::ReadKind(data, length, kind)) return;
    if (kind == vantrel::protocol::kFrameFragmentMessage)
        OnFragment(data, length, channelType);
    else if (kind == vantrel::protocol::kScreenInfoMessage)
        OnScreenInfo(data, length);
}

void CVideoBrowse::OnFragment(const char* data, std::uint32_t length, int channelType) {
    vantrel::protocol::AssembledFrame frame;
    const auto added = m_pAssembler->Add(data, length, channelType, frame);
    using Result = vantrel::protocol::CFragmentAssembler::Result;
    if (added == Result::kPending || added == Result::kComplete) {
        // A fragment of a frame past the one after the last completed: a
        // frame was lost. Recovery is asked for now, not when a later frame
        // has come whole and failed to decode.
        vantrel::protocol::FragmentHeader header;
        std::uint32_t offset = 0;
        if (m_bAnyComplete &&
            vantrel::protocol::ParseFragmentHeader(data, length, header, offset)) {
            const auto ahead = static_cast<std::int32_t>(header.frameNumber - m_nLastComplete);
            if (ahead > 1 && header.frameNumber != m_nLossSeenAt) {
                m_nLossSeenAt = header.frameNumber;
                NoteLossAhead(m_nLastComplete + 1);
            }
        }
    }
    if (added != Result::kComplete) return;
    m_bAnyComplete = true;
    m_nLastComplete = frame.frameNumber;

    const std::int32_t isKeyFrame = frame.keyFrame ? 1 : 0;
    if (isKeyFrame == 1 || frame.frameNumber % 10 == 0) {
        CRtLogLine(kRtLogLevelEvent)
            << "CVideoBrowse::Get Frame DataLen = " << frame.length << " KeyFrame  = " << isKeyFrame
            << " FrameNum  = " << frame.frameNumber;
    }
    if (!m_pFrameQueue) return;
    const FrameExtra extra{frame.frameNumber, isKeyFrame};
    if (isKeyFrame == 1) {
        // Decoding can start again from here: what waits is superseded.
        const int waiting = m_pFrameQueue->GetCount();
        if (waiting > 0) {
            CRtLogLine(kRtLogLevelEvent)
                << "CVideoBrowse::Skip All Pre Frame Num = " << static_cast<std::uint32_t>(waiting);
            m_pFrameQueue->Clear();
        }
        m_bRefusePredicted = false;
    } else if (m_bRefusePredicted) {
        return;  // could not be decoded without the frames dropped before it
    } else if (m_pFrameQueue->GetByteCount() + frame.length > m_nFrameQueueLimit) {
        const int waiting = m_pFrameQueue->GetCount();
        CRtLogLine(kRtLogLevelEvent)
            << "CVideoBrowse::Frame Queue Full, Skip " << static_cast<std::uint32_t>(waiting)
            << " Frames Until The Next Key Frame, Limit = "
            << static_cast<std::uint32_t>(m_nFrameQueueLimit);
        m_pFrameQueue->Clear();
        m_bRefusePredicted = true;
        return;
    }
    m_pFrameQueue->Push(frame.data, static_cast<int>(frame.length), &extra,
                        static_cast<int>(sizeof(extra)));
}

void CVideoBrowse::OnScreenInfo(const char* data, std::uint32_t length) {
    vantrel::protocol::ScreenInfo info;
    if (!vantrel::protocol::ParseScreenInfo(data, length, info)) return;
    m_pAssembler->ExpectNewFrame();
    m_bAnyComplete = false;

    const auto bits = static_cast<std::int32_t>(info.bitsPerPixel);
    const auto width = static_cast<std::int32_t>(info.width);
    const auto height = static_cast<std::int32_t>(info.height);
    {
        std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
        // A format with a size or depth that is not positive, or whose picture
        // size does not fit in a signed 32-bit integer, is refused before it
        // reaches the decoder, with or without a codec.
        const bool sizeOk = vantrel::PictureSize(bits, width, height) >= 0;
        // A sharer sends its format again before every key frame it is asked
        // for. The same format keeps the decoder and the picture buffer (the key
        // frame that follows restarts the decoding): a new decoder and picture
        // each time cost about 30 MB of allocations at 1080p, every time.
        const bool sameFormat = m_pPicture != nullptr && bits == m_nBitCount && width == m_nWidth &&
                                height == m_nHeight;
        if (!sizeOk ||
            (m_pDecoder != nullptr && !sameFormat && m_pDecoder->Init(bits, width, height) != 0)) {
            CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::Initialize H264 Codec Failed!";
            return;
        }
        m_nBitCount = bits;
        m_nWidth = width;
        m_nHeight = height;
        m_bHaveWhole = false;  // a new stream starts with its key frame
        {
            std::lock_guard<std::mutex> recovery(m_csRecovery);
            m_bFeedbackWhole = false;
            m_bLossAhead = false;
        }
        if (!sameFormat) {
            m_pPicture.reset();
            // Left unfilled: a peer may announce a picture of up to 2 GB, and its
            // content is undefined until the first decoded picture is copied in.
            m_pPicture.reset(new (std::nothrow) unsigned char[CurrentPictureSize()]);
        }
        // In the same hold: the render thread takes frames only under this
        // lock, so none queued before this format reaches the new picture.
        if (m_pFrameQueue) m_pFrameQueue->Clear();
        m_bCanBlt = 0;
        m_bPresentPending = false;
    }
    if (m_pWake) m_pWake->Set();
    CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::Get Screen Info W:" << m_nWidth
                                 << " H:" << m_nHeight << " B:" << m_nBitCount;
    if (m_nWidth == m_nLastWidth && m_nHeight == m_nLastHeight) {
        CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::Get Same Screen Info W:" << m_nWidth
                                     << " H:" << m_nHeight << " B:" << m_nBitCount;
        return;
    }
    if (m_pSink != nullptr) {
        const VERect first{0, 0, m_nWidth, m_nHeight};
        m_pSink->OnPictureFormat(&first, m_nBitCount, 1);
    }
    if (m_pSink != nullptr) {
        const VERect second{0, 0, m_nWidth, m_nHeight};
        m_pSink->OnPictureFormat(&second, m_nBitCount, 0);
    }
    m_nLastWidth = m_nWidth;
    m_nLastHeight = m_nHeight;
}

void CVideoBrowse::RenderThreadProc(void* engine) {
    auto* self = static_cast<CVideoBrowse*>(engine);
    if (self == nullptr || !self->m_pFrameQueue) return;
    self->RenderLoop();
}

bool CVideoBrowse::DecodeFrame(const unsigned char* frame, int length, const FrameExtra& extra) {
    if (m_pDecoder == nullptr) return false;  // no codec object: the frame is dropped
    unsigned char* outPicture = nullptr;
    int outLength = 0;
    if (m_pDecoder->Decode(&outPicture, &outLength, frame, length, extra.isKeyFrame) != 0) {
        CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::H264 Decode Failed!";
        NoteNotDecoded();
        return false;
    }
    if (outLength <= 0 || outLength > CurrentPictureSize() || outPicture == nullptr ||
        !m_pPicture) {
        CRtLogLine(kRtLogLevelEvent)
            << "CVideoBrowse::Decode Out Data Len Error, Len = " << outLength;
        return false;
    }
    if (!NoteDecoded(extra)) return false;
    if (m_bCanBlt == 0 && extra.isKeyFrame == 1) {
        m_bCanBlt = 1;
        CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::We Get I Frame!";
    }
    std::memcpy(m_pPicture.get(), outPicture, static_cast<std::size_t>(outLength));
    return true;
}

bool CVideoBrowse::NoteDecoded(const FrameExtra& extra) {
    VideoFrameName name, markedName;
    bool marked = false;
    if (!m_pDecoder->LastFrame(&name, &marked, &markedName))
        return true;  // a decoder that names no frames
    constexpr std::uint32_t kNumberMask = (1u << 15) - 1;
    if (extra.isKeyFrame != 1 && m_bHaveWhole) {
        // One frame of the stream per frame number: a delta frame continues
        // what the viewer holds only when the codec's numbers moved on as far
        // as the fragments' did (over lost frames too, for a recovery). A
        // delta frame after a lost key frame decodes from the older pictures
        // without an error, and does not pass.
        const bool continues = name.keyId == m_WholeName.keyId &&
                               ((name.number - m_WholeName.number) & kNumberMask) ==
                                   ((extra.frameNumber - m_nWholeFrame) & kNumberMask) &&
                               extra.frameNumber != m_nWholeFrame;
        if (!continues) {
            CRtLogLine(kRtLogLevelEvent)
                << "CVideoBrowse::Frame does not follow the last whole one, FrameNum = "
                << extra.frameNumber;
            NoteNotDecoded();
            return false;
        }
    } else if (extra.isKeyFrame != 1) {
        return true;  // before the first key frame the decoder gives nothing anyway
    }
    m_bHaveWhole = true;
    m_nWholeFrame = extra.frameNumber;
    m_WholeName = name;
    std::lock_guard<std::mutex> lock(m_csRecovery);
    m_bFeedbackWhole = true;
    m_FeedbackWhole = name;
    if (m_bLossAhead && static_cast<std::int32_t>(extra.frameNumber - m_nLossFrame) < 0) {
        // Decoded before the lost frame: the request stands, from here.
        if (m_Feedback.recover) m_Feedback.lastGood = {name.keyId, name.number};
    } else {
        m_bLossAhead = false;
        m_Feedback.recover = false;
    }
    if (marked) {
        m_Feedback.confirm = true;
        m_Feedback.confirmed = {markedName.keyId, markedName.number};
    }
    return true;
}

void CVideoBrowse::NoteLossAhead(std::uint32_t lostFrame) {
    std::lock_guard<std::mutex> lock(m_csRecovery);
    if (!m_bFeedbackWhole) return;  // nothing to recover from: the key-frame path
    m_Feedback.recover = true;
    m_Feedback.lastGood = {m_FeedbackWhole.keyId, m_FeedbackWhole.number};
    m_bLossAhead = true;
    m_nLossFrame = lostFrame;
}

void CVideoBrowse::NoteNotDecoded() {
    if (!m_bHaveWhole) return;  // nothing to recover from: the key-frame path
    std::lock_guard<std::mutex> lock(m_csRecovery);
    m_Feedback.recover = true;
    m_Feedback.lastGood = {m_WholeName.keyId, m_WholeName.number};
}

bool CVideoBrowse::TakeRecoveryFeedback(vantrel::browse::RecoveryFeedback& out) {
    std::lock_guard<std::mutex> lock(m_csRecovery);
    if (!m_Feedback.recover && !m_Feedback.confirm) return false;
    out = m_Feedback;
    m_Feedback = {};
    return true;
}

// Frames are decoded as soon as they come; only the telling of the sink is
// paced: OnPictureReady at most once per presentation interval, always for the
// newest picture, which waits at most until the interval ends. The interval is
// measured on the collaborators' clock, in whole milliseconds of its tick.
void CVideoBrowse::RenderLoop() {
    vantrel::platform::Clock& clock = *m_pClock;
    // Woken by a frame, and by VEBrowseEnd (which stops the queue after
    // clearing m_bRunning).
    const vantrel::platform::TimedWait waitForFrame = [this](std::uint32_t timeoutMs) {
        return m_pFrameQueue->WaitForFrame(timeoutMs) != 0 || m_bRunning == 0;
    };
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[kBrowseFrameBufferSize]);
    const std::uint32_t interval = m_nPresentIntervalMs;
    // As if the last picture had been presented one interval ago: the first
    // one is presented at once. Times are ticks; their differences are taken
    // in unsigned 32-bit arithmetic, so the count may wrap.
    std::uint32_t lastPresented = clock.NowMs() - interval;
    while (m_bRunning != 0) {
        bool havePicture;
        bool pending;
        {
            std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
            havePicture = m_pPicture != nullptr;
            pending = m_bPresentPending;
        }
        if (!havePicture || !work) {
            // Frames wait in the queue until a screen-info message makes the
            // picture buffer (and empties the queue).
            clock.WaitOn(*m_pWake, vantrel::platform::kWaitInfinite);
            continue;
        }
        std::uint32_t timeoutMs = vantrel::platform::kWaitInfinite;
        if (pending) {
            const std::uint32_t elapsed = clock.NowMs() - lastPresented;
            timeoutMs = elapsed >= interval ? 0 : interval - elapsed;
        }
        if (timeoutMs > 0) clock.Wait(timeoutMs, waitForFrame);
        if (m_bRunning == 0) break;

        std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
        int frameLength = 0;
        FrameExtra extra{0, 0};
        int extraLength = 0;
        if (m_pPicture &&
            m_pFrameQueue->TryPop(work.get(), static_cast<int>(kBrowseFrameBufferSize),
                                  &frameLength, &extra, static_cast<int>(sizeof(extra)),
                                  &extraLength) != 0 &&
            DecodeFrame(work.get(), frameLength, extra))
            m_bPresentPending = true;
        const std::uint32_t now = clock.NowMs();
        if (m_bPresentPending && now - lastPresented >= interval) {
            m_bPresentPending = false;
            lastPresented = now;
            const VERect rect{0, 0, m_nWidth, m_nHeight};
            if (m_pSink != nullptr) m_pSink->OnPictureReady(&rect);
        }
    }
    work.reset();
    CRtLogLine(kRtLogLevelEvent) << "CVideoBrowse::Render Thread Terminated!";
}
