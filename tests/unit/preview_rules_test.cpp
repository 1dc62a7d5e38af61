// The preview's pure rules: the frame rates, the focus text, the camera index of a combo entry.
// The requested size is read in resolution_text_test.cpp.
#include "camera/entry_index.h"
#include "preview/focus_overlay.h"
#include "preview/frame_rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace varnolde {
namespace {

    struct RateCase {
        const char* name;
        double reading;
        double fps; // NaN: the reading is kept as it is
        int record_fps;
    };

    class FrameRateTest : public testing::TestWithParam<RateCase> { };

    TEST_P(FrameRateTest, KeepsAUsableRecordingRate)
    {
        const RateCase& c = GetParam();
        const double fps = fps_from_reading(c.reading);
        if (std::isnan(c.fps))
            EXPECT_TRUE(std::isnan(fps));
        else
            EXPECT_EQ(fps, c.fps);
        EXPECT_EQ(record_fps_from(fps), c.record_fps);
    }

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();

    INSTANTIATE_TEST_SUITE_P(Readings, FrameRateTest,
        testing::Values(RateCase { "thirty", 30.0, 30.0, 30 },
            RateCase { "ntsc_truncated", 29.97, 29.97, 29 },
            RateCase { "zero_means_unknown", 0.0, 30.0, 30 },
            RateCase { "half_a_frame_truncates_to_zero", 0.5, 0.5, 30 },
            RateCase { "negative_kept_but_not_recorded", -1.0, -1.0, 30 },
            RateCase { "not_a_number", nan, nan, 30 }, RateCase { "infinite", inf, inf, 30 },
            RateCase { "sixty", 60.0, 60.0, 60 }, RateCase { "beyond_int", 1e12, 1e12, 30 }),
        [](const auto& info) { return std::string(info.param.name); });

    struct OverlayCase {
        const char* name;
        FocusReading reading;
        std::string text;
    };

    class FocusOverlayTest : public testing::TestWithParam<OverlayCase> { };

    TEST_P(FocusOverlayTest, SaysWhatTheFocusIs)
    {
        EXPECT_EQ(focus_overlay_text(GetParam().reading), GetParam().text);
    }

    INSTANTIATE_TEST_SUITE_P(Readings, FocusOverlayTest,
        testing::Values(OverlayCase { "autofocus", { true, 205, 0, 255 }, "Focus: Auto" },
            OverlayCase { "defaults", { false, 200, 0, 255 }, "Focus: 200 (0-255)" },
            OverlayCase { "manual", { false, 205, 0, 255 }, "Focus: 205 (0-255)" },
            OverlayCase {
                "after_the_ceiling_probe", { false, 1023, 0, 1023 }, "Focus: 1023 (0-1023)" },
            OverlayCase { "negative_numbers", { false, -20, -50, 0 }, "Focus: -20 (-50-0)" },
            OverlayCase { "unreadable_text", { false, std::nullopt, 0, 255 }, "Focus: ? (0-255)" },
            OverlayCase {
                "unreadable_under_autofocus", { true, std::nullopt, 0, 255 }, "Focus: Auto" },
            // A camera without a focus control: no number, which would mean nothing.
            OverlayCase { "fixed_focus", { false, 200, 0, 255, true }, "Focus: fixed" },
            OverlayCase { "fixed_focus_with_unreadable_text", { false, std::nullopt, 0, 255, true },
                "Focus: fixed" },
            // A camera with autofocus and no manual focus runs its autofocus.
            OverlayCase { "autofocus_only", { true, 200, 0, 255, true }, "Focus: Auto" }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(FocusOverlay, ReusesTheTextItWritesInto)
    {
        std::string text = "something much longer than any focus text ever is";
        compose_focus_text(text, { false, 7, 0, 255 });
        EXPECT_EQ(text, "Focus: 7 (0-255)");
    }

    struct EntryCase {
        const char* name;
        QString text;
        std::optional<int> index;
    };

    class CameraEntryIndexTest : public testing::TestWithParam<EntryCase> { };

    TEST_P(CameraEntryIndexTest, TakesTheNumberBeforeTheFirstColon)
    {
        EXPECT_EQ(camera_entry_index(GetParam().text), GetParam().index)
            << GetParam().text.toStdString();
    }

    INSTANTIATE_TEST_SUITE_P(Entries, CameraEntryIndexTest,
        testing::Values(EntryCase { "listed_camera", "1: USB Camera", 1 },
            EntryCase { "default_entry", "0: Default", 0 },
            EntryCase { "name_with_colons", "2: Cam: front: left", 2 },
            EntryCase { "two_digits", "12: Capture", 12 },
            EntryCase { "no_colon_whole_text", "3", 3 },
            EntryCase { "blanks_around_index", " 4 : X", 4 },
            EntryCase { "empty", "", std::nullopt },
            EntryCase { "name_only", "USB Camera", std::nullopt },
            EntryCase { "nothing_before_colon", ": X", std::nullopt },
            EntryCase { "fraction", "1.5: X", std::nullopt },
            EntryCase { "letters_after_digits", "1a: X", std::nullopt },
            EntryCase { "beyond_int", "99999999999: X", std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
