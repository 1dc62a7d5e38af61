/*
 * Checks the rules for keeping settings per USB camera against plain values, a made-up sysfs tree
 * and a scripted camera, so no hardware is needed. Cameras are first turned into keys; the keys
 * decide the names under which settings are filed and found again; kept values are then fitted to
 * the camera's ranges, put in order and written. The table-driven groups pair a case struct with a
 * fixture that takes it as parameter and one test body. The apply tests share one ScriptedControls
 * between the callbacks of its port, and pass the time in as a number while pauses are only
 * recorded, so no test waits.
 */
#include "keep/camera_identity.h"
#include "keep/kept_names.h"
#include "keep/kept_settings.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    // --- which camera is which ---

    struct IdentityCase {
        // Becomes the last part of the test's name through the lambda that ends the suite.
        // googletest takes only letters, digits and underscores there, and no name twice in one
        // suite.
        const char* name;
        std::vector<UsbCamera> attached;
        // One key for each attached camera, in the order of attached.
        std::vector<CameraKey> expected;
    };

    class CameraIdentityTest : public testing::TestWithParam<IdentityCase> { };

    // The keys are worked out from the whole list at once, because whether a serial tells a camera
    // apart depends on what else is attached.
    TEST_P(CameraIdentityTest, KnownBySerialUnlessItCannotTellThemApart)
    {
        const auto keys = camera_keys(GetParam().attached);
        // An assertion and not an expectation: with sizes that differ, the loop would index past
        // the end of expected.
        ASSERT_EQ(keys.size(), GetParam().expected.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(keys[i].text, GetParam().expected[i].text) << i;
            EXPECT_EQ(keys[i].by_port, GetParam().expected[i].by_port) << i;
        }
    }

    // A serial clashes only within one vendor and product. Two 1bcf:2284 cameras both say
    // 01.00.00, so both fall back to their ports, the first one too. SN1 on 046d:0825 and on
    // 046d:085b gives two different texts already, so both stay known by serial.
    INSTANTIATE_TEST_SUITE_P(Cameras, CameraIdentityTest,
        testing::Values(IdentityCase { "one_camera_with_a_serial",
                            { { "video0", "046d", "0825", "AB12", "1-2" } },
                            { { "046d:0825 serial AB12", false } } },
            IdentityCase { "no_serial_known_by_port", { { "video0", "046d", "0825", "", "1-2" } },
                { { "046d:0825 port 1-2", true } } },
            IdentityCase { "two_identical_with_one_serial_each_by_port",
                { { "video0", "1bcf", "2284", "01.00.00", "1-2" },
                    { "video2", "1bcf", "2284", "01.00.00", "1-3.1" } },
                { { "1bcf:2284 port 1-2", true }, { "1bcf:2284 port 1-3.1", true } } },
            IdentityCase { "two_identical_with_their_own_serials",
                { { "video0", "046d", "0825", "A", "1-2" },
                    { "video2", "046d", "0825", "B", "1-3" } },
                { { "046d:0825 serial A", false }, { "046d:0825 serial B", false } } },
            IdentityCase { "same_serial_on_other_products_is_no_clash",
                { { "video0", "046d", "0825", "SN1", "1-2" },
                    { "video2", "046d", "085b", "SN1", "1-3" } },
                { { "046d:0825 serial SN1", false }, { "046d:085b serial SN1", false } } }),
        [](const auto& info) { return std::string(info.param.name); });

    // --- where kept settings are filed, and found again ---

    const KeptSet at_150 { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 150 } };
    // Differs from at_150 in the focus value alone, so the maps of a case show which names took
    // the new settings and which kept the old ones.
    const KeptSet at_200 { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 200 } };
    // The same vendor, product and serial as on_1_2. Attached one at a time the two stand for a
    // single camera moved between ports; attached together they are two cameras that the serial
    // cannot tell apart.
    const UsbCamera on_1_1 { "video0", "046d", "08e5", "9D46", "1-1" };
    const UsbCamera on_1_2 { "video2", "046d", "08e5", "9D46", "1-2" };
    const UsbCamera no_serial { "video0", "1bcf", "2284", "", "1-3" };

    struct FilingCase {
        const char* name;
        KeptCameras before;
        std::vector<UsbCamera> attached; // the camera Keep is changed for comes first
        std::optional<KeptSet> settings; // none: Keep off
        // The complete map, compared as a whole: a stale name left behind fails the case just as a
        // missing one does.
        KeptCameras after;
        // What each attached camera finds afterwards ("": not kept).
        std::vector<std::string> found;
    };

    class FilingTest : public testing::TestWithParam<FilingCase> { };

    // Files settings for the first camera only, then looks up every attached one, so a case also
    // shows what the change did to the camera beside it.
    TEST_P(FilingTest, EachCameraFindsItsOwnSettingsAndNoneOfAnIdenticalOnes)
    {
        const auto& c = GetParam();
        const auto keys = camera_keys(c.attached);
        // A copy, because file_kept edits the map in place and the case itself is const.
        KeptCameras cameras = c.before;
        file_kept(cameras, c.attached[0], keys[0], c.settings);
        EXPECT_EQ(cameras, c.after);
        // found needs an entry for each attached camera, since no size check comes before the
        // indexing.
        for (std::size_t i = 0; i < c.attached.size(); ++i)
            EXPECT_EQ(kept_name(cameras, c.attached[i], keys[i]).value_or(""), c.found[i]) << i;
    }

    // The name with serial and port settles who owns a serial once two cameras share it. With
    // settings filed from port 1-1 and both cameras attached, the one on 1-2 finds nothing,
    // although the plain serial name exists, while the one on 1-1 finds "046d:08e5 serial 9D46
    // port 1-1". Settings for the one on 1-2 then go under "046d:08e5 port 1-2" and leave the
    // other's two names alone. A camera that is alone and has moved takes the serial over: its
    // name for 1-1 is replaced by one for 1-2.
    INSTANTIATE_TEST_SUITE_P(Files, FilingTest,
        testing::Values(FilingCase { "by_serial_also_on_its_port", {}, { on_1_1 }, at_150,
                            { { "046d:08e5 serial 9D46", at_150 },
                                { "046d:08e5 serial 9D46 port 1-1", at_150 } },
                            { "046d:08e5 serial 9D46" } },
            FilingCase { "moved_to_another_port_its_old_port_goes",
                { { "046d:08e5 serial 9D46", at_150 },
                    { "046d:08e5 serial 9D46 port 1-1", at_150 } },
                { on_1_2 }, at_200,
                { { "046d:08e5 serial 9D46", at_200 },
                    { "046d:08e5 serial 9D46 port 1-2", at_200 } },
                { "046d:08e5 serial 9D46" } },
            FilingCase { "an_identical_camera_plugged_in_beside_it_finds_nothing",
                { { "046d:08e5 serial 9D46", at_150 },
                    { "046d:08e5 serial 9D46 port 1-1", at_150 } },
                { on_1_2, on_1_1 }, std::nullopt,
                { { "046d:08e5 serial 9D46", at_150 },
                    { "046d:08e5 serial 9D46 port 1-1", at_150 } },
                { "", "046d:08e5 serial 9D46 port 1-1" } },
            FilingCase { "the_identical_one_kept_by_its_port",
                { { "046d:08e5 serial 9D46", at_150 },
                    { "046d:08e5 serial 9D46 port 1-1", at_150 } },
                { on_1_2, on_1_1 }, at_200,
                { { "046d:08e5 serial 9D46", at_150 }, { "046d:08e5 serial 9D46 port 1-1", at_150 },
                    { "046d:08e5 port 1-2", at_200 } },
                { "046d:08e5 port 1-2", "046d:08e5 serial 9D46 port 1-1" } },
            FilingCase { "a_change_beside_an_identical_one_stays_under_its_serial",
                { { "046d:08e5 serial 9D46", at_150 }, { "046d:08e5 serial 9D46 port 1-1", at_150 },
                    { "046d:08e5 port 1-2", at_200 } },
                { on_1_1, on_1_2 }, at_200,
                { { "046d:08e5 serial 9D46", at_200 }, { "046d:08e5 serial 9D46 port 1-1", at_200 },
                    { "046d:08e5 port 1-2", at_200 } },
                { "046d:08e5 serial 9D46 port 1-1", "046d:08e5 port 1-2" } },
            FilingCase { "keep_off_beside_an_identical_one_lets_go_of_both_names",
                { { "046d:08e5 serial 9D46", at_150 }, { "046d:08e5 serial 9D46 port 1-1", at_150 },
                    { "046d:08e5 port 1-2", at_200 } },
                { on_1_1, on_1_2 }, std::nullopt, { { "046d:08e5 port 1-2", at_200 } },
                { "", "046d:08e5 port 1-2" } },
            FilingCase { "without_a_serial_by_its_port_alone", {}, { no_serial }, at_150,
                { { "1bcf:2284 port 1-3", at_150 } }, { "1bcf:2284 port 1-3" } }),
        [](const auto& info) { return std::string(info.param.name); });

    // A sysfs tree as the kernel lays out a UVC camera: videoN/device links to the USB
    // interface, whose parent is the USB device named after its port.
    class SysfsTree : public testing::Test {
    protected:
        void SetUp() override
        {
            // The process id keeps test processes that run side by side out of each other's tree.
            root = testing::TempDir() + "keep-sysfs-" + std::to_string(::getpid());
            // Clears what an earlier run with the same process id may have left, for instance
            // after a crash.
            std::filesystem::remove_all(root);
            std::filesystem::create_directories(root + "/class");
        }
        void TearDown() override { std::filesystem::remove_all(root); }
        // Adds one video node and the USB device behind it. A null serial writes no serial file at
        // all, which is how a device without one looks in sysfs. Two nodes given the same port
        // share one USB device, as video0 and video1 do below.
        void add(const std::string& node, const std::string& port, const char* serial,
            const char* index = "0")
        {
            const std::string usb = root + "/devices/usb1/" + port;
            // The interface directory, such as 1-2/1-2:1.0, sits inside the device's, so the
            // parent of the link's target is the directory with the ids and the port in its name.
            std::filesystem::create_directories(usb + "/" + port + ":1.0");
            std::filesystem::create_directories(root + "/class/" + node);
            // Attribute files end in a newline. The test expects plain "046d" back, so the reader
            // has to drop it.
            std::ofstream(usb + "/idVendor") << "046d\n";
            std::ofstream(usb + "/idProduct") << "0825\n";
            if (serial)
                std::ofstream(usb + "/serial") << serial << "\n";
            std::ofstream(root + "/class/" + node + "/index") << index << "\n";
            // A relative target is resolved from the directory that holds the link: two steps up
            // from class/video0 is root, from where devices/usb1 is reached.
            std::filesystem::create_directory_symlink(
                "../../devices/usb1/" + port + "/" + port + ":1.0",
                root + "/class/" + node + "/device");
        }
        std::string root;
    };

    TEST_F(SysfsTree, ReadsVendorProductSerialAndPortOfEachCaptureNode)
    {
        add("video0", "1-2", "AB12");
        add("video1", "1-2", "AB12", "1"); // the camera's metadata node
        // A port behind a hub: the dotted name has to come back whole, not cut at the dot.
        add("video2", "1-3.4", nullptr);
        add("video3", "1-4", "bad serial"); // a serial with a space tells nothing apart

        // video1 is left out for its index of 1, though its USB device is the one of video0.
        // Without that, one camera would be listed twice.
        EXPECT_EQ(capture_nodes(root + "/class"),
            (std::vector<std::string> { "video0", "video2", "video3" }));
        const auto first = read_usb_camera("video0", root + "/class");
        // Stops here if nothing was read, as the lines below dereference the result.
        ASSERT_TRUE(first);
        EXPECT_EQ(first->vendor, "046d");
        EXPECT_EQ(first->product, "0825");
        EXPECT_EQ(first->serial, "AB12");
        EXPECT_EQ(first->port, "1-2");
        const auto second = read_usb_camera("video2", root + "/class");
        ASSERT_TRUE(second);
        // A missing serial file gives an empty serial and not a failed read: such a camera can
        // still be known by its port.
        EXPECT_EQ(second->serial, "");
        EXPECT_EQ(second->port, "1-3.4");
        EXPECT_EQ(read_usb_camera("video3", root + "/class")->serial, "");
        EXPECT_FALSE(read_usb_camera("video9", root + "/class")); // gone
    }

    // --- ranges and order ---

    struct ClampCase {
        const char* name;
        // Wider than the int that comes out, so that a case can hand in a value no int can hold.
        long long value;
        // Minimum, maximum and step, in that order.
        ControlRange range;
        int expected;
    };

    class KeepClampTest : public testing::TestWithParam<ClampCase> { };

    TEST_P(KeepClampTest, ValueLandsOnTheCamerasGrid)
    {
        EXPECT_EQ(clamp_to_range(GetParam().value, GetParam().range), GetParam().expected);
    }

    // With step 5 the grid near 152 is 150 and 155: 152 is 2 from the lower point and goes to 150,
    // 153 is 2 from the upper one and goes to 155. A maximum off the grid is not itself a result:
    // with 0 to 254 in steps of 4, 255 ends at 63 * 4 = 252. For pan, 5000 is 1400 from 3600 and
    // 2200 from 7200, so 3600. The value of 2^40 has to be limited before it is narrowed to int.
    INSTANTIATE_TEST_SUITE_P(Ranges, KeepClampTest,
        testing::Values(ClampCase { "focus_150_on_step_5", 150, { 0, 250, 5 }, 150 },
            ClampCase { "focus_152_to_nearest_step", 152, { 0, 250, 5 }, 150 },
            ClampCase { "focus_153_up_to_155", 153, { 0, 250, 5 }, 155 },
            ClampCase { "above_maximum", 1023, { 0, 250, 5 }, 250 },
            ClampCase { "below_minimum", -40, { 0, 250, 5 }, 0 },
            ClampCase { "maximum_off_the_grid_rounds_down", 255, { 0, 254, 4 }, 252 },
            ClampCase { "pan_in_whole_degrees", 5000, { -36000, 36000, 3600 }, 3600 },
            ClampCase { "step_zero_taken_as_one", 7, { 0, 10, 0 }, 7 },
            ClampCase { "huge_value_no_overflow", 1LL << 40, { 0, 2047, 1 }, 2047 }),
        [](const auto& info) { return std::string(info.param.name); });

    // What the test camera offers, for the plans and as the default of ScriptedControls. Pan and
    // white balance are absent on purpose: the case of lacking controls depends on it.
    const std::map<std::uint32_t, ControlRange> webcam_ranges {
        { V4L2_CID_FOCUS_AUTO, { 0, 1, 1 } },
        { V4L2_CID_FOCUS_ABSOLUTE, { 0, 250, 5 } },
        { V4L2_CID_EXPOSURE_AUTO, { 0, 3, 1 } },
        { V4L2_CID_EXPOSURE_ABSOLUTE, { 3, 2047, 1 } },
        { V4L2_CID_ZOOM_ABSOLUTE, { 100, 500, 1 } },
    };

    struct PlanCase {
        const char* name;
        KeptSet kept;
        // Pairs in a vector, since the order of the writes is part of what is tested.
        std::vector<std::pair<std::uint32_t, int>> expected;
    };

    class ApplyPlanTest : public testing::TestWithParam<PlanCase> { };

    // The order has three stages: modes set to manual, then plain values, then modes set to
    // automatic. Cameras may refuse a manual value while its mode is automatic, so the mode has to
    // go first.
    TEST_P(ApplyPlanTest, AutomaticModesOffFirstThenValues)
    {
        std::vector<std::pair<std::uint32_t, int>> plan;
        for (const auto& write : apply_plan(GetParam().kept, webcam_ranges))
            plan.emplace_back(write.v4l2_id, write.value);
        EXPECT_EQ(plan, GetParam().expected);
    }

    // Manual is 0 for focus but 1 for exposure, so exposure_auto=1 belongs at the front and
    // exposure_auto=3 at the end. With autofocus kept on, the kept focus of 150 is not written at
    // all, as the camera sets its own. Values are fitted to the range on the way: 999 becomes 250.
    INSTANTIATE_TEST_SUITE_P(Plans, ApplyPlanTest,
        testing::Values(PlanCase { "manual_focus_mode_before_value",
                            { { V4L2_CID_FOCUS_ABSOLUTE, 150 }, { V4L2_CID_FOCUS_AUTO, 0 } },
                            { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 150 } } },
            PlanCase { "both_modes_off_before_any_value",
                { { V4L2_CID_FOCUS_ABSOLUTE, 150 }, { V4L2_CID_FOCUS_AUTO, 0 },
                    { V4L2_CID_EXPOSURE_AUTO, 1 }, { V4L2_CID_EXPOSURE_ABSOLUTE, 156 } },
                { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_EXPOSURE_AUTO, 1 },
                    { V4L2_CID_FOCUS_ABSOLUTE, 150 }, { V4L2_CID_EXPOSURE_ABSOLUTE, 156 } } },
            PlanCase { "autofocus_kept_on_writes_no_focus",
                { { V4L2_CID_FOCUS_ABSOLUTE, 150 }, { V4L2_CID_FOCUS_AUTO, 1 },
                    { V4L2_CID_ZOOM_ABSOLUTE, 200 } },
                { { V4L2_CID_ZOOM_ABSOLUTE, 200 }, { V4L2_CID_FOCUS_AUTO, 1 } } },
            PlanCase { "aperture_priority_kept_on_last",
                { { V4L2_CID_EXPOSURE_AUTO, 3 }, { V4L2_CID_ZOOM_ABSOLUTE, 100 } },
                { { V4L2_CID_ZOOM_ABSOLUTE, 100 }, { V4L2_CID_EXPOSURE_AUTO, 3 } } },
            PlanCase { "controls_the_camera_lacks_are_skipped",
                { { V4L2_CID_PAN_ABSOLUTE, 3600 }, { V4L2_CID_AUTO_WHITE_BALANCE, 0 },
                    { V4L2_CID_WHITE_BALANCE_TEMPERATURE, 4000 },
                    { V4L2_CID_FOCUS_ABSOLUTE, 999 } },
                { { V4L2_CID_FOCUS_ABSOLUTE, 250 } } }),
        [](const auto& info) { return std::string(info.param.name); });

    // --- applying, with a camera that logs what it was asked ---

    struct ScriptedControls {
        // What the camera holds and a read returns. An id without an entry reads as 0.
        std::map<std::uint32_t, std::int32_t> values;
        std::map<std::uint32_t, ControlRange> ranges = webcam_ranges;
        // Writes of a control that are accepted and do not hold, per control.
        std::map<std::uint32_t, int> writes_lost;
        bool auto_locks = true; // a manual value is refused while its mode is automatic
        // Negative: the camera stays. Otherwise every call but the pause answers ENODEV once this
        // many writes are logged.
        int gone_after_writes = -1;
        // Every write that reached the camera, including those refused or lost, so its size counts
        // attempts and not successes.
        std::vector<std::pair<std::uint32_t, int>> written;
        std::vector<double> pauses;

        // The callbacks hold a pointer to this object, so it has to outlive the port and stay
        // where it is. They answer 0 or an errno value and hand results back through their
        // reference argument.
        ControlPort port()
        {
            return ControlPort {
                [this](std::uint32_t id, ControlRange& range) {
                    if (gone())
                        return ENODEV;
                    const auto found = ranges.find(id);
                    // The answer V4L2 gives for a control the device does not have.
                    if (found == ranges.end())
                        return EINVAL;
                    range = found->second;
                    return 0;
                },
                [this](std::uint32_t id, std::int32_t& value) {
                    if (gone())
                        return ENODEV;
                    value = values[id];
                    return 0;
                },
                [this](std::uint32_t id, std::int32_t value) {
                    if (gone())
                        return ENODEV;
                    // Logged before the refusal and the loss below, so that both show in the log
                    // and count towards gone_after_writes.
                    written.emplace_back(id, value);
                    // Only focus is locked this way. It makes the order matter: a focus value sent
                    // before autofocus is off gets EACCES and changes nothing.
                    if (auto_locks && id == V4L2_CID_FOCUS_ABSOLUTE
                        && values[V4L2_CID_FOCUS_AUTO] == 1)
                        return EACCES;
                    // Reports success and stores nothing, so the loss shows only when the value is
                    // read back.
                    if (writes_lost[id] > 0) {
                        --writes_lost[id];
                        return 0;
                    }
                    values[id] = value;
                    return 0;
                },
                [this](double seconds) { pauses.push_back(seconds); },
            };
        }
        bool gone() const
        {
            // The check runs before a write is logged. With a limit of 1 the first write still
            // finds 0 logged and goes through; the next call of any kind but the pause finds 1 and
            // fails.
            return gone_after_writes >= 0 && static_cast<int>(written.size()) >= gone_after_writes;
        }
    };

    const KeptSet focus_150 { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 150 } };

    TEST(ApplyKept, DefaultsComeBackAsKeptAutofocusOffFirst)
    {
        ScriptedControls camera;
        camera.values = { { V4L2_CID_FOCUS_AUTO, 1 }, { V4L2_CID_FOCUS_ABSOLUTE, 0 } };
        ApplyPace pace;
        const auto outcome = apply_kept(focus_150, camera.port(), pace, 0.0);
        EXPECT_EQ(camera.written,
            (std::vector<std::pair<std::uint32_t, int>> {
                { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 150 } }));
        // Counts controls, one for the mode and one for the value.
        EXPECT_EQ(outcome.written.size(), 2u);
        EXPECT_TRUE(outcome.not_held.empty());
        EXPECT_EQ(camera.values[V4L2_CID_FOCUS_ABSOLUTE], 150);
    }

    TEST(ApplyKept, ValuesAlreadyHeldAreNotWrittenUnlessForced)
    {
        ScriptedControls camera;
        camera.values = { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 150 } };
        ApplyPace pace;
        // Both values read back as kept, so there is nothing to write.
        apply_kept(focus_150, camera.port(), pace, 0.0);
        EXPECT_TRUE(camera.written.empty());
        // A camera that forgot its values at stream start still reads back the driver's last.
        apply_kept(focus_150, camera.port(), pace, 1.0, true);
        EXPECT_EQ(camera.written.size(), 2u);
    }

    TEST(ApplyKept, ForcedAppliesAfterOpensAreNotPacedAndLeaveThePaceToChanges)
    {
        // A browser that opens and streams the camera ten times in a minute, on a camera that
        // resets at every stream start: each open is answered.
        ScriptedControls camera;
        // Shared by all the opens and the change after them, since the point is what the opens
        // leave of it.
        ApplyPace pace;
        // Ten applies within 45 s, more than twice the four that the pace grants unforced ones in
        // a minute.
        for (int open = 0; open < 10; ++open) {
            camera.values = { { V4L2_CID_FOCUS_AUTO, 1 }, { V4L2_CID_FOCUS_ABSOLUTE, 0 } };
            const auto outcome = apply_kept(focus_150, camera.port(), pace, open * 5.0, true);
            EXPECT_EQ(outcome.written.size(), 2u) << open;
            EXPECT_TRUE(outcome.paced.empty()) << open;
        }
        // Another program's change right after is still answered: the opens used none of its
        // pace.
        camera.values = { { V4L2_CID_FOCUS_AUTO, 1 }, { V4L2_CID_FOCUS_ABSOLUTE, 0 } };
        EXPECT_EQ(apply_kept(focus_150, camera.port(), pace, 50.0).written.size(), 2u);
    }

    struct RetryCase {
        const char* name;
        // How many focus writes in a row are accepted without effect.
        int writes_lost;
        std::vector<double> pauses;
        bool held;
    };

    class ApplyRetryTest : public testing::TestWithParam<RetryCase> { };

    TEST_P(ApplyRetryTest, AWriteThatDidNotHoldIsTriedAgainWithAGrowingPause)
    {
        ScriptedControls camera;
        // The mode is right from the start, so focus is the only control written and the pauses
        // are its alone.
        camera.values = { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 0 } };
        camera.writes_lost[V4L2_CID_FOCUS_ABSOLUTE] = GetParam().writes_lost;
        ApplyPace pace;
        const auto outcome = apply_kept(focus_150, camera.port(), pace, 0.0);
        // Compared exactly. Doubling a double is exact, so 0.1 doubled twice gives the very values
        // of the literals 0.2 and 0.4.
        EXPECT_EQ(camera.pauses, GetParam().pauses);
        EXPECT_EQ(outcome.not_held.size(), GetParam().held ? 0u : 1u);
        EXPECT_EQ(camera.values[V4L2_CID_FOCUS_ABSOLUTE], GetParam().held ? 150 : 0);
    }

    // Four writes at most, with a pause between one and the next: 0.1, 0.2 and 0.4 s. Three lost
    // writes leave the fourth to hold; with 99 lost the apply gives up after the fourth, without a
    // further pause.
    INSTANTIATE_TEST_SUITE_P(Retries, ApplyRetryTest,
        testing::Values(RetryCase { "held_at_once", 0, {}, true },
            RetryCase { "lost_once", 1, { 0.1 }, true },
            RetryCase { "lost_three_times", 3, { 0.1, 0.2, 0.4 }, true },
            RetryCase { "never_holds_reported_after_four_writes", 99, { 0.1, 0.2, 0.4 }, false }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(ApplyKept, NotHeldIsReportedInOneSentence)
    {
        ScriptedControls camera;
        camera.values = { { V4L2_CID_FOCUS_AUTO, 0 }, { V4L2_CID_FOCUS_ABSOLUTE, 0 } };
        // Far more than the writes that are tried, so that none holds.
        camera.writes_lost[V4L2_CID_FOCUS_ABSOLUTE] = 99;
        ApplyPace pace;
        const auto outcome = apply_kept(focus_150, camera.port(), pace, 0.0);
        EXPECT_EQ(not_held_text(outcome, "046d:0825 serial AB12"),
            "Keep: the camera 046d:0825 serial AB12 did not hold focus_absolute after 4 writes");
    }

    TEST(ApplyKept, ACameraPulledOutPartWayEndsTheApply)
    {
        ScriptedControls camera;
        camera.values = { { V4L2_CID_FOCUS_AUTO, 1 }, { V4L2_CID_FOCUS_ABSOLUTE, 0 } };
        // The write that turns autofocus off still works; what follows it meets a camera that is
        // gone. The log then stays at one entry: ENODEV is not retried like a value that did not
        // hold.
        camera.gone_after_writes = 1;
        ApplyPace pace;
        const auto outcome = apply_kept(focus_150, camera.port(), pace, 0.0);
        EXPECT_TRUE(outcome.gone);
        EXPECT_EQ(camera.written.size(), 1u);
    }

    TEST(ApplyKept, AnotherProgramThatKeepsResettingIsFoughtAFewTimesAMinuteAtMost)
    {
        ScriptedControls camera;
        // Kept across the rounds: it is the memory of earlier applies.
        ApplyPace pace;
        std::vector<double> applied_at;
        // Another program puts the defaults back every 5 s for two minutes.
        for (double now = 0.0; now < 120.0; now += 5.0) {
            camera.values = { { V4L2_CID_FOCUS_AUTO, 1 }, { V4L2_CID_FOCUS_ABSOLUTE, 0 } };
            const auto outcome = apply_kept(focus_150, camera.port(), pace, now);
            if (!outcome.written.empty())
                applied_at.push_back(now);
            else
                EXPECT_EQ(outcome.paced.size(), 2u) << now;
        }
        // Four applies fit in a minute. Those at 0 to 15 s use them up, so the rounds from 20 to
        // 55 s are held back with both controls listed as paced. At 60 s the apply of 0 s is a
        // minute old and makes room again, at 65 s that of 5 s, and so on up to 75 s.
        EXPECT_EQ(applied_at, (std::vector<double> { 0, 5, 10, 15, 60, 65, 70, 75 }));
    }

}
}
