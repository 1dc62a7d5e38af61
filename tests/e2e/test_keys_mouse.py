"""Every key of the command table and every mouse gesture on the preview, sent as real X11 input
with xdotool to the program on the emulated camera, checked against the status line, the window's
controls and the camera's log of control writes.

Each test drives many rows through one running program: a row is an input, the status it must
show, the control writes it must make (in order) and the state of the window after it. A failure
names its group and row."""

import os
import re
import time

import pytest

from varnolde_driver import Session, wait_until

# A UVC webcam with the emulator's usual controls (a 1080p webcam's: pan and tilt in arc-seconds,
# step 3600; exposure 3-2047 in 100 µs, at 250; zoom 100-500), whose focus reaches 1023 in steps of
# 1. Autofocus and aperture-priority exposure are on, as the UVC driver has them.
CAMERA = {"devices": [{
    "index": 0, "name": "Desk Cam", "sizes": [[640, 480]], "fps": 30,
    "controls": {
        "focus_absolute": {"min": 0, "max": 1023, "step": 1, "default": 150},
    },
}]}

AF, FOCUS = "focus_auto", "focus_absolute"
AE, EXPOSURE = "exposure_auto", "exposure_absolute"
PAN, TILT, ZOOM = "pan_absolute", "tilt_absolute", "zoom_absolute"

AUTO = "Auto focus + auto exposure enabled"
CHORD = "Auto focus + auto exposure enabled (L+R+M)"
# On V4L2, 3 (aperture priority) switches automatic exposure on, 1 switches it to manual.
AUTO_WRITES = [(AF, 1), (AE, 3)]
NOTHING = None  # a row whose input must change nothing


def focus_step(target):
    """An accepted focus step: autofocus off, the target, and both again from the focus box."""
    return [(AF, 0), (FOCUS, target), (AF, 0), (FOCUS, target)]


def exposure(value):
    """An exposure step: manual exposure first (the UVC driver ignores it otherwise), then the value."""
    return [(AE, 1), (EXPOSURE, value)]


def ceiling_probe(ceiling):
    """Find Max on the camera above: autofocus off, the six test values (those beyond the range
    clamped to 1023), then the ceiling written through the focus box."""
    return [(AF, 0), (FOCUS, 255), (FOCUS, 500), (FOCUS, 1000), (FOCUS, 1023), (FOCUS, 2047, 1023),
            (FOCUS, 4095, 1023), (AF, 0), (FOCUS, ceiling)]


def recording_status(text):
    return re.fullmatch(r"Recording recording_\d{8}_\d{6}(_\d+)?\.mp4", text) is not None


