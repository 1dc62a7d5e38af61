// The program beside other programs: the camera's access problems in words, the controls-only
// hold while another program streams, the window following control changes made elsewhere
// without writing them back, and the camera list following cameras as they come and go.
#include "app_harness.h"

#include "app/focus_spin_box.h"
#include "camera/camera_access.h"
#include "camera/combo_text.h"
#include "camera/enumeration.h"
#include "controls/own_writes.h"
#include "preview/preview_label.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

#include <linux/videodev2.h>

#include <gtest/gtest.h>

namespace varnolde::testing_support {
namespace {

    // --- decisions ---

    TEST(CameraAccessText, EachProblemSaysWhatIsWrongAndWhatToDo)
    {
        // A camera in use has no text of its own yet is listed, because its controls can still be
        // held. A usable one counts as not listed, since listed_without_capture is about cameras
        // whose capture did not open.
        const struct {
            CameraAccess access;
            const char* text; // empty: no box, something else happens
            bool listed;
        } cases[] = {
            { CameraAccess::permission_denied,
                "Permission denied: add yourself to the video group (sudo adduser $USER video), "
                "then log in again.",
                true },
            { CameraAccess::gone, "The camera is gone: plug it in again, then press Refresh.",
                false },
            { CameraAccess::not_a_camera,
                "This device is not a camera: pick another one in the list.", false },
            { CameraAccess::in_use, "", true },
            { CameraAccess::usable, "", false },
        };
        // The number of the access value goes with each failure, as a bare text or bool would not
        // tell which row was wrong.
        for (const auto& c : cases) {
            EXPECT_EQ(access_problem_text(c.access).toStdString(), c.text) << int(c.access);
            EXPECT_EQ(listed_without_capture(c.access), c.listed) << int(c.access);
        }
    }

    TEST(KeptSelection, TheSelectedCameraStaysWhileTheListHasIt)
    {
        // A selection that is still among the entries wins; otherwise the first entry is taken.
        // With "1: Cam B" pulled out of three cameras, "0: Cam A" is shown although "2: Cam C" is
        // there too. An empty list gives an empty text, so there must be no blind look at a first
        // entry.
        const struct {
            const char* name;
            QString selected;
            QStringList entries;
            QString shown;
        } cases[] = {
            { "another camera plugged in", "1: Cam B", { "0: Cam A", "1: Cam B", "2: Cam C" },
                "1: Cam B" },
            { "the selected camera pulled out", "1: Cam B", { "0: Cam A", "2: Cam C" },
                "0: Cam A" },
            { "the last camera pulled out", "0: Cam A", { "0: Default" }, "0: Default" },
            { "nothing selected before", "", { "0: Cam A" }, "0: Cam A" },
            { "an empty list", "0: Cam A", {}, "" },
        };
        for (const auto& c : cases)
            EXPECT_EQ(kept_selection(c.selected, c.entries), c.shown) << c.name;
    }

    TEST(OwnWritesTest, OnlyTheProgramsOwnRecentValuesAreItsOwn)
    {
        // The rows are judged against writes at 7.0, 9.9 and 10.0. At 10.0 the value 200 is 3.0
        // old and forgotten, at 10.5 the value 205 is 0.6 old and still known, and at 12.1 the
        // value 210 is 2.1 old and forgotten. The memory's length must therefore stay between 0.6
        // and 2.1 for these rows to hold.
        constexpr std::uint32_t focus = V4L2_CID_FOCUS_ABSOLUTE;
        constexpr std::uint32_t zoom = V4L2_CID_ZOOM_ABSOLUTE;
        const struct {
            const char* name;
            std::uint32_t id;
            std::int64_t value;
            double at;
            bool own;
        } cases[] = {
            { "the last value written, reported at once", focus, 210, 10.0, true },
            { "an older value written, reported late", focus, 205, 10.5, true },
            { "a value never written (another program's)", focus, 150, 10.0, false },
            { "the value written, for another control", zoom, 210, 10.0, false },
            { "a value written long ago", focus, 200, 10.0, false },
            { "the last value, reported after the memory ran out", focus, 210, 12.1, false },
        };
        for (const auto& c : cases) {
            // A fresh memory for each row, because asking can change it: a claim made by moved()
            // is used up by the report it explains.
            OwnWrites writes;
            writes.wrote(focus, 200, 7.0);
            writes.wrote(focus, 205, 9.9);
            writes.wrote(focus, 210, 10.0);
            EXPECT_EQ(writes.is_own(c.id, c.value, c.at), c.own) << c.name;
        }
    }

