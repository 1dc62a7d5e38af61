/*
 * Gives a test its own working directory and reads a finished video back for checking.
 * RecordingDirectory enters a new temporary directory when built and restores the previous one
 * when destroyed, while read_video decodes a file into a VideoFile.
 */
#include "recording_files.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdlib>

namespace varnolde::testing_support {

RecordingDirectory::RecordingDirectory()
    : previous_(std::filesystem::current_path())
{
    // mkdtemp overwrites the six X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "varnolde-rec-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::current_path(path_);
}

RecordingDirectory::~RecordingDirectory()
{
    // Leave the directory before deleting it; the error_code overload then reports a failed
    // removal without throwing from the destructor.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> RecordingDirectory::files() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

VideoFile read_video(const std::string& path)
{
    VideoFile file;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    file.opened = capture.isOpened();
    if (!file.opened)
        return file;
    file.fps = capture.get(cv::CAP_PROP_FPS);
    file.size = cv::Size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
        static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    // The code packs its first character in the lowest byte, so shifts of 0, 8, 16 and 24 restore
    // reading order.
    const auto code = static_cast<unsigned>(capture.get(cv::CAP_PROP_FOURCC));
    for (int shift = 0; shift < 32; shift += 8)
        file.fourcc.push_back(static_cast<char>((code >> shift) & 0xff));
    cv::Mat frame;
    while (capture.read(frame)) {
        if (file.frames == 0)
            file.first_frame = frame.clone();
        ++file.frames;
        file.times_ms.push_back(capture.get(cv::CAP_PROP_POS_MSEC));
    }
    return file;
}

}
