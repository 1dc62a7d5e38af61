// One frame from the dequeued buffer to the display image, mirrored, shown at the frame's own size
// and scaled down to fit a window, in one run, for each kind of frame a camera sends:
// - yuyv_pass: the copy of the buffer `read` hands out, the sweep into the display image, the
//   sharpness measure on the frame's luma, the focus text, the mailbox;
// - bgr_pass: the copy `read` hands out of OpenCV's converted frame, the measure, the sweep, the
//   focus text, the mailbox;
// - mjpeg_pass: the copy of the JPEG's bytes, the decode into the display image, the measure on
//   the luma the decoder kept, the focus text, the mailbox. A 4:2:2 JPEG with a restart marker
//   after every row of blocks, as webcams send them.
// The arguments are the frame's width and height and the shown width and height; at the frame's
// own size the pass is the one the frame loop runs unscaled (frame_pass, decoded_frame_pass), and
// smaller, the scaled sweep (scaled_display_image, scaled_frame_pass). Time is wall time, CPU
// that of all threads (a 4K JPEG at its own size is decoded by two).
#include "bench/bench_scene.h"
#include "controls/sharpness.h"
#include "imaging/focus_aids.h"
#include "imaging/jpeg_frames.h"
#include "imaging/yuyv_frames.h"
#include "preview/focus_overlay.h"
#include "preview/frame_pass.h"
#include "tests/unit/camera_jpeg.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace {

cv::Mat scene(int width, int height) { return varnolde::bench::scene(width, height, true); }

cv::Mat yuyv_of(const cv::Mat& bgr)
{
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
    cv::Mat yuyv(bgr.size(), CV_8UC2);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b& p = yuv.at<cv::Vec3b>(y, x);
            yuyv.at<cv::Vec2b>(y, x) = cv::Vec2b(p[0], x % 2 == 0 ? p[1] : p[2]);
        }
    return yuyv;
}

struct Loop {
    varnolde::JpegFrameDecoder decoder;
    varnolde::DisplayImagePool pool;
    varnolde::FocusTextStamp stamp;
    varnolde::FocusTextStamp recorded_stamp;
    varnolde::FrameMailbox mailbox;
    varnolde::ScaledExtras extras;
    varnolde::PeakingLevel level;
    std::string text;

    Loop() { varnolde::compose_focus_text(text, { true, std::nullopt, 0, 255 }); }

    // One pass over `frame` (as `read` hands it out) shown at `shown`.
    void pass(cv::Mat& frame, QSize shown, benchmark::State& state)
    {
        const varnolde::FocusAids aids { false, false, {}, &level };
        const bool jpeg = varnolde::is_jpeg_bytes(frame);
        const bool yuyv = varnolde::is_yuyv_frame(frame);
        cv::Mat recorded;
        const cv::Size size = jpeg ? decoder.frame_size(frame) : frame.size();
        QImage image;
        const bool scaled = shown != QSize(size.width, size.height);
        if (scaled)
            image = varnolde::scaled_display_image(
                frame, true, shown, false, aids, &decoder, pool, extras);
        else if (jpeg)
            image = decoder.decode(frame, true, pool);
        else if (yuyv)
            image = varnolde::yuyv_display_image(frame, true, pool);
        if ((jpeg || yuyv || scaled) && image.isNull()) {
            state.SkipWithError("no display image");
            return;
        }
        const double sharpness = jpeg ? varnolde::region_sharpness(decoder.centre_luma())
            : yuyv                    ? varnolde::yuyv_sharpness(frame, true)
                                      : varnolde::frame_sharpness(frame);
        const varnolde::FrameMeasure measure { 1, sharpness };
        bool post = false;
        if (scaled)
            post = varnolde::scaled_frame_pass(std::move(image), recorded, text, false, stamp,
                recorded_stamp, mailbox, measure, aids, extras);
        else if (jpeg || yuyv)
            post = varnolde::decoded_frame_pass(
                std::move(image), recorded, text, false, stamp, mailbox, measure, aids);
        else
            post = varnolde::frame_pass(
                frame, true, text, false, pool, stamp, mailbox, measure, aids);
        if (post)
            benchmark::DoNotOptimize(mailbox.take());
    }
};

QSize shown_of(const benchmark::State& state)
{
    return QSize(int(state.range(2)), int(state.range(3)));
}

void yuyv_pass(benchmark::State& state)
{
    const cv::Mat buffer = yuyv_of(scene(int(state.range(0)), int(state.range(1))));
    cv::Mat frame;
    Loop loop;
    for (auto _ : state) {
        buffer.copyTo(frame);
        loop.pass(frame, shown_of(state), state);
    }
}

void bgr_pass(benchmark::State& state)
{
    const cv::Mat buffer = scene(int(state.range(0)), int(state.range(1)));
    cv::Mat frame;
    Loop loop;
    for (auto _ : state) {
        buffer.copyTo(frame);
        loop.pass(frame, shown_of(state), state);
    }
}

void mjpeg_pass(benchmark::State& state)
{
    using namespace varnolde::testing_support;
    const cv::Mat jpeg = camera_jpeg(
        scene(int(state.range(0)), int(state.range(1))), Sampling::s422, restart_every_row);
    cv::Mat bytes;
    Loop loop;
    for (auto _ : state) {
        jpeg.copyTo(bytes);
        loop.pass(bytes, shown_of(state), state);
    }
}

void hd_sizes(benchmark::internal::Benchmark* bench)
{
    bench->Args({ 1920, 1080, 1920, 1080 });
    bench->Args({ 1920, 1080, 1280, 720 });
    bench->Args({ 1920, 1080, 960, 540 });
    // A window's fit whose height shares few factors with the frame's: many frame rows to a
    // shown row's parts.
    bench->Args({ 1920, 1080, 1310, 737 });
}

void mjpeg_sizes(benchmark::internal::Benchmark* bench)
{
    hd_sizes(bench);
    bench->Args({ 3840, 2160, 3840, 2160 });
    bench->Args({ 3840, 2160, 1920, 1080 });
    bench->Args({ 3840, 2160, 1280, 720 });
    bench->Args({ 3840, 2160, 960, 540 });
}

}

BENCHMARK(yuyv_pass)->Apply(hd_sizes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(bgr_pass)->Apply(hd_sizes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(mjpeg_pass)->Apply(mjpeg_sizes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

BENCHMARK_MAIN();
