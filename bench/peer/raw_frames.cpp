/*
 * Steps through files of fixed-size raw frames, reusing one buffer per reader, so a reference to a
 * frame shows the new contents after each Next(). BGR pictures are turned into I420 only on
 * request, and a flag keeps repeated requests for one frame from converting again.
 */
#include "bench/peer/raw_frames.h"

#include <libyuv/convert.h>

#include "contracts/picture_format.h"

namespace vantrel::bench {

CRawFrames::CRawFrames(int width, int height)
    : m_nW(width), m_nH(height), m_nStride(vantrel::PictureStride(24, width)) {
    m_Picture.resize(static_cast<std::size_t>(m_nStride) * height);
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    m_I420.resize(luma * 3 / 2);
}

bool CRawFrames::RowsUnpadded() const {
    // Width 1366 makes rows of 4098 bytes, not a multiple of 4, so false; 1920 makes 5760, so
    // true.
    return m_nStride == m_nW * 3;
}

bool CRawFrames::Open(const std::string& path) {
    m_In.open(path, std::ios::binary);
    return static_cast<bool>(m_In);
}

bool CRawFrames::Next() {
    m_bConverted = false;
    // A partial frame at the end fails the read and counts as no frame.
    return static_cast<bool>(m_In.read(reinterpret_cast<char*>(m_Picture.data()),
                                       static_cast<std::streamsize>(m_Picture.size())));
}

const std::vector<unsigned char>& CRawFrames::I420() {
    if (!m_bConverted) {
        const std::size_t luma = static_cast<std::size_t>(m_nW) * m_nH;
        unsigned char* y = m_I420.data();
        // U follows Y, and V follows U a quarter of luma later: for 1920 x 1080 at 2073600 and
        // 2592000. The halved sizes need even dimensions.
        libyuv::RGB24ToI420(m_Picture.data(), m_nStride, y, m_nW, y + luma, m_nW / 2,
                            y + luma + luma / 4, m_nW / 2, m_nW, m_nH);
        m_bConverted = true;
    }
    return m_I420;
}

CI420Frames::CI420Frames(const std::string& path, int width, int height)
    : m_In(path, std::ios::binary), m_Frame(static_cast<std::size_t>(width) * height * 3 / 2) {}

bool CI420Frames::Next() {
    return static_cast<bool>(m_In.read(reinterpret_cast<char*>(m_Frame.data()),
                                       static_cast<std::streamsize>(m_Frame.size())));
}

void WriteFrame(std::ostream& out, const std::vector<unsigned char>& frame) {
    out.write(reinterpret_cast<const char*>(frame.data()),
              static_cast<std::streamsize>(frame.size()));
}

}  // namespace vantrel::bench
