#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "codec/faldeno.h"
#include "codec/faldeno_internal.h"

namespace vantrel {
namespace {

// The encoder codes no side shorter than 16 pixels (after rounding up to even).
constexpr int kMinCodedSide = 16;

// frame_num counts modulo 2^15 (the codec's log2_max_frame_num); idr_pic_id
// goes up to 65535 and starts again at 0.
constexpr std::uint32_t kFrameNumberMask = (1u << 15) - 1;
constexpr std::uint32_t kMaxKeyId = 65535;
// With readRecovery: a long-term reference every this many frames, so that a
// recovery frame predicts from a picture at most about this many frames old.
constexpr unsigned kRecoveryMarkPeriod = 8;

}  // namespace

void CFaldenoLogLevel::Set(int level) {
    m_nLevel.store(
        std::clamp(level, static_cast<int>(kFaldenoLogQuiet), static_cast<int>(kFaldenoLogDebug)),
        std::memory_order_relaxed);
}

CFaldenoEncoder::CFaldenoEncoder(FaldenoEncoderOptions options)
    : m_Options(std::move(options)),
      m_nThreads(FrameWorkerThreads(m_Options.threads)),
      m_nSlices(m_Options.slices > 0 ? m_Options.slices : FrameWorkerThreads(m_Options.threads)) {}

CFaldenoEncoder::~CFaldenoEncoder() {
    Destroy();
}

void CFaldenoEncoder::Destroy() {
    if (m_pEncoder) {
        m_pEncoder->Uninitialize();
        WelsDestroySVCEncoder(m_pEncoder);
        m_pEncoder = nullptr;
    }
    m_Changes.Invalidate();
    m_QpOffsets.clear();
    m_Refine = {};
    m_MbCodedAt.clear();
    m_MbWaiting.clear();
    m_RowWaiting.clear();
    m_nWaiting = 0;
    m_nFrame = 0;
    m_nKeyId = 0;
    m_nSinceKey = 0;
    m_bKeySeen = false;
    m_bRecoveryPending = false;
    m_bFromLongTerm = false;
    m_MbSinceKey.clear();
    m_bTailPending = false;
    m_nRefused = 0;
    m_nPastStreams = 0;
}

void CFaldenoEncoder::ApplyLogLevel() {
    const int level = m_Options.logLevel ? m_Options.logLevel->Get() : kFaldenoLogQuiet;
    if (level == m_nLogLevel || m_pEncoder == nullptr) return;
    int value = level;
    m_pEncoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &value);
    m_nLogLevel = level;
}

int CFaldenoEncoder::AppliedLogLevel() {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    return m_nLogLevel;
}

int CFaldenoEncoder::Init(int bitsPerPixel, int quality, int frameRate, int width, int height) {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    // A refused format leaves no encoder: the pictures that follow come in the
    // refused format, which the old set-up would misread.
    Destroy();
    try {
        return InitLocked(bitsPerPixel, quality, frameRate, width, height);
    } catch (const std::bad_alloc&) {
        Destroy();
        return kFaldenoNoMemory;
    }
}

