#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A picture in the library's format (contracts/picture_format.h): BGR at 24 or
// BGRX at 32 bits per pixel, top-down rows padded to 4 bytes.
namespace vantrel::tools {

struct Picture {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 24;
    int stride = 0;
    std::vector<std::uint8_t> bytes;  // stride * height

    bool Empty() const { return width <= 0 || height <= 0 || bytes.empty(); }
    // Sets the format and sizes `bytes`; false when the format is not supported.
    bool Reset(int w, int h, int bits);
    // Reset for a picture about to be overwritten whole: the bytes kept from
    // before are not cleared, and a buffer of the size already there is reused.
    bool Reshape(int w, int h, int bits);
    std::uint8_t B(int x, int y) const { return bytes[Offset(x, y)]; }
    std::uint8_t G(int x, int y) const { return bytes[Offset(x, y) + 1]; }
    std::uint8_t R(int x, int y) const { return bytes[Offset(x, y) + 2]; }
    std::size_t Offset(int x, int y) const {
        return static_cast<std::size_t>(y) * stride +
               static_cast<std::size_t>(x) * (bitsPerPixel / 8);
    }
};

// Peak signal-to-noise ratio over the B, G and R samples of two pictures of
// the same width and height (their depths may differ), in dB; +infinity for
// identical pictures, NaN when the sizes differ or a picture is empty.
double Psnr(const Picture& a, const Picture& b);
// Sum of squared sample differences, the cheap form of Psnr for choosing the
// closest of several pictures; UINT64_MAX when the sizes differ.
std::uint64_t SquaredError(const Picture& a, const Picture& b);

// `left` and `right` next to each other, with a `gap`-pixel dark bar between,
// at 24 bits; the taller one sets the height.
Picture SideBySide(const Picture& left, const Picture& right, int gap = 8);

// Writes an 8-bit RGB PNG. false with `error` set when it fails.
bool WritePng(const std::string& path, const Picture& picture, std::string& error);
// Writes to a temporary name beside `path`, then renames it, so that a reader
// never sees half a file.
bool WritePngAtomically(const std::string& path, const Picture& picture, std::string& error);
// Reads an 8-bit RGB or RGBA PNG into a 24-bit picture.
bool ReadPng(const std::string& path, Picture& out, std::string& error);

}  // namespace vantrel::tools
