// One YUYV frame from the dequeued buffer to the display image, mirrored, in one run at 720p,
// 1080p and 4K:
// - memcpy: a copy of the display frame's bytes (4 a pixel), the yardstick;
// - yuyv_sweep: the conversion of the camera's YUYV pixels straight into the display image;
// - opencv_sweep: what it replaces, OpenCV's conversion to BGR (cv::cvtColor, as `read` does it
//   with the conversion on) followed by the BGR sweep into the display image;
// - yuyv_measure: the sharpness measure read from the frame's luma;
// - display_measure: what it replaces, the measure of the display image (its grey, then the
//   Laplacian);
// - yuyv_pass: the frame loop's road with OpenCV's conversion off: the copy of the buffer `read`
//   hands out, the sweep, the sharpness measure on the frame's luma, the focus text, the mailbox;
// - yuyv_pass_peaking: the same with focus peaking on, painted as the sweep fills the rows;
// - yuyv_pass_peaking_after: peaking painted in a pass over the filled image, as a frame whose
//   threshold is not known before it is filled gets it (the first one, or while recording);
// - opencv_pass: the road with the conversion on: cv::cvtColor into OpenCV's own frame, the copy
//   `read` hands out, then the pass over the BGR frame (measure, sweep, text, mailbox).
// The frame is a camera-like picture (detail softened by the lens) in video-range YUYV.
// tools/bench-ratios.py turns a JSON run into the ratios.
#include "controls/sharpness.h"
#include "imaging/focus_aids.h"
#include "imaging/yuyv_frames.h"
#include "preview/focus_overlay.h"
#include "preview/frame_pass.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<std::pair<int, int>> sizes { { 1280, 720 }, { 1920, 1080 }, { 3840, 2160 } };

