"""Focus peaking and the magnifier on the emulated camera, read from the screen as a user sees
them, and a recording made with both on, decoded frame by frame.

The scenes: sharp all over, half blurred (the right half of the scene is sharp at another focus,
an object nearer than the rest) and a dim room. The preview is mirrored, as by default, so the
scene's right half shows on the left."""

import glob
import json
import os
import subprocess
import time

import pytest

import varnolde_driver
from varnolde_driver import Session, wait_until

WIDTH, HEIGHT = 640, 480
MAGENTA = (255, 0, 255)  # peaking's colour, as R, G, B


def camera(**scene):
    """The common 1080p webcam, offering only its 640x480 (YUYV at 30 frames per second) so that
    the picture fits the screen with room for the pointer around it; `scene` adds the emulator's
    scene keys (a half-blurred scene, a dim room)."""
    device = {
        "index": 0, "profile": "webcam-1080p",
        "formats": [{"fourcc": "YUYV", "frames": [{"sizes": [[WIDTH, HEIGHT]], "fps": [30]}]}],
    }
    device.update(scene)
    return {"devices": [device]}


def start_manual(s):
    """Actual size on (the picture is read at the frame's own pixels), Start, then autofocus off by
    its check box: the lens stays where autofocus left it, at the sharp point of the scene's left
    half."""
    s.key("s")
    s.wait_status("Actual size: ON")
    s.press("Start")
    s.wait_status("Camera 0 started", timeout=10)
    s.wait_preview()
    s.click_check_box("Autofocus")
    s.wait_status("Autofocus disabled (ok=True)")
    time.sleep(0.5)  # frames of the lens in manual focus


def picture(s):
    """The picture as the screen shows it: a function (x, y) -> (r, g, b) in picture pixels."""
    data, w, h = s.grab_preview()
    left, top = (w - WIDTH) // 2, (h - HEIGHT) // 2

    def at(x, y):
        i = ((top + y) * w + left + x) * 3
        b, g, r = data[i], data[i + 1], data[i + 2]
        return r, g, b
    return at


def painted_share(at, x0, x1, y0=60, y1=HEIGHT):
    """The share of the pixels in columns x0..x1 and rows y0..y1 (below the focus text) in the
    peaking colour."""
    total = painted = 0
    for y in range(y0, y1, 2):
        for x in range(x0, x1, 2):
            total += 1
            painted += at(x, y) == MAGENTA
    return painted / total


SCENES = {
    "sharp": ({}, True, True),
    # On screen, mirrored: the scene's right half (sharp at focus 200, the lens at 40) shows on
    # the left.
    "half_blurred": ({"focus_peak_right": 200}, False, True),
    "dim": ({"light": 0.2}, True, True),
}