int CFaldenoEncoder::InitLocked(int bitsPerPixel, int quality, int frameRate, int width,
                                int height) {
    std::int32_t stride = 0;
    std::int32_t size = 0;
    if (!FaldenoCodablePicture(bitsPerPixel, width, height, stride, size))
        return kFaldenoBadArgument;
    const int codedWidth = FaldenoRoundUpEven(width);
    const int codedHeight = FaldenoRoundUpEven(height);
    if (codedWidth < kMinCodedSide || codedHeight < kMinCodedSide) return kFaldenoBadArgument;

    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return kFaldenoCodecError;
    int level = m_Options.logLevel ? m_Options.logLevel->Get() : kFaldenoLogQuiet;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);

    SEncParamExt param;
    enc->GetDefaultParams(&param);
    // Recovery by reference needs the codec's long-term references with
    // feedback, which it keeps only in camera mode.
    const bool recovery = m_Options.readRecovery && m_Options.readRecovery();
    m_bLongTerm = recovery || m_Options.longTermReference;
    m_bScreen = !recovery && m_Options.screenContent;
    param.iUsageType = m_bScreen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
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
    param.bEnableLongTermReference = m_bLongTerm;
    if (m_Options.longTermRefs > 0) param.iLTRRefNum = m_Options.longTermRefs;
    if (m_Options.longTermMarkPeriod > 0)
        param.iLtrMarkPeriod = static_cast<unsigned>(m_Options.longTermMarkPeriod);
    else if (recovery)
        param.iLtrMarkPeriod = kRecoveryMarkPeriod;
    param.bIsLosslessLink = m_Options.losslessLink;
    param.iLoopFilterDisableIdc = std::clamp(m_Options.loopFilter, 0, 2);
    const int qp = std::clamp(quality, 0, 51);
    param.iMinQp = qp;
    param.iMaxQp = qp;
    if (m_Options.complexity >= 0)
        param.iComplexityMode =
            static_cast<ECOMPLEXITY_MODE>(std::clamp(m_Options.complexity, 0, 2));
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
    bool versions = m_Options.contentVersions;
    enc->SetOption(ENCODER_OPTION_MB_VERSIONS, &versions);

    try {
        m_Changes.Reset(bitsPerPixel, width, height, stride, size);
        m_Encoded.reserve(256 * 1024);
    } catch (const std::bad_alloc&) {
        enc->Uninitialize();
        WelsDestroySVCEncoder(enc);
        throw;
    }
    m_pEncoder = enc;
    m_nLogLevel = level;
    if (LongTermRecovery())
        m_MbSinceKey.assign(static_cast<std::size_t>(m_Changes.MacroblockColumns()) *
                                static_cast<std::size_t>(m_Changes.MacroblockRows()),
                            std::uint8_t{1});
    SetUpRefinement(qp, frameRate);
    return 0;
}

void CFaldenoEncoder::SetUpRefinement(int qp, int frameRate) {
    const FaldenoRefinement wanted =
        m_Options.readRefinement ? m_Options.readRefinement() : m_Options.refinement;
    m_Refine = {};
    m_nFrame = 0;
    m_nWaiting = 0;
    m_MbCodedAt.clear();
    m_MbWaiting.clear();
    m_RowWaiting.clear();
    const std::int64_t rate = std::clamp(frameRate, 1, 60);
    const bool lowRate = wanted.lowRate > 0 && rate <= wanted.lowRate;
    const int step = lowRate ? wanted.lowRateQpStep : wanted.qpStep;
    const int minQp = std::clamp(wanted.minQp, 0, 51);
    const int refinedQp = std::max(qp - std::clamp(step, 0, 51), minQp);
    const int keyQp = std::min(qp, std::max(qp - std::clamp(wanted.keyQpStep, 0, 51), minQp));
    if (!wanted.enabled || refinedQp >= qp || !m_Options.changeMap || m_Options.refFrames != 1 ||
        m_bLongTerm)
        return;
    const std::size_t count = static_cast<std::size_t>(m_Changes.MacroblockColumns()) *
                              static_cast<std::size_t>(m_Changes.MacroblockRows());
    const std::int64_t ms = std::max(wanted.settleMs, 0);
    m_Refine.enabled = true;
    const std::int64_t pictures = std::clamp(wanted.minPictures, 1, 600);
    m_Refine.settleFrames =
        static_cast<std::uint32_t>(std::max<std::int64_t>(pictures, (ms * rate + 999) / 1000));
    m_Refine.qpStep = qp - refinedQp;
    m_Refine.keyQpStep = qp - keyQp;
    m_Refine.maxMacroblocks = wanted.maxMacroblocks > 0
                                  ? static_cast<std::size_t>(wanted.maxMacroblocks)
                                  : std::max<std::size_t>(1, count / (lowRate ? 2 : 4));
    m_MbCodedAt.assign(count, 0);
    m_MbWaiting.assign(count, 0);
    m_RowWaiting.assign(static_cast<std::size_t>(m_Changes.MacroblockRows()), 0);
    m_RefineNow.reserve(count);
    m_MbQp.reserve(count);
}