    TEST(OwnWritesTest, ASwitchOfAnAutomaticModeOwnsTheNextReportOfWhatItDrives)
    {
        constexpr std::uint32_t focus = V4L2_CID_FOCUS_ABSOLUTE;
        constexpr std::uint32_t zoom = V4L2_CID_ZOOM_ABSOLUTE;
        // The order of the questions below matters, since moved() claims one report of a value
        // nobody can foresee, and the first unknown focus value spends that claim.
        OwnWrites writes;
        writes.moved(focus, 10.0);
        writes.moved(focus, 10.0); // switched twice: one report to come
        // A known value is recorded next to the claim, to show that its report is matched by value
        // and leaves the claim unspent.
        writes.wrote(focus, 45, 10.0);
        // The claim is bound to focus, so an unknown zoom value neither matches it nor spends it.
        EXPECT_FALSE(writes.is_own(zoom, 40, 10.1)) << "a control the mode does not drive";
        EXPECT_TRUE(writes.is_own(focus, 45, 10.1)) << "the value written, reported";
        // 40 was never written, so it can pass only through the claim. Two calls of moved() left a
        // single claim, which is why the same 40 fails on the next line.
        EXPECT_TRUE(writes.is_own(focus, 40, 10.1)) << "the lens the switch moved, reported";
        EXPECT_FALSE(writes.is_own(focus, 40, 10.2)) << "the same value again: another program's";

        // An unspent claim ages like a written value: at 12.1 it is 2.1 old and explains nothing
        // any more.
        OwnWrites late;
        late.moved(focus, 10.0);
        EXPECT_FALSE(late.is_own(focus, 40, 12.1)) << "a report after the memory ran out";
    }

    TEST(CameraListProbe, ACameraThatIsThereButDoesNotOpenIsListed)
    {
        // These answers matter for camera 1 alone, whose capture never opens. A usable answer next
        // to a failed open stays unlisted, as nothing explains the failure.
        const struct {
            const char* name;
            CameraAccess access;
            bool listed;
        } cases[] = {
            { "streamed by another program", CameraAccess::in_use, true },
            { "refusing the user", CameraAccess::permission_denied, true },
            { "gone", CameraAccess::gone, false },
            { "no camera", CameraAccess::not_a_camera, false },
            { "failing for no known reason", CameraAccess::usable, false },
        };
        for (const auto& c : cases) {
            const auto log = std::make_shared<CameraLog>();
            // The log is captured by value, so the shared pointer keeps it alive in each camera
            // made here. A camera that fails is still an object, one whose script says it does not
            // open.
            const auto open = [log](int index, std::optional<int>) {
                CameraScript script;
                script.opens = index == 0;
                return std::make_unique<ScriptedCamera>(script, log);
            };
            // Index 0 is answered with gone as well, so its entry can come only from its open
            // capture. Indexes past 1 are gone too and add nothing to the expected list.
            const auto access
                = [&c](int index) { return index == 1 ? c.access : CameraAccess::gone; };
            const auto names = [] { return std::vector<std::string> { "Cam A", "Cam B" }; };
            // Camera 0 is expected in each row: a neighbour that fails must not cost a working
            // camera its entry.
            std::vector<DeviceEntry> expected { { 0, "Cam A" } };
            if (c.listed)
                expected.push_back({ 1, "Cam B" });
            EXPECT_EQ(list_webcams(names, open, 4, access), expected) << c.name;
        }
    }

    // --- the window ---

    constexpr double focus_reading = 120; // where the other program left the focus

