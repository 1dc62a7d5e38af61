/*
 * Sends mouse and wheel events to the preview widget and checks what the application writes to a
 * scripted camera, which status texts it shows and where it puts the drag origin. A left drag
 * moves pan and tilt, a right drag steps the focus, the wheel steps the zoom, a middle press flips
 * the mirror, and holding all three buttons turns on the automatic modes. A press sets the origin,
 * and a move is measured from it and shifts it only if the move succeeded. The order of the camera
 * calls is checked as well as their values.
 */
#include "controls_fixture.h"

#include "camera/platform.h"
#include "preview/preview_label.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <opencv2/videoio.hpp>

namespace varnolde::testing_support {
namespace {

    constexpr int focus = cv::CAP_PROP_FOCUS;
    constexpr int autofocus = cv::CAP_PROP_AUTOFOCUS;
    constexpr int pan = cv::CAP_PROP_PAN;
    constexpr int tilt = cv::CAP_PROP_TILT;

    // Mouse events sent to the preview as Qt delivers them, tracking the held buttons.
    class MouseGestureTest : public ControlsTest {
    protected:
        // The button joins the held set before the event goes out, because Qt's button state for a
        // press already includes the button that caused it.
        void press(Qt::MouseButton button, int x, int y)
        {
            held_ |= button;
            send(QEvent::MouseButtonPress, button, x, y);
        }
        // Here the button leaves the held set first: for a release, Qt's button state no longer
        // includes it. Pair each press with a release, or later moves in the same test will look
        // like drags.
        void release(Qt::MouseButton button, int x, int y)
        {
            held_ &= ~Qt::MouseButtons(button);
            send(QEvent::MouseButtonRelease, button, x, y);
        }
        // A move has no button of its own, so it passes NoButton; which drag it belongs to shows
        // only in the held buttons.
        void move(int x, int y) { send(QEvent::MouseMove, Qt::NoButton, x, y); }
        // Takes Qt's angle units, where one notch of a common wheel is 120, and puts them in the
        // vertical part of the angle delta. The pixel delta stays empty.
        void turn_wheel(int angle_delta)
        {
            QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, angle_delta), held_,
                Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(app->video_label, &event);
        }

        // The point from which the next move is measured, read straight from the application's own
        // fields.
        std::pair<int, int> origin() const { return { app->_last_x, app->_last_y }; }

    private:
        void send(QEvent::Type type, Qt::MouseButton button, int x, int y)
        {
            QMouseEvent event(type, QPointF(x, y), QPointF(x, y), button, held_, Qt::NoModifier);
            // sendEvent runs the handlers before it returns and doesn't take ownership, so the
            // event can live on the stack and the checks can follow at once without an event loop.
            QApplication::sendEvent(app->video_label, &event);
        }
        // Starts empty for each test, since GoogleTest builds a new fixture every time.
        Qt::MouseButtons held_;
    };

    TEST_F(MouseGestureTest, PressAndReleaseWithoutMotionOnlySetTheOrigin)
    {
        attach_camera();
        press(Qt::LeftButton, 10, 20);
        release(Qt::LeftButton, 10, 20);
        EXPECT_EQ(origin(), std::make_pair(10, 20));
        press(Qt::RightButton, 30, 40);
        // Released one pixel away from the press: the origin must stay at 30, 40, which shows that
        // a release doesn't move it.
        release(Qt::RightButton, 31, 41);
        EXPECT_EQ(origin(), std::make_pair(30, 40));
        EXPECT_TRUE(calls().empty());
        EXPECT_TRUE(app->_mouse_buttons.empty());
        EXPECT_TRUE(harness.statuses.empty());
    }

    TEST_F(MouseGestureTest, DragsWithoutCaptureWriteNothingAndKeepTheOrigin)
    {
        // With no camera attached both kinds of drag must leave everything alone, including the
        // focus box, which keeps its 200.
        for (const auto button : { Qt::LeftButton, Qt::RightButton }) {
            press(button, 10, 10);
            move(80, 40);
            release(button, 80, 40);
            EXPECT_EQ(origin(), std::make_pair(10, 10));
        }
        EXPECT_TRUE(harness.log->calls().empty());
        EXPECT_EQ(focus_box(), "200");
    }

    // The expected values come from 72 arc-seconds a pixel, or 0.02°. With the mirror on, 50
    // pixels to the right add 3600 to pan: 7200 becomes 10800. With it off the sign turns and the
    // result is 3600. Tilt ignores the mirror: 10 pixels down add 720, so -3600 becomes -2880.
    struct LeftDragCase {
        const char* name;
        bool mirror;
        int dx;
        int dy;
        double pan_written; // arc-seconds, from pan 2° and tilt -1°
        double tilt_written;
    };

