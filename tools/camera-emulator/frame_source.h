#pragma once

// The camera's own work for one open: the scene rendered in the streaming format (YUYV, NV12, a
// JPEG encoded by libjpeg-turbo as 4:2:2, or stand-in H.264 bytes). The scene repeats down the
// picture, so a tall JPEG frame is encoded as a strip of rows with a restart marker after each
// row of blocks, which the frame repeats: the same JPEG as a whole encode with those markers, at
// a fraction of the work (a 4K frame in a tenth). A real camera does this in
// its own hardware while the reader works; so, after each frame it hands out, the emulator
// prepares the next one on a thread of its own, and a reader's DQBUF only copies it.

#include "config.h"
#include "scene.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace camera_emulator {

class FrameSource {
public:
    FrameSource() = default;
    ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // Puts the frame of `view` in `fourcc` into `buffer` (`capacity` bytes) and returns the bytes
    // used: the frame prepared ahead if there is one (waiting until it is done), else one made
    // now. Then starts preparing `next` on the camera's thread.
    size_t deliver(std::uint32_t fourcc, const SceneView& view, const SceneView& next,
        std::uint8_t* buffer, size_t capacity);
    // Drops the frame prepared ahead (the stream stopped or its format changed).
    void reset();
    // The CPU time all frames took to make and to put into the buffers, on whichever thread.
    std::uint64_t cpu_ns() const { return cpu_ns_.load(std::memory_order_relaxed); }

private:
    struct Job {
        std::uint32_t fourcc = 0;
        SceneView view;
    };
    // Makes the frame into `out` (resized to what it needs): the bytes used.
    size_t make(const Job& job, std::vector<std::uint8_t>& out);
    size_t encode_jpeg(const SceneView& view, std::vector<std::uint8_t>& out);
    void run();
    void wait_idle(std::unique_lock<std::mutex>& guard);

    Scene scene_;
    std::vector<std::uint8_t> planes_; // 4:2:2 planes for the JPEG encoder
    std::vector<std::uint8_t> strip_; // the JPEG of a strip of rows the frame repeats
    std::atomic<std::uint64_t> cpu_ns_ { 0 };

    std::mutex lock_;
    std::condition_variable changed_;
    std::thread worker_;
    bool stopping_ = false;
    std::optional<Job> job_; // being prepared
    std::optional<Job> prepared_job_; // done: its bytes are in prepared_
    std::vector<std::uint8_t> prepared_;
    size_t prepared_size_ = 0;
};

// Damages a JPEG of `size` bytes in place as a flaky USB link delivers it (`kind` is not
// `mixed`); `seed` picks where a frame is cut. The bytes that arrive.
size_t damage_jpeg(std::uint8_t* jpeg, size_t size, JpegDamage kind, std::uint64_t seed);

}
