#include "components/faldeno/faldeno.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "components/faldeno/faldeno_internal.h"
#include "contracts/picture_format.h"

namespace vantrel {
namespace {

// Level 5.2, the highest the codec writes: 36864 macroblocks per picture, and
// no side longer than sqrt(8 * 36864) = 543 macroblocks.
constexpr std::int64_t kMaxMacroblocks = 36864;
constexpr std::int64_t kMaxSideMacroblocks = 543;

// Padding an odd side to even never adds a macroblock, so the exact size decides.
bool WithinLevelLimit(std::int64_t width, std::int64_t height) {
    const std::int64_t mbWidth = (width + 15) / 16;
    const std::int64_t mbHeight = (height + 15) / 16;
    return mbWidth * mbHeight <= kMaxMacroblocks && mbWidth <= kMaxSideMacroblocks &&
           mbHeight <= kMaxSideMacroblocks;
}

// Whether both sides may set up for this picture: depth 24 or 32, positive
// sides, stride and size within a signed 32-bit integer, and no larger than
// level 5.2. On true, `stride` and `size` receive the picture's.
bool CodablePicture(int bitsPerPixel, int width, int height, std::int32_t& stride,
                    std::int32_t& size) {
    if (!IsSupportedDepth(bitsPerPixel) || width <= 0 || height <= 0) return false;
    stride = PictureStride(bitsPerPixel, width);
    size = PictureSize(bitsPerPixel, width, height);
    return stride >= 0 && size >= 0 && WithinLevelLimit(width, height);
}

// The encoder codes no side shorter than 16 pixels (after rounding up to even).
constexpr int kMinCodedSide = 16;
// Bytes of zeros after a copied access unit, so that the bitstream reader's
// look-ahead never leaves our buffer whatever the input.
constexpr std::size_t kInputPadding = 64;

std::atomic<int> s_nLogLevel{kFaldenoLogQuiet};

// Live codec objects, so that a new log level reaches encoders already set up.
std::mutex s_csLive;
std::vector<CRtFaldeno*> s_live;  // Guarded by s_csLive.

int ResolveThreads(int requested) {
    if (requested > 0) return requested;
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw, 1u, 4u));
}

int RoundUpEven(int v) {
    return v + (v & 1);
}

}  // namespace

// The process-wide object of Instance/Release.
static std::mutex s_csInstance;
static CRtFaldeno* s_pInstance = nullptr;  // Guarded by s_csInstance.
static int s_nRefs = 0;                    // Guarded by s_csInstance.

void FaldenoSetLogLevel(int level) {
    level =
        std::clamp(level, static_cast<int>(kFaldenoLogQuiet), static_cast<int>(kFaldenoLogDebug));
    s_nLogLevel = level;
    std::lock_guard<std::mutex> lock(s_csLive);
    for (CRtFaldeno* codec : s_live) codec->ApplyLogLevel(level);
}

CRtFaldeno::CRtFaldeno(const FaldenoEncoderOptions& options)
    : m_Options(options),
      m_bScreenContent(options.screenContent),
      m_nComplexity(options.complexity),
      m_nThreads(ResolveThreads(options.threads)),
      m_nSlices(options.slices > 0 ? options.slices : ResolveThreads(options.threads)) {
    std::lock_guard<std::mutex> lock(s_csLive);
    s_live.push_back(this);
}

CRtFaldeno::~CRtFaldeno() {
    {
        std::lock_guard<std::mutex> lock(s_csLive);
        s_live.erase(std::remove(s_live.begin(), s_live.end(), this), s_live.end());
    }
    DestroyEncoder();
    DestroyDecoder();
}

void CRtFaldeno::ApplyLogLevel(int level) {
    {
        std::lock_guard<std::mutex> lock(m_csEncoder);
        if (m_pEncoder) m_pEncoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    }
    std::lock_guard<std::mutex> lock(m_csDecoder);
    if (m_pDecoder) m_pDecoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
}

void CRtFaldeno::DestroyEncoder() {
    if (m_pEncoder) {
        m_pEncoder->Uninitialize();
        WelsDestroySVCEncoder(m_pEncoder);
        m_pEncoder = nullptr;
    }
    m_bHasPrevious = false;
}

void CRtFaldeno::DestroyDecoder() {
    if (m_pDecoder) {
        m_pDecoder->Uninitialize();
        WelsDestroyDecoder(m_pDecoder);
        m_pDecoder = nullptr;
    }
    m_Decoded.clear();
    m_Decoded.shrink_to_fit();
}