    // WithParamInterface and not TestWithParam, because the fixture already has testing::Test as a
    // base and TestWithParam would bring in a second one.
    class LeftDragGestureTest : public MouseGestureTest,
                                public testing::WithParamInterface<LeftDragCase> { };

    TEST_P(LeftDragGestureTest, ReadsAndWritesPanThenTilt)
    {
        const auto& c = GetParam();
        attach_camera({ { pan, 7200 }, { tilt, -3600 } });
        app->mirror.set(c.mirror);
        // Drops what the setup may have reported, so the empty check at the end speaks for the
        // drag alone.
        harness.statuses.clear();

        press(Qt::LeftButton, 100, 100);
        move(100 + c.dx, 100 + c.dy);

        const auto all = calls();
        // An ASSERT, since the lines below index all four entries. The order is read pan, write
        // pan, read tilt, write tilt, and both axes are written even if the mouse moved along only
        // one.
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0], std::make_tuple(std::string("get"), pan, 7200.0));
        EXPECT_EQ(std::get<1>(all[1]), pan);
        EXPECT_DOUBLE_EQ(std::get<2>(all[1]), c.pan_written);
        EXPECT_EQ(std::get<1>(all[2]), tilt);
        EXPECT_EQ(std::get<1>(all[3]), tilt);
        EXPECT_DOUBLE_EQ(std::get<2>(all[3]), c.tilt_written);
        EXPECT_EQ(origin(), std::make_pair(100 + c.dx, 100 + c.dy));
        EXPECT_TRUE(harness.statuses.empty());
    }

    INSTANTIATE_TEST_SUITE_P(Moves, LeftDragGestureTest,
        testing::Values(LeftDragCase { "right_50_mirrored_raises_pan", true, 50, 0, 10800, -3600 },
            LeftDragCase { "right_50_unmirrored_lowers_pan", false, 50, 0, 3600, -3600 },
            LeftDragCase { "down_10_raises_tilt_rewrites_pan", true, 0, 10, 7200, -2880 },
            LeftDragCase { "up_left_unmirrored", false, -25, -50, 9000, -7200 }),
        [](const auto& info) { return std::string(info.param.name); });

    // The targets fit a floored division by 25 pixels, times 5, with at least one step once the
    // move is large enough. Flooring makes the directions differ: 30 gives 1 step and 205, but -30
    // gives -2 steps and 190. A move of 10 still gives one step, and one of 4 gives none.
    struct RightDragCase {
        const char* name;
        int dx;
        std::optional<int> target; // focus sent, from 200 with the ceiling at 255
    };

    class RightDragGestureTest : public MouseGestureTest,
                                 public testing::WithParamInterface<RightDragCase> { };

    TEST_P(RightDragGestureTest, HorizontalMoveStepsTheFocus)
    {
        const auto& c = GetParam();
        attach_camera();
        press(Qt::RightButton, 100, 50);
        move(100 + c.dx, 70);

        if (c.target) {
            // Autofocus is switched off before the focus is set, and the pair is written twice
            // with the final value. A move worth two steps goes straight to 210 without writing
            // 205.
            EXPECT_EQ(harness.log->sets(),
                (Writes { { autofocus, 0 }, { focus, *c.target }, { autofocus, 0 },
                    { focus, *c.target } }));
            EXPECT_EQ(status(), "Focus " + std::to_string(*c.target));
        } else {
            EXPECT_TRUE(harness.log->sets().empty());
        }
        // The origin follows the mouse even when the move was too short for a step.
        EXPECT_EQ(origin(), std::make_pair(100 + c.dx, 70));
    }

    INSTANTIATE_TEST_SUITE_P(WorkedExamples, RightDragGestureTest,
        testing::Values(RightDragCase { "right_4_no_step", 4, std::nullopt },
            RightDragCase { "left_4_no_step", -4, std::nullopt },
            RightDragCase { "right_10_up_5", 10, 205 },
            RightDragCase { "left_10_down_5", -10, 195 },
            RightDragCase { "right_25_up_5", 25, 205 },
            RightDragCase { "left_25_down_5", -25, 195 },
            RightDragCase { "right_30_up_5", 30, 205 },
            RightDragCase { "left_30_down_10", -30, 190 },
            RightDragCase { "right_50_up_10", 50, 210 },
            RightDragCase { "left_50_down_10", -50, 190 }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST_F(MouseGestureTest, SlowRightDragNeverStepsTheFocus)
    {
        attach_camera();
        press(Qt::RightButton, 0, 0);
        // Fifty moves of 4 pixels cover 200 pixels, yet none is long enough for a step. Each one
        // shifts the origin, so the distances don't add up.
        for (int x = 4; x <= 200; x += 4)
            move(x, 0);
        EXPECT_TRUE(harness.log->sets().empty());
        EXPECT_EQ(origin(), std::make_pair(200, 0));
    }

    TEST_F(MouseGestureTest, FailedRightDragKeepsTheOlderOrigin)
    {
        attach_camera();
        // Text that isn't a number makes the focus step fail, and a failed move must not shift the
        // origin.
        type_focus("abc");
        press(Qt::RightButton, 0, 0);
        move(30, 0);
        EXPECT_EQ(origin(), std::make_pair(0, 0));
        // Had the failed move shifted the origin to 30, this one would be only 2 pixels long, too
        // short for a step, and would end with the origin at 32.
        move(32, 0);
        EXPECT_EQ(origin(), std::make_pair(0, 0)) << "still measured from the press";
    }

    TEST_F(MouseGestureTest, FailedLeftDragKeepsTheOlderOrigin)
    {
        CameraScript script;
        // Tilt comes after pan, so the pan write has already happened when tilt throws: 50 pixels
        // at 72 arc-seconds make the 3600 below. The origin must still stay at the press.
        script.throwing = { tilt };
        attach(script);
        press(Qt::LeftButton, 5, 5);
        move(55, 5);
        EXPECT_EQ(origin(), std::make_pair(5, 5));
        EXPECT_EQ(harness.log->sets(), (Writes { { pan, 3600 } }));
    }

    TEST_F(MouseGestureTest, BothButtonsHeldIsAFocusDragOnly)
    {
        attach_camera({ { pan, 0 }, { tilt, 0 } });
        press(Qt::LeftButton, 0, 0);
        press(Qt::RightButton, 0, 0);
        // The right button wins: 30 pixels across give one focus step to 205, and pan and tilt
        // aren't written at all.
        move(30, 30);
        EXPECT_EQ(harness.log->sets_of(pan), Writes {});
        EXPECT_EQ(harness.log->sets_of(tilt), Writes {});
        EXPECT_EQ(harness.log->sets_of(focus), (Writes { { focus, 205 }, { focus, 205 } }));
    }

    TEST_F(MouseGestureTest, WheelNotchesStepTheZoom)
    {
        attach_camera({ { cv::CAP_PROP_ZOOM, 100 } });
        turn_wheel(120);
        EXPECT_EQ(status(), "Zoom 99.0");
        turn_wheel(-120);
        turn_wheel(-120);
        EXPECT_EQ(status(), "Zoom 101.0");
        // A high-resolution wheel's half notches gather into one.
        turn_wheel(60);
        EXPECT_EQ(status(), "Zoom 101.0");
        turn_wheel(60);
        EXPECT_EQ(status(), "Zoom 100.0");
        EXPECT_EQ(harness.log->sets(),
            (Writes { { cv::CAP_PROP_ZOOM, 99 }, { cv::CAP_PROP_ZOOM, 100 },
                { cv::CAP_PROP_ZOOM, 101 }, { cv::CAP_PROP_ZOOM, 100 } }));
    }

    struct WheelCase {
        const char* name;
        int delta;
        double zoom_written;
        const char* status;
    };

    // Calls the handler directly, past the preview widget, to show what it does with a delta that
    // isn't a whole notch.
    class WheelHandlerTest : public ControlsTest, public testing::WithParamInterface<WheelCase> { };

    // Zoom changes by minus the floor of delta / 120. So 60 floors to 0 and writes 100 again,
    // while -60 floors to -1 and writes 101. Through the widget a lone half notch writes nothing,
    // so the gathering happens before this handler.
    TEST_P(WheelHandlerTest, DeltaFlooredByANotchMovesZoomTheOtherWay)
    {
        attach_camera({ { cv::CAP_PROP_ZOOM, 100 } });
        EXPECT_TRUE(app->_on_wheel(WheelEvent { 0, 0, GetParam().delta }));
        EXPECT_EQ(harness.log->sets(), (Writes { { cv::CAP_PROP_ZOOM, GetParam().zoom_written } }));
        EXPECT_EQ(status(), GetParam().status);
    }

    INSTANTIATE_TEST_SUITE_P(Deltas, WheelHandlerTest,
        testing::Values(WheelCase { "away_lowers_zoom", 120, 99, "Zoom 99.0" },
            WheelCase { "toward_raises_zoom", -120, 101, "Zoom 101.0" },
            WheelCase { "half_away_rewrites_zoom", 60, 100, "Zoom 100.0" },
            WheelCase { "half_toward_raises_zoom", -60, 101, "Zoom 101.0" },
            WheelCase { "two_away", 240, 98, "Zoom 98.0" }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST_F(MouseGestureTest, MiddlePressTogglesTheMirrorWithoutCamera)
    {
        press(Qt::MiddleButton, 1, 1);
        // The mirror starts on and flips at the press; if the release flipped it too, it would be
        // on again here.
        release(Qt::MiddleButton, 1, 1);
        EXPECT_FALSE(app->mirror.get());
        EXPECT_EQ(status(), "Mirror: OFF");
        press(Qt::MiddleButton, 1, 1);
        EXPECT_TRUE(app->mirror.get());
        EXPECT_EQ(status(), "Mirror: ON");
    }

    // The camera's exposure menu offers aperture priority (3).
    const Writes chord_writes { { autofocus, 1 }, { cv::CAP_PROP_AUTO_EXPOSURE, 3 } };

    // The middle press does its own work first and then completes the chord, so "Mirror: OFF"
    // comes before the two chord messages. The left and right presses write nothing by themselves.
    TEST_F(MouseGestureTest, ChordLeftRightMiddle)
    {
        attach_camera();
        press(Qt::LeftButton, 10, 11);
        EXPECT_EQ(origin(), std::make_pair(10, 11));
        press(Qt::RightButton, 20, 21);
        EXPECT_EQ(origin(), std::make_pair(20, 21));
        EXPECT_TRUE(harness.log->sets().empty());
        press(Qt::MiddleButton, 30, 31);

        EXPECT_FALSE(app->mirror.get());
        EXPECT_EQ(harness.log->sets(), chord_writes);
        EXPECT_TRUE(autofocus_ticked());
        EXPECT_EQ(harness.statuses,
            (std::vector<QString> { "Mirror: OFF", "Autofocus enabled",
                "Auto focus + auto exposure enabled (L+R+M)" }));
    }

    // The chord doesn't depend on the order of the buttons: the press that completes the set fires
    // it. The mirror was already flipped by the first press.
    TEST_F(MouseGestureTest, ChordMiddleLeftRightFiresAtTheRightPress)
    {
        attach_camera();
        press(Qt::MiddleButton, 0, 0);
        EXPECT_EQ(status(), "Mirror: OFF");
        press(Qt::LeftButton, 0, 0);
        EXPECT_TRUE(harness.log->sets().empty());
        press(Qt::RightButton, 0, 0);
        EXPECT_EQ(harness.log->sets(), chord_writes);
        EXPECT_EQ(status(), "Auto focus + auto exposure enabled (L+R+M)");
    }

    TEST_F(MouseGestureTest, ChordFiresOncePerCompletion)
    {
        attach_camera();
        press(Qt::LeftButton, 0, 0);
        press(Qt::MiddleButton, 0, 0);
        press(Qt::RightButton, 0, 0);
        // Letting go of one button and pressing it again completes the set a second time, so the
        // writes are expected twice. After all three are released, a single press must add
        // nothing.
        release(Qt::RightButton, 0, 0);
        press(Qt::RightButton, 0, 0);
        Writes twice = chord_writes;
        twice.insert(twice.end(), chord_writes.begin(), chord_writes.end());
        EXPECT_EQ(harness.log->sets(), twice);

        release(Qt::LeftButton, 0, 0);
        release(Qt::MiddleButton, 0, 0);
        release(Qt::RightButton, 0, 0);
        EXPECT_TRUE(app->_mouse_buttons.empty());
        press(Qt::LeftButton, 0, 0);
        EXPECT_EQ(harness.log->sets().size(), twice.size());
    }

    // The presses are still recorded and the mirror still flips, but without a camera the chord
    // stays silent, and "Mirror: OFF" is the only status.
    TEST_F(MouseGestureTest, ChordWithoutCaptureLeavesTheMirrorText)
    {
        press(Qt::LeftButton, 0, 0);
        press(Qt::RightButton, 0, 0);
        press(Qt::MiddleButton, 0, 0);
        EXPECT_EQ(app->_mouse_buttons, (std::set<int> { 1, 2, 3 }));
        EXPECT_EQ(harness.statuses, (std::vector<QString> { "Mirror: OFF" }));
        EXPECT_TRUE(harness.log->calls().empty());
    }

    // Autofocus is the chord's first write. When it throws, the exposure write must not follow and
    // no success text may replace the mirror's, though the three buttons stay recorded as held.
    TEST_F(MouseGestureTest, ChordStopsWhenAutofocusFails)
    {
        CameraScript script;
        script.throwing = { autofocus };
        attach(script);
        press(Qt::LeftButton, 0, 0);
        press(Qt::RightButton, 0, 0);
        press(Qt::MiddleButton, 0, 0);
        EXPECT_TRUE(harness.log->sets().empty());
        EXPECT_EQ(status(), "Mirror: OFF");
        EXPECT_EQ(app->_mouse_buttons, (std::set<int> { 1, 2, 3 }));
    }

}
}
