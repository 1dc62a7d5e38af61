/*
 * Runs the focus search against a simulated lens and checks where it ends, which values it writes
 * and which frames it samples. SweepRun plays camera and caller: it takes a due write from the
 * sweep, reports it as made together with the newest frame number, then feeds numbered frames
 * whose sharpness comes from a curve, until the sweep has finished. Because sharpness is a known
 * function of lens position, each run has a known right answer. The order matters: frames count
 * only after their write has been reported, and then only once a few have passed.
 */
#include "controls/focus_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace varnolde {
namespace {

    using Curve = std::function<double(int focus)>;

    // Is 1 at the peak and about 0.61 one width away from it, the same on both sides.
    double gaussian(double x, double peak, double width)
    {
        return std::exp(-(x - peak) * (x - peak) / (2.0 * width * width));
    }

    // A camera for the search: frame n shows the lens where it was `lag` frames before it was
    // read (frames already queued when a write was made), and the window sees only every
    // `delivered_every`-th frame (the others are dropped on the way to it).
    struct SweepRun {
        // Where the lens stands before any write takes effect. Early frames show this position, so
        // a sample taken too soon reads the sharpness at 200.
        int lens = 200;
        int lag = 0;
        int delivered_every = 1;
        std::uint64_t frames = 0;
        std::vector<int> writes;
        std::vector<std::pair<std::uint64_t, int>> history; // (newest frame at write, value)

        // The history is in write order, so the last entry that matches wins. With a lag of 4 and
        // a write made at frame 10, frames 11 to 14 still show the old position and frame 15 is
        // the first to show the new one.
        int lens_for(std::uint64_t frame) const
        {
            int shown = lens;
            for (const auto& [at, value] : history)
                if (at + static_cast<std::uint64_t>(lag) < frame)
                    shown = value;
            return shown;
        }

        // Runs the sweep to its end; returns false when it had not ended after many frames.
        bool run(FocusSweep& sweep, const Curve& curve)
        {
            // The frame limit turns a sweep that never ends into a failed test instead of a hang.
            while (!sweep.finished() && frames < 100000) {
                if (const auto value = sweep.due_write()) {
                    writes.push_back(*value);
                    history.emplace_back(frames, *value);
                    // Reported before the counter moves on, so the sweep gets the number of the
                    // newest frame that already existed at the write. The settle wait is counted
                    // from that number.
                    sweep.written(frames);
                }
                ++frames;
                // Dropped frames still use up their numbers: with 3, the sweep sees frames 3, 6, 9
                // and must judge by number, not by how many calls it got.
                if (frames % static_cast<std::uint64_t>(delivered_every) == 0)
                    sweep.on_frame(frames, curve(lens_for(frames)));
            }
            return sweep.finished();
        }
    };

    struct PeakCase {
        const char* name;
        int min;
        int max;
        std::function<double(double x, double peak)> shape;
    };

    class SinglePeak : public testing::TestWithParam<PeakCase> { };

    // The best focus may lie one fine step off, since the fine pass does not visit every value.
    TEST_P(SinglePeak, FindsThePeakWithinOneFineStepWhereverItLies)
    {
        const auto& c = GetParam();
        const int range = c.max - c.min;
        // For 0..1023 these are 0, 1023, 1, 1022, 63, 341, 514 and 730: both ends, their
        // neighbours, a point next to a coarse value, and places inside the range.
        std::vector<int> peaks { c.min, c.max, c.min + 1, c.max - 1, c.min + range / 16,
            c.min + range / 3, c.min + range / 2 + 3, c.min + 5 * range / 7 };
        for (int peak : peaks) {
            FocusSweep sweep(c.min, c.max);
            SweepRun run;
            ASSERT_TRUE(run.run(sweep, [&](int x) { return c.shape(x, peak); }));
            EXPECT_LE(std::abs(sweep.best_focus() - peak), sweep.fine_step())
                << "peak at " << peak << ", chose " << sweep.best_focus();
        }
    }

    // The narrowest curve over 0..1023 must still show up in the coarse pass. Coarse points lie 64
    // apart, so a peak is at most 32 from one, where a width of 30 still gives about 0.57 against
    // a base of 0.02. Changing the coarse spacing changes that margin.
    INSTANTIATE_TEST_SUITE_P(Curves, SinglePeak,
        testing::Values(PeakCase { "narrow_gaussian", 0, 1023,
                            [](double x, double p) { return 0.02 + gaussian(x, p, 30); } },
            PeakCase { "wide_gaussian", 0, 1023,
                [](double x, double p) { return 0.02 + gaussian(x, p, 200); } },
            PeakCase { "sharper_on_the_near_side", 0, 1023,
                [](double x, double p) { return gaussian(x, p, x < p ? 30 : 90); } },
            PeakCase { "sharper_on_the_far_side", 0, 1023,
                [](double x, double p) { return gaussian(x, p, x < p ? 120 : 40); } },
            PeakCase { "long_tails", 0, 1023,
                [](double x, double p) { return 1.0 / (1.0 + (x - p) * (x - p) / 1600.0); } },
            PeakCase {
                "pointed", 0, 1023, [](double x, double p) { return 2000.0 - std::abs(x - p); } },
            PeakCase { "default_range", 0, 255,
                [](double x, double p) { return 0.02 + gaussian(x, p, 20); } },
            PeakCase { "range_not_from_zero", -100, 4095,
                [](double x, double p) { return 5.0 + 300.0 * gaussian(x, p, 250); } }),
        [](const auto& info) { return std::string(info.param.name); });

