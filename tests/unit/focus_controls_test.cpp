/*
 * Drives the focus controls against a scripted camera and checks both the exact camera calls and
 * what the user is shown. A test may attach a camera whose CameraScript refuses, throws or alters
 * values, then acts through an app method, the focus box or the check box. The log holds sets and
 * gets in order; the focus box, the tick and the status line are compared separately, because
 * after a refusal they can differ from the camera's state. Preparation is logged too, so some
 * tests clear the log before the action they judge. Untouched, the box holds 200 and the ceiling
 * is 255.
 */
#include "controls_fixture.h"

#include "camera/platform.h"

#include <opencv2/videoio.hpp>

#include <algorithm>

namespace varnolde::testing_support {
namespace {

    constexpr int focus = cv::CAP_PROP_FOCUS;
    constexpr int autofocus = cv::CAP_PROP_AUTOFOCUS;

    // The write the ceiling probe makes first where manual focus is refused under autofocus.
    Writes probe_prelude()
    {
        // Whether the prelude is sent is asked at run time, so a list built on this holds either
        // way: it opens with one autofocus-off write, or directly with the first test value.
        return automatic_modes_block_manual_writes() ? Writes { { autofocus, 0.0 } } : Writes {};
    }

    // The target is the integer in the box plus delta, held to 0..ceiling: 253 + 5 = 258 becomes
    // 255, -20 + 5 = -15 becomes 0, and 1020 + 10 = 1030 becomes 1023 under a ceiling of 1023.
    struct StepCase {
        const char* name;
        const char* start; // the focus box's text before the step
        int ceiling;
        int delta;
        int target;
    };

    class FocusStepTest : public ControlsTest, public testing::WithParamInterface<StepCase> { };

    // A step turns autofocus off before it sends the focus value, then sends the same pair again.
    // One such pair is also what a typed value sends. The second pair depends on the first focus
    // write being accepted.
    TEST_P(FocusStepTest, AcceptedStepWritesTheTargetTwiceAndShowsIt)
    {
        const auto& c = GetParam();
        attach_camera();
        app->focus_max = c.ceiling;
        type_focus(QString::fromLatin1(c.start));
        // Typing the start value has already sent a pair of writes; left in the log, they would
        // stand before the step's four.
        harness.log->clear();

        EXPECT_TRUE(app->_change_focus(c.delta));

        EXPECT_EQ(harness.log->sets(),
            (Writes {
                { autofocus, 0 }, { focus, c.target }, { autofocus, 0 }, { focus, c.target } }));
        EXPECT_EQ(focus_box(), QString::number(c.target));
        EXPECT_FALSE(autofocus_ticked());
        EXPECT_EQ(status(), "Focus " + std::to_string(c.target));
    }

    // The row with 12.7 tells truncation from rounding: 12 - 5 gives 7, while 13 - 5 would give 8.
    // The row at the ceiling shows that a step that changes nothing still writes.
    INSTANTIATE_TEST_SUITE_P(WorkedExamples, FocusStepTest,
        testing::Values(StepCase { "from_200_up_5", "200", 255, 5, 205 },
            StepCase { "from_253_up_5_capped_at_ceiling", "253", 255, 5, 255 },
            StepCase { "at_ceiling_sends_ceiling_again", "255", 255, 5, 255 },
            StepCase { "typed_1000_down_5_lands_on_ceiling", "1000", 255, -5, 255 },
            StepCase { "typed_minus_20_up_5_lands_on_floor", "-20", 255, 5, 0 },
            StepCase { "typed_fraction_steps_from_its_integer", "12.7", 255, -5, 7 },
            StepCase { "probed_ceiling_1023", "1020", 1023, 10, 1023 }),
        [](const auto& info) { return std::string(info.param.name); });

    // The ceiling binds steps, not typed values, so 1000 goes out as it is. The next step computes
    // 1000 - 5 = 995 and lands on 255, far more than five away.
    TEST_F(ControlsTest, TypedValueIsSentUnclampedThenAStepLandsOnTheCeiling)
    {
        attach_camera();
        type_focus("1000");
        EXPECT_EQ(harness.log->sets(), (Writes { { autofocus, 0 }, { focus, 1000 } }));
        EXPECT_EQ(status(), "Focus 1000");
        EXPECT_FALSE(autofocus_ticked());

        harness.log->clear();
        app->_change_focus(-5);
        EXPECT_EQ(harness.log->sets_of(focus), (Writes { { focus, 255 }, { focus, 255 } }));
        EXPECT_EQ(focus_box(), "255");
    }