CFaldenoEncoder::RefinementState CFaldenoEncoder::Refinement() {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    return m_Refine;
}

bool CFaldenoEncoder::PickRefinement() {
    m_RefineNow.clear();
    if (m_nWaiting == 0) return false;
    const std::vector<std::uint8_t>& changed = m_Changes.ChangedMacroblocks();
    const auto width = static_cast<std::size_t>(m_Changes.MacroblockColumns());
    std::size_t first = 0, end = 0;
    m_Changes.ChangedMacroblockSpan(first, end);
    std::size_t changedCount = 0;
    for (std::size_t i = first; i < end; ++i) changedCount += changed[i];
    if (changedCount >= m_Refine.maxMacroblocks) return false;
    const std::size_t budget = m_Refine.maxMacroblocks - changedCount;
    // In picture order, over the rows where some macroblock waits.
    for (std::size_t row = 0; row < m_RowWaiting.size(); ++row) {
        if (m_RowWaiting[row] == 0) continue;
        for (std::size_t i = row * width, e = i + width; i < e; ++i) {
            if (m_MbWaiting[i] && !changed[i] && m_nFrame - m_MbCodedAt[i] >= m_Refine.settleFrames)
                m_RefineNow.push_back(static_cast<std::uint32_t>(i));
        }
    }
    if (m_RefineNow.size() > budget) {
        // Oldest first; among equals, in picture order.
        auto older = [this](std::uint32_t a, std::uint32_t b) {
            return m_MbCodedAt[a] != m_MbCodedAt[b] ? m_MbCodedAt[a] < m_MbCodedAt[b] : a < b;
        };
        std::nth_element(m_RefineNow.begin(),
                         m_RefineNow.begin() + static_cast<std::ptrdiff_t>(budget),
                         m_RefineNow.end(), older);
        m_RefineNow.resize(budget);
    }
    return !m_RefineNow.empty();
}

void CFaldenoEncoder::NoteCoded(bool whole, bool refined) {
    if (!m_Refine.enabled) return;
    const auto width = static_cast<std::size_t>(m_Changes.MacroblockColumns());
    assert(m_RowWaiting.size() * width == m_MbWaiting.size());
    if (whole) {
        // A key frame coded as fine as the refinement leaves nothing to refine.
        std::fill(m_MbCodedAt.begin(), m_MbCodedAt.end(), m_nFrame);
        std::fill(m_MbWaiting.begin(), m_MbWaiting.end(),
                  static_cast<std::uint8_t>(refined ? 0 : 1));
        std::fill(m_RowWaiting.begin(), m_RowWaiting.end(),
                  refined ? 0 : static_cast<std::uint32_t>(width));
        m_nWaiting = refined ? 0 : m_MbWaiting.size();
        return;
    }
    for (const std::uint32_t i : m_RefineNow) {
        assert(m_MbWaiting[i] && m_RowWaiting[i / width] > 0);
        m_MbWaiting[i] = 0;
        --m_RowWaiting[i / width];
        --m_nWaiting;
    }
    const std::vector<std::uint8_t>& changed = m_Changes.ChangedMacroblocks();
    std::size_t first = 0, end = 0;
    m_Changes.ChangedMacroblockSpan(first, end);
    for (std::size_t i = first; i < end; ++i) {
        if (!changed[i]) continue;
        m_MbCodedAt[i] = m_nFrame;
        if (!m_MbWaiting[i]) {
            ++m_nWaiting;
            ++m_RowWaiting[i / width];
        }
        m_MbWaiting[i] = 1;
    }
}

