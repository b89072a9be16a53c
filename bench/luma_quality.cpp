/*
 * Measures how close a decoded picture is to its source, on luma alone. Each unit goes through an
 * OpenH264 decoder, and the luma rows of the picture it yields are copied into one tightly packed
 * plane owned by the class. The two metrics keep no state and take such packed planes, so the
 * plane can be scored directly against the Y part of an I420 frame.
 */
#include "bench/luma_quality.h"

#include <cmath>
#include <cstring>

namespace vantrel::bench {

CLumaDecoder::CLumaDecoder(int width, int height) : m_nW(width), m_nH(height) {
    WelsCreateDecoder(&m_pDec);
    SDecodingParam param{};
    // Concealment is off, so the decoder doesn't patch over damaged or missing data, which would
    // blur the scores.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.sVideoProperty.size = sizeof(param.sVideoProperty);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    m_pDec->Initialize(&param);
    m_Luma.assign(static_cast<std::size_t>(width) * height, 0);
}

CLumaDecoder::~CLumaDecoder() {
    m_pDec->Uninitialize();
    WelsDestroyDecoder(m_pDec);
}

bool CLumaDecoder::Decode(const unsigned char* data, int length) {
    std::vector<unsigned char> input(data, data + length);
    // The copy gains 64 zero bytes so that reads a little past the unit stay inside the buffer;
    // the decoder is still told the unpadded length.
    input.resize(static_cast<std::size_t>(length) + 64, 0);
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    m_pDec->DecodeFrameNoDelay(input.data(), length, planes, &info);
    // Without a finished picture m_Luma is left untouched, so the earlier picture stays on show.
    if (info.iBufferStatus != 1) return false;
    const int stride = info.UsrData.sSystemBuffer.iStride[0];
    // Copied row by row because the decoder's stride may exceed the width.
    for (int y = 0; y < m_nH; ++y)
        std::memcpy(m_Luma.data() + static_cast<std::size_t>(y) * m_nW,
                    info.pDst[0] + static_cast<std::ptrdiff_t>(y) * stride,
                    static_cast<std::size_t>(m_nW));
    return true;
}

double PsnrY(const unsigned char* a, const unsigned char* b, std::size_t n) {
    double sse = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sse += d * d;
    }
    // Equal planes would divide by zero, hence the fixed 99. If every byte is off by 1, sse equals
    // n and the result is about 48.13 dB.
    return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}

double SsimY(const unsigned char* a, const unsigned char* b, int w, int h) {
    constexpr double c1 = 0.01 * 255 * 0.01 * 255, c2 = 0.03 * 255 * 0.03 * 255;
    double sum = 0;
    long windows = 0;
    // Windows overlap by half and must fit whole: a width of 20 gives x = 0, 4, 8 and 12.
    for (int y = 0; y + 8 <= h; y += 4) {
        for (int x = 0; x + 8 <= w; x += 4) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < 8; ++j) {
                const unsigned char* pa = a + static_cast<std::size_t>(y + j) * w + x;
                const unsigned char* pb = b + static_cast<std::size_t>(y + j) * w + x;
                for (int i = 0; i < 8; ++i) {
                    const double va = pa[i], vb = pb[i];
                    sa += va;
                    sb += vb;
                    saa += va * va;
                    sbb += vb * vb;
                    sab += va * vb;
                }
            }
            const double ma = sa / 64, mb = sb / 64;
            // Variance is the mean of the squares less the square of the mean. Two flat black
            // windows leave c1 * c2 over c1 * c2, which is 1.
            const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb;
            const double cov = sab / 64 - ma * mb;
            sum +=
                ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    }
    return windows ? sum / static_cast<double>(windows) : 1.0;
}

}  // namespace vantrel::bench
