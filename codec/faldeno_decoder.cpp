#include <cstring>
#include <new>
#include <utility>

#include "codec/faldeno.h"
#include "codec/faldeno_internal.h"

namespace vantrel {
namespace {

// Bytes of zeros after a copied access unit, so that the bitstream reader's
// look-ahead never leaves our buffer whatever the input.
constexpr std::size_t kInputPadding = 64;

}  // namespace

CFaldenoDecoder::CFaldenoDecoder(FaldenoDecoderOptions options)
    : m_Options(std::move(options)), m_Workers(FrameWorkerThreads(m_Options.threads)) {}

CFaldenoDecoder::~CFaldenoDecoder() {
    Destroy();
}

void CFaldenoDecoder::Destroy() {
    if (m_pDecoder) {
        m_pDecoder->Uninitialize();
        WelsDestroyDecoder(m_pDecoder);
        m_pDecoder = nullptr;
    }
    m_Shown.Clear();
    m_bLastWhole = false;
}

void CFaldenoDecoder::ApplyLogLevel() {
    const int level = m_Options.logLevel ? m_Options.logLevel->Get() : kFaldenoLogQuiet;
    if (level == m_nLogLevel || m_pDecoder == nullptr) return;
    int value = level;
    m_pDecoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &value);
    m_nLogLevel = level;
}

int CFaldenoDecoder::AppliedLogLevel() {
    std::lock_guard<std::mutex> lock(m_csDecoder);
    return m_nLogLevel;
}

int CFaldenoDecoder::Init(int bitsPerPixel, int width, int height) {
    // A refused format leaves the working decoder: the viewer keeps its old
    // format, and a peer's bad description must not blank it.
    std::lock_guard<std::mutex> lock(m_csDecoder);
    try {
        return InitLocked(bitsPerPixel, width, height);
    } catch (const std::bad_alloc&) {
        return kFaldenoNoMemory;
    }
}

int CFaldenoDecoder::InitLocked(int bitsPerPixel, int width, int height) {
    // The size comes from a peer, and the viewer allocates a picture of it: a
    // size no encoder of ours can write is refused rather than allocated.
    std::int32_t stride = 0;
    std::int32_t size = 0;
    if (!FaldenoCodablePicture(bitsPerPixel, width, height, stride, size))
        return kFaldenoBadArgument;

    ISVCDecoder* dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || !dec) return kFaldenoCodecError;
    int level = m_Options.logLevel ? m_Options.logLevel->Get() : kFaldenoLogQuiet;
    dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
    SDecodingParam param{};
    // No picture is guessed: a frame whose references are lost gives none,
    // until the next IDR frame (or, with recovery, a frame predicted from a
    // reference held).
    // With recovery the codec conceals what was lost so that it keeps its
    // references, but a concealed picture is refused like a lost one.
    const ERROR_CON_IDC concealment = m_Options.recovery ? ERROR_CON_SLICE_COPY : ERROR_CON_DISABLE;
    param.eEcActiveIdc = concealment;
    param.sVideoProperty.size = sizeof(param.sVideoProperty);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (dec->Initialize(&param) != 0) {
        WelsDestroyDecoder(dec);
        return kFaldenoCodecError;
    }
    int ec = concealment;
    dec->SetOption(DECODER_OPTION_ERROR_CON_IDC, &ec);
    // Only now that the new decoder works is the old one given up.
    Destroy();
    m_pDecoder = dec;
    m_nLogLevel = level;
    m_nBits = bitsPerPixel;
    m_nWidth = width;
    m_nHeight = height;
    m_nStride = stride;
    m_nPictureSize = size;
    return 0;
}

int CFaldenoDecoder::Decode(unsigned char** outPicture, int* outLength, const unsigned char* data,
                            int length, int /*isKey*/) {
    if (!outPicture || !outLength) return kFaldenoBadArgument;
    *outPicture = nullptr;
    *outLength = 0;
    if (!data || length <= 0) return kFaldenoBadArgument;

    std::lock_guard<std::mutex> lock(m_csDecoder);
    m_bLastWhole = false;
    if (!m_pDecoder) return kFaldenoNotReady;
    ApplyLogLevel();
    try {
        m_Input.resize(static_cast<std::size_t>(length) + kInputPadding);
    } catch (const std::bad_alloc&) {
        return kFaldenoNoMemory;
    }
    std::memcpy(m_Input.data(), data, static_cast<std::size_t>(length));
    std::memset(m_Input.data() + length, 0, kInputPadding);

    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo buffer{};
    const DECODING_STATE state =
        m_pDecoder->DecodeFrameNoDelay(m_Input.data(), length, planes, &buffer);
    if (state != dsErrorFree) return kFaldenoCodecError;
    if (buffer.iBufferStatus != 1) return 0;  // no picture in this unit (e.g. parameter sets only)

    // The stream's size comes from the peer. Only the size set by Init is
    // delivered; an odd Init size is coded one pixel larger and cropped back.
    const SSysMEMBuffer& sys = buffer.UsrData.sSystemBuffer;
    if (sys.iWidth < m_nWidth || sys.iWidth > FaldenoRoundUpEven(m_nWidth) ||
        sys.iHeight < m_nHeight || sys.iHeight > FaldenoRoundUpEven(m_nHeight)) {
        return kFaldenoSizeMismatch;
    }
    if (!buffer.pDst[0] || !buffer.pDst[1] || !buffer.pDst[2]) return kFaldenoCodecError;
    if (!m_Shown.IsSetUp()) {
        try {
            m_Shown.Reset(m_nBits, m_nWidth, m_nHeight, m_nStride, m_nPictureSize);
        } catch (const std::bad_alloc&) {
            return kFaldenoNoMemory;
        }
    }
    // Only what differs from the last picture is converted again: a delta
    // frame of a few changed blocks costs little more than their pixels.
    if (!m_Shown.Show(buffer.pDst[0], sys.iStride[0], buffer.pDst[1], buffer.pDst[2],
                      sys.iStride[1]))
        return kFaldenoCodecError;
    *outPicture = m_Shown.PictureData();
    *outLength = m_nPictureSize;
    int keyId = -1, number = -1, marked = 0, markedNumber = -1;
    m_pDecoder->GetOption(DECODER_OPTION_IDR_PIC_ID, &keyId);
    m_pDecoder->GetOption(DECODER_OPTION_FRAME_NUM, &number);
    m_pDecoder->GetOption(DECODER_OPTION_LTR_MARKING_FLAG, &marked);
    m_pDecoder->GetOption(DECODER_OPTION_LTR_MARKED_FRAME_NUM, &markedNumber);
    if (keyId >= 0 && number >= 0) {
        m_bLastWhole = true;
        m_LastName = {static_cast<std::uint32_t>(keyId), static_cast<std::uint32_t>(number)};
        // The codec may mark an earlier frame than this one.
        m_bLastMarked = marked != 0 && markedNumber >= 0;
        m_LastMarked = {m_LastName.keyId, static_cast<std::uint32_t>(markedNumber)};
    }
    return 0;
}

bool CFaldenoDecoder::LastFrame(VideoFrameName* name, bool* marked, VideoFrameName* markedName) {
    if (!name || !marked || !markedName) return false;
    std::lock_guard<std::mutex> lock(m_csDecoder);
    if (!m_bLastWhole) return false;
    *name = m_LastName;
    *marked = m_bLastMarked;
    if (m_bLastMarked) *markedName = m_LastMarked;
    return true;
}

}  // namespace vantrel
