"""Pan, tilt, zoom, exposure and white balance on the kinds of real camera, in the units their
drivers use: the keys and gestures step pan and tilt by whole degrees (3600 arc-seconds on V4L2),
exposure by doubling or halving the time (in units of 100 µs on V4L2), zoom by the camera's own
step, white balance by 100 K, and the status line shows degrees, log2 seconds and kelvin. A camera
that lacks a control reads -1 for it, and every key still answers."""

import pytest

from test_keys_mouse import AE, AF, AUTO, CHORD, EXPOSURE, NOTHING, PAN, TILT, ZOOM, Rows, drag, start
from varnolde_driver import Session


def camera(profile, **controls):
    """One camera of a real type (tools/camera-emulator/profiles/), with these fields of its
    controls changed."""
    return {"devices": [{"index": 0, "profile": profile, "controls": controls}]}


AWB, WB = "white_balance_temperature_auto", "white_balance_temperature"
# A camera without a focus control: what every focus command says, and what the automatic focus
# and exposure command says when only exposure has an automatic mode.
FIXED = "This camera has a fixed focus."
FIXED_AUTO = "Auto exposure enabled; this camera has a fixed focus"


def exposure(units):
    """An exposure step: manual exposure (V4L2's 1), then the time in units of 100 µs."""
    return [(AE, 1), (EXPOSURE, units)]


# The step keys on each camera type, from the state a camera is in when it is plugged in: the
# webcams at pan and tilt 0, exposure 25 ms (250, nearest 2^-5 s), zoom 100, automatic white
# balance at 4000 K; the pan-tilt camera at 0 with zoom 0 and no exposure or white balance
# controls; the laptop camera at 15.6 ms (156, 2^-6 s), automatic white balance at 4600 K, with
# neither pan, tilt nor zoom. A white balance step switches automatic white balance off first,
# which locks the temperature; each write is checked against the value the emulated camera kept.
WEBCAM_KEYS = [
    (["6"], "Pan 1.0", [(PAN, 3600)]),
    (["4"], "Pan 0.0", [(PAN, 0)]),
    (["8"], "Tilt 1.0", [(TILT, 3600)]),
    (["2"], "Tilt 0.0", [(TILT, 0)]),
    (["asterisk"], "Exposure -4.0", exposure(625)),
    (["slash"], "Exposure -5.0", exposure(312)),
    (["plus"], "Zoom 113.0", [(ZOOM, 113)]),
    (["minus"], "Zoom 100.0", [(ZOOM, 100)]),
    (["w"], "White balance 4100.0", [(AWB, 0), (WB, 4100)]),
    (["W"], "White balance 4200.0", [(AWB, 0), (WB, 4200)]),
    (["q"], "White balance 4100.0", [(AWB, 0), (WB, 4100)]),
]
PROFILE_KEYS = {
    "webcam-1080p": WEBCAM_KEYS,
    "webcam-1080p-h264": WEBCAM_KEYS,
    "webcam-4k": WEBCAM_KEYS,
    "ptz-camera": WEBCAM_KEYS[:4] + [
        (["asterisk"], "Exposure -1.0", []),
        (["plus"], "Zoom 512.0", [(ZOOM, 512)]),
        (["minus"], "Zoom 0.0", [(ZOOM, 0)]),
        (["w"], "White balance -1.0", []),
    ],
    "laptop-camera": [
        (["6"], "Pan -1.0", []),
        (["8"], "Tilt -1.0", []),
        (["asterisk"], "Exposure -5.0", exposure(312)),
        (["slash"], "Exposure -6.0", exposure(156)),
        (["plus"], "Zoom -1.0", []),
        (["w"], "White balance 4700.0", [(AWB, 0), (WB, 4700)]),
    ],
}


@pytest.mark.parametrize("profile", sorted(PROFILE_KEYS))
def test_step_keys_on_each_camera_type(profile):
    with Session(camera(profile)) as s:
        start(s)
        Rows(s, profile).keys(PROFILE_KEYS[profile])
        assert s.close() == 0