    // The noise scales each reading by up to 3% either way, so neighbouring values near the top
    // can swap order. The bound is therefore 0.02 * 1023 = 20.46, wider than a fine step of 8.
    TEST(FocusSweepNoise, NoisyCurveEndsWithinTwoPercentOfTheRange)
    {
        for (int peak : { 50, 600, 1000 }) {
            for (unsigned seed = 1; seed <= 20; ++seed) {
                // Seeded per run, so a failure named by peak and seed can be repeated.
                std::mt19937 random(seed);
                std::uniform_real_distribution<double> noise(-0.03, 0.03);
                FocusSweep sweep(0, 1023);
                SweepRun run;
                // The curve captures the generator by reference, so reading the same focus twice
                // would give different noise.
                ASSERT_TRUE(run.run(sweep,
                    [&](int x) { return (0.05 + gaussian(x, peak, 60)) * (1.0 + noise(random)); }));
                EXPECT_LE(std::abs(sweep.best_focus() - peak), 0.02 * 1023)
                    << "peak at " << peak << ", seed " << seed << ", chose " << sweep.best_focus();
            }
        }
    }

    struct EndCase {
        const char* name;
        Curve curve;
        int expected;
    };

    class PeakAtAnEnd : public testing::TestWithParam<EndCase> { };

    // At an end the sharpest point has a neighbour on one side only, and the result must be the
    // end itself, neither pulled inward nor carried past the range.
    TEST_P(PeakAtAnEnd, EndsExactlyAtThatEnd)
    {
        FocusSweep sweep(0, 1023);
        SweepRun run;
        ASSERT_TRUE(run.run(sweep, GetParam().curve));
        EXPECT_EQ(sweep.best_focus(), GetParam().expected);
    }

