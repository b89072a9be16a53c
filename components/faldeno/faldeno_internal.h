#pragma once
// The codec object behind IRtFaldeno, visible to the module's tests and the
// benchmarks so that they can build one with other encoder settings. The
// library itself only hands out the process-wide object of IRtFaldeno::Instance.

#include <wels/codec_api.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "contracts/IRtFaldeno.h"

namespace vantrel {

// Encoder settings that the benchmarks compare. The defaults are the ones the
// library uses (see faldeno.cpp for why).
struct FaldenoEncoderOptions {
    bool screenContent = true;  // screen-content rather than camera mode
    int threads = 0;            // encoder threads; 0: min(4, hardware threads)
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
    int loopFilter = 0;      // 0 on, 1 off, 2 on except at slice edges
    int sliceSizeLimit = 0;  // > 0: slices of at most this many bytes, instead of a fixed number
};

class CRtFaldeno final : public IRtFaldeno {
public:
    explicit CRtFaldeno(const FaldenoEncoderOptions& options = {});
    ~CRtFaldeno();
    CRtFaldeno(const CRtFaldeno&) = delete;
    CRtFaldeno& operator=(const CRtFaldeno&) = delete;

    int Init(int encoder, int bitsPerPixel, int quality, int frameRate, int width,
             int height) override;
    int Encode(unsigned char** outData, int* outLength, int* outIsKey, const unsigned char* picture,
               std::uint32_t value, int reserved) override;
    int Decode(unsigned char** outPicture, int* outLength, int* outExtra, const unsigned char* data,
               int length, int isKey) override;
    int ForceIFrame() override;

    // Applies the level of FaldenoSetLogLevel to this object's encoder and
    // decoder. Any thread.
    void ApplyLogLevel(int level);

    // Encoder threads and slices chosen for the options (after resolving 0).
    int EncoderThreads() const { return m_nThreads; }
    int EncoderSlices() const { return m_nSlices; }

private:
    int InitEncoder(int bitsPerPixel, int quality, int frameRate, int width, int height);
    int InitDecoder(int bitsPerPixel, int width, int height);
    void DestroyEncoder();
    void DestroyDecoder();
    void ConvertToI420(const unsigned char* picture);

    const FaldenoEncoderOptions m_Options;
    const bool m_bScreenContent;
    const int m_nComplexity;
    const int m_nThreads;
    const int m_nSlices;

    // Set by ForceIFrame on any thread, consumed by Encode.
    std::atomic<bool> m_bKeyPending{false};

    // Encoder side. Guarded by m_csEncoder.
    std::mutex m_csEncoder;
    ISVCEncoder* m_pEncoder = nullptr;
    int m_nEncBits = 0;
    int m_nEncWidth = 0;  // exact picture size
    int m_nEncHeight = 0;
    int m_nEncCodedWidth = 0;  // rounded up to even: H.264 4:2:0 has no odd sizes
    int m_nEncCodedHeight = 0;
    std::int32_t m_nEncStride = 0;
    std::int32_t m_nEncPictureSize = 0;
    std::vector<unsigned char> m_I420;      // Y, U, V planes at the coded size
    std::vector<unsigned char> m_Previous;  // the last picture that was encoded
    bool m_bHasPrevious = false;
    std::vector<unsigned char> m_Encoded;  // Encode's output, valid until the next Encode

    // Decoder side. Guarded by m_csDecoder.
    std::mutex m_csDecoder;
    ISVCDecoder* m_pDecoder = nullptr;
    int m_nDecBits = 0;
    int m_nDecWidth = 0;
    int m_nDecHeight = 0;
    std::int32_t m_nDecStride = 0;
    std::int32_t m_nDecPictureSize = 0;
    std::vector<unsigned char> m_Input;    // the access unit, copied with zero padding
    std::vector<unsigned char> m_Decoded;  // Decode's output, valid until the next Decode/Init
};

}  // namespace vantrel