def test_pan_tilt_camera_moves_a_whole_degree_per_key_and_per_50_pixels():
    with Session(camera("ptz-camera")) as s:
        start(s)
        rows = Rows(s, "pan-tilt camera")
        rows.keys([
            (["6"], "Pan 1.0", [(PAN, 3600)]),
            (["4"], "Pan 0.0", [(PAN, 0)]),
            (["8"], "Tilt 1.0", [(TILT, 3600)]),
            (["2"], "Tilt 0.0", [(TILT, 0)]),
            (["Left"], "Pan -1.0", [(PAN, -3600)]),
            (["Right"], "Pan 0.0", [(PAN, 0)]),
            # The camera's zoom counts lens units 0 to 16384; a press is 1/32 of that, and the
            # program keeps to the range the camera reports.
            (["plus"], "Zoom 512.0", [(ZOOM, 512)]),
            (["minus"], "Zoom 0.0", [(ZOOM, 0)]),
            (["minus"], "Zoom 0.0", [(ZOOM, 0)]),
        ])
        rows.row("wheel 2 notches toward the user", lambda: s.wheel(-2), "Zoom 1024.0",
                 [(ZOOM, 512), (ZOOM, 1024)])
        rows.row("wheel 1 notch away", lambda: s.wheel(1), "Zoom 512.0", [(ZOOM, 512)])
        # 50 pixels are one degree: to the right raises pan while mirrored, down raises tilt.
        rows.row("left drag +50 right", lambda: drag(s, 1, (50, 0)), NOTHING, [(PAN, 3600), (TILT, 0)])
        rows.row("6 after the drag", lambda: s.key("6"), "Pan 2.0", [(PAN, 7200)])
        rows.row("left drag +50 down", lambda: drag(s, 1, (0, 50)), NOTHING, [(PAN, 7200), (TILT, 3600)])
        rows.row("8 after the drag", lambda: s.key("8"), "Tilt 2.0", [(TILT, 7200)])
        # A fifth of a degree is asked for; the camera keeps its whole degrees.
        rows.row("left drag +10 right", lambda: drag(s, 1, (10, 0)), NOTHING, [(PAN, 7920, 7200), (TILT, 7200)])
        # This camera has no exposure controls: OpenCV reads -1, and the write never reaches it.
        rows.row("exposure up without exposure", lambda: s.key("asterisk"), "Exposure -1.0", [])
        rows.row("automatic without automatic exposure", lambda: s.key("5"), AUTO, [(AF, 1)], autofocus=True)
        assert s.close() == 0


def test_webcam_exposure_doubles_and_halves_the_time():
    # Manual exposure at 15.6 ms (156 units of 100 µs, 2^-6 s).
    with Session(camera("webcam-1080p", exposure_auto={"default": 1}, exposure_absolute={"default": 156})) as s:
        start(s)
        rows = Rows(s, "1080p webcam")
        rows.keys([
            (["asterisk"], "Exposure -5.0", exposure(312)),
            (["slash"], "Exposure -6.0", exposure(156)),
            (["slash"], "Exposure -7.0", exposure(78)),
            (["KP_Multiply"], "Exposure -6.0", exposure(156)),
            (["KP_Divide"], "Exposure -7.0", exposure(78)),
            # Automatic exposure is the camera's aperture priority (3); a step switches it back.
            (["5"], AUTO, [(AF, 1), (AE, 3)], {"autofocus": True}),
            (["asterisk"], "Exposure -6.0", exposure(156)),
            (["6"], "Pan 1.0", [(PAN, 3600)]),
            (["2"], "Tilt -1.0", [(TILT, -3600)]),
            # Zoom 100 to 500: a press is 400 / 32, rounded to 13 of the camera's steps.
            (["plus"], "Zoom 113.0", [(ZOOM, 113)]),
            (["minus"], "Zoom 100.0", [(ZOOM, 100)]),
        ])
        rows.row("wheel 1 notch toward the user", lambda: s.wheel(-1), "Zoom 113.0", [(ZOOM, 113)])
        # Up to its longest exposure, 204.7 ms (2^-2 s, rounded): 2^-1 s is asked for and cut.
        rows.keys([
            (["asterisk"], "Exposure -5.0", exposure(312)),
            (["asterisk"], "Exposure -4.0", exposure(625)),
            (["asterisk"], "Exposure -3.0", exposure(1250)),
            (["asterisk"], "Exposure -2.0", [(AE, 1), (EXPOSURE, 2500, 2047)]),
            (["asterisk"], "Exposure -2.0", [(AE, 1), (EXPOSURE, 5000, 2047)]),
        ])
        assert s.close() == 0


