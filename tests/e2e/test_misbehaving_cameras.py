"""Cameras on a bad day, as real webcams have them: an MJPEG frame whose header claims a size the
camera never sent, buffers the driver flags as damaged (packets of the frame lost on the link), and
a camera that lowers its frame rate in a dim room under automatic exposure."""

import glob
import json
import os
import re
import subprocess
import time

from varnolde_driver import Session, wait_until

RECORD = "Record (R)"
# The tests that read the picture from the screen read it at the frame's own pixels: actual size
# on, and a screen with room for the 1080p picture beside the controls.
ROOMY_SCREEN = "2400x1600x24"
# The scene repeats down the picture every 160 rows at the webcam's zoom: in a whole frame, each
# row is the one 160 rows below it. Frames are read at a quarter of their size.
QUARTER = (480, 270)
PERIOD = 40


def config(**options):
    device = {"index": 0, "profile": "webcam-1080p"}
    device.update(options)
    return {"frames_log_interval": 0.5, "devices": [device]}


def start(session, actual_size=False):
    """Start, with actual size turned on first where asked: the preview then shows 1920x1080."""
    if actual_size:
        session.key("s")
        session.wait_status("Actual size: ON")
    session.press("Start")
    session.wait_status("Camera 0 started", timeout=15)
    wait_until(lambda: session.frame_rate().startswith("1920x1080, "), 15, "1920x1080 frames")
    if actual_size:
        session.wait_preview(timeout=15, size=(1920, 1080))


def shown_rate(session):
    """The rate the frame-rate label shows after the frames' size ("1920x1080, 15.0 fps")."""
    match = re.match(r"^1920x1080, (\d+\.\d) fps", session.frame_rate())
    assert match, f"the frame rate reads {session.frame_rate()!r}"
    return float(match.group(1))


def damaged_skipped(session):
    """The damaged frames the frame-rate label counts ("1920x1080, 30.0 fps, 3 damaged frames
    skipped")."""
    match = re.search(r", (\d+) damaged frames? skipped", session.frame_rate())
    return int(match.group(1)) if match else 0


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def record(session, seconds):
    """Records for `seconds`; the file's path."""
    session.press(RECORD)
    wait_until(lambda: session.status().startswith("Recording recording_"), 5, "the recording to start")
    time.sleep(seconds)
    session.press(RECORD)
    session.wait_status("Recording stopped", timeout=15)
    (path,) = glob.glob(os.path.join(session.cwd, "recording_*.mp4"))
    return path