    // The text is cut toward zero, so -3.5 gives -3 and not -4.
    struct TextCase {
        const char* name;
        const char* text;
        int sent;
    };

    class FocusTextSentTest : public ControlsTest, public testing::WithParamInterface<TextCase> { };

    TEST_P(FocusTextSentTest, WriteHandlerSendsTheIntegerRead)
    {
        attach_camera();
        type_focus(QString::fromUtf8(GetParam().text));
        EXPECT_EQ(harness.log->sets(), (Writes { { autofocus, 0 }, { focus, GetParam().sent } }));
        EXPECT_EQ(status(), "Focus " + std::to_string(GetParam().sent));
    }

    INSTANTIATE_TEST_SUITE_P(Texts, FocusTextSentTest,
        testing::Values(TextCase { "fraction_truncated", "12.7", 12 },
            TextCase { "negative_fraction_toward_zero", "-3.5", -3 },
            TextCase { "surrounding_blanks", " 42 ", 42 }, TextCase { "leading_zeros", "007", 7 },
            TextCase { "beyond_the_box_range", "9000", 9000 }),
        [](const auto& info) { return std::string(info.param.name); });

    class UnreadableFocusTest : public ControlsTest,
                                public testing::WithParamInterface<const char*> { };

    // The handler for typed text reads the number before it touches the camera, so bad text leaves
    // autofocus on. A step does it the other way round: autofocus goes off first, then the text
    // fails, and false is returned with that one write already made.
    TEST_P(UnreadableFocusTest, HandlerIgnoresItAndAStepStopsAfterAutofocusOff)
    {
        attach_camera();
        // Starts from ticked, so that the untouched tick after typing and the cleared tick after
        // the step can be told apart.
        app->af_var.set(true);
        type_focus(QString::fromUtf8(GetParam()));
        EXPECT_TRUE(harness.log->sets().empty());
        EXPECT_TRUE(autofocus_ticked());
        EXPECT_TRUE(harness.statuses.empty());

        EXPECT_FALSE(app->_change_focus(5));
        EXPECT_EQ(harness.log->sets(), (Writes { { autofocus, 0 } }));
        EXPECT_FALSE(autofocus_ticked());
        EXPECT_EQ(status(), "Autofocus disabled");
        EXPECT_EQ(focus_box(), QString::fromUtf8(GetParam()));
    }

    // "1e3" is a number but not written as an integer, and 99999999999 does not fit a 32-bit int.
    // The cases are named by index because GoogleTest takes only letters, digits and underscores
    // in a name, and no empty one.
    INSTANTIATE_TEST_SUITE_P(Texts, UnreadableFocusTest,
        testing::Values("", "abc", "-", "1e3", "99999999999"),
        [](const auto& info) { return "case_" + std::to_string(info.index); });

    // The 205 is sent once and refused, so the box keeps 200 and the second pair does not follow.
    // The step still returns true: the result does not tell whether the lens moved.
    TEST_F(ControlsTest, RefusedFocusWriteEndsTheStepWithAutofocusDisabled)
    {
        CameraScript script;
        script.refused = { focus };
        attach(script);

        EXPECT_TRUE(app->_change_focus(5));

        EXPECT_EQ(harness.log->sets(), (Writes { { autofocus, 0 }, { focus, 205 } }));
        EXPECT_EQ(focus_box(), "200");
        EXPECT_EQ(status(), "Autofocus disabled");
        EXPECT_FALSE(autofocus_ticked());
    }

    // With no capture, the step still clears the tick but returns false, shows no status and
    // leaves the number alone.
    TEST_F(ControlsTest, WithoutCaptureAStepOnlyUnticksAutofocus)
    {
        ASSERT_TRUE(autofocus_ticked());
        EXPECT_FALSE(app->_change_focus(5));
        EXPECT_FALSE(autofocus_ticked());
        EXPECT_EQ(focus_box(), "200");
        EXPECT_EQ(status(), initial_status);
        EXPECT_TRUE(harness.statuses.empty());

        // Returns true although nothing is done: the tick stays off and no status appears.
        EXPECT_TRUE(app->_set_autofocus(true));
        EXPECT_FALSE(autofocus_ticked());
        EXPECT_EQ(status(), initial_status);

        type_focus("150");
        EXPECT_EQ(focus_box(), "150");
        EXPECT_TRUE(harness.statuses.empty());
        EXPECT_TRUE(harness.log->calls().empty());
    }

