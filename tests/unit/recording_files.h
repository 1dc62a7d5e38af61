#pragma once

// Recordings as files: a temporary working directory for a test, and what a file holds when it
// is read back.

#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace varnolde::testing_support {

// Makes a fresh temporary directory the working directory for the test's lifetime.
class RecordingDirectory {
public:
    RecordingDirectory();
    ~RecordingDirectory();
    RecordingDirectory(const RecordingDirectory&) = delete;
    RecordingDirectory& operator=(const RecordingDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The names of the files in it, sorted.
    std::vector<std::string> files() const;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

struct VideoFile {
    bool opened = false;
    int frames = 0; // frames decoded, all the way to the end
    double fps = 0.0;
    cv::Size size;
    std::string fourcc;
    cv::Mat first_frame;
    std::vector<double> times_ms; // each frame's presentation time, from the file's start
};

VideoFile read_video(const std::string& path);

}
