#include "controls/sharpness_meter.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace varnolde {
namespace {

    using Setting = SharpnessMeter::Setting;
    const Setting automatic { true, std::nullopt };
    Setting manual(int focus) { return { false, focus }; }

    TEST(SharpnessMeter, SaysNothingBeforeTheFirstFrameThenTheReadingWithOneDecimal)
    {
        SharpnessMeter meter(4);
        EXPECT_EQ(meter.text(), "");
        meter.frame(1, 12.345, manual(200), 1);
        EXPECT_EQ(meter.text(), "Sharpness 12.3");
        // Rounded as printf's "%.1f" rounds, halfway cases and large readings included.
        for (const double reading : { 0.0, 0.05, 0.15, 0.25, 0.35, 2.45, 206064.75, 206776.25,
                 1e15 + 0.05, 123456789.96, 9.95, 0.049999999999999996, 1e300 }) {
            SharpnessMeter fresh(4);
            fresh.show(reading);
            char expected[512];
            std::snprintf(expected, sizeof expected, "Sharpness %.1f", reading);
            EXPECT_EQ(fresh.text(), expected) << reading;
        }
    }

    TEST(SharpnessMeter, TheBestCountsOnlyFramesReadAfterTheLensSettled)
    {
        SharpnessMeter meter(4);
        // The first setting seen starts the count: frames up to 10 + 4 may show an older lens.
        meter.frame(10, 50.0, manual(200), 10);
        meter.frame(14, 60.0, manual(200), 14);
        EXPECT_EQ(meter.best(), std::nullopt);
        meter.frame(15, 40.0, manual(200), 15);
        EXPECT_EQ(meter.text(), "Sharpness 40.0   best 40.0 at focus 200");
        meter.frame(16, 45.5, manual(200), 16);
        EXPECT_EQ(meter.text(), "Sharpness 45.5   best 45.5 at focus 200");

        // A step to 205 seen with frame 17, when frame 18 was already read: 19 to 22 may still
        // show the lens at 200, so a sharp one among them is not filed under 205.
        meter.frame(17, 90.0, manual(205), 18);
        meter.frame(22, 95.0, manual(205), 22);
        EXPECT_EQ(meter.text(), "Sharpness 95.0   best 45.5 at focus 200");
        meter.frame(23, 70.0, manual(205), 23);
        EXPECT_EQ(meter.text(), "Sharpness 70.0   best 70.0 at focus 205");
        meter.frame(24, 65.0, manual(205), 24);
        EXPECT_EQ(meter.text(), "Sharpness 65.0   best 70.0 at focus 205");
    }

    TEST(SharpnessMeter, AutofocusReadingsAreFiledUnderAutoAndUnreadableSettingsNowhere)
    {
        SharpnessMeter meter(0);
        meter.frame(1, 30.0, automatic, 1);
        meter.frame(2, 31.0, automatic, 2);
        EXPECT_EQ(meter.text(), "Sharpness 31.0   best 31.0 at focus Auto");
        meter.frame(3, 99.0, Setting { false, std::nullopt }, 3);
        meter.frame(4, 99.0, Setting { false, std::nullopt }, 4);
        EXPECT_EQ(meter.text(), "Sharpness 99.0   best 31.0 at focus Auto");
    }

    // A camera without a focus control: every frame counts, under the fixed focus, never under
    // the number the focus box happens to hold.
    TEST(SharpnessMeter, AFixedFocusCameraFilesItsReadingsUnderFixed)
    {
        SharpnessMeter meter(0);
        const Setting fixed { false, std::nullopt, true };
        meter.frame(1, 40.0, fixed, 1);
        meter.frame(2, 42.0, fixed, 2);
        meter.frame(3, 21.0, fixed, 3);
        EXPECT_EQ(meter.text(), "Sharpness 21.0   best 42.0 at focus fixed");
        EXPECT_EQ(meter.summary(), "Sharpness 50% of best (fixed focus)");
        meter.frame(4, 50.0, Setting { false, 200, true }, 4);
        meter.frame(5, 50.0, Setting { false, 200, true }, 5);
        EXPECT_EQ(meter.summary(), "Sharpness 100% of best (fixed focus)");
    }

