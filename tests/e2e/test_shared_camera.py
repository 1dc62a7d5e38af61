"""The program beside other programs on one emulated camera: controls only while another program
streams, the window following control changes made elsewhere, and the camera list following
cameras plugged in and pulled out. Every process runs with the same config and run directory, so
they share the cameras as programs share a real one."""

import json
import os
import re
import subprocess
import time

from varnolde_driver import REPO, Session, emulator_path, program_path, wait_until

RUN_WITH_CAMERA = os.path.join(REPO, "tools", "run-with-camera")
CONTROLS_ONLY = "Camera in use by another program: controls only."


def shared_config(tmp_path, devices):
    """Varnolde's config, and the path of the other programs' one: the same cameras through one
    run directory, each side with a log of its own."""
    config = {"devices": devices, "run_dir": str(tmp_path / "run"), "log": str(tmp_path / "varnolde-log.jsonl")}
    path = tmp_path / "camera.json"
    path.write_text(json.dumps(dict(config, log=str(tmp_path / "others-log.jsonl"))))
    return config, str(path)


def stand_in(config_path, *args):
    """The program that takes the stream (a video call), started with the shared camera; it prints
    "streaming ..." once its first frame has come."""
    tool = os.path.join(os.path.dirname(emulator_path(program_path())), "camera-stream")
    return subprocess.Popen([RUN_WITH_CAMERA, config_path, "--", tool, "-d", "/dev/video0", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_streaming(process):
    line = process.stdout.readline()
    assert line.startswith("streaming"), f"the stand-in did not stream: {line!r} {process.stderr.read()!r}"


def camera_focus(config_path):
    """focus_absolute as a third program reads it."""
    out = subprocess.run([RUN_WITH_CAMERA, config_path, "--", "v4l2-ctl", "-d", "/dev/video0", "-C",
                          "focus_absolute"], capture_output=True, text=True, timeout=20, check=True).stdout
    return int(re.search(r"focus_absolute:\s*(-?\d+)", out).group(1))



def test_controls_only_while_another_program_streams_then_the_preview_by_itself(tmp_path):
    config, path = shared_config(tmp_path, [
        {"index": 0, "profile": "webcam-1080p", "name": "Desk Cam"},
        # A second camera, at the next even node as uvcvideo numbers them (each has two).
        {"index": 2, "profile": "laptop-camera", "name": "Lid Cam", "plugged": False},
    ])
    call = stand_in(path)
    try:
        wait_streaming(call)
        with Session(config) as s:
            # Listed though another program holds its stream.
            assert s.combo_items("camera") == ["0: Desk Cam"]
            s.press("Start")
            s.wait_status(CONTROLS_ONLY, timeout=10)
            assert s.dialog() is None
            # The window took the camera's values: autofocus on, as the camera is.
            assert s.checked("Autofocus") is True
            assert int(s.focus_text()) == camera_focus(path)

            # A focus key works on the camera another program streams; a third program sees it.
            before = int(s.focus_text())
            s.key("KP_Decimal")
            s.wait_status(f"Focus {before + 5}")
            assert s.focus_text() == str(before + 5)
            assert s.checked("Autofocus") is False
            assert camera_focus(path) == before + 5

            # What needs the picture says so and does nothing else.
            s.key("r")
            s.wait_status("Record needs the preview, which another program holds.")
            assert not any(f.endswith(".mp4") for f in os.listdir(s.cwd))

            # A browser opening the camera resets its controls: the window follows within 1 s,
            # and writes nothing back.
            mark = len(s.control_log())
            browser = stand_in(path, "--reset-controls")
            browser.communicate(timeout=20)  # it resets, then finds the stream taken
            wait_until(lambda: s.checked("Autofocus") is True, 1.0, "the Autofocus box to follow the reset")
            wait_until(lambda: s.focus_text() == str(camera_focus(path)), 1.0,
                       "the focus box to show the camera's focus")
            time.sleep(0.3)
            echoed = [e for e in s.control_log()[mark:] if e["op"] == "set"]
            assert echoed == [], f"event-driven updates written back: {echoed}"

            # The call ends: the preview starts by itself within 2 s.
            call.stdin.close()
            call.wait(timeout=10)
            s.wait_status("Camera 0 started", timeout=2.5)
            s.wait_preview()

            # A second camera plugged in is listed within 2 s; the selection stays.
            subprocess.run([RUN_WITH_CAMERA, "--plug", path, "2"], check=True, timeout=20)
            wait_until(lambda: s.combo_items("camera") == ["0: Desk Cam", "2: Lid Cam"], 2.5,
                       "the plugged camera in the list")
            assert s.combo("camera") == "0: Desk Cam"

            # The selected camera pulled out while it streams.
            subprocess.run([RUN_WITH_CAMERA, "--pull", path, "0"], check=True, timeout=20)
            s.wait_status("Camera stopped", timeout=5)
            wait_until(lambda: s.combo_items("camera") == ["2: Lid Cam"], 2.5, "the pulled camera gone")
            assert s.combo("camera") == "2: Lid Cam"
            assert s.dialog() is None
            assert s.close() == 0
    finally:
        if call.poll() is None:
            call.kill()
            call.wait()
