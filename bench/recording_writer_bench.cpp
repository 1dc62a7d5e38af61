// How fast a recording's writer encodes: the program's RecordingWriter (FFmpeg's MPEG-4 Part 2
// encoder into a fragmented MP4, on the writer's own thread) at 1280x720, 1920x1080 and
// 3840x2160, with what a write costs the frame loop (the hand-over: a copy into the queue);
// cv::VideoWriter with FourCC "mp4v", which recordings used before, encoding on the caller's
// thread; and the ffmpeg command line encoding the very same frames at the OpenCV writer's bit
// rate, in the same run. The ratio of the OpenCV writer's and the command line's rates is printed
// after the table. A frame loop at 30 frames per second has 33 ms a frame for everything.
#include <benchmark/benchmark.h>

#include "camera/platform.h"
#include "recording/recording_writer.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fewer 4K frames: 90 of them would take 2 GB.
int frame_count(cv::Size size) { return size.width > 2000 ? 30 : 90; }
constexpr double record_fps = 30.0;

// Frames with motion, fine detail and the green focus text, so the encoder works as it does on
// a camera's picture rather than on a still.
const std::vector<cv::Mat>& frames(cv::Size size)
{
    static std::map<int, std::vector<cv::Mat>> cache;
    auto& list = cache[size.width];
    if (!list.empty())
        return list;
    cv::RNG rng(42);
    cv::Mat noise(size, CV_8UC3);
    for (int i = 0; i < frame_count(size); ++i) {
        cv::Mat frame(size, CV_8UC3);
        for (int y = 0; y < size.height; ++y) {
            auto* row = frame.ptr<cv::Vec3b>(y);
            for (int x = 0; x < size.width; ++x)
                row[x] = cv::Vec3b(static_cast<uchar>((x + 4 * i) / 5),
                    static_cast<uchar>((y + 2 * i) / 4), static_cast<uchar>((x + y) / 9));
        }
        const int cx = size.width / 2 + static_cast<int>(size.width / 4 * std::sin(i / 10.0));
        cv::circle(frame, { cx, size.height / 2 }, size.height / 6, { 30, 200, 240 }, -1);
        rng.fill(noise, cv::RNG::NORMAL, 0, 6);
        cv::add(frame, noise, frame);
        cv::putText(frame, "Focus: 205 (0-255)", { 10, 30 }, cv::FONT_HERSHEY_SIMPLEX, 0.8,
            { 0, 255, 0 }, 2);
        list.push_back(frame);
    }
    return list;
}

std::string temp_file(const char* stem)
{
    return (std::filesystem::temp_directory_path()
        / (std::string(stem) + "-" + std::to_string(::getpid()) + ".mp4"))
        .string();
}

// The bit rate of the writer's own file at this size, so that the command line spends the same
// bits on the same frames; measured by opencv_writer, which runs first.
std::map<int, long> writer_bit_rates;

void opencv_writer(benchmark::State& state)
{
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto& input = frames(size);
    const std::string path = temp_file("varnolde-bench-writer");
    for (auto _ : state) {
        cv::VideoWriter writer(
            path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), record_fps, size, true);
        if (!writer.isOpened()) {
            state.SkipWithError("the writer did not open");
            break;
        }
        for (const auto& frame : input)
            writer.write(frame);
        writer.release();
    }
    state.SetItemsProcessed(state.iterations() * frame_count(size));
    const auto bytes = std::filesystem::file_size(path);
    state.counters["file_kB"] = static_cast<double>(bytes) / 1024.0;
    writer_bit_rates[size.width] = static_cast<long>(bytes * 8 * record_fps / frame_count(size));
    std::filesystem::remove(path);
}

void ffmpeg_command_line(benchmark::State& state)
{
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto& input = frames(size);
    const std::string path = temp_file("varnolde-bench-ffmpeg");
    const auto bit_rate = writer_bit_rates.find(size.width);
    if (bit_rate == writer_bit_rates.end()) {
        state.SkipWithError("run opencv_writer at this size first");
        return;
    }
    const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s "
        + std::to_string(size.width) + "x" + std::to_string(size.height) + " -r 30 -i - "
        + "-c:v mpeg4 -tag:v mp4v -pix_fmt yuv420p -b:v " + std::to_string(bit_rate->second) + " "
        + path;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "w");
        if (!pipe) {
            state.SkipWithError("ffmpeg could not be started");
            break;
        }
        for (const auto& frame : input)
            std::fwrite(frame.data, 1, frame.total() * frame.elemSize(), pipe);
        if (::pclose(pipe) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * frame_count(size));
    if (std::filesystem::exists(path)) {
        state.counters["file_kB"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
        std::filesystem::remove(path);
    }
}

// Encoding on the writer's thread, every frame queued (a queue as long as the run), so the rate is
// the encoder's; handover_ms is the time a write takes on the calling thread.
void recording_writer(benchmark::State& state)
{
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto& input = frames(size);
    const std::string path = temp_file("varnolde-bench-recording");
    double handover_s = 0.0;
    for (auto _ : state) {
        std::filesystem::remove(path);
        auto writer = varnolde::RecordingWriter::open(varnolde::create_new_file(path), size,
            static_cast<int>(record_fps), { input.size(), {}, {} });
        if (!writer) {
            state.SkipWithError("the writer did not open");
            break;
        }
        for (const auto& frame : input) {
            const auto began = std::chrono::steady_clock::now();
            writer->write(frame);
            handover_s
                += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        }
        writer->release();
    }
    const auto frames_done = state.iterations() * frame_count(size);
    state.SetItemsProcessed(frames_done);
    state.counters["handover_ms"] = handover_s * 1000.0 / static_cast<double>(frames_done);
    state.counters["file_kB"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
    std::filesystem::remove(path);
}

// Wall-clock time: the writer's and the command line's encoding happen on other threads.
BENCHMARK(recording_writer)
    ->Args({ 1280, 720 })
    ->Args({ 1920, 1080 })
    ->Args({ 3840, 2160 })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_writer)
    ->Args({ 1280, 720 })
    ->Args({ 1920, 1080 })
    ->Args({ 3840, 2160 })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ffmpeg_command_line)
    ->Args({ 1280, 720 })
    ->Args({ 1920, 1080 })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps each run's frames per second so the ratio can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto found = run.counters.find("items_per_second");
            if (found != run.counters.end() && !run.error_occurred)
                rates[run.run_name.function_name + "/" + run.run_name.args] = found->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : { "1280/720", "1920/1080" }) {
        const auto writer = reporter.rates.find(std::string("opencv_writer/") + size);
        const auto cli = reporter.rates.find(std::string("ffmpeg_command_line/") + size);
        if (writer == reporter.rates.end() || cli == reporter.rates.end())
            continue;
        std::printf("%s: writer %.1f frames/s, ffmpeg command line %.1f frames/s, "
                    "writer/command line %.2f\n",
            size, writer->second, cli->second, writer->second / cli->second);
    }
    benchmark::Shutdown();
    return 0;
}