// Luma with detail of every size softened by a lens, and slowly varying chroma, as a webcam
// sends it.
cv::Mat camera_yuyv(int width, int height)
{
    cv::Mat luma(height / 8, width / 8, CV_8UC1);
    cv::randu(luma, 16, 236);
    cv::resize(luma, luma, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    cv::GaussianBlur(luma, luma, cv::Size(0, 0), 1.0);
    cv::Mat yuyv(height, width, CV_8UC2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto& pixel = yuyv.at<cv::Vec2b>(y, x);
            pixel[0] = luma.at<uchar>(y, x);
            pixel[1] = x % 2 == 0 ? uchar(96 + 64 * x / width) : uchar(160 - 64 * y / height);
        }
    return yuyv;
}

const std::string& focus_text()
{
    static const std::string text = [] {
        std::string composed;
        varnolde::compose_focus_text(composed, { true, std::nullopt, 0, 255 });
        return composed;
    }();
    return text;
}

void display_memcpy(benchmark::State& state)
{
    const std::size_t bytes = std::size_t(state.range(0)) * std::size_t(state.range(1)) * 4;
    const std::vector<unsigned char> from(bytes, 7);
    std::vector<unsigned char> to(bytes); // zeroed: its pages are mapped
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
}

void yuyv_sweep(benchmark::State& state)
{
    const cv::Mat yuyv = camera_yuyv(int(state.range(0)), int(state.range(1)));
    varnolde::DisplayImagePool pool;
    QImage image = pool.acquire(QSize(yuyv.cols, yuyv.rows));
    varnolde::fill_display_image_yuyv(yuyv, true, image); // the pages are mapped
    for (auto _ : state) {
        varnolde::fill_display_image_yuyv(yuyv, true, image);
        benchmark::ClobberMemory();
    }
}

void opencv_sweep(benchmark::State& state)
{
    const cv::Mat yuyv = camera_yuyv(int(state.range(0)), int(state.range(1)));
    varnolde::DisplayImagePool pool;
    QImage image = pool.acquire(QSize(yuyv.cols, yuyv.rows));
    cv::Mat bgr;
    auto step = [&] {
        cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
        varnolde::fill_display_image(bgr, true, image);
    };
    step(); // the pages are mapped
    for (auto _ : state) {
        step();
        benchmark::ClobberMemory();
    }
}

void yuyv_measure(benchmark::State& state)
{
    const cv::Mat yuyv = camera_yuyv(int(state.range(0)), int(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(varnolde::yuyv_sharpness(yuyv, true));
}

void display_measure(benchmark::State& state)
{
    const cv::Mat yuyv = camera_yuyv(int(state.range(0)), int(state.range(1)));
    varnolde::DisplayImagePool pool;
    QImage image = varnolde::yuyv_display_image(yuyv, true, pool);
    for (auto _ : state)
        benchmark::DoNotOptimize(varnolde::frame_sharpness(varnolde::display_pixels(image)));
}

// With peaking on, as the loop does it from a frame's second pass on: painted as the sweep fills
// the rows; `after`: painted over the filled image.
void yuyv_pass_with(benchmark::State& state, bool peaking, bool after = false)
{
    const cv::Mat buffer = camera_yuyv(int(state.range(0)), int(state.range(1)));
    cv::Mat frame;
    cv::Mat recorded;
    varnolde::FrameMailbox mailbox;
    varnolde::DisplayImagePool pool;
    varnolde::FocusTextStamp stamp;
    varnolde::PeakingLevel level;
    const varnolde::FocusAids aids { peaking, false, {}, &level };
    auto step = [&] {
        buffer.copyTo(frame); // the copy `read` hands out
        varnolde::PeakingSweep sweep = varnolde::PeakingSweep::for_frame(aids, after);
        QImage image = varnolde::yuyv_display_image(frame, true, pool, &sweep);
        const varnolde::FrameMeasure measure { 1, varnolde::yuyv_sharpness(frame, true) };
        if (varnolde::decoded_frame_pass(std::move(image), recorded, focus_text(), false, stamp,
                mailbox, measure, aids, sweep.active()))
            benchmark::DoNotOptimize(mailbox.take());
    };
    // The first passes map the pages of the frames and of the pool's buffers.
    for (int i = 0; i < 3; ++i)
        step();
    for (auto _ : state)
        step();
}

void yuyv_pass(benchmark::State& state) { yuyv_pass_with(state, false); }
void yuyv_pass_peaking(benchmark::State& state) { yuyv_pass_with(state, true); }
void yuyv_pass_peaking_after(benchmark::State& state) { yuyv_pass_with(state, true, true); }

void opencv_pass(benchmark::State& state)
{
    const cv::Mat buffer = camera_yuyv(int(state.range(0)), int(state.range(1)));
    cv::Mat back_end_frame;
    cv::Mat frame;
    varnolde::FrameMailbox mailbox;
    varnolde::DisplayImagePool pool;
    varnolde::FocusTextStamp stamp;
    auto step = [&] {
        cv::cvtColor(buffer, back_end_frame, cv::COLOR_YUV2BGR_YUYV);
        back_end_frame.copyTo(frame);
        const varnolde::FrameMeasure measure { 1, varnolde::frame_sharpness(frame) };
        if (varnolde::frame_pass(frame, true, focus_text(), false, pool, stamp, mailbox, measure))
            benchmark::DoNotOptimize(mailbox.take());
    };
    for (int i = 0; i < 3; ++i)
        step();
    for (auto _ : state)
        step();
}

void register_all()
{
    using Run = void (*)(benchmark::State&);
    const std::pair<const char*, Run> runs[] = { { "memcpy", display_memcpy },
        { "yuyv_sweep", yuyv_sweep }, { "opencv_sweep", opencv_sweep },
        { "yuyv_measure", yuyv_measure }, { "display_measure", display_measure },
        { "yuyv_pass", yuyv_pass }, { "yuyv_pass_peaking", yuyv_pass_peaking },
        { "yuyv_pass_peaking_after", yuyv_pass_peaking_after }, { "opencv_pass", opencv_pass } };
    for (const auto& [width, height] : sizes)
        for (const auto& [name, run] : runs)
            benchmark::RegisterBenchmark(name, run)
                ->Args({ width, height })
                ->Unit(benchmark::kMicrosecond);
}

}

int main(int argc, char** argv)
{
    // OpenCV's own worker threads would do part of cv::cvtColor where the benchmark's CPU time
    // (its own thread's) does not see it: one thread counts all the work.
    cv::setNumThreads(1);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
