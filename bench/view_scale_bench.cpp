// How well each scaling filter keeps screen text when vantrel-view fits a
// picture into a smaller window: PSNR and SSIM (on luma) of each filter's
// result against the exact area average of the source, at several scales.
//
//   vantrel-view-scale-bench SOURCE.png     (e.g. vantrel-loopback's source.png)
//   vantrel-view-scale-bench --smoke        (a generated picture of thin strokes)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/view/picture_scale.h"

using namespace vantrel::tools;

namespace {

// Luma of a BGR(X) picture, as doubles.
std::vector<double> Luma(const Picture& p) {
    // The cast comes first so that the product is computed in size_t and a large picture cannot
    // overflow int.
    std::vector<double> y(static_cast<std::size_t>(p.width) * p.height);
    for (int r = 0; r < p.height; ++r)
        for (int c = 0; c < p.width; ++c)
            y[static_cast<std::size_t>(r) * p.width + c] =
                0.299 * p.R(c, r) + 0.587 * p.G(c, r) + 0.114 * p.B(c, r);
    return y;
}

// Each output pixel is the average of the source area it covers, with the
// edge pixels weighted by the part of them inside it.
std::vector<double> AreaAverage(const std::vector<double>& src, int sw, int sh, int dw, int dh) {
    std::vector<double> out(static_cast<std::size_t>(dw) * dh);
    // Source pixels per output pixel. From 320 to 256 columns fx is 1.25, so output column 1
    // covers 1.25 to 2.5: source column 1 counts with 0.75 and column 2 with 0.5.
    const double fx = double(sw) / dw, fy = double(sh) / dh;
    for (int y = 0; y < dh; ++y) {
        const double y0 = y * fy, y1 = (y + 1) * fy;
        for (int x = 0; x < dw; ++x) {
            const double x0 = x * fx, x1 = (x + 1) * fx;
            double sum = 0, weight = 0;
            // Rounding can put y1 a hair above sh, and ceil would then name a row past the end;
            // the min with sh, like the one with sw below, keeps the reads inside src.
            for (int sy = int(y0); sy < std::min(sh, int(std::ceil(y1))); ++sy) {
                const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
                for (int sx = int(x0); sx < std::min(sw, int(std::ceil(x1))); ++sx) {
                    const double w = wy * (std::min(x1, sx + 1.0) - std::max(x0, double(sx)));
                    sum += w * src[static_cast<std::size_t>(sy) * sw + sx];
                    weight += w;
                }
            }
            // Dividing by the weights actually summed, not by fx * fy, keeps a flat area at its
            // own value despite rounding.
            out[static_cast<std::size_t>(y) * dw + x] = sum / weight;
        }
    }
    return out;
}

// Both pictures must have the same size, since a's length also indexes b. Equal pictures give 99
// instead of infinity; a mean squared error of 1 gives about 48.13 dB.
double PsnrOf(const std::vector<double>& a, const std::vector<double>& b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
    const double mse = se / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Mean SSIM over 8 x 8 windows.
double SsimOf(const std::vector<double>& a, const std::vector<double>& b, int w, int h) {
    // The usual SSIM constants for 8-bit samples, (0.01 * 255)^2 and (0.03 * 255)^2. They keep the
    // quotient finite when a window is black or flat.
    const double c1 = 6.5025, c2 = 58.5225;
    double total = 0;
    int windows = 0;
    // Only whole windows count: of 45 rows the first 40 are compared and the last 5 are left out.
    for (int y = 0; y + 8 <= h; y += 8)
        for (int x = 0; x + 8 <= w; x += 8) {
            double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    ma += a[static_cast<std::size_t>(y + j) * w + x + i];
                    mb += b[static_cast<std::size_t>(y + j) * w + x + i];
                }
            ma /= 64;
            mb /= 64;
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    const double da = a[static_cast<std::size_t>(y + j) * w + x + i] - ma;
                    const double db = b[static_cast<std::size_t>(y + j) * w + x + i] - mb;
                    va += da * da;
                    vb += db * db;
                    cov += da * db;
                }
            // Sample variance and covariance: 64 pixels, divided by 63.
            va /= 63;
            vb /= 63;
            cov /= 63;
            total +=
                ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    // A picture under 8 pixels in either direction has no window and yields 1.
    return windows ? total / windows : 1;
}

// Grey 20 pixels on a 250 ground, in bands of 8 rows out of every 12, about one pixel in three.
// The fixed seed gives the same picture in every run.
Picture Strokes(int w, int h) {
    Picture p;
    p.Reset(w, h, 24);
    std::mt19937 random(7);
    std::fill(p.bytes.begin(), p.bytes.end(), 250);
    // The row test comes first, so gap rows draw no random number; swapping the two conditions
    // would change the picture.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((y % 12 < 8) && (random() % 3 == 0))
                std::memset(p.bytes.data() + p.Offset(x, y), 20, 3);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    Picture source;
    std::string error;
    if (argc == 2 && std::string(argv[1]) == "--smoke") {
        source = Strokes(320, 180);
    } else if (argc != 2 || !ReadPng(argv[1], source, error)) {
        // With a wrong argument count ReadPng is not called and error is still empty, so the usage
        // line ends without a reason.
        std::fprintf(stderr, "usage: vantrel-view-scale-bench SOURCE.png | --smoke %s\n",
                     error.c_str());
        return 2;
    }
    // Luma is linear in R, G and B, so averaging the luma gives the same reference as averaging
    // the colours first.
    const std::vector<double> luma = Luma(source);
    std::printf("source %dx%d\n%-8s %-10s %-9s %s\n", source.width, source.height, "scale",
                "filter", "PSNR dB", "SSIM");
    const struct {
        ScaleFilter filter;
        const char* name;
    } filters[] = {{ScaleFilter::kNearest, "nearest"},
                   {ScaleFilter::kBilinear, "bilinear"},
                   {ScaleFilter::kBox, "box"}};
    for (const double scale : {0.8, 0.75, 0.6667, 0.5, 0.4, 0.3333, 0.25}) {
        // Each side is rounded by itself and kept at 1 or more, so AreaAverage never divides by
        // zero. 320 x 180 at 0.6667 becomes 213 x 120.
        const int w = std::max(1, int(std::lround(source.width * scale)));
        const int h = std::max(1, int(std::lround(source.height * scale)));
        const std::vector<double> reference = AreaAverage(luma, source.width, source.height, w, h);
        for (const auto& f : filters) {
            Picture scaled;
            if (!ScalePicture(source, w, h, f.filter, scaled)) return 1;
            const std::vector<double> got = Luma(scaled);
            std::printf("%-8.3f %-10s %-9.2f %.4f\n", scale, f.name, PsnrOf(got, reference),
                        SsimOf(got, reference, w, h));
        }
    }
    return 0;
}