    // Tick and status follow the request, not the camera's answer. The status has no "(ok=...)"
    // ending here; only a click on the check box adds that.
    TEST_F(ControlsTest, SetAutofocusWritesAndTicksWhateverTheCameraAnswers)
    {
        CameraScript script;
        script.refused = { autofocus };
        attach(script);
        EXPECT_TRUE(app->_set_autofocus(false));
        EXPECT_FALSE(autofocus_ticked());
        EXPECT_EQ(status(), "Autofocus disabled");
        EXPECT_TRUE(app->_set_autofocus(true));
        EXPECT_TRUE(autofocus_ticked());
        EXPECT_EQ(status(), "Autofocus enabled");
        EXPECT_EQ(harness.log->sets(), (Writes { { autofocus, 0 }, { autofocus, 1 } }));
    }

    // A capture that is attached but not open acts like a camera that refuses, not like a missing
    // one: the step returns true, statuses appear, and the probe reports failure instead of
    // opening a warning.
    TEST_F(ControlsTest, CaptureThatFailedToOpenRefusesEverything)
    {
        attach_unopened();
        EXPECT_TRUE(app->_change_focus(5));
        EXPECT_FALSE(autofocus_ticked());
        EXPECT_EQ(status(), "Autofocus disabled");
        EXPECT_EQ(focus_box(), "200");

        EXPECT_TRUE(app->_set_autofocus(true));
        EXPECT_TRUE(autofocus_ticked());
        EXPECT_EQ(status(), "Autofocus enabled");

        // Autofocus is switched off before the focus write is refused, so the status ends at
        // "Autofocus disabled" and never reaches "Focus 180".
        type_focus("180");
        EXPECT_FALSE(autofocus_ticked());
        EXPECT_EQ(status(), "Autofocus disabled");

        EXPECT_TRUE(app->find_max_focus());
        EXPECT_EQ(status(), "Unable to detect max focus");
        EXPECT_EQ(app->focus_max.load(), 255);

        // The typed value above left the box unticked, so the first click ticks it and the second
        // unticks it.
        app->af_check->click();
        EXPECT_EQ(status(), "Autofocus enabled (ok=False)");
        app->af_check->click();
        EXPECT_EQ(status(), "Autofocus disabled (ok=False)");
        EXPECT_TRUE(harness.warnings.empty());
    }

    // The exception stays inside the step, which turns it into false. When only the focus write
    // throws, autofocus has already been switched off, hence the status.
    TEST_F(ControlsTest, CameraCallThatThrowsFailsTheStep)
    {
        CameraScript script;
        script.throwing = { focus };
        attach(script);
        EXPECT_FALSE(app->_change_focus(5));
        EXPECT_EQ(focus_box(), "200");
        EXPECT_EQ(status(), "Autofocus disabled");

        script.throwing = { autofocus };
        // Attaching again must also give fresh records, or the first half's "Autofocus disabled"
        // would still be among the statuses checked below.
        attach(script);
        EXPECT_FALSE(app->_change_focus(5));
        EXPECT_TRUE(harness.log->sets().empty());
        EXPECT_TRUE(harness.statuses.empty());
    }

    // The probe.

