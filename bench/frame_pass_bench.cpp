// The frame loop's pass without the camera (mirror flip, focus text, conversion into the display
// image, hand-over to the mailbox) next to a plain memcpy of the same frame, at four sizes.
// Each pass also counts the heap allocations it makes: the display image is the one it must.
#include "preview/focus_overlay.h"
#include "preview/frame_pass.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<long> allocations { 0 };

}

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::vector<std::pair<int, int>> sizes { { 640, 480 }, { 1280, 720 }, { 1920, 1080 },
    { 3840, 2160 } };

cv::Mat camera_frame(int width, int height)
{
    cv::Mat frame(height, width, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    return frame;
}

void frame_pass(benchmark::State& state)
{
    const cv::Mat delivered = camera_frame(int(state.range(0)), int(state.range(1)));
    cv::Mat frame = delivered.clone();
    varnolde::FrameMailbox mailbox;
    std::string text;
    text.reserve(64);
    const varnolde::FocusReading reading { false, 1023, 0, 1023 };
    long allocated = 0;
    for (auto _ : state) {
        const long before = allocations.load(std::memory_order_relaxed);
        varnolde::compose_focus_text(text, reading);
        const bool post = varnolde::frame_pass(frame, true, text, mailbox);
        allocated += allocations.load(std::memory_order_relaxed) - before;
        // The UI thread takes the image, as the posted call does.
        if (post)
            benchmark::DoNotOptimize(mailbox.take());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(delivered.total() * 3));
    state.counters["allocs_per_pass"] = double(allocated) / double(state.iterations());
}

void plain_memcpy(benchmark::State& state)
{
    const cv::Mat delivered = camera_frame(int(state.range(0)), int(state.range(1)));
    std::vector<unsigned char> copy(delivered.total() * 3);
    for (auto _ : state) {
        std::memcpy(copy.data(), delivered.data, copy.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(copy.size()));
}

void register_all()
{
    for (const auto& [width, height] : sizes) {
        benchmark::RegisterBenchmark("frame_pass", frame_pass)
            ->Args({ width, height })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("memcpy", plain_memcpy)
            ->Args({ width, height })
            ->Unit(benchmark::kMicrosecond);
    }
}

}

int main(int argc, char** argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
