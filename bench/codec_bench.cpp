// Codec benchmark: conversion, unchanged-picture check, key and delta encoding,
// decoding and quality of the library's codec object on synthetic screen
// contents, beside libx264 (through the ffmpeg command-line tool) on the same
// frames. Prints plain tables (Markdown).
//
//   vantrel-codec-bench [--frames N] [--qp Q] [--no-x264] [--no-variants]
//                       [--variants-only] [--match TEXT] [--smoke]
//
// --variants-only skips the library-settings table; --match (repeatable) keeps
// the variants whose name contains one of the texts.

#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codec/faldeno_internal.h"
#include "contracts/picture_format.h"
#include "testsupport/synthetic_pictures.h"

namespace {

using vantrel::CRtFaldeno;
using vantrel::FaldenoEncoderOptions;
using vantrel::testing::MakeScene;
using vantrel::testing::PicturePsnr;
using vantrel::testing::Scene;
using vantrel::testing::SceneName;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr int kBits = 24;  // the capture source's depth

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// RunOurs first uses the timing and size fields as running sums and then turns them into averages.
// The x264 fields stay at -1 unless a measurement succeeds, and PrintRow shows dashes for that.
struct Result {
    double convMs = 0, sameMs = 0, keyMs = 0, keyKB = 0, deltaMs = 0, deltaKB = 0, decMs = 0,
           psnr = 0;
    int deltas = 0;   // delta frames encoded
    int skipped = 0;  // unchanged pictures answered with length 0
    double x264Ms = -1, x264KB = -1;
};

// Builds all pictures ahead of time, so that drawing them does not disturb the timings. They stay
// in memory together: a 1920x1080 picture takes about 6.2 MB, so 24 of them take about 150 MB.
std::vector<Bytes> MakeFrames(Scene scene, int w, int h, int frames) {
    std::vector<Bytes> out(static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) MakeScene(scene, f, kBits, w, h, out[f]);
    return out;
}

// Frames 0, 8, 16, ... are key frames; the others are deltas.
Result RunOurs(const FaldenoEncoderOptions& options, const std::vector<Bytes>& frames, int w, int h,
               int qp) {
    Result r;
    CRtFaldeno codec(options);
    // The same object both encodes and decodes below, so it is initialised twice, with first
    // argument 1 and 0. Either refusal ends the program.
    if (codec.Init(1, kBits, qp, 10, w, h) != 0 || codec.Init(0, kBits, qp, 0, w, h) != 0) {
        std::fprintf(stderr, "Init refused %dx%d\n", w, h);
        std::exit(1);
    }
    const int stride = vantrel::PictureStride(kBits, w);
    // I420 stores colour at half the width and height, so odd sizes are rounded up: 321 x 181
    // would become 322 x 182.
    const int cw = w + (w & 1), ch = h + (h & 1);
    // A full brightness plane and two quarter-size colour planes: 320 x 180 needs 57600 + 2 *
    // 14400 = 86400 bytes.
    Bytes i420(static_cast<std::size_t>(cw) * ch * 3 / 2);
    Bytes fresh(frames[0].size());
    int keys = 0, decoded = 0;
    double psnrSum = 0, decSum = 0, sameSum = 0, convSum = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const Bytes& pic = frames[f];
        auto t0 = Clock::now();
        // Timed only to show what a conversion costs. The result is not passed on; Encode below
        // gets the RGB picture and its time includes a conversion of its own.
        libyuv::RGB24ToI420(pic.data(), stride, i420.data(), cw, i420.data() + cw * ch, cw / 2,
                            i420.data() + cw * ch + (cw / 2) * (ch / 2), cw / 2, w, h);
        convSum += Ms(t0, Clock::now());

        // Must come before the Encode call it is meant for. Frame 0 is left out because a new
        // encoder's first frame is a key frame anyway.
        if (f % 8 == 0 && f > 0) codec.ForceIFrame();
        unsigned char* data = nullptr;
        int len = 0, key = 0;
        t0 = Clock::now();
        codec.Encode(&data, &len, &key, pic.data(), 0, 0);
        const double ms = Ms(t0, Clock::now());
        if (len > 0) {
            // Sorted by what the encoder reports, not by the frame number, since it may also
            // choose a key frame by itself.
            if (key) {
                r.keyMs += ms;
                r.keyKB += len / 1024.0;
                ++keys;
            } else {
                r.deltaMs += ms;
                r.deltaKB += len / 1024.0;
                ++r.deltas;
            }
            // Copied before the next call on the same codec object, because `data` points to
            // memory that this function neither allocates nor owns. The copy lies outside both
            // timed spans.
            const Bytes unit(data, data + len);
            unsigned char* out = nullptr;
            int outLen = 0, extra = 0;
            t0 = Clock::now();
            const int rc = codec.Decode(&out, &outLen, &extra, unit.data(), len, key);
            decSum += Ms(t0, Clock::now());
            // Only frames that really produced a picture count towards the PSNR, which compares
            // the decoded picture with the original RGB one.
            if (rc == 0 && outLen > 0) {
                psnrSum += PicturePsnr(pic.data(), out, kBits, w, h);
                ++decoded;
            }
        } else {
            // An unchanged picture (static scene): the skip is the delta cost.
            r.deltaMs += ms;
            ++r.skipped;
        }
        // The same picture again, from another (freshly written) buffer, as a
        // capture would hand it over: the cost of the unchanged-picture answer.
        std::memcpy(fresh.data(), pic.data(), pic.size());
        t0 = Clock::now();
        // Overwrites `data`, `len` and `key`, so everything about the real frame has to be
        // recorded before this point.
        codec.Encode(&data, &len, &key, fresh.data(), 0, 0);
        sameSum += Ms(t0, Clock::now());
    }
    // Conversion and the repeated picture run once per frame, so their sums are divided by the
    // frame count. The other figures have their own counts, any of which may be zero.
    const int n = static_cast<int>(frames.size());
    r.convMs = convSum / n;
    r.sameMs = sameSum / n;
    r.keyMs = keys ? r.keyMs / keys : 0;
    r.keyKB = keys ? r.keyKB / keys : 0;
    // Time is averaged over deltas and skips, size over real deltas only. Three deltas of 10 KB
    // and one skip give a time divided by 4 but a size of 30 / 3 = 10 KB.
    r.deltaMs = (r.deltas + r.skipped) ? r.deltaMs / (r.deltas + r.skipped) : 0;
    r.deltaKB = r.deltas ? r.deltaKB / r.deltas : 0;
    r.decMs = decoded ? decSum / decoded : 0;
    r.psnr = decoded ? psnrSum / decoded : 0;
    return r;
}

