// vantrel-peer-encode: the codec half of bench/peer/run_peer.py.
//
//   encode: reads raw 24-bit BGR frames (rows of exactly 3 * width bytes, as
//           ffmpeg's rawvideo bgr24 writes them), encodes each with the
//           library's codec settings at one quantiser, decodes each unit again
//           as a viewer would, and writes the Annex-B stream, the index of every
//           frame that produced a unit, and (optionally) the I420 pictures the
//           encoder was given, so that libx264 can be fed the very same ones.
//   psnr:   PSNR of the luma plane of decoded I420 frames against reference
//           I420 frames, over the whole sequence (from the summed squared
//           error). With --index, decoded frame k stands for the frames from
//           index[k] up to the next index: an unchanged picture that was not
//           sent is shown as the one before it.
// Prints one line of JSON.
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "codec/faldeno.h"
#include "codec/faldeno_internal.h"
#include "contracts/picture_format.h"

namespace {

struct Args {
    bool psnr = false;
    int width = 0, height = 0, qp = 37;
    std::string raw, stream, index, refYuv, decYuv;
    vantrel::FaldenoEncoderOptions options;  // the library's unless changed below
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: vantrel-peer-encode --size WxH --qp N --raw FILE --stream FILE "
                 "--index FILE [--ref-yuv FILE]\n"
                 "       vantrel-peer-encode --psnr --size WxH --ref-yuv FILE --dec-yuv FILE "
                 "[--index FILE]\n"
                 "encoder settings: --threads N --slices N --complexity 0..2 --background 0|1\n"
                 "                  --scene-change 0|1 --long-term 0|1 --camera\n");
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
        if (k == "--psnr") {
            a.psnr = true;
        } else if (k == "--size") {
            if (std::sscanf(value().c_str(), "%dx%d", &a.width, &a.height) != 2) Usage();
        } else if (k == "--qp") {
            a.qp = std::atoi(value().c_str());
        } else if (k == "--raw") {
            a.raw = value();
        } else if (k == "--stream") {
            a.stream = value();
        } else if (k == "--index") {
            a.index = value();
        } else if (k == "--ref-yuv") {
            a.refYuv = value();
        } else if (k == "--dec-yuv") {
            a.decYuv = value();
        } else if (k == "--threads") {
            a.options.threads = std::atoi(value().c_str());
        } else if (k == "--slices") {
            a.options.slices = std::atoi(value().c_str());
        } else if (k == "--complexity") {
            a.options.complexity = std::atoi(value().c_str());
        } else if (k == "--background") {
            a.options.backgroundDetection = std::atoi(value().c_str()) != 0;
        } else if (k == "--scene-change") {
            a.options.sceneChangeDetect = std::atoi(value().c_str()) != 0;
        } else if (k == "--long-term") {
            a.options.longTermReference = std::atoi(value().c_str()) != 0;
        } else if (k == "--camera") {
            a.options.screenContent = false;
        } else {
            Usage();
        }
    }
    if (a.width <= 0 || a.height <= 0 || (a.width & 1) || (a.height & 1)) Usage();
    return a;
}

// CPU time of every thread of the process (the encoder's own threads too).
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

