// The frame loop's pass without the camera (everything between `read` and the hand-over with the
// recording closed: the focus text, the sharpness measure, mirror and conversion into the display
// image, the text on it, the mailbox), mirror on and off, next to the plain OpenCV road (the same
// measure, cv::flip, cv::putText, cv::cvtColor into a new RGB888 image) and a plain memcpy of the
// same frame, at four sizes; the pass with peaking (also held to 256-bit vectors) and with the
// magnifier; the pass over a frame decoded straight into its display image, with peaking and
// without, next to a memcpy of that image; and the sharpness measure alone. Each pass also counts
// the heap allocations it makes.
// tools/bench-ratios.py turns a JSON run into the table of ratios to memcpy.
#include "controls/sharpness.h"
#include "imaging/avx2_bytes.h"
#include "preview/focus_overlay.h"
#include "preview/frame_pass.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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

// A picture as a camera gives it: detail of every size, softened by the lens, where peaking
// paints the strongest edges only.
cv::Mat lens_picture(int width, int height)
{
    cv::Mat frame = camera_frame(width / 8, height / 8);
    cv::resize(frame, frame, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), 1.0);
    return frame;
}

void frame_pass_with(benchmark::State& state, varnolde::FocusAids aids, bool noise = true)
{
    // The loop's peaking statistics, carried from pass to pass as the frame loop does.
    varnolde::PeakingLevel level;
    aids.level = &level;
    const cv::Mat delivered = noise ? camera_frame(int(state.range(0)), int(state.range(1)))
                                    : lens_picture(int(state.range(0)), int(state.range(1)));
    const bool mirror = state.range(2) != 0;
    cv::Mat frame = delivered.clone();
    varnolde::FrameMailbox mailbox;
    varnolde::DisplayImagePool pool;
    varnolde::FocusTextStamp stamp;
    std::string text;
    text.reserve(64);
    const varnolde::FocusReading reading { false, 1023, 0, 1023 };
    long allocated = 0;
    for (auto _ : state) {
        const long before = allocations.load(std::memory_order_relaxed);
        varnolde::compose_focus_text(text, reading);
        const varnolde::FrameMeasure measure { 1, varnolde::frame_sharpness(frame) };
        const bool post
            = varnolde::frame_pass(frame, mirror, text, false, pool, stamp, mailbox, measure, aids);
        allocated += allocations.load(std::memory_order_relaxed) - before;
        // The UI thread takes the image and lets go of the one it showed, as the posted call does.
        if (post)
            benchmark::DoNotOptimize(mailbox.take());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(delivered.total() * 3));
    state.counters["allocs_per_pass"] = double(allocated) / double(state.iterations());
}

void frame_pass(benchmark::State& state) { frame_pass_with(state, {}); }

// The focus aids: peaking over a camera's picture, and over noise, where most pixels are painted
// (the most stores a frame can ask for); the magnifier over the centre.
void frame_pass_peaking(benchmark::State& state)
{
    frame_pass_with(state, { true, false, {} }, false);
}

// The same with the sweeps held to 256-bit vectors, as on a machine without AVX-512: in one run
// beside frame_pass_peaking, what the wider steps gain.
void frame_pass_peaking_avx2(benchmark::State& state)
{
    const int widest = varnolde::simd::widest_allowed().exchange(256);
    frame_pass_with(state, { true, false, {} }, false);
    varnolde::simd::widest_allowed().store(widest);
}

void frame_pass_peaking_noise(benchmark::State& state)
{
    frame_pass_with(state, { true, false, {} });
}

void frame_pass_magnifier(benchmark::State& state) { frame_pass_with(state, { false, true, {} }); }

// The magnifier alone over a display image, the frame's centre enlarged: what it adds to a pass,
// measured without the pass's own spread from run to run.
void magnifier(benchmark::State& state)
{
    const cv::Mat delivered = camera_frame(int(state.range(0)), int(state.range(1)));
    varnolde::DisplayImagePool pool;
    QImage image = pool.acquire(QSize(delivered.cols, delivered.rows));
    varnolde::fill_display_image(delivered, true, image);
    cv::Mat pixels(image.height(), image.width(), CV_8UC4, image.bits(),
        static_cast<std::size_t>(image.bytesPerLine()));
    for (auto _ : state) {
        varnolde::draw_magnifier(pixels, std::nullopt);
        benchmark::ClobberMemory();
    }
}