def test_laptop_camera_without_focus_pan_tilt_or_zoom_answers_every_key():
    with Session(camera("laptop-camera")) as s:
        start(s)
        rows = Rows(s, "laptop camera")
        # A control the camera lacks reads -1; the step writes -1 moved by it, which the camera
        # does not have, and shows the reading again.
        rows.keys([
            (["8"], "Tilt -1.0", []),
            (["KP_2"], "Tilt -1.0", []),
            (["4"], "Pan -1.0", []),
            (["Right"], "Pan -1.0", []),
            (["plus"], "Zoom -1.0", []),
            (["KP_Subtract"], "Zoom -1.0", []),
            # The camera has a fixed focus: the focus keys, Find Max and Best Focus say so and
            # write nothing (they used to report a refusal of a control the camera never had).
            (["d"], FIXED, [], {"autofocus": False, "focus": "200"}),
            (["KP_0"], FIXED, [], {"focus": "200"}),
            (["5"], FIXED_AUTO, [(AE, 3)], {"autofocus": False}),
            (["m"], FIXED, [], {"focus": "200"}),
            (["b"], FIXED, []),
            # Its exposure is there: aperture priority at 15.6 ms.
            (["asterisk"], "Exposure -5.0", exposure(312)),
            (["slash"], "Exposure -6.0", exposure(156)),
            (["Return"], "Mirror: OFF", [], {"mirror": False}),
            (["Return"], "Mirror: ON", [], {"mirror": True}),
        ])
        rows.row("wheel toward the user", lambda: s.wheel(-1), "Zoom -1.0", [])
        rows.row("left drag", lambda: drag(s, 1, (50, 50)), NOTHING, [])
        rows.row("right drag +30", lambda: drag(s, 3, (30, 0)), FIXED, [], focus="200")
        rows.row("chord", lambda: (s.move_pointer(*s.preview_point()), *(s.button_down(b) for b in (1, 3, 2))),
                 FIXED_AUTO + " (L+R+M)", [(AE, 3)], autofocus=False, mirror=False)
        for b in (1, 2, 3):
            s.button_up(b)
        s.key("Escape")
        s.wait_status("Camera stopped")
        assert s.close() == 0


@pytest.mark.parametrize("menu, automatic", [([0, 1], 0), ([1, 2], 2), ([0, 1, 2, 3], 3)])
def test_automatic_exposure_is_the_mode_the_cameras_menu_offers(menu, automatic):
    # A webcam whose exposure menu offers other modes than the usual manual and aperture priority.
    with Session(camera("webcam-1080p", exposure_auto={"default": 1, "menu": menu})) as s:
        start(s)
        mark = len(s.control_log())
        rows = Rows(s, f"exposure menu {menu}")
        rows.keys([
            (["f"], AUTO, [(AF, 1), (AE, automatic)], {"autofocus": True}),
            (["asterisk"], "Exposure -4.0", exposure(625)),
            (["F"], AUTO, [(AF, 1), (AE, automatic)]),
        ])
        # The menu was asked once, on a descriptor of the program's own, opened for that alone and
        # closed again.
        log = s.control_log()[mark:]
        own = [e for e in log if e["op"] == "open" and e["ok"] and e["caller"] != "libopencv_videoio.so.406"]
        assert len(own) == 1, f"the program's own opens after Start: {own}"
        fd = own[0]["fd"]
        after = log[log.index(own[0]) + 1:]
        assert any(e["op"] == "close" and e.get("fd") == fd for e in after), "the menu's descriptor stays open"
        assert not any(e.get("fd") == fd and e["op"] in ("format", "fps", "streamon") for e in after)
        assert s.close() == 0
