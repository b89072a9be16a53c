/*
 * Finds where a new picture differs from the kept copy and reconverts to I420 only the 16-row
 * bands concerned. Update drives the work: UpdateRows refreshes the copy and marks bands and
 * macroblocks, then ConvertDirtyBands joins neighbouring marked bands and has ConvertRows convert
 * them. Conversion reads the copy, not the caller's picture, so the copying has to come first.
 * Reset must have sized the buffers before the first Update. A large full comparison may be split
 * among worker threads, each doing both steps for its own bands.
 */
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "codec/faldeno_changes_internal.h"
#include "contracts/picture_format.h"

namespace vantrel {
namespace {

// Level 5.2, the highest the codec writes: 36864 macroblocks per picture, and
// no side longer than sqrt(8 * 36864) = 543 macroblocks.
constexpr std::int64_t kMaxMacroblocks = 36864;
constexpr std::int64_t kMaxSideMacroblocks = 543;

// Padding an odd side to even never adds a macroblock, so the exact size decides.
bool WithinLevelLimit(std::int64_t width, std::int64_t height) {
    // Sides round up to whole macroblocks: 1920x1080 gives 120 x 68 = 8160. 4096x2304 gives 256 x
    // 144 = 36864, just allowed, while a side of 8689 pixels gives 544 and is refused. The 64-bit
    // type keeps the + 15 and the product from overflowing.
    const std::int64_t mbWidth = (width + 15) / 16;
    const std::int64_t mbHeight = (height + 15) / 16;
    return mbWidth * mbHeight <= kMaxMacroblocks && mbWidth <= kMaxSideMacroblocks &&
           mbHeight <= kMaxSideMacroblocks;
}

}  // namespace

bool FaldenoCodablePicture(int bitsPerPixel, int width, int height, std::int32_t& stride,
                           std::int32_t& size) {
    if (!IsSupportedDepth(bitsPerPixel) || width <= 0 || height <= 0) return false;
    // Both outputs are written before the last checks, so after a false result they may hold
    // values that must not be used. A negative stride or size counts as a refusal.
    stride = PictureStride(bitsPerPixel, width);
    size = PictureSize(bitsPerPixel, width, height);
    return stride >= 0 && size >= 0 && WithinLevelLimit(width, height);
}

void CChangedBands::Reset(int bitsPerPixel, int width, int height, std::int32_t stride,
                          std::int32_t size) {
    m_bHasPrevious = false;
    const int codedWidth = FaldenoRoundUpEven(width);
    const int codedHeight = FaldenoRoundUpEven(height);
    const std::size_t luma = static_cast<std::size_t>(codedWidth) * codedHeight;
    // Both coded sides are even, so luma divides by 4 exactly: a 5x3 picture is coded as 6x4, with
    // 24 luma bytes and two chroma planes of 6, 36 in all.
    m_I420.assign(luma + 2 * (luma / 4), 0);
    m_Previous.resize(static_cast<std::size_t>(size));
    // Rounded up, so a short last band has its own flag: 1080 rows make 68 bands, the last of 8
    // rows.
    m_DirtyBands.assign(static_cast<std::size_t>((height + kBandRows - 1) / kBandRows), 0);
    m_nMbWidth = (codedWidth + 15) / 16;
    m_nMbHeight = (codedHeight + 15) / 16;
    m_MbChanged.assign(static_cast<std::size_t>(m_nMbWidth) * m_nMbHeight, 1);
    m_nChangedFirst = 0;
    m_nChangedEnd = m_nMbHeight;
    m_bWhole = true;
    m_nBits = bitsPerPixel;
    m_nWidth = width;
    m_nHeight = height;
    m_nCodedWidth = codedWidth;
    m_nCodedHeight = codedHeight;
    m_nStride = stride;
    m_nPictureSize = size;
}

void CChangedBands::ConvertRows(int first, int end) {
    assert(first >= 0 && (first & 1) == 0 && first < end && end <= m_nHeight);
    const int cw = m_nCodedWidth;
    const int ch = m_nCodedHeight;
    unsigned char* y = m_I420.data();
    unsigned char* u = y + static_cast<std::size_t>(cw) * ch;
    unsigned char* v = u + static_cast<std::size_t>(cw / 2) * (ch / 2);
    const unsigned char* src = m_Previous.data() + static_cast<std::size_t>(first) * m_nStride;
    unsigned char* yRow = y + static_cast<std::size_t>(first) * cw;
    // One chroma row serves two luma rows, which is why first must be even: with first 16 and cw
    // 6, the offset is 8 * 3 = 24 bytes.
    const std::size_t chromaOffset = static_cast<std::size_t>(first / 2) * (cw / 2);
    // A band that starts on an even row covers whole chroma rows: converting it
    // alone gives the rows a whole-picture conversion gives.
    if (m_nBits == 24) {
        libyuv::RGB24ToI420(src, m_nStride, yRow, cw, u + chromaOffset, cw / 2, v + chromaOffset,
                            cw / 2, m_nWidth, end - first);
    } else {
        libyuv::ARGBToI420(src, m_nStride, yRow, cw, u + chromaOffset, cw / 2, v + chromaOffset,
                           cw / 2, m_nWidth, end - first);
    }
    // The chroma planes already cover the odd edge; repeat the last luma column
    // and row into the padding so that the codec sees no artificial edge.
    if (cw != m_nWidth) {
        for (int row = first; row < end; ++row) {
            unsigned char* line = y + static_cast<std::size_t>(row) * cw;
            line[cw - 1] = line[cw - 2];
        }
    }
    // Only a run that reaches the last picture row can change the padding row. It is copied after
    // the column loop, so the corner pixel is already filled in.
    if (ch != m_nHeight && end == m_nHeight) {
        std::memcpy(y + static_cast<std::size_t>(ch - 1) * cw,
                    y + static_cast<std::size_t>(ch - 2) * cw, static_cast<std::size_t>(cw));
    }
}

void CChangedBands::UpdateRows(const unsigned char* picture, int first, int end, int left,
                               int right, bool compare, int& changedFirst, int& changedEnd) {
    assert(0 <= left && left < right && right <= m_nWidth);
    const auto stride = static_cast<std::size_t>(m_nStride);
    const int bytesPerPixel = m_nBits / 8;
    // Only the bytes of pixels count: 24-bit rows may end in padding.
    const auto rowBytes = static_cast<std::size_t>(m_nWidth) * bytesPerPixel;
    const std::size_t mbBytes = static_cast<std::size_t>(16) * bytesPerPixel;
    for (int row = first; row < end; ++row) {
        const unsigned char* in = picture + row * stride;
        unsigned char* kept = m_Previous.data() + row * stride;
        std::uint8_t* mbRow = m_MbChanged.data() + static_cast<std::size_t>(row / 16) * m_nMbWidth;
        if (compare) {
            // A differing row is compared over its full width, so left and right play no part in
            // this mode.
            if (std::memcmp(in, kept, rowBytes) == 0) continue;
            // Which macroblocks of the row differ.
            for (int mb = 0; mb < m_nMbWidth; ++mb) {
                const std::size_t offset = static_cast<std::size_t>(mb) * mbBytes;
                // A macroblock already marked by an earlier row needs no second look. The offset
                // test keeps the unsigned rowBytes - offset below from wrapping.
                if (mbRow[mb] || offset >= rowBytes) continue;
                if (std::memcmp(in + offset, kept + offset, std::min(mbBytes, rowBytes - offset)) !=
                    0)
                    mbRow[mb] = 1;
            }
        } else {
            // Columns widen outwards to whole macroblocks: left 20 and right 33 mark columns 1 and
            // 2.
            std::fill(mbRow + left / 16, mbRow + (right + 15) / 16, std::uint8_t{1});
        }
        std::memcpy(kept, in, rowBytes);
        // A row that differs leaves a 1 in its macroblock row (compared), as
        // does every row of a rectangle (trusted).
        if (changedFirst >= changedEnd) {
            // An empty range is replaced, not widened: from [0, 0), row 40 must give [2, 3), where
            // min would hold the start at 0.
            changedFirst = row / 16;
            changedEnd = row / 16 + 1;
        } else {
            changedFirst = std::min(changedFirst, row / 16);
            changedEnd = std::max(changedEnd, row / 16 + 1);
        }
        m_DirtyBands[static_cast<std::size_t>(row / kBandRows)] = 1;
    }
}

bool CChangedBands::Update(const unsigned char* picture, const RecorderRect* changed,
                           std::uint32_t changedCount, bool compare) {
    assert(picture != nullptr && (changed != nullptr || changedCount == 0));
    const int bands = (m_nHeight + kBandRows - 1) / kBandRows;
    assert(m_DirtyBands.size() == static_cast<std::size_t>(bands));
    std::fill(m_DirtyBands.begin(), m_DirtyBands.end(), 0);
    m_bWhole = !m_bHasPrevious;
    if (m_bWhole) {
        std::fill(m_MbChanged.begin(), m_MbChanged.end(), std::uint8_t{1});
        m_nChangedFirst = 0;
        m_nChangedEnd = m_nMbHeight;
    } else {
        // Only the rows the last Update may have marked hold a 1.
        const auto width = static_cast<std::size_t>(m_nMbWidth);
        std::fill(m_MbChanged.begin() + static_cast<std::ptrdiff_t>(m_nChangedFirst * width),
                  m_MbChanged.begin() + static_cast<std::ptrdiff_t>(m_nChangedEnd * width),
                  std::uint8_t{0});
        // Emptied only after the fill above, which needs the old range to know what to clear.
        m_nChangedFirst = m_nChangedEnd = 0;
    }
    if (!m_bHasPrevious) {
        std::memcpy(m_Previous.data(), picture, static_cast<std::size_t>(m_nPictureSize));
        std::fill(m_DirtyBands.begin(), m_DirtyBands.end(), 1);
    } else if (!changed) {
        // 1080 rows allow 4 parts if there are that many threads; fewer than 512 rows stay on the
        // calling thread.
        const int parts =
            m_pWorkers ? std::clamp(m_nHeight / kRowsPerPart, 1, m_pWorkers->Threads()) : 1;
        if (parts > 1) {
            // Each part compares and converts whole bands of its own (bands
            // are macroblock rows): no two parts touch the same bytes.
            static_assert(kBandRows == 16);
            // Holds char because threads write neighbouring elements, which vector<bool> would
            // pack into shared bytes.
            std::vector<char> any(static_cast<std::size_t>(parts), 0);
            // Each part's changed macroblock rows, merged after the run.
            std::vector<int> rows(2 * static_cast<std::size_t>(parts), 0);
            m_pWorkers->Run(parts, [&](int part) {
                int first = 0, end = 0;
                CFrameWorkers::PartRows(m_nHeight, kBandRows, parts, part, first, end);
                if (first >= end) return;
                const auto at = 2 * static_cast<std::size_t>(part);
                UpdateRows(picture, first, end, 0, m_nWidth, true, rows[at], rows[at + 1]);
                any[static_cast<std::size_t>(part)] =
                    ConvertDirtyBands(first / kBandRows, (end + kBandRows - 1) / kBandRows);
            });
            for (int part = 0; part < parts; ++part) {
                const auto at = 2 * static_cast<std::size_t>(part);
                // An untouched part still holds [0, 0) and would pull the end back to 0. The merge
                // relies on parts running from top to bottom: [3, 5), empty, [40, 41) gives [3,
                // 41).
                if (rows[at] >= rows[at + 1]) continue;
                if (m_nChangedFirst >= m_nChangedEnd) m_nChangedFirst = rows[at];
                m_nChangedEnd = rows[at + 1];
            }
            m_bHasPrevious = true;
            return std::find(any.begin(), any.end(), 1) != any.end();
        }
        UpdateRows(picture, 0, m_nHeight, 0, m_nWidth, true, m_nChangedFirst, m_nChangedEnd);
    } else {
        for (std::uint32_t i = 0; i < changedCount; ++i) {
            const RecorderRect& r = changed[i];
            // Clipped in 64 bits, so that y + height cannot overflow: y -10 with height 30 leaves
            // rows 0 to 19.
            const std::int64_t top = std::max<std::int64_t>(r.y, 0);
            const std::int64_t bottom =
                std::min<std::int64_t>(static_cast<std::int64_t>(r.y) + r.height, m_nHeight);
            const std::int64_t right =
                std::min<std::int64_t>(static_cast<std::int64_t>(r.x) + r.width, m_nWidth);
            const std::int64_t left = std::max<std::int64_t>(r.x, 0);
            if (top >= bottom || left >= right) continue;
            // Compared: rows already compared for an earlier rectangle compare
            // equal now. Trusted: a row of two rectangles is copied twice.
            UpdateRows(picture, static_cast<int>(top), static_cast<int>(bottom),
                       static_cast<int>(left), static_cast<int>(right), compare, m_nChangedFirst,
                       m_nChangedEnd);
        }
    }
    // Runs once after all rectangles, so a band touched by several is converted once. With an
    // empty list and a kept picture nothing is dirty and the result is false.
    const bool any = ConvertDirtyBands(0, bands);
    m_bHasPrevious = true;
    return any;
}

bool CChangedBands::ConvertDirtyBands(int first, int end) {
    bool any = false;
    for (int b = first; b < end;) {
        if (!m_DirtyBands[static_cast<std::size_t>(b)]) {
            ++b;
            continue;
        }
        int e = b;
        while (e < end && m_DirtyBands[static_cast<std::size_t>(e)]) ++e;
        // Flags 0 1 1 0 1 give two conversions, rows [16, 48) and [64, 80). The min cuts a short
        // last band: at height 1080, 68 * 16 = 1088 becomes 1080.
        ConvertRows(b * kBandRows, std::min(e * kBandRows, m_nHeight));
        any = true;
        b = e;
    }
    return any;
}

}  // namespace vantrel
