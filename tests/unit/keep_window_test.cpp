/*
 * Drives the window's Keep box and K key and checks what ends up in the kept settings file, the
 * status line and the box. KeepBed supplies the surroundings through the app's seams: a file in a
 * temporary directory, the list of attached cameras, the values read from the device and a counter
 * in place of the keeper's start. The window's writes to its capture do not reach KeepBed's
 * values, so a test that changes focus sets them by hand and then calls settle() before it reads
 * the file. The start cases build their own harness, because the file has to exist before the
 * camera starts.
 */
#include "camera/combo_text.h"
#include "controls_fixture.h"
#include "keep/keep_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace varnolde::testing_support {
namespace {

    const UsbCamera with_serial { "video0", "046d", "08e5", "9D46D6AF", "1-1" };
    // The name with_serial is filed under. Adding " port 1-1" gives its second name.
    const std::string serial_key = "046d:08e5 serial 9D46D6AF";

    // The kept settings file in a directory of its own, the camera's identity and the values
    // a descriptor of its own would read from it.
    struct KeepBed {
        KeepBed()
            : dir(::testing::TempDir() + "keep-window-" + std::to_string(::getpid()))
        {
            // Only removed and not created again: the file's directory does not exist at first,
            // and saving has to make it.
            std::filesystem::remove_all(dir);
            path = dir + "/varnolde/kept-settings";
        }
        ~KeepBed() { std::filesystem::remove_all(dir); }

        // The callbacks hold a pointer to the bed and look at its members when called, so a test
        // can change attached or values after wiring and the window sees the change.
        void wire(WebcamApp& app)
        {
            app.seams.keep_file = path;
            app.seams.attached_cameras = [this] { return attached; };
            app.seams.read_kept_values = [this](int, const std::vector<std::uint32_t>& ids) {
                KeptSet read;
                // An id the device does not have is left out of the result and not given as 0.
                for (const auto id : ids)
                    if (values.count(id))
                        read[id] = values.at(id);
                return read;
            };
            app.seams.start_keeper = [this] { ++keepers_started; };
        }
        // Reads from disk at each call, so it shows what was really saved and not what the window
        // has in mind.
        KeepFileRead file() const { return read_keep_file(path); }

        std::string dir;
        std::string path;
        std::vector<UsbCamera> attached { with_serial };
        // The device's state as the window would read it. Nothing in the bed updates it.
        KeptSet values { { V4L2_CID_FOCUS_AUTO, 1 }, { V4L2_CID_FOCUS_ABSOLUTE, 40 },
            { V4L2_CID_ZOOM_ABSOLUTE, 100 } };
        int keepers_started = 0;
    };

