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

#include "bench/peer/raw_frames.h"
#include "codec/faldeno.h"
#include "codec/faldeno_internal.h"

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
    vantrel::bench::CRawFrames frames(a.width, a.height);
    if (!frames.RowsUnpadded()) {
        std::fprintf(stderr, "width must make rows of a multiple of 4 bytes\n");
        return 2;
    }
    std::ofstream stream(a.stream, std::ios::binary);
    std::ofstream index(a.index);
    std::ofstream ref;
    if (!a.refYuv.empty()) ref.open(a.refYuv, std::ios::binary);
    if (!frames.Open(a.raw) || !stream || !index || (!a.refYuv.empty() && !ref)) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    vantrel::CRtFaldeno codec(a.options);
    if (codec.Init(1, 24, a.qp, 3, a.width, a.height) != 0 ||
        codec.Init(0, 24, a.qp, 3, a.width, a.height) != 0) {
        std::fprintf(stderr, "codec set-up failed\n");
        return 1;
    }
    // Delta frames: picture to decoded picture, and its two halves.
    std::vector<double> deltaMs, deltaEncodeMs, deltaDecodeMs;
    std::uint64_t bytes = 0;
    int frameCount = 0, coded = 0, keys = 0;
    double encodeMs = 0, encodeCpuMs = 0;
    using Clock = std::chrono::steady_clock;
    while (frames.Next()) {
        if (ref) vantrel::bench::WriteFrame(ref, frames.I420());
        const auto start = Clock::now();
        const double cpuStart = ProcessCpuMs();
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        // As the engine does when the source knows nothing of what changed.
        if (codec.EncodeChanged(&data, &length, &key, frames.Picture().data(), nullptr, 0) != 0) {
            std::fprintf(stderr, "encode failed at frame %d\n", frameCount);
            return 1;
        }
        const auto encoded = Clock::now();
        encodeCpuMs += ProcessCpuMs() - cpuStart;
        encodeMs += std::chrono::duration<double, std::milli>(encoded - start).count();
        if (length > 0) {
            stream.write(reinterpret_cast<const char*>(data), length);
            index << frameCount << "\n";
            bytes += static_cast<std::uint64_t>(length);
            ++coded;
            keys += key != 0;
            unsigned char* out = nullptr;
            int outLength = 0;
            if (codec.Decode(&out, &outLength, nullptr, data, length, key) != 0 || outLength <= 0) {
                std::fprintf(stderr, "decode failed at frame %d\n", frameCount);
                return 1;
            }
            if (key == 0) {
                const auto decoded = Clock::now();
                deltaMs.push_back(
                    std::chrono::duration<double, std::milli>(decoded - start).count());
                deltaEncodeMs.push_back(
                    std::chrono::duration<double, std::milli>(encoded - start).count());
                deltaDecodeMs.push_back(
                    std::chrono::duration<double, std::milli>(decoded - encoded).count());
            }
        }
        ++frameCount;
    }
    std::printf(
        "{\"frames\": %d, \"coded\": %d, \"keys\": %d, \"bytes\": %llu, \"encode_ms\": %.3f, "
        "\"encode_cpu_ms\": %.3f, \"delta_p50_ms\": %.3f, \"delta_p90_ms\": %.3f, "
        "\"delta_encode_p50_ms\": %.3f, \"delta_decode_p50_ms\": %.3f}\n",
        frameCount, coded, keys, static_cast<unsigned long long>(bytes), encodeMs, encodeCpuMs,
        Percentile(deltaMs, 0.5), Percentile(deltaMs, 0.9), Percentile(deltaEncodeMs, 0.5),
        Percentile(deltaDecodeMs, 0.5));
    return frameCount > 0 ? 0 : 1;
}

int Psnr(const Args& a) {
    const std::size_t luma = static_cast<std::size_t>(a.width) * a.height;
    vantrel::bench::CI420Frames ref(a.refYuv, a.width, a.height);
    vantrel::bench::CI420Frames dec(a.decYuv, a.width, a.height);
    if (!ref.IsOpen() || !dec.IsOpen()) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    std::vector<int> index;
    if (!a.index.empty()) {
        std::ifstream in(a.index);
        for (int v; in >> v;) index.push_back(v);
    }
    const std::vector<unsigned char>& r = ref.Frame();
    const std::vector<unsigned char>& d = dec.Frame();
    double sse = 0;
    std::size_t frames = 0, decoded = 0;
    bool haveDecoded = false;
    while (ref.Next()) {
        // Without an index every frame has its decoded one; with it, the next
        // decoded frame is read when its index is reached.
        const bool next = index.empty() ? true
                                        : decoded < index.size() &&
                                              static_cast<std::size_t>(index[decoded]) == frames;
        if (next) {
            if (!dec.Next()) break;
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
