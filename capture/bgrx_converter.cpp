/*
 * Turns a BGRX grab into the 24-bit or 32-bit picture for the sink. For 24 bits the bands arrive
 * at OnBand top-down; the one at row 0 runs Start, which picks a mode from what is known about
 * changes, and Finish hands out the picture once the last row has come. The picture and the kept
 * grab live in the caller's vectors, so they can serve the next converter. For 32 bits one call of
 * ToPicture32 is enough.
 */
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <cassert>
#include <cstring>
#include <new>

#include "capture/bgrx_converter_internal.h"
#include "contracts/picture_format.h"

namespace vantrel::quimbro {

void CRgb24Bands::OnBand(const CapturedImage& image, int firstRow, int rowCount) {
    assert(image.stride >= image.width * 4);
    assert(firstRow >= 0 && rowCount >= 0 && firstRow + rowCount <= image.height);
    if (firstRow == 0) Start(image, rowCount);
    // After a Start that failed, later bands are dropped and Finish returns false.
    if (!m_bOk) return;
    assert(firstRow == m_nNextRow && image.width == m_nWidth && image.height == m_nHeight);
    m_nNextRow = firstRow + rowCount;
    if (m_eMode == Mode::kReuse) return;
    if (m_eMode == Mode::kPartial) {
        // The previous conversion, brought up to date where the grab changed.
        for (std::uint32_t i = 0; i < image.changedCount; ++i) {
            const RecorderRect& r = image.changed[i];
            assert(r.x >= 0 && r.y >= 0 && r.x + r.width <= image.width &&
                   r.y + r.height <= image.height);
            // A BGRX pixel takes 4 bytes and a 24-bit one 3: a rectangle at x 10, y 2 starts 40
            // bytes into row 2 of the grab and 30 bytes into row 2 of the picture.
            libyuv::ARGBToRGB24(
                image.pixels + static_cast<std::size_t>(r.y) * image.stride + 4 * r.x, image.stride,
                m_Picture.data() + static_cast<std::size_t>(r.y) * m_nStride + 3 * r.x, m_nStride,
                r.width, r.height);
        }
        return;
    }
    const auto rowBytes = static_cast<std::size_t>(image.width) * 4;
    for (int row = firstRow; row < firstRow + rowCount; ++row) {
        const std::uint8_t* in = image.pixels + static_cast<std::size_t>(row) * image.stride;
        std::uint8_t* kept = m_Grabbed.data() + row * rowBytes;
        if (m_eMode == Mode::kCompare && std::memcmp(in, kept, rowBytes) == 0) continue;
        std::memcpy(kept, in, rowBytes);
        m_RowChanged[static_cast<std::size_t>(row)] = 1;
    }
    // Consecutive changed rows are converted in one call.
    for (int row = firstRow; row < firstRow + rowCount;) {
        if (!m_RowChanged[static_cast<std::size_t>(row)]) {
            ++row;
            continue;
        }
        // With rows 3, 4, 5 and 8 marked, one call converts rows 3 to 5 and another row 8. A run
        // stops at the band's end, because later rows may not be final yet.
        int end = row;
        while (end < firstRow + rowCount && m_RowChanged[static_cast<std::size_t>(end)]) ++end;
        libyuv::ARGBToRGB24(m_Grabbed.data() + row * rowBytes, static_cast<int>(rowBytes),
                            m_Picture.data() + static_cast<std::size_t>(row) * m_nStride, m_nStride,
                            image.width, end - row);
        row = end;
    }
}

bool CRgb24Bands::Finish(const CapturedImage& image, const std::uint8_t*& picture,
                         std::uint32_t& length, std::vector<RecorderRect>& changed,
                         bool& compared) {
    compared = false;
    // Refuses a picture whose bands stopped short of the last row, or an `image` of another size
    // than the one converted.
    if (!m_bOk || image.width != m_nWidth || image.height != m_nHeight ||
        m_nNextRow != image.height) {
        return false;
    }
    picture = m_Picture.data();
    length = static_cast<std::uint32_t>(m_Picture.size());
    changed.clear();
    // In the other modes no rows were compared, so `changed` stays empty and `compared` false.
    if (m_eMode != Mode::kCompare) return true;
    compared = true;
    for (int row = 0; row < m_nHeight;) {
        if (!m_RowChanged[static_cast<std::size_t>(row)]) {
            ++row;
            continue;
        }
        int end = row;
        while (end < m_nHeight && m_RowChanged[static_cast<std::size_t>(end)]) ++end;
        // Spans have the full width: rows 3 to 5 of a picture 640 wide give {0, 3, 640, 3}.
        changed.push_back({0, row, m_nWidth, end - row});
        row = end;
    }
    return true;
}

void CRgb24Bands::Start(const CapturedImage& image, int rowsAtOnce) {
    // A backend that starts again at row 0 with the same size keeps the
    // rows marked so far: they were taken into `grabbed` and `picture`.
    if (m_bOk && image.width == m_nWidth && image.height == m_nHeight &&
        (m_eMode == Mode::kCompare || m_eMode == Mode::kWhole)) {
        // The second pass compares with rows the first pass already stored, so without the old
        // marks a row changed in the first pass would be missing from Finish's spans.
        m_nNextRow = 0;
        return;
    }
    m_bOk = false;
    m_nWidth = image.width;
    m_nHeight = image.height;
    m_nNextRow = 0;
    const std::int32_t size = PictureSize(24, image.width, image.height);
    if (size < 0) return;
    m_nStride = PictureStride(24, image.width);
    const std::size_t grabbedSize = static_cast<std::size_t>(image.width) * 4 * image.height;
    const bool sameSize = m_bReusable && m_Picture.size() == static_cast<std::size_t>(size);
    if (sameSize && (image.unchanged || (image.changed != nullptr && image.changedCount == 0))) {
        m_eMode = Mode::kReuse;  // `grabbed`, where kept, still holds this picture
    } else if (sameSize && image.changed != nullptr && rowsAtOnce == image.height) {
        // A whole picture in one band with its changes: convert only those.
        m_eMode = Mode::kPartial;
        m_Grabbed.clear();  // not brought up to date: no longer the previous grab
    } else {
        // Comparing needs the previous grab as well as its picture. A partial pass leaves
        // `grabbed` empty, so the next grab without known changes is converted whole.
        m_eMode = sameSize && m_Grabbed.size() == grabbedSize ? Mode::kCompare : Mode::kWhole;
    }
    try {
        // Changes nothing in reuse and partial mode, where the size already matches and the old
        // conversion must survive.
        m_Picture.resize(static_cast<std::size_t>(size));
        if (m_eMode == Mode::kCompare || m_eMode == Mode::kWhole) {
            m_Grabbed.resize(grabbedSize);
            m_RowChanged.assign(static_cast<std::size_t>(image.height), 0);
        }
    } catch (const std::bad_alloc&) {
        m_Grabbed.clear();
        return;
    }
    m_bOk = true;
}

bool ToPicture32(const CapturedImage& image, std::vector<std::uint8_t>& copy,
                 const std::uint8_t*& picture, std::uint32_t& length) {
    const std::int32_t size = PictureSize(32, image.width, image.height);
    const std::int32_t stride = PictureStride(32, image.width);
    if (size < 0) return false;
    assert(image.stride >= image.width * 4);
    length = static_cast<std::uint32_t>(size);
    if (image.stride == stride) {
        // Points into the backend's buffer, so it is valid only as long as the grab is; `copy` is
        // left alone.
        picture = image.pixels;  // already in the delivered format
        return true;
    }
    try {
        copy.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    libyuv::ARGBCopy(image.pixels, image.stride, copy.data(), stride, image.width, image.height);
    picture = copy.data();
    return true;
}

}  // namespace vantrel::quimbro
