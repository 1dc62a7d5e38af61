/*
 * Sends key presses and mouse chords to the window and checks the exact list of property writes
 * that reach a scripted camera, together with the status line. One table goes in by key name and
 * character; another builds Qt key events and passes them through key_event_from_qt first, so that
 * naming and command are tested as one path. Separate tests cover the automatic exposure mode
 * taken from the camera's menu, failing camera calls, keys without a camera, and keys that edit
 * the focus box before they run their command. Expected lists are in order, because a mode has to
 * be written before the value it governs.
 */
#include "controls_fixture.h"

#include "camera/combo_text.h"
#include "input/key_names.h"

#include <QApplication>
#include <QKeyEvent>

#include <opencv2/videoio.hpp>

namespace varnolde::testing_support {
namespace {

    constexpr int focus = cv::CAP_PROP_FOCUS;
    constexpr int autofocus = cv::CAP_PROP_AUTOFOCUS;

    // A webcam in V4L2's units: pan 0°, tilt 3° (10800 arc-seconds), exposure 15.6 ms (156 units
    // of 100 µs: 2^-6 s), manual; white balance 4000 K, automatic.
    std::map<int, double> camera_readings()
    {
        // Focus has no entry here: the focus steps in the tables below start from 200.
        return { { cv::CAP_PROP_PAN, 0 }, { cv::CAP_PROP_TILT, 10800 }, { cv::CAP_PROP_ZOOM, 100 },
            { cv::CAP_PROP_EXPOSURE, 156 }, { cv::CAP_PROP_AUTO_EXPOSURE, 1 },
            { cv::CAP_PROP_WB_TEMPERATURE, 4000 }, { cv::CAP_PROP_AUTO_WB, 1 } };
    }

    // A white balance step: automatic white balance off (V4L2's 0) first, then the temperature.
    Writes white_balance_writes(double kelvin)
    {
        return { { cv::CAP_PROP_AUTO_WB, 0 }, { cv::CAP_PROP_WB_TEMPERATURE, kelvin } };
    }

    // An exposure step: manual exposure (V4L2's 1) first, then the exposure time.
    Writes exposure_writes(double units)
    {
        return { { cv::CAP_PROP_AUTO_EXPOSURE, 1 }, { cv::CAP_PROP_EXPOSURE, units } };
    }

    struct KeyCase {
        const char* name;
        // The key's name and the text it types are given separately, since a key may have only the
        // first: KP_Down types nothing.
        const char* keysym;
        const char* character;
        // The full list in order, so an extra write fails the case too. Empty means that the
        // camera is left alone.
        Writes writes;
        const char* status; // null: the status line keeps its text
    };

    // ControlsTest is already a googletest fixture, so only the parameter interface is added.
    // TestWithParam would bring in a second Test base.
    class KeyCommandTest : public ControlsTest, public testing::WithParamInterface<KeyCase> { };

    TEST_P(KeyCommandTest, KeyRunsItsCommandOnTheCamera)
    {
        const auto& c = GetParam();
        attach_camera(camera_readings());

        app->_on_key(KeyEvent { c.keysym, c.character });

        // Holds the key's writes alone, so this also shows that attaching the camera sets nothing.
        EXPECT_EQ(harness.log->sets(), c.writes);
        EXPECT_EQ(status(), c.status ? c.status : initial_status);
    }

    // A focus step sends its pair twice, each time with autofocus off ahead of the value. An edit
    // of the focus box sends it once, as the last test shows.
    const Writes focus_up { { autofocus, 0 }, { focus, 205 }, { autofocus, 0 }, { focus, 205 } };
    const Writes focus_down { { autofocus, 0 }, { focus, 195 }, { autofocus, 0 }, { focus, 195 } };
    // The camera's exposure menu offers aperture priority (3).
    const Writes automatic { { autofocus, 1 }, { cv::CAP_PROP_AUTO_EXPOSURE, 3 } };

