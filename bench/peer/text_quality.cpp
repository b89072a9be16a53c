// vantrel-text-quality: the codec half of bench/peer/text_quality.py.
//
//   encode: reads raw 24-bit BGR frames (rows of exactly 3 * width bytes, as
//           ffmpeg's rawvideo bgr24 writes them), one per tick of --fps,
//           encodes each with the library's encoder settings (refinement on or
//           off) and decodes every unit as a viewer would; a picture that
//           gives no unit leaves the viewer's picture as it was. Optionally
//           writes the I420 pictures of the source (the libyuv call the
//           encoder itself uses for 24-bit pictures), so that libx264 gets the
//           very same ones.
//   score:  the same measures of decoded I420 frames (one per source frame,
//           as libx264 gives them) against the source's I420 frames.
// Both print one line of JSON with, per frame: whether the source changed
// from the frame before ("changed"), the bytes sent ("bytes", encode only),
// and PSNR-Y and SSIM-Y of the viewer's picture against the source.
#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec/faldeno_internal.h"
#include "contracts/picture_format.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Args {
    bool score = false;
    bool refine = true;
    int width = 0, height = 0, qp = 37, fps = 10;
    std::string raw, refYuv, decYuv;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: vantrel-text-quality --size WxH --qp N --fps N --raw FILE "
                 "[--refine on|off] [--ref-yuv FILE]\n"
                 "       vantrel-text-quality --score --size WxH --ref-yuv FILE --dec-yuv FILE\n");
    std::exit(2);
}

Args Parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (k == "--score") {
            a.score = true;
        } else if (k == "--size") {
            if (std::sscanf(value().c_str(), "%dx%d", &a.width, &a.height) != 2) Usage();
        } else if (k == "--qp") {
            a.qp = std::atoi(value().c_str());
        } else if (k == "--fps") {
            a.fps = std::atoi(value().c_str());
        } else if (k == "--raw") {
            a.raw = value();
        } else if (k == "--refine") {
            const std::string v = value();
            if (v != "on" && v != "off") Usage();
            a.refine = v == "on";
        } else if (k == "--ref-yuv") {
            a.refYuv = value();
        } else if (k == "--dec-yuv") {
            a.decYuv = value();
        } else {
            Usage();
        }
    }
    if (a.width <= 0 || a.height <= 0 || (a.width & 1) || (a.height & 1) || a.fps <= 0) Usage();
    return a;
}

double PsnrY(const unsigned char* a, const unsigned char* b, std::size_t n) {
    double sse = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sse += d * d;
    }
    return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}

// SSIM of the luma plane: the mean over 8 x 8 windows every 4 pixels, with
// the usual constants (K1 0.01, K2 0.03, L 255).
double SsimY(const unsigned char* a, const unsigned char* b, int w, int h) {
    constexpr double c1 = 0.01 * 255 * 0.01 * 255, c2 = 0.03 * 255 * 0.03 * 255;
    double sum = 0;
    long windows = 0;
    for (int y = 0; y + 8 <= h; y += 4) {
        for (int x = 0; x + 8 <= w; x += 4) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < 8; ++j) {
                const unsigned char* pa = a + static_cast<std::size_t>(y + j) * w + x;
                const unsigned char* pb = b + static_cast<std::size_t>(y + j) * w + x;
                for (int i = 0; i < 8; ++i) {
                    const double va = pa[i], vb = pb[i];
                    sa += va;
                    sb += vb;
                    saa += va * va;
                    sbb += vb * vb;
                    sab += va * vb;
                }
            }
            const double ma = sa / 64, mb = sb / 64;
            const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb;
            const double cov = sab / 64 - ma * mb;
            sum +=
                ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    }
    return windows ? sum / static_cast<double>(windows) : 1.0;
}

// OpenH264's decoder straight to luma, as the viewer's decoder sees it.
class CLumaDecoder {
public:
    CLumaDecoder(int w, int h) : m_nW(w), m_nH(h) {
        WelsCreateDecoder(&m_pDec);
        SDecodingParam param{};
        param.eEcActiveIdc = ERROR_CON_DISABLE;
        param.sVideoProperty.size = sizeof(param.sVideoProperty);
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        m_pDec->Initialize(&param);
        m_Luma.assign(static_cast<std::size_t>(w) * h, 0);
    }
    ~CLumaDecoder() {
        m_pDec->Uninitialize();
        WelsDestroyDecoder(m_pDec);
    }
    CLumaDecoder(const CLumaDecoder&) = delete;
    CLumaDecoder& operator=(const CLumaDecoder&) = delete;
    bool Decode(const unsigned char* data, int length) {
        Bytes input(data, data + length);
        input.resize(static_cast<std::size_t>(length) + 64, 0);
        unsigned char* planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info{};
        m_pDec->DecodeFrameNoDelay(input.data(), length, planes, &info);
        if (info.iBufferStatus != 1) return false;
        const int stride = info.UsrData.sSystemBuffer.iStride[0];
        for (int y = 0; y < m_nH; ++y)
            std::memcpy(m_Luma.data() + static_cast<std::size_t>(y) * m_nW,
                        info.pDst[0] + static_cast<std::ptrdiff_t>(y) * stride,
                        static_cast<std::size_t>(m_nW));
        return true;
    }
    const Bytes& Luma() const { return m_Luma; }

private:
    ISVCDecoder* m_pDec = nullptr;
    int m_nW, m_nH;
    Bytes m_Luma;
};

