#include <cassert>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "browse/video_browse_internal.h"
#include "contracts/ostrilo.h"
#include "contracts/picture_format.h"
#include "protocol/video_messages.h"

namespace {

constexpr int kResultRefused = 10001;
constexpr std::uint32_t kNoFrame = 0xFFFFFFFFu;

// The reassembly state: process-wide, shared by every engine object, kept
// across VEBrowseBegin, VEBrowseEnd, construction and Release. Used only on the
// thread that calls OnData.
std::uint32_t s_nCurFrameNum = kNoFrame;  // frame being assembled
std::uint32_t s_nFrameDataLen = 0;        // its payload bytes so far

CVideoBrowse* s_pVideoBrowse = nullptr;

template <typename... Parts>
void Log(const Parts&... parts) {
    char buffer[kRtLogLineSize];
    CRtLog::CRtLogRecorder recorder(buffer, sizeof(buffer));
    (recorder << ... << parts);
    CRtLog::Instance()->TraceString(2, 0, recorder);
}

void AbandonFrame() {
    s_nFrameDataLen = 0;
    s_nCurFrameNum = kNoFrame;
}

}  // namespace

BrowseCollaborators LibraryBrowseCollaborators() {
    BrowseCollaborators parts;
    parts.pFaldeno = IRtFaldeno::Instance();
    parts.releaseFaldeno = [] { IRtFaldeno::Release(); };
    parts.makeFrameQueue = []() -> std::unique_ptr<IVideoFrameQueue> {
        return CVideoFrameQueue::Create();
    };
    return parts;
}

IVideoEngineBrowse* IVideoEngineBrowse::Instance() {
    // The parts are taken only once the engine's memory is there.
    if (s_pVideoBrowse == nullptr)
        s_pVideoBrowse = new (std::nothrow) CVideoBrowse(LibraryBrowseCollaborators());
    return s_pVideoBrowse;
}

void IVideoEngineBrowse::Release() {
    if (s_pVideoBrowse == nullptr) return;
    delete s_pVideoBrowse;
    s_pVideoBrowse = nullptr;
}

void CVideoBrowse::ResetReassemblyState() {
    AbandonFrame();
}

CVideoBrowse::CVideoBrowse(BrowseCollaborators collaborators)
    : m_pFaldeno(collaborators.pFaldeno),
      m_releaseFaldeno(std::move(collaborators.releaseFaldeno)) {
    if (collaborators.makeFrameQueue) m_pFrameQueue = collaborators.makeFrameQueue();
    Log("CVideoBrowse::CVideoBrowse()");
}

CVideoBrowse::~CVideoBrowse() {
    VEBrowseEnd();
    if (m_pFaldeno != nullptr) {
        if (m_releaseFaldeno) m_releaseFaldeno();
        m_pFaldeno = nullptr;
    }
    if (m_pFrameQueue) {
        m_pFrameQueue->Stop();
        m_pFrameQueue->Clear();
        m_pFrameQueue.reset();
    }
    m_pFrameBuffer.reset();
    {
        std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
        m_pPicture.reset();
    }
    Log("CVideoBrowse::~CVideoBrowse()");
}

int CVideoBrowse::VEBrowseBegin(std::uintptr_t context, IVideoBrowseRenderSink* sink) {
    Log("CVideoBrowse::VEBrowseBegin() W:", m_nWidth, " H:", m_nHeight, " B:", m_nBitCount);
    if (context == 0 || sink == nullptr) return kResultRefused;
    // A second render thread would outlive the VEBrowseEnd that stops the first.
    if (m_hRenderThread) return kResultRefused;
    if (!m_pFrameQueue) return kResultRefused;

    m_pSink = sink;
    const VERect first{0, 0, m_nWidth, m_nHeight};
    m_pSink->OnPictureFormat(&first, m_nBitCount, 1);
    m_pFrameQueue->Reset();
    const VERect second{0, 0, m_nWidth, m_nHeight};
    m_pSink->OnPictureFormat(&second, m_nBitCount, 0);

    m_bRunning = 1;
    m_hRenderThread = vantrel::platform::CreateThread(&CVideoBrowse::RenderThreadProc, this);
    if (!m_hRenderThread) {
        m_bRunning = 0;
        return kResultRefused;
    }
    return 0;
}

