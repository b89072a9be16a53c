#pragma once
// Change detection and conversion of the encoder: keeps the last picture and
// its I420 conversion, and brings both up to date band by band where a new
// picture changed. Not thread-safe: the encoder's lock covers it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/faldeno_workers_internal.h"
#include "contracts/IRecorderVideoSource.h"

namespace vantrel {

// Whether both codec sides may set up for this picture: depth 24 or 32,
// positive sides, stride and size within a signed 32-bit integer, and no
// larger than H.264 level 5.2. On true, `stride` and `size` receive the
// picture's.
bool FaldenoCodablePicture(int bitsPerPixel, int width, int height, std::int32_t& stride,
                           std::int32_t& size);

inline int FaldenoRoundUpEven(int v) {
    return v + (v & 1);
}

class CChangedBands {
public:
    // `workers`, not owned, may be null, outlives this: a large picture
    // compared whole is compared and converted in parts on its threads.
    explicit CChangedBands(CFrameWorkers* workers = nullptr) : m_pWorkers(workers) {}

    // Sets up for pictures of this format (FaldenoCodablePicture holds) at the
    // coded (even) size; the next Update takes its picture whole. May throw
    // std::bad_alloc.
    void Reset(int bitsPerPixel, int width, int height, std::int32_t stride, std::int32_t size);
    // The next Update takes its picture whole, as after Reset.
    void Invalidate() { m_bHasPrevious = false; }

    // Brings the kept picture and the planes up to date with `picture`, of the
    // Reset's format. `changed` null: every row is compared. Non-null: only the
    // rows of the `changedCount` rectangles (clipped; empty ones ignored) may
    // differ; `compare` true: they are compared, and only those that differ
    // are converted; false: they are taken as changed and converted. The first
    // picture after Reset or Invalidate is taken whole whatever `changed` says.
    // Returns whether any row was converted.
    bool Update(const unsigned char* picture, const RecorderRect* changed,
                std::uint32_t changedCount, bool compare);

    // After an Update: per 16x16 macroblock of the coded picture, row by row,
    // 1 where the picture may differ from the one before (compared: differs;
    // trusted: inside a rectangle), 0 where it equals it. All 1 when the
    // Update took its picture whole (WholeUpdate()).
    const std::vector<std::uint8_t>& ChangedMacroblocks() const { return m_MbChanged; }
    bool WholeUpdate() const { return m_bWhole; }
    // After an Update: the macroblock rows [first, end) hold every 1 of
    // ChangedMacroblocks() (first == end: none changed), for passes that
    // follow the changed area.
    void ChangedRows(int& first, int& end) const {
        first = m_nChangedFirst;
        end = m_nChangedEnd;
    }
    // The same rows as indices into ChangedMacroblocks(): [first, end).
    void ChangedMacroblockSpan(std::size_t& first, std::size_t& end) const {
        const auto width = static_cast<std::size_t>(m_nMbWidth);
        first = static_cast<std::size_t>(m_nChangedFirst) * width;
        end = static_cast<std::size_t>(m_nChangedEnd) * width;
    }
    int MacroblockColumns() const { return m_nMbWidth; }
    int MacroblockRows() const { return m_nMbHeight; }

    // The Y, U and V planes at the coded size; empty before Reset.
    const std::vector<unsigned char>& Planes() const { return m_I420; }
    int CodedWidth() const { return m_nCodedWidth; }
    int CodedHeight() const { return m_nCodedHeight; }

private:
    // Marks in m_DirtyBands the bands whose rows in [first, end) differ from
    // m_Previous (all of them when !compare), and copies those rows into
    // m_Previous; marks in m_MbChanged the macroblocks that differ (compared)
    // or those of columns [left, right) (trusted); widens the macroblock rows
    // [changedFirst, changedEnd) to those it marked (empty: first >= end).
    void UpdateRows(const unsigned char* picture, int first, int end, int left, int right,
                    bool compare, int& changedFirst, int& changedEnd);
    // Converts rows [first, end) of m_Previous into m_I420; `first` is even.
    void ConvertRows(int first, int end);
    // Converts the runs of dirty bands among bands [first, end); returns
    // whether there was one.
    bool ConvertDirtyBands(int first, int end);

    // Rows per unit of change tracking: even, so that a band's chroma rows
    // depend on its own picture rows only.
    static constexpr int kBandRows = 16;
    // Rows per part at least, when a comparison is shared among threads.
    static constexpr int kRowsPerPart = 256;

    CFrameWorkers* const m_pWorkers;

    int m_nBits = 0;
    int m_nWidth = 0;  // exact picture size
    int m_nHeight = 0;
    int m_nCodedWidth = 0;  // rounded up to even: H.264 4:2:0 has no odd sizes
    int m_nCodedHeight = 0;
    std::int32_t m_nStride = 0;
    std::int32_t m_nPictureSize = 0;
    // Y, U, V planes at the coded size: the conversion of m_Previous, updated
    // band by band where the picture changed.
    std::vector<unsigned char> m_I420;
    // The last picture handed in. Valid, like m_I420, only while m_bHasPrevious.
    std::vector<unsigned char> m_Previous;
    bool m_bHasPrevious = false;
    std::vector<std::uint8_t> m_DirtyBands;  // per kBandRows rows: changed in this Update
    int m_nMbWidth = 0;                      // macroblocks of the coded picture
    int m_nMbHeight = 0;
    std::vector<std::uint8_t> m_MbChanged;  // per macroblock: changed in this Update
    int m_nChangedFirst = 0;                // its rows that may hold a 1 (ChangedRows)
    int m_nChangedEnd = 0;
    bool m_bWhole = true;  // this Update took its picture whole
};

}  // namespace vantrel
