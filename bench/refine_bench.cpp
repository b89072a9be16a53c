// Refinement of settled macroblocks: what a finer QP step and a settle time
// buy in PSNR-Y and cost in bytes.
//  1. A still desktop after its key frame: PSNR-Y of our decoder's picture
//     against the source once every macroblock is refined, the bytes of all
//     refinement frames, the largest refinement frame against the key frame.
//  2. A session of scrolling text (--small: a ticking clock and a moving
//     cursor), then the screen held still: PSNR-Y at 0.25,
//     0.5, 1 and 2 s after the last change, and the bytes of the whole session.
//  3. Typing on the still desktop for 6 s (8 characters a second, a cursor
//     blinking every 0.5 s, a clock ticking every second), then 2 s still, at
//     3, 10 and 30 pictures a second: the bytes with refinement off and on for
//     the least number of pictures a macroblock must stay unchanged, and PSNR-Y
//     1 s after the typing ends.
//   vantrel-refine-bench [--size WxH] [--qp Q] [--fps N] [--small] [--smoke]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/luma_quality.h"
#include "codec/faldeno_internal.h"
#include "testsupport/synthetic_pictures.h"

namespace {

using vantrel::CFaldenoEncoder;
using vantrel::FaldenoEncoderOptions;
using vantrel::bench::CLumaDecoder;
using vantrel::bench::PsnrY;
using vantrel::testing::MakeScene;
using vantrel::testing::Scene;
using Bytes = std::vector<unsigned char>;
constexpr int kBits = 32;

struct Run {
    CFaldenoEncoder encoder;
    CLumaDecoder decoder;
    std::size_t pixels;
    Run(const FaldenoEncoderOptions& o, int w, int h, int qp, int fps)
        : encoder(o), decoder(w, h), pixels(static_cast<std::size_t>(w) * h) {
        if (encoder.Init(kBits, qp, fps, w, h) != 0) std::exit(1);
    }
    // Encodes and decodes one picture; the bytes sent.
    int Step(const Bytes& picture) {
        unsigned char* data = nullptr;
        int length = 0, key = 0;
        if (encoder.Encode(&data, &length, &key, picture.data(), nullptr, 0) != 0) std::exit(1);
        if (length > 0) decoder.Decode(data, length);
        return length;
    }
    double Psnr() {
        Bytes source = encoder.EncoderPlanes();
        return PsnrY(decoder.Luma().data(), source.data(), pixels);
    }
};

// step 0: off; minQp -1: the library's floor.
FaldenoEncoderOptions Refining(int step, int settleMs, int minQp = 0) {
    FaldenoEncoderOptions o;
    o.refinement.enabled = step > 0;
    o.refinement.qpStep = step;
    o.refinement.lowRate = 0;    // the step given at every rate
    o.refinement.keyQpStep = 0;  // key frames at the QP (the table below has the key step)
    o.refinement.settleMs = settleMs;
    if (minQp >= 0) o.refinement.minQp = minQp;  // 0: the step alone
    return o;
}

// Typing on the still desktop at time t (seconds; typing stops at `stopAt`):
// 8 character cells of 8 x 14 a second along a line, a cursor cell after
// them that blinks every 0.5 s, and a clock cell in the corner that changes
// every second.
void TypedDesktop(const Bytes& still, int w, int h, double t, double stopAt, Bytes& out) {
    out = still;
    const double typed = std::min(t, stopAt);
    const int chars = static_cast<int>(typed * 8);
    const int lineY = h / 4, lineX = w / 8;
    auto cell = [&](int x0, int y0, std::uint32_t seed) {
        for (int y = y0; y < y0 + 14 && y < h; ++y)
            for (int x = x0; x < x0 + 8 && x < w; ++x) {
                const std::uint32_t v =
                    (seed * 2654435761u) ^ static_cast<std::uint32_t>((x - x0) * 31 + (y - y0) * 7);
                if ((v >> 3) & 1) {
                    unsigned char* p = out.data() + (static_cast<std::size_t>(y) * w + x) * 4;
                    p[0] = p[1] = p[2] = 20;
                }
            }
    };
    for (int c = 0; c < chars; ++c) cell(lineX + (c % 120) * 8, lineY + (c / 120) * 16, c + 1);
    if (static_cast<int>(t * 2) % 2 == 0)
        cell(lineX + (chars % 120) * 8, lineY + (chars / 120) * 16, 0xFFFFu);
    cell(w - 64, h - 20, static_cast<std::uint32_t>(t) + 7);
}

}  // namespace

