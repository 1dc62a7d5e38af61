// The UI thread's cost to show a frame: a PreviewLabel shows N display images, each painted
// before the next (as the posted `_update_image` and the paint that follows do), and the program
// reports the CPU time per shown frame of its UI thread and of the X server, next to a memcpy of
// the BGR frame. Run it under Xvfb with the xcb platform:
//   Xvfb :77 -screen 0 4000x2300x24 & XVFB=$!
//   DISPLAY=:77 QT_QPA_PLATFORM=xcb build/bench/show_frame_bench 300 $XVFB
// Arguments: the number of frames per size (default 200) and the X server's process id (its CPU
// time is left out without it).
#include "preview/frame_pass.h"
#include "preview/preview_label.h"

#include <QApplication>

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double thread_cpu_ms()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// User and system time of a process in milliseconds, from /proc/<pid>/stat; -1 without one.
double process_cpu_ms(long pid)
{
    if (pid <= 0)
        return -1;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    std::string field;
    for (char c : line.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else
            field += c;
    }
    if (fields.size() < 13)
        return -1;
    const double ticks = double(std::stol(fields[11]) + std::stol(fields[12]));
    return ticks * 1e3 / double(sysconf(_SC_CLK_TCK));
}

double memcpy_ms(const cv::Mat& frame)
{
    std::vector<unsigned char> copy(frame.total() * 3);
    const int rounds = 50;
    const double start = thread_cpu_ms();
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(copy.data(), frame.data, copy.size());
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    return (thread_cpu_ms() - start) / rounds;
}

void measure(int width, int height, QImage::Format format, int frames, long server)
{
    cv::Mat frame(height, width, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    // RGB32 images come from a display image pool, as the frame loop's do; RGB888 ones are plain.
    varnolde::DisplayImagePool pool;
    std::vector<QImage> images;
    for (int i = 0; i < 2; ++i) {
        QImage image = format == QImage::Format_RGB32 ? pool.acquire(QSize(width, height))
                                                      : QImage(width, height, format);
        image.fill(QColor(i * 100, 50, 200 - i * 100)); // two pictures that differ
        images.push_back(image);
    }
    varnolde::PreviewLabel label;
    label.show_image(images[0]);
    label.show();
    for (int i = 0; i < 20; ++i) // the window mapped and painted once
        QApplication::processEvents();
    const double ui_start = thread_cpu_ms();
    const double server_start = process_cpu_ms(server);
    for (int i = 0; i < frames; ++i) {
        label.show_image(images[std::size_t(i % 2)]);
        if (!label.painted_by_server())
            label.repaint(); // the paint the posted update would bring
        QApplication::processEvents();
    }
    const double ui = (thread_cpu_ms() - ui_start) / frames;
    usleep(200000); // the server finishes what it was sent
    const double server_ms = server > 0 ? (process_cpu_ms(server) - server_start) / frames : -1;
    const double copy = memcpy_ms(frame);
    std::printf("| %dx%d | %s | %s | %.3f | %.3f | %.2f | %s | %s |\n", width, height,
        format == QImage::Format_RGB32 ? "RGB32" : "RGB888",
        label.painted_by_server() ? "X server" : "Qt", copy, ui, ui / copy,
        server > 0 ? std::to_string(server_ms).substr(0, 5).c_str() : "-",
        server > 0 ? std::to_string(server_ms / copy).substr(0, 4).c_str() : "-");
}

}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 200;
    const long server = argc > 2 ? std::atol(argv[2]) : 0;
    std::printf(
        "platform %s, %d frames per row\n", qPrintable(QApplication::platformName()), frames);
    std::printf(
        "| frame | image | painted by | memcpy (ms) | UI thread CPU per frame (ms) | x memcpy | "
        "X server CPU per frame (ms) | x memcpy |\n|---|---|---|---|---|---|---|---|\n");
    for (const auto& [width, height] : { std::pair { 1920, 1080 }, std::pair { 3840, 2160 } })
        for (const auto format : { QImage::Format_RGB32, QImage::Format_RGB888 })
            measure(width, height, format, frames, server);
    return 0;
}
