// What the focus assistant costs and what it saves.
//
// Sharpness: the measure of one 1080p frame against the frame pass it rides on. Time to focus:
// the best-focus sweep against a full sweep in the keyboard's steps of 5, on a model camera at
// 30 frames per second that needs the same settle frames after every write.

#include "controls/focus_sweep.h"
#include "controls/sharpness.h"

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>

namespace {

cv::Mat camera_frame()
{
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::RNG random(3);
    random.fill(frame, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(frame, frame, cv::Size(), 1.5);
    return frame;
}

void BM_sharpness_1080p(benchmark::State& state)
{
    const cv::Mat frame = camera_frame();
    for (auto _ : state)
        benchmark::DoNotOptimize(varnolde::frame_sharpness(frame));
}
BENCHMARK(BM_sharpness_1080p)->Unit(benchmark::kMillisecond);

// Stand-in for the frame loop's pass: the copy out of the capture's buffer, the mirror flip, the
// focus text and the RGB copy for the window.
void BM_frame_pass_1080p(benchmark::State& state)
{
    const cv::Mat delivered = camera_frame();
    cv::Mat frame(delivered.size(), delivered.type());
    cv::Mat flipped;
    cv::Mat rgb;
    for (auto _ : state) {
        std::memcpy(frame.data, delivered.data, delivered.total() * delivered.elemSize());
        cv::flip(frame, flipped, 1);
        cv::putText(flipped, "Focus: 200 (0-255)", cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8,
            cv::Scalar(0, 255, 0), 2);
        cv::cvtColor(flipped, rgb, cv::COLOR_BGR2RGB);
        benchmark::DoNotOptimize(rgb.data);
    }
}
BENCHMARK(BM_frame_pass_1080p)->Unit(benchmark::kMillisecond);

// Runs a sweep on a model camera whose frames show the lens four frames late (a full V4L2
// queue) and whose sharpness peaks at `peak`; counts the frames until the sweep ends.
std::uint64_t frames_to_focus(varnolde::FocusSweep& sweep, int peak)
{
    std::uint64_t frames = 0;
    std::vector<std::pair<std::uint64_t, int>> writes;
    int lens = 200;
    while (!sweep.finished()) {
        if (const auto value = sweep.due_write()) {
            writes.emplace_back(frames, *value);
            sweep.written(frames);
        }
        ++frames;
        for (const auto& [at, value] : writes)
            if (at + 4 < frames)
                lens = value;
        const double d = (lens - peak) / 80.0;
        sweep.on_frame(frames, 5.0 + 300.0 * std::exp(-d * d));
    }
    return frames;
}

void BM_time_to_focus(benchmark::State& state)
{
    const int peak = static_cast<int>(state.range(0));
    const bool full = state.range(1) != 0;
    // A full sweep in steps of 5: one pass over every fifth value of 0..1023, no refine.
    const varnolde::SweepSettings settings
        = full ? varnolde::SweepSettings { 1023 / 5, 1, 4 } : varnolde::SweepSettings {};
    std::uint64_t frames = 0;
    int best = 0;
    for (auto _ : state) {
        varnolde::FocusSweep sweep(0, 1023, settings);
        frames = frames_to_focus(sweep, peak);
        best = sweep.best_focus();
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["seconds_at_30fps"] = frames / 30.0;
    state.counters["error"] = std::abs(best - peak);
    state.SetLabel(full ? "full sweep, steps of 5" : "best-focus sweep");
}
BENCHMARK(BM_time_to_focus)
    ->ArgsProduct({ { 50, 600, 1000 }, { 0, 1 } })
    ->ArgNames({ "peak", "full" })
    ->Unit(benchmark::kMicrosecond);

}

BENCHMARK_MAIN();
