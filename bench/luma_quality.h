#pragma once
// The viewer's side of the codec benches: OpenH264's decoder straight to the
// luma plane, and PSNR-Y and SSIM-Y of a luma plane against another.
#include <wels/codec_api.h>

#include <cstddef>
#include <vector>

namespace vantrel::bench {

// A decoder of Annex-B units into the luma plane of a width x height picture
// (w bytes a row). The plane starts black and keeps the last picture decoded.
// One thread at a time.
class CLumaDecoder {
public:
    CLumaDecoder(int width, int height);
    ~CLumaDecoder();
    CLumaDecoder(const CLumaDecoder&) = delete;
    CLumaDecoder& operator=(const CLumaDecoder&) = delete;

    // Decodes one unit (`length` bytes, not kept); true when it gave a picture.
    bool Decode(const unsigned char* data, int length);
    const std::vector<unsigned char>& Luma() const { return m_Luma; }

private:
    ISVCDecoder* m_pDec = nullptr;
    int m_nW, m_nH;
    std::vector<unsigned char> m_Luma;
};

// PSNR of `n` luma bytes of `a` against `b`, in dB; 99 when they are equal.
double PsnrY(const unsigned char* a, const unsigned char* b, std::size_t n);

// SSIM of two w x h luma planes: the mean over 8 x 8 windows every 4 pixels,
// with the usual constants (K1 0.01, K2 0.03, L 255); 1 when no window fits.
double SsimY(const unsigned char* a, const unsigned char* b, int w, int h);

}  // namespace vantrel::bench
