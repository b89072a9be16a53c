#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "contracts/ostrilo.h"
#include "share/IVideoEngineShare.h"
#include "share/video_share_internal.h"
#include "testsupport/engine_parts.h"
#include "testsupport/fake_faldeno.h"
#include "testsupport/fake_video_source.h"

// The sharing engine's own work per picture: encoding is the fake codec's
// (a ready buffer), so what is measured is fragmenting and message building.
namespace {

class CountingSink final : public IVideoShareDataSink {
public:
    int OnShareInfo(int, std::uint32_t length, const char*) override {
        bytes += length;
        return 0;
    }
    int OnShareData(int, std::uint32_t length, const char*) override {
        bytes += length;
        ++messages;
        return 0;
    }
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
};

// An engine on the fake codec and capture source, with the platform's load
// monitor.
struct SharingEngine {
    SharingEngine() {
        CRtLog::Instance()->SetMaxLevel(1);  // the engine's level-2 lines are not measured
        engine = std::make_unique<CVideoShare>(vantrel::testing::FakeShareParts(
            &codec, &source, nullptr, CpuUsageMonitorPlatform::Default()));
        // A rate of 1 keeps the share thread's captures out of the way.
        engine->VEShareBegin(0, &sink, 37, 1);
    }
    ~SharingEngine() {
        engine.reset();
        CRtLog::Instance()->SetMaxLevel(2);
    }
    CountingSink sink;
    vantrel::testing::FakeFaldeno codec;
    vantrel::testing::FakeVideoSource source;
    std::unique_ptr<CVideoShare> engine;
};

void BM_OnFrame(benchmark::State& state) {
    SharingEngine sharing;
    std::vector<unsigned char> encoded(static_cast<std::size_t>(state.range(0)), 0x42);
    sharing.codec.encodeHook = [&encoded](unsigned char** out, int* len, int* key,
                                          const unsigned char*) {
        *out = encoded.data();
        *len = static_cast<int>(encoded.size());
        *key = 0;
        return 0;
    };
    const unsigned char picture[4] = {};
    const RecorderFrame frame{picture, 0, 0, 0};
    for (auto _ : state) sharing.engine->OnFrame(&frame);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["messages/frame"] =
        static_cast<double>(sharing.sink.messages) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OnFrame)->Arg(1000)->Arg(4096)->Arg(40000)->Arg(400000)->Arg(1044480);

void BM_RequestIFrame(benchmark::State& state) {
    SharingEngine sharing;
    sharing.source.DeliverScreenInfo(1920, 1080, 24, 0);
    for (auto _ : state) sharing.engine->VEShareRequestIFrame();
}
BENCHMARK(BM_RequestIFrame);

void BM_SampleLoad(benchmark::State& state) {
    CCpuUsageMonitor monitor(nullptr, 0, 0, 0, CpuUsageMonitorPlatform::Default());
    for (auto _ : state) benchmark::DoNotOptimize(monitor.SampleLoad());
}
BENCHMARK(BM_SampleLoad);

}  // namespace

BENCHMARK_MAIN();