int main(int argc, char** argv) {
    int w = 1920, h = 1080, qp = 37, fps = 10;
    bool smoke = false;
    Scene scene = Scene::kScrollingText;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke")
            smoke = true;
        else if (a == "--size" && i + 1 < argc)
            std::sscanf(argv[++i], "%dx%d", &w, &h);
        else if (a == "--qp" && i + 1 < argc)
            qp = std::atoi(argv[++i]);
        else if (a == "--fps" && i + 1 < argc)
            fps = std::atoi(argv[++i]);
        else if (a == "--small")
            scene = Scene::kSmallChange;
        else {
            std::fprintf(stderr,
                         "usage: vantrel-refine-bench [--size WxH] [--qp Q] [--fps N] [--small] "
                         "[--smoke]\n");
            return 2;
        }
    }
    if (smoke) w = 320, h = 192;
    std::printf(
        "%dx%d, QP %d, %d frames a second, a quarter of the macroblocks per frame at most\n\n", w,
        h, qp, fps);

    Bytes still;
    MakeScene(Scene::kStaticDesktop, 0, kBits, w, h, still);
    std::printf("### Still desktop: QP step\n\n");
    std::printf(
        "| step | key KB | PSNR-Y key dB | PSNR-Y refined dB | refinement KB | largest frame KB | "
        "frames |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const std::vector<int> steps =
        smoke ? std::vector<int>{12} : std::vector<int>{4, 8, 12, 16, 20, 24};
    for (const int step : steps) {
        Run run(Refining(step, 100), w, h, qp, fps);
        const int key = run.Step(still);
        const double base = run.Psnr();
        long total = 0;
        int largest = 0, frames = 0;
        for (int i = 0; i < 40; ++i) {
            const int n = run.Step(still);
            total += n;
            largest = std::max(largest, n);
            frames += n > 0;
        }
        std::printf("| %d | %.1f | %.2f | %.2f | %.1f | %.1f | %d |\n", step, key / 1024.0, base,
                    run.Psnr(), total / 1024.0, largest / 1024.0, frames);
    }

    // Key frames finer than the deltas (FaldenoRefinement::keyQpStep), then
    // refined as usual: is a finer key frame worth it once refinement follows?
    std::printf(
        "\n### Still desktop: key frame finer by a step, then refinement (library "
        "defaults otherwise; %d: the default)\n\n",
        vantrel::FaldenoRefinement{}.keyQpStep);
    std::printf(
        "| key step | key KB | PSNR-Y key dB | refinement KB | PSNR-Y refined dB | total KB |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const std::vector<int> keySteps = smoke ? std::vector<int>{3} : std::vector<int>{0, 3, 6, 8};
    for (const int keyStep : keySteps) {
        FaldenoEncoderOptions o;
        o.refinement.enabled = true;
        o.refinement.settleMs = 100;
        o.refinement.keyQpStep = keyStep;
        Run run(o, w, h, qp, fps);
        const int key = run.Step(still);
        const double base = run.Psnr();
        long total = 0;
        for (int i = 0; i < 40; ++i) total += run.Step(still);
        std::printf("| %d | %.1f | %.2f | %.1f | %.2f | %.1f |\n", keyStep, key / 1024.0, base,
                    total / 1024.0, run.Psnr(), (key + total) / 1024.0);
    }

    const vantrel::FaldenoRefinement defaults;
    std::printf(
        "\n### %s for 2 s, then still: settle time (step %d, QP no finer than %d)\n\n",
        scene == Scene::kScrollingText ? "Scrolling text" : "A ticking clock and a moving cursor",
        defaults.qpStep, defaults.minQp);
    std::printf(
        "| settle ms | PSNR-Y 0.25 s | 0.5 s | 1 s | 2 s | session KB "
        "|\n|---|---|---|---|---|---|\n");
    const std::vector<int> settles =
        smoke ? std::vector<int>{250} : std::vector<int>{-1, 0, 100, 250, 500, 1000};
    for (const int settle : settles) {
        Run run(Refining(settle < 0 ? 0 : defaults.qpStep, settle, -1), w, h, qp, fps);
        long total = 0;
        Bytes picture;
        const int moving = 2 * fps;
        for (int f = 0; f < moving; ++f) {
            MakeScene(scene, f, kBits, w, h, picture);
            total += run.Step(picture);
        }
        double at[4] = {0, 0, 0, 0};
        const double times[4] = {0.25, 0.5, 1, 2};
        for (int f = 1; f <= 2 * fps; ++f) {
            total += run.Step(picture);
            for (int t = 0; t < 4; ++t)
                if (f == static_cast<int>(std::lround(times[t] * fps))) at[t] = run.Psnr();
        }
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.1f |\n",
                    settle < 0 ? "off" : std::to_string(settle).c_str(), at[0], at[1], at[2], at[3],
                    total / 1024.0);
    }

    std::printf(
        "\n### Typing 6 s, then still 2 s: least pictures unchanged before refining (settle "
        "%d ms)\n\n",
        defaults.settleMs);
    std::printf(
        "| pictures a second | least pictures | settle pictures | KB | refinement KB | PSNR-Y 1 s "
        "after |\n|---|---|---|---|---|---|\n");
    const std::vector<int> rates = smoke ? std::vector<int>{3} : std::vector<int>{3, 10, 30};
    const std::vector<int> leasts =
        smoke ? std::vector<int>{-1, 3} : std::vector<int>{-1, 1, 2, 3, 4, 6};
    for (const int rate : rates) {
        long off = 0;
        for (const int least : leasts) {
            FaldenoEncoderOptions o =
                Refining(least < 0 ? 0 : defaults.qpStep, defaults.settleMs, -1);
            if (least > 0) o.refinement.minPictures = least;
            Run run(o, w, h, qp, rate);
            long total = 0;
            double after = 0;
            Bytes picture;
            const int typing = 6 * rate, frames = 8 * rate;
            for (int f = 0; f < frames; ++f) {
                TypedDesktop(still, w, h, static_cast<double>(f) / rate, 6.0, picture);
                total += run.Step(picture);
                if (f == typing + rate) after = run.Psnr();
            }
            if (least < 0) off = total;
            std::printf("| %d | %s | %u | %.1f | %.1f | %.2f |\n", rate,
                        least < 0 ? "off" : std::to_string(least).c_str(),
                        run.encoder.Refinement().settleFrames, total / 1024.0,
                        (total - off) / 1024.0, after);
        }
    }
    return 0;
}
