// Costs of the framework pieces every message and log line goes through.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "util/h/RtLog.h"
#include "util/h/RtMessageBlock.h"

namespace {

// One engine-style line built in a 2048-byte stack buffer.
void BM_RecorderLine(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        char buffer[2048];
        CRtLog::CRtLogRecorder recorder(buffer, sizeof buffer);
        recorder << "CVideoBrowse::OnData, fragment " << frame++ << " of " << std::uint32_t{12}
                 << " this=" << static_cast<const void*>(buffer);
        benchmark::DoNotOptimize(static_cast<char*>(recorder));
    }
}
BENCHMARK(BM_RecorderLine);

// TraceString through a sink that does nothing, from 1..8 threads at once.
void BM_TraceString(benchmark::State& state) {
    if (state.thread_index() == 0)
        CRtLog::Instance()->SetSink([](void*, int, const char*) {}, nullptr);
    for (auto _ : state) CRtLog::Instance()->TraceString(2, 0, "CVideoShare::OnFrame");
    if (state.thread_index() == 0) CRtLog::Instance()->SetSink(nullptr, nullptr);
}
BENCHMARK(BM_TraceString)->ThreadRange(1, 8)->UseRealTime();

// A 14-byte fragment header written into a fresh block and flattened.
void BM_WriteHeaderAndFlatten(benchmark::State& state) {
    const char header[14] = {113, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 16, 0, 0};
    for (auto _ : state) {
        CRtMessageBlock block(100, nullptr, 0, 0);
        block.Write(header, 4, nullptr);
        block.Write(header + 4, 4, nullptr);
        block.Write(header + 8, 1, nullptr);
        block.Write(header + 9, 1, nullptr);
        block.Write(header + 10, 4, nullptr);
        CRtString flat = block.FlattenChained();
        benchmark::DoNotOptimize(flat.data());
    }
}
BENCHMARK(BM_WriteHeaderAndFlatten);

// Parsing a received 4110-byte fragment through a read view.
void BM_ReadViewParse(benchmark::State& state) {
    std::vector<char> message(4110, 7);
    for (auto _ : state) {
        CRtMessageBlock view(static_cast<std::uint32_t>(message.size()), message.data(),
                             CRtMessageBlock::DONT_DELETE,
                             static_cast<std::uint32_t>(message.size()));
        std::uint32_t kind = 0, frame = 0, length = 0;
        std::uint8_t count = 0, index = 0;
        view.Read(&kind, 4, nullptr, 1);
        view.Read(&frame, 4, nullptr, 1);
        view.Read(&count, 1, nullptr, 1);
        view.Read(&index, 1, nullptr, 1);
        view.Read(&length, 4, nullptr, 1);
        benchmark::DoNotOptimize(view.GetChainedLength());
    }
}
BENCHMARK(BM_ReadViewParse);

}  // namespace

BENCHMARK_MAIN();
