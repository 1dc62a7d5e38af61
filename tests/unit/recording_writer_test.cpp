// The recording writer on its own: the file it leaves when it is released, when the process would
// end in the middle (a copy of the file taken while it writes), when the file system refuses a
// write, and when frames come faster than it encodes. Files are read back by OpenCV's FFmpeg
// back end.
#include "camera/platform.h"
#include "recording/recording_writer.h"
#include "recording_files.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sys/resource.h>
#include <thread>

namespace varnolde {
namespace {

    using testing_support::read_video;
    using testing_support::RecordingDirectory;

    cv::Mat numbered_frame(cv::Size size, int n)
    {
        cv::Mat frame(size, CV_8UC3, cv::Scalar(40, 90, 160));
        cv::putText(frame, std::to_string(n), { 10, size.height / 2 }, cv::FONT_HERSHEY_SIMPLEX,
            1.0, { 0, 255, 0 }, 2);
        return frame;
    }

    std::unique_ptr<RecordingWriter> open_writer(const std::string& name, cv::Size size, int fps)
    {
        const int fd = create_new_file(name);
        EXPECT_GE(fd, 0);
        return RecordingWriter::open(fd, size, fps);
    }

    // The top-level boxes of an MP4 file, in order.
    std::vector<std::string> boxes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> kinds;
        unsigned char head[8];
        while (in.read(reinterpret_cast<char*>(head), 8)) {
            const std::uint64_t size
                = (std::uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
            kinds.emplace_back(reinterpret_cast<char*>(head + 4), 4);
            if (size < 8)
                break;
            in.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
        }
        return kinds;
    }

