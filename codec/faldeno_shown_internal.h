#pragma once
// The viewer's side of the decoder: keeps the last decoded I420 picture and
// its RGB conversion, and converts again only the rows and columns of a new
// picture that differ from it. Not thread-safe: the decoder's lock covers it.

#include <cstdint>
#include <vector>

#include "codec/faldeno_workers_internal.h"

namespace vantrel {

class CShownPicture {
public:
    // `workers`, not owned, may be null, outlives this: large pictures are
    // compared and converted in parts on its threads.
    explicit CShownPicture(CFrameWorkers* workers = nullptr) : m_pWorkers(workers) {}

    // Sets up for RGB pictures of this depth (24 or 32), size, stride and
    // byte count (FaldenoCodablePicture holds); the next Show converts its
    // picture whole. May throw std::bad_alloc.
    void Reset(int bitsPerPixel, int width, int height, std::int32_t stride, std::int32_t size);
    // The next Show converts its picture whole, as after Reset.
    void Invalidate() { m_bValid = false; }
    // Gives the memory back; Reset must come before the next Show.
    void Clear();
    bool IsSetUp() const { return !m_Rgb.empty(); }

    // Brings Picture() up to date with the I420 planes (at least the Reset's
    // size; chroma at half of it rounded up): afterwards Picture() equals the
    // whole conversion of these planes, as long as nobody wrote into it. Only
    // the pixels whose luma or chroma samples differ from the last Show's are
    // converted. False when libyuv refused (Picture() is then undefined and
    // the next Show converts whole).
    bool Show(const unsigned char* y, int yStride, const unsigned char* u, const unsigned char* v,
              int uvStride);

    // The RGB picture: Reset's size, rows of its stride, padding bytes zero.
    // Read-only for callers; empty before Reset.
    const std::vector<unsigned char>& Picture() const { return m_Rgb; }
    unsigned char* PictureData() { return m_Rgb.data(); }

    // Pixels converted by the last Show (the whole picture when it converted whole).
    std::int64_t LastConvertedPixels() const { return m_nLastConverted; }

private:
    struct Planes {
        const unsigned char* y;
        int yStride;
        const unsigned char* u;
        const unsigned char* v;
        int uvStride;
    };
    // Compares, converts and keeps the bands of rows [first, end) (whole
    // bands). False when libyuv refused; adds the pixels converted to `converted`.
    bool ShowRows(const Planes& in, int first, int end, std::int64_t& converted);
    // Converts the rectangle of columns [left, right) and rows [top, bottom)
    // of the planes; `left` and `top` even.
    bool Convert(const unsigned char* y, int yStride, const unsigned char* u,
                 const unsigned char* v, int uvStride, int left, int right, int top, int bottom);
    // Copies that rectangle's samples into the kept planes.
    void Keep(const unsigned char* y, int yStride, const unsigned char* u, const unsigned char* v,
              int uvStride, int left, int right, int top, int bottom);

    // Rows compared and converted together: even, so that a band's chroma
    // rows belong to its own luma rows only.
    static constexpr int kBandRows = 16;
    // Rows per part at least, when a Show is shared among threads.
    static constexpr int kRowsPerPart = 256;

    CFrameWorkers* const m_pWorkers;

    int m_nBits = 0;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nChromaWidth = 0;  // (width + 1) / 2
    int m_nChromaHeight = 0;
    std::int32_t m_nStride = 0;
    std::vector<unsigned char> m_Rgb;
    // The planes of the last Show, packed: width x height luma, then U and V.
    std::vector<unsigned char> m_Kept;
    bool m_bValid = false;
    std::int64_t m_nLastConverted = 0;
};

}  // namespace vantrel
