/*
 * Turns decoded I420 pictures into RGB while redoing as little work as it can. Show compares the
 * incoming planes with a kept copy of the previous ones in bands of rows, narrows each band to one
 * rectangle that covers its differences, converts that rectangle into the RGB buffer and then
 * copies its samples into the kept planes. This works only while the kept planes and the RGB
 * buffer describe the same picture, which m_bValid records; when it is false, Show converts
 * everything. Reset must size both buffers before the first Show. Tall pictures are split among
 * worker threads, each with its own rows.
 */
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "codec/faldeno_shown_internal.h"

namespace vantrel {
namespace {

// The bytes [first, end) of `n` outside which `a` and `b` agree; false when
// they agree everywhere.
bool DifferingSpan(const unsigned char* a, const unsigned char* b, int n, int& first, int& end) {
    // The full compare settles the common case of equal rows, and also guarantees a differing
    // byte, without which the unbounded byte loops below would run past the row. On false, `first`
    // and `end` are left untouched.
    if (std::memcmp(a, b, static_cast<std::size_t>(n)) != 0) {
        constexpr int kStep = 32;
        // With n = 100 and differences at bytes 40 and 70, f skips one equal block to 32 and then
        // steps to 40; e stays at 100, because the block 68..99 differs, and steps down to 71,
        // giving [40, 71).
        int f = 0;
        while (f + kStep <= n && std::memcmp(a + f, b + f, kStep) == 0) f += kStep;
        while (a[f] == b[f]) ++f;
        int e = n;
        while (e - kStep >= f && std::memcmp(a + e - kStep, b + e - kStep, kStep) == 0) e -= kStep;
        while (a[e - 1] == b[e - 1]) --e;
        first = f;
        end = e;
        return true;
    }
    return false;
}

}  // namespace

void CShownPicture::Reset(int bitsPerPixel, int width, int height, std::int32_t stride,
                          std::int32_t size) {
    assert((bitsPerPixel == 24 || bitsPerPixel == 32) && width > 0 && height > 0);
    m_bValid = false;
    m_nBits = bitsPerPixel;
    m_nWidth = width;
    m_nHeight = height;
    m_nChromaWidth = (width + 1) / 2;
    m_nChromaHeight = (height + 1) / 2;
    m_nStride = stride;
    // Zeroed once, so the row padding of 24-bit pictures is defined.
    m_Rgb.assign(static_cast<std::size_t>(size), 0);
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    const std::size_t chroma = static_cast<std::size_t>(m_nChromaWidth) * m_nChromaHeight;
    // Chroma sizes round up, so a 5x3 picture keeps 15 luma bytes and two chroma planes of 3x2, 27
    // bytes in all.
    m_Kept.assign(luma + 2 * chroma, 0);
    m_nLastConverted = 0;
}

void CShownPicture::Clear() {
    m_bValid = false;
    m_Rgb.clear();
    m_Rgb.shrink_to_fit();
    m_Kept.clear();
    m_Kept.shrink_to_fit();
}

bool CShownPicture::Convert(const unsigned char* y, int yStride, const unsigned char* u,
                            const unsigned char* v, int uvStride, int left, int right, int top,
                            int bottom) {
    assert((left & 1) == 0 && (top & 1) == 0 && left < right && top < bottom);
    const unsigned char* yIn = y + static_cast<std::ptrdiff_t>(top) * yStride + left;
    // Halving is exact only because `left` and `top` are even; an odd start would pair pixels with
    // the wrong half of a chroma sample.
    const std::ptrdiff_t chromaAt = static_cast<std::ptrdiff_t>(top / 2) * uvStride + left / 2;
    const int bytesPerPixel = m_nBits / 8;
    unsigned char* out = m_Rgb.data() + static_cast<std::size_t>(top) * m_nStride +
                         static_cast<std::size_t>(left) * bytesPerPixel;
    int rc;
    if (m_nBits == 24) {
        rc = libyuv::I420ToRGB24(yIn, yStride, u + chromaAt, uvStride, v + chromaAt, uvStride, out,
                                 m_nStride, right - left, bottom - top);
    } else {
        rc = libyuv::I420ToARGB(yIn, yStride, u + chromaAt, uvStride, v + chromaAt, uvStride, out,
                                m_nStride, right - left, bottom - top);
    }
    return rc == 0;
}

void CShownPicture::Keep(const unsigned char* y, int yStride, const unsigned char* u,
                         const unsigned char* v, int uvStride, int left, int right, int top,
                         int bottom) {
    unsigned char* keptY = m_Kept.data();
    unsigned char* keptU = keptY + static_cast<std::size_t>(m_nWidth) * m_nHeight;
    unsigned char* keptV = keptU + static_cast<std::size_t>(m_nChromaWidth) * m_nChromaHeight;
    for (int row = top; row < bottom; ++row)
        std::memcpy(keptY + static_cast<std::size_t>(row) * m_nWidth + left,
                    y + static_cast<std::ptrdiff_t>(row) * yStride + left,
                    static_cast<std::size_t>(right - left));
    const int cLeft = left / 2;
    // Rounds up so that an odd right edge still keeps the chroma sample its last pixel uses:
    // columns [4, 7) keep chroma columns 2 and 3.
    const int cRight = (right + 1) / 2;
    for (int row = top / 2; row < (bottom + 1) / 2; ++row) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * uvStride + cLeft;
        const std::size_t keptAt = static_cast<std::size_t>(row) * m_nChromaWidth + cLeft;
        std::memcpy(keptU + keptAt, u + at, static_cast<std::size_t>(cRight - cLeft));
        std::memcpy(keptV + keptAt, v + at, static_cast<std::size_t>(cRight - cLeft));
    }
}

