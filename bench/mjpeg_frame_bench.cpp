// One MJPEG frame from the dequeued buffer to the display image, beside a bare libjpeg-turbo
// decode of the same frame into 3-byte pixels, in one run:
// - bare_decode: tjDecompress2 into a BGR buffer, nothing else;
// - direct_decode_only: the decode into the display image (mirrored), nothing else: libjpeg-turbo
//   decodes into planes and the decoder's own sweep upsamples, converts and mirrors them;
// - direct_decode_and_pass: the program's road with OpenCV's conversion off: the copy of the
//   JPEG's bytes that `read` hands out, the decode into the display image (mirrored), the
//   sharpness measure on the luma the decoder kept, the focus text, the mailbox;
// - direct_decode_and_pass_peaking: the same with focus peaking on;
// - read_and_pass: what `read` does with an MJPEG buffer in OpenCV 4.6's V4L2 back end (imdecode
//   into its own BGR frame, then the copy `read` hands out) followed by the frame loop's pass
//   (sharpness measure, mirror and conversion into the display image, focus text, mailbox).
// The frame is a 4:2:2 JPEG as webcams send it, of a picture with edges, text and gradients, with
// a restart marker after every row of blocks as many webcams put them; 4K also without markers,
// where the decoder's second thread has to read through the upper part's data (the third
// argument: 1 with markers, 0 without). Time is wall time, CPU that of all threads.
// tools/bench-ratios.py --base bare_decode turns a JSON run into the ratios.
#include "bench/bench_scene.h"
#include "controls/sharpness.h"
#include "imaging/focus_aids.h"
#include "imaging/jpeg_frames.h"
#include "preview/focus_overlay.h"
#include "preview/frame_pass.h"
#include "tests/unit/camera_jpeg.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <turbojpeg.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct FrameKind {
    int width;
    int height;
    bool markers;
};

const std::vector<FrameKind> frames { { 1280, 720, true }, { 1920, 1080, true },
    { 3840, 2160, true }, { 3840, 2160, false } };

using varnolde::bench::scene;

// The scene as a webcam's 4:2:2 JPEG.
std::vector<unsigned char> webcam_jpeg(const benchmark::State& state)
{
    using namespace varnolde::testing_support;
    const cv::Mat jpeg = camera_jpeg(scene(int(state.range(0)), int(state.range(1))),
        Sampling::s422, state.range(2) ? restart_every_row : 0);
    return std::vector<unsigned char>(jpeg.data, jpeg.data + jpeg.total());
}

void bare_decode(benchmark::State& state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const std::vector<unsigned char> jpeg = webcam_jpeg(state);
    std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * 3);
    tjhandle decoder = tjInitDecompress();
    for (auto _ : state) {
        if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), pixels.data(), width, width * 3,
                height, TJPF_BGR, 0)
            != 0)
            state.SkipWithError(tjGetErrorStr2(decoder));
        benchmark::ClobberMemory();
    }
    tjDestroy(decoder);
    state.counters["jpeg_kb"] = double(jpeg.size()) / 1024.0;
}

void read_and_pass(benchmark::State& state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const std::vector<unsigned char> jpeg = webcam_jpeg(state);
    // OpenCV's own frame, which imdecode fills, and the copy `read` hands out.
    cv::Mat back_end_frame(height, width, CV_8UC3);
    cv::Mat frame;
    varnolde::FrameMailbox mailbox;
    varnolde::DisplayImagePool pool;
    varnolde::FocusTextStamp stamp;
    std::string text;
    text.reserve(64);
    const varnolde::FocusReading reading { true, std::nullopt, 0, 255 };
    for (auto _ : state) {
        cv::imdecode(cv::Mat(1, int(jpeg.size()), CV_8U, const_cast<unsigned char*>(jpeg.data())),
            cv::IMREAD_COLOR, &back_end_frame);
        back_end_frame.copyTo(frame);
        varnolde::compose_focus_text(text, reading);
        const varnolde::FrameMeasure measure { 1, varnolde::frame_sharpness(frame) };
        if (varnolde::frame_pass(frame, true, text, false, pool, stamp, mailbox, measure))
            benchmark::DoNotOptimize(mailbox.take());
    }
}