int CFaldenoEncoder::Encode(unsigned char** outData, int* outLength, int* outIsKey,
                            const unsigned char* picture, const RecorderRect* changed,
                            std::uint32_t changedCount) {
    if (!outData || !outLength || !outIsKey) return kFaldenoBadArgument;
    *outData = nullptr;
    *outLength = 0;
    *outIsKey = 0;
    if (!picture || (!changed && changedCount != 0)) return kFaldenoBadArgument;

    std::lock_guard<std::mutex> lock(m_csEncoder);
    if (!m_pEncoder) return kFaldenoNotReady;
    ApplyLogLevel();
    const bool key = m_bKeyPending.exchange(false);
    // A recovery is coded also for an unchanged picture: the receiver waits for it.
    const bool recover = std::exchange(m_bRecoveryPending, false);
    // The codec may predict this frame from a long-term reference (RequestRecovery).
    const bool fromLongTerm = std::exchange(m_bFromLongTerm, false);
    const bool compare =
        changed == nullptr || m_Options.changeCheck == FaldenoChangeCheck::kCompare;
    const bool any = m_Changes.Update(picture, changed, changedCount, compare);
    // With recovery, the first unchanged picture after a change is coded too
    // (all skipped, a few bytes): a viewer that lost the last change learns it
    // from this frame's number instead of at the next change.
    const bool tail = !any && std::exchange(m_bTailPending, false);
    if (any) m_bTailPending = LongTermRecovery();
    // A frame taken whole is coded at the base QP everywhere, so nothing is refined in it.
    const bool whole = key || m_Changes.WholeUpdate();
    const bool refine = m_Refine.enabled && !whole && PickRefinement();
    if (!refine) m_RefineNow.clear();
    // Counted for every call: the settle time passes also while nothing changes.
    struct FrameCount {
        std::uint32_t& n;
        ~FrameCount() { ++n; }
    } countThisCall{m_nFrame};
    if (!any && !key && !refine && !recover && !tail) return 0;

    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = m_Changes.CodedWidth();
    src.iPicHeight = m_Changes.CodedHeight();
    src.iStride[0] = m_Changes.CodedWidth();
    src.iStride[1] = src.iStride[2] = m_Changes.CodedWidth() / 2;
    src.pData[0] = const_cast<unsigned char*>(m_Changes.Planes().data());
    src.pData[1] =
        src.pData[0] + static_cast<std::size_t>(m_Changes.CodedWidth()) * m_Changes.CodedHeight();
    src.pData[2] = src.pData[1] + static_cast<std::size_t>(m_Changes.CodedWidth() / 2) *
                                      (m_Changes.CodedHeight() / 2);
    if (key) m_pEncoder->ForceIntraFrame(true);

    // After a failure the next picture is encoded whatever it is, and as an IDR
    // frame: the encoder may already reference a frame that nobody received.
    auto fail = [this](int result) {
        m_bKeyPending = true;
        m_Changes.Invalidate();
        return result;
    };
    // The macroblocks that equal the last picture, which the codec references
    // (a picture taken whole may not: it follows an Init, a failure or a
    // picture the codec skipped; with more than one reference the codec may
    // choose an older one). With recovery by reference the codec predicts
    // every frame from the last one too, except a recovery frame, which it
    // predicts from a long-term reference: that frame's map leaves out every
    // macroblock changed since the key frame, the oldest reference it may
    // hold. (Without the map the codec's camera mode analyses every
    // macroblock of every frame.)
    const bool map = m_Options.changeMap && m_Options.refFrames == 1 &&
                     (!m_bLongTerm || LongTermRecovery()) && !key && !m_Changes.WholeUpdate();
    // Refinement runs only where the map does (SetUpRefinement), never on a whole picture.
    assert(!refine || map);
    // SetQpRaise's steps for this frame: an IDR frame is coded only when one is
    // asked for or the picture is taken whole after an Init or a failure.
    // With refinement, such a frame is coded keyQpStep finer (SetUpRefinement).
    const int raise = whole ? std::min(m_nKeyRaise.load(std::memory_order_relaxed),
                                       kMaxQpRaise + m_Refine.keyQpStep) -
                                  m_Refine.keyQpStep
                            : m_nDeltaRaise.load(std::memory_order_relaxed);
    // A refined macroblock beside a changed one: their quantisers at most 25
    // apart, as H.264 codes the step between them.
    const int refineRaise = refine ? std::max(m_nRefineRaise.load(std::memory_order_relaxed),
                                              raise + m_Refine.qpStep - kMaxQpRaise)
                                   : 0;
    if (map || !m_QpOffsets.empty() || raise != 0) {
        const std::vector<std::uint8_t>& changedMbs = m_Changes.ChangedMacroblocks();
        if (map) {
            // Unchanged everywhere but in the rows that may hold changes.
            m_MbUnchanged.assign(changedMbs.size(), 1);
            std::size_t first = 0, end = 0;
            m_Changes.ChangedMacroblockSpan(first, end);
            for (std::size_t i = first; i < end; ++i) m_MbUnchanged[i] = changedMbs[i] ? 0 : 1;
            if (fromLongTerm) {
                assert(m_MbSinceKey.size() == changedMbs.size());
                for (std::size_t i = 0; i < changedMbs.size(); ++i)
                    if (m_MbSinceKey[i]) m_MbUnchanged[i] = 0;
            }
        }
        const std::int8_t* qp = m_QpOffsets.empty() ? nullptr : m_QpOffsets.data();
        if (refine) {
            // The settled macroblocks are coded again, finer.
            if (qp)
                m_MbQp = m_QpOffsets;
            else
                m_MbQp.assign(changedMbs.size(), 0);
            // Marked as refinements: the codec's scroll and scene-change
            // detection looks only at what changed.
            m_MbRefine.assign(changedMbs.size(), 0);
            for (const std::uint32_t i : m_RefineNow) {
                m_MbUnchanged[i] = 0;
                m_MbRefine[i] = 1;
                m_MbQp[i] = static_cast<std::int8_t>(std::max(m_MbQp[i] - m_Refine.qpStep, -51));
            }
            qp = m_MbQp.data();
        }
        if (raise != 0 || refineRaise != 0) {
            // SetQpRaise's steps over the frame's offsets; the refined
            // macroblocks get the refinement's own in place of the frame's.
            if (!refine) {
                if (qp)
                    m_MbQp = m_QpOffsets;
                else
                    m_MbQp.assign(changedMbs.size(), 0);
            }
            for (std::int8_t& q : m_MbQp)
                q = static_cast<std::int8_t>(std::clamp(q + raise, -51, 51));
            if (refine)
                for (const std::uint32_t i : m_RefineNow)
                    m_MbQp[i] = static_cast<std::int8_t>(
                        std::clamp(m_MbQp[i] - raise + refineRaise, -51, 51));
            qp = m_MbQp.data();
        }
        SEncMbMap mbMap{};
        mbMap.iMbWidth = m_Changes.MacroblockColumns();
        mbMap.iMbHeight = m_Changes.MacroblockRows();
        mbMap.pUnchanged = map ? m_MbUnchanged.data() : nullptr;
        mbMap.pQpOffset = reinterpret_cast<const signed char*>(qp);
        mbMap.pRefine = refine ? m_MbRefine.data() : nullptr;
        const int set = m_pEncoder->SetOption(ENCODER_OPTION_MB_MAP, &mbMap);
        m_QpOffsets.clear();
        if (set != cmResultSuccess) return fail(kFaldenoCodecError);
    }

    SFrameBSInfo info{};
    int rc = m_pEncoder->EncodeFrame(&src, &info);
    if ((rc != cmResultSuccess || info.eFrameType == videoFrameTypeInvalid) && recover && !key) {
        // The codec fails some recovery requests it took (seen by fuzzing: a
        // request naming the recovery frame itself after the frame that
        // followed it was lost). The receiver is waiting for a picture, and
        // the codec may hold references it never received: an IDR frame now.
        m_pEncoder->ForceIntraFrame(true);
        info = SFrameBSInfo{};
        rc = m_pEncoder->EncodeFrame(&src, &info);
    }
    if (rc != cmResultSuccess || info.eFrameType == videoFrameTypeInvalid) {
        return fail(kFaldenoCodecError);
    }
    if (info.eFrameType == videoFrameTypeSkip) {
        // Nothing was coded for this picture: the next one must be encoded.
        if (key) m_bKeyPending = true;
        m_Changes.Invalidate();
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
    if (info.eFrameType == videoFrameTypeIDR) {
        if (m_bKeySeen) {
            std::move_backward(m_PastStreams.begin(), m_PastStreams.end() - 1, m_PastStreams.end());
            m_PastStreams[0] = {m_nKeyId, m_nSinceKey};
            m_nPastStreams = std::min(m_nPastStreams + 1, m_PastStreams.size());
        }
        // As the codec numbers its key frames: one up before each.
        m_nKeyId = m_nKeyId < kMaxKeyId ? m_nKeyId + 1 : 0;
        m_nSinceKey = 1;
        m_bKeySeen = true;
    } else if (m_nSinceKey < std::numeric_limits<std::uint32_t>::max()) {
        ++m_nSinceKey;
    }
    NoteChangedSinceKey(info.eFrameType == videoFrameTypeIDR);
    NoteCoded(whole || info.eFrameType == videoFrameTypeIDR, whole && -raise >= m_Refine.qpStep);
    return 0;
}

bool CFaldenoEncoder::MayCodeUnchanged() {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    // Before the first key frame since Init, its first picture is one.
    return !m_bKeySeen || m_bKeyPending || m_bRecoveryPending || m_bTailPending ||
           (m_Refine.enabled && m_nWaiting > 0);
}

int CFaldenoEncoder::KeyQpFiner() {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    return m_Refine.keyQpStep;
}

void CFaldenoEncoder::SetQpRaise(int delta, int key, int refine) {
    m_nDeltaRaise.store(std::clamp(delta, 0, kMaxQpRaise), std::memory_order_relaxed);
    // Up to kMaxQpRaise past the key frames' own QP; Encode clamps it to that.
    m_nKeyRaise.store(std::clamp(key, 0, 2 * kMaxQpRaise), std::memory_order_relaxed);
    m_nRefineRaise.store(std::clamp(refine, 0, kMaxQpRaise), std::memory_order_relaxed);
}

void CFaldenoEncoder::NoteChangedSinceKey(bool key) {
    if (m_MbSinceKey.empty()) return;
    if (key) {
        std::fill(m_MbSinceKey.begin(), m_MbSinceKey.end(), std::uint8_t{0});
    } else if (m_Changes.WholeUpdate()) {
        std::fill(m_MbSinceKey.begin(), m_MbSinceKey.end(), std::uint8_t{1});
    } else {
        const std::vector<std::uint8_t>& changed = m_Changes.ChangedMacroblocks();
        assert(changed.size() == m_MbSinceKey.size());
        std::size_t first = 0, end = 0;
        m_Changes.ChangedMacroblockSpan(first, end);
        for (std::size_t i = first; i < end; ++i) m_MbSinceKey[i] |= changed[i];
    }
}

bool CFaldenoEncoder::LongTermRecovery() const {
    return m_bLongTerm && !m_bScreen;
}

bool CFaldenoEncoder::SentSinceKey(VideoFrameName name) const {
    if (!m_pEncoder || !m_bKeySeen || name.keyId != m_nKeyId || name.number > kFrameNumberMask)
        return false;
    const std::uint32_t last = (m_nSinceKey - 1) & kFrameNumberMask;
    const std::uint32_t age = (last - name.number) & kFrameNumberMask;
    return age < m_nSinceKey;
}

bool CFaldenoEncoder::SentBeforeKey(VideoFrameName name) const {
    for (std::size_t i = 0; i < m_nPastStreams; ++i) {
        const PastStream& past = m_PastStreams[i];
        if (past.keyId == name.keyId && name.number <= kFrameNumberMask &&
            (past.frames > kFrameNumberMask || name.number < past.frames))
            return true;
    }
    return false;
}

bool CFaldenoEncoder::RequestRecovery(VideoFrameName lastGood) {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    if (m_pEncoder && SentBeforeKey(lastGood) && !SentSinceKey(lastGood)) {
        // The receiver lost the last key frame: what it holds is gone.
        m_bKeyPending = true;
        return true;
    }
    if (!SentSinceKey(lastGood)) {
        ++m_nRefused;
        return false;
    }
    if (!LongTermRecovery()) {
        m_bKeyPending = true;
        return true;
    }
    if (lastGood.number == ((m_nSinceKey - 1) & kFrameNumberMask)) {
        // The receiver holds the newest frame sent, so the next ordinary frame
        // is what it needs; it is coded also when the picture is unchanged.
        // (The codec fails the frame after a recovery request naming the
        // frame it just coded.)
        m_bRecoveryPending = true;
        return true;
    }
    SLTRRecoverRequest request{};
    request.uiFeedbackType = LTR_RECOVERY_REQUEST;
    request.uiIDRPicId = lastGood.keyId;
    request.iLastCorrectFrameNum = static_cast<int>(lastGood.number);
    // The newest frame sent: a request that follows a recovery frame the
    // receiver did not get asks for another recovery (the codec's rule).
    request.iCurrentFrameNum = static_cast<int>((m_nSinceKey - 1) & kFrameNumberMask);
    request.iLayerId = 0;
    // Without a confirmed long-term reference the codec codes an IDR frame.
    if (m_pEncoder->SetOption(ENCODER_LTR_RECOVERY_REQUEST, &request) != cmResultSuccess)
        m_bKeyPending = true;
    m_bRecoveryPending = true;
    m_bFromLongTerm = true;
    return true;
}

bool CFaldenoEncoder::ConfirmReference(VideoFrameName frame) {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    if (!LongTermRecovery() || !SentSinceKey(frame)) {
        ++m_nRefused;
        return false;
    }
    SLTRMarkingFeedback feedback{};
    feedback.uiFeedbackType = LTR_MARKING_SUCCESS;
    feedback.uiIDRPicId = frame.keyId;
    feedback.iLTRFrameNum = static_cast<int>(frame.number);
    feedback.iLayerId = 0;
    return m_pEncoder->SetOption(ENCODER_LTR_MARKING_FEEDBACK, &feedback) == cmResultSuccess;
}

std::uint32_t CFaldenoEncoder::RefusedFeedback() {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    return m_nRefused;
}

VideoFrameName CFaldenoEncoder::LastFrameName() {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    return {m_nKeyId, (m_nSinceKey - 1) & kFrameNumberMask};
}

bool CFaldenoEncoder::SetNextQpOffsets(std::vector<std::int8_t> offsets) {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    if (!m_pEncoder) return false;
    const auto count = static_cast<std::size_t>(m_Changes.MacroblockColumns()) *
                       static_cast<std::size_t>(m_Changes.MacroblockRows());
    if (!offsets.empty() && offsets.size() != count) return false;
    m_QpOffsets = std::move(offsets);
    return true;
}

std::vector<unsigned char> CFaldenoEncoder::EncoderPlanes() {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    if (!m_pEncoder) return {};
    return m_Changes.Planes();
}

}  // namespace vantrel
