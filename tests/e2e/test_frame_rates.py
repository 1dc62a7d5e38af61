"""Real camera types at their full frame rate: the format and rate Start takes on each profile,
what the window shows and records at that rate, and a camera that sends damaged JPEG frames."""

import glob
import os
import re
import statistics
import time

import varnolde_driver
from test_misbehaving_cameras import frame_times
from test_recording_switch import probe
from varnolde_driver import Session, wait_until

RECORD = "Record (R)"
CAMERA_STOPPED = "Camera stopped"


def config(profile, **options):
    device = {"index": 0, "profile": profile}
    device.update(options)
    return {"frames_log_interval": 0.5, "devices": [device]}


def streamon(session):
    """The camera's last stream-on: its size, FourCC and rate."""
    log = session.control_log()
    starts = [e for e in log if e["op"] == "streamon" and e["ok"]]
    assert starts, "the camera never streamed"
    return starts[-1]


def asked_formats(session):
    """Every FourCC asked for with S_FMT, in order."""
    return [e["requested_fourcc"] for e in session.control_log() if e["op"] == "format"]


def frames_line(session):
    lines = [e for e in session.control_log() if e["op"] == "frames"]
    assert lines, "the camera logged no frame counts"
    return lines[-1]


def shown_rate(session):
    """The rate the window shows after the frames' size: "1920x1080, 30.0 fps"."""
    text = session.frame_rate()
    match = re.match(r"^\d+x\d+, (\d+\.\d) fps(, .*)?$", text)
    assert match, f"the frame rate reads {text!r}"
    return float(match.group(1))


def start(session):
    session.press("Start")
    session.wait_status("Camera 0 started", timeout=15)
    session.wait_preview(timeout=15)


def record_for(session, seconds):
    """Records for `seconds` and returns the file's ffprobe reading."""
    session.press(RECORD)
    wait_until(lambda: session.status().startswith("Recording recording_"), 5, "the recording to start")
    time.sleep(seconds)
    session.press(RECORD)
    session.wait_status("Recording stopped", timeout=10)
    (recording,) = glob.glob(os.path.join(session.cwd, "recording_*.mp4"))
    return probe(recording)


def test_webcam_1080p_at_1920x1080_delivers_and_shows_30_fps_in_mjpeg():
    with Session(config("webcam-1080p")) as s:
        assert s.combo("resolution") == "1920x1080"
        start(s)
        mode = streamon(s)
        assert (mode["size"], mode["fourcc"], mode["fps"]) == ([1920, 1080], "MJPG", 30.0)
        time.sleep(2)  # past the first frames and the rate's window
        first = frames_line(s)
        rates = []
        for _ in range(10):
            time.sleep(0.5)
            rates.append(shown_rate(s))
        last = frames_line(s)
        delivered = (last["delivered"] - first["delivered"]) / (last["clock"] - first["clock"])
        assert last["clock"] - first["clock"] >= 4.5
        assert delivered >= 28, f"{delivered:.1f} frames per second delivered"
        # Over the 5 s, as the label's half-second windows average out.
        assert sum(rates) / len(rates) >= 28, f"the window showed {rates}"
        assert s.status() == "Camera 0 started"


def test_a_10_second_recording_of_the_1080p_webcam_plays_in_real_time_at_30_fps():
    # In daylight the camera keeps its 30 frames a second; the dim room's 15 are in
    # test_misbehaving_cameras.
    with Session(config("webcam-1080p")) as s:
        start(s)
        stream = record_for(s, 10)
        assert (stream["codec_name"], stream["width"], stream["height"]) == ("mpeg4", 1920, 1080)
        assert stream["r_frame_rate"] == "30/1"
        assert 280 <= int(stream["nb_read_frames"]) <= 310, stream["nb_read_frames"]
        (recording,) = glob.glob(os.path.join(s.cwd, "recording_*.mp4"))
        times, duration = frame_times(recording)
        assert abs(duration - 10) <= 0.2, f"plays for {duration:.2f} s"
        assert len(times) == int(stream["nb_read_frames"])
        steps = [b - a for a, b in zip(times, times[1:])]
        assert min(steps) > 0, "no two frames at one time"
        assert sum(steps) / len(steps) < 0.036, f"{sum(steps) / len(steps):.4f} s a frame"


def test_the_resolution_the_probe_picks_runs_at_its_best_rate():
    # The USB 3 4K webcam gives 1920x1080 at 30 as YUYV and NV12, at 60 as MJPEG.
    with Session(config("webcam-4k")) as s:
        s.pick("camera", "0: " + s.combo("camera").split(": ", 1)[1])
        s.wait_status("Camera 0 started", timeout=15)
        assert s.combo("resolution") == "1920x1080"
        mode = streamon(s)
        assert (mode["size"], mode["fourcc"], mode["fps"]) == ([1920, 1080], "MJPG", 60.0)