class Rows:
    """Runs rows of input against one session and checks what each did."""

    def __init__(self, session, group, numlock=None):
        self.s = session
        self.group = group
        self.numlock = numlock  # the NumLock state every row of the group must keep

    def writes(self, mark):
        """The control writes logged after `mark` entries: (control, value), with the value the
        camera kept added when it differs, or the error when it refused."""
        result = []
        for e in self.s.control_log()[mark:]:
            if e["op"] != "set":
                continue
            write = (e["control"], e["requested"])
            if not e["ok"]:
                write += (e.get("error"),)
            elif e.get("applied") != e["requested"]:
                write += (e.get("applied"),)
            result.append(write)
        return result

    def wait_writes(self, mark, count, where):
        try:
            wait_until(lambda: len(self.writes(mark)) >= count, 8, f"{count} control writes")
        except TimeoutError:
            pytest.fail(f"{where}: expected {count} control writes, the camera got {self.writes(mark)}")

    def _wait_status(self, expected, where):
        def matches():
            text = self.s.status()
            return expected(text) if callable(expected) else text == expected

        try:
            wait_until(matches, 8, f"the status {expected!r}")
        except TimeoutError:
            pytest.fail(f"{where}: the status is {self.s.status()!r}, expected {expected!r}")

    def settle(self, where):
        """Return twice. Keys and pointer events reach the program in the order they were sent,
        so once the first Return shows, every input before it has been handled; the second
        puts the mirror back."""
        mirror = self.s.checked("Mirror")
        self.s.key("Return")
        self._wait_status("Mirror: OFF" if mirror else "Mirror: ON", f"{where} (the Return after it)")
        self.s.key("Return")
        self._wait_status("Mirror: ON" if mirror else "Mirror: OFF", f"{where} (the second Return)")

    def row(self, name, act, status, writes=(), focus=None, autofocus=None, mirror=None, dialog=None):
        """act() sends the input. status: the status text it must leave (or a predicate on it),
        or NOTHING for an input that leaves the status line as it was. writes: the control writes
        it must make, in order. focus, autofocus, mirror: the focus box's text and the two check
        boxes afterwards, where given. dialog: the (title, text) of the warning box it must show,
        which is then dismissed."""
        where = f"{self.group}: {name}"
        if isinstance(status, str) and self.s.status() == status:
            # The status must change for the row to show that its input has been handled.
            assert not status.startswith("Mirror"), f"{where}: a mirror row cannot follow its own text"
            self.settle(f"{where} (reset of the status)")
        before = self.s.status()
        mark = len(self.s.control_log())
        expected = [tuple(w) for w in writes]
        act()
        if dialog is not None:
            try:
                shown = self.s.wait_dialog()
            except TimeoutError:
                pytest.fail(f"{where}: no warning box {dialog!r}")
            assert shown == dialog, f"{where}: the box {shown!r}, expected {dialog!r}"
            self.s.dismiss()
        if status is NOTHING:
            self.wait_writes(mark, len(expected), where)
            time.sleep(0.1)
            assert self.s.status() == before, f"{where}: the status became {self.s.status()!r}"
            self.settle(where)
        else:
            self._wait_status(status, where)
            self.wait_writes(mark, len(expected), where)
        got = self.writes(mark)
        assert got == expected, f"{where}: the camera got {got}, expected {expected}"
        if focus is not None:
            assert self.s.focus_text() == focus, f"{where}: the focus box shows {self.s.focus_text()!r}"
        for box, wanted in (("Autofocus", autofocus), ("Mirror", mirror)):
            if wanted is not None:
                assert self.s.checked(box) is wanted, f"{where}: {box} is {'un' if wanted else ''}ticked"
        if self.numlock is not None:
            assert self.s.numlock() is self.numlock, f"{where}: NumLock changed"

    def keys(self, table, send=None, **state):
        """Rows of (keys, status, writes[, extra checks]); send(*keys) types them, xdotool's
        key() by default."""
        send = send or self.s.key
        for keys, status, writes, *extra in table:
            checks = dict(state, **(extra[0] if extra else {}))
            self.row(" ".join(keys), lambda: send(*keys), status, writes, **checks)


def start(s):
    s.press("Start")
    s.wait_status("Camera 0 started", timeout=10)
    s.wait_preview()
    # A gesture is measured in the picture's own pixels: a drag begun while the window's fit
    # still moves the picture would measure that move as well.
    s.wait_picture_still()