    TEST(SharpnessMeter, SweepSamplesCountAtTheirFocusWhileItsFramesOnlyShow)
    {
        SharpnessMeter meter(4);
        meter.frame(50, 10.0, manual(600), 50); // before the sweep: the box says 600
        meter.show(5.0);
        EXPECT_EQ(meter.text(), "Sharpness 5.0");
        EXPECT_EQ(meter.best(), std::nullopt);
        meter.sample(20.0, 512);
        meter.sample(80.0, 600);
        meter.sample(60.0, 640);
        meter.show(61.0);
        EXPECT_EQ(meter.text(), "Sharpness 61.0   best 80.0 at focus 600");

        // The sweep ended and moved the lens without the setting changing: no frame read before
        // the move, nor the settle frames after it, counts.
        meter.lens_moved(100);
        meter.frame(104, 500.0, manual(600), 104);
        EXPECT_EQ(meter.best(), 80.0);
        meter.frame(105, 85.0, manual(600), 105);
        EXPECT_EQ(meter.text(), "Sharpness 85.0   best 85.0 at focus 600");
    }

    TEST(SharpnessMeter, ResetForgetsTheCameraBefore)
    {
        SharpnessMeter meter(0);
        meter.frame(1, 300.0, manual(100), 1);
        meter.frame(2, 300.0, manual(100), 2);
        ASSERT_EQ(meter.best(), 300.0);
        meter.reset();
        EXPECT_EQ(meter.text(), "");
        meter.frame(1, 3.0, manual(100), 1);
        meter.frame(2, 4.0, manual(100), 2);
        EXPECT_EQ(meter.text(), "Sharpness 4.0   best 4.0 at focus 100");
    }

    // What a person reads: the newest reading as a share of the best, with the focus of the best.
    TEST(SharpnessMeter, SummaryGivesTheShareOfTheBestAndWhereTheBestWasSeen)
    {
        SharpnessMeter meter(0);
        EXPECT_EQ(meter.summary(), "");
        EXPECT_EQ(meter.percent(), std::nullopt);
        meter.frame(1, 50.0, { false, std::nullopt }, 1); // the box holds no number: no best
        EXPECT_EQ(meter.summary(), "Sharpness: no best yet");
        struct Step {
            double sharpness;
            Setting setting;
            int percent;
            const char* summary;
        };
        const Step steps[] = {
            { 200.0, manual(150), 100, "Sharpness 100% of best (focus 150)" },
            { 174.0, manual(160), 87, "Sharpness 87% of best (focus 150)" },
            { 0.9, manual(400), 0, "Sharpness 0% of best (focus 150)" },
            { 250.0, automatic, 100, "Sharpness 100% of best (autofocus)" },
            { 125.0, manual(150), 50, "Sharpness 50% of best (autofocus)" },
        };
        std::uint64_t number = 1;
        for (const Step& step : steps) {
            // The frame after a change of setting does not count; the next one does.
            for (int frame = 0; frame < 2; ++frame, ++number)
                meter.frame(number + 1, step.sharpness, step.setting, number + 1);
            EXPECT_EQ(meter.percent(), step.percent) << step.summary;
            EXPECT_EQ(meter.summary(), step.summary);
        }
        // A frame that does not count yet (the lens settling) and reads sharper than the best
        // shows a full bar, not more.
        SharpnessMeter settling(4);
        settling.frame(1, 10.0, manual(100), 1);
        settling.frame(6, 10.0, manual(100), 6);
        settling.frame(7, 30.0, manual(105), 7);
        EXPECT_EQ(settling.percent(), 100);
        EXPECT_EQ(settling.text(), "Sharpness 30.0   best 10.0 at focus 100");
        // A flat picture's best of 0 gives no share.
        SharpnessMeter flat(0);
        flat.frame(1, 0.0, manual(100), 1);
        EXPECT_EQ(flat.summary(), "Sharpness: no best yet");
    }

}
}
