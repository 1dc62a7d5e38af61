"""The window on the screens people have, under a real window manager with a panel (IceWM and its
task bar), so that the available area is smaller than the screen: the window's frame inside that
area with every control, the status line, the meter and the frame rate on screen, and the preview
showing the whole picture, scaled down where the frame is larger than its room. Actual size shows
the frame 1:1 in a scrollable area; a window resized by hand scales the preview with it.

The accessibility tree gives boxes in Qt's own (device independent) pixels; the X server gives
the frame and the available area in screen pixels. Their ratio is read, not assumed."""

import collections
import glob
import json
import os
import re
import subprocess
import time

import pytest

from varnolde_driver import Session, wait_until

LAPTOP = "1366x768x24"
FULL_HD = "1920x1080x24"
UHD = "3840x2160x24"  # with QT_SCALE_FACTOR=2, as on a high-density display


# The cameras of one machine, picked in turn in one program run: what Start opens on each, and its
# size. The 4K webcam opens at 1920x1080; it is then started again at 3840x2160.
DEVICES = [{"index": 0, "profile": "laptop-camera"},
           {"index": 1, "profile": "webcam-1080p"},
           {"index": 2, "profile": "webcam-4k"}]
FRAMES = {"laptop-camera": (1280, 720), "webcam-1080p": (1920, 1080), "webcam-4k": (1920, 1080),
          "webcam-4k at 3840x2160": (3840, 2160)}


def inside(inner, outer, slack=0):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return (x >= ox - slack and y >= oy - slack and x + w <= ox + ow + slack
            and y + h <= oy + oh + slack)


def started(s, frame, status="Camera 0 started"):
    """Start pressed through the accessibility tree; returns the frame-rate text once it names
    the frame's size and a rate."""
    s.press("Start")
    return showing(s, frame, status)


def showing(s, frame, status):
    """Waits for the status line to read `status` and the frame-rate text to name the frame's size
    and a rate; returns that text."""
    s.wait_status(status, timeout=15)
    pattern = re.compile(rf"^{frame[0]}x{frame[1]}, \d+\.\d fps$")
    return wait_until(lambda: pattern.match(s.frame_rate()) and s.frame_rate(), 15,
                      f"the frame rate of {frame[0]}x{frame[1]} frames")


def units_per_pixel(s):
    """Accessibility units per screen pixel: 1, or 0.5 on a screen Qt scales by 2."""
    contents = s.window_contents()
    return s.window_box()[2] / contents[2] if contents[2] else 1.0


def check_fitted(s, frame, what, status="Camera 0 started"):
    """The window's frame in the available area, the status line, the meter and the frame rate
    inside the window, and the picture whole in its room: at the frame's size when that fits,
    else scaled down with its aspect kept, never up."""
    time.sleep(0.3)  # the fit after the first frame, and the window manager's answer to it
    work = s.work_area()
    frame_box = wait_until(lambda: inside(s.window_frame(), work) and s.window_frame(), 5,
                           f"{what}: the window's frame inside the available area {work}")
    assert (frame_box[2], frame_box[3]) != (0, 0)
    window = s.window_box()
    for description in ("status", "frame rate", "sharpness"):
        box = s.box_of(description)
        assert box[2] > 0 and box[3] > 0, f"{what}: the {description} has no room"
        assert inside(box, window), f"{what}: the {description} {box} is outside the window {window}"
    assert s.status() == status, f"{what}: the status line reads {s.status()!r}"
    assert s.meter()[0].startswith("Sharpness"), f"{what}: the meter reads {s.meter()!r}"

    ratio = units_per_pixel(s)

    def settled():
        # A frame painted since the room last changed: the picture whole in its room, and either
        # at the frame's size or meeting two of the room's sides. A slow frame (4K under a
        # sanitizer) may still show the size of the room before the window's fit for a while.
        picture, room = s.preview_box(), s.preview_area_box()
        return inside(picture, room, slack=1) and (
            abs(round(picture[2] / ratio) - frame[0]) <= 1
            or picture[2] >= room[2] - 2 * ratio - 1 or picture[3] >= room[3] - 2 * ratio - 1)

    try:
        wait_until(settled, 10, f"{what}: the picture fitted to its room")
    except TimeoutError:
        pass  # the checks below say what is wrong
    picture, room = s.preview_box(), s.preview_area_box()
    assert inside(picture, room, slack=1), f"{what}: the picture {picture} is cut by its room {room}"
    shown = (round(picture[2] / ratio), round(picture[3] / ratio))  # in screen pixels
    scale = s.scale()
    if shown[0] >= frame[0] - 1:
        assert abs(shown[0] - frame[0]) <= 1 and abs(shown[1] - frame[1]) <= 1, \
            f"{what}: a frame that fits is shown at {shown}"
        assert scale == "", f"{what}: unscaled, yet the scale reads {scale!r}"
    else:
        percent = 100 * shown[0] / frame[0]
        assert scale.endswith("%") and abs(int(scale[:-1]) - percent) <= 1.5, \
            f"{what}: shown at {shown} of {frame}, the scale reads {scale!r}"
        assert abs(shown[0] / shown[1] - frame[0] / frame[1]) < 0.02, f"{what}: the aspect changed"
        # The scale beside the frame rate, on its line.
        (sx, sy, sw, sh), (rx, ry, rw, rh) = s.box_of("scale"), s.box_of("frame rate")
        assert abs((sy + sh / 2) - (ry + rh / 2)) <= 2 \
            and min(abs(sx + sw - rx), abs(rx + rw - sx)) <= 24, \
            f"{what}: the scale {(sx, sy, sw, sh)} is not beside the frame rate {(rx, ry, rw, rh)}"
        # Scaled only as far as the room asks: the picture meets two of its room's sides.
        assert picture[2] >= room[2] - 2 * ratio - 1 or picture[3] >= room[3] - 2 * ratio - 1, \
            f"{what}: the picture {picture} is smaller than its room {room} needs"
    return shown


