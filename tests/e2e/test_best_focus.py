"""Best Focus (B) against an emulated camera whose picture is sharpest at one focus value.

The camera's lens reaches 0 to 1023; the window's focus ceiling starts at 255, so each test first
finds the ceiling with M, as a user of such a camera does, and then presses B.
"""

import re
import time

import pytest

from varnolde_driver import Session, wait_until

FOCUS_RANGE = 1023
METER = re.compile(r"^Sharpness (\d+\.\d)   best (\d+\.\d) at focus (\d+|Auto)$")
SUMMARY = re.compile(r"^(\d+) steps, (\d+) frames, (\d+\.\d) s$")
READABLE = re.compile(r"^Sharpness (\d+)% of best \((?:focus (\d+)|autofocus)\)$")


def lens_camera(peak):
    return {"devices": [{
        "index": 0, "name": "Lens Cam", "sizes": [[640, 480]], "fps": 30,
        "focus_peak": peak, "blur_per_unit": 0.12,
        "controls": {"focus_absolute": {"min": 0, "max": FOCUS_RANGE, "step": 1, "default": 0}},
    }]}


def focus_writes(session):
    """The focus values the camera took, in order."""
    return [e["applied"] for e in session.control_log()
            if e["op"] == "set" and e["control"] == "focus_absolute" and e["ok"]]


def meter(session):
    """The meter's (current reading, best reading, focus of the best: a number or "Auto")."""
    match = wait_until(lambda: METER.match(session.sharpness()), 5, "a reading with a best")
    return float(match.group(1)), float(match.group(2)), match.group(3)


def readable_meter(session):
    """What a person reads: (the percentage of the best, the focus of the best or None for
    autofocus), checked against the bar's value."""
    # The text and the bar are read one after the other, and a frame can come between the two
    # readings: a pair that disagrees is read again, a few times at most.
    for _ in range(10):
        text, bar = session.meter()
        match = READABLE.match(text)
        assert match, f"the meter reads {text!r}"
        if bar == int(match.group(1)):
            return int(match.group(1)), None if match.group(2) is None else int(match.group(2))
        time.sleep(0.05)
    raise AssertionError(f"the bar stands at {bar}, the text says {text!r}")


def start_with_full_range(session):
    session.press("Start")
    session.wait_status("Camera 0 started")
    session.wait_preview()
    # A best reading under autofocus first, at the sharp point: at the ceiling the picture is a
    # flat blur, whose sharpness alone would give the meter no best to compare against.
    wait_until(lambda: READABLE.match(session.meter()[0]), 10, "a best reading under autofocus")
    session.key("m")
    session.wait_status(f"Found max focus: {FOCUS_RANGE}")
    # Frames taken with the lens at the ceiling, where the meter reads them.
    time.sleep(0.5)


def sweep_result(session, timeout):
    """Waits for the sweep to end and returns its status text."""
    def ended():
        text = session.status()
        return text if text.startswith("Best focus") else None
    return wait_until(ended, timeout, "the end of the sweep")


@pytest.mark.parametrize("peak", [50, 600, 1000])
def test_b_finds_the_sharpest_focus_and_leaves_it_there(peak):
    with Session(lens_camera(peak)) as s:
        start_with_full_range(s)
        before = len(focus_writes(s))
        at_ceiling, _, _ = meter(s)
        # At the ceiling, far from the sharp point: a small share of the best.
        share_at_ceiling, _ = readable_meter(s)
        assert share_at_ceiling <= 10, s.meter()
        began = time.monotonic()
        s.key("b")
        status = sweep_result(s, timeout=40)
        took = time.monotonic() - began

        match = re.fullmatch(r"Best focus (\d+)", status)
        assert match, f"the sweep ended with {status!r}"
        found = int(match.group(1))
        assert abs(found - peak) <= 0.02 * FOCUS_RANGE, f"found {found}, sharpest at {peak}"
        # The box, the camera and the meter agree on where the lens was left.
        assert s.focus_text() == str(found)
        sweep = focus_writes(s)[before:]
        assert sweep[0] == 0 and sweep[-1] == found, sweep
        assert s.checked("Autofocus") is False
        summary = SUMMARY.match(s.plot_summary())
        assert summary, f"plot summary {s.plot_summary()!r}"
        # The plot's steps are the sweep's own writes; the window then sends the chosen value
        # through the focus box (twice: it unticks autofocus on the way).
        assert int(summary.group(1)) == len(sweep) - 1

        # The lens left at the peak: the picture is as sharp as the best reading since the start
        # (taken under autofocus, which the emulated camera keeps at its sharp point, or by the
        # sweep) and far sharper than at the ceiling, even for a peak only 23 units below it.
        time.sleep(0.5)
        current, best, best_at = meter(s)
        assert current >= 0.5 * best and current > 20 * at_ceiling, s.sharpness()
        if best_at != "Auto":
            assert abs(int(best_at) - peak) <= 0.02 * FOCUS_RANGE, s.sharpness()
        # The readable meter follows: near the best again, at the same focus as the raw figures.
        share, focus_of_best = readable_meter(s)
        assert share >= 40, s.meter()
        assert focus_of_best == (None if best_at == "Auto" else int(best_at)), (s.meter(), s.sharpness())

        print(f"peak {peak}: found {found}, {summary.group(1)} steps, {summary.group(2)} frames, "
              f"{summary.group(3)} s in the window, {took:.1f} s seen by the test")
        assert s.close() == 0


def test_a_focus_key_during_the_sweep_cancels_it_from_where_the_lens_was():
    with Session(lens_camera(600)) as s:
        start_with_full_range(s)
        before = len(focus_writes(s))
        s.key("b")
        wait_until(lambda: len(focus_writes(s)) >= before + 4, 20, "a few steps of the sweep")
        s.key("d")
        # The step goes from the value the sweep sent last; nothing comes from the sweep after it.
        time.sleep(1.0)
        writes = focus_writes(s)
        last_step = writes[-1]
        assert writes[-2] == last_step and writes[-3] == last_step - 5, writes[before:]
        assert s.status() == f"Focus {last_step}"
        assert s.focus_text() == str(last_step)
        assert s.plot_summary() == ""
        assert s.close() == 0


def test_after_the_sweep_the_meter_reads_the_best_at_the_best_focus_on_a_1080p_webcam():
    """The common 1080p webcam at its default 1920x1080 (MJPEG at 30), whose scene drifts sideways
    by a pixel a frame: the live frames at the focus the sweep chose read as sharp as the sweep's
    own frames there, frame after frame."""
    with Session({"devices": [{"index": 0, "profile": "webcam-1080p"}]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started", timeout=15)
        s.wait_preview(timeout=15)
        s.key("b")
        status = sweep_result(s, timeout=60)
        match = re.fullmatch(r"Best focus (\d+)", status)
        assert match, f"the sweep ended with {status!r}"
        # The profile's scene is sharp at 40, and the camera takes steps of 5.
        assert abs(int(match.group(1)) - 40) <= 5, status
        time.sleep(0.5)
        # Readings over a second, a dozen frames apart or more, each near the best (the text and
        # the bar are read one after the other, while new frames keep coming).
        readings = []
        for _ in range(6):
            text, bar = s.meter()
            match = READABLE.match(text)
            assert match, f"the meter reads {text!r}"
            readings.append((int(match.group(1)), bar, s.sharpness()))
            time.sleep(0.2)
        assert all(share >= 85 and bar >= 85 for share, bar, _ in readings), readings
        assert s.close() == 0