@pytest.mark.parametrize("name", SCENES)
def test_peaking_paints_the_sharp_parts_of_a_scene(name, tmp_path):
    scene, left_sharp, right_sharp = SCENES[name]
    with Session(camera(**scene)) as s:
        start_manual(s)
        off = picture(s)
        assert painted_share(off, 0, WIDTH) == 0.0, "peaking colour before peaking is on"

        s.key("p")
        s.wait_status("Peaking: ON")
        assert s.checked("Peaking") is True
        time.sleep(0.3)
        shown = picture(s)
        s.screenshot(str(tmp_path / f"peaking-{name}.png"))
        for x0, x1, sharp, side in ((0, WIDTH // 2 - 20, left_sharp, "left"),
                                    (WIDTH // 2 + 20, WIDTH, right_sharp, "right")):
            share = painted_share(shown, x0, x1)
            if sharp:
                assert share > 0.1, f"{name}: the sharp {side} half has {share:.3f} painted"
            else:
                assert share < 0.002, f"{name}: the blurred {side} half has {share:.3f} painted"

        # The check box turns it off again, as P does.
        s.click_check_box("Peaking")
        wait_until(lambda: s.checked("Peaking") is False, 5, "Peaking unticked")
        time.sleep(0.3)
        assert painted_share(picture(s), 0, WIDTH) == 0.0, "peaking colour after peaking is off"
        assert s.close() == 0


def test_peaking_marks_the_strongest_edges_of_a_dense_pattern(monkeypatch):
    """The demo's camera: the common 1080p webcam in MJPEG, its pattern sharp all over at focus
    150, where most pixels lie on strong edges. Peaking marks a few of them and leaves the picture
    to be seen. The share is read from the frame's own pixels: actual size on, and a screen with
    room for the 1080p picture beside the controls."""
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "tools", "camera-emulator",
                           "demo.json")) as f:
        demo = json.load(f)
    monkeypatch.setattr(varnolde_driver, "SCREEN", "2400x1600x24")
    with Session(demo) as s:
        s.key("s")
        s.wait_status("Actual size: ON")
        s.press("Start")
        s.wait_status("Camera 0 started", timeout=10)
        s.wait_preview()
        s.key(*["KP_0"] * 10)  # focus by hand, ten steps down to where the pattern is sharp
        wait_until(lambda: s.status() == "Focus 150", 10, "the manual focus 150")
        s.key("p")
        s.wait_status("Peaking: ON")
        time.sleep(0.5)

        def shown_share():
            """The share of the preview's pixels (every fifth) in the peaking colour."""
            data, _, _ = s.grab_preview()
            pixels = [(data[i + 2], data[i + 1], data[i]) for i in range(0, len(data) - 2, 3 * 5)]
            return sum(p == MAGENTA for p in pixels) / len(pixels)
        sharp = shown_share()
        assert 0.005 < sharp < 0.12, f"{sharp:.3f} of the sharp dense pattern painted"
        assert s.close() == 0


def decoded_frames(path):
    """The recording's frames as raw RGB pictures, decoded by ffmpeg."""
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-vsync", "passthrough",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True, timeout=60, stdin=subprocess.DEVNULL).stdout
    size = WIDTH * HEIGHT * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def near_magenta(frame):
    """Pixels of a decoded frame close to the peaking colour (the codec moves colours a little)."""
    count = 0
    for i in range(0, len(frame), 3 * 7):  # every seventh pixel
        r, g, b = frame[i], frame[i + 1], frame[i + 2]
        count += r > 200 and b > 200 and g < 90
    return count


def test_a_recording_made_with_the_aids_on_carries_neither(tmp_path):
    with Session(camera(), cwd=str(tmp_path)) as s:
        start_manual(s)
        s.key("p", "l")
        s.wait_status("Magnifier: ON")
        time.sleep(0.3)
        shown = picture(s)
        assert painted_share(shown, 0, WIDTH) > 0.1, "the preview shows the peaking"
        s.key("r")
        wait_until(lambda: s.status().startswith("Recording recording_"), 10, "the recording")
        time.sleep(1.5)
        s.key("r")
        s.wait_status("Recording stopped")
        assert s.close() == 0

    recordings = glob.glob(os.path.join(str(tmp_path), "recording_*.mp4"))
    assert len(recordings) == 1, recordings
    frames = decoded_frames(recordings[0])
    assert len(frames) >= 20, f"{len(frames)} frames recorded"
    for number, frame in enumerate(frames):
        assert near_magenta(frame) == 0, f"frame {number} holds the peaking colour"
        # Nor the magnifier: its frame's white line in the bottom right corner.
        y, x0 = HEIGHT - 8 - 2, WIDTH - 8 - 146
        row = frame[(y * WIDTH + x0) * 3:(y * WIDTH + x0 + 140) * 3]
        assert sum(v > 240 for v in row) < 140 * 3 // 2, f"frame {number} holds the magnifier's frame"


def magnifier_place(pointer):
    """Where the magnifier reads and draws on a 640x480 picture: (source x, y, inset x, y); the
    area is 48x36 pixels, the inset 3 times that with 2 lines of frame, 8 pixels from the edges."""
    sw, sh = 48, 36
    px, py = pointer if pointer else (WIDTH // 2, HEIGHT // 2)
    sx = min(max(px - sw // 2, 0), WIDTH - sw)
    sy = min(max(py - sh // 2, 0), HEIGHT - sh)
    iw, ih = 3 * sw + 4, 3 * sh + 4
    ix, iy = WIDTH - 8 - iw, HEIGHT - 8 - ih
    if sx < ix + iw and ix < sx + sw and sy < iy + ih and iy < sy + sh:
        ix = 8
    return sx, sy, ix, iy


def check_inset(at, pointer, where):
    sx, sy, ix, iy = magnifier_place(pointer)
    for i in range(3 * 48 + 4):
        assert at(ix + i, iy) == (0, 0, 0), f"{where}: the inset's outer frame line at {i}"
        assert at(ix + i, iy + 1) in ((255, 255, 255), (0, 0, 0)), f"{where}: the inner line"
    assert at(ix + 1, iy + 1) == (255, 255, 255), f"{where}: the inset's inner frame line"
    for j in range(36):
        for i in range(48):
            want = at(sx + i, sy + j)
            for dy in range(3):
                for dx in range(3):
                    got = at(ix + 2 + 3 * i + dx, iy + 2 + 3 * j + dy)
                    assert got == want, (f"{where}: the inset's pixel ({3 * i + dx}, {3 * j + dy}) is "
                                         f"{got}, the picture's ({sx + i}, {sy + j}) is {want}")


def test_the_magnifier_shows_the_area_under_the_pointer(tmp_path):
    with Session(camera()) as s:
        start_manual(s)
        x, y, w, h = s.preview_box()
        left, top = x + (w - WIDTH) // 2, y + (h - HEIGHT) // 2
        s.move_pointer(left + 100, top + 100)
        s.key("l")
        s.wait_status("Magnifier: ON")
        assert s.checked("Magnifier") is True
        for pointer in ((100, 100), (400, 250), (620, 470), None):
            if pointer:
                s.move_pointer(left + pointer[0], top + pointer[1])
            else:
                s.move_pointer(x + w + 200, y + h // 2)  # off the preview: the centre
            time.sleep(0.3)
            check_inset(picture(s), pointer, f"pointer at {pointer}")
        s.move_pointer(left + 400, top + 250)
        time.sleep(0.3)
        s.screenshot(str(tmp_path / "magnifier.png"))

        s.key("L")
        s.wait_status("Magnifier: OFF")
        assert s.checked("Magnifier") is False
        time.sleep(0.3)
        at = picture(s)
        _, _, ix, iy = magnifier_place((400, 250))
        frame_line = [at(ix + i, iy) == (0, 0, 0) and at(ix + i, iy + 1) == (255, 255, 255)
                      for i in range(1, 3 * 48 + 3)]
        assert sum(frame_line) < len(frame_line) // 2, "the inset stayed"
        assert s.close() == 0