def screen_box(s, box):
    """A box the accessibility tree gave, in screen pixels, from the window's own place: on a
    scaled screen a window at an odd pixel has its place in Qt's units rounded."""
    ratio = units_per_pixel(s)
    wx, wy, _, _ = s.window_box()
    cx, cy, _, _ = s.window_contents()
    x, y, w, h = box
    return cx + round((x - wx) / ratio), cy + round((y - wy) / ratio), round(w / ratio), round(h / ratio)


def edges_show_the_picture(s, what):
    """The picture reaches every edge of its box on screen: each of its outermost rows and columns
    shows the scene in several colours, none on most of it, not the window's background nor a strip
    the picture left."""
    ratio = units_per_pixel(s)
    x, y, w, h = screen_box(s, s.preview_box())
    data, _, _ = s.grab(x, y, w, h)
    # The box is the picture's size in Qt's units rounded up: on a scaled screen a picture of an
    # odd number of pixels leaves the box's last pixel to the background.
    last_x, last_y = w - round(1 / ratio), h - round(1 / ratio)
    columns, rows = range(last_x + 1), range(last_y + 1)
    edges = {"top": [(i, 0) for i in columns], "bottom": [(i, last_y) for i in columns],
             "left": [(0, j) for j in rows], "right": [(last_x, j) for j in rows]}
    for side, points in edges.items():
        colours = collections.Counter(data[(j * w + i) * 3:(j * w + i) * 3 + 3] for i, j in points)
        most = colours.most_common(1)[0][1] / len(points)
        assert len(colours) >= 3 and most < 0.6, \
            f"{what}: the picture's {side} edge shows {len(colours)} colours, one of them on {most:.0%}"


def pixel_for_pixel(s, what):
    """The picture in the preview's room shows one frame pixel on one screen pixel, not a frame
    pixel doubled, blurred or not. Along a row of a doubled picture, every other step between
    neighbours is nothing (each pixel twice) or every other second difference is (each pixel
    between two the mean of them). Shown pixel for pixel, the second differences are at even places
    as at odd ones, and the steps at least a quarter so: the scene's own two-pixel patterns leave
    half as much at one of them."""
    x, y, w, h = screen_box(s, s.preview_area_box())
    w, h = w - 20, h - 20  # clear of the scroll bars
    data, _, _ = s.grab(x, y, w, h)
    grey = [sum(data[i:i + 3]) for i in range(0, len(data), 3)]
    sums = {"step": [0, 0], "second difference": [0, 0]}
    least = {"step": 0.25, "second difference": 0.7}  # of the other places' share
    for j in range(0, h, 5):
        row = grey[j * w:(j + 1) * w]
        for i in range(1, w - 1):
            sums["step"][i % 2] += abs(row[i + 1] - row[i])
            sums["second difference"][i % 2] += abs(row[i - 1] - 2 * row[i] + row[i + 1])
    for name, (even, odd) in sums.items():
        assert min(even, odd) > least[name] * max(even, odd), \
            f"{what}: the {name}s between screen pixels at even and odd places: {even}, {odd}"


