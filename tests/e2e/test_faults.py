"""The program against cameras and files that misbehave: a camera that stalls for good, one that
is unplugged while it records, a recording folder that cannot be written and a keypad picture
that is corrupt or huge."""

import contextlib
import glob
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from varnolde_driver import Session, program_path, wait_until


def camera(index=0, name="Desk Cam", **options):
    device = {"index": index, "name": name, "sizes": [[320, 240], [640, 480]], "fps": 30}
    device.update(options)
    return device


def wait_for_log(session, op, timeout=10):
    return wait_until(lambda: any(e["op"] == op for e in session.control_log()), timeout,
                      f"the emulator to log {op!r}")


def wait_recording(session):
    wait_until(lambda: session.status().startswith("Recording recording_"), 5, "the recording to start")


def probe(path):
    """ffprobe's reading of a recording: (codec, width, height, frames decoded)."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "json", path],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, f"ffprobe cannot read {path}: {result.stderr}"
    streams = json.loads(result.stdout)["streams"]
    assert len(streams) == 1, f"{path} has no video stream"
    s = streams[0]
    return s["codec_name"], s["width"], s["height"], int(s["nb_read_frames"])


def open_files(pid):
    names = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            names.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
    return names


def test_closing_the_window_while_the_camera_stalls_for_good_is_prompt():
    with Session({"devices": [camera(stall_after_frames=90)]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.press("Record (R)")
        wait_recording(s)
        wait_for_log(s, "stall")
        time.sleep(0.5)  # the frame loop now waits on a camera that never answers
        began = time.monotonic()
        assert s.close(timeout=2) == 0
        assert time.monotonic() - began < 2
        (recording,) = glob.glob(os.path.join(s.cwd, "recording_*.mp4"))
        codec, width, height, frames = probe(recording)
        assert codec == "mpeg4" and frames >= 1


def test_unplug_during_a_recording_keeps_the_file_open_until_stop_then_it_is_complete():
    with Session({"devices": [camera(unplug_after_frames=150)]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.press("Record (R)")
        wait_recording(s)
        s.wait_status("Camera stopped", timeout=10)
        (recording,) = glob.glob(os.path.join(s.cwd, "recording_*.mp4"))
        time.sleep(0.3)
        assert recording in open_files(s.pid), "the recording stays open after the unplug"
        s.press("Stop")
        s.wait_status("Stopped")
        wait_until(lambda: recording not in open_files(s.pid), 2, "the recording to be closed")
        codec, width, height, frames = probe(recording)
        assert (codec, width, height) == ("mpeg4", 640, 480)
        assert frames >= 1
        assert s.close() == 0


def test_unplug_during_a_recording_then_record_ends_the_file():
    with Session({"devices": [camera(unplug_after_frames=150)]}) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.press("Record (R)")
        wait_recording(s)
        s.wait_status("Camera stopped", timeout=10)
        s.press("Record (R)")
        s.wait_status("Recording stopped")
        (recording,) = glob.glob(os.path.join(s.cwd, "recording_*.mp4"))
        assert recording not in open_files(s.pid)
        assert probe(recording)[3] >= 1
        assert s.close() == 0


@contextlib.contextmanager
def read_only_folder():
    """A folder that the program cannot write in: not writable by its owner, or, for root (who
    writes anyway), a read-only file system mounted there."""
    folder = tempfile.mkdtemp(prefix="varnolde-ro-")
    mounted = False
    try:
        os.chmod(folder, 0o555)
        if os.access(folder, os.W_OK) and os.geteuid() == 0:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", folder],
                                     capture_output=True).returncode == 0
        probe_file = os.path.join(folder, "probe")
        try:
            open(probe_file, "w").close()
            os.unlink(probe_file)
            pytest.skip("no folder can be made read-only here (root without mount)")
        except OSError:
            pass
        yield folder
    finally:
        if mounted:
            subprocess.run(["umount", folder], check=False)
        os.chmod(folder, 0o755)
        shutil.rmtree(folder, ignore_errors=True)


def test_recording_into_a_folder_that_cannot_be_written_fails_with_the_error_box():
    with read_only_folder() as folder, Session({"devices": [camera()]}, cwd=folder) as s:
        s.press("Start")
        s.wait_status("Camera 0 started")
        s.press("Record (R)")
        assert s.wait_dialog() == ("Record", "Failed to start recording.")
        s.dismiss()
        assert s.status() == "Camera 0 started"
        assert os.listdir(folder) == []
        # The preview runs on, and a later Record fails the same way.
        s.press("Record (R)")
        assert s.wait_dialog() == ("Record", "Failed to start recording.")
        s.dismiss()
        assert s.close() == 0


def _corrupt_picture(path):
    with open(os.path.join(os.path.dirname(program_path()), "numpad2.jpg"), "rb") as f:
        data = bytearray(f.read())
    # A JPEG header followed by scrambled data: the decoder starts and then fails.
    for i in range(200, len(data), 7):
        data[i] ^= 0x5A
    with open(path, "wb") as f:
        f.write(data[: len(data) // 2])


def _garbage_picture(path):
    with open(path, "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + os.urandom(64 * 1024))


def _huge_picture(path):
    # The real picture with its frame header claiming 30000 by 30000 pixels: a small file whose
    # picture would need gigabytes.
    with open(os.path.join(os.path.dirname(program_path()), "numpad2.jpg"), "rb") as f:
        data = bytearray(f.read())
    for marker in (b"\xff\xc0", b"\xff\xc2"):
        at = data.find(marker)
        if at >= 0:
            data[at + 5:at + 9] = (30000).to_bytes(2, "big") * 2
            break
    else:
        raise AssertionError("numpad2.jpg has no frame header")
    with open(path, "wb") as f:
        f.write(data)


def _large_file(path):
    # A big file that is not a picture.
    with open(path, "wb") as f:
        f.truncate(300 * 1024 * 1024)


@pytest.mark.parametrize("make_picture", [_corrupt_picture, _garbage_picture, _huge_picture, _large_file],
                         ids=["corrupt", "garbage", "huge_picture", "large_file"])
def test_a_bad_keypad_picture_does_not_stop_start_up(make_picture, monkeypatch):
    here = tempfile.mkdtemp(prefix="varnolde-picture-")
    try:
        program = os.path.join(here, "varnolde")
        shutil.copy2(program_path(), program)
        make_picture(os.path.join(here, "numpad2.jpg"))
        monkeypatch.setenv("VARNOLDE_BINARY", program)
        with Session(None) as s:
            assert s.status() in ("numpad2.jpg not found", "Ready")
            s.press("Start")
            assert s.wait_dialog() == ("Select Camera", "Please select a camera first.")
            s.dismiss()
            assert s.close() == 0
    finally:
        shutil.rmtree(here, ignore_errors=True)
