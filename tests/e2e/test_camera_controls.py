"""The window offers the controls the camera has: a laptop camera with a fixed focus says so and
writes nothing, a camera without autofocus keeps its manual focus, zoom moves in steps a person
can see, and Best Focus sweeps the camera's own focus range. Every camera here is a real profile
of tools/camera-emulator/profiles/, checked against the emulated camera's log of writes."""

import re
import time

from test_camera_units import FIXED
from test_keys_mouse import AE, AF, FOCUS, ZOOM, Rows, focus_step, start
from varnolde_driver import Session, wait_until

NO_AUTOFOCUS = "This camera has no autofocus."
FOCUS_CONTROLS = ("Focus", "Find Max (M)", "Best Focus (B)", "Autofocus")
READABLE = re.compile(r"^Sharpness (\d+)% of best \((?:focus (\d+)|autofocus|fixed focus)\)$")


def device(index, profile, **keys):
    return dict({"index": index, "profile": profile}, **keys)


def states(s):
    """(enabled, tooltip) of each focus control; the focus box's description is its own."""
    return {name: s.control_state(name) for name in FOCUS_CONTROLS}


def test_a_fixed_focus_camera_says_so_and_a_webcam_after_it_gets_everything_back():
    laptop = "0: Integrated Camera: Integrated C"
    webcam = "2: USB 2.0 1080p Webcam"
    with Session({"devices": [device(0, "laptop-camera"), device(2, "webcam-1080p")]}) as s:
        assert s.combo("camera") == laptop
        start(s)
        shown = states(s)
        assert shown["Focus"][0] is False, shown
        for name in FOCUS_CONTROLS[1:]:
            assert shown[name] == (False, FIXED), shown
        assert s.checked("Autofocus") is False

        # Each focus command on this camera is checked in test_camera_units; here one of them,
        # and then that nothing of the focus reached the camera.
        Rows(s, "laptop camera").keys([(["period"], FIXED, [], {"autofocus": False, "focus": "200"})])
        assert not [e for e in s.control_log() if e["op"] == "set" and e["control"] in (AF, FOCUS)]
        # The meter still measures the fixed lens: the way to check its sharpness.
        text, bar = wait_until(lambda: (lambda m: m if READABLE.match(m[0]) else None)(s.meter()), 5,
                               "a meter reading")
        assert text.endswith("% of best (fixed focus)") and 0 < bar <= 100, (text, bar)

        s.pick("camera", webcam)
        s.wait_status("Camera 2 started", timeout=20)
        s.wait_preview()
        shown = states(s)
        assert all(enabled for enabled, _ in shown.values()), shown
        assert all(tip == "" for name, (_, tip) in shown.items() if name != "Focus"), shown
        # The tick the laptop camera took away is back, and the webcam is told so at Start.
        assert s.checked("Autofocus") is True
        webcam_writes = [e for e in s.control_log() if e["op"] == "set" and e["device"] == 2]
        assert [(e["control"], e["requested"]) for e in webcam_writes] == [(AF, 1)], webcam_writes
        Rows(s, "1080p webcam").keys([
            (["period"], "Focus 205", focus_step(205), {"autofocus": False, "focus": "205"}),
            (["0"], "Focus 200", focus_step(200), {"focus": "200"}),
        ])
        assert s.close() == 0


def test_a_camera_without_autofocus_keeps_its_manual_focus():
    with Session({"devices": [device(0, "webcam-1080p", controls={"focus_auto": False})]}) as s:
        start(s)
        shown = states(s)
        assert shown["Autofocus"] == (False, NO_AUTOFOCUS), shown
        for name in ("Focus", "Find Max (M)", "Best Focus (B)"):
            assert shown[name][0] is True, shown
        assert s.checked("Autofocus") is False
        Rows(s, "1080p webcam without autofocus").keys([
            # The step and the box's write, with no autofocus write before either.
            (["period"], "Focus 205", [(FOCUS, 205), (FOCUS, 205)], {"focus": "205"}),
            (["5"], "Auto exposure enabled; this camera has no autofocus", [(AE, 3)]),
            # The ceiling probe: the test values the camera clamps to its 250, then the box's.
            (["m"], "Found max focus: 250",
             [(FOCUS, 255, 250), (FOCUS, 500, 250), (FOCUS, 1000, 250), (FOCUS, 1023, 250),
              (FOCUS, 2047, 250), (FOCUS, 4095, 250), (FOCUS, 250)], {"focus": "250"}),
        ], autofocus=False)
        assert s.close() == 0