@pytest.mark.parametrize("screen, env", [
    (LAPTOP, {}),
    (FULL_HD, {}),
    (UHD, {"QT_SCALE_FACTOR": "2"}),
], ids=["1366x768", "1920x1080", "3840x2160 at 2"])
def test_the_window_fits_the_screen_with_each_camera(screen, env):
    # One program for each screen, its cameras picked in turn: each start and each new frame size
    # fits the window again.
    with Session({"devices": DEVICES}, screen=screen, window_manager=True, env=env) as s:
        work = s.work_area()
        assert inside(s.window_frame(), work), f"{screen}: the window opens outside {work}"
        cameras = s.combo_items("camera")
        for index, device in enumerate(DEVICES):
            name, frame, status = device["profile"], FRAMES[device["profile"]], f"Camera {index} started"
            if index == 0:
                started(s, frame)
            else:
                s.pick("camera", cameras[index])
                showing(s, frame, status)
            check_fitted(s, frame, f"{screen} {name}", status)
            edges_show_the_picture(s, f"{screen} {name}")
        s.press("Stop")
        s.wait_status("Camera stopped")
        s.pick("resolution", "3840x2160")
        name = "webcam-4k at 3840x2160"
        started(s, FRAMES[name], "Camera 2 started")
        check_fitted(s, FRAMES[name], f"{screen} {name}", "Camera 2 started")
        edges_show_the_picture(s, f"{screen} {name}")

        # Actual size: one frame pixel on one device pixel (half a unit of Qt's on a screen it
        # scales by 2), scrolled in a window that still fits.
        s.key("s")
        s.wait_status("Actual size: ON")
        ratio = units_per_pixel(s)
        want = (round(FRAMES[name][0] * ratio), round(FRAMES[name][1] * ratio))
        wait_until(lambda: s.preview_box()[2:] == want, 5, f"{screen}: the picture at {want}")
        wait_until(lambda: s.scale() == "", 5, f"{screen}: the scale to go")
        assert inside(s.window_frame(), s.work_area()), f"{screen}: actual size outgrew the area"
        pixel_for_pixel(s, f"{screen} actual size")
        assert s.close() == 0


