"""The program against the emulated camera: listing, starting, losing and closing a camera."""

import time


from test_recording_switch import green_text_pixels, mirror_fit
from varnolde_driver import Session


def camera(index=0, name="Desk Cam", profile="webcam-1080p", **options):
    """A camera of a real type (tools/camera-emulator/profiles), named for the test."""
    device = {"index": index, "profile": profile, "name": name}
    device.update(options)
    return device


def test_camera_list_names_each_camera_by_its_index():
    with Session({"devices": [camera(0, "Desk Cam"), camera(1, "Window Cam")]}) as s:
        assert s.combo_items("camera") == ["0: Desk Cam", "1: Window Cam"]
        assert s.combo("camera") == "0: Desk Cam"
        assert s.status() == "Ready"
        # The probes released every camera they opened.
        log = s.control_log()
        opened = [e for e in log if e["op"] == "open" and e["ok"]]
        assert opened and len([e for e in log if e["op"] == "close"]) == len(opened)


def test_metadata_node_of_a_camera_is_not_listed():
    devices = [camera(0, "Desk Cam"), {"index": 1, "name": "Desk Cam", "metadata_node": True}]
    with Session({"devices": devices}) as s:
        assert s.combo_items("camera") == ["0: Desk Cam"]


def test_start_opens_the_camera_through_v4l2_and_shows_its_picture():
    with Session({"devices": [camera(profile="laptop-camera")]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        # 1920x1080 is asked for; the laptop camera's nearest size is 1280x720, shown unscaled.
        s.wait_preview(size=(1280, 720))
        log = s.control_log()
        # OpenCV's V4L2 back end streams; the program itself opens the device only to list the
        # formats, sizes and rates it offers.
        callers = {e["caller"] for e in log if e["op"] == "open" and e["ok"]}
        assert "libopencv_videoio.so.406" in callers and callers <= {"libopencv_videoio.so.406", "varnolde"}, \
            f"opened by {callers}, not only OpenCV's V4L2 back end and the program's format listing"
        assert any(e["op"] == "streamon" and e["ok"] and e["size"] == [1280, 720] for e in log)
        assert s.dialog() is None
        assert s.close() == 0
        # Closing released the camera that was streaming.
        ops = [e["op"] for e in s.control_log()]
        assert ops.index("streamoff") > ops.index("streamon") and ops[-1] == "close"


def descriptors_at_streamon(log):
    """The descriptors open at the camera's last stream-on, each with the library that opened it."""
    held, at_streamon = {}, None
    for e in log:
        if e["op"] == "open" and e["ok"]:
            held[e["fd"]] = e["caller"]
        elif e["op"] == "close":
            held.pop(e.get("fd"), None)
        elif e["op"] == "streamon" and e["ok"]:
            at_streamon = dict(held)
    return at_streamon


def test_the_preview_streams_on_a_descriptor_of_its_own_once_opencv_has_let_go():
    # The 1080p webcam's YUYV at 640x480 (picked once the camera's probe has listed its sizes),
    # the laptop camera's MJPEG at 1280x720 (its nearest to the 1920x1080 asked for at first).
    for profile, resolution, size, fourcc in (("webcam-1080p", "640x480", [640, 480], "YUYV"),
                                              ("laptop-camera", None, [1280, 720], "MJPG")):
        with Session({"devices": [camera(profile=profile)]}) as s:
            if resolution:
                s.pick("camera", "0: Desk Cam")
                s.wait_status("Camera 0 started", timeout=15)
                s.press("Stop")
                s.wait_status("Camera stopped")  # the ended frame loop's last word
                s.pick("resolution", resolution)
            s.press("Start")
            s.wait_status("Camera 0 started")
            s.wait_preview(size=tuple(size))
            log = s.control_log()
            streamon = [e for e in log if e["op"] == "streamon" and e["ok"]][-1]
            assert (streamon["size"], streamon["fourcc"]) == (size, fourcc), profile
            # OpenCV's descriptor was closed before the stream began: the program's own streams,
            # beside the one it holds for the camera's control events.
            assert list(descriptors_at_streamon(log).values()) == ["varnolde", "varnolde"], profile
            assert s.dialog() is None
            assert s.close() == 0
            ops = [e["op"] for e in s.control_log()]
            assert ops[-2:] == ["streamoff", "close"], profile


def test_the_screen_shows_the_camera_picture_annotated_and_mirrored_as_set():
    # The common webcam at its one small YUYV size, whose frames the program converts itself: the
    # fit below reads the picture pixel by pixel.
    small = camera(formats=[{"fourcc": "YUYV", "frames": [{"sizes": [[640, 480]], "fps": [30]}]}])
    with Session({"devices": [small]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.wait_preview()
        time.sleep(0.5)  # frames keep coming: the screen holds a recent one
        frame, width, height = s.grab_preview()
        assert (width, height) == (640, 480)
        assert green_text_pixels(frame, width) > 150, "the focus text, reading normally at the top left"
        as_is, mirrored = mirror_fit(frame, width)
        assert mirrored > 0.5 and mirrored > as_is + 0.2, f"fit as is {as_is:.2f}, mirrored {mirrored:.2f}"

        s.key("Return")
        s.wait_status("Mirror: OFF")
        time.sleep(0.5)
        frame, width, _ = s.grab_preview()
        assert green_text_pixels(frame, width) > 150
        as_is, mirrored = mirror_fit(frame, width)
        assert as_is > 0.5 and as_is > mirrored + 0.2, f"fit as is {as_is:.2f}, mirrored {mirrored:.2f}"


def test_return_toggles_the_mirror():
    with Session({"devices": [camera()]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.key("Return")
        s.wait_status("Mirror: OFF")
        assert s.checked("Mirror") is False
        s.key("Return")
        s.wait_status("Mirror: ON")
        assert s.checked("Mirror") is True


def test_unplugged_camera_stops_and_start_does_nothing_until_stop():
    with Session({"devices": [camera(unplug_after_frames=20)]}) as s:
        s.press("Start")
        s.wait_status("Camera stopped", timeout=10)
        assert any(e["op"] == "unplug" for e in s.control_log())
        s.press("Start")
        time.sleep(0.5)
        assert s.status() == "Camera stopped"
        assert s.dialog() is None
        s.press("Stop")
        s.wait_status("Stopped")
        assert s.close() == 0


def test_stop_on_a_stalled_camera_returns_the_window_promptly():
    with Session({"devices": [camera(stall_after_frames=5)]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        wait_for_log(s, "stall")
        # OpenCV's read waits 10 s for a frame that never comes; Stop must not wait for it.
        began = time.monotonic()
        s.press("Stop")
        s.wait_status("Stopped", timeout=6)
        # The window answers (its accessibility tree is served by the UI thread).
        assert s.focus_text() == "200"
        assert time.monotonic() - began < 7
        assert s.close() == 0


def test_closing_the_window_during_a_preview_ends_with_status_0():
    with Session({"devices": [camera()]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.wait_preview()
        assert s.close() == 0


def wait_for_log(session, op, timeout=10):
    deadline = time.monotonic() + timeout
    while not any(e["op"] == op for e in session.control_log()):
        assert time.monotonic() < deadline, f"the emulator never logged {op!r}"
        time.sleep(0.05)