void CVideoBrowse::VEBrowseEnd() {
    Log("CVideoBrowse::VEBrowseEnd()");
    if (m_pSink == nullptr) return;

    if (m_pFrameQueue) {
        m_pFrameQueue->Stop();
        m_pFrameQueue->Clear();
    }
    {
        std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
        m_nWidth = 0;
        m_nHeight = 0;
    }
    m_nLastWidth = 0;
    m_nLastHeight = 0;
    m_bRunning = 0;
    if (m_hRenderThread) {
        m_hRenderThread->Join();
        m_hRenderThread.reset();
    }
    m_pFrameBuffer.reset();
    std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
    m_pPicture.reset();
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
    if (canBlt == 0) Log("CVideoBrowse::Can not Blt!");
    return canBlt;
}

void CVideoBrowse::OnData(const char* data, std::uint32_t length, int channelType) {
    if (data == nullptr) return;
    std::uint32_t kind = 0;
    if (!vantrel::protocol::ReadKind(data, length, kind)) return;
    if (kind == vantrel::protocol::kFrameFragmentMessage)
        OnFragment(data, length, channelType);
    else if (kind == vantrel::protocol::kScreenInfoMessage)
        OnScreenInfo(data, length);
}

void CVideoBrowse::OnFragment(const char* data, std::uint32_t length, int channelType) {
    vantrel::protocol::FragmentHeader header;
    std::uint32_t payloadOffset = 0;
    if (!vantrel::protocol::ParseFragmentHeader(data, length, header, payloadOffset)) return;
    assert(payloadOffset <= length);
    // The sender's payload length is not trusted: the payload must lie inside
    // the message, and the frame must fit the reassembly buffer.
    if (header.payloadLength > length - payloadOffset) {
        AbandonFrame();
        return;
    }

    if (header.frameNumber != s_nCurFrameNum) {
        s_nFrameDataLen = 0;
        s_nCurFrameNum = header.frameNumber;
    }
    if (static_cast<std::uint64_t>(s_nFrameDataLen) + header.payloadLength >
        kBrowseFrameBufferSize) {
        AbandonFrame();
        return;
    }
    if (!m_pFrameBuffer) {
        m_pFrameBuffer.reset(new (std::nothrow) unsigned char[kBrowseFrameBufferSize]);
        if (!m_pFrameBuffer) return;
        // The payloads assembled before VEBrowseEnd freed the old buffer are
        // gone; the frame goes on from here as if they had been lost.
        s_nFrameDataLen = 0;
    }
    std::memcpy(m_pFrameBuffer.get() + s_nFrameDataLen, data + payloadOffset, header.payloadLength);
    s_nFrameDataLen += header.payloadLength;

    if (static_cast<int>(header.index) < static_cast<int>(header.count) - 1) return;

    const std::int32_t isKeyFrame = channelType == vantrel::protocol::kChannelKeyFrame ? 1 : 0;
    if (isKeyFrame == 1 || header.frameNumber % 10 == 0) {
        Log("CVideoBrowse::Get Frame DataLen = ", s_nFrameDataLen, " KeyFrame  = ", isKeyFrame,
            " FrameNum  = ", header.frameNumber);
    }
    const FrameExtra extra{0, isKeyFrame};
    if (m_pFrameQueue) {
        const int waiting = m_pFrameQueue->GetCount();
        if (waiting > 0 && isKeyFrame == 1) {
            Log("CVideoBrowse::Skip All Pre Frame Num = ", static_cast<std::uint32_t>(waiting));
            m_pFrameQueue->Clear();
        }
        m_pFrameQueue->Push(m_pFrameBuffer.get(), static_cast<int>(s_nFrameDataLen), &extra,
                            static_cast<int>(sizeof(extra)));
    }
    s_nFrameDataLen = 0;
}

