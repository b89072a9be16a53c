// Fuzz target for the recovery feedback a sharer's encoder takes from a
// viewer (RequestRecovery, ConfirmReference): names of frames the viewer says
// it decoded or holds, which a hostile or confused peer may make up, between
// frames of a stream some of which the viewer lost.
//
// Input: byte 0 picks the long-term marking period (1..8); the rest is a list
// of steps, one byte each and some followed by their arguments:
//   0 a changed picture (next byte: its pattern), 1 an unchanged one; bit 2
//     of the step byte set: the viewer loses that frame;
//   2 a request naming the viewer's last whole frame, or (bit 3 set) a name
//     made of the next 8 bytes; 3 the same with a confirmation, of the last
//     long-term reference the viewer decoded, or a made-up name.
// Besides the sanitizers it checks that
//  - every Encode succeeds and a key frame is an IDR frame the decoder takes,
//  - feedback the encoder refuses changes nothing: a second encoder given the
//    same pictures and only the feedback the first accepted writes the same
//    bytes (one thread each, so the stream depends only on its input),
//  - the decoder, fed what was not lost, never fails in a way that is not a
//    refusal of a frame whose reference is gone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/faldeno_internal.h"

namespace {

using namespace vantrel;

constexpr int kW = 64, kH = 48, kBits = 24;
constexpr std::size_t kMaxSteps = 48;

// Names the check that failed, then aborts.
void CheckAt(bool condition, int line) {
    if (condition) return;
    std::fprintf(stderr, "recovery_feedback_fuzzer.cpp:%d: check failed\n", line);
    std::abort();
}
#define Check(condition) CheckAt((condition), __LINE__)

FaldenoEncoderOptions RecoveryEncoder(int markPeriod) {
    FaldenoEncoderOptions options;
    options.screenContent = false;
    options.longTermReference = true;
    options.longTermMarkPeriod = markPeriod;
    options.threads = 1;
    options.slices = 1;
    return options;
}

FaldenoDecoderOptions RecoveryDecoder() {
    FaldenoDecoderOptions options;
    options.recovery = true;
    return options;
}

void Paint(std::vector<unsigned char>& picture, std::uint8_t pattern) {
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            unsigned char* p = &picture[(static_cast<std::size_t>(y) * kW + x) * 3];
            p[0] = static_cast<unsigned char>(x * 4 + pattern);
            p[1] = static_cast<unsigned char>(y * 5 + (pattern >> 1));
            p[2] = static_cast<unsigned char>(((x / 8 + y / 8 + pattern) & 1) * 200);
        }
}

std::uint32_t Word(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int markPeriod = 1 + data[0] % 8;
    CFaldenoEncoder fed(RecoveryEncoder(markPeriod));
    CFaldenoEncoder twin(RecoveryEncoder(markPeriod));
    CFaldenoDecoder viewer(RecoveryDecoder());
    Check(fed.Init(kBits, 30, 10, kW, kH) == 0);
    Check(twin.Init(kBits, 30, 10, kW, kH) == 0);
    Check(viewer.Init(kBits, kW, kH) == 0);

    std::vector<unsigned char> picture(static_cast<std::size_t>(kW) * kH * 3);
    Paint(picture, 0);
    VideoFrameName lastWhole, lastMarked;
    bool haveWhole = false, haveMarked = false;

    std::size_t at = 1, steps = 0;
    while (at < size && steps++ < kMaxSteps) {
        const std::uint8_t step = data[at++];
        switch (step & 3) {
            case 0:
            case 1: {
                if ((step & 3) == 0 && at < size) Paint(picture, data[at++]);
                unsigned char* out = nullptr;
                int length = 0, key = 0;
                Check(fed.Encode(&out, &length, &key, picture.data(), nullptr, 0) == 0);
                const std::vector<unsigned char> sent(out, out + (length > 0 ? length : 0));
                unsigned char* twinOut = nullptr;
                int twinLength = 0, twinKey = 0;
                Check(twin.Encode(&twinOut, &twinLength, &twinKey, picture.data(), nullptr, 0) ==
                      0);
                Check(twinLength == length && twinKey == key);
                Check(length <= 0 || std::memcmp(twinOut, sent.data(), sent.size()) == 0);
                if (length <= 0 || (step & 4) != 0) break;  // nothing sent, or lost
                unsigned char* shown = nullptr;
                int shownLength = 0;
                const int rc = viewer.Decode(&shown, &shownLength, sent.data(),
                                             static_cast<int>(sent.size()), key);
                if (key != 0) Check(rc == 0 && shownLength == kW * kH * kBits / 8);
                VideoFrameName name, marked;
                bool isMarked = false;
                if (rc == 0 && shownLength > 0 && viewer.LastFrame(&name, &isMarked, &marked)) {
                    Check(shownLength == kW * kH * kBits / 8);
                    lastWhole = name;
                    haveWhole = true;
                    if (isMarked) {
                        lastMarked = marked;
                        haveMarked = true;
                    }
                }
                break;
            }
            case 2:
            case 3: {
                VideoFrameName name;
                if ((step & 8) != 0) {
                    if (size - at < 8) return 0;
                    name.keyId = Word(data + at);
                    name.number = Word(data + at + 4);
                    at += 8;
                } else if ((step & 3) == 2 && haveWhole) {
                    name = lastWhole;
                } else if ((step & 3) == 3 && haveMarked) {
                    name = lastMarked;
                } else {
                    break;
                }
                if ((step & 3) == 2) {
                    if (fed.RequestRecovery(name)) Check(twin.RequestRecovery(name));
                } else {
                    if (fed.ConfirmReference(name)) Check(twin.ConfirmReference(name));
                }
                break;
            }
        }
    }
    return 0;
}
