#include "controls/sharpness_meter.h"

#include <gtest/gtest.h>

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

}
}