    INSTANTIATE_TEST_SUITE_P(Curves, PeakAtAnEnd,
        testing::Values(EndCase { "rising_to_the_ceiling", [](int x) { return 1.0 + x; }, 1023 },
            EndCase { "rising_ever_faster", [](int x) { return std::exp(x / 100.0); }, 1023 },
            EndCase { "falling_from_the_floor", [](int x) { return 5000.0 - x; }, 0 },
            EndCase { "falling_ever_slower", [](int x) { return 1.0 / (1.0 + x); }, 0 }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(FocusSweepPlan, CoarsePassCoversTheWholeRangeThenRefinesBetweenTheNeighbours)
    {
        FocusSweep sweep(0, 1023);
        SweepRun run;
        ASSERT_TRUE(run.run(sweep, [](int x) { return gaussian(x, 700, 80); }));

        const std::vector<int> coarse(run.writes.begin(), run.writes.begin() + 17);
        // The range is cut into 16 equal parts and rounded: 1023 / 16 = 63.94 gives 64, and nine
        // parts give 575.4, hence 575 and a gap of 63 after 512.
        const std::vector<int> expected_coarse { 0, 64, 128, 192, 256, 320, 384, 448, 512, 575, 639,
            703, 767, 831, 895, 959, 1023 };
        EXPECT_EQ(coarse, expected_coarse);
        // 703 is the sharpest coarse point: the fine pass stays between 639 and 767, at most one
        // fine step apart, and never writes a value twice.
        const std::vector<int> fine(run.writes.begin() + 17, run.writes.end());
        ASSERT_FALSE(fine.empty());
        for (int value : fine) {
            EXPECT_GT(value, 639);
            EXPECT_LT(value, 767);
            EXPECT_NE(value, 703);
        }
        // The fine pass leaves out the three coarse points, so they are put back before the gaps
        // are measured; otherwise the gap around 703 would look too wide. Sorting makes the check
        // independent of the order of the fine writes.
        std::vector<int> window { 639, 703, 767 };
        window.insert(window.end(), fine.begin(), fine.end());
        std::sort(window.begin(), window.end());
        for (std::size_t i = 1; i < window.size(); ++i)
            EXPECT_LE(window[i] - window[i - 1], sweep.fine_step());
        EXPECT_EQ(sweep.fine_step(), 8);
        // Each write yields exactly one sample, so none is spent without a reading.
        EXPECT_EQ(sweep.samples().size(), run.writes.size());
        // Asks for the exact peak, tighter than the one-fine-step bound used for the other curves.
        EXPECT_EQ(sweep.best_focus(), 700);
    }

    // The lag goes up to 4 because the sweep skips four frames after a write; a longer queue would
    // outlast the skip.
    struct SettleCase {
        const char* name;
        int lag;
        int delivered_every;
    };

    class Settling : public testing::TestWithParam<SettleCase> { };

    // Each sample must show the lens at the value it is filed under, whatever frames were still
    // queued when the value was written and whichever frames the window missed.
    TEST_P(Settling, NoSampleIsTakenFromAFrameExposedBeforeItsWrite)
    {
        FocusSweep sweep(0, 1023);
        SweepRun run;
        run.lag = GetParam().lag;
        run.delivered_every = GetParam().delivered_every;
        const Curve curve = [](int x) { return 1.0 + x; }; // every focus value reads differently
        ASSERT_TRUE(run.run(sweep, curve));
        // The curve gives whole numbers that doubles hold exactly, so plain equality is enough to
        // catch a sample from another position.
        for (const auto& sample : sweep.samples())
            EXPECT_EQ(sample.sharpness, curve(sample.focus)) << "focus " << sample.focus;
        // Each sample waited for the settle frames after its write, and no longer than it had to
        // for a delivered frame.
        const auto per_sample = static_cast<std::uint64_t>(4 + run.delivered_every);
        // With every third frame delivered, a write at frame 0 rules out frames 1 to 4, and frame
        // 6 is the next one delivered. Each sample then costs 6 frames, between the 5 required
        // below and the 7 allowed here.
        EXPECT_LE(run.frames, per_sample * sweep.samples().size());
        EXPECT_GE(run.frames, 5 * sweep.samples().size());
    }

    INSTANTIATE_TEST_SUITE_P(Cameras, Settling,
        testing::Values(SettleCase { "frames_at_once", 0, 1 },
            SettleCase { "two_frames_queued", 2, 1 }, SettleCase { "four_buffers_full", 4, 1 },
            SettleCase { "window_sees_every_third_frame", 4, 3 }),
        [](const auto& info) { return std::string(info.param.name); });

    // Shows that the skip is what keeps samples honest. The first write is 0, but with a lag of 4
    // frame 1 still shows the lens at 200, so 201 is filed under focus 0 where 1 belongs.
    TEST(FocusSweepSettling, WithoutTheSkipAFullQueueFilesOldFramesUnderNewValues)
    {
        FocusSweep sweep(0, 1023, SweepSettings { 16, 8, 0 });
        SweepRun run;
        run.lag = 4;
        ASSERT_TRUE(run.run(sweep, [](int x) { return 1.0 + x; }));
        int misfiled = 0;
        for (const auto& sample : sweep.samples())
            misfiled += sample.sharpness != 1.0 + sample.focus ? 1 : 0;
        EXPECT_GT(misfiled, 0);
    }

    TEST(FocusSweepInput, FramesBeforeTheFirstWriteOrAfterTheEndAreIgnored)
    {
        FocusSweep sweep(0, 255);
        // The value 99.0 marks frames that must not be used, so a wrongly taken one would show up
        // in the samples.
        sweep.on_frame(1, 99.0);
        sweep.on_frame(2, 99.0);
        EXPECT_TRUE(sweep.samples().empty());
        ASSERT_EQ(sweep.due_write(), 0);
        sweep.written(2);
        // Nothing is due while the sweep waits for its sample, so a caller that keeps asking does
        // not write twice.
        EXPECT_EQ(sweep.due_write(), std::nullopt);
        // The write was reported at frame 2, so frames 3 to 6 are the four skipped ones and frame
        // 7 is the first that counts.
        for (std::uint64_t frame = 3; frame <= 6; ++frame)
            sweep.on_frame(frame, 99.0);
        EXPECT_TRUE(sweep.samples().empty());
        sweep.on_frame(7, 12.5);
        ASSERT_EQ(sweep.samples().size(), 1u);
        EXPECT_EQ(sweep.samples()[0].focus, 0);
        EXPECT_EQ(sweep.samples()[0].sharpness, 12.5);
        EXPECT_TRUE(sweep.samples()[0].coarse);
        // The next coarse point appears only once the sample is in: 255 / 16 = 15.94, rounded to
        // 16.
        EXPECT_EQ(sweep.due_write(), 16);
    }

    struct RangeCase {
        const char* name;
        int min;
        int max;
        int peak;
        std::vector<int> writes; // empty: not checked
        int expected;
    };

    class SmallRanges : public testing::TestWithParam<RangeCase> { };

    // In a range with fewer values than coarse points, rounding would give the same value several
    // times; the expected lists hold each value once.
    TEST_P(SmallRanges, VisitEveryValueOnceAndEndOnTheSharpest)
    {
        const auto& c = GetParam();
        FocusSweep sweep(c.min, c.max);
        SweepRun run;
        ASSERT_TRUE(run.run(sweep, [&](int x) { return 100.0 - std::abs(x - c.peak); }));
        if (!c.writes.empty()) {
            EXPECT_EQ(run.writes, c.writes);
        }
        EXPECT_EQ(sweep.best_focus(), c.expected);
    }

    // A maximum below the minimum leaves just the minimum, so 0..-5 writes only 0. The range 0..0
    // can really occur: a probe whose largest reading is 0.5 sets the ceiling to 0. Its peak of 3
    // lies outside the range and must not draw the result there.
    INSTANTIATE_TEST_SUITE_P(Ranges, SmallRanges,
        testing::Values(RangeCase { "single_value", 40, 40, 40, { 40 }, 40 },
            RangeCase { "ceiling_below_floor_acts_as_floor", 0, -5, 0, { 0 }, 0 },
            RangeCase { "ceiling_zero_after_a_probe", 0, 0, 3, { 0 }, 0 },
            RangeCase { "four_values", 0, 3, 2, { 0, 1, 2, 3 }, 2 },
            RangeCase { "twenty_values", 10, 29, 17, {}, 17 }),
        [](const auto& info) { return std::string(info.param.name); });

    struct CameraRangeCase {
        const char* name;
        int min;
        int max;
        int step;
    };

    class CameraRanges : public testing::TestWithParam<CameraRangeCase> { };

    // A camera's own range in its own step: every write is a value the camera takes, the sweep
    // takes no more writes than over the old ceiling of 255, and the peak is found within 1% of
    // the range wherever it lies.
    TEST_P(CameraRanges, WritesOnlyTheCamerasStepsAndFindsThePeakWithinOnePercent)
    {
        const auto& c = GetParam();
        // Supplies the number of writes that the camera ranges below may not exceed, so a range of
        // 3900 costs no more time than one of 255.
        FocusSweep old_ceiling(0, 255);
        SweepRun old_run;
        ASSERT_TRUE(old_run.run(old_ceiling, [](int x) { return 0.02 + gaussian(x, 100, 20); }));
        const int range = c.max - c.min;
        // For 0..3900 the peaks are 39, 1950 and 3861. They need not lie on a camera step: 0..250
        // in fives gives 2, 125 and 248.
        for (const int peak : { c.min + range / 100, c.min + range / 2, c.max - range / 100 }) {
            FocusSweep sweep(c.min, c.max, c.step);
            SweepRun run;
            ASSERT_TRUE(
                run.run(sweep, [&](int x) { return 0.02 + gaussian(x, peak, range / 20.0); }));
            for (const int value : run.writes) {
                // Steps are counted from the minimum, not from zero: with -30 and a step of 3, the
                // difference is never negative, so the remainder test works.
                EXPECT_EQ((value - c.min) % c.step, 0) << value;
                EXPECT_GE(value, c.min);
                EXPECT_LE(value, c.max);
            }
            EXPECT_EQ((sweep.best_focus() - c.min) % c.step, 0) << sweep.best_focus();
            // The camera's step can be coarser than 1%: for 0..250 in fives, 1% is 2 in whole
            // numbers, so 5 applies. For 0..3900 the bound is 39.
            EXPECT_LE(std::abs(sweep.best_focus() - peak), std::max(c.step, range / 100))
                << "peak at " << peak << ", chose " << sweep.best_focus();
            EXPECT_LE(run.writes.size(), old_run.writes.size()) << "peak at " << peak;
        }
    }

    INSTANTIATE_TEST_SUITE_P(Cameras, CameraRanges,
        testing::Values(CameraRangeCase { "pan_tilt_camera_0_to_3900", 0, 3900, 1 },
            CameraRangeCase { "webcam_0_to_250_in_fives", 0, 250, 5 },
            CameraRangeCase { "maximum_off_the_steps", 0, 1023, 5 },
            CameraRangeCase { "range_not_from_zero_in_threes", -30, 4000, 3 }),
        [](const auto& info) { return std::string(info.param.name); });

    // The top is the last whole step from the minimum: 1023 / 5 gives 204 steps, and 204 * 5 =
    // 1020.
    TEST(FocusSweepRange, EndsOnTheCamerasLastStepBelowItsMaximum)
    {
        const FocusSweep sweep(0, 1023, 5);
        EXPECT_EQ(sweep.lowest(), 0);
        EXPECT_EQ(sweep.highest(), 1020);
        // Works on a const sweep: asking for the due write does not use it up, only reporting it
        // through written does.
        EXPECT_EQ(*sweep.due_write(), 0);
    }

}
}