    // Scripts camera 0 twice, once as a capture that fails and once as a device for its controls,
    // and builds the window on top. The helpers then play the other program by calling the
    // callbacks the window handed to its watch.
    class CameraSharingTest : public testing::Test {
    protected:
        // Camera 0, "Cam A", streamed by another program: its capture does not open, its
        // controls do.
        void SetUp() override
        {
            harness.watch = true;
            CameraScript busy;
            busy.opens = false;
            harness.cameras[0] = busy;
            harness.access[0] = CameraAccess::in_use;
            // A second script for the same index, used when the controls are opened without a
            // stream. Its values are what the window should show, such as a focus of 120 with
            // autofocus off.
            CameraScript controls;
            controls.props = { { cv::CAP_PROP_FOCUS, focus_reading }, { cv::CAP_PROP_AUTOFOCUS, 0 },
                { cv::CAP_PROP_PAN, 0 }, { cv::CAP_PROP_TILT, 0 }, { cv::CAP_PROP_ZOOM, 100 },
                { cv::CAP_PROP_EXPOSURE, 156 }, { cv::CAP_PROP_AUTO_EXPOSURE, 1 },
                { cv::CAP_PROP_WB_TEMPERATURE, 4000 }, { cv::CAP_PROP_AUTO_WB, 1 } };
            harness.controls_cameras[0] = controls;
            // Built last, because the camera list is already filled when make() returns and must
            // find the busy camera scripted.
            app = &harness.make();
        }

        // Brings the window into the controls-only hold and then empties the records, so that a
        // test sees the writes and messages of its own actions and not those of the start.
        void start_controls_only()
        {
            app->start();
            ASSERT_TRUE(app->controls_only());
            harness.log->clear();
            harness.statuses.clear();
        }

        std::string status() const { return app->status_text().toStdString(); }
        QString focus_box() const { return app->focus_spin->text_value(); }
        // The newest watch, the one that belongs to the current hold or preview. It needs a start
        // before it, since there is no last element to return from an empty list.
        AppHarness::ControlWatch& watch() { return harness.control_watches.back(); }

        // Another program writes `value` into the camera, which reports it to the watcher.
        void report(std::uint32_t id, int property, std::int64_t value)
        {
            // The value is put into the camera before the event goes out, so an event never runs
            // ahead of what the camera holds. This write lands in the same log as the window's
            // own, hence the clearing before the event; otherwise a check for echoed writes would
            // find it.
            app->cap->capture->set(property, double(value));
            harness.log->clear();
            notify(id, value);
        }
        // The camera reports `value` to the watcher, whatever the camera now holds.
        void notify(std::uint32_t id, std::int64_t value)
        {
            // The lambda refers to the harness's own record of the watch and copies id and value,
            // so it depends on no local of this function.
            auto& w = watch();
            AppHarness::from_watcher_thread([&w, id, value] { w.changed({ id, value }); });
        }

        AppHarness harness;
        WebcamApp* app = nullptr;
    };

    TEST_F(CameraSharingTest, StartOnACameraInUseOpensItsControlsOnly)
    {
        EXPECT_EQ(combo_text(app->cam_combo), "0: Cam A"); // listed though it did not open
        app->start();

        EXPECT_EQ(status(), "Camera in use by another program: controls only.");
        EXPECT_TRUE(app->controls_only());
        // A camera in use is an ordinary state with a status line of its own, so no message box
        // may appear.
        EXPECT_TRUE(harness.errors.empty());
        EXPECT_TRUE(harness.warnings.empty());
        EXPECT_EQ(app->video_label->text(), controls_only_explanation());
        EXPECT_TRUE(app->video_label->image().isNull());
        // The words take room in the preview's row, which gives a label without a picture none.
        EXPECT_GT(app->video_label->sizeHint().width(), 100);
        // The window shows what the camera holds, and writes none of it back.
        EXPECT_EQ(focus_box(), "120");
        EXPECT_FALSE(app->af_check->isChecked());
        // The log has not been cleared in this test, so it also covers the start itself: filling
        // the boxes from the camera must not trigger their write handlers.
        EXPECT_TRUE(harness.log->sets().empty());
        // Fatal on failure, because watch() below takes the last element.
        ASSERT_EQ(harness.control_watches.size(), 1u);
        EXPECT_EQ(watch().index, 0);
        EXPECT_TRUE(*watch().active);
    }