def test_a_yuyv_only_camera_runs_as_opencv_opened_it():
    formats = [{"fourcc": "YUYV", "frames": [{"sizes": [[640, 480], [1280, 720]], "fps": [30, 15]},
                                             {"sizes": [[1920, 1080]], "fps": [5]}]}]
    with Session(config("webcam-1080p", formats=formats)) as s:
        start(s)
        mode = streamon(s)
        assert (mode["size"], mode["fourcc"], mode["fps"]) == ([1920, 1080], "YUYV", 5.0)
        assert "MJPG" not in asked_formats(s), "nothing was asked beyond OpenCV's own choice"
        assert not [e for e in s.control_log() if e["op"] == "fps" and e["requested"] not in (30.0, 5.0)]
        wait_until(lambda: s.frame_rate() != "", 10, "the frame rate to show")
        stream = record_for(s, 2)
        assert stream["r_frame_rate"] == "5/1"


def test_a_camera_listing_h264_never_gets_it_asked_for():
    with Session(config("webcam-1080p-h264")) as s:
        start(s)
        mode = streamon(s)
        assert (mode["fourcc"], mode["fps"]) == ("MJPG", 30.0)
        assert "H264" not in asked_formats(s)


def _start_preview_record_stop(profile, size):
    with Session(config(profile)) as s:
        start(s)
        mode = streamon(s)
        assert mode["fourcc"] == "MJPG" and mode["size"] == size, mode
        stream = record_for(s, 2)
        assert (stream["width"], stream["height"]) == tuple(size)
        assert int(stream["nb_read_frames"]) >= 1
        s.press("Stop")
        s.wait_status(CAMERA_STOPPED)
        assert s.dialog() is None
        assert s.close() == 0


def test_webcam_4k_starts_previews_records_and_stops():
    _start_preview_record_stop("webcam-4k", [1920, 1080])


def test_webcam_4k_at_3840x2160_shows_whole_frames_decoded_in_two_parts(monkeypatch):
    # 4K frames are decoded in two parts at once, the lower rows on a thread of the decoder's own:
    # both parts reach the screen, and no frame is lost as damaged on the way.
    # The rows are read from the screen at the frame's own size: actual size on, and a screen with
    # room for the 4K picture beside the controls.
    monkeypatch.setattr(varnolde_driver, "SCREEN", "4400x2600x24")
    with Session(config("webcam-4k")) as s:
        s.key("s")
        s.wait_status("Actual size: ON")
        s.pick("camera", "0: " + s.combo("camera").split(": ", 1)[1])  # the probe fills the sizes
        s.wait_status("Camera 0 started", timeout=15)
        s.press("Stop")
        s.wait_status(CAMERA_STOPPED)
        s.pick("resolution", "3840x2160")
        start(s)
        mode = streamon(s)
        assert (mode["size"], mode["fourcc"], mode["fps"]) == ([3840, 2160], "MJPG", 30.0)
        s.wait_preview(timeout=15, size=(3840, 2160))
        time.sleep(2)
        assert shown_rate(s) > 0
        assert "damaged" not in s.frame_rate()
        frame, width, height = s.grab_preview()

        def detail(first_row, last_row):
            values = [frame[(y * width + x) * 3 + c] for y in range(first_row, last_row, 16)
                      for x in range(0, width, 16) for c in range(3)]
            return statistics.mean(values), statistics.pstdev(values)

        upper_mean, upper_spread = detail(0, height // 2)
        lower_mean, lower_spread = detail(height // 2, height)
        assert upper_spread > 10, f"the upper half: mean {upper_mean:.0f}, spread {upper_spread:.1f}"
        assert lower_spread > upper_spread / 2 and lower_mean > upper_mean / 2, \
            f"the lower half: mean {lower_mean:.0f}, spread {lower_spread:.1f}; the upper half " \
            f"{upper_mean:.0f}, {upper_spread:.1f}"


def test_laptop_camera_starts_previews_records_and_stops():
    # It offers 1280x720 at 30 as MJPEG, at 10 as YUYV; 1920x1080 is answered with 1280x720.
    _start_preview_record_stop("laptop-camera", [1280, 720])


def test_damaged_jpeg_frames_leave_the_preview_and_a_recording_running():
    with Session(config("webcam-1080p", corrupt_jpeg_every=30, corrupt_jpeg="mixed")) as s:
        start(s)
        s.press(RECORD)
        wait_until(lambda: s.status().startswith("Recording recording_"), 5, "the recording to start")
        statuses = set()
        until = time.monotonic() + 10
        while time.monotonic() < until:
            statuses.add(s.status())
            time.sleep(0.2)
        assert CAMERA_STOPPED not in statuses, statuses
        damaged = [e for e in s.control_log() if e["op"] == "damage"]
        assert len(damaged) >= 2, "the camera sent damaged frames"
        assert shown_rate(s) > 0
        if any(e["kind"] != "truncated" for e in damaged):
            # A frame cut short decodes (its missing part grey); the others are skipped and counted.
            assert "damaged frame" in s.frame_rate(), s.frame_rate()
        s.press(RECORD)
        s.wait_status("Recording stopped", timeout=10)
        (recording,) = glob.glob(os.path.join(s.cwd, "recording_*.mp4"))
        stream = probe(recording)
        assert stream["codec_name"] == "mpeg4" and int(stream["nb_read_frames"]) >= 30
        assert s.close() == 0