// Relies on the shell's exit status: it is 0 only if ffmpeg is found and grep then sees libx264 in
// its encoder list.
bool HaveX264() {
    return std::system(
               "command -v ffmpeg >/dev/null 2>&1 && "
               "ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") == 0;
}

// Wall time of one ffmpeg process encoding `count` I420 frames piped to it.
double X264Run(const std::vector<Bytes>& i420, int count, int w, int h, int qp, int threads,
               const std::string& out, std::size_t* bytes) {
    // Matches our settings as far as the tool allows: the same QP, a key frame every 8 frames and
    // the given thread count. -y lets the second run overwrite the output of the first.
    const std::string cmd =
        "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" +
        std::to_string(h) + " -r 10 -i - -c:v libx264 -preset ultrafast -tune zerolatency -qp " +
        std::to_string(qp) + " -g 8 -threads " + std::to_string(threads) + " -f h264 " + out;
    // Started before the process is launched, so start-up is included; RunX264 subtracts it again.
    const auto t0 = Clock::now();
    FILE* pipe = popen(cmd.c_str(), "w");
    if (!pipe) return -1;
    for (int f = 0; f < count; ++f) {
        // Wraps around, because RunX264 asks for twice as many frames as there are pictures.
        const Bytes& p = i420[static_cast<std::size_t>(f) % i420.size()];
        std::fwrite(p.data(), 1, p.size(), pipe);
    }
    // Waits until ffmpeg has exited, so the time covers all of the encoding and the file is
    // complete before its size is read. A failed run is reported as -1.
    if (pclose(pipe) != 0) return -1;
    const double ms = Ms(t0, Clock::now());
    if (bytes) *bytes = std::filesystem::file_size(out);
    return ms;
}