struct FrameRow {
    bool changed = false;
    int bytes = 0;
    double psnr = 0, ssim = 0;
};

void Print(const std::vector<FrameRow>& rows, bool withBytes) {
    std::string out = "{\"frames\": " + std::to_string(rows.size()) + ", \"changed\": [";
    char buf[64];
    for (std::size_t i = 0; i < rows.size(); ++i)
        out += (i ? "," : "") + std::to_string(rows[i].changed);
    if (withBytes) {
        out += "], \"bytes\": [";
        for (std::size_t i = 0; i < rows.size(); ++i)
            out += (i ? "," : "") + std::to_string(rows[i].bytes);
    }
    out += "], \"psnr_y\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.3f", i ? "," : "", rows[i].psnr);
        out += buf;
    }
    out += "], \"ssim_y\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.5f", i ? "," : "", rows[i].ssim);
        out += buf;
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

int Encode(const Args& a) {
    const std::int32_t stride = vantrel::PictureStride(24, a.width);
    if (stride != a.width * 3) {
        std::fprintf(stderr, "width must make rows of a multiple of 4 bytes\n");
        return 2;
    }
    const std::size_t frameBytes = static_cast<std::size_t>(stride) * a.height;
    const std::size_t luma = static_cast<std::size_t>(a.width) * a.height;
    std::ifstream raw(a.raw, std::ios::binary);
    std::ofstream ref;
    if (!a.refYuv.empty()) ref.open(a.refYuv, std::ios::binary);
    if (!raw || (!a.refYuv.empty() && !ref)) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    // The library's settings for the sharing engine's encoder, its
    // refinement defaults among them.
    vantrel::FaldenoEncoderOptions options;
    options.refinement.enabled = a.refine;
    vantrel::CFaldenoEncoder encoder(options);
    if (encoder.Init(24, a.qp, a.fps, a.width, a.height) != 0) {
        std::fprintf(stderr, "codec set-up failed\n");
        return 1;
    }
    CLumaDecoder decoder(a.width, a.height);
    Bytes picture(frameBytes), previous, i420(luma * 3 / 2);
    std::vector<FrameRow> rows;
    bool shown = false;
    while (raw.read(reinterpret_cast<char*>(picture.data()),
                    static_cast<std::streamsize>(frameBytes))) {
        FrameRow row;
        row.changed = !previous.empty() && previous != picture;
        libyuv::RGB24ToI420(picture.data(), stride, i420.data(), a.width, i420.data() + luma,
                            a.width / 2, i420.data() + luma + luma / 4, a.width / 2, a.width,
                            a.height);
        if (ref)
            ref.write(reinterpret_cast<const char*>(i420.data()),
                      static_cast<std::streamsize>(i420.size()));
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        // As the engine does when the source knows nothing of what changed.
        if (encoder.Encode(&data, &length, &key, picture.data(), nullptr, 0) != 0) {
            std::fprintf(stderr, "encode failed at frame %zu\n", rows.size());
            return 1;
        }
        if (length > 0) {
            if (!decoder.Decode(data, length)) {
                std::fprintf(stderr, "decode failed at frame %zu\n", rows.size());
                return 1;
            }
            shown = true;
        }
        if (!shown) {
            std::fprintf(stderr, "the first frame gave no picture\n");
            return 1;
        }
        row.bytes = length;
        row.psnr = PsnrY(decoder.Luma().data(), i420.data(), luma);
        row.ssim = SsimY(decoder.Luma().data(), i420.data(), a.width, a.height);
        rows.push_back(row);
        previous = picture;
    }
    Print(rows, true);
    return rows.empty() ? 1 : 0;
}

int Score(const Args& a) {
    const std::size_t luma = static_cast<std::size_t>(a.width) * a.height;
    const std::size_t frameBytes = luma * 3 / 2;
    std::ifstream ref(a.refYuv, std::ios::binary);
    std::ifstream dec(a.decYuv, std::ios::binary);
    if (!ref || !dec) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    Bytes r(frameBytes), d(frameBytes), previous;
    std::vector<FrameRow> rows;
    while (ref.read(reinterpret_cast<char*>(r.data()), static_cast<std::streamsize>(frameBytes))) {
        if (!dec.read(reinterpret_cast<char*>(d.data()),
                      static_cast<std::streamsize>(frameBytes))) {
            std::fprintf(stderr, "fewer decoded frames than source frames\n");
            return 1;
        }
        FrameRow row;
        row.changed = !previous.empty() && previous != r;
        row.psnr = PsnrY(d.data(), r.data(), luma);
        row.ssim = SsimY(d.data(), r.data(), a.width, a.height);
        rows.push_back(row);
        previous = r;
    }
    Print(rows, false);
    return rows.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = Parse(argc, argv);
    return a.score ? Score(a) : Encode(a);
}