int CRtFaldeno::Init(int encoder, int bitsPerPixel, int quality, int frameRate, int width,
                     int height) {
    if (encoder != 0 && encoder != 1) return kFaldenoBadArgument;
    try {
        // A refused encoder format leaves no encoder: the pictures that follow
        // come in the refused format, which the old set-up would misread. A
        // refused decoder format leaves the working decoder: the viewer keeps
        // its old format, and a peer's bad description must not blank it.
        if (encoder == 1) {
            std::lock_guard<std::mutex> lock(m_csEncoder);
            DestroyEncoder();
            return InitEncoder(bitsPerPixel, quality, frameRate, width, height);
        }
        std::lock_guard<std::mutex> lock(m_csDecoder);
        return InitDecoder(bitsPerPixel, width, height);
    } catch (const std::bad_alloc&) {
        return kFaldenoNoMemory;
    }
}

int CRtFaldeno::InitEncoder(int bitsPerPixel, int quality, int frameRate, int width, int height) {
    std::int32_t stride = 0;
    std::int32_t size = 0;
    if (!CodablePicture(bitsPerPixel, width, height, stride, size)) return kFaldenoBadArgument;
    const int codedWidth = RoundUpEven(width);
    const int codedHeight = RoundUpEven(height);
    if (codedWidth < kMinCodedSide || codedHeight < kMinCodedSide) return kFaldenoBadArgument;

    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return kFaldenoCodecError;
    int level = s_nLogLevel;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);

    SEncParamExt param;
    enc->GetDefaultParams(&param);
    param.iUsageType = m_bScreenContent ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = codedWidth;
    param.iPicHeight = codedHeight;
    // Fixed quantiser: no rate control, so every frame is coded at `quality`.
    param.iRCMode = RC_OFF_MODE;
    param.fMaxFrameRate = static_cast<float>(std::clamp(frameRate, 1, 60));
    param.iTemporalLayerNum = 1;
    param.iSpatialLayerNum = 1;
    param.uiIntraPeriod = 0;  // IDR frames only first and when forced
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.bPrefixNalAddingCtrl = false;
    param.bEnableSSEI = false;
    param.iEntropyCodingModeFlag = 0;  // CAVLC: constrained baseline, no reordering delay
    param.bEnableFrameSkip = false;
    param.bEnableDenoise = false;
    param.bEnableBackgroundDetection = m_Options.backgroundDetection;
    param.bEnableAdaptiveQuant = m_Options.adaptiveQuant;
    param.bEnableSceneChangeDetect = m_Options.sceneChangeDetect;
    if (m_Options.refFrames != 0) param.iNumRefFrame = m_Options.refFrames;
    param.bEnableLongTermReference = m_Options.longTermReference;
    if (m_Options.longTermRefs > 0) param.iLTRRefNum = m_Options.longTermRefs;
    param.bIsLosslessLink = m_Options.losslessLink;
    param.iLoopFilterDisableIdc = std::clamp(m_Options.loopFilter, 0, 2);
    const int qp = std::clamp(quality, 0, 51);
    param.iMinQp = qp;
    param.iMaxQp = qp;
    if (m_nComplexity >= 0)
        param.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(std::clamp(m_nComplexity, 0, 2));
    param.iMultipleThreadIdc = static_cast<unsigned short>(m_nThreads);
    param.bUseLoadBalancing = false;  // keeps the slicing, and so the output, deterministic
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = codedWidth;
    layer.iVideoHeight = codedHeight;
    layer.fFrameRate = param.fMaxFrameRate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.uiLevelIdc = LEVEL_UNKNOWN;
    layer.iDLayerQp = qp;
    // The colour description of what ConvertToI420 produces: libyuv's
    // ARGBToI420 and RGB24ToI420 use the BT.601 matrix at limited range (Y 16..235,
    // chroma 16..240); the source is an sRGB screen, so primaries BT.709 and
    // the sRGB transfer. A decoder that is told nothing may assume BT.709 and
    // shift every saturated colour.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_IEC61966_2_1;
    layer.uiColorMatrix = CM_SMPTE170M;
    if (m_Options.sliceSizeLimit > 0) {
        layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
        layer.sSliceArgument.uiSliceSizeConstraint =
            static_cast<unsigned>(m_Options.sliceSizeLimit);
        param.uiMaxNalSize = static_cast<unsigned>(m_Options.sliceSizeLimit);
    } else if (m_nSlices > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(m_nSlices);
    } else {
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    if (enc->InitializeExt(&param) != cmResultSuccess) {
        WelsDestroySVCEncoder(enc);
        return kFaldenoCodecError;
    }
    int videoFormat = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &videoFormat);

    const std::size_t luma = static_cast<std::size_t>(codedWidth) * codedHeight;
    m_I420.assign(luma + 2 * (luma / 4), 0);
    m_Previous.resize(static_cast<std::size_t>(size));
    m_DirtyBands.assign(static_cast<std::size_t>((height + kBandRows - 1) / kBandRows), 0);
    m_Encoded.reserve(256 * 1024);
    m_pEncoder = enc;
    m_nEncBits = bitsPerPixel;
    m_nEncWidth = width;
    m_nEncHeight = height;
    m_nEncCodedWidth = codedWidth;
    m_nEncCodedHeight = codedHeight;
    m_nEncStride = stride;
    m_nEncPictureSize = size;
    m_bHasPrevious = false;
    return 0;
}