void CVideoBrowse::OnScreenInfo(const char* data, std::uint32_t length) {
    vantrel::protocol::ScreenInfo info;
    if (!vantrel::protocol::ParseScreenInfo(data, length, info)) return;
    s_nCurFrameNum = kNoFrame;

    const auto bits = static_cast<std::int32_t>(info.bitsPerPixel);
    const auto width = static_cast<std::int32_t>(info.width);
    const auto height = static_cast<std::int32_t>(info.height);
    {
        std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
        // A format with a size or depth that is not positive, or whose picture
        // size does not fit in a signed 32-bit integer, is refused before it
        // reaches the decoder, with or without a codec.
        const bool sizeOk = vantrel::PictureSize(bits, width, height) >= 0;
        if (!sizeOk || (m_pFaldeno != nullptr &&
                        m_pFaldeno->Init(0, bits, static_cast<std::int32_t>(info.quality), 0, width,
                                         height) != 0)) {
            Log("CVideoBrowse::Initialize H264 Codec Failed!");
            return;
        }
        m_nBitCount = bits;
        m_nWidth = width;
        m_nHeight = height;
        m_pPicture.reset();
        // Left unfilled: a peer may announce a picture of up to 2 GB, and its
        // content is undefined until the first decoded picture is copied in.
        m_pPicture.reset(new (std::nothrow) unsigned char[CurrentPictureSize()]);
    }
    if (m_pFrameQueue) m_pFrameQueue->Clear();
    m_bCanBlt = 0;
    Log("CVideoBrowse::Get Screen Info W:", m_nWidth, " H:", m_nHeight, " B:", m_nBitCount);
    if (m_nWidth == m_nLastWidth && m_nHeight == m_nLastHeight) {
        Log("CVideoBrowse::Get Same Screen Info W:", m_nWidth, " H:", m_nHeight,
            " B:", m_nBitCount);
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

void CVideoBrowse::RenderLoop() {
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[kBrowseFrameBufferSize]);
    while (m_bRunning != 0) {
        unsigned char* outPicture = nullptr;
        int outLength = 0;
        int outExtra = 0;
        int frameLength = 0;
        FrameExtra extra{0, 0};
        int extraLength = 0;

        bool havePicture;
        {
            std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
            havePicture = m_pPicture != nullptr;
        }
        if (!havePicture ||
            m_pFrameQueue->Pop(work.get(), static_cast<int>(kBrowseFrameBufferSize), &frameLength,
                               &extra, static_cast<int>(sizeof(extra)), &extraLength) == 0) {
            vantrel::platform::SleepMs(1);
            continue;
        }

        {
            std::lock_guard<vantrel::platform::ReentrantLock> lock(m_csPicture);
            if (m_pFaldeno == nullptr) {
                // No codec object: the frame is dropped.
            } else if (m_pFaldeno->Decode(&outPicture, &outLength, &outExtra, work.get(),
                                          frameLength, extra.isKeyFrame) != 0) {
                Log("CVideoBrowse::H264 Decode Failed!");
            } else if (outLength <= 0 || outLength > CurrentPictureSize() ||
                       outPicture == nullptr || !m_pPicture) {
                Log("CVideoBrowse::Decode Out Data Len Error, Len = ", outLength);
            } else {
                if (m_bCanBlt == 0 && extra.isKeyFrame == 1) {
                    m_bCanBlt = 1;
                    Log("CVideoBrowse::We Get I Frame!");
                }
                std::memcpy(m_pPicture.get(), outPicture, static_cast<std::size_t>(outLength));
                const VERect rect{0, 0, m_nWidth, m_nHeight};
                if (m_pSink != nullptr) m_pSink->OnPictureReady(&rect);
            }
        }
        vantrel::platform::SleepMs(100);
    }
    work.reset();
    Log("CVideoBrowse::Render Thread Terminated!");
}