bool CShownPicture::Show(const unsigned char* y, int yStride, const unsigned char* u,
                         const unsigned char* v, int uvStride) {
    assert(!m_Rgb.empty() && y && u && v && yStride >= m_nWidth && uvStride >= m_nChromaWidth);
    m_nLastConverted = 0;
    if (!m_bValid) {
        if (!Convert(y, yStride, u, v, uvStride, 0, m_nWidth, 0, m_nHeight)) return false;
        Keep(y, yStride, u, v, uvStride, 0, m_nWidth, 0, m_nHeight);
        m_nLastConverted = static_cast<std::int64_t>(m_nWidth) * m_nHeight;
        m_bValid = true;
        return true;
    }
    // A failure partway leaves some bands new and others old, so the early returns below must
    // leave this false to make the next Show convert whole.
    m_bValid = false;  // until every band is converted
    const Planes in{y, yStride, u, v, uvStride};
    // The quotient rounds down: 1080 rows give 4 parts, or 2 when there are only 2 threads, and
    // fewer than 512 rows stay on the calling thread.
    const int parts =
        m_pWorkers ? std::clamp(m_nHeight / kRowsPerPart, 1, m_pWorkers->Threads()) : 1;
    if (parts == 1) {
        if (!ShowRows(in, 0, m_nHeight, m_nLastConverted)) return false;
    } else {
        // Bands are independent: each part compares, converts and keeps its own rows.
        std::vector<std::int64_t> converted(static_cast<std::size_t>(parts), 0);
        // Not std::vector<bool>, whose packed bits would make parts writing neighbouring flags
        // race; here each part writes its own element.
        std::vector<char> ok(static_cast<std::size_t>(parts), 0);
        m_pWorkers->Run(parts, [&](int part) {
            int first = 0, end = 0;
            CFrameWorkers::PartRows(m_nHeight, kBandRows, parts, part, first, end);
            const auto at = static_cast<std::size_t>(part);
            // A part left without rows counts as success.
            ok[at] = first >= end || ShowRows(in, first, end, converted[at]);
        });
        for (int part = 0; part < parts; ++part) {
            if (!ok[static_cast<std::size_t>(part)]) return false;
            m_nLastConverted += converted[static_cast<std::size_t>(part)];
        }
    }
    m_bValid = true;
    return true;
}

bool CShownPicture::ShowRows(const Planes& in, int firstRow, int endRow, std::int64_t& converted) {
    const unsigned char* keptY = m_Kept.data();
    const unsigned char* keptU = keptY + static_cast<std::size_t>(m_nWidth) * m_nHeight;
    const unsigned char* keptV = keptU + static_cast<std::size_t>(m_nChromaWidth) * m_nChromaHeight;
    for (int top = firstRow; top < endRow; top += kBandRows) {
        const int bottom = std::min(top + kBandRows, endRow);
        // The band's rectangle of pixels that may differ: a pixel shows its
        // own luma sample and the chroma sample of its 2x2 block.
        int left = m_nWidth, right = 0, first = bottom, last = top;
        auto add = [&](int rowFirst, int rowEnd, int colFirst, int colEnd) {
            left = std::min(left, colFirst);
            right = std::max(right, colEnd);
            first = std::min(first, rowFirst);
            last = std::max(last, rowEnd);
        };
        for (int row = top; row < bottom; ++row) {
            int f = 0, e = 0;
            if (DifferingSpan(in.y + static_cast<std::ptrdiff_t>(row) * in.yStride,
                              keptY + static_cast<std::size_t>(row) * m_nWidth, m_nWidth, f, e))
                add(row, row + 1, f, e);
        }
        for (int row = top / 2; row < (bottom + 1) / 2; ++row) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * in.uvStride;
            const std::size_t keptAt = static_cast<std::size_t>(row) * m_nChromaWidth;
            int f = 0, e = 0;
            for (const auto& [plane, kept] : {std::pair{in.u, keptU}, std::pair{in.v, keptV}}) {
                // A chroma sample covers two rows and two columns of pixels: a difference at
                // chroma row 3, column 5 adds rows 6..7 and columns 10..11, cut off at the
                // picture's edge when its size is odd.
                if (DifferingSpan(plane + at, kept + keptAt, m_nChromaWidth, f, e))
                    add(2 * row, std::min(2 * row + 2, m_nHeight), 2 * f,
                        std::min(2 * e, m_nWidth));
            }
        }
        if (left >= right) continue;
        // Convert needs even starts, so a luma difference in columns [7, 9) is converted from
        // column 6. The right and bottom edges may stay odd: a chroma sample that differed has
        // already pushed them past both of its pixels, so one only half covered here is unchanged.
        left &= ~1;
        first &= ~1;
        if (!Convert(in.y, in.yStride, in.u, in.v, in.uvStride, left, right, first, last))
            return false;
        // Comes after the conversion, so the kept samples never run ahead of the RGB pixels made
        // from them.
        Keep(in.y, in.yStride, in.u, in.v, in.uvStride, left, right, first, last);
        converted += static_cast<std::int64_t>(right - left) * (last - first);
    }
    return true;
}

}  // namespace vantrel
