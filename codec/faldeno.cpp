/*
 * Puts one encoder and one decoder behind a single codec object and hands each call to the side it
 * concerns. The two sides are set up separately, so a caller that needs both calls Init twice.
 */
#include "codec/faldeno.h"

#include "codec/faldeno_internal.h"

namespace vantrel {
namespace {

FaldenoEncoderOptions Comparing(FaldenoEncoderOptions options) {
    // The argument is a copy, so the caller's options keep their own changeCheck; the encoder gets
    // kCompare whatever they held.
    options.changeCheck = FaldenoChangeCheck::kCompare;
    return options;
}

}  // namespace

CRtFaldeno::CRtFaldeno(const FaldenoEncoderOptions& options,
                       const FaldenoDecoderOptions& decoderOptions)
    : m_Encoder(Comparing(options)), m_Decoder(decoderOptions) {}

int CRtFaldeno::Init(int encoder, int bitsPerPixel, int quality, int frameRate, int width,
                     int height) {
    if (encoder == 1) return m_Encoder.Init(bitsPerPixel, quality, frameRate, width, height);
    if (encoder == 0) return m_Decoder.Init(bitsPerPixel, width, height);
    // Any other selector is refused with neither side touched.
    return kFaldenoBadArgument;
}

int CRtFaldeno::Encode(unsigned char** outData, int* outLength, int* outIsKey,
                       const unsigned char* picture, std::uint32_t /*value*/, int /*reserved*/) {
    return m_Encoder.Encode(outData, outLength, outIsKey, picture, nullptr, 0);
}

int CRtFaldeno::EncodeChanged(unsigned char** outData, int* outLength, int* outIsKey,
                              const unsigned char* picture, const RecorderRect* changed,
                              std::uint32_t changedCount) {
    return m_Encoder.Encode(outData, outLength, outIsKey, picture, changed, changedCount);
}

int CRtFaldeno::Decode(unsigned char** outPicture, int* outLength, int* outExtra,
                       const unsigned char* data, int length, int isKey) {
    // Cleared before decoding, so it reads 0 even when Decode fails; a null place is accepted.
    if (outExtra) *outExtra = 0;
    return m_Decoder.Decode(outPicture, outLength, data, length, isKey);
}

int CRtFaldeno::ForceIFrame() {
    m_Encoder.ForceKeyFrame();
    return 0;
}

}  // namespace vantrel