def test_keypad_keys_with_numlock_on_and_off():
    with Session(CAMERA) as s:
        s.set_numlock(True)
        rows = Rows(s, "no camera", numlock=True)
        rows.keys([
            (["KP_Enter"], "Mirror: OFF", [], {"mirror": False}),
            (["Return"], "Mirror: ON", [], {"mirror": True}),
            (["KP_8"], NOTHING, []),
            (["KP_Add"], NOTHING, []),
            (["KP_5"], NOTHING, [], {"autofocus": True}),
            # A focus step without a camera only unticks Autofocus.
            (["KP_Decimal"], NOTHING, [], {"autofocus": False, "focus": "200"}),
        ], send=s.keypad)
        for key, title in (("m", "Camera"), ("r", "Record")):
            rows.row(key, lambda: s.key(key), NOTHING, [], dialog=(title, "Start camera first."))

        start(s)
        Rows(s, "NumLock on", numlock=True).keys([
            (["KP_8"], "Tilt 1.0", [(TILT, 3600)]),
            (["KP_2"], "Tilt 0.0", [(TILT, 0)]),
            (["KP_4"], "Pan -1.0", [(PAN, -3600)]),
            (["KP_6"], "Pan 0.0", [(PAN, 0)]),
            (["KP_0"], "Focus 195", focus_step(195), {"focus": "195", "autofocus": False}),
            (["KP_Decimal"], "Focus 200", focus_step(200), {"focus": "200"}),
            (["KP_Add"], "Zoom 113.0", [(ZOOM, 113)]),
            (["KP_Subtract"], "Zoom 100.0", [(ZOOM, 100)]),
            (["KP_Multiply"], "Exposure -4.0", exposure(625)),
            (["KP_Divide"], "Exposure -5.0", exposure(312)),
            (["KP_5"], AUTO, AUTO_WRITES, {"autofocus": True}),
            (["KP_Enter"], "Mirror: OFF", [], {"mirror": False}),
            (["KP_Enter"], "Mirror: ON", [], {"mirror": True}),
            (["KP_1"], NOTHING, []),
            (["KP_3"], NOTHING, []),
            (["KP_7"], NOTHING, []),
            (["KP_9"], NOTHING, []),
        ], send=s.keypad)

        s.set_numlock(False)
        Rows(s, "NumLock off", numlock=False).keys([
            (["KP_Up"], "Tilt 1.0", [(TILT, 3600)]),
            (["KP_Down"], "Tilt 0.0", [(TILT, 0)]),
            (["KP_Left"], "Pan -1.0", [(PAN, -3600)]),
            (["KP_Right"], "Pan 0.0", [(PAN, 0)]),
            (["KP_Add"], "Zoom 113.0", [(ZOOM, 113)]),
            (["KP_Subtract"], "Zoom 100.0", [(ZOOM, 100)]),
            (["KP_Multiply"], "Exposure -4.0", exposure(625)),
            (["KP_Divide"], "Exposure -5.0", exposure(312)),
            (["KP_Enter"], "Mirror: OFF", [], {"mirror": False}),
            (["KP_Enter"], "Mirror: ON", [], {"mirror": True}),
            # 0, ., 5 and the corner keys give no character with NumLock off: none of them is
            # the focus step or the automatic modes of their NumLock-on selves.
            (["KP_Insert"], NOTHING, [], {"focus": "200"}),
            (["KP_Delete"], NOTHING, [], {"focus": "200"}),
            (["KP_Begin"], NOTHING, [], {"autofocus": True}),
            (["KP_End"], NOTHING, []),
            (["KP_Next"], NOTHING, []),
            (["KP_Home"], NOTHING, []),
            (["KP_Prior"], NOTHING, []),
        ], send=s.keypad)
        assert s.close() == 0


