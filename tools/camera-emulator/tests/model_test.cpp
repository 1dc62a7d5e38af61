// The emulated camera's device model, driven through its V4L2 calls without LD_PRELOAD.
#include "camera_model.h"
#include "sysfs_tree.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

namespace camera_emulator {
namespace {

    // A camera with its metadata node: indices 0 and 1 give the same port, 1, in usb_place, so
    // both hang on one USB device. At 50 frames a second a period is 20 ms. With autofocus on, the
    // focus control reads the focus_peak, 100.
    const char* base_config = R"({"devices": [
        {"index": 0, "name": "Desk Cam", "sizes": [[640, 480], [1280, 720]], "fps": 50, "focus_peak": 100},
        {"index": 1, "name": "Desk Cam", "metadata_node": true}]})";

    // The text goes between the brackets as it stands, so it may hold several device objects
    // separated by commas. A mistake in it throws JsonError, which fails the test that called
    // this.
    Config config_with(const std::string& device_json)
    {
        return parse_config_text(R"({"devices": [)" + device_json + "]}");
    }

    bool readable(int fd, int timeout_ms)
    {
        pollfd p { fd, POLLIN, 0 };
        // One descriptor is polled, so 1 means it had something to report before the timeout. A
        // timeout of 0 looks once without waiting, which the streaming tests use to show that no
        // frame is there yet.
        return poll(&p, 1, timeout_ms) == 1;
    }

    // Does not reduce the fraction: "2/15" and "4/30" are different texts, so the tests that
    // compare these strings also check that the emulator answers with reduced fractions.
    std::string fraction_text(const v4l2_fract& f)
    {
        return std::to_string(f.numerator) + "/" + std::to_string(f.denominator);
    }

    // An open of an emulated camera, with the calls OpenCV makes to start it streaming.
    struct Opened {
        // Held by reference, so the emulator must outlive this object. There is no destructor that
        // closes `fd`; a test that needs the camera released calls close_device itself, and a copy
        // of this struct names the same open.
        Emulator& emulator;
        int fd;

        int set_control(unsigned id, int value, int* applied = nullptr)
        {
            v4l2_control control { id, value };
            // Emulator::ioctl returns 0 or a positive errno value instead of -1 with errno set, so
            // the tests compare the result with EACCES, EBUSY and the like directly.
            const int error = emulator.ioctl(fd, VIDIOC_S_CTRL, &control);
            // Filled on failure too: `*applied` is then whatever the refused call left in the
            // struct.
            if (applied)
                *applied = control.value;
            return error;
        }
        int get_control(unsigned id)
        {
            v4l2_control control { id, 0 };
            // EXPECT and not ASSERT, because ASSERT returns without a value and so does not
            // compile in a function that returns one. After a failed read the result is the 0 set
            // above, unless the call wrote something else.
            EXPECT_EQ(emulator.ioctl(fd, VIDIOC_G_CTRL, &control), 0);
            return control.value;
        }
        // BGR24 is the default request because the cameras here do not offer it: a call without a
        // fourcc is answered with the camera's first format, as the format tests below check for
        // YUYV and for the laptop camera's MJPEG.
        int set_format(int width, int height, v4l2_format* out = nullptr,
            std::uint32_t fourcc = V4L2_PIX_FMT_BGR24)
        {
            v4l2_format format {};
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            format.fmt.pix.width = static_cast<unsigned>(width);
            format.fmt.pix.height = static_cast<unsigned>(height);
            format.fmt.pix.pixelformat = fourcc;
            const int error = emulator.ioctl(fd, VIDIOC_S_FMT, &format);
            // Copied before the result is returned, so the caller sees the struct as the call left
            // it even when the format was refused.
            if (out)
                *out = format;
            return error;
        }
        // S_PARM for `numerator`/`denominator` seconds a frame: the interval written back
        // ("1/30"), or "" when refused.
        std::string set_interval(std::uint32_t numerator, std::uint32_t denominator)
        {
            v4l2_streamparm parm {};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parm.parm.capture.timeperframe = { numerator, denominator };
            // The interval is compared as text by the callers, so a refusal needs a value no
            // fraction has: the empty string. The errno value is dropped here.
            if (emulator.ioctl(fd, VIDIOC_S_PARM, &parm) != 0)
                return "";
            return fraction_text(parm.parm.capture.timeperframe);
        }
        // A count of 0 frees the buffers, which is how a program that stays open gives the stream
        // to another one. The number of buffers granted is not passed on.
        int request(unsigned count)
        {
            v4l2_requestbuffers req {};
            req.count = count;
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            return emulator.ioctl(fd, VIDIOC_REQBUFS, &req);
        }
        // Keeps the order V4L2 asks for: buffers requested, then queued, then STREAMON. The first
        // step that fails ends the call and its errno value is returned, so 0 means the stream
        // runs. The format is the one set before, or the camera's current one.
        int stream()
        {
            if (int error = request(4))
                return error;
            // All four buffers are queued before the stream starts, so the first frames have
            // somewhere to go while the test has not dequeued anything yet.
            for (unsigned i = 0; i < 4; ++i) {
                v4l2_buffer buf {};
                buf.index = i;
                buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                buf.memory = V4L2_MEMORY_MMAP;
                if (int error = emulator.ioctl(fd, VIDIOC_QBUF, &buf))
                    return error;
            }
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            return emulator.ioctl(fd, VIDIOC_STREAMON, &type);
        }
        int dequeue(v4l2_buffer* out)
        {
            *out = {};
            // The struct was just cleared, so nothing from an earlier frame survives in it. The
            // descriptor from open_camera is non-blocking: without a finished frame this returns
            // EAGAIN instead of waiting.
            out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            out->memory = V4L2_MEMORY_MMAP;
            return emulator.ioctl(fd, VIDIOC_DQBUF, out);
        }
        int requeue(const v4l2_buffer& done)
        {
            // Queues a copy, because QBUF writes flags back into its argument and the caller may
            // still read the answer DQBUF gave.
            v4l2_buffer buf = done;
            return emulator.ioctl(fd, VIDIOC_QBUF, &buf);
        }
    };

    Opened open_camera(Emulator& emulator, int index = 0)
    {
        // `index` is the number in /dev/videoN, which differs from the config's index after a
        // plug-in under another node. O_NONBLOCK makes DQBUF answer at once. open_device returns a
        // negative errno value on failure, hence the check for at least 0.
        const int fd = emulator.open_device(index, O_RDWR | O_NONBLOCK, "test");
        EXPECT_GE(fd, 0);
        return { emulator, fd };
    }

    // --- the UVC driver's rules for values and sizes ---

    struct RoundCase {
        // Becomes part of the test's name, where gtest accepts letters, digits and underscores,
        // and must be unique in its suite.
        const char* name;
        ControlConfig control;
        int requested;
        int applied;
    };

    class RoundAndClamp : public testing::TestWithParam<RoundCase> { };

    TEST_P(RoundAndClamp, MatchesTheUvcDriver)
    {
        // Calls the rule directly, without an emulator, so a failure here points at the arithmetic
        // and not at the control's locking or permissions.
        EXPECT_EQ(round_and_clamp(GetParam().control, GetParam().requested), GetParam().applied);
    }

    // Range 0 to 250 in steps of 5. 203 is 40.6 steps, so 41 and 205; 202 is 40.4 steps, so 40 and
    // 200. -15 and 4095 lie outside and end at 0 and 250. The values are positional, so their
    // order must follow ControlConfig's members.
    const ControlConfig focus_step5 { true, 0, 250, 5, 0, true, false, {}, {} };
    // Range -36000 to 36000 in steps of 3600, counted from the minimum. A request of 1 is 10.0003
    // steps, so 10 and back to 0; 1800 is 10.5 steps and rounds up to 11, which is 3600; -5000 is
    // 8.6 steps, so 9 and -3600.
    const ControlConfig pan_arcseconds { true, -36000, 36000, 3600, 0, true, false, {}, {} };

    // The last argument names each case by its `name` in place of a running number, so a failure
    // reads as "Values/RoundAndClamp.MatchesTheUvcDriver/rounds_up".
    INSTANTIATE_TEST_SUITE_P(Values, RoundAndClamp,
        testing::Values(RoundCase { "on_a_step", focus_step5, 205, 205 },
            RoundCase { "rounds_up", focus_step5, 203, 205 },
            RoundCase { "rounds_down", focus_step5, 202, 200 },
            RoundCase { "below_min", focus_step5, -15, 0 },
            RoundCase { "above_max", focus_step5, 4095, 250 },
            RoundCase { "pan_plus_one_stays", pan_arcseconds, 1, 0 },
            RoundCase { "pan_half_step_up", pan_arcseconds, 1800, 3600 },
            RoundCase { "pan_negative", pan_arcseconds, -5000, -3600 }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(NearestSize, PicksTheLeastAreaOfDifference)
    {
        // Intervals count units of 100 ns, so 333333 is 30 frames a second. The sizes alone matter
        // here.
        const PixelFormat format { fourcc_yuyv,
            { { { 640, 480 }, { 333333 } }, { { 1280, 720 }, { 333333 } },
                { { 1920, 1080 }, { 333333 } } } };
        EXPECT_EQ(nearest_size(format, { 1280, 720 }).size, (Size { 1280, 720 }));
        // The distance is both areas less twice the area they share. For 1024x768 (786432 pixels)
        // it is 479232 to 640x480, 233472 to 1280x720, where 1024x720 is shared, and 1287168 to
        // 1920x1080, so 1280x720 wins.
        EXPECT_EQ(nearest_size(format, { 1024, 768 }).size, (Size { 1280, 720 }));
        // A request larger than each size contains them all, so the largest one leaves the least
        // over. The next line is the opposite end: a request inside each size takes the smallest.
        EXPECT_EQ(nearest_size(format, { 4096, 2160 }).size, (Size { 1920, 1080 }));
        EXPECT_EQ(nearest_size(format, { 160, 120 }).size, (Size { 640, 480 }));
    }

    // --- controls ---

    struct ControlCase {
        const char* name;
        // Starts with a comma when it is not empty, because the test appends it after the
        // "focus_peak" key.
        std::string device; // extra keys of the device
        // Applied in this order, which matters where one write unlocks the next control.
        std::vector<std::pair<unsigned, int>> before; // writes that must succeed first
        unsigned id;
        int requested;
        int error;
        int value_after; // G_CTRL afterwards
    };

    class ControlWrites : public testing::TestWithParam<ControlCase> { };

    TEST_P(ControlWrites, AnswerAsTheUvcDriver)
    {
        // Each case gets an emulator of its own, so no value written by one case reaches another.
        const auto& c = GetParam();
        Emulator emulator(config_with(R"({"index": 0, "focus_peak": 100)" + c.device + "}"));
        Opened cam = open_camera(emulator);
        // ASSERT ends the case when a preparing write is refused, since the result checked below
        // would then say nothing about the rule.
        for (const auto& [id, value] : c.before)
            ASSERT_EQ(cam.set_control(id, value), 0);
        EXPECT_EQ(cam.set_control(c.id, c.requested), c.error);
        // Read back separately, because a write that returns 0 need not have changed the value:
        // two cases below expect success and the old value.
        EXPECT_EQ(cam.get_control(c.id), c.value_after);
    }

    // Autofocus and aperture priority (mode 3) are on at the start, so the lens and the exposure
    // time refuse writes with EACCES. With "auto_locks_manual" false the focus write succeeds, yet
    // the value read stays 100, the focus_peak, while autofocus runs. An exposure mode of 2 lies
    // in the range but not in the menu of 1 and 3, so it gives EINVAL; 7 lies outside the range
    // and gives ERANGE. A switch stores 5 as 1.
    INSTANTIATE_TEST_SUITE_P(Rules, ControlWrites,
        testing::Values(ControlCase { "focus_refused_while_autofocus_runs", "", {},
                            V4L2_CID_FOCUS_ABSOLUTE, 200, EACCES, 100 },
            ControlCase { "focus_accepted_after_autofocus_off", "", { { V4L2_CID_FOCUS_AUTO, 0 } },
                V4L2_CID_FOCUS_ABSOLUTE, 203, 0, 205 },
            ControlCase { "autofocus_off_leaves_lens_at_sharp_point", "",
                { { V4L2_CID_FOCUS_AUTO, 0 } }, V4L2_CID_FOCUS_AUTO, 0, 0, 0 },
            ControlCase { "focus_free_when_lock_disabled", R"(, "auto_locks_manual": false)", {},
                V4L2_CID_FOCUS_ABSOLUTE, 200, 0, 100 },
            ControlCase { "exposure_refused_in_aperture_priority", "", {},
                V4L2_CID_EXPOSURE_ABSOLUTE, 500, EACCES, 250 },
            ControlCase { "exposure_accepted_in_manual", "", { { V4L2_CID_EXPOSURE_AUTO, 1 } },
                V4L2_CID_EXPOSURE_ABSOLUTE, 500, 0, 500 },
            ControlCase {
                "exposure_mode_not_offered", "", {}, V4L2_CID_EXPOSURE_AUTO, 2, EINVAL, 3 },
            ControlCase {
                "exposure_mode_out_of_range", "", {}, V4L2_CID_EXPOSURE_AUTO, 7, ERANGE, 3 },
            ControlCase { "read_only_control",
                R"(, "controls": {"zoom_absolute": {"writable": false}})", {},
                V4L2_CID_ZOOM_ABSOLUTE, 150, EACCES, 100 },
            ControlCase { "ignored_writes_keep_the_value",
                R"(, "controls": {"tilt_absolute": {"ignore_writes": true}})", {},
                V4L2_CID_TILT_ABSOLUTE, 3600, 0, 0 },
            ControlCase { "autofocus_any_nonzero_is_on", "", { { V4L2_CID_FOCUS_AUTO, 0 } },
                V4L2_CID_FOCUS_AUTO, 5, 0, 1 }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(Controls, AMissingControlIsUnknownToQueryReadAndWrite)
    {
        // `false` in place of an object removes the control from the camera, which is different
        // from making it read-only: that one still answers queries and refuses writes with EACCES.
        Emulator emulator(config_with(R"({"index": 0, "controls": {"pan_absolute": false}})"));
        Opened cam = open_camera(emulator);
        v4l2_queryctrl query {};
        query.id = V4L2_CID_PAN_ABSOLUTE;
        EXPECT_EQ(emulator.ioctl(cam.fd, VIDIOC_QUERYCTRL, &query), EINVAL);
        v4l2_control control { V4L2_CID_PAN_ABSOLUTE, 0 };
        EXPECT_EQ(emulator.ioctl(cam.fd, VIDIOC_G_CTRL, &control), EINVAL);
        // The error must be EINVAL, as for an id the camera has no control for, and not a
        // complaint about the value 1.
        EXPECT_EQ(cam.set_control(V4L2_CID_PAN_ABSOLUTE, 1), EINVAL);
    }

    TEST(Controls, QueryShowsRangeAndTheInactiveFlagOfALockedControl)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened cam = open_camera(emulator);
        v4l2_queryctrl query {};
        query.id = V4L2_CID_FOCUS_ABSOLUTE;
        // ASSERT, because the checks that follow read fields which a failed query leaves at zero.
        ASSERT_EQ(emulator.ioctl(cam.fd, VIDIOC_QUERYCTRL, &query), 0);
        EXPECT_EQ(query.minimum, 0);
        EXPECT_EQ(query.maximum, 250);
        EXPECT_EQ(query.step, 5);
        // Autofocus is on in a fresh camera, so the lens control is locked and shows as inactive.
        EXPECT_TRUE(query.flags & V4L2_CTRL_FLAG_INACTIVE);
        ASSERT_EQ(cam.set_control(V4L2_CID_FOCUS_AUTO, 0), 0);
        // The same struct is queried again: its id still names the lens control, and the flags are
        // written anew by the call. This shows that the flag follows the autofocus switch.
        ASSERT_EQ(emulator.ioctl(cam.fd, VIDIOC_QUERYCTRL, &query), 0);
        EXPECT_FALSE(query.flags & V4L2_CTRL_FLAG_INACTIVE);

        // Enumeration with NEXT_CTRL walks every present control in id order, after the class
        // control of the camera controls.
        std::vector<unsigned> ids;
        v4l2_queryctrl next {};
        // The flag alone, with id 0, asks for the first control. After that, the flag together
        // with an id asks for the next higher one.
        next.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        // Ends at the first error, which is how the end of the list is told.
        while (emulator.ioctl(cam.fd, VIDIOC_QUERYCTRL, &next) == 0) {
            ids.push_back(next.id);
            if (next.id == V4L2_CID_CAMERA_CLASS) {
                EXPECT_EQ(next.type, static_cast<unsigned>(V4L2_CTRL_TYPE_CTRL_CLASS));
                EXPECT_STREQ(reinterpret_cast<const char*>(next.name), "Camera Controls");
            }
            // The call writes back the plain id of the control it found. Without setting the flag
            // again the next query would name that same control and succeed each time, and the
            // loop would not end.
            next.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        // The class control and the seven controls of this camera. ASSERT also keeps front() below
        // from being called on an empty list.
        ASSERT_EQ(ids.size(), 8u);
        EXPECT_EQ(ids.front(), static_cast<unsigned>(V4L2_CID_CAMERA_CLASS));
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    }

    TEST(Controls, AreSharedByAllOpensOfADevice)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened first = open_camera(emulator);
        Opened second = open_camera(emulator);
        // Written through one descriptor and read through the other: the value belongs to the
        // camera, so an open has no copy of its own.
        ASSERT_EQ(first.set_control(V4L2_CID_ZOOM_ABSOLUTE, 300), 0);
        EXPECT_EQ(second.get_control(V4L2_CID_ZOOM_ABSOLUTE), 300);
    }

    // Extended controls: one call reads or writes several controls; a write is all or nothing.
    struct ExtCall {
        Emulator& emulator;
        int fd;
        // Both the request and the answer: run() passes this array by pointer, so the values read,
        // or the ones a write was rounded to, appear here afterwards.
        std::vector<v4l2_ext_control> controls;
        // Kept after run() so that a test can read error_idx from it. It has a default value, so
        // the tests leave it out of their braces.
        v4l2_ext_controls call {};

        // `which` selects the current values, the defaults, or one control class. The errno value
        // is returned, 0 for success, and the same object can be run again with another request.
        int run(unsigned long request, std::uint32_t which = V4L2_CTRL_WHICH_CUR_VAL)
        {
            // Cleared at each run, so an error_idx from an earlier failed call cannot be taken for
            // this one's.
            call = {};
            call.which = which;
            call.count = static_cast<std::uint32_t>(controls.size());
            // Set here and not at construction, because the pointer must follow the vector when
            // the object or the list has changed since.
            call.controls = controls.data();
            return emulator.ioctl(fd, request, &call);
        }
    };

    v4l2_ext_control ext(unsigned id, int value = 0)
    {
        // Zeroes the whole struct first: its value shares a union with wider members and pointers,
        // and its size field must be 0 for a plain integer control.
        v4l2_ext_control control {};
        control.id = id;
        control.value = value;
        return control;
    }

    TEST(ExtControls, ReadCurrentAndDefaultValues)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened cam = open_camera(emulator);
        // Moves zoom away from its default of 100, so that the current and the default value can
        // be told apart below.
        ASSERT_EQ(cam.set_control(V4L2_CID_ZOOM_ABSOLUTE, 300), 0);
        ExtCall get { emulator, cam.fd,
            { ext(V4L2_CID_ZOOM_ABSOLUTE), ext(V4L2_CID_EXPOSURE_AUTO) } };
        ASSERT_EQ(get.run(VIDIOC_G_EXT_CTRLS), 0);
        EXPECT_EQ(get.controls[0].value, 300);
        // 3 is aperture priority, the mode the camera starts in.
        EXPECT_EQ(get.controls[1].value, 3);
        ASSERT_EQ(get.run(VIDIOC_G_EXT_CTRLS, V4L2_CTRL_WHICH_DEF_VAL), 0);
        // The default, though the current value is 300. The same object is run twice, so this
        // value has replaced the 300 in its array.
        EXPECT_EQ(get.controls[0].value, 100);
        // Defaults cannot be written; a control the camera lacks and the class control cannot be
        // read.
        EXPECT_EQ(get.run(VIDIOC_S_EXT_CTRLS, V4L2_CTRL_WHICH_DEF_VAL), EINVAL);
        // The control the camera has comes first, so an error_idx of 1 would point at the missing
        // one. The expected 2 is the number of controls and names none of them.
        ExtCall missing { emulator, cam.fd, { ext(V4L2_CID_ZOOM_ABSOLUTE), ext(V4L2_CID_GAIN) } };
        EXPECT_EQ(missing.run(VIDIOC_G_EXT_CTRLS), EINVAL);
        EXPECT_EQ(missing.call.error_idx, 2u)
            << "the count: the driver's check failed before any read";
        // The class control can be listed and queried, but it holds no value, so reading it is
        // refused with EACCES and not with EINVAL.
        ExtCall class_control { emulator, cam.fd, { ext(V4L2_CID_CAMERA_CLASS) } };
        EXPECT_EQ(class_control.run(VIDIOC_G_EXT_CTRLS), EACCES);
        // A which naming a class takes only that class's controls.
        ExtCall user { emulator, cam.fd, { ext(V4L2_CID_ZOOM_ABSOLUTE) } };
        EXPECT_EQ(user.run(VIDIOC_TRY_EXT_CTRLS, V4L2_CTRL_CLASS_USER), EINVAL);
        EXPECT_EQ(user.call.error_idx, 0u) << "TRY points at the control";
        // The same control under its own class is accepted, which shows that the refusal above
        // came from the class and not from the control.
        EXPECT_EQ(user.run(VIDIOC_G_EXT_CTRLS, V4L2_CTRL_CLASS_CAMERA), 0);
    }

    TEST(ExtControls, AWriteIsAllOrNothingAndMaySwitchALockedControlsModeWithIt)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened cam = open_camera(emulator);
        // Alone, manual exposure is locked while automatic exposure runs.
        ExtCall alone { emulator, cam.fd,
            { ext(V4L2_CID_ZOOM_ABSOLUTE, 200), ext(V4L2_CID_EXPOSURE_ABSOLUTE, 500) } };
        EXPECT_EQ(alone.run(VIDIOC_S_EXT_CTRLS), EACCES);
        // A failed write answers with the count, here 2, so the program cannot read from it which
        // control was at fault. TRY is the call that tells.
        EXPECT_EQ(alone.call.error_idx, 2u);
        EXPECT_EQ(cam.get_control(V4L2_CID_ZOOM_ABSOLUTE), 100) << "nothing was written";
        // A bad value fails the whole write; TRY points at it.
        ExtCall bad { emulator, cam.fd,
            { ext(V4L2_CID_ZOOM_ABSOLUTE, 200), ext(V4L2_CID_EXPOSURE_AUTO, 0) } };
        EXPECT_EQ(bad.run(VIDIOC_TRY_EXT_CTRLS), EINVAL) << "mode 0 is not offered";
        // TRY gives the position in the array, 1 for the second control, while the write of the
        // same array below gives the count, 2.
        EXPECT_EQ(bad.call.error_idx, 1u);
        EXPECT_EQ(bad.run(VIDIOC_S_EXT_CTRLS), EINVAL);
        EXPECT_EQ(bad.call.error_idx, 2u);
        EXPECT_EQ(cam.get_control(V4L2_CID_ZOOM_ABSOLUTE), 100);
        // Manual mode and the exposure in one call, values rounded and clamped as by S_CTRL.
        ExtCall both { emulator, cam.fd,
            { ext(V4L2_CID_EXPOSURE_ABSOLUTE, 5000),
                ext(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL),
                ext(V4L2_CID_PAN_ABSOLUTE, 5000) } };
        ASSERT_EQ(both.run(VIDIOC_S_EXT_CTRLS), 0);
        EXPECT_EQ(both.controls[0].value, 2047);
        // 5000 is 11.4 steps of 3600 from the minimum of -36000, so it goes to step 11, which is
        // 3600. The exposure above is cut from 5000 to its maximum, 2047.
        EXPECT_EQ(both.controls[2].value, 3600);
        EXPECT_EQ(cam.get_control(V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);
        // Reads the camera and not the array, so it shows that the rounded value was stored and
        // not just reported.
        EXPECT_EQ(cam.get_control(V4L2_CID_EXPOSURE_ABSOLUTE), 2047);
        // TRY checks and rounds without writing.
        ExtCall trial { emulator, cam.fd, { ext(V4L2_CID_PAN_ABSOLUTE, -100000) } };
        ASSERT_EQ(trial.run(VIDIOC_TRY_EXT_CTRLS), 0);
        EXPECT_EQ(trial.controls[0].value, -36000);
        // Still the 3600 of the write above, though TRY answered with -36000, the minimum it cut
        // the request to.
        EXPECT_EQ(cam.get_control(V4L2_CID_PAN_ABSOLUTE), 3600);
    }

    TEST(Priority, AnOpenAtRecordPriorityKeepsTheOthersFromChangingTheCamera)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened viewer = open_camera(emulator);
        Opened recorder = open_camera(emulator);
        // Record is the highest of the V4L2 priorities; both opens start at a lower one.
        std::uint32_t priority = V4L2_PRIORITY_RECORD;
        ASSERT_EQ(emulator.ioctl(recorder.fd, VIDIOC_S_PRIORITY, &priority), 0);
        priority = 0;
        ASSERT_EQ(emulator.ioctl(viewer.fd, VIDIOC_G_PRIORITY, &priority), 0);
        // Asked through the viewer, which did not set it: G_PRIORITY reports the highest priority
        // among the opens and not the caller's own.
        EXPECT_EQ(priority, static_cast<std::uint32_t>(V4L2_PRIORITY_RECORD));
        EXPECT_EQ(viewer.set_format(1280, 720), EBUSY);
        EXPECT_EQ(viewer.set_control(V4L2_CID_ZOOM_ABSOLUTE, 300), EBUSY);
        priority = V4L2_PRIORITY_INTERACTIVE;
        // Setting a priority is itself a change that the recorder's priority blocks, so the viewer
        // cannot get around the block by asking for another level.
        EXPECT_EQ(emulator.ioctl(viewer.fd, VIDIOC_S_PRIORITY, &priority), EBUSY);
        priority = 7;
        // Sent through the recorder, because the viewer would get EBUSY before its value is looked
        // at.
        EXPECT_EQ(emulator.ioctl(recorder.fd, VIDIOC_S_PRIORITY, &priority), EINVAL);
        EXPECT_EQ(viewer.get_control(V4L2_CID_ZOOM_ABSOLUTE), 100) << "reading is allowed";
        emulator.close_device(recorder.fd);
        // Closing the recorder gives its priority back, and the viewer may write again without
        // having done anything itself.
        EXPECT_EQ(viewer.set_control(V4L2_CID_ZOOM_ABSOLUTE, 300), 0);
    }

    TEST(Events, ControlChangesReachTheOpensThatSubscribed)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened watcher = open_camera(emulator);
        Opened writer = open_camera(emulator);
        // The lambda returns the errno value, so a test can expect a refusal as well. `flags` 0
        // means no initial event and no feedback of the open's own writes.
        auto subscribe = [&](Opened& cam, unsigned id, std::uint32_t flags) {
            v4l2_event_subscription sub {};
            sub.type = V4L2_EVENT_CTRL;
            sub.id = id;
            sub.flags = flags;
            return emulator.ioctl(cam.fd, VIDIOC_SUBSCRIBE_EVENT, &sub);
        };
        // Does not wait: the opens are non-blocking, and an empty queue answers ENOENT, where
        // DQBUF answers EAGAIN.
        auto next_event = [&](Opened& cam, v4l2_event* event) {
            return emulator.ioctl(cam.fd, VIDIOC_DQEVENT, event);
        };
        v4l2_event event {};
        // The initial event tells the watcher the current value without a race between a separate
        // read and the subscription.
        ASSERT_EQ(subscribe(watcher, V4L2_CID_ZOOM_ABSOLUTE, V4L2_EVENT_SUB_FL_SEND_INITIAL), 0);
        ASSERT_EQ(next_event(watcher, &event), 0) << "the initial event";
        EXPECT_EQ(event.id, static_cast<unsigned>(V4L2_CID_ZOOM_ABSOLUTE));
        EXPECT_EQ(event.u.ctrl.value, 100);
        EXPECT_EQ(event.u.ctrl.maximum, 500);
        // One event was queued at the subscription and it has been taken. Both ways of asking,
        // this call and event_pending, must agree that nothing is left.
        EXPECT_EQ(next_event(watcher, &event), ENOENT);
        EXPECT_FALSE(emulator.event_pending(watcher.fd));

        ASSERT_EQ(subscribe(writer, V4L2_CID_ZOOM_ABSOLUTE, 0), 0);
        // The writer's second subscription is for the lens control, which it does not write
        // itself: the event expected further down comes as a side effect of its write to the
        // autofocus switch.
        ASSERT_EQ(subscribe(writer, V4L2_CID_FOCUS_ABSOLUTE, 0), 0);
        ASSERT_EQ(writer.set_control(V4L2_CID_ZOOM_ABSOLUTE, 250), 0);
        EXPECT_TRUE(emulator.event_pending(watcher.fd));
        ASSERT_EQ(next_event(watcher, &event), 0);
        // Compared as a whole and not by one bit: a plain value change must not claim that the
        // flags or the range changed too.
        EXPECT_EQ(event.u.ctrl.changes, static_cast<unsigned>(V4L2_EVENT_CTRL_CH_VALUE));
        EXPECT_EQ(event.u.ctrl.value, 250);
        // The writer subscribed to zoom as well, but without asking for feedback it does not hear
        // of the change it made.
        EXPECT_FALSE(emulator.event_pending(writer.fd)) << "no feedback without asking";
        // Switching autofocus off changes the lens control's flags: everyone hears of that.
        ASSERT_EQ(writer.set_control(V4L2_CID_FOCUS_AUTO, 0), 0);
        // The first event in the writer's queue must be that of the lens control. Had its own zoom
        // write left one, it would come out here instead.
        ASSERT_EQ(next_event(writer, &event), 0);
        EXPECT_EQ(event.id, static_cast<unsigned>(V4L2_CID_FOCUS_ABSOLUTE));
        EXPECT_TRUE(event.u.ctrl.changes & V4L2_EVENT_CTRL_CH_FLAGS);
        EXPECT_FALSE(event.u.ctrl.flags & V4L2_CTRL_FLAG_INACTIVE);
        // Unsubscribed, nothing more comes; other event types are not the camera's.
        v4l2_event_subscription all {};
        all.type = V4L2_EVENT_ALL;
        // The type "all" removes each subscription of this open in one call; the id is not needed.
        // The writer's subscriptions stay.
        ASSERT_EQ(emulator.ioctl(watcher.fd, VIDIOC_UNSUBSCRIBE_EVENT, &all), 0);
        ASSERT_EQ(writer.set_control(V4L2_CID_ZOOM_ABSOLUTE, 300), 0);
        // ENOENT after a real change of value, 250 to 300, so the silence is due to the missing
        // subscription and not to an unchanged control.
        EXPECT_EQ(next_event(watcher, &event), ENOENT);
        v4l2_event_subscription eos {};
        eos.type = V4L2_EVENT_EOS;
        EXPECT_EQ(emulator.ioctl(watcher.fd, VIDIOC_SUBSCRIBE_EVENT, &eos), EINVAL);
    }

    TEST(Ioctl, AnUnknownRequestIsNotATypewriterWhateverItsArgument)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened cam = open_camera(emulator);
        // The null argument is part of the test: an unknown request must be refused by its number,
        // before the argument is looked at, or this would answer EFAULT.
        EXPECT_EQ(emulator.ioctl(cam.fd, _IO('V', 0xff), nullptr), ENOTTY);
        EXPECT_EQ(emulator.ioctl(cam.fd, VIDIOC_LOG_STATUS, nullptr), ENOTTY);
        // The counterpart: a request the camera knows does need its argument, so the same null
        // pointer gives EFAULT here.
        EXPECT_EQ(emulator.ioctl(cam.fd, VIDIOC_G_FMT, nullptr), EFAULT);
    }

    // --- formats and ownership ---

    TEST(Formats, AnySizeOrPixelFormatIsAnsweredWithWhatTheCameraHas)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened cam = open_camera(emulator);
        v4l2_format format {};
        // The request differs in both ways: BGR24 is not offered, and neither is 1024x768. The
        // call still returns 0; a program must read the answer to learn what it got.
        ASSERT_EQ(cam.set_format(1024, 768, &format), 0);
        EXPECT_EQ(format.fmt.pix.width, 1280u);
        EXPECT_EQ(format.fmt.pix.height, 720u);
        EXPECT_EQ(format.fmt.pix.pixelformat, static_cast<unsigned>(V4L2_PIX_FMT_YUYV));
        // YUYV takes two bytes a pixel, so 1280 x 720 makes 1843200 bytes.
        EXPECT_EQ(format.fmt.pix.sizeimage, 1280u * 720u * 2u);
    }

    TEST(Formats, AFixedCameraAnswersAnUnknownSizeWithItsFirstSize)
    {
        Emulator emulator(config_with(
            R"({"index": 0, "sizes": [[640, 480], [1920, 1080]], "unsupported_size": "fixed"})"));
        Opened cam = open_camera(emulator);
        v4l2_format format {};
        // 1920x1000 is much nearer to 1920x1080, so an answer of 640 can come just from the
        // "fixed" rule and not from the nearest size.
        ASSERT_EQ(cam.set_format(1920, 1000, &format), 0);
        EXPECT_EQ(format.fmt.pix.width, 640u);
        ASSERT_EQ(cam.set_format(1920, 1080, &format), 0);
        // A size the camera does offer is granted under the "fixed" rule too.
        EXPECT_EQ(format.fmt.pix.width, 1920u);
    }

    // --- the camera profiles: formats, sizes and rates as V4L2 reports them ---

    Config profile_config(const std::string& profile, const std::string& extra = "")
    {
        // `extra` goes directly after the profile's name, so it must begin with a comma unless it
        // is empty.
        return config_with(R"({"index": 0, "profile": ")" + profile + "\"" + extra + "}");
    }

    // ENUM_FMT of a camera: "FourCC description [compressed]" per format.
    std::vector<std::string> enum_formats(Opened& cam)
    {
        std::vector<std::string> formats;
        // The loop has no upper bound: it relies on the call failing for the first index past the
        // list, as V4L2's enumerations do.
        for (unsigned index = 0;; ++index) {
            v4l2_fmtdesc description {};
            description.index = index;
            description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (cam.emulator.ioctl(cam.fd, VIDIOC_ENUM_FMT, &description) != 0)
                break;
            // Format, description and compressed flag are joined into one text, so that one
            // comparison covers all three and a failure prints them readably.
            formats.push_back(fourcc_text(description.pixelformat) + " "
                + reinterpret_cast<const char*>(description.description)
                + ((description.flags & V4L2_FMT_FLAG_COMPRESSED) ? " compressed" : ""));
        }
        return formats;
    }

    // ENUM_FRAMESIZES of a format: "WxH" in the camera's order.
    std::vector<std::string> enum_sizes(Opened& cam, std::uint32_t fourcc)
    {
        std::vector<std::string> sizes;
        for (unsigned index = 0;; ++index) {
            v4l2_frmsizeenum size {};
            size.index = index;
            size.pixel_format = fourcc;
            if (cam.emulator.ioctl(cam.fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0)
                break;
            // The width and height are read from the union's `discrete` member, which is valid for
            // this type alone; a stepwise answer would give meaningless numbers.
            EXPECT_EQ(size.type, static_cast<unsigned>(V4L2_FRMSIZE_TYPE_DISCRETE));
            sizes.push_back(
                std::to_string(size.discrete.width) + "x" + std::to_string(size.discrete.height));
        }
        return sizes;
    }

    // ENUM_FRAMEINTERVALS of a format and size: the intervals as fractions, in the camera's order.
    std::vector<std::string> enum_intervals(
        Opened& cam, std::uint32_t fourcc, int width, int height)
    {
        // Stays empty when the first index is refused, which happens for a size the format does
        // not offer; some cases below expect just that.
        std::vector<std::string> intervals;
        for (unsigned index = 0;; ++index) {
            v4l2_frmivalenum interval {};
            interval.index = index;
            interval.pixel_format = fourcc;
            interval.width = static_cast<unsigned>(width);
            interval.height = static_cast<unsigned>(height);
            if (cam.emulator.ioctl(cam.fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0)
                break;
            EXPECT_EQ(interval.type, static_cast<unsigned>(V4L2_FRMIVAL_TYPE_DISCRETE));
            // The width and height above select the list, so the same size in another format can
            // give other intervals.
            intervals.push_back(fraction_text(interval.discrete));
        }
        return intervals;
    }

    using Strings = std::vector<std::string>;
    // Frame times for 30, 24, 20, 15, 10, 7.5 and 5 frames a second. 7.5 is no whole number of
    // frames, so its interval is two fifteenths of a second.
    const Strings thirty_to_five { "1/30", "1/24", "1/20", "1/15", "1/10", "2/15", "1/5" };

    TEST(Profiles, ListTheirFormatsAsV4l2ReportsThem)
    {
        // The order of the formats is part of what is compared: the first one is the default that
        // unknown requests are answered with. The laptop camera lists MJPEG first.
        const std::map<std::string, Strings> expected {
            { "webcam-1080p", { "YUYV YUYV 4:2:2", "MJPG Motion-JPEG compressed" } },
            { "webcam-1080p-h264",
                { "YUYV YUYV 4:2:2", "H264 H.264 compressed", "MJPG Motion-JPEG compressed" } },
            { "webcam-4k",
                { "YUYV YUYV 4:2:2", "MJPG Motion-JPEG compressed", "NV12 Y/UV 4:2:0" } },
            { "ptz-camera", { "YUYV YUYV 4:2:2", "MJPG Motion-JPEG compressed" } },
            { "laptop-camera", { "MJPG Motion-JPEG compressed", "YUYV YUYV 4:2:2" } },
        };
        for (const auto& [profile, formats] : expected) {
            // A new emulator per profile, made inside the loop, so each is destroyed before the
            // next one is set up.
            Emulator emulator(profile_config(profile));
            Opened cam = open_camera(emulator);
            EXPECT_EQ(enum_formats(cam), formats) << profile;
        }
    }

    TEST(Profiles, ListTheirSizesInTheCamerasOrder)
    {
        Emulator webcam(profile_config("webcam-1080p"));
        Opened cam = open_camera(webcam);
        // The list starts with 640x480, the default size, and is not sorted by area there: the
        // enumeration must keep the camera's own order.
        EXPECT_EQ(enum_sizes(cam, V4L2_PIX_FMT_YUYV),
            (Strings { "640x480", "160x90", "160x120", "176x144", "320x180", "320x240", "352x288",
                "432x240", "640x360", "800x448", "800x600", "864x480", "960x720", "1024x576",
                "1280x720", "1600x896", "1920x1080", "2304x1296", "2304x1536" }));
        const Strings mjpeg = enum_sizes(cam, V4L2_PIX_FMT_MJPEG);
        // Two sizes fewer than YUYV's 19: the 2304-wide ones are missing. ASSERT, so that front()
        // and back() have something to return.
        ASSERT_EQ(mjpeg.size(), 17u);
        EXPECT_EQ(mjpeg.front(), "640x480");
        EXPECT_EQ(mjpeg.back(), "1920x1080");
        // A format the camera does not have gives an empty list and not the sizes of another
        // format.
        EXPECT_TRUE(enum_sizes(cam, V4L2_PIX_FMT_H264).empty());

        Emulator uhd(profile_config("webcam-4k"));
        Opened four_k = open_camera(uhd);
        const Strings uhd_mjpeg = enum_sizes(four_k, V4L2_PIX_FMT_MJPEG);
        // ASSERT, because the next check steps three entries back from the end.
        ASSERT_EQ(uhd_mjpeg.size(), 20u);
        EXPECT_EQ((Strings { uhd_mjpeg.end() - 3, uhd_mjpeg.end() }),
            (Strings { "2560x1440", "3840x2160", "4096x2160" }));
        // The large sizes exist as MJPEG alone on this camera: YUYV ends at 1920x1080.
        EXPECT_EQ(enum_sizes(four_k, V4L2_PIX_FMT_YUYV).back(), "1920x1080");
        EXPECT_EQ(enum_sizes(four_k, V4L2_PIX_FMT_NV12),
            (Strings { "640x480", "640x360", "1280x720", "1920x1080" }));
    }

    struct IntervalCase {
        const char* profile;
        std::uint32_t fourcc;
        int width;
        int height;
        // Compared in order, fastest first, which matters beyond the listing: the first interval
        // is the one a size starts with.
        Strings intervals; // empty: the size is not offered in the format
    };

    class ProfileIntervals : public testing::TestWithParam<IntervalCase> { };

    TEST_P(ProfileIntervals, AreTheUvcDriversReducedFractionsFastestFirst)
    {
        const IntervalCase& c = GetParam();
        Emulator emulator(profile_config(c.profile));
        Opened cam = open_camera(emulator);
        // The size is asked for directly, without setting a format first: the enumeration does not
        // depend on the camera's current state.
        EXPECT_EQ(enum_intervals(cam, c.fourcc, c.width, c.height), c.intervals);
    }

    // The 1080p webcam's YUYV rates fit USB 2's 24576000 bytes a second (see usb_speed). A
    // 1280x720 frame has 1843200 bytes: 10 a second make 18432000, while 15 would make 27648000,
    // so the list starts at 1/10. At 800x600, 24 frames make 23040000 and 30 would make 28800000.
    // MJPEG has no such limit and reaches 30 at 1920x1080. The empty lists are sizes the format
    // does not offer.
    INSTANTIATE_TEST_SUITE_P(Listings, ProfileIntervals,
        testing::Values(
            IntervalCase { "webcam-1080p", V4L2_PIX_FMT_YUYV, 640, 480, thirty_to_five },
            IntervalCase { "webcam-1080p", V4L2_PIX_FMT_YUYV, 800, 600,
                { "1/24", "1/20", "1/15", "1/10", "2/15", "1/5" } },
            IntervalCase {
                "webcam-1080p", V4L2_PIX_FMT_YUYV, 1280, 720, { "1/10", "2/15", "1/5" } },
            IntervalCase { "webcam-1080p", V4L2_PIX_FMT_YUYV, 1600, 896, { "2/15", "1/5" } },
            IntervalCase { "webcam-1080p", V4L2_PIX_FMT_YUYV, 1920, 1080, { "1/5" } },
            IntervalCase { "webcam-1080p", V4L2_PIX_FMT_YUYV, 2304, 1536, { "1/2" } },
            IntervalCase { "webcam-1080p", V4L2_PIX_FMT_MJPEG, 1920, 1080, thirty_to_five },
            IntervalCase { "webcam-1080p", V4L2_PIX_FMT_MJPEG, 2304, 1536, {} },
            IntervalCase { "webcam-1080p-h264", V4L2_PIX_FMT_H264, 1920, 1080, thirty_to_five },
            IntervalCase { "webcam-4k", V4L2_PIX_FMT_MJPEG, 640, 480,
                { "1/120", "1/90", "1/60", "1/30", "1/24", "1/20", "1/15", "1/10", "2/15",
                    "1/5" } },
            IntervalCase { "webcam-4k", V4L2_PIX_FMT_MJPEG, 1920, 1080,
                { "1/60", "1/30", "1/24", "1/20", "1/15", "1/10", "2/15", "1/5" } },
            IntervalCase { "webcam-4k", V4L2_PIX_FMT_MJPEG, 3840, 2160, thirty_to_five },
            IntervalCase { "webcam-4k", V4L2_PIX_FMT_YUYV, 340, 340, { "1/30" } },
            IntervalCase { "webcam-4k", V4L2_PIX_FMT_YUYV, 3840, 2160, {} },
            IntervalCase { "laptop-camera", V4L2_PIX_FMT_MJPEG, 1280, 720, { "1/30", "1/15" } },
            IntervalCase { "laptop-camera", V4L2_PIX_FMT_YUYV, 1280, 720, { "1/10" } }));

    struct FormatCase {
        const char* name;
        const char* profile;
        // What is asked for; the fields from `fourcc` on are the answer expected.
        std::uint32_t requested_fourcc;
        int width;
        int height;
        std::uint32_t fourcc; // what S_FMT answers
        int applied_width;
        int applied_height;
        // 0 for MJPEG, whose lines have no fixed length.
        std::uint32_t bytesperline;
        std::uint32_t sizeimage;
        const char* interval; // G_PARM afterwards: the size's default
    };

    class ProfileFormats : public testing::TestWithParam<FormatCase> { };

    TEST_P(ProfileFormats, FollowTheUvcDriversRules)
    {
        const FormatCase& c = GetParam();
        Emulator emulator(profile_config(c.profile));
        Opened cam = open_camera(emulator);
        // The same request goes through TRY and then S, and both must give the same answer. S
        // comes last because it sets the state that is read after the loop.
        for (const unsigned long request : { VIDIOC_TRY_FMT, VIDIOC_S_FMT }) {
            v4l2_format format {};
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            format.fmt.pix.width = static_cast<unsigned>(c.width);
            format.fmt.pix.height = static_cast<unsigned>(c.height);
            format.fmt.pix.pixelformat = c.requested_fourcc;
            ASSERT_EQ(emulator.ioctl(cam.fd, request, &format), 0);
            // Compared as text, so a failure prints "MJPG" and "YUYV" and not two large numbers.
            EXPECT_EQ(fourcc_text(format.fmt.pix.pixelformat), fourcc_text(c.fourcc));
            EXPECT_EQ(format.fmt.pix.width, static_cast<unsigned>(c.applied_width));
            EXPECT_EQ(format.fmt.pix.height, static_cast<unsigned>(c.applied_height));
            EXPECT_EQ(format.fmt.pix.bytesperline, c.bytesperline);
            EXPECT_EQ(format.fmt.pix.sizeimage, c.sizeimage);
        }
        v4l2_format current {};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(emulator.ioctl(cam.fd, VIDIOC_G_FMT, &current), 0);
        // Read back from the camera, to show that S_FMT stored its answer and did not just report
        // it.
        EXPECT_EQ(current.fmt.pix.pixelformat, c.fourcc);
        v4l2_streamparm parm {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // No interval was set in this test, so the value is the one S_FMT chose with the size.
        ASSERT_EQ(emulator.ioctl(cam.fd, VIDIOC_G_PARM, &parm), 0);
        EXPECT_EQ(fraction_text(parm.parm.capture.timeperframe), c.interval);
        // This flag tells a program that it may set the rate with S_PARM; without it many would
        // not try.
        EXPECT_NE(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME, 0u);
    }

    // Sizes worked out: YUYV at 1920 has lines of 3840 bytes, and 1080 of them make 4147200. MJPEG
    // buffers are given the same two bytes a pixel as room. NV12 takes one and a half, so 1280x720
    // makes 1382400. For 1000x1000 the distance to 960x720 is 1000000 + 691200 - 2 x 691200 =
    // 308800, against 437824 to 1024x576 and 481600 to 1280x720.
    INSTANTIATE_TEST_SUITE_P(Requests, ProfileFormats,
        testing::Values(FormatCase { "unknown_fourcc_gives_the_default_format", "webcam-1080p",
                            V4L2_PIX_FMT_BGR24, 1920, 1080, V4L2_PIX_FMT_YUYV, 1920, 1080, 3840,
                            4147200, "1/5" },
            FormatCase { "mjpeg_reports_no_line_length", "webcam-1080p", V4L2_PIX_FMT_MJPEG, 1920,
                1080, V4L2_PIX_FMT_MJPEG, 1920, 1080, 0, 4147200, "1/30" },
            FormatCase { "nearest_size_by_area_of_difference", "webcam-1080p", V4L2_PIX_FMT_MJPEG,
                1000, 1000, V4L2_PIX_FMT_MJPEG, 960, 720, 0, 1382400, "1/30" },
            FormatCase { "yuyv_720p_runs_at_10", "webcam-1080p", V4L2_PIX_FMT_YUYV, 1280, 720,
                V4L2_PIX_FMT_YUYV, 1280, 720, 2560, 1843200, "1/10" },
            FormatCase { "no_yuyv_above_1080p_on_the_4k_webcam", "webcam-4k", V4L2_PIX_FMT_YUYV,
                3840, 2160, V4L2_PIX_FMT_YUYV, 1920, 1080, 3840, 4147200, "1/30" },
            FormatCase { "4k_as_mjpeg", "webcam-4k", V4L2_PIX_FMT_MJPEG, 3840, 2160,
                V4L2_PIX_FMT_MJPEG, 3840, 2160, 0, 16588800, "1/30" },
            FormatCase { "fastest_rate_is_the_default", "webcam-4k", V4L2_PIX_FMT_MJPEG, 640, 480,
                V4L2_PIX_FMT_MJPEG, 640, 480, 0, 614400, "1/120" },
            FormatCase { "nv12_lines_are_one_byte_a_pixel", "webcam-4k", V4L2_PIX_FMT_NV12, 1280,
                720, V4L2_PIX_FMT_NV12, 1280, 720, 1280, 1382400, "1/30" },
            FormatCase { "laptop_default_is_mjpeg", "laptop-camera", V4L2_PIX_FMT_BGR24, 640, 480,
                V4L2_PIX_FMT_MJPEG, 640, 480, 0, 614400, "1/30" }),
        [](const auto& info) { return std::string(info.param.name); });

    struct RateCase {
        const char* name;
        // Seconds per frame as a fraction, the reverse of a rate: 1 and 30 ask for 30 frames a
        // second.
        std::uint32_t numerator; // the time per frame asked for
        std::uint32_t denominator;
        const char* applied;
    };

    class RateRequests : public testing::TestWithParam<RateCase> { };

    TEST_P(RateRequests, TakeTheNearestOfferedInterval)
    {
        const RateCase& c = GetParam();
        Emulator emulator(profile_config("webcam-4k"));
        Opened cam = open_camera(emulator);
        // This format and size offer ten intervals from 1/120 to 1/5, enough to have neighbours on
        // both sides of a request.
        ASSERT_EQ(cam.set_format(640, 480, nullptr, V4L2_PIX_FMT_MJPEG), 0);
        EXPECT_EQ(cam.set_interval(c.numerator, c.denominator), c.applied); // written back
        v4l2_streamparm read {};
        read.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(emulator.ioctl(cam.fd, VIDIOC_G_PARM, &read), 0);
        // G_PARM must agree with what S_PARM wrote back, so a program may rely on either.
        EXPECT_EQ(fraction_text(read.parm.capture.timeperframe), c.applied);
    }

    // The nearest is taken by the time per frame and not by the rate. 1/100 is 10 ms, 1.1 ms from
    // 1/90 and 1.7 ms from 1/120, so 1/90. 1/8 is 125 ms, 8.3 ms from 2/15 and 25 ms from 1/10, so
    // 2/15. Requests beyond either end take that end, and a denominator of 0 counts as the longest
    // time.
    INSTANTIATE_TEST_SUITE_P(Mjpeg640x480On4kWebcam, RateRequests,
        testing::Values(RateCase { "offered", 1, 30, "1/30" },
            RateCase { "faster_than_any", 1, 1000, "1/120" },
            RateCase { "between_90_and_120", 1, 100, "1/90" },
            RateCase { "eight_gives_7_5", 1, 8, "2/15" },
            RateCase { "thousandths", 1001, 30000, "1/30" }, RateCase { "one_second", 1, 1, "1/5" },
            RateCase { "zero_denominator", 1, 0, "1/5" }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(Profiles, ASizesRateChangesWithItsFormat)
    {
        Emulator emulator(profile_config("webcam-1080p"));
        Opened cam = open_camera(emulator);
        // Asks for 30 frames a second after each change of format, at one size, so the answers
        // differ by the format alone.
        auto rate_after = [&](std::uint32_t fourcc) {
            EXPECT_EQ(cam.set_format(1920, 1080, nullptr, fourcc), 0);
            return cam.set_interval(1, 30);
        };
        EXPECT_EQ(rate_after(V4L2_PIX_FMT_YUYV), "1/5");
        EXPECT_EQ(rate_after(V4L2_PIX_FMT_MJPEG), "1/30");
        // Back to YUYV the answer is 1/5 again: the 1/30 just granted to MJPEG must not stay
        // behind as a rate this format does not offer.
        EXPECT_EQ(rate_after(V4L2_PIX_FMT_YUYV), "1/5");
    }

    TEST(Profiles, PaceTheStreamAtTheRateSet)
    {
        Emulator emulator(profile_config("webcam-1080p"));
        Opened cam = open_camera(emulator);
        ASSERT_EQ(cam.set_format(320, 240, nullptr, V4L2_PIX_FMT_YUYV), 0);
        // Set after the format, because S_FMT puts the interval back to the size's default, and
        // before the stream starts, since the pace is what the test measures.
        ASSERT_EQ(cam.set_interval(1, 5), "1/5");
        ASSERT_EQ(cam.stream(), 0);
        // At 5 per second the first frame is ready after 200 ms, not at 30 per second's 33.
        EXPECT_FALSE(readable(cam.fd, 120));
        // The wait goes on from the 120 ms already spent, so the frame due at 200 ms has until
        // about 520 ms on a slow machine.
        EXPECT_TRUE(readable(cam.fd, 400));
    }

    TEST(Profiles, DeviceKeysOverrideTheProfilesPerKeyAndPerControlField)
    {
        // Three kinds of override: a plain key, single fields of two controls, and a control
        // removed with `false`.
        const Config config = profile_config("webcam-1080p",
            R"(, "name": "Desk Cam", "controls": {"exposure_auto": {"default": 1},
                "exposure_absolute": {"default": 156}, "pan_absolute": false})");
        const DeviceConfig& device = config.devices.front();
        EXPECT_EQ(device.name, "Desk Cam");
        EXPECT_EQ(device.formats.size(), 2u);
        EXPECT_EQ(device.control(Control::exposure_auto).def, 1);
        // The menu was not named in the override, so the profile's must survive beside the new
        // default. The same holds for the exposure's maximum below.
        EXPECT_EQ(device.control(Control::exposure_auto).menu, (std::vector<int> { 1, 3 }));
        EXPECT_EQ(device.control(Control::exposure_absolute).def, 156);
        EXPECT_EQ(device.control(Control::exposure_absolute).max, 2047);
        EXPECT_FALSE(device.control(Control::pan_absolute).present);
        // A control the override does not mention keeps the profile's settings.
        EXPECT_EQ(device.control(Control::focus_absolute).step, 5);
        // The laptop camera's absent controls stay absent; its exposure range is its own.
        const DeviceConfig laptop = profile_config("laptop-camera").devices.front();
        EXPECT_FALSE(laptop.control(Control::focus_absolute).present);
        EXPECT_FALSE(laptop.control(Control::zoom_absolute).present);
        EXPECT_EQ(laptop.control(Control::exposure_absolute).min, 2);
        EXPECT_EQ(laptop.control(Control::exposure_absolute).max, 1250);
    }

    TEST(Profiles, AreFoundWhereTheEnvironmentSays)
    {
        // mkdtemp writes the final name over the six X, so this must be an array of the test's own
        // and not a pointer to a literal.
        char dir[] = "/tmp/camera-emulator-profiles-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string path = std::string(dir) + "/tiny.json";
        // The stream is a temporary, closed at the end of the statement, so the whole file is on
        // disk when the profile is read.
        std::ofstream(path) << R"({"name": "Tiny", "source": "a test",
            "formats": [{"fourcc": "MJPG", "frames": [{"sizes": [[320, 240]], "fps": [15]}]}]})";
        setenv("CAMERA_EMULATOR_PROFILES", dir, 1);
        const Config config = profile_config("tiny");
        // Taken back right after parsing and before the checks, so a failed check cannot leave the
        // setting for the tests that follow in this process.
        unsetenv("CAMERA_EMULATOR_PROFILES");
        // The file goes first, because rmdir removes empty directories alone.
        std::remove(path.c_str());
        rmdir(dir);
        ASSERT_EQ(config.devices.front().formats.size(), 1u);
        EXPECT_EQ(config.devices.front().formats.front().fourcc, fourcc_mjpg);
        // The device gives no name of its own, so the profile's is used.
        EXPECT_EQ(config.devices.front().name, "Tiny");
        // With the variable gone the same name is unknown. This also shows that a profile is
        // looked up at each parse and not remembered from the one above.
        EXPECT_THROW(profile_config("tiny"), JsonError); // not among the repository's profiles
    }

    // --- the frames ---

    struct Decoded {
        int width = 0;
        int height = 0;
        // -1 is none of TurboJPEG's sampling values, so an unread header cannot pass for one of
        // them.
        int subsampling = -1;
        // Stays false unless the header and the whole picture were decoded without a warning.
        bool ok = false;
    };

    Decoded decode_jpeg(const std::uint8_t* data, size_t size)
    {
        Decoded result;
        tjhandle decoder = tjInitDecompress();
        int colorspace = 0;
        // The header gives the size the pixel buffer needs, so it is read first; if it fails, the
        // picture is not tried.
        if (tjDecompressHeader3(decoder, data, static_cast<unsigned long>(size), &result.width,
                &result.height, &result.subsampling, &colorspace)
            == 0) {
            // Three bytes a pixel, for the BGR output asked for below.
            std::vector<std::uint8_t> pixels(
                static_cast<size_t>(result.width) * static_cast<size_t>(result.height) * 3);
            // A pitch of 0 means tightly packed rows. TJFLAG_STOPONWARNING turns damage that the
            // library would paint over into a failure, which the damage tests depend on.
            result.ok
                = tjDecompress2(decoder, data, static_cast<unsigned long>(size), pixels.data(),
                      result.width, 0, result.height, TJPF_BGR, TJFLAG_STOPONWARNING)
                == 0;
        }
        tjDestroy(decoder);
        return result;
    }

    // Streams MJPEG at a size and hands each frame's bytes to `check` (with its DQBUF answer).
    void stream_mjpeg(Emulator& emulator, int width, int height, int frames,
        const std::function<void(const v4l2_buffer&, const std::uint8_t*)>& check)
    {
        // Opens index 0 of the emulator it is given. A failed ASSERT in here, or in `check`, ends
        // just that function: the test that called it goes on, and its own checks then work with
        // fewer frames.
        Opened cam = open_camera(emulator);
        ASSERT_EQ(cam.set_format(width, height, nullptr, V4L2_PIX_FMT_MJPEG), 0);
        ASSERT_EQ(cam.stream(), 0);
        for (int frame = 0; frame < frames; ++frame) {
            // Waits for the frame, so the dequeue after it must succeed at once although the
            // descriptor is non-blocking.
            ASSERT_TRUE(readable(cam.fd, 1000));
            v4l2_buffer buf {};
            ASSERT_EQ(cam.dequeue(&buf), 0);
            int error = 0;
            // Maps the buffer that was just dequeued, at the offset DQBUF gave. A failure comes
            // back as MAP_FAILED, as from mmap, with the reason in `error`.
            void* view = emulator.map_buffer(
                nullptr, buf.length, PROT_READ, MAP_SHARED, cam.fd, buf.m.offset, &error);
            ASSERT_NE(view, MAP_FAILED);
            // The pointer is valid during this call alone; `check` must copy what it wants to
            // keep.
            check(buf, static_cast<const std::uint8_t*>(view));
            munmap(view, buf.length);
            // Given back after the check, because a queued buffer may be filled with a new frame
            // at any time.
            ASSERT_EQ(cam.requeue(buf), 0);
        }
        EXPECT_TRUE(emulator.close_device(cam.fd));
    }

    TEST(Frames, MjpegFramesAreWholeJpegsOf422AtTheStreamsSize)
    {
        Emulator emulator(profile_config("webcam-1080p"));
        std::vector<std::uint32_t> sizes;
        stream_mjpeg(emulator, 1280, 720, 4, [&](const v4l2_buffer& buf, const std::uint8_t* data) {
            // `length` is the room in the buffer and `bytesused` the JPEG in it. A frame that
            // fills its buffer would mean it was cut off or that the length is not reported per
            // frame.
            EXPECT_LT(buf.bytesused, buf.length);
            EXPECT_EQ(buf.length, 1280u * 720u * 2u);
            // Enough for the two markers checked below. ASSERT, because the checks index from the
            // end of the data.
            ASSERT_GT(buf.bytesused, 4u);
            EXPECT_EQ(data[0], 0xFF);
            // FF D8 opens a JPEG and FF D9 closes it, so the frame is whole and `bytesused` ends
            // exactly at its end.
            EXPECT_EQ(data[1], 0xD8);
            EXPECT_EQ(data[buf.bytesused - 2], 0xFF);
            EXPECT_EQ(data[buf.bytesused - 1], 0xD9);
            const Decoded decoded = decode_jpeg(data, buf.bytesused);
            EXPECT_TRUE(decoded.ok);
            EXPECT_EQ(decoded.width, 1280);
            EXPECT_EQ(decoded.height, 720);
            // 4:2:2 as the test's name says: the colour has half the width and the full height.
            EXPECT_EQ(decoded.subsampling, TJSAMP_422);
            sizes.push_back(buf.bytesused);
        });
        // The length follows the picture: a blurred scene compresses better than a sharp one.
        Emulator blurred(profile_config("webcam-1080p",
            R"(, "controls": {"focus_auto": {"default": 0}, "focus_absolute": {"default": 250}})"));
        // Autofocus is off and the lens is set to 250, so the picture is out of focus. It must
        // take less than half the bytes of the first stream's first frame, which is the one kept
        // in `sizes`.
        stream_mjpeg(blurred, 1280, 720, 1, [&](const v4l2_buffer& buf, const std::uint8_t*) {
            EXPECT_LT(buf.bytesused * 2, sizes.front());
        });
    }

    TEST(Frames, AJpegShowsTheScenesPictureAtEverySize)
    {
        // Tall frames are encoded as a strip of rows that the frame repeats; short or odd ones
        // whole. Either way the decoded picture is the scene's.
        for (const Size size :
            { Size { 3840, 2160 }, Size { 1280, 720 }, Size { 320, 180 }, Size { 640, 270 } }) {
            // Built by hand and not taken from a stream, so the same view can be rendered raw and
            // encoded, and the two pictures compared pixel by pixel.
            SceneView view;
            view.width = size.width;
            view.height = size.height;
            view.sequence = 17;
            // A little blur, on top of the sharp scene, applied to both pictures alike.
            view.blur_radius = 1;
            std::vector<std::uint8_t> yuyv(image_size_of(fourcc_yuyv, size));
            // The raw picture is the reference. YUYV holds the luma in each even byte.
            Scene().render(view, yuyv.data());
            FrameSource source;
            std::vector<std::uint8_t> jpeg(image_size_of(fourcc_mjpg, size));
            // Returns the number of bytes written, which the decoder needs: the buffer itself is
            // larger than the JPEG.
            const size_t used = source.deliver(fourcc_mjpg, view, view, jpeg.data(), jpeg.size());
            tjhandle decoder = tjInitDecompress();
            std::vector<std::uint8_t> grey(static_cast<size_t>(size.width) * size.height);
            // Decoded to grey, which takes the JPEG's luma alone, so the halved colour resolution
            // does not count as an error.
            ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(used),
                          grey.data(), size.width, 0, size.height, TJPF_GRAY, 0),
                0)
                << tjGetErrorStr2(decoder);
            tjDestroy(decoder);
            // Grey from the JPEG's luma is (Y - 16) * 255 / 219 of the scene's studio range.
            double error = 0.0;
            // yuyv[i * 2] is the luma of pixel i. Studio range is stretched to full range before
            // the comparison: 16 becomes 0 and 235 becomes 255.
            for (size_t i = 0; i < grey.size(); ++i)
                error += std::abs(grey[i] - (yuyv[i * 2] - 16) * 255.0 / 219.0);
            // The mean difference, in grey levels of 255. It leaves room for the loss of JPEG,
            // while rows in the wrong place would go well beyond it.
            EXPECT_LT(error / static_cast<double>(grey.size()), 6.0)
                << size.width << "x" << size.height;
        }
    }

    TEST(Frames, EveryNthMjpegFrameArrivesDamaged)
    {
        // Each kind fails a decoder that stops on warnings (libjpeg reads a truncated frame with a
        // warning only).
        struct DamageCase {
            // The value of "corrupt_jpeg" in the config, also printed when a check fails.
            const char* kind;
            // Whether the damaged frame still begins with FF D8; losing the start is the one kind
            // here that does not.
            bool starts_with_soi;
        };
        for (const DamageCase c : { DamageCase { "garbled", true },
                 DamageCase { "truncated", true }, DamageCase { "start_lost", false } }) {
            Emulator emulator(profile_config("webcam-1080p",
                std::string(R"(, "corrupt_jpeg_every": 3, "corrupt_jpeg": ")") + c.kind + "\""));
            // Declared outside the callback, which counts it up once per frame; it starts at 0 for
            // each kind because each has its own emulator.
            int frame = 0;
            stream_mjpeg(
                emulator, 640, 480, 6, [&](const v4l2_buffer& buf, const std::uint8_t* data) {
                    // Of six frames, the third and the sixth are damaged. Two of them show that
                    // the count goes on after the first.
                    const bool damaged = ++frame % 3 == 0;
                    const Decoded decoded = decode_jpeg(data, buf.bytesused);
                    // Checks both directions: the damaged frames must fail and the four others
                    // must decode, so damage does not spill into a neighbouring frame or buffer.
                    EXPECT_EQ(decoded.ok, !damaged) << c.kind << " frame " << frame;
                    if (damaged) {
                        EXPECT_EQ(data[0] == 0xFF && data[1] == 0xD8, c.starts_with_soi) << c.kind;
                    }
                });
        }
    }

    TEST(Frames, ASizeDamagedHeaderClaimsASizeTheCameraNeverSent)
    {
        // The "size" kind leaves a JPEG that can still be read, so it gets a test of its own: the
        // decoder does not fail, and the lie shows in the header's numbers.
        Emulator emulator(
            profile_config("webcam-1080p", R"(, "corrupt_jpeg_every": 3, "corrupt_jpeg": "size")"));
        int frame = 0;
        stream_mjpeg(emulator, 640, 480, 6, [&](const v4l2_buffer& buf, const std::uint8_t* data) {
            const bool damaged = ++frame % 3 == 0;
            tjhandle decoder = tjInitDecompress();
            int width = 0;
            int height = 0;
            int sampling = 0;
            int colorspace = 0;
            // ASSERT for damaged frames as well: the header must parse, or the width and height
            // below would be the zeros set above.
            ASSERT_EQ(tjDecompressHeader3(decoder, data, static_cast<unsigned long>(buf.bytesused),
                          &width, &height, &sampling, &colorspace),
                0);
            tjDestroy(decoder);
            // An undamaged frame must show both numbers right; in a damaged one at least one of
            // them is wrong.
            EXPECT_EQ(width == 640 && height == 480, !damaged)
                << "frame " << frame << ": " << width << "x" << height;
            if (damaged) {
                // One high bit of one number is flipped: 640 becomes 17024, or 480 becomes 16864.
                // Either is far beyond the sizes the camera lists.
                EXPECT_TRUE(width == (640 ^ 0x4000) || height == (480 ^ 0x4000))
                    << width << "x" << height;
            }
        });
    }

    TEST(Frames, EveryNthBufferComesFlaggedWithItsMiddleThirdLost)
    {
        // Unlike "corrupt_jpeg_every", this loss is announced: the buffer carries V4L2's error
        // flag, and DQBUF still returns 0, as stream_mjpeg asserts.
        Emulator emulator(profile_config("webcam-1080p", R"(, "error_buffer_every": 3)"));
        int frame = 0;
        stream_mjpeg(emulator, 640, 480, 6, [&](const v4l2_buffer& buf, const std::uint8_t* data) {
            const bool flagged = ++frame % 3 == 0;
            EXPECT_EQ((buf.flags & V4L2_BUF_FLAG_ERROR) != 0, flagged) << "frame " << frame;
            // The middle third starts one third into the data; with 90000 bytes it is the bytes
            // from 30000 up to 60000.
            const std::uint8_t* third = data + buf.bytesused / 3;
            const bool zeros = std::all_of(
                third, third + buf.bytesused / 3, [](std::uint8_t byte) { return byte == 0; });
            // Equality, so the test fails both when a flagged frame has its data and when an
            // unflagged one has lost it.
            EXPECT_EQ(zeros, flagged) << "frame " << frame;
        });
    }

    // Automatic exposure may lower the rate in a dim room only where the camera allows it
    // (exposure_dynamic_framerate, on after plug-in on the webcams) and exposure is automatic.
    struct DimRoomCase {
        const char* name;
        const char* profile;
        // Added to the profile's device, so it starts with a comma unless it is empty.
        const char* device_keys;
        // Whether the frames are expected to come at half the rate that was set.
        bool slowed;
    };

    // gtest finds this function by its name and prints the case with it. Without it a failure
    // would show the struct as raw bytes.
    void PrintTo(const DimRoomCase& c, std::ostream* os) { *os << c.name; }

    class DimRoom : public testing::TestWithParam<DimRoomCase> { };

    TEST_P(DimRoom, SlowsTheCameraWhileGParmKeepsTheNegotiatedRate)
    {
        Emulator emulator(profile_config(GetParam().profile, GetParam().device_keys));
        Opened cam = open_camera(emulator);
        // MJPEG at this size offers 1/30 in each profile used here, so the cases differ by light
        // and controls and not by what the format allows.
        ASSERT_EQ(cam.set_format(640, 480, nullptr, V4L2_PIX_FMT_MJPEG), 0);
        ASSERT_EQ(cam.set_interval(1, 30), "1/30");
        ASSERT_EQ(cam.stream(), 0);
        // At 30 per second the first frame is ready after 33 ms; at 15 after 67.
        EXPECT_EQ(readable(cam.fd, 50), !GetParam().slowed);
        // A slowed camera has its frame at 67 ms, well inside these further 200 ms, so a failure
        // above means a slower rate and this one a dead stream.
        EXPECT_TRUE(readable(cam.fd, 200));
        v4l2_streamparm parm {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(emulator.ioctl(cam.fd, VIDIOC_G_PARM, &parm), 0);
        // The rate agreed on is still reported, slowed or not: a program sees the lower rate in
        // the arrival of the frames and not in this answer.
        EXPECT_EQ(fraction_text(parm.parm.capture.timeperframe), "1/30");
        EXPECT_TRUE(emulator.close_device(cam.fd));
    }

    // Slowing takes three things together: little light, automatic exposure and the dynamic-rate
    // control switched on. Each case expected to stay at full speed lacks one of them: daylight,
    // manual exposure (mode 1), the control set to 0, or a camera without it. "value" sets what
    // the control holds at plug-in and leaves its default alone.
    INSTANTIATE_TEST_SUITE_P(Cameras, DimRoom,
        testing::Values(DimRoomCase { "daylight", "webcam-1080p", "", false },
            DimRoomCase { "dim_room", "webcam-1080p", R"(, "light": 0.2)", true },
            DimRoomCase { "dim_room_manual_exposure", "webcam-1080p",
                R"(, "light": 0.2, "controls": {"exposure_auto": {"default": 1}})", false },
            DimRoomCase { "dim_room_dynamic_rate_off", "webcam-1080p",
                R"(, "light": 0.2, "controls": {"exposure_dynamic_framerate": {"value": 0}})",
                false },
            DimRoomCase { "dim_room_camera_listed_with_the_older_name", "webcam-4k",
                R"(, "light": 0.2)", true },
            DimRoomCase {
                "dim_room_camera_without_the_control", "ptz-camera", R"(, "light": 0.2)", false }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(Ownership, ASecondOpenIsBusyUntilTheFirstFreesItsBuffersOrCloses)
    {
        Emulator emulator(parse_config_text(base_config));
        Opened first = open_camera(emulator);
        Opened second = open_camera(emulator);
        // Requesting buffers and streaming makes the first open the owner; being open is not
        // enough, since both are.
        ASSERT_EQ(first.stream(), 0);
        EXPECT_EQ(second.set_format(640, 480), EBUSY);
        // Asking for buffers is refused like the format, as either would take the camera from its
        // owner.
        EXPECT_EQ(second.request(4), EBUSY);
        EXPECT_EQ(second.set_control(V4L2_CID_ZOOM_ABSOLUTE, 200), 0); // controls stay free
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(emulator.ioctl(first.fd, VIDIOC_STREAMOFF, &type), 0);
        // STREAMOFF alone is not the point where ownership ends: the buffers are freed too, and
        // then the second open is let in.
        ASSERT_EQ(first.request(0), 0);
        EXPECT_EQ(second.set_format(640, 480), 0);
        // Setting the format has made the second open the owner, so it is closed before the first
        // one asks again.
        EXPECT_TRUE(emulator.close_device(second.fd));
        EXPECT_EQ(first.set_format(640, 480), 0);
        EXPECT_TRUE(emulator.close_device(first.fd));
        // After the close the emulator no longer knows the number, which the system may give to
        // some other file.
        EXPECT_FALSE(emulator.owns(first.fd));
    }

    TEST(MetadataNode, OpensButCannotCapture)
    {
        Emulator emulator(parse_config_text(base_config));
        // Index 1 is the metadata node of the base config. It opens like a capture node; the
        // difference shows in its answers.
        Opened meta = open_camera(emulator, 1);
        v4l2_capability cap {};
        ASSERT_EQ(emulator.ioctl(meta.fd, VIDIOC_QUERYCAP, &cap), 0);
        // device_caps describes this node, while `capabilities` covers the whole camera, so this
        // is the field that tells the two nodes apart.
        EXPECT_EQ(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE, 0u);
        EXPECT_NE(cap.device_caps & V4L2_CAP_META_CAPTURE, 0u);
        v4l2_format format {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The request is a known one, so the refusal is EINVAL for a buffer type this node does
        // not have, and not ENOTTY.
        EXPECT_EQ(emulator.ioctl(meta.fd, VIDIOC_G_FMT, &format), EINVAL);
        EXPECT_EQ(meta.set_format(640, 480), EINVAL);
    }

    TEST(Open, MissingAndRefusingDevices)
    {
        Emulator emulator(config_with(R"({"index": 0, "refuse_open": true})"));
        // Negative, unlike the results of ioctl(): a successful open returns a descriptor, so the
        // error needs the other sign.
        EXPECT_EQ(emulator.open_device(0, O_RDWR, "test"), -EACCES);
        EXPECT_EQ(emulator.open_device(3, O_RDWR, "test"), -ENOENT);
        // Works on the name alone, without an emulator or a config that has such a device.
        EXPECT_EQ(Emulator::device_index("/dev/video12"), 12);
        EXPECT_EQ(Emulator::device_index("/dev/video"), std::nullopt);
        // The whole rest of the name must be a number: neither a missing one nor digits followed
        // by a letter is taken for a device.
        EXPECT_EQ(Emulator::device_index("/dev/video0x"), std::nullopt);
    }

    TEST(Open, ASlowCameraOpensAfterItsDelayARefusingOneAtOnce)
    {
        Emulator emulator(config_with(R"({"index": 0, "open_delay_ms": 300})"));
        // The steady clock does not jump when the system time is set, so the difference is the
        // time that really passed.
        const auto start = std::chrono::steady_clock::now();
        const int fd = emulator.open_device(0, O_RDWR, "test");
        // The delay happens inside open_device, which blocks the caller, and not later at the
        // first call on the descriptor.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(emulator.close_device(fd));
        // A refused or missing camera answers at once; the delay is an open that succeeds.
        Emulator refusing(
            config_with(R"({"index": 0, "refuse_open": true, "open_delay_ms": 5000})"));
        const auto refused = std::chrono::steady_clock::now();
        EXPECT_EQ(refusing.open_device(0, O_RDWR, "test"), -EACCES);
        // The limit lies a second below the delay of 5000 ms, so a loaded machine passes while an
        // open that waited cannot.
        EXPECT_LT(std::chrono::steady_clock::now() - refused, std::chrono::milliseconds(4000));
    }

    TEST(Open, OnlyAnOpenOfACameraNobodyHoldsIsSlow)
    {
        // As uvcvideo: the first open wakes the camera; a second one while it is held does not.
        Emulator emulator(config_with(R"({"index": 0, "open_delay_ms": 400})"));
        // Gives both the descriptor and the time taken. The descriptor is not checked in here,
        // because ASSERT cannot be used in a lambda that returns a value.
        const auto timed_open = [&] {
            const auto start = std::chrono::steady_clock::now();
            const int fd = emulator.open_device(0, O_RDWR, "test");
            return std::pair { fd, std::chrono::steady_clock::now() - start };
        };
        const auto [first, first_took] = timed_open();
        ASSERT_GE(first, 0);
        EXPECT_GE(first_took, std::chrono::milliseconds(400));
        const auto [second, second_took] = timed_open();
        ASSERT_GE(second, 0);
        // Half the delay: far from the 400 ms of a wake-up and still generous for an open that
        // does not wait.
        EXPECT_LT(second_took, std::chrono::milliseconds(200)) << "the camera is awake";
        // Both must be closed: the camera sleeps once nobody holds it, and with one of the two
        // left open the third open would be quick.
        EXPECT_TRUE(emulator.close_device(first));
        EXPECT_TRUE(emulator.close_device(second));
        const auto [again, again_took] = timed_open();
        ASSERT_GE(again, 0);
        EXPECT_GE(again_took, std::chrono::milliseconds(400)) << "nobody held it";
        EXPECT_TRUE(emulator.close_device(again));
    }

    // --- streaming ---

    TEST(Streaming, TheFdIsReadableExactlyWhenAFrameIsReady)
    {
        // 4 fps: a frame every 250 ms, long enough for the checks between two frames.
        Emulator emulator(config_with(R"({"index": 0, "fps": 4})"));
        // The four queued buffers of stream() are enough for this test, which takes one frame and
        // does not give it back.
        Opened cam = open_camera(emulator);
        ASSERT_EQ(cam.set_format(640, 480), 0);
        ASSERT_EQ(cam.stream(), 0);
        v4l2_buffer buf {};
        // Right after the start the first frame is 250 ms away, so the non-blocking dequeue must
        // say so and not hand out an empty buffer.
        EXPECT_EQ(cam.dequeue(&buf), EAGAIN);
        ASSERT_TRUE(readable(cam.fd, 1000));
        ASSERT_EQ(cam.dequeue(&buf), 0);
        // 640 x 480 at two bytes a pixel, 614400: raw frames fill their buffer.
        EXPECT_EQ(buf.bytesused, 640u * 480u * 2u);
        // The descriptor must stop being readable with the dequeue, or a program that sleeps in
        // poll() would spin until the next frame.
        EXPECT_FALSE(readable(cam.fd, 0)); // consumed: the next frame is not there yet
        EXPECT_EQ(cam.dequeue(&buf), EAGAIN);

        // The frame is in the buffer that the program maps at the offset QUERYBUF gives.
        v4l2_buffer query {};
        query.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Asks for the buffer that was dequeued and not for buffer 0, since the frame is in that
        // one.
        query.index = buf.index;
        ASSERT_EQ(emulator.ioctl(cam.fd, VIDIOC_QUERYBUF, &query), 0);
        int error = 0;
        void* mapped = emulator.map_buffer(
            nullptr, query.length, PROT_READ, MAP_SHARED, cam.fd, query.m.offset, &error);
        ASSERT_NE(mapped, MAP_FAILED);
        const auto* pixels = static_cast<const unsigned char*>(mapped);
        // One slot per luma value, set to 1 when the value occurs.
        int lumas_seen[256] = {};
        // Steps over each second byte, because YUYV alternates luma with the two colour values.
        for (unsigned i = 0; i < query.length; i += 2)
            lumas_seen[pixels[i]] = 1;
        EXPECT_GT(
            std::count(std::begin(lumas_seen), std::end(lumas_seen), 1), 1); // not a flat grey
        // Unmapped with the system's own call: map_buffer returns an ordinary mapping.
        munmap(mapped, query.length);
    }

    TEST(Streaming, UnplugAfterNFramesGivesEnodev)
    {
        Emulator emulator(config_with(R"({"index": 0, "fps": 100, "unplug_after_frames": 2})"));
        Opened cam = open_camera(emulator);
        ASSERT_EQ(cam.stream(), 0);
        v4l2_buffer buf {};
        // Gives each buffer back, so the stream ends through the unplug setting and not because
        // the buffers ran out.
        for (int frame = 0; frame < 2; ++frame) {
            ASSERT_TRUE(readable(cam.fd, 200));
            ASSERT_EQ(cam.dequeue(&buf), 0);
            ASSERT_EQ(cam.requeue(buf), 0);
        }
        // ENODEV at once, not EAGAIN: a program waiting for a further frame must learn that none
        // will come.
        EXPECT_EQ(cam.dequeue(&buf), ENODEV);
        // Not the stream alone is gone: other calls on the same descriptor fail as well.
        EXPECT_EQ(cam.set_control(V4L2_CID_ZOOM_ABSOLUTE, 200), ENODEV);
        // Closing a descriptor of a vanished camera still succeeds, and the open after it finds
        // the camera back.
        EXPECT_TRUE(emulator.close_device(cam.fd));
        Opened again = open_camera(emulator); // plugged in again
        // The count of frames starts anew with the camera, otherwise this stream would fail from
        // the start.
        EXPECT_EQ(again.stream(), 0);
    }

    TEST(Streaming, StallAfterNFramesLeavesTheFdUnreadable)
    {
        Emulator emulator(config_with(R"({"index": 0, "fps": 100, "stall_after_frames": 1})"));
        Opened cam = open_camera(emulator);
        ASSERT_EQ(cam.stream(), 0);
        v4l2_buffer buf {};
        ASSERT_TRUE(readable(cam.fd, 200));
        ASSERT_EQ(cam.dequeue(&buf), 0);
        // With this buffer back, all four are queued, so the silence that follows is the stall and
        // not a lack of buffers.
        ASSERT_EQ(cam.requeue(buf), 0);
        EXPECT_FALSE(readable(cam.fd, 100)); // ten frame intervals
        // The difference to an unplugged camera: a stalled one reports no error, so a program can
        // notice it by a timeout alone.
        EXPECT_EQ(cam.dequeue(&buf), EAGAIN);
    }

    // --- the scene ---

    TEST(Scene, BlurGrowsWithTheFocusErrorAndExposureBrightens)
    {
        // Sums the differences between neighbouring lumas. Sharp edges give large steps, and blur
        // spreads them out and evens fine detail, so the sum falls as the picture softens.
        auto contrast = [](const SceneView& view) {
            std::vector<std::uint8_t> yuyv(static_cast<size_t>(view.width * view.height * 2));
            Scene scene;
            scene.render(view, yuyv.data());
            long long sum = 0;
            // Starts at the second pixel, whose left neighbour is two bytes back. The step from
            // one row's end to the next row's start is counted too, alike for each picture
            // compared.
            for (size_t i = 2; i < yuyv.size(); i += 2)
                sum += std::abs(yuyv[i] - yuyv[i - 2]);
            return sum;
        };
        // The sum of the lumas alone; the colour bytes between them do not take part.
        auto brightness = [](const SceneView& view) {
            std::vector<std::uint8_t> yuyv(static_cast<size_t>(view.width * view.height * 2));
            Scene scene;
            scene.render(view, yuyv.data());
            long long sum = 0;
            for (size_t i = 0; i < yuyv.size(); i += 2)
                sum += yuyv[i];
            return sum;
        };
        // Positional values, so their order must follow SceneView's members. This is a 320x240
        // picture without blur; the blur and the gain are then changed by name.
        SceneView view { 320, 240, 0, 1.0, 1.0, 0, 0, 0 };
        const long long sharp = contrast(view);
        view.blur_radius = 3;
        const long long soft = contrast(view);
        view.blur_radius = 12;
        const long long blurred = contrast(view);
        // Factors and not exact sums, so the scene may be redrawn without breaking the test as
        // long as blur clearly costs contrast.
        EXPECT_GT(sharp, 2 * soft);
        EXPECT_GT(soft, 2 * blurred);
        view.blur_radius = 0;
        const long long normal = brightness(view);
        view.gain = 2.0;
        // 21 / 20 is 5 percent more. Twice the gain does not double the sum, because bright parts
        // stop at the top of the range. Multiplying first keeps the integer division from rounding
        // to 1.
        EXPECT_GT(brightness(view), normal * 21 / 20); // whites saturate
        view.gain = 0.5;
        // Downwards nothing saturates, so a stricter limit holds: less than three quarters of the
        // normal brightness.
        EXPECT_LT(brightness(view), normal * 3 / 4);
    }

    TEST(Scene, TheRightHalfCanBeSharpElsewhere)
    {
        // Luma contrast of the columns [from, to) of a rendered picture.
        auto contrast = [](const std::vector<std::uint8_t>& yuyv, int width, int from, int to) {
            // Rows are handled one by one here, unlike in the test above, because the range of
            // columns must be cut out of each. The inner loop starts at from + 1, so the left
            // neighbour still lies in the range.
            long long sum = 0;
            for (size_t row = 0; row < yuyv.size() / (2 * size_t(width)); ++row)
                for (int x = from + 1; x < to; ++x) {
                    // The byte position of pixel x in the row, at two bytes a pixel. For width
                    // 320, row 1 and x = 2 it is (320 + 2) * 2 = 644.
                    const size_t i = (row * size_t(width) + size_t(x)) * 2;
                    sum += std::abs(yuyv[i] - yuyv[i - 2]);
                }
            return sum;
        };
        SceneView view { 320, 240, 0, 1.0, 1.0, 0, 0, 0 };
        // The left half keeps the radius 0 of the line above, so the two halves differ by this
        // value alone.
        view.right_blur_radius = 12;
        std::vector<std::uint8_t> yuyv(static_cast<size_t>(320 * 240 * 2));
        Scene scene;
        scene.render(view, yuyv.data());
        // Compares the halves of one picture and not two pictures. The factor of 4 must be larger
        // than the difference the scene's own content makes between left and right.
        EXPECT_GT(contrast(yuyv, 320, 0, 160), 4 * contrast(yuyv, 320, 160, 320));
        view.blur_radius = 12;
        view.right_blur_radius = 0;
        scene.render(view, yuyv.data());
        // The same with the blur on the other side. Passing both ways shows that the difference
        // comes from the radii and not from one half having more detail.
        EXPECT_LT(4 * contrast(yuyv, 320, 0, 160), contrast(yuyv, 320, 160, 320));
    }

    // --- configuration, log and device names ---

    TEST(Config, RejectsMistakesWithAReason)
    {
        // Among the less obvious ones: a width of 641 is odd, which YUYV's pixel pairs do not
        // allow; a profile name must not contain a path; "fps" beside a profile clashes with the
        // profile's own rates; "46d" has three digits instead of four; rates must be listed
        // fastest first, so 15 before 30 is refused; and a device index, a size within a format or
        // a format may not appear twice.
        for (const char* text :
            { "{", R"({"devices": [{"name": "no index"}]})",
                R"({"devices": [{"index": 0, "controls": {"iris": {}}}]})",
                R"({"devices": [{"index": 0, "controls": {"zoom_absolute": {"min": 5, "max": 1}}}]})",
                R"({"devices": [{"index": 0}, {"index": 0}]})",
                R"({"devices": [{"index": 0, "sizes": [[641, 480]]}]})",
                R"({"devices": [{"index": 0, "unsupported_size": "closest"}]})",
                R"({"devices": [{"index": 0, "profile": "../profiles/webcam-1080p"}]})",
                R"({"devices": [{"index": 0, "profile": "no-such-camera"}]})",
                R"({"devices": [{"index": 0, "profile": "webcam-1080p", "fps": 30}]})",
                R"({"devices": [{"index": 0, "corrupt_jpeg": "scrambled"}]})",
                R"({"devices": [{"index": 0, "usb_vendor": "46d"}]})",
                R"({"devices": [{"index": 0, "usb_product": "08g5"}]})",
                R"({"devices": [{"index": 0, "serial": "../../etc"}]})",
                R"({"devices": [{"index": 0, "formats": []}]})",
                R"({"devices": [{"index": 0, "formats": [{"fourcc": "RGB3", "frames": []}]}]})",
                R"({"devices": [{"index": 0, "formats": [{"fourcc": "MJPG",
                    "frames": [{"sizes": [[640, 480]], "fps": [15, 30]}]}]}]})",
                R"({"devices": [{"index": 0, "formats": [{"fourcc": "MJPG",
                    "frames": [{"sizes": [[640, 480], [640, 480]], "fps": [30]}]}]}]})",
                R"({"devices": [{"index": 0, "formats": [
                    {"fourcc": "MJPG", "frames": [{"sizes": [[640, 480]], "fps": [30]}]},
                    {"fourcc": "MJPG", "frames": [{"sizes": [[320, 240]], "fps": [30]}]}]}]})" }) {
            // The type matters: another exception, or none, fails the test. The text is printed,
            // because the loop gives the cases no names.
            EXPECT_THROW(parse_config_text(text), JsonError) << text;
        }
    }

    TEST(Log, RecordsOpensFormatsStreamsAndControlWrites)
    {
        char path[] = "/tmp/camera-emulator-log-XXXXXX";
        // mkstemp creates the file and fills in its name. The descriptor is closed again, since
        // the emulator is given the name and opens the log itself.
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        {
            Config config = parse_config_text(base_config);
            config.log = path;
            // In a block of its own, so the emulator is destroyed before the log is read and
            // nothing is left unwritten.
            Emulator emulator(std::move(config));
            Opened cam = open_camera(emulator);
            ASSERT_EQ(cam.set_format(1280, 720), 0);
            ASSERT_EQ(cam.stream(), 0);
            // Refused because autofocus is still on; the two writes after it switch autofocus off
            // and then succeed.
            EXPECT_EQ(cam.set_control(V4L2_CID_FOCUS_ABSOLUTE, 205), EACCES);
            ASSERT_EQ(cam.set_control(V4L2_CID_FOCUS_AUTO, 0), 0);
            ASSERT_EQ(cam.set_control(V4L2_CID_FOCUS_ABSOLUTE, 204), 0);
            // The stream is still running here, so the log must show it ending before the close,
            // though the test did not call STREAMOFF.
            emulator.close_device(cam.fd);
        }
        std::ifstream file(path);
        std::vector<Json> lines;
        // Each line is one JSON object of its own, so a line that cannot be parsed throws and
        // fails the test.
        for (std::string line; std::getline(file, line);)
            lines.push_back(Json::parse(line));
        std::remove(path);
        std::vector<std::string> ops;
        for (const auto& line : lines)
            ops.push_back(line.at("op").as_string());
        // Three "set" entries: the refused write is logged as well as the two that succeeded.
        EXPECT_EQ(ops,
            (std::vector<std::string> {
                "open", "format", "streamon", "set", "set", "set", "streamoff", "close" }));
        // Counted from 0, the entry after "open", "format" and "streamon": the refused focus
        // write.
        const Json& refused = lines[3];
        EXPECT_EQ(refused.at("control").as_string(), "focus_absolute");
        EXPECT_EQ(refused.at("requested").as_int(), 205);
        EXPECT_FALSE(refused.at("ok").as_bool());
        EXPECT_EQ(refused.at("errno").as_int(), EACCES);
        const Json& accepted = lines[5];
        // 204 was requested, which is 40.8 steps of 5, so 41 and 205. The log shows what the
        // camera made of the request.
        EXPECT_EQ(accepted.at("applied").as_int(), 205);
        EXPECT_TRUE(accepted.at("ok").as_bool());
        // BGR24's code written as text. The request is logged as it came, although the camera
        // answered with another format.
        EXPECT_EQ(lines[1].at("requested_fourcc").as_string(), "BGR3");
    }

    // Called after the emulator that wrote the file is gone. A missing file gives an empty list
    // and no error.
    std::vector<Json> log_lines(const std::string& path)
    {
        std::ifstream file(path);
        std::vector<Json> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(Json::parse(line));
        return lines;
    }

    TEST(Log, AccountsForFramesProducedDeliveredAndTheRenderTime)
    {
        char path[] = "/tmp/camera-emulator-log-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        // Small against the ten periods that follow without a reader, so produced and delivered
        // frames differ clearly.
        constexpr int read_frames = 6;
        {
            Config config = config_with(R"({"index": 0, "fps": 100, "sizes": [[1280, 720]]})");
            config.log = path;
            // In seconds: two periods at 100 frames a second, so even this short run leaves
            // several periodic lines.
            config.frames_log_interval = 0.02;
            Emulator emulator(std::move(config));
            Opened cam = open_camera(emulator);
            ASSERT_EQ(cam.stream(), 0);
            v4l2_buffer buf {};
            for (int frame = 0; frame < read_frames; ++frame) {
                ASSERT_TRUE(readable(cam.fd, 200));
                ASSERT_EQ(cam.dequeue(&buf), 0);
                // Buffers go back at once, so frames are produced at the camera's pace and not
                // held up by the test.
                ASSERT_EQ(cam.requeue(buf), 0);
            }
            // Ten periods nobody reads: produced, not delivered.
            usleep(100000);
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // Ends the stream before the close, so its totals are written by STREAMOFF and the
            // close has to repeat them.
            ASSERT_EQ(emulator.ioctl(cam.fd, VIDIOC_STREAMOFF, &type), 0);
            emulator.close_device(cam.fd);
        }
        const std::vector<Json> lines = log_lines(path);
        std::remove(path);
        // Pointers into `lines`, which is const and outlives them, so they stay valid.
        std::vector<const Json*> frames;
        const Json* streamoff = nullptr;
        const Json* closed = nullptr;
        for (const auto& line : lines) {
            const std::string op = line.at("op").as_string();
            if (op == "frames")
                frames.push_back(&line);
            else if (op == "streamoff")
                streamoff = &line;
            else if (op == "close")
                closed = &line;
        }
        ASSERT_NE(streamoff, nullptr);
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(streamoff->at("delivered").as_int(), read_frames);
        // About ten more frames were due while nobody read; 8 leaves room for timing.
        EXPECT_GE(streamoff->at("produced").as_int(), read_frames + 8);
        // Rendering a 1280x720 frame takes measurable CPU time, and not a whole second per frame.
        const double render = streamoff->at("render_cpu_s").as_number();
        EXPECT_GT(render, 0.0);
        EXPECT_LT(render, read_frames * 1.0);
        EXPECT_EQ(closed->at("delivered").as_int(), read_frames);
        // Exactly equal: after STREAMOFF nothing is rendered, so the close must report the same
        // total.
        EXPECT_EQ(closed->at("render_cpu_s").as_number(), render);
        // The periodic lines count up to the totals, on the CLOCK_MONOTONIC time line.
        ASSERT_FALSE(frames.empty());
        timespec now {};
        // Taken on the same clock as the log, so the last periodic line can be compared with it
        // below.
        clock_gettime(CLOCK_MONOTONIC, &now);
        double last_clock = 0.0;
        std::int64_t last_delivered = 0;
        // The counts may stand still between two lines but must not fall, while the clock has to
        // advance. A frame cannot be delivered before it was produced.
        for (const Json* line : frames) {
            EXPECT_GT(line->at("clock").as_number(), last_clock);
            EXPECT_GE(line->at("delivered").as_int(), last_delivered);
            EXPECT_GE(line->at("produced").as_int(), line->at("delivered").as_int());
            last_clock = line->at("clock").as_number();
            last_delivered = line->at("delivered").as_int();
        }
        // Wide enough for the rest of the test to take its time, and narrow enough to tell this
        // clock from the time of day.
        EXPECT_NEAR(last_clock, static_cast<double>(now.tv_sec), 5.0);
        // The last periodic line may come before the last frames were read, so the total is an
        // upper limit here.
        EXPECT_LE(last_delivered, read_frames);
    }

    TEST(Sysfs, ListsTheEmulatedDevicesByName)
    {
        Emulator emulator(parse_config_text(base_config));
        // Node 1 is the metadata node: it has a name file of its own, here with the same name as
        // the capture node.
        const auto name_path = emulator.redirect_sysfs("/sys/class/video4linux/video1/name");
        ASSERT_TRUE(name_path);
        std::ifstream name(*name_path);
        std::string text;
        std::getline(name, text);
        EXPECT_EQ(text, "Desk Cam");
        // Node 2 does not exist, but its path is still redirected, as it lies under the class
        // directory. The open then fails in the run directory, and a real camera of that number on
        // the machine stays hidden.
        EXPECT_FALSE(std::ifstream(*emulator.redirect_sysfs("/sys/class/video4linux/video2/name"))
                         .is_open());
        // The prefix must end at a slash or at the end of the path, so a longer directory name
        // that begins alike is not redirected.
        EXPECT_FALSE(emulator.redirect_sysfs("/sys/class/video4linuxx"));
        EXPECT_FALSE(emulator.redirect_sysfs("/etc/passwd"));
    }

    TEST(Sysfs, NamesUdevsLinksAsUdevDoes)
    {
        // Index 1 has neither a vendor id nor a manufacturer, so its link shows the default
        // vendor, 1d6b. Index 3 is left out: the port comes from the index, 4 / 2 + 1 = 3, and not
        // from the position in the list.
        const Config config = parse_config_text(R"({"devices": [
            {"index": 0, "name": "USB 3 4K Webcam", "usb_vendor": "046d", "serial": "43B0576A"},
            {"index": 1, "name": "USB 3 4K Webcam", "metadata_node": true, "serial": "43B0576A"},
            {"index": 2, "name": "Integrated Camera: Integrated C", "manufacturer": "Maker Co.,Ltd.",
             "serial": "0001"},
            {"index": 4, "name": "Desk (Cam)/2", "usb_vendor": "abcd"}]})");
        // In "Desk (Cam)/2" the space and the opening bracket give two underscores, and so do the
        // closing bracket and the slash, which makes "Desk__Cam__2". In "Maker Co.,Ltd." the comma
        // is replaced, while the dots are among the characters kept.
        const struct {
            int index;
            const char* by_id;
            const char* by_path;
        } cases[] = {
            { 0, "usb-046d_USB_3_4K_Webcam_43B0576A-video-index0",
                "pci-0000:00:14.0-usb-0:1:1.0-video-index0" },
            { 1, "usb-1d6b_USB_3_4K_Webcam_43B0576A-video-index1",
                "pci-0000:00:14.0-usb-0:1:1.0-video-index1" },
            // The manufacturer string replaces the vendor id; the product is the card name's
            // first part; what udev finds unsafe becomes "_", and a trailing one goes.
            { 2, "usb-Maker_Co._Ltd._Integrated_Camera_0001-video-index0",
                "pci-0000:00:14.0-usb-0:2:1.0-video-index0" },
            { 4, "usb-abcd_Desk__Cam__2-video-index0",
                "pci-0000:00:14.0-usb-0:3:1.0-video-index0" },
        };
        for (const auto& c : cases) {
            // device() returns a null pointer for an unknown index, so the indices in the table
            // must all be in the config above.
            const DeviceConfig& device = *config.device(c.index);
            EXPECT_EQ(by_id_name(device), c.by_id) << c.index;
            // The path name needs the config as well, because the place on the bus is worked out
            // from the devices that share the port.
            EXPECT_EQ(by_path_name(config, device), c.by_path) << c.index;
        }
    }

    // Emulators that name one run directory stand for processes sharing the cameras.
    struct RunDirectory {
        std::string path;
        // mkdtemp writes the name into the array, from which `path` is copied before the array
        // goes.
        RunDirectory()
        {
            char pattern[] = "/tmp/emulator-shared-XXXXXX";
            path = mkdtemp(pattern);
        }
        // An emulator leaves a run directory that the config names in place when it ends, so this
        // object removes it. Tests declare it first, so it is destroyed after the emulators that
        // use it.
        ~RunDirectory() { std::filesystem::remove_all(path); }
        // Two calls with the same text give equal configs, as two processes reading one config
        // file would have.
        Config config(const std::string& devices) const
        {
            return parse_config_text(
                R"({"run_dir": ")" + path + R"(", "devices": [)" + devices + "]}");
        }
    };

    TEST(SharedCamera, ValuesEventsAndTheStreamAreTheCamerasNotTheProcesses)
    {
        const RunDirectory run;
        const std::string devices = R"({"index": 0, "name": "Desk Cam", "sizes": [[640, 480],
            [1280, 720]], "fps": 50, "focus_peak": 100})";
        // Two emulators in one process can stand for two processes here: flock belongs to each
        // open of a file, so their locks exclude each other, and each maps the state file for
        // itself.
        Emulator first(run.config(devices));
        Emulator second(run.config(devices));
        Opened a = open_camera(first);
        Opened b = open_camera(second);
        v4l2_event_subscription sub {};
        sub.type = V4L2_EVENT_CTRL;
        sub.id = V4L2_CID_ZOOM_ABSOLUTE;
        // The subscription is made in the second emulator before the first one writes, since
        // changes from before it would not be reported.
        ASSERT_EQ(second.ioctl(b.fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);

        ASSERT_EQ(a.set_control(V4L2_CID_ZOOM_ABSOLUTE, 250), 0);
        // The second emulator was not told of the write: it reads the value from the mapped state
        // both share.
        EXPECT_EQ(b.get_control(V4L2_CID_ZOOM_ABSOLUTE), 250);
        ASSERT_TRUE(second.event_pending(b.fd));
        v4l2_event event {};
        ASSERT_EQ(second.ioctl(b.fd, VIDIOC_DQEVENT, &event), 0);
        EXPECT_EQ(event.u.ctrl.value, 250);
        // The one change gave one event; reading it leaves nothing behind.
        EXPECT_FALSE(second.event_pending(b.fd));
        EXPECT_FALSE(first.event_pending(a.fd)) << "the writer did not subscribe";

        // The stream's owner in one makes the other busy; the format is the camera's.
        v4l2_format set {};
        // Setting the format is enough to own the stream. This is YUYV at the larger size, so the
        // format read through the other emulator further down cannot be its own default.
        ASSERT_EQ(a.set_format(1280, 720, &set, V4L2_PIX_FMT_YUYV), 0);
        EXPECT_EQ(b.set_format(640, 480), EBUSY);
        EXPECT_EQ(b.request(2), EBUSY);
        // set_interval returns the empty string for a refusal, here for the same reason as the two
        // calls above.
        EXPECT_EQ(b.set_interval(1, 25), "");
        int input = 0;
        EXPECT_EQ(second.ioctl(b.fd, VIDIOC_S_INPUT, &input), EBUSY);
        v4l2_format got {};
        got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(second.ioctl(b.fd, VIDIOC_G_FMT, &got), 0);
        // Reading the format is allowed without owning the stream, and it shows what the other
        // emulator set.
        EXPECT_EQ(got.fmt.pix.width, 1280U);
        EXPECT_TRUE(first.close_device(a.fd));
        EXPECT_EQ(b.request(2), 0) << "a closed owner gives the stream up";
        // Values outlive every open, and a new emulator (a later process) finds them.
        EXPECT_TRUE(second.close_device(b.fd));
        // At this point no camera is open. The new emulator finds a state file of the right size,
        // so prepare_run_dir keeps it and does not start again from the defaults.
        Emulator later(run.config(devices));
        Opened c = open_camera(later);
        EXPECT_EQ(c.get_control(V4L2_CID_ZOOM_ABSOLUTE), 250);
    }

    TEST(SharedCamera, APulledCameraIsGoneUntilPluggedInWithItsDefaults)
    {
        const RunDirectory run;
        // Three nodes on two USB devices: 0 and 1 share port 1, and 2 sits alone on port 2 and
        // starts unplugged.
        const Config config = run.config(R"({"index": 0, "name": "Desk Cam"},
            {"index": 1, "name": "Desk Cam", "metadata_node": true},
            {"index": 2, "name": "Spare Cam", "plugged": false})");
        Emulator emulator(config);
        // The spare camera has its state but no node, so it is not listed, and opening it fails as
        // for a file that does not exist.
        EXPECT_EQ(emulator.plugged_nodes(), (std::vector<int> { 0, 1 }));
        EXPECT_EQ(emulator.open_device(2, O_RDWR, "test"), -ENOENT);
        Opened a = open_camera(emulator);
        // 300 differs from the default of 100, so the reset at the next plug-in will show.
        ASSERT_EQ(a.set_control(V4L2_CID_ZOOM_ABSOLUTE, 300), 0);

        // Pulling index 0 takes its metadata node too.
        ASSERT_FALSE(plug_camera(run.path, config, 0, false, std::nullopt));
        // plug_camera returned no error text, which is what the ASSERT_FALSE above checks. Both
        // nodes of the USB device are gone with one call.
        EXPECT_EQ(emulator.plugged_nodes(), std::vector<int> {});
        // The descriptor opened before the pull stays open but is dead, and calls on it answer
        // ENODEV.
        EXPECT_TRUE(emulator.gone(a.fd));
        v4l2_control control { V4L2_CID_ZOOM_ABSOLUTE, 0 };
        EXPECT_EQ(emulator.ioctl(a.fd, VIDIOC_G_CTRL, &control), ENODEV);
        EXPECT_EQ(emulator.open_device(0, O_RDWR, "test"), -ENOENT);
        // The files are removed too, so a program that watches or lists the directories sees the
        // pull without making a V4L2 call.
        EXPECT_FALSE(std::filesystem::exists(run.path + "/dev/video0"));
        EXPECT_FALSE(std::filesystem::exists(run.path + "/sys/class/video4linux/video1"));

        ASSERT_FALSE(plug_camera(run.path, config, 0, true, 6));
        // The node asked for is that of index 0; the metadata node keeps its distance of 1 and
        // becomes 7.
        EXPECT_EQ(emulator.plugged_nodes(), (std::vector<int> { 6, 7 }));
        // The camera is back, but the pull raised its generation, and this descriptor belongs to
        // the one before.
        EXPECT_EQ(emulator.ioctl(a.fd, VIDIOC_G_CTRL, &control), ENODEV) << "stays dead";
        // Opened by its new number, 6, while its index in the config is still 0.
        Opened again = open_camera(emulator, 6);
        // The 300 written before the pull is gone: reset_to_defaults ran as the camera was plugged
        // in.
        EXPECT_EQ(again.get_control(V4L2_CID_ZOOM_ABSOLUTE), 100);
        EXPECT_TRUE(std::filesystem::exists(run.path + "/sys/class/video4linux/video7/name"));
        // A returned text means failure, so the check is the reverse of those above. Index 9 is
        // not in the config, and the call ends before it touches the run directory.
        EXPECT_TRUE(plug_camera(run.path, config, 9, true, std::nullopt)) << "no such device";
    }

}
}
