#pragma once
// The frames bench/peer's programs read: raw 24-bit BGR pictures as ffmpeg's
// rawvideo bgr24 writes them, and the I420 pictures made of them and of the
// decoded streams.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vantrel::bench {

// Reads width x height BGR frames, rows of exactly 3 * width bytes, one after
// the other from a file. One thread at a time.
class CRawFrames {
public:
    CRawFrames(int width, int height);
    CRawFrames(const CRawFrames&) = delete;
    CRawFrames& operator=(const CRawFrames&) = delete;

    // False when such rows would need padding to the library's picture stride
    // (a width whose 3 * width is not a multiple of 4): the encoder could not
    // take the frames as they are.
    bool RowsUnpadded() const;
    bool Open(const std::string& path);
    // Reads the next frame into Picture(); false at the end of the file.
    bool Next();
    const std::vector<unsigned char>& Picture() const { return m_Picture; }
    std::int32_t Stride() const { return m_nStride; }
    // The current frame in I420 (libyuv's RGB24ToI420, the call the encoder
    // makes for a 24-bit picture), converted on the first call for a frame.
    const std::vector<unsigned char>& I420();

private:
    int m_nW, m_nH;
    std::int32_t m_nStride;
    std::ifstream m_In;
    std::vector<unsigned char> m_Picture, m_I420;
    bool m_bConverted = false;
};

// Reads width x height I420 frames (the source's as CRawFrames makes them, or
// a decoder's) one after the other from a file. One thread at a time.
class CI420Frames {
public:
    CI420Frames(const std::string& path, int width, int height);
    bool IsOpen() const { return static_cast<bool>(m_In); }
    // Reads the next frame into Frame(); false when a whole one is not left.
    bool Next();
    const std::vector<unsigned char>& Frame() const { return m_Frame; }

private:
    std::ifstream m_In;
    std::vector<unsigned char> m_Frame;
};

// Writes all of `frame` to `out`.
void WriteFrame(std::ostream& out, const std::vector<unsigned char>& frame);

}  // namespace vantrel::bench
