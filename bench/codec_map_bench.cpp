// The encoder's map of changed macroblocks against whole-picture analysis:
// wall time and process CPU time (all encoder threads) per delta picture, for
// one line of text typed at 4K and for a mostly unchanged 1080p and 4K screen
// (a ticking clock), told by rectangles as the capture tells the sharing
// engine. Medians of --frames pictures after a key frame; the ratio is map /
// whole.
//   vantrel-codec-map-bench [--frames N] [--qp Q] [--only map|whole] [--smoke]
// (--only: that side alone, for a profiler; the other's columns are 0)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/faldeno_internal.h"
#include "testsupport/synthetic_pictures.h"

namespace {

using vantrel::CFaldenoEncoder;
using vantrel::FaldenoChangeCheck;
using vantrel::FaldenoEncoderOptions;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
constexpr int kBits = 32;

double CpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A 9 x 16 glyph of `c` (a hashed bit pattern), dark on the light desktop.
void DrawGlyph(Bytes& picture, int w, int x0, int y0, int c) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 9; ++x) {
            if (((c * 2654435761u) >> ((x + y * 3) % 29)) & 1) {
                unsigned char* px = &picture[(static_cast<std::size_t>(y0 + y) * w + x0 + x) * 4];
                px[0] = px[1] = px[2] = 20;
            }
        }
}

struct Figures {
    double wallMs, cpuMs, bytes;
};

enum class Case { kTyping, kClock };

Figures Run(bool map, Case what, int w, int h, int frames, int qp) {
    FaldenoEncoderOptions options;
    options.changeCheck = FaldenoChangeCheck::kTrust;
    options.changeMap = map;
    CFaldenoEncoder encoder(options);
    if (encoder.Init(kBits, qp, 10, w, h) != 0) std::exit(1);
    Bytes picture;
    vantrel::testing::MakeScene(vantrel::testing::Scene::kStaticDesktop, 0, kBits, w, h, picture);
    unsigned char* data = nullptr;
    int length = 0, key = 0;
    encoder.Encode(&data, &length, &key, picture.data(), nullptr, 0);
    std::vector<double> wall, cpu, bytes;
    for (int f = 0; f < frames; ++f) {
        RecorderRect r{};
        if (what == Case::kTyping) {
            // One character further along a line of text, 9 pixels a character.
            r = {200 + (f % 300) * 9, h / 2, 9, 16};
            DrawGlyph(picture, w, r.x, r.y, f + 1);
        } else {
            // A clock in the corner: its 60 x 16 pixels redrawn.
            r = {w - 80, h - 24, 60, 16};
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x)
                    picture[(static_cast<std::size_t>(y) * w + x) * 4] =
                        static_cast<unsigned char>((x + f * 5) * 3);
        }
        const double c0 = CpuMs();
        const auto t0 = Clock::now();
        encoder.Encode(&data, &length, &key, picture.data(), &r, 1);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu.push_back(CpuMs() - c0);
        bytes.push_back(length);
    }
    return {Median(wall), Median(cpu), Median(bytes)};
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 60, qp = 37;
    bool smoke = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc)
            frames = std::max(3, std::atoi(argv[++i]));
        else if (a == "--qp" && i + 1 < argc)
            qp = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--smoke")
            smoke = true;
        else {
            std::fprintf(stderr, "usage: %s [--frames N] [--qp Q] [--only map|whole] [--smoke]\n",
                         argv[0]);
            return 2;
        }
    }
    struct Row {
        const char* name;
        Case what;
        int w, h;
    };
    std::vector<Row> rows = {{"typed line, 3840x2160", Case::kTyping, 3840, 2160},
                             {"clock only, 1920x1080", Case::kClock, 1920, 1080},
                             {"clock only, 3840x2160", Case::kClock, 3840, 2160}};
    if (smoke) {
        rows = {{"typed line, 640x368", Case::kTyping, 640, 368}};
        frames = 3;
    }
    std::printf(
        "QP %d, %d delta pictures each, medians; CPU: the whole process (all encoder threads)\n\n",
        qp, frames);
    std::printf(
        "| case | whole: wall ms | whole: CPU ms | map: wall ms | map: CPU ms | CPU map/whole | "
        "bytes whole / map |\n|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const Figures none{0, 0, 0};
        const Figures whole = only == "map" ? none : Run(false, row.what, row.w, row.h, frames, qp);
        const Figures map = only == "whole" ? none : Run(true, row.what, row.w, row.h, frames, qp);
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f / %.0f |\n", row.name,
                    whole.wallMs, whole.cpuMs, map.wallMs, map.cpuMs,
                    whole.cpuMs > 0 ? map.cpuMs / whole.cpuMs : 0, whole.bytes, map.bytes);
    }
    return 0;
}