    TEST_F(ControlsTest, ProbeFindsTheCeilingAndMovesTheFocusThere)
    {
        CameraScript script;
        // This camera accepts values above its limit and silently holds 1023. An accepted write
        // therefore says nothing about the ceiling; only the value read back does.
        script.apply = [](int prop, double value) {
            return prop == focus ? std::min(value, 1023.0) : value;
        };
        attach(script);
        ASSERT_TRUE(autofocus_ticked());

        EXPECT_TRUE(app->find_max_focus());

        std::vector<std::tuple<std::string, int, double>> expected;
        for (const auto& [prop, value] : probe_prelude())
            expected.emplace_back("set", prop, value);
        // The probe does not stop at the first capped reading. The readings run 255, 500, 1000,
        // 1023, 1023, 1023, and the largest becomes the ceiling.
        for (const double test_value : { 255.0, 500.0, 1000.0, 1023.0, 2047.0, 4095.0 }) {
            expected.emplace_back("set", focus, test_value);
            expected.emplace_back("get", focus, std::min(test_value, 1023.0));
        }
        // The last test value was 4095, so an ordinary autofocus-off and focus pair follows to put
        // the lens at the ceiling that the box now shows.
        expected.emplace_back("set", autofocus, 0.0);
        expected.emplace_back("set", focus, 1023.0);
        EXPECT_EQ(calls(), expected);
        EXPECT_EQ(app->focus_max.load(), 1023);
        EXPECT_EQ(focus_box(), "1023");
        EXPECT_FALSE(autofocus_ticked());
        EXPECT_EQ(status(), "Found max focus: 1023");
    }

    // Any largest reading above 0 counts as found, even 0.5, which becomes 0 as an integer. A
    // largest reading of exactly 0 counts as failure and keeps ceiling 255 and box 200.
    struct ProbeCase {
        const char* name;
        double reading; // what the camera reads back after every accepted test value
        bool refuses_focus;
        std::string status;
        int ceiling;
        const char* focus_box;
    };

    class FocusProbeTest : public ControlsTest, public testing::WithParamInterface<ProbeCase> { };

    TEST_P(FocusProbeTest, CeilingFollowsTheLargestReading)
    {
        const auto& c = GetParam();
        CameraScript script;
        // The callback captures its own copy of the number and so does not depend on the parameter
        // object.
        const double reading = c.reading;
        script.apply
            = [reading](int prop, double value) { return prop == focus ? reading : value; };
        if (c.refuses_focus)
            script.refused = { focus };
        attach(script);

        EXPECT_TRUE(app->find_max_focus());

        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(app->focus_max.load(), c.ceiling);
        EXPECT_EQ(focus_box(), c.focus_box);
        const Writes focus_writes = harness.log->sets_of(focus);
        ASSERT_FALSE(focus_writes.empty());
        // Holds in the refused case too, because the log records refused writes as well as
        // accepted ones.
        EXPECT_EQ(focus_writes.front().second, 255);
    }

    INSTANTIATE_TEST_SUITE_P(Cameras, FocusProbeTest,
        testing::Values(ProbeCase { "readings_of_100_lower_the_ceiling", 100.0, false,
                            "Found max focus: 100", 100, "100" },
            ProbeCase {
                "largest_reading_half_gives_ceiling_0", 0.5, false, "Found max focus: 0", 0, "0" },
            ProbeCase { "all_readings_zero", 0.0, false, "Unable to detect max focus", 255, "200" },
            ProbeCase {
                "every_test_value_refused", 0.0, true, "Unable to detect max focus", 255, "200" }),
        [](const auto& info) { return std::string(info.param.name); });

    // A failed probe does not put the old focus back: the box still says 200 while the camera was
    // last told 4095.
    TEST_F(ControlsTest, FailedProbeLeavesTheLastAcceptedTestValueOnTheCamera)
    {
        CameraScript script;
        script.apply = [](int prop, double value) { return prop == focus ? 0.0 : value; };
        attach(script);
        app->find_max_focus();
        EXPECT_EQ(harness.log->sets_of(focus).back().second, 4095);
        EXPECT_EQ(harness.log->sets_of(focus).size(), 6u);
    }

    // A refusal does not end the probe, so all six values are tried. A value is read back only
    // after an accepted write, which keeps a leftover position from being taken for a ceiling.
    TEST_F(ControlsTest, RefusedProbeReadsNothing)
    {
        CameraScript script;
        script.refused = { focus };
        attach(script);
        app->find_max_focus();
        Writes expected = probe_prelude();
        for (const int value : { 255, 500, 1000, 1023, 2047, 4095 })
            expected.emplace_back(focus, value);
        EXPECT_EQ(harness.log->sets(), expected);
        const auto all = calls();
        EXPECT_TRUE(std::none_of(
            all.begin(), all.end(), [](const auto& call) { return std::get<0>(call) == "get"; }));
    }

