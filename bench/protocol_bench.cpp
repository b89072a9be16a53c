// Throughput of the wire protocol on the sharing and viewing paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/video_messages.h"

namespace {

using namespace vantrel::protocol;

class CountingSink final : public IFragmentSink {
public:
    // Only the pointer and the length are used, so the payload is not read here and the figures
    // hold the cost of cutting, not of a consumer.
    void OnFragment(int, const char* data, std::uint32_t length) override {
        benchmark::DoNotOptimize(data);
        bytes += length;
    }
    std::uint64_t bytes = 0;
};

void BM_CutFrame(benchmark::State& state) {
    const auto length = static_cast<std::uint32_t>(state.range(0));
    const std::vector<unsigned char> frame(length, 0x5a);
    CountingSink sink;
    for (auto _ : state) benchmark::DoNotOptimize(CutFrame(1, true, frame.data(), length, sink));
    // The rate counts the frame's own bytes per iteration, not sink.bytes, which holds whatever
    // lengths CutFrame handed over.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_CutFrame)->Arg(100)->Arg(9000)->Arg(kMaxFrameLength);

void BM_ParseFragmentHeader(benchmark::State& state) {
    // The explicit length 14 is needed because the literal holds zero bytes: without it the string
    // would end after the first byte. With the 4096 bytes appended next, the message is 4110 bytes
    // long.
    std::string message("\x71\x00\x00\x00\x07\x00\x00\x00\x03\x00\x00\x10\x00\x00", 14);
    message.append(4096, 'p');
    for (auto _ : state) {
        FragmentHeader header;
        std::uint32_t offset = 0;
        benchmark::DoNotOptimize(ParseFragmentHeader(
            message.data(), static_cast<std::uint32_t>(message.size()), header, offset));
        benchmark::DoNotOptimize(header);
    }
}
BENCHMARK(BM_ParseFragmentHeader);

void BM_BuildAndParseScreenInfo(benchmark::State& state) {
    ScreenInfo info;
    info.bitsPerPixel = 24;
    info.width = 1920;
    info.height = 1080;
    info.quality = 37;
    for (auto _ : state) {
        // Constructed inside the loop, so each pass also pays for setting up and releasing the
        // message, not just for filling and parsing it.
        CRtString message;
        BuildScreenInfo(info, message);
        ScreenInfo parsed;
        benchmark::DoNotOptimize(
            ParseScreenInfo(message.data(), static_cast<std::uint32_t>(message.size()), parsed));
    }
}
BENCHMARK(BM_BuildAndParseScreenInfo);

}  // namespace

BENCHMARK_MAIN();