    TEST_F(CameraSharingTest, EveryControlWorksWithoutThePreview)
    {
        start_controls_only();
        // The rows run in order on one window and build on each other: from the scripted 120 the
        // first key raises the focus by 5 to 125, and the second brings it back to 120. A null
        // status means the text is not compared for that key.
        const struct {
            const char* keysym;
            const char* character;
            int property;
            const char* status;
        } keys[] = {
            { "KP_Decimal", ".", cv::CAP_PROP_FOCUS, "Focus 125" },
            { "KP_0", "0", cv::CAP_PROP_FOCUS, "Focus 120" },
            { "plus", "+", cv::CAP_PROP_ZOOM, nullptr },
            { "KP_8", "8", cv::CAP_PROP_TILT, nullptr },
            { "KP_4", "4", cv::CAP_PROP_PAN, nullptr },
            { "asterisk", "*", cv::CAP_PROP_EXPOSURE, nullptr },
            { "w", "w", cv::CAP_PROP_WB_TEMPERATURE, nullptr },
        };
        for (const auto& key : keys) {
            // Cleared for each key, or a write made by an earlier row could satisfy a later one.
            harness.log->clear();
            app->_on_key(KeyEvent { key.keysym, key.character });
            EXPECT_FALSE(harness.log->sets_of(key.property).empty()) << key.keysym;
            // A null pointer must not reach the comparison with a std::string.
            if (key.status) {
                EXPECT_EQ(status(), key.status) << key.keysym;
            }
        }
        harness.log->clear();
        app->af_check->click();
        // The box starts unchecked, as the camera was scripted with autofocus off, so one click
        // has to give exactly one write of 1.
        EXPECT_EQ(harness.log->sets_of(cv::CAP_PROP_AUTOFOCUS),
            (std::vector<std::pair<int, double>> { { cv::CAP_PROP_AUTOFOCUS, 1 } }));
        harness.log->clear();
        // The search for the largest focus value has to reach the camera with no frame to look at.
        app->find_max_focus();
        EXPECT_FALSE(harness.log->sets_of(cv::CAP_PROP_FOCUS).empty());
        EXPECT_TRUE(harness.warnings.empty());
    }

    TEST_F(CameraSharingTest, WhatNeedsThePictureSaysSoAndDoesNothingElse)
    {
        start_controls_only();
        // Peaking and the magnifier are each tried by key and by box, since both ways have to end
        // in the same refusal.
        const struct {
            const char* name;
            std::function<void()> act;
            const char* status;
        } cases[] = {
            { "Record", [this] { app->toggle_record(); },
                "Record needs the preview, which another program holds." },
            { "Best Focus", [this] { app->best_focus(); },
                "Best Focus needs the preview, which another program holds." },
            { "key P",
                [this] {
                    app->_on_key(KeyEvent { "p", "p" });
                },
                "Peaking needs the preview, which another program holds." },
            { "Peaking box", [this] { app->peaking_check->click(); },
                "Peaking needs the preview, which another program holds." },
            { "key L",
                [this] {
                    app->_on_key(KeyEvent { "l", "l" });
                },
                "Magnifier needs the preview, which another program holds." },
            { "Magnifier box", [this] { app->magnifier_check->click(); },
                "Magnifier needs the preview, which another program holds." },
        };
        // The rows share one window, and each one checks every switch. A mode left on by one row
        // would therefore show up at once.
        for (const auto& c : cases) {
            c.act();
            EXPECT_EQ(status(), c.status) << c.name;
            EXPECT_FALSE(app->is_recording) << c.name;
            EXPECT_FALSE(app->sweep_running()) << c.name;
            EXPECT_FALSE(app->peaking.get()) << c.name;
            // A click flips the box before any handler runs, so the refusal has to set it back as
            // well as leave the mode off.
            EXPECT_FALSE(app->peaking_check->isChecked()) << c.name;
            EXPECT_FALSE(app->magnifier.get()) << c.name;
            EXPECT_FALSE(app->magnifier_check->isChecked()) << c.name;
        }
        // Checked after all the rows: Best Focus in particular must not have moved the lens before
        // it gave up.
        EXPECT_TRUE(harness.log->sets().empty());
        EXPECT_TRUE(harness.warnings.empty());
        EXPECT_EQ(app->sharpness_label->text().toStdString(),
            "The sharpness meter needs the preview, which another program holds.");
    }