    // The probe leaves 100 in the box and as the ceiling, below the default 255, so 100 + 5 = 105
    // is sent as 100.
    TEST_F(ControlsTest, LoweredCeilingHoldsForLaterSteps)
    {
        CameraScript script;
        script.apply
            = [](int prop, double value) { return prop == focus ? std::min(value, 100.0) : value; };
        attach(script);
        app->find_max_focus();
        harness.log->clear();
        app->_change_focus(5);
        EXPECT_EQ(harness.log->sets_of(focus), (Writes { { focus, 100 }, { focus, 100 } }));
        EXPECT_EQ(status(), "Focus 100");
    }

    // With a ceiling of 0 the allowed range is the single value 0: both 0 + 5 and 0 - 5 end there,
    // and two writes per step make four.
    TEST_F(ControlsTest, HalfReadingCeilingSendsZeroOnEveryStep)
    {
        CameraScript script;
        script.apply = [](int prop, double value) { return prop == focus ? 0.5 : value; };
        attach(script);
        app->find_max_focus();
        harness.log->clear();
        app->_change_focus(5);
        app->_change_focus(-5);
        EXPECT_EQ(harness.log->sets_of(focus),
            (Writes { { focus, 0 }, { focus, 0 }, { focus, 0 }, { focus, 0 } }));
    }

    // A missing capture is reported in a message box, not in the status line, and the ceiling
    // stays as it was. The return value is true all the same.
    TEST_F(ControlsTest, ProbeWithoutCaptureWarns)
    {
        EXPECT_TRUE(app->find_max_focus());
        EXPECT_EQ(harness.warnings, (std::vector<Box> { { "Camera", "Start camera first." } }));
        EXPECT_EQ(app->focus_max.load(), 255);
        EXPECT_EQ(status(), initial_status);
    }

    // The Autofocus check box, operated by the user.

    TEST_F(ControlsTest, CheckBoxWithoutCaptureWarnsThenEndsUnticked)
    {
        for (const bool ticked_before : { true, false }) {
            app->af_var.set(ticked_before);
            harness.warnings.clear();
            // Starts empty, so the comparison below also fails if the warning box never opens.
            std::optional<bool> shown_during_box;
            harness.on_box = [this, &shown_during_box] { shown_during_box = autofocus_ticked(); };

            app->af_check->click();

            EXPECT_EQ(harness.warnings, (std::vector<Box> { { "Camera", "Start camera first." } }));
            EXPECT_EQ(shown_during_box, !ticked_before) << "the box shows the clicked state";
            // From unticked, the click ticks the box and the app takes the tick back after the
            // warning. From ticked, the click's own untick stands.
            EXPECT_FALSE(autofocus_ticked());
            EXPECT_FALSE(app->af_var.get());
        }
        EXPECT_TRUE(harness.log->calls().empty());
    }

    struct ToggleCase {
        const char* name;
        bool ticked_before;
        bool refuses;
        double written;
        const char* status;
    };

    class AutofocusToggleTest : public ControlsTest,
                                public testing::WithParamInterface<ToggleCase> { };

    // A refused click is not taken back: the box keeps the clicked state and only the "(ok=False)"
    // in the status tells of the refusal. Without a capture, by contrast, the box always ends
    // unticked.
    TEST_P(AutofocusToggleTest, ClickWritesTheClickedStateAndReportsTheAnswer)
    {
        const auto& c = GetParam();
        CameraScript script;
        if (c.refuses)
            script.refused = { autofocus };
        attach(script);
        // Setting the variable is not a click and sends nothing, so the log below holds the
        // click's single write.
        app->af_var.set(c.ticked_before);

        app->af_check->click();

        EXPECT_EQ(harness.log->sets(), (Writes { { autofocus, c.written } }));
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(autofocus_ticked(), !c.ticked_before);
        EXPECT_TRUE(harness.warnings.empty());
    }

    INSTANTIATE_TEST_SUITE_P(Clicks, AutofocusToggleTest,
        testing::Values(
            ToggleCase { "untick_accepted", true, false, 0, "Autofocus disabled (ok=True)" },
            ToggleCase { "tick_accepted", false, false, 1, "Autofocus enabled (ok=True)" },
            ToggleCase { "untick_refused", true, true, 0, "Autofocus disabled (ok=False)" },
            ToggleCase { "tick_refused", false, true, 1, "Autofocus enabled (ok=False)" }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
