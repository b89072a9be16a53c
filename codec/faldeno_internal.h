#pragma once
// The codec objects: an encoder (CFaldenoEncoder) and a decoder
// (CFaldenoDecoder), separate objects with their own options, and CRtFaldeno,
// the IRtFaldeno adapter over one of each. Visible to the module's tests, the
// benchmarks and the composition root (library/), which makes the library's
// objects; the codec keeps no process-wide state of its own.

#include <wels/codec_api.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/faldeno_changes_internal.h"
#include "codec/faldeno_shown_internal.h"
#include "contracts/IRtFaldeno.h"
#include "contracts/video_codec.h"

namespace vantrel {

// A log level for the codec library's own messages (FaldenoLogLevel), shared
// by the objects made with it: each applies a change at its next Init, Encode
// or Decode, before that call's work. Any thread. Out-of-range values are
// clamped to quiet .. debug.
class CFaldenoLogLevel {
public:
    void Set(int level);
    int Get() const { return m_nLevel.load(std::memory_order_relaxed); }

private:
    std::atomic<int> m_nLevel{0};  // kFaldenoLogQuiet
};

// How an encoder treats the changed rectangles it is given.
enum class FaldenoChangeCheck {
    // Only the rows of the rectangles are compared with the last picture; those
    // that differ are converted (IRtFaldeno::EncodeChanged's contract: an
    // unchanged picture gives nothing whatever the rectangles say).
    kCompare,
    // The rectangles' rows are taken as changed and converted without a compare:
    // for a source that compared them itself (the capture source).
    kTrust,
};

// Refinement of settled macroblocks: a macroblock that has stayed unchanged
// for the settle time since it was last coded at the base QP (`quality`) is
// coded once more at a finer QP (see qpStep), in a delta frame that codes
// every other unchanged macroblock as skipped; it then costs nothing until it
// changes again. An unchanged picture gives such a frame while a settled
// macroblock waits, and nothing once all are refined. A frame's changed
// macroblocks are always coded, at the base QP; refinement takes what is left
// of maxMacroblocks per frame after them, the longest settled first. Time
// counts in Encode calls: settleMs at the Init's frame rate, and at least
// minPictures calls (at least one), so that at low frame rates a macroblock
// that changes every few pictures (a clock) is not refined after each change.
// The default adds nothing to the settle time: on the mixed desktop session
// at 3 pictures a second a longer settle saved no bytes (bench/codec_results.md).
struct FaldenoRefinement {
    bool enabled = false;
    int settleMs = 500;
    int minPictures = 1;
    // The refined QP: `quality` - qpStep, but no finer than minQp (the QP that
    // holds still text at 48 dB PSNR-Y, bench/codec_results.md); none when
    // that is not finer than `quality`.
    int qpStep = 20;
    int minQp = 17;
    // At lowRate pictures a second or fewer, the step is lowRateQpStep in
    // place of qpStep (again no finer than minQp): a still region's refinement
    // costs the same bytes at any frame rate while the changes cost far fewer
    // at a low one, so at 3 a second the full step more than doubled the
    // bytes of a desktop session (bench/peer/results.md, "Refinement at low
    // frame rates"). There the still desktop is sharp from its key frame
    // (keyQpStep), and what is refined is new content; 4 steps halve what 8
    // cost and keep typed text above 48 dB (bench/peer/results.md, "The
    // refinement step at low frame rates"). lowRate 0: qpStep at every rate.
    int lowRate = 4;
    int lowRateQpStep = 4;
    // Key frames (and pictures taken whole) are coded keyQpStep finer than
    // `quality` (no finer than minQp); where that is at least as fine as the
    // refined QP (at lowRate pictures a second or fewer, by default) their
    // macroblocks are not refined until they change, and otherwise refinement
    // starts from a sharper picture. On the text-quality session this costs 8 % more for
    // the key frame and saves most of the still desktop's refinement (at 10 a
    // second 50.7 KB of it, at 3 all of it): bench/peer/results.md, "Finer key
    // frames". SetQpRaise's key steps count from that QP. 0: key frames at
    // `quality`.
    int keyQpStep = 8;
    // 0: a quarter of the picture's macroblocks, half of them at lowRate or
    // fewer pictures a second (the cheaper refinement is done as soon after
    // the settle time in fewer pictures).
    int maxMacroblocks = 0;
};

// Encoder settings; the defaults are the ones the library uses (see
// faldeno_encoder.cpp for why), except changeCheck, which the library sets to
// kTrust for the sharing engine's encoder.
struct FaldenoEncoderOptions {
    bool screenContent = true;  // screen-content rather than camera mode
    int threads = 0;            // encoder threads (and parts of a whole-picture
                                // comparison); 0: min(4, hardware threads)
    int slices = 0;             // slices per picture; 0: one per thread
    int complexity = -1;        // 0 low, 1 medium, 2 high; -1: the library's choice
    // The encoder's own analysis and reference settings (SEncParamExt).
    bool backgroundDetection = true;
    bool adaptiveQuant = false;  // true moves the quantiser away from `quality`
    bool sceneChangeDetect = false;
    int refFrames = 1;  // reference frames; -1: the encoder's choice
    bool longTermReference = false;
    int longTermRefs = 0;  // with longTermReference; 0: the encoder's choice
    bool losslessLink = false;
    // With longTermReference in camera mode (screenContent false): every this
    // many frames one is marked long-term, used once the receiver confirms it
    // (ConfirmReference) as what RequestRecovery predicts from; 0: the codec's
    // choice.
    int longTermMarkPeriod = 0;
    int loopFilter = 0;      // 0 on, 1 off, 2 on except at slice edges
    int sliceSizeLimit = 0;  // > 0: slices of at most this many bytes, instead of a fixed number
    FaldenoChangeCheck changeCheck = FaldenoChangeCheck::kCompare;
    // Hands the codec a map of the macroblocks that changed with each delta
    // picture: the unchanged ones are coded as skipped with no analysis, and
    // the codec's scroll and scene-change detection look at the changed area
    // only. Only with refFrames 1 and no long-term references (the codec then
    // references the last picture), or in camera mode with long-term
    // references (readRecovery, or longTermReference without screenContent):
    // a frame predicted from a long-term reference gets a map that also marks
    // what changed since the key frame. false: the codec analyses every picture whole (the
    // stream before the map; for comparisons).
    bool changeMap = true;
    // The codec copies the caller's picture into its own buffer, and unchanged
    // macroblocks into its reconstruction, only where that buffer holds other
    // bytes (it keeps a version of each macroblock per buffer); it keeps which
    // macroblocks are still skips between pictures and pads the reference's
    // borders only where they changed. false: none of this, the same stream
    // (for comparisons).
    bool contentVersions = true;
    // Refinement of settled macroblocks; needs changeMap (and so refFrames 1
    // and no long-term references), otherwise off.
    FaldenoRefinement refinement;
    // Read at every Init in place of `refinement` when set (the host's
    // setting, which may change between Inits); any thread that Init runs on.
    std::function<FaldenoRefinement()> readRefinement;
    // Read at every Init when set: true sets the encoder up for recovery by
    // reference (camera mode with long-term references, whatever
    // screenContent and longTermReference say; no refinement).
    std::function<bool()> readRecovery;
    // The level the codec logs at; null: quiet.
    std::shared_ptr<const CFaldenoLogLevel> logLevel;
};

struct FaldenoDecoderOptions {
    // Keeps decoding after a lost frame, so that a frame predicted from a
    // reference held before the loss (RequestRecovery) decodes; pictures of
    // frames that reference what was lost are still refused, never shown.
    // false: after a loss nothing decodes until the next key frame.
    // Known limit, why no engine turns it on yet: a delta frame that follows a
    // lost key frame decodes from the older stream's pictures without the
    // codec reporting an error (a wrong picture); the frame numbers' continuity
    // is not yet checked here.
    bool recovery = false;
    // The level the codec logs at; null: quiet.
    std::shared_ptr<const CFaldenoLogLevel> logLevel;
    // Threads that compare and convert a large decoded picture, the caller's
    // included; 0: min(4, hardware threads).
    int threads = 0;
};

// The H.264 encoder. Threads: as IVideoEncoder; Init and Encode are also
// serialised by m_csEncoder, so EncoderPlanes may come from any thread.
class CFaldenoEncoder final : public IVideoEncoder {
public:
    explicit CFaldenoEncoder(FaldenoEncoderOptions options = {});
    ~CFaldenoEncoder() override;
    CFaldenoEncoder(const CFaldenoEncoder&) = delete;
    CFaldenoEncoder& operator=(const CFaldenoEncoder&) = delete;