    // Pan and tilt move by one degree, 3600 arc-seconds: tilt 10800 becomes 14400, shown as 4.0.
    // Exposure moves by a factor of two: from 2^-6 s up to 2^-5 s, which is 312.5 units and
    // written as 312, or down to 2^-7 s, 78.125 units and written as 78. White balance moves by
    // 100 K. The plain Up key does nothing although the plain Right key pans; on the keypad both
    // directions work.
    INSTANTIATE_TEST_SUITE_P(Keys, KeyCommandTest,
        testing::Values(KeyCase { "kp_decimal_focus_up", "KP_Decimal", ".", focus_up, "Focus 205" },
            KeyCase { "d_focus_up", "d", "d", focus_up, "Focus 205" },
            KeyCase { "kp_0_focus_down", "KP_0", "0", focus_down, "Focus 195" },
            KeyCase { "shift_a_focus_down", "A", "A", focus_down, "Focus 195" },
            KeyCase { "kp_8_tilt_up", "KP_8", "8", { { cv::CAP_PROP_TILT, 14400 } }, "Tilt 4.0" },
            KeyCase {
                "kp_down_tilt_down", "KP_Down", "", { { cv::CAP_PROP_TILT, 7200 } }, "Tilt 2.0" },
            KeyCase {
                "kp_add_zoom_in", "KP_Add", "+", { { cv::CAP_PROP_ZOOM, 101 } }, "Zoom 101.0" },
            KeyCase { "minus_zoom_out", "minus", "-", { { cv::CAP_PROP_ZOOM, 99 } }, "Zoom 99.0" },
            KeyCase {
                "kp_5_automatic", "KP_5", "5", automatic, "Auto focus + auto exposure enabled" },
            KeyCase { "f_automatic", "f", "f", automatic, "Auto focus + auto exposure enabled" },
            KeyCase {
                "main_5_automatic", "5", "5", automatic, "Auto focus + auto exposure enabled" },
            KeyCase {
                "kp_left_pan_left", "KP_Left", "", { { cv::CAP_PROP_PAN, -3600 } }, "Pan -1.0" },
            KeyCase { "main_4_pan_left", "4", "4", { { cv::CAP_PROP_PAN, -3600 } }, "Pan -1.0" },
            KeyCase { "right_pan_right", "Right", "", { { cv::CAP_PROP_PAN, 3600 } }, "Pan 1.0" },
            KeyCase { "kp_multiply_exposure_up", "KP_Multiply", "*", exposure_writes(312),
                "Exposure -5.0" },
            KeyCase { "slash_exposure_down", "slash", "/", exposure_writes(78), "Exposure -7.0" },
            KeyCase { "w_white_balance_up", "w", "w", white_balance_writes(4100),
                "White balance 4100.0" },
            KeyCase { "shift_q_white_balance_down", "Q", "Q", white_balance_writes(3900),
                "White balance 3900.0" },
            KeyCase { "kp_begin_does_nothing", "KP_Begin", "", {}, nullptr },
            KeyCase { "up_does_nothing", "Up", "", {}, nullptr },
            KeyCase { "return_mirror_needs_no_camera", "Return", "", {}, "Mirror: OFF" }),
        [](const auto& info) { return std::string(info.param.name); });

    struct MenuCase {
        const char* name;
        std::vector<int> offered; // the entries of the camera's exposure menu
        double written; // the automatic exposure mode written
    };

    class AutomaticExposureMenuTest : public ControlsTest,
                                      public testing::WithParamInterface<MenuCase> { };

    // Automatic exposure is whichever mode the camera's menu offers, asked once per capture.
    TEST_P(AutomaticExposureMenuTest, KeyAndChordWriteTheModeTheCameraOffers)
    {
        // Set before the camera is attached, for device 0.
        harness.menus[0][V4L2_CID_EXPOSURE_AUTO] = GetParam().offered;
        attach_camera();

        app->_on_key(KeyEvent { "KP_5", "5" });
        EXPECT_EQ(status(), "Auto focus + auto exposure enabled");
        // Left, right and middle in the order pressed. The first two add no write; the chord runs
        // with the third.
        for (const int button : { 1, 3, 2 })
            app->_on_button_press(button, MouseEvent {});
        EXPECT_EQ(status(), "Auto focus + auto exposure enabled (L+R+M)");

        const Write automatic_exposure { cv::CAP_PROP_AUTO_EXPOSURE, GetParam().written };
        // The key and the chord give the same two writes, autofocus first.
        EXPECT_EQ(harness.log->sets(),
            (Writes {
                { autofocus, 1 }, automatic_exposure, { autofocus, 1 }, automatic_exposure }));
        // One question for two commands: the answer is remembered for the capture.
        EXPECT_EQ(harness.menu_questions,
            (std::vector<std::pair<int, std::uint32_t>> { { 0, V4L2_CID_EXPOSURE_AUTO } }));
    }

