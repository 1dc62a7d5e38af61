// Recording with the scripted camera: the Record command, the file it names and the writer it
// opens, in a temporary working directory with real files read back by OpenCV.
#include "app/webcam_app.h"
#include "app_harness.h"
#include "recording_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::Box;
    using testing_support::CameraScript;
    using testing_support::read_video;
    using testing_support::RecordingDirectory;
    using testing_support::ScriptedCamera;

    // A capture in `cap` without a running preview, as Record sees it after a Start.
    void give_capture(AppHarness& h, CameraScript script)
    {
        // The tests call h.make() before this, since it writes into the app. The script is moved
        // into the camera, so settings on it must be complete by then, and the camera shares
        // h.log, which is how a test can see the property reads that Record makes.
        h.app().cap = std::make_shared<SharedCapture>();
        h.app().cap->capture = std::make_unique<ScriptedCamera>(std::move(script), h.log);
    }

    class RecordCommandTest : public testing::Test {
    protected:
        RecordingDirectory dir;
        // Declared after dir, so it is destroyed first: the app and any writer it still holds are
        // gone before the directory object is.
        AppHarness h;
    };

    TEST_F(RecordCommandTest, WithoutACameraWarnsAndMakesNoFile)
    {
        h.make();
        h.app().toggle_record();
        // Comparing the whole list also proves that the warning came exactly once.
        EXPECT_EQ(h.warnings, (std::vector<Box> { { "Record", "Start camera first." } }));
        EXPECT_FALSE(h.app().is_recording);
        EXPECT_TRUE(dir.files().empty());
        EXPECT_EQ(h.app().status_text(), "Ready");
    }

    TEST_F(RecordCommandTest, OpensAWriterAtTheReportedSizeAndRateAndEndsIt)
    {
        h.make();
        CameraScript script;
        script.size = { 160, 120 };
        give_capture(h, script);
        h.app().record_fps = 29;
        // Drops whatever was logged during setup, so that the count of two below covers the calls
        // made by toggle_record alone.
        h.log->clear();

        h.app().toggle_record();
        ASSERT_TRUE(h.app().is_recording);
        EXPECT_TRUE(h.app().video_writer && h.app().video_writer->isOpened());
        EXPECT_EQ(h.app().status_text(), "Recording recording_20250307_210503.mp4");
        const auto calls = h.log->calls();
        // An ASSERT, because the indexing below would run past the end of a shorter list.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].prop, cv::CAP_PROP_FRAME_HEIGHT) << "height is read first";
        EXPECT_EQ(calls[1].prop, cv::CAP_PROP_FRAME_WIDTH);
        EXPECT_EQ(dir.files(), (std::vector<std::string> { "recording_20250307_210503.mp4" }));

        // The same command ends the recording: the second call finds is_recording set, drops the
        // writer and writes its own status text.
        h.app().toggle_record();
        EXPECT_FALSE(h.app().is_recording);
        EXPECT_EQ(h.app().video_writer, nullptr);
        EXPECT_EQ(h.app().status_text(), "Recording stopped");
        EXPECT_TRUE(h.errors.empty());
        EXPECT_TRUE(h.warnings.empty());
    }

    TEST_F(RecordCommandTest, NeverOverwritesAFileOfTheSameName)
    {
        h.make();
        give_capture(h, CameraScript {});
        // These names are only reported as taken and are not on the disk, which is why the
        // directory listing below holds just the _3 file. The plain name and _2 are both refused,
        // so the suffix goes on to 3.
        h.existing_files = { "recording_20250307_210503.mp4", "recording_20250307_210503_2.mp4" };
        h.app().toggle_record();
        EXPECT_EQ(h.app().status_text(), "Recording recording_20250307_210503_3.mp4");
        EXPECT_EQ(dir.files(), (std::vector<std::string> { "recording_20250307_210503_3.mp4" }));
        h.app().toggle_record();
        EXPECT_FALSE(h.app().is_recording);
    }

    // One way for Record to fail. The name becomes part of the test's name, so it must be unique
    // and use only letters, digits and underscores.
    struct WriterFailure {
        const char* name;
        // Runs after h.make() and before the command, so it can replace the capture or the app's
        // seams.
        std::function<void(AppHarness&)> arrange;
    };

    void PrintTo(const WriterFailure& c, std::ostream* os) { *os << c.name; }

    class WriterFailureTest : public testing::TestWithParam<WriterFailure> {
    protected:
        RecordingDirectory dir;
        AppHarness h;
    };

    TEST_P(WriterFailureTest, ShowsTheErrorAndChangesNothing)
    {
        h.make();
        GetParam().arrange(h);
        // A recognisable text set beforehand, so the check after the command shows that a failed
        // start leaves the status alone.
        h.app().set_status("Camera 0 started");
        h.app().toggle_record();
        EXPECT_EQ(h.errors, (std::vector<Box> { { "Record", "Failed to start recording." } }));
        EXPECT_FALSE(h.app().is_recording);
        EXPECT_EQ(h.app().video_writer, nullptr);
        EXPECT_EQ(h.app().status_text(), "Camera 0 started");
        // Holds for failures before and after a file is created: none may be left behind.
        EXPECT_TRUE(dir.files().empty());
    }

    INSTANTIATE_TEST_SUITE_P(Failures, WriterFailureTest,
        testing::Values(WriterFailure { "unopened_capture_reports_zero_size",
                            [](AppHarness& h) {
                                CameraScript script;
                                script.opens = false;
                                give_capture(h, script);
                            } },
            WriterFailure { "capture_throws_on_size",
                [](AppHarness& h) {
                    CameraScript script;
                    // Height is the first property read, so the exception comes before any size is
                    // known and must not escape toggle_record.
                    script.throwing = { cv::CAP_PROP_FRAME_HEIGHT };
                    give_capture(h, script);
                } },
            WriterFailure { "size_not_a_number",
                [](AppHarness& h) {
                    CameraScript script;
                    // NaN compares false with every number, so a plain test for a size of zero or
                    // less would let it through, and converting it to int is undefined.
                    script.props[cv::CAP_PROP_FRAME_WIDTH] = std::nan("");
                    give_capture(h, script);
                } },
            WriterFailure { "directory_cannot_be_examined",
                [](AppHarness& h) {
                    give_capture(h, CameraScript {});
                    // Every candidate name looks taken, so the search for a free one has to give
                    // up; without a limit toggle_record would never return.
                    h.app().seams.file_exists = [](const std::string&) { return true; };
                } }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST_F(RecordCommandTest, StopsEndRecordingReleasesTheWriterAndKeepsThePacing)
    {
        h.make();
        give_capture(h, CameraScript {});
        h.app().toggle_record();
        ASSERT_TRUE(h.app().is_recording);
        h.app().end_recording_on_stop();
        EXPECT_FALSE(h.app().is_recording);
        EXPECT_EQ(h.app().video_writer, nullptr);
        // Still the text from the start of the recording, unlike toggle_record, which would have
        // changed it to "Recording stopped".
        EXPECT_EQ(h.app().status_text(), "Recording recording_20250307_210503.mp4")
            << "stop writes its own texts";
        // Here is_recording is already false and video_writer null, so the call must cope with
        // both.
        h.app().end_recording_on_stop();
        EXPECT_FALSE(h.app().is_recording) << "a second end is harmless";
    }

}
}