def test_actual_size_scrolls_and_fit_returns_and_follows_the_window():
    frame = FRAMES["webcam-1080p"]
    with Session({"devices": [DEVICES[1] | {"index": 0}]}, window_manager=True) as s:
        started(s, frame)
        fitted = check_fitted(s, frame, "fitted")
        assert fitted[0] < frame[0], "a 1080p frame fits a 1080p screen's window unscaled"

        s.key("s")
        s.wait_status("Actual size: ON")
        assert s.checked("Actual size")
        wait_until(lambda: s.preview_box()[2:] == frame, 5, "the picture at the frame's size")
        wait_until(lambda: s.scale() == "", 5, "the scale to go")
        room = s.preview_area_box()
        assert room[2] < frame[0] or room[3] < frame[1]
        # The picture is larger than its room, which scrolls over it: the window still fits.
        assert inside(s.window_frame(), s.work_area())
        data, w, h = s.grab_area()
        assert len(set(data[i:i + 3] for i in range(0, len(data), 3 * 97))) > 50, \
            "the area shows no picture"

        s.click_check_box("Actual size")
        wait_until(lambda: not s.checked("Actual size"), 5, "the check box to clear")
        wait_until(lambda: s.scale() != "", 5, "the scale to show again")
        assert check_fitted(s, frame, "fitted again", "Actual size: ON") == fitted
        edges_show_the_picture(s, "fitted again")

        x, y, width, height = s.window_frame()
        s.resize_window(width * 2 // 3, height * 2 // 3)
        wait_until(lambda: s.preview_box()[2] < fitted[0] * 0.8, 5,
                   "the picture to shrink with the window")
        smaller = check_fitted(s, frame, "resized by hand", "Actual size: ON")
        assert smaller[0] < fitted[0]
        edges_show_the_picture(s, "resized by hand")
        assert s.close() == 0


def test_actual_size_on_before_start_shows_the_picture_in_its_box():
    # The window grows to the started preview after the first frames: the scroll bar that the
    # picture first needed goes, and the area centres the picture anew. The 1080p webcam offering
    # only its 640x480, a picture as tall as the room the keypad picture leaves it.
    frame = (640, 480)
    only = {"fourcc": "YUYV", "frames": [{"sizes": [list(frame)], "fps": [30]}]}
    with Session({"devices": [DEVICES[1] | {"index": 0, "formats": [only]}]}) as s:
        s.key("s")
        s.wait_status("Actual size: ON")
        started(s, frame, "Camera 0 started")
        wait_until(lambda: s.preview_box()[2:] == frame, 5, "the picture at the frame's size")
        time.sleep(0.5)  # the window manager's answer to the window's growth
        edges_show_the_picture(s, "actual size from the start")
        assert s.close() == 0


def test_on_wayland_the_window_opens_shows_frames_at_the_cameras_rate_and_fits_the_output():
    """Headless Weston with its desktop shell, Qt on its wayland platform: no X11 presenter, so
    Qt paints the scaled picture."""
    frame = FRAMES["laptop-camera"]
    with Session({"devices": [DEVICES[0]]}, screen="1366x768", wayland=True) as s:
        assert s.title() == "Varnolde"
        assert s.status() == "Ready"
        started(s, frame)

        def rate():
            return float(re.search(r", (\d+\.\d) fps", s.frame_rate()).group(1))
        try:
            wait_until(lambda: rate() >= 27, 10, "30 frames a second")
        except TimeoutError:
            raise AssertionError(f"the frame rate reads {s.frame_rate()!r}") from None
        window = s.window_box()
        assert window[2] <= 1366 and window[3] <= 768, f"the window {window} is larger than the output"
        picture, room = s.preview_box(), s.preview_area_box()
        assert (picture[2], picture[3]) != (0, 0)
        assert picture[2] <= room[2] and picture[3] <= room[3], "the picture is cut by its room"
        assert picture[2] < frame[0] and s.scale().endswith("%")
        assert s.close() == 0


def recorded(s):
    """Records for two seconds (key R); the new file's path."""
    before = set(glob.glob(os.path.join(s.cwd, "recording_*.mp4")))
    s.key("r")
    wait_until(lambda: s.status().startswith("Recording recording_"), 10, "the recording to start")
    time.sleep(2)
    s.key("r")
    s.wait_status("Recording stopped", timeout=15)
    (path,) = set(glob.glob(os.path.join(s.cwd, "recording_*.mp4"))) - before
    return path


def stream_of(path):
    """The recording's video stream as ffprobe reads it, its frames counted, and its duration."""
    probed = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,r_frame_rate,nb_read_frames:format=duration", "-of", "json",
         path], capture_output=True, text=True, check=True, timeout=60).stdout)
    return probed["streams"][0], float(probed["format"]["duration"])


def grey_frame(path, number, shown=None):
    """Frame `number` of a 1920x1080 recording, grey, as bytes; with `shown` (width, height), as the
    preview shows it scaled down, brought back to the frame's size."""
    scaled = f"scale={shown[0]}:{shown[1]}:flags=area,scale=1920:1080:flags=bicubic," if shown else ""
    return subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-i", path, "-vf", f"select=eq(n\\,{number}),{scaled}format=gray",
         "-frames:v", "1", "-f", "rawvideo", "-"],
        capture_output=True, check=True, timeout=60, stdin=subprocess.DEVNULL).stdout


def row_profile(frame, width=1920, height=1080):
    """What a frame of the drifting scene shows whatever the drift: each row's mean and its detail
    (the mean step between neighbouring pixels), below the focus text. The scene moves one pixel
    to the left each frame and the frame holds whole periods of it, so a row keeps both."""
    means, detail = [], []
    for y in range(80, height, 2):
        row = frame[y * width:(y + 1) * width]
        means.append(sum(row) / width)
        detail.append(sum(abs(a - b) for a, b in zip(row, row[1:])) / width)
    return means, detail