int CRtFaldeno::InitDecoder(int bitsPerPixel, int width, int height) {
    // The size comes from a peer, and the viewer allocates a picture of it: a
    // size no encoder of ours can write is refused rather than allocated.
    std::int32_t stride = 0;
    std::int32_t size = 0;
    if (!CodablePicture(bitsPerPixel, width, height, stride, size)) return kFaldenoBadArgument;

    ISVCDecoder* dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || !dec) return kFaldenoCodecError;
    int level = s_nLogLevel;
    dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
    SDecodingParam param{};
    // No concealment: a frame whose references are lost gives no picture
    // rather than a guessed one, until the next IDR frame.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.sVideoProperty.size = sizeof(param.sVideoProperty);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (dec->Initialize(&param) != 0) {
        WelsDestroyDecoder(dec);
        return kFaldenoCodecError;
    }
    int ec = ERROR_CON_DISABLE;
    dec->SetOption(DECODER_OPTION_ERROR_CON_IDC, &ec);
    // Only now that the new decoder works is the old one given up.
    DestroyDecoder();
    m_pDecoder = dec;
    m_nDecBits = bitsPerPixel;
    m_nDecWidth = width;
    m_nDecHeight = height;
    m_nDecStride = stride;
    m_nDecPictureSize = size;
    return 0;
}

void CRtFaldeno::ConvertRows(int first, int end) {
    assert(first >= 0 && (first & 1) == 0 && first < end && end <= m_nEncHeight);
    const int cw = m_nEncCodedWidth;
    const int ch = m_nEncCodedHeight;
    unsigned char* y = m_I420.data();
    unsigned char* u = y + static_cast<std::size_t>(cw) * ch;
    unsigned char* v = u + static_cast<std::size_t>(cw / 2) * (ch / 2);
    const unsigned char* src = m_Previous.data() + static_cast<std::size_t>(first) * m_nEncStride;
    unsigned char* yRow = y + static_cast<std::size_t>(first) * cw;
    const std::size_t chromaOffset = static_cast<std::size_t>(first / 2) * (cw / 2);
    // A band that starts on an even row covers whole chroma rows: converting it
    // alone gives the rows a whole-picture conversion gives.
    if (m_nEncBits == 24) {
        libyuv::RGB24ToI420(src, m_nEncStride, yRow, cw, u + chromaOffset, cw / 2, v + chromaOffset,
                            cw / 2, m_nEncWidth, end - first);
    } else {
        libyuv::ARGBToI420(src, m_nEncStride, yRow, cw, u + chromaOffset, cw / 2, v + chromaOffset,
                           cw / 2, m_nEncWidth, end - first);
    }
    // The chroma planes already cover the odd edge; repeat the last luma column
    // and row into the padding so that the codec sees no artificial edge.
    if (cw != m_nEncWidth) {
        for (int row = first; row < end; ++row) {
            unsigned char* line = y + static_cast<std::size_t>(row) * cw;
            line[cw - 1] = line[cw - 2];
        }
    }
    if (ch != m_nEncHeight && end == m_nEncHeight) {
        std::memcpy(y + static_cast<std::size_t>(ch - 1) * cw,
                    y + static_cast<std::size_t>(ch - 2) * cw, static_cast<std::size_t>(cw));
    }
}