    bool wait_for(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Hands `count` frames over, each tried again until the writer takes it (a slow machine's
    // encoder may leave the queue full for a while). The refused tries, each one counted as a
    // drop; nothing when a frame is refused for good.
    std::optional<std::uint64_t> hand_over(RecordingWriter& writer, cv::Size size, int count)
    {
        std::uint64_t refused = 0;
        for (int n = 0; n < count; ++n) {
            const cv::Mat frame = numbered_frame(size, n);
            if (!wait_for([&] { return writer.write(frame) || (++refused, false); }))
                return std::nullopt;
        }
        return refused;
    }

    TEST(RecordingWriter, AReleasedFileHoldsEveryFrameInFragmentsWithTheIndexFirstAndLast)
    {
        RecordingDirectory dir;
        const cv::Size size(320, 240);
        auto writer = open_writer("a.mp4", size, 30);
        ASSERT_TRUE(writer && writer->isOpened());
        const auto refused = hand_over(*writer, size, 75);
        ASSERT_TRUE(refused);
        writer->release();
        EXPECT_FALSE(writer->isOpened());
        EXPECT_EQ(writer->failure(), std::nullopt);
        EXPECT_EQ(writer->dropped(), *refused);
        EXPECT_EQ(writer->frames_in_file(), 75u);

        const auto file = read_video("a.mp4");
        ASSERT_TRUE(file.opened);
        EXPECT_EQ(file.frames, 75);
        EXPECT_EQ(file.fourcc, "mp4v");
        EXPECT_DOUBLE_EQ(file.fps, 30.0);
        EXPECT_EQ(file.size, size);
        // The first frame alone, then a fragment a second (key frames at 0, 30 and 60), and the
        // fragment index at the end for seeking.
        EXPECT_EQ(boxes("a.mp4"),
            (std::vector<std::string> { "ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof",
                "mdat", "moof", "mdat", "mfra" }));
    }

    // What a kill leaves: the file as it stands while the writer is still at work.
    TEST(RecordingWriter, AFileCutOffWhileWritingPlaysItsCompleteFragments)
    {
        RecordingDirectory dir;
        const cv::Size size(320, 240);
        auto writer = open_writer("a.mp4", size, 30);
        ASSERT_TRUE(writer);
        for (int n = 0; n < 70; ++n)
            ASSERT_TRUE(wait_for([&] { return writer->write(numbered_frame(size, n)); }));
        ASSERT_TRUE(wait_for([&] { return writer->frames_in_file() >= 60; }));
        std::filesystem::copy_file("a.mp4", "cut.mp4");
        const auto in_file = writer->frames_in_file();
        writer->release();

        const auto file = read_video("cut.mp4");
        ASSERT_TRUE(file.opened);
        EXPECT_EQ(file.frames, static_cast<int>(in_file));
        EXPECT_EQ(boxes("cut.mp4").back(), "mdat");
        // Frames still in the encoder at the cut are lost: at most the second since the last
        // key frame.
        EXPECT_GE(file.frames, 60);
    }

    TEST(RecordingWriter, AFileSizeLimitEndsTheRecordingWithAPlayableFile)
    {
        RecordingDirectory dir;
        const cv::Size size(640, 480);
        auto writer = open_writer("a.mp4", size, 30);
        ASSERT_TRUE(writer);
        // A process limit on file sizes: the writes beyond it fail with EFBIG, as they do on a
        // file system that cannot hold a larger file.
        const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous {};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = 150 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        cv::RNG rng(7);
        int handed = 0;
        for (int n = 0; n < 600 && !writer->failure(); ++n) {
            cv::Mat frame = numbered_frame(size, n);
            cv::Mat noise(size, CV_8UC3);
            rng.fill(noise, cv::RNG::UNIFORM, 0, 60); // costly to encode: the limit comes soon
            frame += noise;
            handed += wait_for([&] { return writer->write(frame) || writer->failure(); });
        }
        ASSERT_TRUE(wait_for([&] { return writer->failure().has_value(); }));
        EXPECT_FALSE(writer->write(numbered_frame(size, 0))) << "a failed writer takes nothing";
        writer->release();
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);

        EXPECT_EQ(writer->failure()->error, EFBIG);
        EXPECT_FALSE(writer->failure()->encoder);
        EXPECT_LE(std::filesystem::file_size("a.mp4"), 150u * 1024);
        const auto file = read_video("a.mp4");
        ASSERT_TRUE(file.opened);
        EXPECT_GE(file.frames, 1);
        EXPECT_EQ(file.frames, static_cast<int>(writer->frames_in_file()));
        EXPECT_LT(file.frames, handed);
        EXPECT_EQ(boxes("a.mp4").back(), "mdat") << "cut back to its last complete fragment";
    }

    TEST(RecordingWriter, FramesBeyondTheQueueAreDroppedAndCounted)
    {
        RecordingDirectory dir;
        EXPECT_EQ(RecordingWriter::queue_capacity({ 3840, 2160 }), 10u);
        EXPECT_EQ(RecordingWriter::queue_capacity({ 1920, 1080 }), 30u);
        const cv::Size size(320, 240);
        // An encoder held up until the frames have been handed over, as a slow one would be.
        std::mutex hold;
        std::unique_lock held(hold);
        const int fd = create_new_file("a.mp4");
        auto writer = RecordingWriter::open(
            fd, size, 30, { 4, [&hold] { std::scoped_lock wait(hold); }, {} });
        ASSERT_TRUE(writer);
        int accepted = 0;
        for (int n = 0; n < 12; ++n)
            accepted += writer->write(numbered_frame(size, n));
        held.unlock();
        writer->release();
        // Four wait in the queue, and perhaps one more that the encoder had already taken.
        EXPECT_GE(accepted, 4);
        EXPECT_LE(accepted, 5);
        EXPECT_EQ(accepted + writer->dropped(), 12u);
        EXPECT_EQ(writer->frames_in_file(), static_cast<std::uint64_t>(accepted));
        EXPECT_EQ(read_video("a.mp4").frames, accepted);
    }

    // The disk as the writer's sync sees it: every call, with the file's length at the time; the
    // first call can be held up as a busy disk's would be.
    struct ScriptedDisk {
        std::mutex lock;
        std::vector<std::int64_t> synced; // the file's length at each sync
        std::mutex first_call;
        std::function<int(int)> results = [](int) { return 0; };

        std::function<int(int)> sync()
        {
            return [this](int fd) {
                std::size_t call = 0;
                {
                    std::scoped_lock guard(lock);
                    call = synced.size();
                    synced.push_back(file_size(fd));
                }
                if (call == 0)
                    std::scoped_lock wait(first_call);
                return results(int(call));
            };
        }
        std::vector<std::int64_t> calls()
        {
            std::scoped_lock guard(lock);
            return synced;
        }
        // A writer of "a.mp4" that syncs on this disk.
        std::unique_ptr<RecordingWriter> open_writer(cv::Size size)
        {
            return RecordingWriter::open(create_new_file("a.mp4"), size, 30, { 0, {}, sync() });
        }
    };

    TEST(RecordingWriter, EachCompleteFragmentIsPutOnTheDiskWhileTheRecordingGoesOn)
    {
        RecordingDirectory dir;
        const cv::Size size(320, 240);
        ScriptedDisk disk;
        auto writer = disk.open_writer(size);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(hand_over(*writer, size, 70).has_value());
        ASSERT_TRUE(wait_for([&] { return writer->frames_in_file() >= 60; }));
        const auto written = static_cast<std::int64_t>(std::filesystem::file_size("a.mp4"));
        EXPECT_TRUE(wait_for([&] {
            const auto calls = disk.calls();
            return !calls.empty() && calls.back() >= written;
        })) << "the fragments written so far are synced before the recording ends";
        writer->release();
        ASSERT_FALSE(disk.calls().empty());
        EXPECT_EQ(
            disk.calls().back(), static_cast<std::int64_t>(std::filesystem::file_size("a.mp4")))
            << "the completed file is synced whole";
        EXPECT_EQ(read_video("a.mp4").frames, 70);
    }

    TEST(RecordingWriter, ASlowDiskHoldsUpNeitherTheCallerNorTheEncoder)
    {
        RecordingDirectory dir;
        const cv::Size size(320, 240);
        ScriptedDisk disk;
        std::unique_lock held(disk.first_call);
        auto writer = disk.open_writer(size);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(hand_over(*writer, size, 100).has_value());
        // Three more fragments complete while the first sync waits for the disk.
        ASSERT_TRUE(wait_for([&] { return writer->frames_in_file() >= 90; }));
        EXPECT_EQ(disk.calls().size(), 1u);
        held.unlock();
        // The fragments that completed meanwhile are taken by one sync.
        ASSERT_TRUE(wait_for([&] { return disk.calls().size() >= 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(disk.calls().size(), 2u) << "one sync for all the fragments that waited";
        // The release syncs the completed file.
        writer->release();
        EXPECT_EQ(
            disk.calls().back(), static_cast<std::int64_t>(std::filesystem::file_size("a.mp4")));
        EXPECT_EQ(writer->failure(), std::nullopt);
        EXPECT_EQ(read_video("a.mp4").frames, 100) << "every frame handed over reached the file";
    }

    TEST(RecordingWriter, AFailedSyncEndsTheRecordingAndOneTheFileSystemCannotDoIsPassedOver)
    {
        struct Case {
            int error;
            bool ends;
        };
        for (const auto [error, ends] : { Case { EIO, true }, Case { ENOSPC, true },
                 Case { EINVAL, false }, Case { ENOSYS, false } }) {
            SCOPED_TRACE(error);
            RecordingDirectory dir;
            const cv::Size size(320, 240);
            ScriptedDisk disk;
            // The file's start syncs; the first fragment's sync fails.
            disk.results = [error = error](int call) { return call == 0 ? 0 : -error; };
            auto writer = disk.open_writer(size);
            ASSERT_TRUE(writer);
            for (int n = 0; n < 75 && !writer->failure(); ++n)
                wait_for(
                    [&] { return writer->write(numbered_frame(size, n)) || writer->failure(); });
            writer->release();
            const auto file = read_video("a.mp4");
            ASSERT_TRUE(file.opened);
            if (ends) {
                ASSERT_TRUE(writer->failure().has_value());
                EXPECT_EQ(writer->failure()->error, error);
                EXPECT_GE(file.frames, 1);
                EXPECT_EQ(file.frames, static_cast<int>(writer->frames_in_file()));
            } else {
                EXPECT_EQ(writer->failure(), std::nullopt);
                EXPECT_EQ(file.frames, 75);
            }
        }
    }

    // A frame the writer cannot take as it is (the encoder reads a whole BGR picture of the
    // writer's size) is counted as dropped and never read; the frames around it reach the file.
    struct MisfitCase {
        const char* name;
        cv::Mat frame;
    };

    void PrintTo(const MisfitCase& c, std::ostream* os) { *os << c.name; }

    class MisfitFrameTest : public testing::TestWithParam<MisfitCase> { };

    TEST_P(MisfitFrameTest, IsCountedAsDroppedAndTheFileHoldsTheOthers)
    {
        RecordingDirectory dir;
        const cv::Size size(64, 48);
        auto writer = open_writer("a.mp4", size, 30);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(wait_for([&] { return writer->write(numbered_frame(size, 1)); }));
        EXPECT_FALSE(writer->write(GetParam().frame));
        EXPECT_EQ(writer->dropped(), 1u);
        ASSERT_TRUE(wait_for([&] { return writer->write(numbered_frame(size, 2)); }));
        writer->release();
        EXPECT_EQ(writer->failure(), std::nullopt);
        EXPECT_EQ(writer->frames_in_file(), 2u);
        const auto file = read_video("a.mp4");
        EXPECT_EQ(file.frames, 2);
        EXPECT_EQ(file.size, size);
    }

    INSTANTIATE_TEST_SUITE_P(Frames, MisfitFrameTest,
        testing::Values(MisfitCase { "smaller_would_be_read_past_its_end",
                            cv::Mat(24, 32, CV_8UC3, cv::Scalar(0, 0, 255)) },
            MisfitCase { "one_row_short", cv::Mat(47, 64, CV_8UC3, cv::Scalar(0, 0, 255)) },
            MisfitCase { "larger", cv::Mat(96, 128, CV_8UC3, cv::Scalar(0, 0, 255)) },
            MisfitCase { "four_channels", cv::Mat(48, 64, CV_8UC4, cv::Scalar(0, 0, 255, 0)) },
            MisfitCase { "grey", cv::Mat(48, 64, CV_8UC1, cv::Scalar(90)) },
            MisfitCase { "sixteen_bits", cv::Mat(48, 64, CV_16UC3, cv::Scalar(0, 0, 255)) },
            MisfitCase { "yuyv_as_the_camera_sends_it", cv::Mat(48, 64, CV_8UC2, cv::Scalar(90)) },
            MisfitCase { "empty", cv::Mat() }),
        [](const auto& info) { return std::string(info.param.name); });

    // Each frame keeps the time it was given, counted from the first one and kept to the nearest
    // frame interval, so the file plays in real time at whatever rate the frames came; a frame
    // given no time follows the one before it, and no two frames share a time.
    struct TimesCase {
        const char* name;
        std::vector<std::optional<double>> given; // seconds, on any clock
        std::vector<double> shown_ms; // read back from the file
    };

    void PrintTo(const TimesCase& c, std::ostream* os) { *os << c.name; }

    class FrameTimesTest : public testing::TestWithParam<TimesCase> { };

    TEST_P(FrameTimesTest, EachFrameIsShownAtItsOwnTime)
    {
        RecordingDirectory dir;
        const cv::Size size(64, 48);
        auto writer = open_writer("a.mp4", size, 30);
        ASSERT_TRUE(writer);
        const auto& given = GetParam().given;
        for (std::size_t n = 0; n < given.size(); ++n)
            ASSERT_TRUE(
                wait_for([&] { return writer->write(numbered_frame(size, int(n)), given[n]); }));
        writer->release();
        ASSERT_EQ(writer->failure(), std::nullopt);
        const auto file = read_video("a.mp4");
        ASSERT_EQ(file.frames, int(given.size()));
        const auto& expected = GetParam().shown_ms;
        ASSERT_EQ(file.times_ms.size(), expected.size());
        for (std::size_t n = 0; n < expected.size(); ++n)
            EXPECT_NEAR(file.times_ms[n], expected[n], 0.5) << "frame " << n;
    }

    constexpr double t0 = 81234.5678; // a monotonic clock's seconds since boot

    INSTANTIATE_TEST_SUITE_P(Arrivals, FrameTimesTest,
        testing::Values(
            TimesCase { "camera_at_the_nominal_30_fps",
                { t0, t0 + 1 / 30.0, t0 + 2 / 30.0, t0 + 3 / 30.0 }, { 0, 33.33, 66.67, 100 } },
            TimesCase { "camera_slowed_to_15_fps_in_a_dim_room",
                { t0, t0 + 1 / 15.0, t0 + 2 / 15.0, t0 + 3 / 15.0, t0 + 4 / 15.0 },
                { 0, 66.67, 133.33, 200, 266.67 } },
            TimesCase { "slow_then_fast_again",
                { t0, t0 + 0.2, t0 + 0.4, t0 + 0.4 + 1 / 30.0, t0 + 0.4 + 2 / 30.0 },
                { 0, 200, 400, 433.33, 466.67 } },
            TimesCase { "uneven_arrivals_to_the_nearest_interval",
                { t0, t0 + 0.029, t0 + 0.071, t0 + 0.1, t0 + 0.138, t0 + 0.212 },
                { 0, 33.33, 66.67, 100, 133.33, 200 } },
            TimesCase { "a_pause_of_two_seconds", { t0, t0 + 1 / 30.0, t0 + 2.0 + 1 / 30.0 },
                { 0, 33.33, 2033.33 } },
            TimesCase { "no_times_given_the_nominal_rate",
                { std::nullopt, std::nullopt, std::nullopt }, { 0, 33.33, 66.67 } },
            TimesCase { "a_frame_without_a_time_follows_the_last",
                { t0, t0 + 0.1, std::nullopt, t0 + 0.3 }, { 0, 100, 133.33, 300 } },
            TimesCase { "two_frames_in_one_interval_keep_their_order", { t0, t0 + 0.01, t0 + 0.1 },
                { 0, 33.33, 100 } }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(RecordingWriter, AWriterThatCannotStartClosesItsDescriptor)
    {
        RecordingDirectory dir;
        const int fd = create_new_file("a.mp4");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(RecordingWriter::open(fd, cv::Size(0, 240), 30), nullptr);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
    }
}
}