// A frame decoded straight into its display image (MJPEG, or YUYV spread into it): the pass over
// that image with peaking on a camera's picture and off. Each pass starts from a copy of the
// unpainted image, as each frame starts from a fresh decode: that copy is in both, so their
// difference is peaking's cost, to be compared with memcpy_display.
void display_pass_with(benchmark::State& state, bool peaking)
{
    varnolde::PeakingLevel level;
    const varnolde::FocusAids aids { peaking, false, {}, &level };
    const cv::Mat delivered = lens_picture(int(state.range(0)), int(state.range(1)));
    const QImage decoded = varnolde::display_image(delivered);
    varnolde::DisplayImagePool pool;
    varnolde::FrameMailbox mailbox;
    varnolde::FocusTextStamp stamp;
    cv::Mat recorded;
    const std::string text = "Focus 1023 (0-1023)";
    for (auto _ : state) {
        QImage image = pool.acquire(decoded.size());
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(image.scanLine(y), decoded.constScanLine(y),
                static_cast<std::size_t>(4 * image.width()));
        if (varnolde::decoded_frame_pass(
                std::move(image), recorded, text, false, stamp, mailbox, {}, aids))
            benchmark::DoNotOptimize(mailbox.take());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(delivered.total() * 4));
}

void display_pass(benchmark::State& state) { display_pass_with(state, false); }
void display_pass_peaking(benchmark::State& state) { display_pass_with(state, true); }

// The same pass done the plain way: flip, text and conversion into a new RGB888 image.
void plain_opencv(benchmark::State& state)
{
    const cv::Mat delivered = camera_frame(int(state.range(0)), int(state.range(1)));
    const bool mirror = state.range(2) != 0;
    cv::Mat frame = delivered.clone();
    varnolde::FrameMailbox mailbox;
    std::string text;
    text.reserve(64);
    const varnolde::FocusReading reading { false, 1023, 0, 1023 };
    for (auto _ : state) {
        varnolde::compose_focus_text(text, reading);
        const varnolde::FrameMeasure measure { 1, varnolde::frame_sharpness(frame) };
        if (mirror)
            cv::flip(frame, frame, 1);
        cv::putText(frame, text, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8,
            cv::Scalar(0, 255, 0), 2);
        QImage image(frame.cols, frame.rows, QImage::Format_RGB888);
        cv::Mat rgb(frame.rows, frame.cols, CV_8UC3, image.bits(),
            static_cast<size_t>(image.bytesPerLine()));
        cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
        if (mailbox.put(std::move(image), measure))
            benchmark::DoNotOptimize(mailbox.take());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(delivered.total() * 3));
}

void sharpness(benchmark::State& state)
{
    const cv::Mat delivered = camera_frame(int(state.range(0)), int(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(varnolde::frame_sharpness(delivered));
}

// The sweep alone: mirror and conversion into a display image.
void fill(benchmark::State& state)
{
    const cv::Mat delivered = camera_frame(int(state.range(0)), int(state.range(1)));
    const bool mirror = state.range(2) != 0;
    varnolde::DisplayImagePool pool;
    QImage image = pool.acquire(QSize(delivered.cols, delivered.rows));
    for (auto _ : state) {
        varnolde::fill_display_image(delivered, mirror, image);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(delivered.total() * 3));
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

// A memcpy of the display image (4 bytes a pixel).
void memcpy_display(benchmark::State& state)
{
    const std::size_t bytes = 4 * std::size_t(state.range(0)) * std::size_t(state.range(1));
    std::vector<unsigned char> from(bytes, 1);
    std::vector<unsigned char> copy(bytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void register_all()
{
    for (const auto& [width, height] : sizes) {
        for (const int mirror : { 1, 0 }) {
            benchmark::RegisterBenchmark("frame_pass", frame_pass)
                ->Args({ width, height, mirror })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("frame_pass_peaking", frame_pass_peaking)
                ->Args({ width, height, mirror })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("frame_pass_peaking_avx2", frame_pass_peaking_avx2)
                ->Args({ width, height, mirror })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("frame_pass_peaking_noise", frame_pass_peaking_noise)
                ->Args({ width, height, mirror })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("frame_pass_magnifier", frame_pass_magnifier)
                ->Args({ width, height, mirror })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("fill", fill)
                ->Args({ width, height, mirror })
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("plain_opencv", plain_opencv)
                ->Args({ width, height, mirror })
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark("sharpness", sharpness)
            ->Args({ width, height })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("memcpy", plain_memcpy)
            ->Args({ width, height })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("display_pass", display_pass)
            ->Args({ width, height })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("display_pass_peaking", display_pass_peaking)
            ->Args({ width, height })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("magnifier", magnifier)
            ->Args({ width, height })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("memcpy_display", memcpy_display)
            ->Args({ width, height })
            ->Unit(benchmark::kMicrosecond);
    }
}

}

int main(int argc, char** argv)
{
    // OpenCV's own worker threads would do part of cv::cvtColor and cv::resize where the
    // benchmark's CPU time (its own thread's) does not see it: one thread counts all the work.
    cv::setNumThreads(1);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