    int Init(int bitsPerPixel, int quality, int frameRate, int width, int height) override;
    int Encode(unsigned char** outData, int* outLength, int* outIsKey, const unsigned char* picture,
               const RecorderRect* changed, std::uint32_t changedCount) override;
    void ForceKeyFrame() override { m_bKeyPending = true; }
    bool MayCodeUnchanged() override;
    void SetQpRaise(int delta, int key, int refine) override;
    int KeyQpFiner() override;
    bool RequestRecovery(VideoFrameName lastGood) override;
    bool ConfirmReference(VideoFrameName frame) override;

    // Requests and confirmations refused since the Init (naming frames never
    // sent, or with no long-term references).
    std::uint32_t RefusedFeedback();
    // The name of the frame the last Encode gave (valid after one that gave a frame).
    VideoFrameName LastFrameName();

    // For tests: a copy of the I420 planes (Y, U, V at the coded size) the
    // encoder was handed last, or would be handed for the picture of the last
    // Encode; empty before an Init.
    std::vector<unsigned char> EncoderPlanes();
    // The codec log level last applied; -1 before the first Init.
    int AppliedLogLevel();

    // QP offsets per macroblock of the coded picture (row by row, (width + 15)
    // / 16 per row) for the next encoded picture only, added to `quality` and
    // clipped to 0..51; empty: none. Refused (false) when the size does not
    // match the Init's or before an Init.
    bool SetNextQpOffsets(std::vector<std::int8_t> offsets);