int Encode(const Args& a) {
    const std::int32_t stride = vantrel::PictureStride(24, a.width);
    if (stride != a.width * 3) {
        std::fprintf(stderr, "width must make rows of a multiple of 4 bytes\n");
        return 2;
    }
    const std::size_t frameBytes = static_cast<std::size_t>(stride) * a.height;
    std::ifstream raw(a.raw, std::ios::binary);
    std::ofstream stream(a.stream, std::ios::binary);
    std::ofstream index(a.index);
    std::ofstream ref;
    if (!a.refYuv.empty()) ref.open(a.refYuv, std::ios::binary);
    if (!raw || !stream || !index || (!a.refYuv.empty() && !ref)) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    vantrel::CRtFaldeno codec(a.options);
    if (codec.Init(1, 24, a.qp, 3, a.width, a.height) != 0 ||
        codec.Init(0, 24, a.qp, 3, a.width, a.height) != 0) {
        std::fprintf(stderr, "codec set-up failed\n");
        return 1;
    }
    std::vector<unsigned char> picture(frameBytes);
    const std::size_t luma = static_cast<std::size_t>(a.width) * a.height;
    std::vector<unsigned char> i420(luma * 3 / 2);
    std::vector<double> deltaMs;
    std::uint64_t bytes = 0;
    int frames = 0, coded = 0, keys = 0;
    double encodeMs = 0, encodeCpuMs = 0;
    using Clock = std::chrono::steady_clock;
    while (raw.read(reinterpret_cast<char*>(picture.data()),
                    static_cast<std::streamsize>(frameBytes))) {
        if (ref) {
            libyuv::RGB24ToI420(picture.data(), stride, i420.data(), a.width, i420.data() + luma,
                                a.width / 2, i420.data() + luma + luma / 4, a.width / 2, a.width,
                                a.height);
            ref.write(reinterpret_cast<const char*>(i420.data()),
                      static_cast<std::streamsize>(i420.size()));
        }
        const auto start = Clock::now();
        const double cpuStart = ProcessCpuMs();
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        // As the engine does when the source knows nothing of what changed.
        if (codec.EncodeChanged(&data, &length, &key, picture.data(), nullptr, 0) != 0) {
            std::fprintf(stderr, "encode failed at frame %d\n", frames);
            return 1;
        }
        const auto encoded = Clock::now();
        encodeCpuMs += ProcessCpuMs() - cpuStart;
        encodeMs += std::chrono::duration<double, std::milli>(encoded - start).count();
        if (length > 0) {
            stream.write(reinterpret_cast<const char*>(data), length);
            index << frames << "\n";
            bytes += static_cast<std::uint64_t>(length);
            ++coded;
            keys += key != 0;
            unsigned char* out = nullptr;
            int outLength = 0;
            if (codec.Decode(&out, &outLength, nullptr, data, length, key) != 0 || outLength <= 0) {
                std::fprintf(stderr, "decode failed at frame %d\n", frames);
                return 1;
            }
            if (key == 0)
                deltaMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        ++frames;
    }
    std::printf(
        "{\"frames\": %d, \"coded\": %d, \"keys\": %d, \"bytes\": %llu, \"encode_ms\": %.3f, "
        "\"encode_cpu_ms\": %.3f, \"delta_p50_ms\": %.3f, \"delta_p90_ms\": %.3f}\n",
        frames, coded, keys, static_cast<unsigned long long>(bytes), encodeMs, encodeCpuMs,
        Percentile(deltaMs, 0.5), Percentile(deltaMs, 0.9));
    return frames > 0 ? 0 : 1;
}

int Psnr(const Args& a) {
    const std::size_t luma = static_cast<std::size_t>(a.width) * a.height;
    const std::size_t frameBytes = luma * 3 / 2;
    std::ifstream ref(a.refYuv, std::ios::binary);
    std::ifstream dec(a.decYuv, std::ios::binary);
    if (!ref || !dec) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    std::vector<int> index;
    if (!a.index.empty()) {
        std::ifstream in(a.index);
        for (int v; in >> v;) index.push_back(v);
    }
    std::vector<unsigned char> r(frameBytes), d(frameBytes);
    double sse = 0;
    std::size_t frames = 0, decoded = 0;
    bool haveDecoded = false;
    while (ref.read(reinterpret_cast<char*>(r.data()), static_cast<std::streamsize>(frameBytes))) {
        // Without an index every frame has its decoded one; with it, the next
        // decoded frame is read when its index is reached.
        const bool next = index.empty() ? true
                                        : decoded < index.size() &&
                                              static_cast<std::size_t>(index[decoded]) == frames;
        if (next) {
            if (!dec.read(reinterpret_cast<char*>(d.data()),
                          static_cast<std::streamsize>(frameBytes)))
                break;
            ++decoded;
            haveDecoded = true;
        }
        if (!haveDecoded) break;
        for (std::size_t i = 0; i < luma; ++i) {
            const int e = static_cast<int>(r[i]) - static_cast<int>(d[i]);
            sse += static_cast<double>(e * e);
        }
        ++frames;
    }
    const double mse = frames ? sse / (static_cast<double>(luma) * static_cast<double>(frames)) : 0;
    const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
    std::printf("{\"frames\": %zu, \"psnr_y\": %.3f}\n", frames, psnr);
    return frames > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = Parse(argc, argv);
    return a.psnr ? Psnr(a) : Encode(a);
}