    // Manual (1) is in each menu that answers and is not chosen; the other entry is. Without an
    // answer, aperture priority (3) is assumed.
    INSTANTIATE_TEST_SUITE_P(Menus, AutomaticExposureMenuTest,
        testing::Values(MenuCase { "aperture_priority", { 1, 3 }, 3 },
            MenuCase { "full_automatic", { 0, 1 }, 0 },
            MenuCase { "shutter_priority", { 1, 2 }, 2 }, MenuCase { "menu_unanswered", {}, 3 }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(AutomaticExposureMenu, IsAskedOfTheStartedCameraOnceForEachStart)
    {
        AppHarness harness;
        // Three devices of which the last is started, so a question sent to device 0 by mistake
        // would show.
        harness.device_names = { "A", "B", "C" };
        harness.cameras[2] = CameraScript {};
        harness.menus = { { 2, { { V4L2_CID_EXPOSURE_AUTO, { 0, 1 } } } } };
        WebcamApp& app = harness.make();
        set_combo_text(app.cam_combo, "2: C");
        app.start();
        // Drops the writes of the first start, which are not under test.
        harness.log->clear();

        app._on_key(KeyEvent { "f", "f" });
        app._on_key(KeyEvent { "f", "f" });
        app.stop();
        app.start();
        app._on_key(KeyEvent { "f", "f" });

        // Three presses, three writes. The parentheses matter: they ask for three copies of one
        // write, where braces would list elements.
        EXPECT_EQ(harness.log->sets_of(cv::CAP_PROP_AUTO_EXPOSURE),
            (Writes(3, { cv::CAP_PROP_AUTO_EXPOSURE, 0 })));
        // Two starts, two questions: the second press is answered from memory, while stopping the
        // camera drops the answer.
        EXPECT_EQ(harness.menu_questions,
            (std::vector<std::pair<int, std::uint32_t>>(2, { 2, V4L2_CID_EXPOSURE_AUTO })));
    }

    TEST_F(ControlsTest, AutomaticRowTicksAutofocusAndEndsWithItsOwnText)
    {
        attach_camera();
        // A focus step unticks autofocus, so that the tick below is the key's doing.
        app->_change_focus(5);
        ASSERT_FALSE(autofocus_ticked());
        app->_on_key(KeyEvent { "F", "F" });
        EXPECT_TRUE(autofocus_ticked());
        EXPECT_EQ(harness.statuses.back(), "Auto focus + auto exposure enabled");
        // Turning autofocus on reports itself first; the row's own text comes after it and is the
        // one that stays on screen.
        EXPECT_EQ(harness.statuses[harness.statuses.size() - 2], "Autofocus enabled");
    }

    TEST_F(ControlsTest, AutomaticRowStopsWhenACameraCallFails)
    {
        CameraScript script;
        // The first of the row's two calls fails: exposure is not tried, and no text claims
        // success.
        script.throwing = { autofocus };
        attach(script);
        app->_on_key(KeyEvent { "f", "f" });
        EXPECT_TRUE(harness.log->sets().empty());
        EXPECT_TRUE(harness.statuses.empty());

        // Now the second call fails. Autofocus is on by then and its text stays, but the text for
        // the whole row is not shown.
        script.throwing = { cv::CAP_PROP_AUTO_EXPOSURE };
        // Attached anew so that the changed script takes effect.
        attach(script);
        app->_on_key(KeyEvent { "f", "f" });
        EXPECT_EQ(status(), "Autofocus enabled");
    }

    TEST_F(ControlsTest, KeysWithoutCapture)
    {
        app->_on_key(KeyEvent { "f", "f" });
        app->_on_key(KeyEvent { "KP_5", "5" });
        app->_on_key(KeyEvent { "KP_8", "8" });
        app->_on_key(KeyEvent { "plus", "+" });
        EXPECT_TRUE(harness.statuses.empty());
        // Ticked from the start, and left that way by the keys above.
        EXPECT_TRUE(autofocus_ticked());

        app->_on_key(KeyEvent { "d", "d" });
        EXPECT_FALSE(autofocus_ticked()) << "a focus step without a camera only unticks";
        EXPECT_EQ(focus_box(), "200");
        EXPECT_TRUE(harness.statuses.empty());

        app->_on_key(KeyEvent { "m", "m" });
        // The only warning of the whole test: the keys before it passed in silence.
        EXPECT_EQ(harness.warnings, (std::vector<Box> { { "Camera", "Start camera first." } }));
    }

    TEST_F(ControlsTest, ReturnTwiceTogglesTheMirrorOffAndOn)
    {
        ASSERT_TRUE(app->mirror.get());
        app->_on_key(KeyEvent { "Return", "" });
        EXPECT_FALSE(app->mirror.get());
        EXPECT_FALSE(app->mirror_check->isChecked());
        // The view's own copy of the setting has to follow the box, or the picture would stay
        // mirrored.
        EXPECT_FALSE(app->loop_view.mirror.load());
        EXPECT_EQ(status(), "Mirror: OFF");
        app->_on_key(KeyEvent { "KP_Enter", "" });
        EXPECT_TRUE(app->mirror.get());
        EXPECT_TRUE(app->mirror_check->isChecked());
        EXPECT_EQ(status(), "Mirror: ON");
    }

    // Qt key presses as the offscreen platform delivers them (no native keysym), through the
    // same key naming the application uses.
    struct QtKeyCase {
        const char* name;
        int key;
        // Tells a keypad key from its twin: with the keypad modifier Key_Up tilts, without it
        // nothing happens.
        Qt::KeyboardModifiers modifiers;
        // The text Qt delivers with the key; with Control held it is a control character and not
        // the letter.
        const char* text;
        Writes writes;
    };

    class QtKeyCommandTest : public ControlsTest, public testing::WithParamInterface<QtKeyCase> { };

    TEST_P(QtKeyCommandTest, QtKeyReachesTheSameRow)
    {
        const auto& c = GetParam();
        attach_camera(camera_readings());
        // Built without native codes, so the key's name can come only from key, modifiers and
        // text.
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString::fromUtf8(c.text));
        app->_on_key(key_event_from_qt(event));
        EXPECT_EQ(harness.log->sets(), c.writes);
    }

    // Control+D carries "\x04" as its text and still steps focus, so the name has to come from the
    // key code. Shift+8 arrives as Key_Asterisk and changes exposure, not tilt. With NumLock off
    // the keypad's 5 arrives as Key_Clear and runs nothing, whereas with NumLock on it runs the
    // automatic row.
    INSTANTIATE_TEST_SUITE_P(Keys, QtKeyCommandTest,
        testing::Values(QtKeyCase { "shift_8_asterisk_is_exposure", Qt::Key_Asterisk,
                            Qt::ShiftModifier, "*", exposure_writes(312) },
            QtKeyCase { "control_d_steps_focus", Qt::Key_D, Qt::ControlModifier, "\x04", focus_up },
            QtKeyCase { "keypad_up_numlock_off_tilts", Qt::Key_Up, Qt::KeypadModifier, "",
                { { cv::CAP_PROP_TILT, 14400 } } },
            QtKeyCase { "cursor_up_does_nothing", Qt::Key_Up, Qt::NoModifier, "", {} },
            QtKeyCase {
                "keypad_5_numlock_off_does_nothing", Qt::Key_Clear, Qt::KeypadModifier, "", {} },
            QtKeyCase { "keypad_insert_numlock_off_does_nothing", Qt::Key_Insert,
                Qt::KeypadModifier, "", {} },
            QtKeyCase { "keypad_delete_numlock_off_does_nothing", Qt::Key_Delete,
                Qt::KeypadModifier, "", {} },
            QtKeyCase {
                "keypad_5_numlock_on_automatic", Qt::Key_5, Qt::KeypadModifier, "5", automatic },
            QtKeyCase {
                "keypad_decimal_focus_up", Qt::Key_Period, Qt::KeypadModifier, ".", focus_up }),
        [](const auto& info) { return std::string(info.param.name); });

    // A key typed into the focus box edits it first; then its command runs. The application's
    // key dispatch does both in this order; here the two steps are made one after the other.
    void type_into_focus_box(WebcamApp& app, int key, const QString& text)
    {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
        // sendEvent returns only after the box has handled the key, so the edit is complete before
        // the command runs.
        QApplication::sendEvent(app.focus_spin, &event);
        app._on_key(key_event_from_qt(event));
    }

    TEST_F(ControlsTest, ZeroTypedAfterTwentyLeavesTheBoxAt195)
    {
        attach_camera();
        type_focus("20");
        // Drops the writes caused by typing 20, so that the log begins with the third digit.
        harness.log->clear();

        type_into_focus_box(*app, Qt::Key_0, "0");

        EXPECT_EQ(focus_box(), "195");
        // The digit first makes 20 into 200, which the box writes once. Then 0 runs as the focus
        // down key: 200 - 5 = 195, written twice like any focus step.
        EXPECT_EQ(harness.log->sets_of(focus),
            (Writes { { focus, 200 }, { focus, 195 }, { focus, 195 } }));
        EXPECT_EQ(status(), "Focus 195");
    }

    TEST_F(ControlsTest, DigitsTypedIntoTheFocusBoxAlsoRunTheirRows)
    {
        attach_camera(camera_readings());
        type_focus("1");
        harness.log->clear();

        type_into_focus_box(*app, Qt::Key_8, "8");

        EXPECT_EQ(focus_box(), "18");
        // The digit 8 makes 1 into 18 and then runs tilt up, 10800 + 3600 = 14400. The edit comes
        // first, so the status line ends with the tilt.
        EXPECT_EQ(harness.log->sets(),
            (Writes { { autofocus, 0 }, { focus, 18 }, { cv::CAP_PROP_TILT, 14400 } }));
        EXPECT_EQ(status(), "Tilt 4.0");
    }

}
}