// libx264 on the same frames, converted to I420 beforehand with the same
// conversion as ours (so its time excludes the conversion that our encode time
// includes). Per-frame time from two runs, of 1 frame and of all, so that
// process start-up and the encoder's set-up do not count.
void RunX264(const std::vector<Bytes>& frames, int w, int h, int qp, int threads, Result& r) {
    const int stride = vantrel::PictureStride(kBits, w);
    // The plane sizes and the w / 2 strides assume an even width and height, which holds for every
    // size used in main.
    std::vector<Bytes> i420(frames.size(), Bytes(static_cast<std::size_t>(w) * h * 3 / 2));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        unsigned char* y = i420[f].data();
        libyuv::RGB24ToI420(frames[f].data(), stride, y, w, y + w * h, w / 2, y + w * h + w * h / 4,
                            w / 2, w, h);
    }
    const std::string out =
        (std::filesystem::temp_directory_path() / "vantrel_codec_bench.h264").string();
    std::size_t bytes = 0;
    const double one = X264Run(i420, 1, w, h, qp, threads, out, nullptr);
    const int n = static_cast<int>(frames.size()) * 2;
    const double all = X264Run(i420, n, w, h, qp, threads, out, &bytes);
    // Both runs write to this one path. It is removed before the failure check, so a failed run
    // does not leave it behind either.
    std::filesystem::remove(out);
    // Leaves the x264 fields at -1, so the row is still printed, with dashes.
    if (one < 0 || all < 0 || n < 2) return;
    // With 24 pictures n is 48. If one frame takes 100 ms and all take 570 ms, the result is 470 /
    // 47 = 10 ms per frame. The lower limit of 0 matters because noise could make the difference
    // negative, which PrintRow would read as not measured.
    r.x264Ms = std::max(0.0, (all - one) / (n - 1));
    // An average over key and delta frames together, unlike our delta KB column, which leaves key
    // frames out.
    r.x264KB = bytes / 1024.0 / n;
}

