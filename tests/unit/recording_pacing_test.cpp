#include "recording/pacing.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    // A stretch of frame-loop passes at a steady rate, after the wall clock jumped by `jump` s.
    struct Stretch {
        double seconds;
        double pass_fps;
        double jump = 0.0;
    };

    // The worked example's columns: whether the pass wrote, and the accumulator after it.
    struct Pass {
        bool written;
        double accum_ms;
    };

    struct PacingCase {
        const char* name;
        int record_fps;
        std::vector<Stretch> stretches; // after a first pass at the recording's start
        int frames; // frames in the file at the end
        int frames_tolerance;
        std::vector<Pass> first_passes; // checked when given
        double final_accum_min;
        double final_accum_max;
        int longest_unwritten_run_min = 0; // a clock set back: passes that write nothing
        int longest_written_run_min = 0; // a slow stretch or a clock set forward being made up
    };

    void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

    struct PacingRun {
        std::vector<bool> written;
        std::vector<double> accum;
    };

    PacingRun simulate(const PacingCase& c)
    {
        std::vector<double> times { 1000.0 };
        double t = times.front();
        for (const auto& stretch : c.stretches) {
            t += stretch.jump;
            const double base = t;
            const long passes = std::lround(stretch.seconds * stretch.pass_fps);
            for (long k = 1; k <= passes; ++k)
                times.push_back(base + k / stretch.pass_fps);
            t = base + stretch.seconds;
        }
        PacingState state;
        PacingRun run;
        for (double now : times) {
            run.written.push_back(pacing_step(state, now, c.record_fps));
            run.accum.push_back(state.accum);
        }
        return run;
    }

    int longest_run(const std::vector<bool>& written, bool value)
    {
        int longest = 0;
        int current = 0;
        for (bool w : written) {
            current = w == value ? current + 1 : 0;
            longest = std::max(longest, current);
        }
        return longest;
    }

    class PacingTest : public testing::TestWithParam<PacingCase> { };

    TEST_P(PacingTest, WritesTheFramesThatKeepTheFileInRealTime)
    {
        const auto& c = GetParam();
        const PacingRun run = simulate(c);
        const int frames
            = static_cast<int>(std::count(run.written.begin(), run.written.end(), true));
        EXPECT_NEAR(frames, c.frames, c.frames_tolerance);
        EXPECT_TRUE(run.written.front()) << "the first pass of a recording always writes";
        for (size_t i = 0; i < c.first_passes.size(); ++i) {
            EXPECT_EQ(run.written[i], c.first_passes[i].written) << "pass " << i + 1;
            EXPECT_NEAR(run.accum[i] * 1000.0, c.first_passes[i].accum_ms, 0.05)
                << "pass " << i + 1;
        }
        EXPECT_GE(run.accum.back(), c.final_accum_min);
        EXPECT_LE(run.accum.back(), c.final_accum_max);
        EXPECT_GE(longest_run(run.written, false), c.longest_unwritten_run_min);
        EXPECT_GE(longest_run(run.written, true), c.longest_written_run_min);
    }

    constexpr double third = 1.0 / 30.0;

    INSTANTIATE_TEST_SUITE_P(WorkedExamples, PacingTest,
        testing::Values(PacingCase { "camera_60fps_every_second_frame", 30, { { 1.0, 60.0 } }, 31,
                            1, {}, 0.0, third },
            PacingCase { "camera_60fps_for_a_minute_keeps_30_per_second", 30, { { 60.0, 60.0 } },
                1801, 1, {}, 0.0, third },
            // Every written frame keeps its own time in the file, so a camera that slows down
            // (15 of 30 fps in a dim room) gives a file of 15 frames a second that plays in real
            // time, and the stretch is never made up afterwards: the remainder stays at one
            // interval. (Frames at a fixed rate played such a stretch at double speed, and the
            // 290 frames that worked off its debt later at half speed.)
            PacingCase { "camera_15fps_every_frame_151_in_10s", 30, { { 10.0, 15.0 } }, 151, 0,
                { { true, 0.0 }, { true, 33.33 }, { true, 33.33 }, { true, 33.33 },
                    { true, 33.33 } },
                third - 1e-9, third + 1e-9, 0, 151 },
            PacingCase { "camera_15fps_then_60fps_is_not_made_up_afterwards", 30,
                { { 10.0, 15.0 }, { 5.0, 60.0 } }, 301, 1, {}, 0.0, third, 0, 151 },
            PacingCase { "camera_29_97fps_reported_as_29", 29, { { 10.0, 29.97 } }, 291, 1, {}, 0.0,
                1.0 / 29.0 },
            PacingCase { "wall_clock_set_back_one_second", 30,
                { { 2.0, 60.0 }, { 3.0, 60.0, -1.0 } }, 121, 1, {}, 0.0, third, 60 },
            // The skipped second shows as a second without frames, at its time in the file.
            PacingCase { "wall_clock_set_forward_one_second", 30,
                { { 2.0, 60.0 }, { 3.0, 60.0, 1.0 } }, 151, 1, {}, 0.0, third }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(PacingInterval, IsOneOverTheRecordRateNeverLongerThanASecond)
    {
        EXPECT_DOUBLE_EQ(pacing_interval(30), 1.0 / 30.0);
        EXPECT_DOUBLE_EQ(pacing_interval(29), 1.0 / 29.0);
        EXPECT_DOUBLE_EQ(pacing_interval(1), 1.0);
        EXPECT_DOUBLE_EQ(pacing_interval(0), 1.0);
        EXPECT_DOUBLE_EQ(pacing_interval(-5), 1.0);
    }

    TEST(PacingStep, ANewRecordingStartsItsOwnClock)
    {
        // A stale state from an earlier recording would pace the new one with the old time; the
        // start of a recording resets it, and the first step writes whatever the clock says.
        PacingState state;
        EXPECT_TRUE(pacing_step(state, 500.0, 30));
        EXPECT_EQ(state.last_ts, 500.0);
        EXPECT_EQ(state.accum, 0.0);
        EXPECT_FALSE(pacing_step(state, 500.001, 30)) << "a millisecond later is too soon";
        EXPECT_NEAR(state.accum, 0.001, 1e-9);
    }

}
}