    TEST_F(CameraSharingTest, ThePreviewStartsByItselfOnceTheStreamIsFree)
    {
        start_controls_only();
        // Lets the event loop run with the camera still busy; an attempt made meanwhile must leave
        // the hold in place.
        AppHarness::pump(0.7);
        EXPECT_TRUE(app->controls_only()) << "the stream is still taken";

        CameraScript free;
        // Both records have to change, the script so that the capture opens and the access so that
        // the camera no longer counts as taken. No start() follows, so the window must notice by
        // itself.
        harness.cameras[0] = free;
        harness.access.erase(0);
        ASSERT_TRUE(AppHarness::wait_until([this] { return status() == "Camera 0 started"; }, 2.0))
            << status();
        EXPECT_FALSE(app->controls_only());
        EXPECT_TRUE(app->running);
        EXPECT_TRUE(app->video_label->text().isEmpty());
        // The started message does not prove that a picture arrives, so the test also waits for a
        // first read.
        EXPECT_TRUE(AppHarness::wait_until([this] { return harness.log->reads() > 0; }));
        // The controls' watch of the held camera ended; the preview's own began.
        ASSERT_EQ(harness.control_watches.size(), 2u);
        EXPECT_FALSE(*harness.control_watches[0].active);
        EXPECT_TRUE(*harness.control_watches[1].active);
    }

    TEST_F(CameraSharingTest, StopEndsTheHoldAndTheRetries)
    {
        start_controls_only();
        app->stop();
        EXPECT_EQ(status(), "Stopped");
        EXPECT_FALSE(app->controls_only());
        EXPECT_FALSE(app->running);
        EXPECT_FALSE(*watch().active);
        EXPECT_TRUE(app->video_label->text().isEmpty());
        // The camera is freed after Stop on purpose: a retry that was still pending would now
        // succeed and replace the status within the second that follows.
        harness.cameras[0] = CameraScript {};
        harness.access.erase(0);
        AppHarness::pump(1.0);
        EXPECT_EQ(status(), "Stopped") << "no start after Stop";
    }

    TEST_F(CameraSharingTest, ChangesByAnotherProgramShowWithoutBeingWrittenBack)
    {
        start_controls_only();
        // Each report is waited for before the next is sent, so the three changes are seen one by
        // one and a later one cannot hide an earlier one.
        report(V4L2_CID_FOCUS_ABSOLUTE, cv::CAP_PROP_FOCUS, 60);
        ASSERT_TRUE(AppHarness::wait_until([this] { return focus_box() == "60"; }, 1.0));
        report(V4L2_CID_FOCUS_AUTO, cv::CAP_PROP_AUTOFOCUS, 1);
        ASSERT_TRUE(AppHarness::wait_until([this] { return app->af_check->isChecked(); }, 1.0));
        report(V4L2_CID_FOCUS_AUTO, cv::CAP_PROP_AUTOFOCUS, 0);
        ASSERT_TRUE(AppHarness::wait_until([this] { return !app->af_check->isChecked(); }, 1.0));
        // Gives a late write time to show up before the log is found empty.
        AppHarness::pump(0.1);
        EXPECT_TRUE(harness.log->sets().empty()) << "an event-driven update echoed to the camera";

        // The program's own writes come back as events too, late, and a mode switch reports the
        // value it left: the box keeps what the camera holds.
        app->_on_key(KeyEvent { "KP_Decimal", "." }); // 65
        app->_on_key(KeyEvent { "KP_Decimal", "." }); // 70
        ASSERT_EQ(focus_box(), "70");
        harness.log->clear();
        // These events leave the camera untouched, so it still holds 70. 65 is the older of the
        // two writes, 70 the last one and 60 the value before both; following any of them blindly
        // would make the box jump back.
        notify(V4L2_CID_FOCUS_ABSOLUTE, 65);
        notify(V4L2_CID_FOCUS_ABSOLUTE, 70);
        notify(V4L2_CID_FOCUS_ABSOLUTE, 60);
        AppHarness::pump(0.2);
        EXPECT_EQ(focus_box(), "70");
        EXPECT_TRUE(harness.log->sets().empty());
        // A report after the watch ended is dropped.
        auto& old = watch();
        app->stop();
        // 10 differs from the 70 on show, so a report that slipped through would be visible.
        AppHarness::from_watcher_thread([&old] { old.changed({ V4L2_CID_FOCUS_ABSOLUTE, 10 }); });
        AppHarness::pump(0.1);
        EXPECT_EQ(focus_box(), "70");
    }