    // The refinement the last Init set up (after resolving its settings): off
    // when it cannot run; settleFrames in Encode calls; qpStep the steps by
    // which the refined QP is finer than `quality`.
    struct RefinementState {
        bool enabled = false;
        std::uint32_t settleFrames = 0;
        int qpStep = 0;
        int keyQpStep = 0;  // how much finer key frames are coded
        std::size_t maxMacroblocks = 0;
    };
    RefinementState Refinement();

    // Encoder threads and slices chosen for the options (after resolving 0).
    int EncoderThreads() const { return m_nThreads; }
    int EncoderSlices() const { return m_nSlices; }

private:
    int InitLocked(int bitsPerPixel, int quality, int frameRate, int width, int height);
    void Destroy();
    void ApplyLogLevel();
    void SetUpRefinement(int qp, int frameRate);
    // Chooses in m_RefineNow the settled macroblocks to refine in this frame;
    // false: none.
    bool PickRefinement();
    // After a frame was coded: the changed macroblocks wait to settle, the
    // refined ones are done. `whole`: every macroblock was coded, `refined`:
    // as fine as a refinement codes (a finer key frame).
    void NoteCoded(bool whole, bool refined);
    // Whether the codec can recover by reference (LTR in camera mode).
    bool LongTermRecovery() const;
    // After a frame was coded: what it changed joins m_MbSinceKey; a key frame clears it.
    void NoteChangedSinceKey(bool key);
    // Whether `name` is a frame sent since the last key frame.
    bool SentSinceKey(VideoFrameName name) const;
    // Whether `name` is a frame of one of the streams before the last key frame.
    bool SentBeforeKey(VideoFrameName name) const;

    const FaldenoEncoderOptions m_Options;
    const int m_nThreads;
    const int m_nSlices;

    // Set by ForceKeyFrame on any thread, consumed by Encode.
    std::atomic<bool> m_bKeyPending{false};
    // SetQpRaise's steps, set on any thread, read by Encode.
    std::atomic<int> m_nDeltaRaise{0};
    std::atomic<int> m_nKeyRaise{0};
    std::atomic<int> m_nRefineRaise{0};

    std::mutex m_csEncoder;
    ISVCEncoder* m_pEncoder = nullptr;         // Guarded by m_csEncoder.
    int m_nLogLevel = -1;                      // Guarded by m_csEncoder.
    CFrameWorkers m_Workers{m_nThreads};       // m_Changes'
    CChangedBands m_Changes{&m_Workers};       // Guarded by m_csEncoder.
    std::vector<unsigned char> m_Encoded;      // Encode's output. Guarded by m_csEncoder.
    std::vector<unsigned char> m_MbUnchanged;  // the codec's map. Guarded by m_csEncoder.
    std::vector<std::int8_t> m_QpOffsets;      // for the next picture. Guarded by m_csEncoder.
    // Refinement, all guarded by m_csEncoder: the set-up, the count of Encode
    // calls since the Init, per macroblock the call that last coded it at the
    // base QP and whether it waits for refinement since, how many wait, and
    // the macroblocks chosen for this frame.
    RefinementState m_Refine;
    std::uint32_t m_nFrame = 0;
    std::vector<std::uint32_t> m_MbCodedAt;
    std::vector<std::uint8_t> m_MbWaiting;
    std::size_t m_nWaiting = 0;
    // Per macroblock row, how many of its macroblocks wait: rows without any
    // are passed over with one check.
    std::vector<std::uint32_t> m_RowWaiting;
    std::vector<std::uint32_t> m_RefineNow;
    std::vector<std::int8_t> m_MbQp;        // the offsets handed to the codec
    std::vector<unsigned char> m_MbRefine;  // the codec's refinement marks
    // The stream as the receiver sees it, guarded by m_csEncoder: the key
    // frame's idr_pic_id, the frames coded since it (the last one's number is
    // one less, modulo 2^15), a recovery waiting for the next frame, the
    // unchanged frame that follows a change with recovery, feedback refused.
    bool m_bLongTerm = false;  // long-term references, as the last Init set up
    bool m_bScreen = true;     // screen-content mode, as the last Init set up
    std::uint32_t m_nKeyId = 0;
    std::uint32_t m_nSinceKey = 0;
    bool m_bKeySeen = false;
    bool m_bRecoveryPending = false;
    bool m_bFromLongTerm = false;  // the next frame may be predicted from a long-term reference
    // With recovery by reference, per macroblock: changed since the last key
    // frame (the map of a frame predicted from a long-term reference).
    std::vector<std::uint8_t> m_MbSinceKey;
    bool m_bTailPending = false;
    std::uint32_t m_nRefused = 0;
    // The streams before the last key frames: idr_pic_id and frames coded.
    struct PastStream {
        std::uint32_t keyId = 0;
        std::uint32_t frames = 0;
    };
    std::array<PastStream, 4> m_PastStreams{};
    std::size_t m_nPastStreams = 0;
};

// The H.264 decoder. Threads: as IVideoDecoder; Init and Decode are also
// serialised by m_csDecoder.
class CFaldenoDecoder final : public IVideoDecoder {
public:
    explicit CFaldenoDecoder(FaldenoDecoderOptions options = {});
    ~CFaldenoDecoder() override;
    CFaldenoDecoder(const CFaldenoDecoder&) = delete;
    CFaldenoDecoder& operator=(const CFaldenoDecoder&) = delete;