def profile_difference(one, other):
    """(how far the rows' means differ on average, the share of the rows' detail that differs)."""
    (means, detail), (other_means, other_detail) = one, other
    return (sum(abs(a - b) for a, b in zip(means, other_means)) / len(means),
            sum(abs(a - b) for a, b in zip(detail, other_detail)) / sum(detail))


def focus_text_box(path, first, last):
    """Where the focus text's green lies in the top left corner of a recording's frames `first` to
    `last`: (left, top, right, bottom) of them all, or None. The codec blurs the text's thin
    strokes over the moving scene differently from frame to frame, so that a frame may lose the
    edge of a letter; another keeps it."""
    rgb = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-i", path, "-vf",
         f"select=between(n\\,{first}\\,{last}),crop=600:80:0:0", "-vsync", "passthrough",
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, check=True, timeout=60, stdin=subprocess.DEVNULL).stdout
    # Its pure green, which none of the scene's greens comes near.
    green = [(i // 3 % 600, i // 3 // 600 % 80) for i in range(0, len(rgb), 3)
             if rgb[i + 1] > 200 and rgb[i] < 80 and rgb[i + 2] < 80]
    if not green:
        return None
    return (min(x for x, _ in green), min(y for _, y in green), max(x for x, _ in green),
            max(y for _, y in green))


def test_a_recording_made_while_the_preview_is_scaled_is_the_one_made_at_actual_size(tmp_path):
    # The 1080p webcam, its lens held still (autofocus off): two seconds recorded while the
    # preview shows the frames scaled down, two more at actual size.
    frame = FRAMES["webcam-1080p"]
    with Session({"devices": [DEVICES[1] | {"index": 0}]}, cwd=str(tmp_path)) as s:
        started(s, frame)
        s.click_check_box("Autofocus")
        s.wait_status("Autofocus disabled (ok=True)")
        wait_until(lambda: s.scale() != "", 5, "the preview scaled")
        shown = s.preview_box()[2:]
        time.sleep(0.5)  # frames of the lens in manual focus
        scaled_path = recorded(s)
        s.key("s")
        s.wait_status("Actual size: ON")
        wait_until(lambda: s.preview_box()[2:] == frame and s.scale() == "", 5, "the preview at 1:1")
        actual_path = recorded(s)
        assert s.close() == 0

    (scaled, scaled_seconds), (actual, actual_seconds) = stream_of(scaled_path), stream_of(actual_path)
    for stream in (scaled, actual):
        assert (stream["codec_name"], stream["width"], stream["height"], stream["r_frame_rate"]) == \
            ("mpeg4", 1920, 1080, "30/1"), stream
    # How many frames a loaded machine keeps in two seconds varies from one second to the next,
    # whatever the preview (the full rate is held in test_frame_rates): each recording plays for
    # its two seconds.
    for stream, seconds in ((scaled, scaled_seconds), (actual, actual_seconds)):
        assert 1.5 <= seconds <= 3.5 and int(stream["nb_read_frames"]) >= 15, (stream, seconds)

    # A frame from the middle of each.
    middle = (int(scaled["nb_read_frames"]) // 2, int(actual["nb_read_frames"]) // 2)
    scaled_frame, actual_frame = grey_frame(scaled_path, middle[0]), grey_frame(actual_path, middle[1])
    same = profile_difference(row_profile(scaled_frame), row_profile(actual_frame))
    assert same[0] < 4 and same[1] < 0.15, f"the recordings differ: {same}"
    # The comparison tells a frame from the preview's scaled picture of it.
    as_shown = profile_difference(row_profile(grey_frame(scaled_path, middle[0], shown)),
                                  row_profile(actual_frame))
    assert as_shown[1] > 4 * same[1] and as_shown[1] > 0.5, f"scaled {as_shown}, recorded {same}"
    # The focus text at the frame's own size in both (shown scaled, it would be smaller).
    text = tuple(focus_text_box(path, m - 4, m + 4) for path, m in ((scaled_path, middle[0]),
                                                                    (actual_path, middle[1])))
    assert text[0] and text[1] and text[0][2] - text[0][0] > 150, f"the focus text: {text}"
    assert all(abs(a - b) <= 6 for a, b in zip(*text)), f"the focus text's boxes: {text}"
