// Costs on the viewing side's data path: reassembling and queueing a frame in
// OnData, and one queue round trip.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "browse/video_browse_internal.h"
#include "testsupport/browse_test_support.h"
#include "testsupport/engine_parts.h"
#include "testsupport/fake_faldeno.h"
#include "util/h/RtLog.h"

namespace {

using namespace vantrel::browse_test;

void DropLine(void*, int, const char*) {}

// One frame of `range(0)` bytes in 4096-byte fragments through OnData, then
// taken off the queue (no render thread runs). Delta frames, so that no log
// line is built except for every tenth frame number.
void BM_OnDataReassembleFrame(benchmark::State& state) {
    CRtLog::Instance()->SetSink(&DropLine, nullptr);
    vantrel::testing::FakeFaldeno codec;
    auto engine = std::make_unique<CVideoBrowse>(vantrel::testing::FakeBrowseParts(&codec));
    IVideoFrameQueue* queue = engine->FrameQueue();
    const std::string frame = FrameBytes(static_cast<std::size_t>(state.range(0)), 1);
    std::vector<std::string> fragments;
    const std::size_t count = (frame.size() + 4095) / 4096;
    for (std::size_t i = 0; i < count; ++i)
        fragments.push_back(FragmentMessage(0, static_cast<std::uint8_t>(count),
                                            static_cast<std::uint8_t>(i),
                                            frame.substr(i * 4096, 4096)));
    std::vector<char> out(kBrowseFrameBufferSize);
    std::uint32_t frameNumber = 0;
    for (auto _ : state) {
        ++frameNumber;
        for (std::string& fragment : fragments) {
            std::memcpy(fragment.data() + 4, &frameNumber, 4);
            engine->OnData(fragment.data(), static_cast<std::uint32_t>(fragment.size()), 14);
        }
        int length = 0, extraLength = 0;
        FrameExtra extra{};
        queue->Pop(out.data(), static_cast<int>(out.size()), &length, &extra, 8, &extraLength);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    engine.reset();
    CRtLog::Instance()->SetSink(nullptr, nullptr);
}
BENCHMARK(BM_OnDataReassembleFrame)->Arg(4096)->Arg(9000)->Arg(65536)->Arg(1044480);

void BM_FrameQueuePushPop(benchmark::State& state) {
    auto queue = CVideoFrameQueue::Create();
    const std::string frame = FrameBytes(static_cast<std::size_t>(state.range(0)), 2);
    std::vector<char> out(frame.size());
    const FrameExtra extra{0, 1};
    for (auto _ : state) {
        queue->Push(frame.data(), static_cast<int>(frame.size()), &extra, 8);
        int length = 0, extraLength = 0;
        FrameExtra got{};
        queue->Pop(out.data(), static_cast<int>(out.size()), &length, &got, 8, &extraLength);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameQueuePushPop)->Arg(100)->Arg(9000)->Arg(1044480);

}  // namespace

BENCHMARK_MAIN();