    int Init(int bitsPerPixel, int width, int height) override;
    int Decode(unsigned char** outPicture, int* outLength, const unsigned char* data, int length,
               int isKey) override;
    bool LastFrame(VideoFrameName* name, bool* marked, VideoFrameName* markedName) override;

    // The codec log level last applied; -1 before the first Init.
    int AppliedLogLevel();

private:
    int InitLocked(int bitsPerPixel, int width, int height);
    void Destroy();
    void ApplyLogLevel();

    const FaldenoDecoderOptions m_Options;

    // Guarded by m_csDecoder, like every member below it.
    std::mutex m_csDecoder;
    CFrameWorkers m_Workers;  // m_Shown's
    ISVCDecoder* m_pDecoder = nullptr;
    int m_nLogLevel = -1;
    int m_nBits = 0;
    int m_nWidth = 0;
    int m_nHeight = 0;
    std::int32_t m_nStride = 0;
    std::int32_t m_nPictureSize = 0;
    std::vector<unsigned char> m_Input;  // the access unit, copied with zero padding
    CShownPicture m_Shown{&m_Workers};   // Decode's output, valid until the next Decode/Init
    // The last Decode's picture, decoded whole: its name and the frame it
    // marked as long-term.
    bool m_bLastWhole = false;
    VideoFrameName m_LastName;
    bool m_bLastMarked = false;
    VideoFrameName m_LastMarked;
};

// IRtFaldeno over one encoder and one decoder: Init(1, ...), Encode,
// EncodeChanged and ForceIFrame go to the encoder, Init(0, ...) and Decode to
// the decoder. The encoder compares the rows of EncodeChanged's rectangles
// (FaldenoChangeCheck::kCompare, whatever `options` says), as IRtFaldeno
// documents.
class CRtFaldeno final : public IRtFaldeno {
public:
    explicit CRtFaldeno(const FaldenoEncoderOptions& options = {},
                        const FaldenoDecoderOptions& decoderOptions = {});
    ~CRtFaldeno() = default;
    CRtFaldeno(const CRtFaldeno&) = delete;
    CRtFaldeno& operator=(const CRtFaldeno&) = delete;

    int Init(int encoder, int bitsPerPixel, int quality, int frameRate, int width,
             int height) override;
    int Encode(unsigned char** outData, int* outLength, int* outIsKey, const unsigned char* picture,
               std::uint32_t value, int reserved) override;
    int Decode(unsigned char** outPicture, int* outLength, int* outExtra, const unsigned char* data,
               int length, int isKey) override;
    int ForceIFrame() override;
    int EncodeChanged(unsigned char** outData, int* outLength, int* outIsKey,
                      const unsigned char* picture, const RecorderRect* changed,
                      std::uint32_t changedCount) override;

    CFaldenoEncoder& Encoder() { return m_Encoder; }
    CFaldenoDecoder& Decoder() { return m_Decoder; }
    // For tests and benchmarks; see CFaldenoEncoder.
    std::vector<unsigned char> EncoderPlanes() { return m_Encoder.EncoderPlanes(); }
    int EncoderThreads() const { return m_Encoder.EncoderThreads(); }
    int EncoderSlices() const { return m_Encoder.EncoderSlices(); }

private:
    CFaldenoEncoder m_Encoder;
    CFaldenoDecoder m_Decoder;
};

}  // namespace vantrel