void CRtFaldeno::UpdateRows(const unsigned char* picture, int first, int end) {
    const auto stride = static_cast<std::size_t>(m_nEncStride);
    // Only the bytes of pixels count: 24-bit rows may end in padding.
    const auto rowBytes = static_cast<std::size_t>(m_nEncWidth) * (m_nEncBits / 8);
    for (int row = first; row < end; ++row) {
        const unsigned char* in = picture + row * stride;
        unsigned char* kept = m_Previous.data() + row * stride;
        if (std::memcmp(in, kept, rowBytes) == 0) continue;
        std::memcpy(kept, in, rowBytes);
        m_DirtyBands[static_cast<std::size_t>(row / kBandRows)] = 1;
    }
}

int CRtFaldeno::Encode(unsigned char** outData, int* outLength, int* outIsKey,
                       const unsigned char* picture, std::uint32_t /*value*/, int /*reserved*/) {
    return EncodePicture(outData, outLength, outIsKey, picture, nullptr, 0);
}

int CRtFaldeno::EncodeChanged(unsigned char** outData, int* outLength, int* outIsKey,
                              const unsigned char* picture, const RecorderRect* changed,
                              std::uint32_t changedCount) {
    return EncodePicture(outData, outLength, outIsKey, picture, changed, changedCount);
}

int CRtFaldeno::EncodePicture(unsigned char** outData, int* outLength, int* outIsKey,
                              const unsigned char* picture, const RecorderRect* changed,
                              std::uint32_t changedCount) {
    if (!outData || !outLength || !outIsKey) return kFaldenoBadArgument;
    *outData = nullptr;
    *outLength = 0;
    *outIsKey = 0;
    if (!picture || (!changed && changedCount != 0)) return kFaldenoBadArgument;

    std::lock_guard<std::mutex> lock(m_csEncoder);
    if (!m_pEncoder) return kFaldenoNotReady;
    const bool key = m_bKeyPending.exchange(false);
    const int bands = (m_nEncHeight + kBandRows - 1) / kBandRows;
    assert(m_DirtyBands.size() == static_cast<std::size_t>(bands));
    std::fill(m_DirtyBands.begin(), m_DirtyBands.end(), 0);
    if (!m_bHasPrevious) {
        std::memcpy(m_Previous.data(), picture, static_cast<std::size_t>(m_nEncPictureSize));
        std::fill(m_DirtyBands.begin(), m_DirtyBands.end(), 1);
    } else if (!changed) {
        UpdateRows(picture, 0, m_nEncHeight);
    } else {
        for (std::uint32_t i = 0; i < changedCount; ++i) {
            const RecorderRect& r = changed[i];
            const std::int64_t top = std::max<std::int64_t>(r.y, 0);
            const std::int64_t bottom =
                std::min<std::int64_t>(static_cast<std::int64_t>(r.y) + r.height, m_nEncHeight);
            const std::int64_t right =
                std::min<std::int64_t>(static_cast<std::int64_t>(r.x) + r.width, m_nEncWidth);
            if (top >= bottom || r.x >= right || right <= 0 || r.x >= m_nEncWidth) continue;
            // Rows already compared for an earlier rectangle compare equal now.
            UpdateRows(picture, static_cast<int>(top), static_cast<int>(bottom));
        }
    }
    bool any = false;
    for (int b = 0; b < bands;) {
        if (!m_DirtyBands[static_cast<std::size_t>(b)]) {
            ++b;
            continue;
        }
        int e = b;
        while (e < bands && m_DirtyBands[static_cast<std::size_t>(e)]) ++e;
        ConvertRows(b * kBandRows, std::min(e * kBandRows, m_nEncHeight));
        any = true;
        b = e;
    }
    m_bHasPrevious = true;
    if (!any && !key) return 0;

    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = m_nEncCodedWidth;
    src.iPicHeight = m_nEncCodedHeight;
    src.iStride[0] = m_nEncCodedWidth;
    src.iStride[1] = src.iStride[2] = m_nEncCodedWidth / 2;
    src.pData[0] = m_I420.data();
    src.pData[1] = src.pData[0] + static_cast<std::size_t>(m_nEncCodedWidth) * m_nEncCodedHeight;
    src.pData[2] =
        src.pData[1] + static_cast<std::size_t>(m_nEncCodedWidth / 2) * (m_nEncCodedHeight / 2);
    if (key) m_pEncoder->ForceIntraFrame(true);

    SFrameBSInfo info{};
    const int rc = m_pEncoder->EncodeFrame(&src, &info);
    // After a failure the next picture is encoded whatever it is, and as an IDR
    // frame: the encoder may already reference a frame that nobody received.
    auto fail = [this](int result) {
        m_bKeyPending = true;
        m_bHasPrevious = false;
        return result;
    };
    if (rc != cmResultSuccess || info.eFrameType == videoFrameTypeInvalid) {
        return fail(kFaldenoCodecError);
    }
    if (info.eFrameType == videoFrameTypeSkip) {
        // Nothing was coded for this picture: the next one must be encoded.
        if (key) m_bKeyPending = true;
        m_bHasPrevious = false;
        return 0;
    }

    std::size_t total = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        for (int n = 0; n < layer.iNalCount; ++n)
            total += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    if (total == 0 || total > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(kFaldenoCodecError);
    }
    try {
        m_Encoded.resize(total);
    } catch (const std::bad_alloc&) {
        return fail(kFaldenoNoMemory);
    }
    unsigned char* out = m_Encoded.data();
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t layerBytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n)
            layerBytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        std::memcpy(out, layer.pBsBuf, layerBytes);
        out += layerBytes;
    }
    *outData = m_Encoded.data();
    *outLength = static_cast<int>(total);
    *outIsKey = info.eFrameType == videoFrameTypeIDR ? 1 : 0;
    return 0;
}