    TEST_F(CameraSharingTest, ACameraGoneWhileHeldForItsControlsStops)
    {
        start_controls_only();
        auto& w = watch();
        // Losing the camera is reported from the watcher's thread, so the stop shows up only once
        // the event loop has run.
        AppHarness::from_watcher_thread([&w] { w.gone(); });
        ASSERT_TRUE(AppHarness::wait_until([this] { return status() == "Camera stopped"; }, 1.0));
        EXPECT_FALSE(app->controls_only());
        EXPECT_FALSE(app->running);
    }

    TEST_F(CameraSharingTest, ARefusedCameraIsListedAndStartSaysWhatToDo)
    {
        // A harness of its own, as the fixture's window was already built around a busy camera.
        AppHarness refused;
        refused.device_names = { "Cam A" };
        refused.access[0] = CameraAccess::permission_denied;
        WebcamApp& other = refused.make();
        EXPECT_EQ(combo_text(other.cam_combo), "0: Cam A");
        other.start();
        // Comparing the whole list also proves that the box appears once.
        EXPECT_EQ(refused.errors,
            (std::vector<Box> { { "Camera",
                "Permission denied: add yourself to the video group (sudo adduser $USER video), "
                "then log in again." } }));
        EXPECT_FALSE(other.running);
        EXPECT_TRUE(refused.warnings.empty());
    }

    TEST_F(CameraSharingTest, TheCameraListFollowsCamerasAndKeepsTheSelection)
    {
        // Checked first, since the calls below need a callback to hand to the watcher thread.
        ASSERT_TRUE(harness.devices_changed);
        // Names and scripts are changed before the signal, because the update reads them when it
        // runs. Camera 0 stays listed throughout by being in use.
        harness.device_names = { "Cam A", "Cam B" };
        harness.cameras[1] = CameraScript {};
        AppHarness::from_watcher_thread(harness.devices_changed);
        ASSERT_TRUE(AppHarness::wait_until([this] { return app->cam_combo->count() == 2; }, 2.0));
        EXPECT_EQ(combo_text(app->cam_combo), "0: Cam A");

        // Selects an entry that is not the first, so that keeping it can be told from falling back
        // to the top.
        set_combo_text(app->cam_combo, "1: Cam B");
        harness.device_names = { "Cam A", "Cam B", "Cam C" };
        harness.cameras[2] = CameraScript {};
        AppHarness::from_watcher_thread(harness.devices_changed);
        ASSERT_TRUE(AppHarness::wait_until([this] { return app->cam_combo->count() == 3; }, 2.0));
        EXPECT_EQ(combo_text(app->cam_combo), "1: Cam B");

        // Cam B loses its script and its name, but the empty name keeps the third place for Cam C.
        // The list shrinks from three to two entries, and as "1: Cam B" is not among them the
        // selection moves to the first.
        harness.cameras.erase(1);
        harness.device_names = { "Cam A", "", "Cam C" };
        AppHarness::from_watcher_thread(harness.devices_changed);
        ASSERT_TRUE(AppHarness::wait_until([this] { return app->cam_combo->count() == 2; }, 2.0));
        EXPECT_EQ(combo_text(app->cam_combo), "0: Cam A");
        EXPECT_FALSE(app->running) << "a list update starts no camera";
        EXPECT_TRUE(harness.errors.empty());
    }

}
}