def test_main_keyboard_letters_find_max_record_and_the_focus_box():
    with Session(CAMERA) as s:
        start(s)
        assert s.checked("Autofocus") is True
        rows = Rows(s, "main keyboard")
        rows.keys([
            (["8"], "Tilt 1.0", [(TILT, 3600)]),
            (["2"], "Tilt 0.0", [(TILT, 0)]),
            (["4"], "Pan -1.0", [(PAN, -3600)]),
            (["6"], "Pan 0.0", [(PAN, 0)]),
            (["0"], "Focus 195", focus_step(195), {"focus": "195", "autofocus": False}),
            (["period"], "Focus 200", focus_step(200), {"focus": "200"}),
            (["5"], AUTO, AUTO_WRITES, {"autofocus": True}),
            (["plus"], "Zoom 113.0", [(ZOOM, 113)]),
            (["minus"], "Zoom 100.0", [(ZOOM, 100)]),
            (["asterisk"], "Exposure -4.0", exposure(625)),
            (["slash"], "Exposure -5.0", exposure(312)),
            (["Left"], "Pan -1.0", [(PAN, -3600)]),
            (["Right"], "Pan 0.0", [(PAN, 0)]),
            (["Return"], "Mirror: OFF", [], {"mirror": False}),
            (["Return"], "Mirror: ON", [], {"mirror": True}),
            (["1"], NOTHING, []),
            (["3"], NOTHING, []),
            (["7"], NOTHING, []),
            (["9"], NOTHING, []),
            (["Up"], NOTHING, []),
            (["Down"], NOTHING, []),
            (["F1"], NOTHING, []),
            (["Shift_L"], NOTHING, []),
        ])
        Rows(s, "letters and modifiers").keys([
            (["d"], "Focus 205", focus_step(205), {"focus": "205", "autofocus": False}),
            (["D"], "Focus 210", focus_step(210), {"focus": "210"}),
            (["a"], "Focus 205", focus_step(205), {"focus": "205"}),
            (["A"], "Focus 200", focus_step(200), {"focus": "200"}),
            (["f"], AUTO, AUTO_WRITES, {"autofocus": True}),
            # Shift+8 types "*": the exposure step, not the tilt of 8.
            (["shift+8"], "Exposure -4.0", exposure(625)),
            (["F"], AUTO, AUTO_WRITES, {"autofocus": True}),
            (["ctrl+d"], "Focus 205", focus_step(205), {"focus": "205"}),
            (["Caps_Lock", "d", "Caps_Lock"], "Focus 210", focus_step(210), {"focus": "210"}),
            (["ctrl+a"], "Focus 205", focus_step(205), {"focus": "205"}),
        ])
        # Each automatic repeat of a held key runs its row again: A held steps the focus down
        # from 205 by 5 on every repeat.
        rows = Rows(s, "A held")
        mark = len(s.control_log())
        s.hold("a", 1.2)
        rows.settle("A held")
        got = rows.writes(mark)
        steps = len(got) // 4
        assert steps >= 2, f"A held: {steps} focus steps, the key did not repeat"
        assert got == [w for i in range(1, steps + 1) for w in focus_step(205 - 5 * i)], \
            f"A held: the camera got {got}"
        assert s.focus_text() == str(205 - 5 * steps)

        Rows(s, "find max").keys([
            (["f"], AUTO, AUTO_WRITES, {"autofocus": True}),
            # With autofocus on, the UVC driver refuses manual focus: the probe switches it off.
            (["m"], "Found max focus: 1023", ceiling_probe(1023), {"focus": "1023", "autofocus": False}),
            # The new ceiling bounds the steps.
            (["d"], "Focus 1023", focus_step(1023), {"focus": "1023"}),
            (["a"], "Focus 1018", focus_step(1018), {"focus": "1018"}),
            (["M"], "Found max focus: 1023", ceiling_probe(1023), {"focus": "1023"}),
        ])
        Rows(s, "record").keys([
            (["r"], recording_status, []),
            (["ctrl+r"], "Recording stopped", []),
            (["R"], recording_status, []),
            (["r"], "Recording stopped", []),
        ])
        recordings = sorted(n for n in os.listdir(s.cwd) if n.endswith(".mp4"))
        assert len(recordings) == 2, f"the two recordings are {recordings}"

        # Keys typed into the focus box edit it first, then run their row.
        s.click_control("focus")
        box = Rows(s, "focus box")
        box.keys([
            (["End", "BackSpace"], "Focus 102", [(AF, 0), (FOCUS, 102)], {"focus": "102"}),
            # "1020" is sent by the box, then the "0" row steps it down by 5.
            (["0"], "Focus 1015", [(AF, 0), (FOCUS, 1020)] + focus_step(1015), {"focus": "1015"}),
            # Up is no command: only the box's own step by 1 happens.
            (["Up"], "Focus 1016", [(AF, 0), (FOCUS, 1016)], {"focus": "1016"}),
        ])
        mark = len(s.control_log())
        s.key("Escape")
        s.wait_status("Camera stopped")
        ops = [e["op"] for e in s.control_log()[mark:]]
        assert "streamoff" in ops and ops[-1] == "close", f"Escape in the focus box: the camera saw {ops}"
        assert s.focus_text() == "1016"
        assert s.close() == 0


def drag(s, button, *moves, after_each=None):
    """Presses `button` at the preview's centre, then moves to each (dx, dy) from the centre in
    turn, one motion event each, and releases it. after_each(i) runs after the i-th move (from 1)."""
    x, y = s.preview_point()
    s.move_pointer(x, y)
    s.button_down(button)
    for i, (dx, dy) in enumerate(moves, 1):
        s.move_pointer(x + dx, y + dy)
        if after_each:
            after_each(i)
    s.button_up(button)


