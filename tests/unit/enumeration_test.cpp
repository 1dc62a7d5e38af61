// Finding the cameras: the device-name list from sysfs, the parallel probes and the camera box.
#include "app_harness.h"

#include "camera/combo_text.h"
#include "camera/device_names.h"
#include "camera/enumeration.h"
#include "camera/platform.h"

#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::CameraScript;

    // Keeps the box's order, so comparing two lists also checks the order of the entries.
    QStringList entries_of(const QComboBox* combo)
    {
        QStringList entries;
        for (int i = 0; i < combo->count(); ++i)
            entries.push_back(combo->itemText(i));
        return entries;
    }

    // A name's place in `device_names` is its device number. `opening` holds the indexes whose
    // camera opens, and `text` is what the box shows, which may be empty while `entries` is not.
    struct ExampleCase {
        const char* name;
        std::vector<std::string> device_names;
        std::set<int> opening;
        QStringList entries;
        QString text;
    };

    class EnumerationExampleTest : public testing::TestWithParam<ExampleCase> { };

    TEST_P(EnumerationExampleTest, FillsTheCameraBox)
    {
        const ExampleCase& c = GetParam();
        AppHarness harness;
        harness.device_names = c.device_names;
        // Indexes left out of `opening` get no scripted camera.
        for (const int index : c.opening)
            harness.cameras[index] = CameraScript {};
        WebcamApp& app = harness.make();

        EXPECT_EQ(entries_of(app.cam_combo), c.entries);
        EXPECT_EQ(combo_text(app.cam_combo), c.text);

        // Every index 0 to 9 is probed once, with the native back end alone, and released.
        std::multiset<int> probed;
        // The probes run in parallel, so the attempts may be logged in any order. A multiset
        // ignores the order but still shows an index probed twice, which a set would hide.
        for (const auto& attempt : harness.opens) {
            probed.insert(attempt.index);
            EXPECT_EQ(attempt.api, native_capture_api()) << "index " << attempt.index;
        }
        EXPECT_EQ(probed, (std::multiset<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
        int releases = 0;
        // Ten releases are expected however many cameras open, so a probe whose camera did not
        // open has to release as well.
        for (const auto& call : harness.log->calls())
            releases += call.op == "release" ? 1 : 0;
        EXPECT_EQ(releases, 10) << "no device stays open after an enumeration";
    }

    // An entry needs both a name and a camera that opens: with the one name A and cameras at 0 and
    // 1, index 1 is dropped. If nothing is left, the list holds "0: Default" but the text stays
    // empty. The number shown is the device's index, not its place in the list, so a gap at 0
    // gives "1: B" first.
    INSTANTIATE_TEST_SUITE_P(Examples, EnumerationExampleTest,
        testing::Values(
            ExampleCase { "two_named_cameras", { "A", "B" }, { 0, 1 }, { "0: A", "1: B" }, "0: A" },
            ExampleCase { "gap_at_index_0", { "A", "B" }, { 1 }, { "1: B" }, "1: B" },
            ExampleCase { "more_cameras_than_names", { "A" }, { 0, 1 }, { "0: A" }, "0: A" },
            ExampleCase { "names_but_no_camera", { "A", "B" }, {}, { "0: Default" }, "" },
            ExampleCase { "camera_but_no_names", {}, { 0 }, { "0: Default" }, "" },
            ExampleCase { "same_names_differ_by_index", { "Cam", "Cam" }, { 0, 1 },
                { "0: Cam", "1: Cam" }, "0: Cam" },
            ExampleCase { "name_with_colon", { "A", "Cam: rear" }, { 1 }, { "1: Cam: rear" },
                "1: Cam: rear" },
            ExampleCase { "high_index", { "A", "B", "C", "D", "E", "F", "G", "H", "I", "J" }, { 9 },
                { "9: J" }, "9: J" }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(Enumeration, ProbesRunAtTheSameTime)
    {
        // Each probe waits until all ten have begun: serial probes would never all arrive.
        std::mutex lock;
        std::condition_variable all_here;
        int arrived = 0;
        const CaptureOpener opener = [&](int, std::optional<int>) {
            std::unique_lock guard(lock);
            ++arrived;
            all_here.notify_all();
            // Waiting gives up the lock, so the other probes can enter and count themselves. A
            // probe that waits 5 s in vain reports a camera that does not open and so drops out of
            // the list. Run one after another, the first nine would time out and just the tenth
            // would see the full count, leaving one device instead of ten.
            const bool together
                = all_here.wait_for(guard, std::chrono::seconds(5), [&] { return arrived == 10; });
            CameraScript script;
            script.opens = together;
            return std::make_unique<testing_support::ScriptedCamera>(
                script, std::make_shared<testing_support::CameraLog>());
        };
        // Ten names are given because an index without a name would be left out for that reason
        // alone.
        const auto devices
            = list_webcams([] { return std::vector<std::string>(10, "Cam"); }, opener);
        EXPECT_EQ(devices.size(), 10u);
    }

    TEST(Enumeration, AFailingProbeLeavesOnlyItsIndexOut)
    {
        const CaptureOpener opener
            = [](int index, std::optional<int>) -> std::unique_ptr<cv::VideoCapture> {
            // Two ways to fail are covered, an exception and a null capture. Neither may end the
            // enumeration or disturb the other probes.
            if (index == 1)
                throw cv::Exception(
                    cv::Error::StsError, "probe failed", "open", __FILE__, __LINE__);
            if (index == 2)
                return nullptr;
            return std::make_unique<testing_support::ScriptedCamera>(
                CameraScript {}, std::make_shared<testing_support::CameraLog>());
        };
        const auto devices = list_webcams(
            [] {
                return std::vector<std::string> { "A", "B", "C", "D" };
            },
            opener, 4);
        // D keeps index 3: the survivors are not renumbered when 1 and 2 fall out.
        EXPECT_EQ(devices, (std::vector<DeviceEntry> { { 0, "A" }, { 3, "D" } }));
    }

    // Starts with two working cameras already listed; the tests then change the harness and
    // refresh to see what the box keeps.
    class RefreshTest : public testing::Test {
    protected:
        void SetUp() override
        {
            harness.device_names = { "A", "B" };
            harness.cameras[0] = CameraScript {};
            harness.cameras[1] = CameraScript {};
            harness.make();
        }

        void press_refresh()
        {
            // Clicks the real button, so the test goes through the handler connected to it and not
            // straight to refresh_cameras().
            for (auto* button : harness.app().root->findChildren<QPushButton*>())
                if (button->text() == "Refresh")
                    button->click();
        }

        QComboBox* combo() { return harness.app().cam_combo; }

        AppHarness harness;
    };

    TEST_F(RefreshTest, GoesBackToTheFirstEntryWithoutSwitchingCameras)
    {
        // Moves off the first entry, or the return to "0: A" would not show.
        set_combo_text(combo(), "1: B");
        // Drops the attempts made at construction, so the loop below sees just those of the
        // refresh.
        harness.opens.clear();
        press_refresh();
        EXPECT_EQ(combo_text(combo()), "0: A");
        EXPECT_EQ(entries_of(combo()), (QStringList { "0: A", "1: B" }));
        for (const auto& attempt : harness.opens)
            EXPECT_EQ(attempt.api, native_capture_api()) << "only probes ran, no camera switch";
    }

    TEST_F(RefreshTest, FindingNothingKeepsTheOldTextWhichStartThenOpens)
    {
        set_combo_text(combo(), "1: B");
        // The names stay and the cameras go, so no probe succeeds and the list falls back to its
        // default entry.
        harness.cameras.clear();
        press_refresh();
        EXPECT_EQ(entries_of(combo()), (QStringList { "0: Default" }));
        // The text is no longer one of the entries. Start has to take its index from this text:
        // going by the entry would open 0, not 1.
        EXPECT_EQ(combo_text(combo()), "1: B");

        harness.opens.clear();
        harness.app().start();
        // Stops the test if nothing was tried, since front() on an empty list is undefined. The
        // camera is gone, so the attempt itself is what counts, not its success.
        ASSERT_FALSE(harness.opens.empty());
        EXPECT_EQ(harness.opens.front().index, 1);
    }

    TEST_F(RefreshTest, AnUnreadableDeviceListChangesNothing)
    {
        set_combo_text(combo(), "1: B");
        harness.device_list_fails = true;
        press_refresh();
        EXPECT_EQ(entries_of(combo()), (QStringList { "0: A", "1: B" }));
        EXPECT_EQ(combo_text(combo()), "1: B");
        // The direct call lets the failure out, while the click above returned normally with the
        // entries and text untouched.
        EXPECT_THROW(harness.app().refresh_cameras(), std::runtime_error);
    }

    TEST(Startup, AnUnreadableDeviceListEndsConstruction)
    {
        AppHarness harness;
        harness.device_list_fails = true;
        // Unlike a refresh, construction has no earlier list to keep, so the failure reaches the
        // caller.
        EXPECT_THROW(harness.make(), std::runtime_error);
    }

    TEST(Startup, WithoutCamerasOffersDefaultAndStartAsksForOne)
    {
        AppHarness harness;
        harness.device_names = {};
        WebcamApp& app = harness.make();
        EXPECT_EQ(entries_of(app.cam_combo), (QStringList { "0: Default" }));
        // The default entry is listed but not chosen. Start goes by this empty text, so it warns
        // and leaves the app stopped.
        EXPECT_EQ(combo_text(app.cam_combo), "");
        app.start();
        EXPECT_EQ(harness.warnings,
            (std::vector<testing_support::Box> {
                { "Select Camera", "Please select a camera first." } }));
        EXPECT_FALSE(app.running);
    }

    // A sysfs tree of video devices in a temporary directory.
    class SysfsTest : public testing::Test {
    protected:
        void SetUp() override
        {
            root = std::filesystem::temp_directory_path()
                / ("varnolde-sysfs-" + std::to_string(::getpid()) + "-"
                    + testing::UnitTest::GetInstance()->current_test_info()->name());
            std::filesystem::remove_all(root);
            std::filesystem::create_directories(root);
        }
        void TearDown() override { std::filesystem::remove_all(root); }

        // `name_file` is the content of the device's name file, line end included, not a path.
        void device(const std::string& node, const std::string& name_file)
        {
            std::filesystem::create_directories(root / node);
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before names() reads it.
            std::ofstream(root / node / "name") << name_file;
        }

        std::vector<std::string> names() { return sysfs_device_names(root.string()); }

        std::filesystem::path root;
    };

    TEST_F(SysfsTest, NamesInDeviceNumberOrderWithoutLineEnds)
    {
        // Created out of order, and with a two-digit number, so neither creation order nor sorting
        // by text would pass: as text, video10 comes before video2.
        device("video1", "Second Cam\n");
        device("video0", "Integrated Camera: Integrated C\n");
        device("video10", "Loopback\n");
        device("v4l-subdev0", "not a video node\n");
        device("videox", "not a video node\n");
        const auto list = names();
        // The list runs to the highest device number, so video10 makes 11 places. The two entries
        // that are not "video" plus a number add none.
        ASSERT_EQ(list.size(), 11u);
        EXPECT_EQ(list[0], "Integrated Camera: Integrated C");
        EXPECT_EQ(list[1], "Second Cam");
        EXPECT_EQ(list[10], "Loopback");
        for (int n = 2; n < 10; ++n)
            EXPECT_EQ(list[n], "") << "video" << n << " is missing";
    }

    TEST_F(SysfsTest, AGapKeepsEveryNameAtItsDeviceNumber)
    {
        device("video0", "A\n");
        device("video2", "C\n");
        // The enumeration pairs names with indexes by place. Without the empty string, C would
        // move to index 1 and be offered for the wrong device.
        EXPECT_EQ(names(), (std::vector<std::string> { "A", "", "C" }));
    }

    TEST_F(SysfsTest, NoVideoDevicesAtAllIsAnEmptyList)
    {
        // Having no devices is a normal result, both for an empty directory and for one that does
        // not exist.
        EXPECT_TRUE(names().empty());
        std::filesystem::remove_all(root);
        EXPECT_TRUE(names().empty()) << "no video4linux directory";
    }

    TEST_F(SysfsTest, AnUnreadableNameIsAFailure)
    {
        device("video0", "A\n");
        // One name that can't be read fails the whole list, the good name of video0 included, so a
        // partial list is never returned here.
        std::filesystem::create_directories(root / "video1" / "name"); // reading it fails
        EXPECT_THROW(names(), std::runtime_error);
    }

}
}
