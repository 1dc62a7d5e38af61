"""Recordings made by the real program from the emulated camera, read back with ffprobe and
ffmpeg, and the camera switch with its resolution probe against emulated cameras."""

import contextlib
import json
import math
import os
import resource
import signal
import subprocess
import tempfile
import time

import pytest

import varnolde_driver
from varnolde_driver import Session, wait_until

RECORD = "Record (R)"


def camera(index=0, name="Desk Cam", **options):
    """The common 1080p webcam (tools/camera-emulator/profiles/), named for the test and offering
    only its 640x480 (YUYV at 30 frames per second), which Start then takes: small frames keep the
    files quick to read back."""
    device = {"index": index, "profile": "webcam-1080p", "name": name,
              "formats": [{"fourcc": "YUYV", "frames": [{"sizes": [[640, 480]], "fps": [30]}]}]}
    device.update(options)
    return device


# The emulated camera's frame counters, every 50 ms.
COUNTED = 0.05


def probe(path):
    """What ffprobe reads of the file's video stream, frames counted by decoding them all."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,codec_tag_string,r_frame_rate,width,height,nb_read_frames",
         "-of", "json", path], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, f"ffprobe cannot read {path}: {result.stderr}"
    streams = json.loads(result.stdout).get("streams", [])
    assert len(streams) == 1, f"{path} has no video stream"
    return streams[0]


def first_frame(path, width, height):
    """The first decoded frame as BGR bytes."""
    data = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "bgr24", "-"], capture_output=True, timeout=60).stdout
    assert len(data) == width * height * 3
    return data


def green_text_pixels(frame, width):
    """Green pixels where the focus text is drawn, top left."""
    count = 0
    for y in range(8, 36):
        for x in range(10, 150):
            b, g, r = frame[(y * width + x) * 3:(y * width + x) * 3 + 3]
            count += g > 180 and r < 110 and b < 110
    return count


def scene_tile(period=160):
    """The luma of one tile of the emulator's scene, unblurred, at zoom 1."""
    half, c = period // 2, period / 4

    def pattern(x, y):
        u, v = x % half, y % half
        right, bottom = x >= half, y >= half
        if not right and not bottom:
            angle = math.atan2(v - c, u - c)
            white = math.fmod(angle + math.pi, math.pi / 18) < math.pi / 36 or math.hypot(u - c, v - c) < 3
        elif right and not bottom:
            band = min(3, int(v / (c / 2)))
            white = (u // (band + 1)) % 2 == 0
        elif not right and bottom:
            white = ((u // 2) + (v // 2)) % 2 == 0
        else:
            white = math.fmod(math.hypot(u - c, v - c) ** 2 / 40, 2) < 1
        return 225 if white else 30

    return [[pattern(x, y) for x in range(period)] for y in range(period)]


def correlation(a, b):
    n = len(a)
    ma, mb = sum(a) / n, sum(b) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    va = sum((x - ma) ** 2 for x in a)
    vb = sum((y - mb) ** 2 for y in b)
    return cov / math.sqrt(va * vb) if va and vb else 0.0


def mirror_fit(frame, width, rows=(120, 200, 300, 420)):
    """How well the frame's luma matches the scene (best correlation over the drift), read as it
    is and mirrored: (as is, mirrored)."""
    tile = scene_tile()
    period = len(tile)
    luma = []
    for y in rows:
        for x in range(width):
            b, g, r = frame[(y * width + x) * 3:(y * width + x) * 3 + 3]
            luma.append(0.114 * b + 0.587 * g + 0.299 * r)
    best = {False: -1.0, True: -1.0}
    for mirrored in (False, True):
        for origin in range(period):
            expected = [tile[y % period][(origin + (width - 1 - x if mirrored else x)) % period]
                        for y in rows for x in range(width)]
            best[mirrored] = max(best[mirrored], correlation(luma, expected))
    return best[False], best[True]


def _answering(read):
    """`read()`, or None while the frozen window's accessibility tree does not answer."""
    try:
        return read()
    except (ValueError, RuntimeError):
        return None


def recordings(session):
    return sorted(f for f in os.listdir(session.cwd) if f.startswith("recording_"))


def start_recording(s, before_record=None):
    s.press("Start")
    s.wait_status("Camera 0 started", timeout=15)
    s.wait_preview()
    if before_record:
        before_record()
    s.press(RECORD)
    wait_until(lambda: s.status().startswith("Recording recording_"), 5, "the recording to start")
    name = s.status()[len("Recording "):]
    assert recordings(s) == [name]
    return name


def assert_complete(path, size=(640, 480), rate="30/1"):
    stream = probe(path)
    assert stream["codec_name"] == "mpeg4"
    assert stream["codec_tag_string"] == "mp4v"
    assert stream["r_frame_rate"] == rate
    assert (stream["width"], stream["height"]) == size
    frames = int(stream["nb_read_frames"])
    assert frames >= 1
    return frames


def test_a_recording_holds_the_paced_mirrored_annotated_preview():
    with Session({"devices": [camera()]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.wait_preview()
        before_press = time.monotonic()
        s.press(RECORD)
        wait_until(lambda: s.status().startswith("Recording recording_"), 5, "the recording to start")
        after_start = time.monotonic()
        name = s.status()[len("Recording "):]
        time.sleep(3.0)
        before_end = time.monotonic()
        s.press(RECORD)
        s.wait_status("Recording stopped")
        after_end = time.monotonic()

        path = os.path.join(s.cwd, name)
        frames = assert_complete(path)
        # The pacing writes 30 frames a second of real time and never more; the recorded time lies
        # between the inner and the outer times measured here. On a busy machine the loop falls
        # behind the camera (every pass then writes, fewer than 30 a second), which the file only
        # shows as fewer frames: the exact count is checked with a scripted clock in the unit tests.
        assert frames <= (after_end - before_press) * 30 + 1
        assert frames >= (before_end - after_start) * 30 * 0.6 - 1
        frame = first_frame(path, 640, 480)
        assert green_text_pixels(frame, 640) > 150, "the focus text is drawn in green"
        as_is, mirrored = mirror_fit(frame, 640)
        assert mirrored > 0.5 and mirrored > as_is + 0.2, f"fit as is {as_is:.2f}, mirrored {mirrored:.2f}"
        assert s.close() == 0


def test_recordings_in_the_same_second_never_overwrite_each_other():
    with Session({"devices": [camera()]}) as s:
        first = start_recording(s)
        s.press(RECORD)
        s.wait_status("Recording stopped")
        s.press(RECORD)
        wait_until(lambda: s.status().startswith("Recording recording_"), 5, "the second recording")
        second = s.status()[len("Recording "):]
        time.sleep(0.5)
        s.press("Stop")
        s.wait_status("Camera stopped")
        names = recordings(s)
        assert len(names) == 2 and first in names and second in names
        for name in names:
            assert_complete(os.path.join(s.cwd, name))


def plays_to_its_end(path):
    """ffmpeg decodes the whole file without a word at its error level."""
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and not result.stderr.strip(), f"{path}: {result.stderr}"


def delivered_between(s, since, until):
    """Frames the emulated camera handed to the program between two times of time.monotonic(),
    from its counters (the config's frames_log_interval), interpolated between their lines. On a
    busy machine the frame loop reads fewer frames than the camera makes, and a recording can
    hold no more than the loop read."""
    points = [(e["clock"], e["delivered"]) for e in s.control_log() if e.get("op") == "frames"]

    def at(t):
        before = [p for p in points if p[0] <= t]
        after = [p for p in points if p[0] >= t]
        if not before or not after:
            return (before or after)[-1 if before else 0][1]
        (t0, d0), (t1, d1) = before[-1], after[0]
        return d0 if t1 == t0 else d0 + (d1 - d0) * (t - t0) / (t1 - t0)

    return at(until) - at(since)


def assert_holds_the_recording(path, shortest, longest, fps=30, read=None):
    """The file opens and plays to its end, with the frames of a recording that lasted between
    `shortest` and `longest` seconds, less at most its last 2 seconds. `read`: the frames the
    loop read in the shortest span, when fewer than the rate calls for."""
    frames = assert_complete(path)
    plays_to_its_end(path)
    assert frames <= longest * fps + 1, f"{frames} frames for at most {longest:.2f} s"
    expected = shortest * fps if read is None else min(shortest * fps, read)
    assert frames >= expected - 2 * fps, f"{frames} frames for at least {shortest:.2f} s ({read} read)"
    return frames


def _ended(end, seconds=1.0):
    """Starts a recording, ends it the given way after `seconds` and checks the file."""
    with Session({"devices": [camera()], "frames_log_interval": COUNTED}) as s:
        before_press = time.monotonic()
        name = start_recording(s)
        after_start = time.monotonic()
        time.sleep(seconds)
        before_end = time.monotonic()
        end(s)
        after_end = time.monotonic()
        path = os.path.join(s.cwd, name)
        # A program that was killed cannot end its file: it is read as it was left.
        assert_holds_the_recording(path, before_end - after_start, after_end - before_press,
                                   read=delivered_between(s, after_start, before_end - COUNTED))


def test_a_recording_ended_by_stop_is_complete():
    def end(s):
        s.press("Stop")
        s.wait_status("Camera stopped")

    _ended(end)


def test_a_recording_ended_by_escape_is_complete():
    def end(s):
        s.key("Escape")
        s.wait_status("Camera stopped")

    _ended(end)


def test_a_recording_ended_by_a_camera_switch_is_complete():
    def end(s):
        s.pick("camera", "0: Desk Cam")
        s.wait_status("Camera 0 started", timeout=10)

    _ended(end)


def test_a_recording_ended_by_closing_the_window_is_complete():
    _ended(lambda s: s.close() == 0 or pytest.fail("the program did not end with status 0"))


def _ended_by_signal(number):
    def end(s):
        os.kill(s.pid, number)
        assert s.process.wait(timeout=10) == 0

    _ended(end)


def test_a_recording_ended_by_sigterm_is_complete():
    _ended_by_signal(signal.SIGTERM)


def test_a_recording_ended_by_sigint_is_complete():
    _ended_by_signal(signal.SIGINT)


def test_a_recording_ended_by_sighup_is_complete():
    _ended_by_signal(signal.SIGHUP)


def _killed(number, seconds):
    def end(s):
        os.kill(s.pid, number)
        assert s.process.wait(timeout=10) == -number

    # An abort would leave a core file beside the recording.
    previous = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, previous[1]))
    try:
        _ended(end, seconds)
    finally:
        resource.setrlimit(resource.RLIMIT_CORE, previous)


def test_a_recording_killed_after_1_s_plays():
    _killed(signal.SIGKILL, 1.0)


def test_a_recording_killed_after_5_s_plays():
    _killed(signal.SIGKILL, 5.0)


def test_a_recording_killed_after_20_s_plays():
    _killed(signal.SIGKILL, 20.0)


def test_a_recording_ended_by_an_abort_plays():
    _killed(signal.SIGABRT, 5.0)


def test_ten_seconds_at_30_fps_are_300_frames_of_10_s():
    with Session({"devices": [camera()], "frames_log_interval": COUNTED}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.wait_preview()
        # The same key starts and ends it, so both presses take the same road to the program.
        s.key("r")
        began = time.monotonic()
        wait_until(lambda: s.status().startswith("Recording recording_"), 5, "the recording to start")
        name = s.status()[len("Recording "):]
        time.sleep(10.0 - (time.monotonic() - began))
        s.key("r")
        ended = time.monotonic()
        s.wait_status("Recording stopped")
        # 300 frames when the loop reads all the camera's frames; on a machine too busy for that,
        # every frame it read (the pacing writes each one of a camera at the recording's rate).
        # The presses themselves may lie a little more than 10 s apart on a busy machine: then
        # the camera delivered more than 300 frames between them, and the recording holds them.
        read = delivered_between(s, began, ended)
        path = os.path.join(s.cwd, name)
        frames = assert_complete(path)
        plays_to_its_end(path)
        duration = float(subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
            capture_output=True, text=True, timeout=60).stdout)
        expected = min(300, read)
        assert expected - 3 <= frames <= max(300, read) + 3, \
            f"{frames} frames, the camera delivered {read:.0f}"
        # Each frame keeps the time it arrived at: the file lasts as long as the recording did
        # (a frame the loop read late leaves its interval empty rather than shifting the rest),
        # and no two frames share an interval.
        assert abs(duration - (ended - began)) <= 0.2, \
            f"{duration} s for a recording of {ended - began:.2f} s"
        assert duration >= frames / 30 - 0.001, f"{duration} s for {frames} frames"


def record_for(s, seconds):
    """Records for about `seconds` with the preview running; the recording's name."""
    s.press(RECORD)
    wait_until(lambda: s.status().startswith("Recording recording_"), 5, "the recording to start")
    name = s.status()[len("Recording "):]
    time.sleep(seconds)
    s.press(RECORD)
    s.wait_status("Recording stopped")
    return name


def _timestamps(seconds):
    """The recording time stamps of the next `seconds` seconds of local time."""
    now = time.time()
    return [time.strftime("%Y%m%d_%H%M%S", time.localtime(now + n)) for n in range(seconds)]


def test_links_named_like_the_next_recording_are_never_written_through():
    with Session({"devices": [camera()]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.wait_preview()
        elsewhere = os.path.join(s._tmp, "elsewhere")
        os.mkdir(elsewhere)
        kept = os.path.join(elsewhere, "holiday.mp4")
        with open(kept, "wb") as f:
            f.write(b"the user's own file")
        # Every second of the next few: a link pointing nowhere takes the plain name, a link to
        # an existing file the "_2" name.
        stamps = _timestamps(8)
        for stamp in stamps:
            os.symlink(os.path.join(elsewhere, f"nothing_{stamp}.mp4"),
                       os.path.join(s.cwd, f"recording_{stamp}.mp4"))
            os.symlink(kept, os.path.join(s.cwd, f"recording_{stamp}_2.mp4"))
        name = record_for(s, 1.5)
        assert name.endswith("_3.mp4") and name[len("recording_"):-len("_3.mp4")] in stamps, name
        path = os.path.join(s.cwd, name)
        assert not os.path.islink(path)
        assert_complete(path)
        plays_to_its_end(path)
        assert os.listdir(elsewhere) == ["holiday.mp4"], "nothing written where a link points"
        with open(kept, "rb") as f:
            assert f.read() == b"the user's own file"
        assert s.close() == 0


@contextlib.contextmanager
def small_file_system(kilobytes):
    """A tmpfs of the given size, mounted for the test; skips where mounts are not allowed (not
    root, or a container without the right)."""
    where = tempfile.mkdtemp(prefix="varnolde-full-")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kilobytes}k", "tmpfs", where],
                                 capture_output=True, text=True, timeout=30)
        refused = mounted.returncode != 0 and (mounted.stderr.strip() or "mount refused")
    except OSError as error:
        refused = str(error)
    if refused:
        os.rmdir(where)
        pytest.skip(f"a tmpfs cannot be mounted here: {refused}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", where], check=False)
        os.rmdir(where)


@contextlib.contextmanager
def full_disk():
    """A folder on a small file system that a few seconds of recording fill; yields it and a call
    that makes room again."""
    with small_file_system(4096) as disk:
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (4096 - 400) * 1024)
        yield disk, lambda s: os.remove(filler)


@contextlib.contextmanager
def file_size_limit():
    """A limit on the size of the files the program writes (RLIMIT_FSIZE, given to the running
    program), which a few seconds of recording reach; needs no rights. Yields no folder (the
    session's own) and a call that lifts the limit."""
    def lift(s):
        resource.prlimit(s.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    yield None, lift


@pytest.mark.parametrize("limit, text", [
    (full_disk, "Recording stopped: disk full"),
    (file_size_limit, "Recording stopped: the file reached the size limit"),
], ids=["full disk", "file size limit"])
def test_a_recording_that_meets_a_limit_ends_with_a_playable_file_and_the_preview_goes_on(limit, text):
    with limit() as (folder, make_room), Session({"devices": [camera()]}, cwd=folder) as s:
        def limit_file_sizes():
            # Once the preview runs, just before the recording: the camera's log, which the
            # emulator writes from within the program, is already larger.
            resource.prlimit(s.pid, resource.RLIMIT_FSIZE, (400 * 1024, resource.RLIM_INFINITY))

        name = start_recording(s, limit_file_sizes if folder is None else None)
        s.wait_status(text, timeout=30)
        path = os.path.join(s.cwd, name)
        frames = assert_complete(path)
        plays_to_its_end(path)
        assert frames >= 30, f"{frames} frames before the limit"
        # The preview goes on.
        shown = s.grab_preview()
        time.sleep(0.5)
        assert s.grab_preview() != shown, "the preview stands still"
        assert s.status() == text

        # With room again, the next recording works.
        make_room(s)
        second = record_for(s, 1.5)
        assert second != name
        assert assert_complete(os.path.join(s.cwd, second)) >= 30
        plays_to_its_end(os.path.join(s.cwd, second))
        assert s.close() == 0


def test_picking_a_camera_fills_the_resolutions_it_accepts_and_restarts_at_the_first():
    devices = [{"index": 0, "profile": "webcam-1080p", "name": "Desk Cam"},
               {"index": 1, "profile": "laptop-camera", "name": "Wide Cam"}]
    with Session({"devices": devices}) as s:
        s.pick("camera", "1: Wide Cam")
        s.wait_status("Camera 1 started", timeout=10)
        # 1920x1080, 3840x2160 and 1024x768 are answered with 1280x720, the nearest size it has.
        assert s.combo_items("resolution") == ["1280x720", "640x480"]
        assert s.combo("resolution") == "1280x720"
        s.wait_preview(size=(1280, 720))
        log = s.control_log()
        assert any(e["op"] == "streamon" and e["device"] == 1 and e["size"] == [1280, 720] for e in log)
        assert s.close() == 0


def test_picking_the_4k_webcam_lists_3840x2160_which_start_then_shows(monkeypatch):
    # The USB 3 4K webcam sends 3840x2160 only as MJPEG; OpenCV opens it in YUYV, which ends at
    # 1920x1080.
    # The picture's size tells the frame's: actual size on, and a screen with room for the 4K
    # picture beside the controls.
    monkeypatch.setattr(varnolde_driver, "SCREEN", "4400x2600x24")
    with Session({"devices": [{"index": 0, "profile": "webcam-4k", "name": "Desk Cam"}]}) as s:
        s.key("s")
        s.wait_status("Actual size: ON")
        s.pick("camera", "0: Desk Cam")
        s.wait_status("Camera 0 started", timeout=15)
        # 1024x768 is answered with 1024x576 in both YUYV and MJPEG.
        assert s.combo_items("resolution") == ["1920x1080", "1280x720", "640x480", "3840x2160"]
        assert s.combo("resolution") == "1920x1080"
        s.press("Stop")
        s.wait_status("Camera stopped")
        s.pick("resolution", "3840x2160")
        s.press("Start")
        s.wait_status("Camera 0 started", timeout=15)
        # The stream starts with the frame loop's first read, which may come after the status.
        s.wait_preview(timeout=15, size=(3840, 2160))
        streams = [e for e in s.control_log() if e["op"] == "streamon" and e["ok"]]
        assert (streams[-1]["size"], streams[-1]["fourcc"]) == ([3840, 2160], "MJPG")
        assert s.close() == 0


PERMISSION_DENIED = ("Camera", "Permission denied: add yourself to the video group "
                     "(sudo adduser $USER video), then log in again.")


def test_a_camera_that_refuses_the_user_is_listed_and_start_says_what_to_do():
    # The 1080p webcam's node refuses the user, as for one outside the video group.
    with Session({"devices": [camera(refuse_open=True)]}) as s:
        assert s.combo_items("camera") == ["0: Desk Cam"]
        s.press("Start")
        assert wait_until(lambda: _answering(s.dialog), 40, "a message box") == PERMISSION_DENIED
        s.dismiss()
        assert s.status() == "Ready"
        s.pick("camera", "0: Desk Cam")
        # The window is frozen while the probe and the posted Start try every back end in turn
        # (several seconds on a busy machine); its accessibility tree does not answer meanwhile.
        assert wait_until(lambda: _answering(s.dialog), 40, "a message box") == PERMISSION_DENIED
        assert s.combo_items("resolution") == ["640x480", "1280x720", "1920x1080"]
        assert s.combo("resolution") == "1280x720"
        s.dismiss()
        assert s.status() == "Camera changed -> restarting: 0: Desk Cam"
        assert s.close() == 0
