/*
 * Compares pictures, joins two of them for viewing, and moves them to and from PNG files. Pixels
 * are addressed through Offset and the stride, so 24 and 32 bit pictures can be mixed and row
 * padding is never taken for pixels. Colour order is swapped on the way to and from libpng, which
 * works in RGB here while the pictures hold BGR. Both PNG functions follow one pattern: open the
 * file, create the libpng structures, set the setjmp return point, then transfer row by row, and
 * release the structures on every way out.
 */
#include "tools/common/picture.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "contracts/picture_format.h"
#include "tools/common/output_folder.h"

namespace vantrel::tools {

bool Picture::Reset(int w, int h, int bits) {
    if (!Reshape(w, h, bits)) return false;
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return true;
}

// Both checks come before the first assignment, so a refused format leaves the picture as it was.
bool Picture::Reshape(int w, int h, int bits) {
    const std::int32_t size = PictureSize(bits, w, h);
    if (!IsSupportedDepth(bits) || size < 0) return false;
    width = w;
    height = h;
    bitsPerPixel = bits;
    stride = PictureStride(bits, w);
    bytes.resize(static_cast<std::size_t>(size));
    return true;
}

// The maximum value for pictures that cannot be compared means that a search for the smallest
// error never prefers them.
std::uint64_t SquaredError(const Picture& a, const Picture& b) {
    if (a.Empty() || b.Empty() || a.width != b.width || a.height != b.height)
        return std::numeric_limits<std::uint64_t>::max();
    // Each picture steps by its own pixel size, and the inner loop reads three samples, so the
    // fourth byte of a 32 bit pixel does not count.
    const int pa = a.bitsPerPixel / 8, pb = b.bitsPerPixel / 8;
    std::uint64_t sum = 0;
    for (int y = 0; y < a.height; ++y) {
        const std::uint8_t* ra = a.bytes.data() + static_cast<std::size_t>(y) * a.stride;
        const std::uint8_t* rb = b.bytes.data() + static_cast<std::size_t>(y) * b.stride;
        std::uint64_t row = 0;
        for (int x = 0; x < a.width; ++x, ra += pa, rb += pb) {
            for (int c = 0; c < 3; ++c) {
                const int d = int(ra[c]) - int(rb[c]);
                row += static_cast<std::uint64_t>(d * d);
            }
        }
        sum += row;
    }
    return sum;
}

double Psnr(const Picture& a, const Picture& b) {
    const std::uint64_t sse = SquaredError(a, b);
    // Both special results must be caught before the division: the maximum is a marker and not an
    // error sum, and a sum of 0 would divide by zero.
    if (sse == std::numeric_limits<std::uint64_t>::max()) return std::nan("");
    if (sse == 0) return std::numeric_limits<double>::infinity();
    const double samples = 3.0 * a.width * a.height;
    const double mse = static_cast<double>(sse) / samples;
    // 255 is the largest sample value. For example, 10 by 10 pictures with a single sample off by
    // 30 give 900 / 300 = 3, and 10 log10(65025 / 3) is about 43.4 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

Picture SideBySide(const Picture& left, const Picture& right, int gap) {
    Picture out;
    // When the combined size is not supported, the result is an empty picture, which callers can
    // tell by Empty().
    if (!out.Reset(left.width + gap + right.width, std::max(left.height, right.height), 24))
        return out;
    // Fills everything, so the gap and the area below the shorter picture have the same dark grey.
    for (std::size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] = 0x20;
    // x0 is in pixels. Both offsets are computed from the owning picture's depth and stride, so a
    // 32 bit source lands correctly in the 24 bit result.
    auto blit = [&out](const Picture& p, int x0) {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const std::uint8_t* s = p.bytes.data() + p.Offset(x, y);
                std::uint8_t* d = out.bytes.data() + out.Offset(x0 + x, y);
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
    };
    blit(left, 0);
    blit(right, left.width + gap);
    return out;
}

namespace {
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libpng's default handlers print; the callers report the failure themselves.
[[noreturn]] void PngError(png_structp png, png_const_charp) {
    // libpng does not allow an error handler to return. The jump makes the caller's setjmp yield
    // 1, which enters its cleanup branch.
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}
}  // namespace

bool WritePng(const std::string& path, const Picture& picture, std::string& error) {
    if (picture.Empty()) {
        error = "no picture to write to " + path;
        return false;
    }
    File file(CreateOutputFile(path));
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        // Also reached when png itself is null, which libpng's destroy functions accept.
        png_destroy_write_struct(&png, nullptr);
        error = "libpng could not start";
        return false;
    }
    // Allocated before setjmp, so a jump back does not skip its destructor; it is freed by the
    // normal return.
    std::vector<png_byte> row(static_cast<std::size_t>(picture.width) * 3);
    // libpng reports errors by longjmp; nothing with a destructor is made below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "libpng failed writing " + path;
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // Reverses the B, G, R order in memory to the R, G, B order declared in the header.
            // Row padding and a fourth byte are left out.
            row[3 * x] = picture.R(x, y);
            row[3 * x + 1] = picture.G(x, y);
            row[3 * x + 2] = picture.B(x, y);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Pushes out what stdio still buffers while a full disk can still be reported; the closer has
    // no way to return an error.
    if (std::fflush(file.get()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The temporary file is in the same folder and thus normally on the same file system, where a
// rename swaps the name in one step. For "a.png" it is "a.png.part", and it is removed whether
// writing or renaming fails.
bool WritePngAtomically(const std::string& path, const Picture& picture, std::string& error) {
    const std::string temporary = path + ".part";
    if (!WritePng(temporary, picture, error)) {
        std::remove(temporary.c_str());
        return false;
    }
    // std::filesystem::rename replaces an existing file on Windows too, where
    // std::rename refuses to.
    std::error_code failed;
    std::filesystem::rename(temporary, path, failed);
    if (failed) {
        // The reason is already held in `failed`, so this call cannot change the message below.
        std::remove(temporary.c_str());
        error = "cannot rename " + temporary + " to " + path + ": " + failed.message();
        return false;
    }
    return true;
}

// A failure after the header was accepted leaves `out` resized and possibly partly filled, so its
// content counts only when the result is true.
bool ReadPng(const std::string& path, Picture& out, std::string& error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        error = "libpng could not start";
        return false;
    }
    std::vector<png_byte> row;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "not a readable PNG: " + path;
        return false;
    }
    png_init_io(png, file.get());
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int color = png_get_color_type(png, info);
    // Reset comes last because it allocates: the limits on w and h are tested first, which also
    // keeps the casts to int in range.
    if (png_get_bit_depth(png, info) != 8 ||
        (color != PNG_COLOR_TYPE_RGB && color != PNG_COLOR_TYPE_RGB_ALPHA) || w > 16384 ||
        h > 16384 || !out.Reset(static_cast<int>(w), static_cast<int>(h), 24)) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "unsupported PNG layout: " + path;
        return false;
    }
    // An RGBA row has 4 bytes per pixel; the copy below steps over the alpha byte and drops it.
    const int channels = color == PNG_COLOR_TYPE_RGB ? 3 : 4;
    row.resize(static_cast<std::size_t>(w) * channels);
    for (png_uint_32 y = 0; y < h; ++y) {
        png_read_row(png, row.data(), nullptr);
        for (png_uint_32 x = 0; x < w; ++x) {
            std::uint8_t* d =
                out.bytes.data() + out.Offset(static_cast<int>(x), static_cast<int>(y));
            d[0] = row[x * channels + 2];
            d[1] = row[x * channels + 1];
            d[2] = row[x * channels];
        }
    }
    // Reads on to the closing chunk, so a file cut off after its last row still ends in the error
    // branch.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace vantrel::tools
