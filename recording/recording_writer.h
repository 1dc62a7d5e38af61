#pragma once

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace varnolde {

// Why a recording ended before it was told to: the errno of the write that failed, or none with
// `encoder` when the encoder or the container refused a frame.
struct WriteFailure {
    int error = 0;
    bool encoder = false;
};

// For tests: the writer's queue length (0: RecordingWriter::queue_capacity), a call the
// encoder thread makes before it encodes each frame, and the call that puts the file's data on
// the disk (none: sync_file_data), given the descriptor; it returns 0 or minus the errno.
struct RecordingWriterSeams {
    std::size_t capacity = 0;
    std::function<void()> before_encode;
    std::function<int(int fd)> sync_file;
};

// Writes one recording: MPEG-4 Part 2 video (FourCC "mp4v") into a fragmented MP4 file. Each frame
// keeps the time it was given, so the file plays in real time whatever rate the frames came at (a
// camera that slows down in a dim room); a frame given no time follows the one before it at the
// nominal rate. The index (moov) comes first and a fragment (moof + mdat) follows about
// every second, each starting with a key frame, so a file cut short by a kill, a crash or a power
// cut plays up to its last fragment. A completed file ends with a fragment index (mfra) for
// seeking.
//
// Each complete fragment is put on the disk by a thread of its own (fdatasync), so that a power
// cut loses no more than the fragment in progress and the one being synced: about 2 seconds. A
// fragment that completes while a sync runs is taken by the next one; neither the caller nor the
// encoder waits for the disk. A sync that fails ends the recording as a failed write does.
//
// Encoding runs on a thread of its own: `write` copies the frame into a bounded queue and returns.
// A frame that finds the queue full is dropped and counted, never waited for, so a slow encoder
// or disk does not hold up the caller. After a failed write the writer cuts the file back to its
// last complete fragment, closes it, and drops every further frame; `failure` says why.
//
// The writer writes only into the descriptor it was given, which it owns from then on.
class RecordingWriter {
public:
    // Nothing when the encoder or the container cannot be set up, or the file's start cannot be
    // written; the descriptor is closed either way.
    static std::unique_ptr<RecordingWriter> open(
        int fd, cv::Size size, int fps, RecordingWriterSeams seams = {});
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    bool isOpened() const { return !released_; }

    // Queues a copy of `frame` (BGR, 8 bits, the writer's size), shown at `seconds` on any clock
    // that the recording's other frames share (the first frame given a time is the file's zero).
    // False when it was dropped: the queue was full, the frame has another size or type (counted
    // as dropped too, and never read), or the writer has failed or been released.
    bool write(const cv::Mat& frame, std::optional<double> seconds = std::nullopt);

    // Encodes what is queued, completes the file, puts it on the disk and closes it. Waits for
    // the encoder thread and the last sync.
    void release();

    std::optional<WriteFailure> failure() const;
    std::uint64_t dropped() const { return dropped_.load(); }
    // Frames that reached the file in complete fragments (all of them once released cleanly).
    std::uint64_t frames_in_file() const { return frames_in_file_.load(); }

    // Frames the queue holds at most at `size`: about 256 MB of them, between 2 and 30.
    static std::size_t queue_capacity(cv::Size size);

    struct Encoder; // the FFmpeg side, in the .cpp

private:
    RecordingWriter() = default;
    void run();

    std::unique_ptr<Encoder> encoder_;
    cv::Size size_;
    std::function<void()> before_encode_;
    std::size_t capacity_ = 0;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    struct Queued {
        cv::Mat frame;
        std::optional<double> seconds;
    };
    std::deque<Queued> queue_; // guarded by lock_
    // Buffers the encoder is done with, filled again by `write`: a fresh frame-sized allocation
    // costs the caller its page faults on every frame. Guarded by lock_.
    std::vector<cv::Mat> spare_;
    bool closing_ = false; // guarded by lock_
    std::optional<WriteFailure> failure_; // guarded by lock_
    bool released_ = false; // touched by the owner's thread only
    std::atomic<std::uint64_t> dropped_ { 0 };
    std::atomic<std::uint64_t> frames_in_file_ { 0 };
    std::thread thread_;
};

}