void PrintHeader() {
    std::printf(
        "| size | content | convert ms | unchanged ms | key ms | key KB | delta ms | delta KB | "
        "decode ms | PSNR dB | x264 ms | x264 KB/frame | delta / x264 |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

void PrintRow(const char* size, const char* content, const Result& r) {
    std::printf("| %s | %s | %.2f | %.2f | %.1f | %.1f | ", size, content, r.convMs, r.sameMs,
                r.keyMs, r.keyKB);
    if (r.deltas + r.skipped == 0) {
        std::printf("- (all key) | - |");  // the encoder chose IDR frames for every change
    } else {
        // "(skip)" marks a row where every non-key picture was answered as unchanged: the time is
        // then the cost of that answer and the size is 0.
        std::printf("%.1f%s | %.1f |", r.deltaMs, r.deltas ? "" : " (skip)", r.deltaKB);
    }
    std::printf(" %.2f | %.1f |", r.decMs, r.psnr);
    if (r.x264Ms >= 0) {
        // The time can be exactly 0 after the clamp in RunX264, so the division is guarded. The
        // ratio sets our delta time against x264's average over all its frames.
        std::printf(" %.1f | %.1f | %.1f |\n", r.x264Ms, r.x264KB,
                    r.x264Ms > 0 ? r.deltaMs / r.x264Ms : 0.0);
    } else {
        std::printf(" - | - | - |\n");
    }
    // Lets finished rows appear at once during a long run, even when the output goes to a pipe or
    // file.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 24, qp = 37;
    bool x264 = true, variants = true, smoke = false, library = true;
    std::vector<std::string> match;  // variants whose name contains one of them; empty: all
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc)
            frames = std::max(2, std::atoi(argv[++i]));
        else if (a == "--qp" && i + 1 < argc)
            qp = std::atoi(argv[++i]);
        else if (a == "--no-x264")
            x264 = false;
        else if (a == "--no-variants")
            variants = false;
        else if (a == "--variants-only")
            library = false;
        else if (a == "--match" && i + 1 < argc)
            match.emplace_back(argv[++i]);
        else if (a == "--smoke")
            smoke = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--frames N] [--qp Q] [--no-x264] [--no-variants] "
                         "[--variants-only] [--match TEXT] [--smoke]\n",
                         argv[0]);
            return 2;
        }
    }
    struct Size {
        int w, h;
        const char* name;
    };
    std::vector<Size> sizes = {
        {1280, 720, "1280x720"}, {1920, 1080, "1920x1080"}, {2560, 1440, "2560x1440"}};
    const Scene scenes[] = {Scene::kStaticDesktop, Scene::kScrollingText, Scene::kSmallChange,
                            Scene::kVideoRegion};
    // Applied after all arguments are parsed, so --smoke overrides --frames wherever it stands.
    // With three frames only the first is a scheduled key frame.
    if (smoke) {
        sizes = {{320, 180, "320x180"}};
        frames = 3;
        x264 = false;
        variants = false;
    }
    // Asked only if x264 is still wanted, as the check starts a shell and ffmpeg.
    if (x264 && !HaveX264()) {
        std::printf("(ffmpeg with libx264 not found: no x264 columns)\n");
        x264 = false;
    }
    const FaldenoEncoderOptions defaults;
    // Never initialised or used to encode; it only tells which thread and slice counts the default
    // options lead to. The thread count is also given to libx264, so both encoders get the same
    // number.
    const CRtFaldeno probe(defaults);
    const int threads = probe.EncoderThreads();
    std::printf(
        "hardware threads %u; encoder: screen content, %d threads, %d slices; QP %d; %d frames "
        "(key every 8th); depth %d\n\n",
        std::thread::hardware_concurrency(), threads, probe.EncoderSlices(), qp, frames, kBits);
    if (library) PrintHeader();
    for (const Size& s : sizes) {
        if (!library) break;
        for (Scene scene : scenes) {
            // Both encoders work on this one set of pictures, so the columns of a row are
            // comparable.
            const std::vector<Bytes> pics = MakeFrames(scene, s.w, s.h, frames);
            Result r = RunOurs(defaults, pics, s.w, s.h, qp);
            if (x264) RunX264(pics, s.w, s.h, qp, threads, r);
            PrintRow(s.name, SceneName(scene), r);
        }
    }
    if (!variants) return 0;

    // Encoder settings compared at 1080p.
    struct Variant {
        const char* name;
        FaldenoEncoderOptions options;
    };
    // Starts each variant from the default options with 4 threads and 4 slices, then applies the
    // change, which may override those two. Fields that a variant does not mention, screenContent
    // among them, keep their defaults.
    auto with = [](auto change) {
        FaldenoEncoderOptions o;
        o.threads = 4;
        o.slices = 4;
        change(o);
        return o;
    };
    const Variant list[] = {
        {"screen, 1 thread, 1 slice", with([](FaldenoEncoderOptions& o) {
             o.screenContent = true;
             o.threads = 1;
             o.slices = 1;
         })},
        {"screen, 1 thread, 4 slices", with([](FaldenoEncoderOptions& o) {
             o.screenContent = true;
             o.threads = 1;
             o.slices = 4;
         })},
        {"screen, 4 threads, 4 slices", with([](FaldenoEncoderOptions& o) {
             o.screenContent = true;
             o.threads = 4;
             o.slices = 4;
         })},
        {"screen, 4 threads, 4 slices, high complexity", with([](FaldenoEncoderOptions& o) {
             o.screenContent = true;
             o.threads = 4;
             o.slices = 4;
             o.complexity = 2;
         })},
        {"screen, 4 threads, 4 slices, medium complexity", with([](FaldenoEncoderOptions& o) {
             o.screenContent = true;
             o.threads = 4;
             o.slices = 4;
             o.complexity = 1;
         })},
        {"screen, no background detection",
         with([](FaldenoEncoderOptions& o) { o.backgroundDetection = false; })},
        {"screen, adaptive quantisation",
         with([](FaldenoEncoderOptions& o) { o.adaptiveQuant = true; })},
        {"screen, scene-change detection",
         with([](FaldenoEncoderOptions& o) { o.sceneChangeDetect = true; })},
        {"screen, encoder's reference count",
         with([](FaldenoEncoderOptions& o) { o.refFrames = -1; })},
        {"screen, 4 reference frames", with([](FaldenoEncoderOptions& o) { o.refFrames = 4; })},
        {"screen, long-term references",
         with([](FaldenoEncoderOptions& o) { o.longTermReference = true; })},
        {"screen, lossless link", with([](FaldenoEncoderOptions& o) { o.losslessLink = true; })},
        {"screen, no deblocking", with([](FaldenoEncoderOptions& o) { o.loopFilter = 1; })},
        {"screen, low complexity, no deblocking", with([](FaldenoEncoderOptions& o) {
             // Changes two settings at once; the row with only loopFilter = 1 above shows how much
             // of the effect comes from the filter alone.
             o.complexity = 0;
             o.loopFilter = 1;
         })},
        {"screen, no deblocking, no background detection", with([](FaldenoEncoderOptions& o) {
             o.loopFilter = 1;
             o.backgroundDetection = false;
         })},
        {"screen, deblocking within slices",
         with([](FaldenoEncoderOptions& o) { o.loopFilter = 2; })},
        {"screen, 4 threads, slices up to 32 KB",
         with([](FaldenoEncoderOptions& o) { o.sliceSizeLimit = 32 * 1024; })},
        {"screen, 4 threads, 8 slices", with([](FaldenoEncoderOptions& o) { o.slices = 8; })},
        {"screen, 2 threads, 2 slices",
         with([](FaldenoEncoderOptions& o) { o.threads = o.slices = 2; })},
        {"camera, 1 thread, 1 slice", with([](FaldenoEncoderOptions& o) {
             // The two camera variants repeat the thread and slice counts of the first and third
             // screen variants, so each pair differs only in screenContent.
             o.screenContent = false;
             o.threads = o.slices = 1;
         })},
        {"camera, 4 threads, 4 slices", with([](FaldenoEncoderOptions& o) {
             o.screenContent = false;
             o.threads = o.slices = 4;
         })},
    };
    std::printf("\nEncoder variants at 1920x1080 (x264 columns: libx264 with as many threads)\n\n");
    PrintHeader();
    for (const Variant& v : list) {
        const std::string name = v.name;
        // The test for an empty list is needed because none_of is true for an empty range, which
        // would skip every variant. Matching is by case-sensitive substring: --match camera keeps
        // the two camera rows.
        if (!match.empty() && std::none_of(match.begin(), match.end(), [&](const std::string& m) {
                return name.find(m) != std::string::npos;
            }))
            continue;
        for (Scene scene : scenes) {
            // Made anew for each variant and scene, so only one set of 1080p pictures is in memory
            // at a time.
            const std::vector<Bytes> pics = MakeFrames(scene, 1920, 1080, frames);
            Result r = RunOurs(v.options, pics, 1920, 1080, qp);
            // The static scene gets no x264 run here, so its x264 columns show dashes. Elsewhere
            // libx264 gets the thread count of the variant, not that of the default encoder.
            if (x264 && scene != Scene::kStaticDesktop)
                RunX264(pics, 1920, 1080, qp, v.options.threads, r);
            PrintRow(v.name, SceneName(scene), r);
        }
    }
    return 0;
}
