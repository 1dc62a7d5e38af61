// The device watcher on a directory of its own: a thread that waits on inotify for video nodes
// and is stopped and joined by its destructor.
#include "camera/camera_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace varnolde {
namespace {

    namespace fs = std::filesystem;

    // Gives each test a fresh directory, a running watcher on it and a counter that the watcher's
    // callback raises. The counter is shared between threads, so it is read and written under
    // `lock`.
    class WatchedDirectory : public testing::Test {
    protected:
        void SetUp() override
        {
            // The process id and test name keep runs side by side out of each other's directories.
            dir = fs::temp_directory_path()
                / ("varnolde-devices-" + std::to_string(::getpid()) + "-"
                    + testing::UnitTest::GetInstance()->current_test_info()->name());
            fs::remove_all(dir);
            fs::create_directories(dir);
            // The directory has to exist before the watch starts, as a missing one gives no
            // watcher.
            watcher = DeviceWatcher::start(dir.string(), [this] {
                std::scoped_lock guard(lock);
                ++changes;
                changed.notify_all();
            });
            ASSERT_NE(watcher, nullptr);
        }
        void TearDown() override
        {
            // Stops the thread before the directory goes and before the members do: `lock` and
            // `changed` are declared after `watcher`, so they would be destroyed first while a
            // callback could still use them.
            watcher.reset();
            fs::remove_all(dir);
        }

        // Waits up to 2 s for the count of changes to reach `count`.
        bool wait_for(int count)
        {
            std::unique_lock guard(lock);
            // The predicate is checked before sleeping, so a change that came early isn't missed.
            // It uses >= because one action may be reported more than once.
            return changed.wait_for(
                guard, std::chrono::seconds(2), [this, count] { return changes >= count; });
        }
        int seen()
        {
            std::scoped_lock guard(lock);
            return changes;
        }

        fs::path dir;
        std::unique_ptr<DeviceWatcher> watcher;
        std::mutex lock;
        std::condition_variable changed;
        int changes = 0;
    };

    TEST_F(WatchedDirectory, VideoNodesComingAndGoingAreReportedAndOtherEntriesAreNot)
    {
        std::ofstream(dir / "ttyS0").put('x');
        std::ofstream(dir / "media0").put('x');
        // Silence can't be waited for, so the test allows a fixed time for a wrong report to
        // arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(seen(), 0) << "entries that are no video node";

        // The order matters: the later actions work on the video2 that the first one creates.
        const struct {
            const char* name;
            std::function<void()> act;
        } cases[] = {
            { "a node created", [this] { std::ofstream(dir / "video2").put('x'); } },
            { "its mode changed",
                [this] { fs::permissions(dir / "video2", fs::perms::owner_read); } },
            { "a node removed", [this] { fs::remove(dir / "video2"); } },
        };
        int expected = 0;
        for (const auto& c : cases) {
            // Read before the action, or a quick report would already be in the count and the wait
            // would time out.
            const int before = seen();
            c.act();
            EXPECT_TRUE(wait_for(before + 1)) << c.name;
            expected = before + 1;
        }
        EXPECT_GE(seen(), expected);
    }

    TEST_F(WatchedDirectory, StoppingJoinsTheThreadAndNothingIsReportedAfter)
    {
        // The destructor joins the thread, so the node created next has nobody to report it.
        watcher.reset();
        std::ofstream(dir / "video0").put('x');
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(seen(), 0);
    }

    TEST(DeviceWatcherStart, ADirectoryThatCannotBeWatchedGivesNoWatcher)
    {
        EXPECT_EQ(DeviceWatcher::start("/nonexistent/varnolde", [] {}), nullptr);
    }

    TEST(VideoNodeNames, OnlyVideoNodesCount)
    {
        const struct {
            const char* name;
            bool video;
        } cases[] = { { "video0", true }, { "video12", true }, { "vbi0", false },
            { "media0", false }, { "v4l", false }, { "", false } };
        for (const auto& c : cases)
            EXPECT_EQ(is_video_node_name(c.name), c.video) << c.name;
    }

}
}