int CRtFaldeno::Decode(unsigned char** outPicture, int* outLength, int* outExtra,
                       const unsigned char* data, int length, int /*isKey*/) {
    if (!outPicture || !outLength) return kFaldenoBadArgument;
    *outPicture = nullptr;
    *outLength = 0;
    if (outExtra) *outExtra = 0;
    if (!data || length <= 0) return kFaldenoBadArgument;

    std::lock_guard<std::mutex> lock(m_csDecoder);
    if (!m_pDecoder) return kFaldenoNotReady;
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
    if (sys.iWidth < m_nDecWidth || sys.iWidth > RoundUpEven(m_nDecWidth) ||
        sys.iHeight < m_nDecHeight || sys.iHeight > RoundUpEven(m_nDecHeight)) {
        return kFaldenoSizeMismatch;
    }
    if (!buffer.pDst[0] || !buffer.pDst[1] || !buffer.pDst[2]) return kFaldenoCodecError;
    if (m_Decoded.empty()) {
        try {
            // Zeroed once, so the row padding of 24-bit pictures is defined.
            m_Decoded.assign(static_cast<std::size_t>(m_nDecPictureSize), 0);
        } catch (const std::bad_alloc&) {
            return kFaldenoNoMemory;
        }
    }
    int rc;
    if (m_nDecBits == 24) {
        rc = libyuv::I420ToRGB24(buffer.pDst[0], sys.iStride[0], buffer.pDst[1], sys.iStride[1],
                                 buffer.pDst[2], sys.iStride[1], m_Decoded.data(), m_nDecStride,
                                 m_nDecWidth, m_nDecHeight);
    } else {
        rc = libyuv::I420ToARGB(buffer.pDst[0], sys.iStride[0], buffer.pDst[1], sys.iStride[1],
                                buffer.pDst[2], sys.iStride[1], m_Decoded.data(), m_nDecStride,
                                m_nDecWidth, m_nDecHeight);
    }
    if (rc != 0) return kFaldenoCodecError;
    *outPicture = m_Decoded.data();
    *outLength = m_nDecPictureSize;
    return 0;
}

std::vector<unsigned char> CRtFaldeno::EncoderPlanes() {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    if (!m_pEncoder) return {};
    return m_I420;
}

int CRtFaldeno::ForceIFrame() {
    m_bKeyPending = true;
    return 0;
}

}  // namespace vantrel

IRtFaldeno* IRtFaldeno::Instance() {
    std::lock_guard<std::mutex> lock(vantrel::s_csInstance);
    if (!vantrel::s_pInstance) {
        vantrel::s_pInstance = new (std::nothrow) vantrel::CRtFaldeno();
        if (!vantrel::s_pInstance) return nullptr;
    }
    ++vantrel::s_nRefs;
    return vantrel::s_pInstance;
}

void IRtFaldeno::Release() {
    vantrel::CRtFaldeno* last = nullptr;
    {
        std::lock_guard<std::mutex> lock(vantrel::s_csInstance);
        if (vantrel::s_nRefs == 0) return;  // unmatched Release: nothing to drop
        if (--vantrel::s_nRefs == 0) {
            last = vantrel::s_pInstance;
            vantrel::s_pInstance = nullptr;
        }
    }
    delete last;
}