@pytest.mark.parametrize("aids", [False, True], ids=["plain", "with_magnifier_and_peaking"])
def test_mouse_gestures(aids):
    with Session(CAMERA) as s:
        start(s)
        if aids:
            # The magnifier follows the pointer over the picture; the gestures write as before.
            s.key("l")
            s.wait_status("Magnifier: ON")
            s.key("p")
            s.wait_status("Peaking: ON")
        rows = Rows(s, "mouse")

        def counted_drag(button, moves, writes_per_move):
            # X hands over motions that come faster than the program takes them as one; each
            # move waits for the writes of the one before.
            mark = len(s.control_log())
            drag(s, button, *moves,
                 after_each=lambda i: rows.wait_writes(mark, i * writes_per_move, f"mouse: move {i}"))

        def slow_drag():
            # 20 motions of 4 pixels: none is a focus step, however far the pointer goes.
            def paced(_):
                time.sleep(0.03)
                s.status()

            drag(s, 3, *[(4 * i, 0) for i in range(1, 21)], after_each=paced)

        def press_all(*buttons):
            for b in buttons:
                s.button_down(b)

        def release(*buttons):
            for b in buttons:
                s.button_up(b)

        rows.row("right drag +30 in one motion", lambda: drag(s, 3, (30, 0)), "Focus 205", focus_step(205),
                 focus="205", autofocus=False)
        rows.row("right drag -30 in one motion", lambda: drag(s, 3, (-30, 0)), "Focus 195", focus_step(195),
                 focus="195")
        rows.row("right drag +50 in one motion", lambda: drag(s, 3, (50, 0)), "Focus 205", focus_step(205))
        rows.row("right drag -4 in one motion", lambda: drag(s, 3, (-4, 0)), NOTHING, [], focus="205")
        rows.row("right drag of 10 motions of 6 pixels",
                 lambda: counted_drag(3, [(6 * i, 0) for i in range(1, 11)], 4), "Focus 255",
                 [w for t in (210, 215, 220, 225, 230, 235, 240, 245, 250, 255) for w in focus_step(t)],
                 focus="255")
        rows.row("slow right drag", slow_drag, NOTHING, [], focus="255")
        rows.row("right drag -10 vertical only", lambda: drag(s, 3, (0, -10)), NOTHING, [])
        # The left drag: 0.02 degrees per pixel, to the right raising pan while mirrored; the
        # camera counts arc-seconds.
        rows.row("left drag +50 right", lambda: drag(s, 1, (50, 0)), NOTHING, [(PAN, 3600), (TILT, 0)])
        rows.row("left drag +50 down", lambda: drag(s, 1, (0, 50)), NOTHING, [(PAN, 3600), (TILT, 3600)])
        rows.row("left drag of 2 motions, 100 up and 50 right",
                 lambda: counted_drag(1, [(0, -100), (50, -100)], 2), NOTHING,
                 [(PAN, 3600), (TILT, -3600), (PAN, 7200), (TILT, -3600)])
        rows.row("left click", lambda: (s.button_down(1), s.button_up(1)), NOTHING, [])
        rows.row("middle click", lambda: s.click(*s.preview_point(), button=2), "Mirror: OFF", [],
                 mirror=False)
        rows.row("left drag +50 right, not mirrored", lambda: drag(s, 1, (50, 0)), NOTHING,
                 [(PAN, 3600), (TILT, -3600)])
        rows.row("middle click again", lambda: s.click(*s.preview_point(), button=2), "Mirror: ON", [],
                 mirror=True)
        rows.row("left and right held, moved +30",
                 lambda: (s.move_pointer(*s.preview_point()), press_all(1, 3),
                          s.move_pointer(*s.preview_point(30, 10)), release(1, 3)),
                 "Focus 255", focus_step(255))
        # A notch is 1/32 of the zoom range 100 to 500, 13 of the camera's steps; the program keeps
        # to the range the camera reports, so the least zoom is written, not one below it.
        rows.row("wheel 3 notches toward the user", lambda: s.wheel(-3), "Zoom 139.0",
                 [(ZOOM, 113), (ZOOM, 126), (ZOOM, 139)])
        rows.row("wheel 1 notch away", lambda: s.wheel(1), "Zoom 126.0", [(ZOOM, 126)])
        rows.row("wheel 2 notches away", lambda: s.wheel(2), "Zoom 100.0", [(ZOOM, 113), (ZOOM, 100)])
        rows.row("wheel away at the camera's least zoom", lambda: s.wheel(1), "Zoom 100.0",
                 [(ZOOM, 100)])
        # The chord fires on the press that completes it; its middle press also toggles the mirror.
        rows.row("chord left, right, middle",
                 lambda: (s.move_pointer(*s.preview_point()), press_all(1, 3, 2)), CHORD, AUTO_WRITES,
                 autofocus=True, mirror=False)
        rows.row("right released and pressed again", lambda: (s.button_up(3), s.button_down(3)), CHORD,
                 AUTO_WRITES)
        rows.row("chord released", lambda: release(1, 2, 3), NOTHING, [], mirror=False)
        rows.row("d after the chord", lambda: s.key("d"), "Focus 255", focus_step(255), autofocus=False)
        rows.row("chord middle, left, right", lambda: press_all(2, 1, 3), CHORD, AUTO_WRITES,
                 autofocus=True, mirror=True)
        rows.row("chord released again", lambda: release(1, 2, 3), NOTHING, [])
        assert s.close() == 0