def frame_times(path):
    """Each frame's presentation time in seconds, in order, and the file's duration, by ffprobe."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "frame=pts_time:format=duration", "-of", "json", path],
        capture_output=True, text=True, timeout=60, check=True)
    probed = json.loads(result.stdout)
    return [float(f["pts_time"]) for f in probed["frames"]], float(probed["format"]["duration"])


def grey_frames(path):
    """The file's frames at a quarter of their size, grey, as bytes each."""
    width, height = QUARTER
    data = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-vf", f"scale={width}:{height}", "-pix_fmt", "gray",
         "-vsync", "passthrough", "-f", "rawvideo", "-"], capture_output=True, timeout=120, check=True).stdout
    size = width * height
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def garble(grey, width, height, period):
    """How far the picture is from repeating down every `period` rows: the mean difference between
    each row and the one `period` rows below it, in the worst band of rows (a whole frame: about
    the compression's noise; a frame with part of it lost: far more). The focus text's rows at the
    top are left out."""
    worst = 0.0
    band = period // 2
    for top in range(period // 2, height - period - band + 1, band):
        total = 0
        for y in range(top, top + band):
            row, below = grey[y * width:(y + 1) * width], grey[(y + period) * width:(y + period + 1) * width]
            total += sum(abs(a - b) for a, b in zip(row[::4], below[::4]))
        worst = max(worst, total / (band * len(range(0, width, 4))))
    return worst


def screen_grey(session):
    """The preview as the screen shows it, at a quarter of its size, grey."""
    frame, width, height = session.grab_preview()
    assert (width, height) == (1920, 1080)
    out = bytearray()
    for y in range(0, height, 4):
        row = frame[y * width * 3:(y + 1) * width * 3]
        out += bytes(sum(row[x * 3:x * 3 + 3]) // 3 for x in range(0, width, 4))
    return bytes(out)


def test_a_frame_header_claiming_another_size_is_skipped_and_memory_stays_flat():
    # Every 30th frame's header has a bit of its height or width flipped (1080 rows become 17464):
    # sized from the header, such a frame would take a display image of over 100 MB.
    with Session(config(corrupt_jpeg_every=30, corrupt_jpeg="size"), screen=ROOMY_SCREEN) as s:
        start(s, actual_size=True)
        time.sleep(2)  # past the start's own allocations
        before = resident_kb(s.pid)
        peak = before

        def damaged():
            return [e for e in s.control_log() if e["op"] == "damage" and e["kind"] == "size"]

        # Six damaged frames: six seconds at the camera's rate, longer on a loaded machine.
        until = time.monotonic() + 30
        while len(damaged()) < 6 and time.monotonic() < until:
            peak = max(peak, resident_kb(s.pid))
            assert s.preview_box()[2:] == (1920, 1080), "the preview keeps the camera's size"
            time.sleep(0.25)
        sent = len(damaged())
        assert sent >= 6
        time.sleep(1)  # the label counts a skipped frame once the next good one arrives
        skipped = damaged_skipped(s)
        assert skipped >= sent, f"{skipped} skipped of {sent} sent"
        assert peak - before < 40_000, f"resident memory {before} kB, then up to {peak} kB"
        assert s.status() == "Camera 0 started"
        assert s.close() == 0


def test_flagged_buffers_reach_neither_the_screen_nor_the_recording():
    # Every 7th buffer comes flagged, its middle third lost: a garbled picture if it were shown.
    with Session(config(error_buffer_every=7), screen=ROOMY_SCREEN) as s:
        start(s, actual_size=True)
        for _ in range(8):
            assert garble(screen_grey(s), *QUARTER, PERIOD) < 30, "a garbled picture on the screen"
        # The recording is made from the very display images the screen shows: it runs until the
        # camera has flagged ten more buffers (a second and a half at its rate).
        def flagged():
            return len([e for e in s.control_log() if e["op"] == "damage" and e["kind"] == "flagged"])

        s.press(RECORD)
        wait_until(lambda: s.status().startswith("Recording recording_"), 5, "the recording to start")
        first = flagged()
        wait_until(lambda: flagged() >= first + 10, 30, "ten flagged buffers")
        s.press(RECORD)
        s.wait_status("Recording stopped", timeout=15)
        (path,) = glob.glob(os.path.join(s.cwd, "recording_*.mp4"))
        sent = flagged()
        time.sleep(1)  # the label counts a skipped frame once the next good one arrives
        assert damaged_skipped(s) >= sent, (s.frame_rate(), sent)
        frames = grey_frames(path)
        assert len(frames) >= 30
        worst = max(garble(f, *QUARTER, PERIOD) for f in frames)
        assert worst < 30, f"a garbled frame in the recording (difference {worst:.1f})"
        assert s.close() == 0


def test_a_camera_that_slows_down_in_a_dim_room_records_in_real_time():
    # Automatic exposure with a dynamic frame rate (the profile's settings after plug-in) in a dim
    # room: the camera sends 15 of the 30 frames a second it negotiated.
    with Session(config(light=0.2)) as s:
        start(s)
        streamon = [e for e in s.control_log() if e["op"] == "streamon" and e["ok"]][-1]
        assert streamon["fps"] == 30.0, "negotiated at 30 frames per second"
        time.sleep(2.5)
        shown = shown_rate(s)
        assert 13 <= shown <= 16.5, f"the label shows {s.frame_rate()!r}, the rate that arrives"
        path = record(s, 10)
        times, duration = frame_times(path)
        assert abs(duration - 10) <= 0.2, f"plays for {duration:.2f} s"
        assert abs(times[-1] + 1 / 15 - 10) <= 0.2, f"the last frame at {times[-1]:.2f} s"
        assert 140 <= len(times) <= 155, f"{len(times)} frames"
        # Each frame at the time the frame loop took it: a fifteenth of a second apart, give or
        # take the loop's own jitter.
        steps = [b - a for a, b in zip(times, times[1:])]
        mean = sum(steps) / len(steps)
        assert abs(mean - 1 / 15) < 0.005 and min(steps) > 0.02, \
            f"frame steps {min(steps):.3f}..{max(steps):.3f} s, {mean:.4f} s on average"
        frames = grey_frames(path)
        assert len(frames) == len(times)
        assert all(a != b for a, b in zip(frames, frames[1:])), "a frame written twice"
        assert s.close() == 0
