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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/luma_quality.h"
#include "bench/peer/raw_frames.h"
#include "codec/faldeno_internal.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vantrel::bench::CLumaDecoder;
using vantrel::bench::PsnrY;
using vantrel::bench::SsimY;

struct Args {
    bool score = false;
    bool refine = true;
    int width = 0, height = 0, qp = 37, fps = 10;
    std::string raw, refYuv, decYuv;
    // Refinement settings other than the library's defaults (for sweeps).
    vantrel::FaldenoRefinement refinement;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: vantrel-text-quality --size WxH --qp N --fps N --raw FILE "
                 "[--refine on|off] [--ref-yuv FILE] [--settle-ms N] [--qp-step N]\n"
                 "           [--low-rate N] [--low-rate-step N] [--key-qp-step N]\n"
                 "           [--max-macroblocks N]\n"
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
        } else if (k == "--settle-ms") {
            a.refinement.settleMs = std::atoi(value().c_str());
        } else if (k == "--qp-step") {
            a.refinement.qpStep = std::atoi(value().c_str());
        } else if (k == "--low-rate") {
            a.refinement.lowRate = std::atoi(value().c_str());
        } else if (k == "--low-rate-step") {
            a.refinement.lowRateQpStep = std::atoi(value().c_str());
        } else if (k == "--key-qp-step") {
            a.refinement.keyQpStep = std::atoi(value().c_str());
        } else if (k == "--max-macroblocks") {
            a.refinement.maxMacroblocks = std::atoi(value().c_str());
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
    vantrel::bench::CRawFrames frames(a.width, a.height);
    if (!frames.RowsUnpadded()) {
        std::fprintf(stderr, "width must make rows of a multiple of 4 bytes\n");
        return 2;
    }
    const std::size_t luma = static_cast<std::size_t>(a.width) * a.height;
    std::ofstream ref;
    if (!a.refYuv.empty()) ref.open(a.refYuv, std::ios::binary);
    if (!frames.Open(a.raw) || (!a.refYuv.empty() && !ref)) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    // The library's settings for the sharing engine's encoder, its
    // refinement defaults among them.
    vantrel::FaldenoEncoderOptions options;
    options.refinement = a.refinement;
    options.refinement.enabled = a.refine;
    vantrel::CFaldenoEncoder encoder(options);
    if (encoder.Init(24, a.qp, a.fps, a.width, a.height) != 0) {
        std::fprintf(stderr, "codec set-up failed\n");
        return 1;
    }
    CLumaDecoder decoder(a.width, a.height);
    Bytes previous;
    std::vector<FrameRow> rows;
    bool shown = false;
    while (frames.Next()) {
        const Bytes& picture = frames.Picture();
        const Bytes& i420 = frames.I420();
        FrameRow row;
        row.changed = !previous.empty() && previous != picture;
        if (ref) vantrel::bench::WriteFrame(ref, i420);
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
    vantrel::bench::CI420Frames ref(a.refYuv, a.width, a.height);
    vantrel::bench::CI420Frames dec(a.decYuv, a.width, a.height);
    if (!ref.IsOpen() || !dec.IsOpen()) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    const Bytes& r = ref.Frame();
    const Bytes& d = dec.Frame();
    Bytes previous;
    std::vector<FrameRow> rows;
    while (ref.Next()) {
        if (!dec.Next()) {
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