    // Lets the window's gathered writes of kept changes run.
    void settle()
    {
        QElapsedTimer waited;
        waited.start();
        // Runs the event loop for 300 ms. A plain sleep would not do: timers and posted calls are
        // handled only while events are processed.
        while (waited.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    class KeepWindowTest : public ControlsTest {
    protected:
        void SetUp() override
        {
            // The base comes first, as wiring dereferences app.
            ControlsTest::SetUp();
            bed.wire(*app);
        }
        KeepBed bed;
    };

    TEST_F(KeepWindowTest, KeyKKeepsTheCamerasSettingsAndStartsTheKeeperThenLetsThemGo)
    {
        attach_camera();
        app->_on_key(KeyEvent { "k", "k" });
        EXPECT_TRUE(app->keep_check->isChecked());
        EXPECT_EQ(harness.statuses.back(), "Keep settings on");
        // Keep files everything the device reports, under the plain serial and under serial and
        // port.
        EXPECT_EQ(bed.file().cameras,
            (KeptCameras { { serial_key, bed.values }, { serial_key + " port 1-1", bed.values } }));
        EXPECT_EQ(bed.keepers_started, 1);

        app->_on_key(KeyEvent { "K", "K" });
        EXPECT_FALSE(app->keep_check->isChecked());
        EXPECT_EQ(harness.statuses.back(), "Keep settings off");
        // Letting go of the last kept camera leaves no file, not an empty one.
        EXPECT_EQ(bed.file().problem, KeepFileProblem::missing);
    }

    TEST_F(KeepWindowTest, AChangeTheUserMakesWhileKeptIsWrittenAndNoneWithKeepOff)
    {
        attach_camera({ { cv::CAP_PROP_FOCUS, 40.0 } });
        app->_change_focus(5);
        // What the step of 5 would have left on the device: autofocus off, focus 40 + 5.
        bed.values[V4L2_CID_FOCUS_AUTO] = 0;
        bed.values[V4L2_CID_FOCUS_ABSOLUTE] = 45;
        settle();
        EXPECT_EQ(bed.file().problem, KeepFileProblem::missing) << "Keep off: no file";

        // Ticking the box files the state of this moment: autofocus 0, focus 45, zoom 100.
        app->keep_check->click();
        app->_change_focus(5);
        bed.values[V4L2_CID_FOCUS_ABSOLUTE] = 50;
        bed.values[V4L2_CID_ZOOM_ABSOLUTE] = 300; // another program's: not the user's change
        settle();
        const auto kept = bed.file().cameras.at(serial_key);
        EXPECT_EQ(kept.at(V4L2_CID_FOCUS_AUTO), 0);
        EXPECT_EQ(kept.at(V4L2_CID_FOCUS_ABSOLUTE), 50);
        // Still the value from the click. The device says 300 by now, but a focus step brings only
        // the focus controls up to date.
        EXPECT_EQ(kept.at(V4L2_CID_ZOOM_ABSOLUTE), 100);
    }

    TEST_F(KeepWindowTest, ACameraKnownByItsPortSaysSo)
    {
        // Replaces the camera before it is attached, so that the window meets only one without a
        // serial.
        bed.attached = { { "video0", "1bcf", "2284", "", "1-3.2" } };
        attach_camera();
        app->keep_check->click();
        EXPECT_EQ(harness.statuses.back().toStdString(),
            "Keep: this camera has no serial of its own, so it is known by its USB port 1-3.2");
        EXPECT_EQ(bed.file().cameras.count("1bcf:2284 port 1-3.2"), 1u);
    }

    TEST_F(KeepWindowTest, AKeptCameraBesideAnIdenticalOneStaysKeptAndSaysItIsKnownByItsPort)
    {
        attach_camera();
        app->keep_check->click();
        // Started again with an identical camera, the same serial, plugged in on another port.
        bed.attached.push_back({ "video2", "046d", "08e5", "9D46D6AF", "1-2" });
        // Called directly, as though camera 0 had just been started again, so that the new list of
        // cameras is taken into account.
        const auto status = app->_keep_camera_started(0);
        EXPECT_TRUE(app->keep_check->isChecked());
        EXPECT_EQ(status.value_or("").toStdString(),
            "Keep: another camera shares this camera's serial, so it is known by its USB port 1-1");
        app->_change_focus(5);
        bed.values[V4L2_CID_FOCUS_AUTO] = 0;
        bed.values[V4L2_CID_FOCUS_ABSOLUTE] = 45;
        settle();
        // Both names follow the change. The plain serial name has to as well, or the camera would
        // find old settings once it is alone again.
        EXPECT_EQ(bed.file().cameras.at(serial_key).at(V4L2_CID_FOCUS_ABSOLUTE), 45);
        EXPECT_EQ(bed.file().cameras.at(serial_key + " port 1-1").at(V4L2_CID_FOCUS_ABSOLUTE), 45);
    }

    TEST_F(KeepWindowTest, WithoutARunningCameraOrAUsbIdentityNothingIsKept)
    {
        // No camera has been attached yet at this point.
        app->_on_key(KeyEvent { "k", "k" });
        EXPECT_EQ(harness.statuses.back(), "Keep: start a camera first");
        // From here on a camera runs, but the list of USB cameras offers nothing to know it by.
        bed.attached.clear();
        attach_camera();
        app->_on_key(KeyEvent { "k", "k" });
        EXPECT_FALSE(app->keep_check->isChecked());
        EXPECT_EQ(bed.file().problem, KeepFileProblem::missing);
        EXPECT_EQ(bed.keepers_started, 0);
    }

    struct StartCase {
        const char* name;
        const char* file; // nullptr: none
        bool kept;
        bool autofocus_written;
        // Only a part of the text, because the message for a damaged file goes on with a name
        // after it.
        const char* status; // in the last status text
    };

    class KeepStartTest : public ::testing::TestWithParam<StartCase> { };

    TEST_P(KeepStartTest, StartTakesTheKeptAutofocusStateOrSaysWhyNot)
    {
        // Declared before the harness and so destroyed after it, as the wired callbacks point into
        // the bed.
        KeepBed bed;
        AppHarness harness;
        harness.cameras[0] = CameraScript {};
        WebcamApp& app = harness.make();
        bed.wire(app);
        // Written before start(), which is when the kept state is looked up.
        if (GetParam().file) {
            std::filesystem::create_directories(bed.dir + "/varnolde");
            std::ofstream(bed.path) << GetParam().file;
        }
        set_combo_text(app.cam_combo, "0: Cam A");
        harness.log->clear();
        app.start();
        EXPECT_EQ(app.keep_check->isChecked(), GetParam().kept);
        // Exactly one autofocus write: the kept state replaces the usual 1 and does not follow it,
        // so the camera does not hunt for focus first.
        EXPECT_EQ(harness.log->sets_of(cv::CAP_PROP_AUTOFOCUS),
            (Writes { { cv::CAP_PROP_AUTOFOCUS, GetParam().autofocus_written ? 1.0 : 0.0 } }));
        EXPECT_NE(harness.statuses.back().toStdString().find(GetParam().status), std::string::npos)
            << harness.statuses.back().toStdString();
        app.stop();
    }

    // The camera attached is with_serial. A file for the same product with serial OTHER therefore
    // changes nothing, and a section cut off before its closing bracket counts as damage: the
    // camera still starts, with autofocus on.
    INSTANTIATE_TEST_SUITE_P(Files, KeepStartTest,
        ::testing::Values(StartCase { "nothing_kept", nullptr, false, true, "Camera 0 started" },
            StartCase { "kept_manual_focus",
                "varnolde-kept-settings 1\n[046d:08e5 serial 9D46D6AF]\nfocus_auto=0\n"
                "focus_absolute=150\n",
                true, false, "Camera 0 started" },
            StartCase { "another_camera_kept",
                "varnolde-kept-settings 1\n[046d:08e5 serial OTHER]\nfocus_auto=0\n", false, true,
                "Camera 0 started" },
            StartCase { "damaged_file", "varnolde-kept-settings 1\n[046d:08e5", false, true,
                "is damaged: it is set aside as" }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