void imdecode_only(benchmark::State& state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const std::vector<unsigned char> jpeg = webcam_jpeg(state);
    cv::Mat back_end_frame(height, width, CV_8UC3);
    for (auto _ : state) {
        cv::imdecode(cv::Mat(1, int(jpeg.size()), CV_8U, const_cast<unsigned char*>(jpeg.data())),
            cv::IMREAD_COLOR, &back_end_frame);
        benchmark::ClobberMemory();
    }
}

// With `peaking` on, as the loop does it from a frame's second pass on: painted by the decoder's
// sweep as it writes the rows of a frame it makes in one part.
void decode_and_pass(benchmark::State& state, bool peaking)
{
    const std::vector<unsigned char> jpeg = webcam_jpeg(state);
    cv::Mat bytes;
    cv::Mat frame;
    varnolde::JpegFrameDecoder decoder;
    varnolde::FrameMailbox mailbox;
    varnolde::DisplayImagePool pool;
    varnolde::FocusTextStamp stamp;
    std::string text;
    text.reserve(64);
    const varnolde::FocusReading reading { true, std::nullopt, 0, 255 };
    varnolde::PeakingLevel level;
    const varnolde::FocusAids aids { peaking, false, {}, &level };
    for (auto _ : state) {
        // `read` with OpenCV's conversion off: the copy of the buffer's bytes it hands out.
        cv::Mat(1, int(jpeg.size()), CV_8UC1, const_cast<unsigned char*>(jpeg.data()))
            .copyTo(bytes);
        varnolde::PeakingSweep sweep = varnolde::PeakingSweep::for_frame(aids, false);
        QImage image = decoder.decode(bytes, true, pool, &sweep);
        if (image.isNull()) {
            state.SkipWithError("the frame did not decode");
            break;
        }
        varnolde::compose_focus_text(text, reading);
        // As the frame loop measures: the decoder's luma of the measured part where it kept it.
        const cv::Mat luma = decoder.centre_luma();
        const varnolde::FrameMeasure measure { 1,
            !luma.empty() ? varnolde::region_sharpness(luma)
                          : varnolde::frame_sharpness(varnolde::display_pixels(image)) };
        if (varnolde::decoded_frame_pass(std::move(image), frame, text, false, stamp, mailbox,
                measure, aids, sweep.active()))
            benchmark::DoNotOptimize(mailbox.take());
    }
}

void direct_decode_and_pass(benchmark::State& state) { decode_and_pass(state, false); }
void direct_decode_and_pass_peaking(benchmark::State& state) { decode_and_pass(state, true); }

void direct_decode_only(benchmark::State& state)
{
    const std::vector<unsigned char> jpeg = webcam_jpeg(state);
    const cv::Mat bytes(1, int(jpeg.size()), CV_8UC1, const_cast<unsigned char*>(jpeg.data()));
    varnolde::JpegFrameDecoder decoder;
    varnolde::DisplayImagePool pool;
    for (auto _ : state) {
        const QImage image = decoder.decode(bytes, true, pool);
        if (image.isNull()) {
            state.SkipWithError("the frame did not decode");
            break;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
}

void sizes_of(benchmark::internal::Benchmark* bench)
{
    for (const FrameKind& frame : frames)
        bench->Args({ frame.width, frame.height, frame.markers });
}

}

BENCHMARK(bare_decode)->Apply(sizes_of)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(imdecode_only)->Apply(sizes_of)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(direct_decode_only)
    ->Apply(sizes_of)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(direct_decode_and_pass)
    ->Apply(sizes_of)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(direct_decode_and_pass_peaking)
    ->Apply(sizes_of)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(read_and_pass)->Apply(sizes_of)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

BENCHMARK_MAIN();