def zoom_rows(s, group, lowest, step, highest):
    """Presses and notches from the camera's least zoom: one step each, the ends clamped, and the
    whole range crossed in about 32 presses."""
    rows = Rows(s, group)
    rows.keys([
        (["plus"], f"Zoom {lowest + step:.1f}", [(ZOOM, lowest + step)]),
        (["plus"], f"Zoom {lowest + 2 * step:.1f}", [(ZOOM, lowest + 2 * step)]),
        (["minus"], f"Zoom {lowest + step:.1f}", [(ZOOM, lowest + step)]),
        (["minus"], f"Zoom {lowest:.1f}", [(ZOOM, lowest)]),
        (["minus"], f"Zoom {lowest:.1f}", [(ZOOM, lowest)]),
    ])
    rows.row("wheel 2 notches toward the user", lambda: s.wheel(-2), f"Zoom {lowest + 2 * step:.1f}",
             [(ZOOM, lowest + step), (ZOOM, lowest + 2 * step)])
    rows.row("wheel 2 notches away", lambda: s.wheel(2), f"Zoom {lowest:.1f}",
             [(ZOOM, lowest + step), (ZOOM, lowest)])
    presses = -(-(highest - lowest) // step)  # whole presses to the top, the last one clamped
    mark = len(s.control_log())
    s.key(*["plus"] * (presses + 1))
    s.wait_status(f"Zoom {highest:.1f}", timeout=10)
    wait_until(lambda: len(rows.writes(mark)) == presses + 1, 5, "a write per press")
    climb = [lowest + step * i for i in range(1, presses)] + [highest, highest]
    assert rows.writes(mark) == [(ZOOM, value) for value in climb], rows.writes(mark)
    assert 28 <= presses <= 36, presses
    rows.row("wheel 1 notch toward the user at the top", lambda: s.wheel(-1), f"Zoom {highest:.1f}",
             [(ZOOM, highest)])
    return presses


def test_zoom_crosses_the_range_in_about_32_presses_on_the_pan_tilt_camera_and_a_webcam():
    # The pan-tilt camera's optical zoom, 0 to 16384 in steps of 1: 512 a press. The webcam's
    # digital zoom, 100 to 500: 400 / 32 is 12.5, rounded to 13 of its steps.
    config = {"devices": [device(0, "ptz-camera"), device(2, "webcam-1080p")]}
    with Session(config) as s:
        start(s)
        crossed = {"ptz-camera": zoom_rows(s, "pan-tilt camera", 0, 512, 16384)}
        s.pick("camera", "2: USB 2.0 1080p Webcam")
        s.wait_status("Camera 2 started", timeout=20)
        s.wait_preview()
        crossed["webcam-1080p"] = zoom_rows(s, "1080p webcam", 100, 13, 500)
        assert crossed == {"ptz-camera": 32, "webcam-1080p": 31}
        assert s.close() == 0


SUMMARY = re.compile(r"^(\d+) steps, (\d+) frames, (\d+\.\d) s$")


def test_best_focus_sweeps_the_pan_tilt_cameras_whole_focus_range():
    """Without Find Max, B finds a sharp point near either end of 0 to 3900 or in its middle to
    within 1% of the range, with no more steps than a sweep of the old 0 to 255 ceiling took (a
    coarse pass of 17 points and a fine pass around the best of them). The camera's picture blurs
    by a hundredth of a pixel per focus unit, so within 1% of the range it changes by less than
    half a pixel of blur: the sharp points lie 100 in from the ends, inside a fine pass, not on a
    last step where noise alone decides."""
    peaks = {0: 100, 2: 1700, 4: 3800}
    config = {"devices": [device(index, "ptz-camera", focus_peak=peak, name=f"PTZ {index}")
                          for index, peak in peaks.items()]}
    with Session(config) as s:
        found = {}
        for index, peak in peaks.items():
            if index:
                s.pick("camera", f"{index}: PTZ {index}")
                s.wait_status(f"Camera {index} started", timeout=20)
            else:
                start(s)
            s.wait_preview()
            began = time.monotonic()
            s.key("b")
            status = wait_until(lambda: (lambda t: t if t.startswith("Best focus") else None)(s.status()),
                                40, "the end of the sweep")
            took = time.monotonic() - began
            match = re.fullmatch(r"Best focus (\d+)", status)
            assert match, f"peak {peak}: the sweep ended with {status!r}"
            found[peak] = int(match.group(1))
            summary = SUMMARY.match(s.plot_summary())
            assert summary, s.plot_summary()
            steps = int(summary.group(1))
            assert steps <= 33, s.plot_summary()
            print(f"peak {peak}: found {found[peak]}, {s.plot_summary()}, {took:.1f} s seen by the test")
            # A step from there goes on from the chosen focus: the ceiling, 255 until a sweep
            # chose a focus above it, is then the top of the camera's range.
            s.key("period")
            expected = min(found[peak] + 5, 3900)
            s.wait_status(f"Focus {expected}")
        for peak, value in found.items():
            assert abs(value - peak) <= 39, found
        assert s.close() == 0
