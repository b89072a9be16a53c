#pragma once
#include <cstdint>
#include <vector>

#include "capture/capture_backend_internal.h"
#include "contracts/IRecorderVideoSource.h"

// Turns a backend's BGRX grab into the picture the sink gets
// (contracts/picture_format.h). Capture thread only.
namespace vantrel::quimbro {

// Converts the bands of a grab into a 24-bit picture in `picture`.
//  - reuse: the backend repeats its previous picture (unchanged, or no changed
//    rectangles): `picture` already holds its conversion;
//  - partial: the backend says which rectangles changed: only they are
//    converted into the previous conversion;
//  - compare: the backend does not know what changed: each row is compared
//    with the previous grab kept in `grabbed`, and only the rows that differ
//    are converted; their spans are what changed;
//  - whole: no usable previous picture of this size: every row is converted.
// `reusable`: `picture` (and `grabbed`, where not empty) hold the previous grab.
// `picture` and `grabbed` are not owned and outlive the converter.
class CRgb24Bands final : public IBandSink {
public:
    CRgb24Bands(std::vector<std::uint8_t>& picture, std::vector<std::uint8_t>& grabbed,
                bool reusable)
        : m_Picture(picture), m_Grabbed(grabbed), m_bReusable(reusable) {}

    void OnBand(const CapturedImage& image, int firstRow, int rowCount) override;

    // Whether every row of `image` was converted; points `picture` at them.
    // `compared`: rows were compared, and `changed` holds the spans of those
    // that differed from the previous grab.
    bool Finish(const CapturedImage& image, const std::uint8_t*& picture, std::uint32_t& length,
                std::vector<RecorderRect>& changed, bool& compared);

private:
    enum class Mode { kReuse, kPartial, kCompare, kWhole };

    void Start(const CapturedImage& image, int rowsAtOnce);

    std::vector<std::uint8_t>& m_Picture;
    std::vector<std::uint8_t>& m_Grabbed;
    const bool m_bReusable;
    std::vector<std::uint8_t> m_RowChanged;  // compare and whole: per row, converted
    Mode m_eMode = Mode::kWhole;
    bool m_bOk = false;  // the picture is sized for the current grab
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nStride = 0;
    int m_nNextRow = 0;
};

// Points `picture` at `image` as a 32-bit picture: the grab itself where its
// rows are packed already, otherwise a copy in `copy`. False when the size is
// not a picture's or the copy cannot be allocated.
bool ToPicture32(const CapturedImage& image, std::vector<std::uint8_t>& copy,
                 const std::uint8_t*& picture, std::uint32_t& length);

}  // namespace vantrel::quimbro
