"""One emulated camera for several processes, as a real one: processes that run one config with a
run directory share its controls and their events; one open at a time owns the stream, in whichever
process, and a killed owner lets it go; cameras are plugged in and pulled out while programs run,
with udev's links, sysfs and inotify on /dev following; v4l2-compliance runs on a camera another
process streams."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from test_v4l2_tools import KNOWN_FAILURES

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.dirname(HERE)
REPO = os.path.dirname(os.path.dirname(EMULATOR))
RUN = os.path.join(REPO, "tools", "run-with-camera")
LIBRARY = os.environ.get("CAMERA_EMULATOR_LIB", os.path.join(REPO, "build", "tools", "camera-emulator",
                                                             "libcamera_emulator.so"))
STREAM = os.path.join(os.path.dirname(LIBRARY), "camera-stream")
PROFILES = sorted(name[:-5] for name in os.listdir(os.path.join(EMULATOR, "profiles")) if name.endswith(".json"))

FOCUS_AUTO = 0x009A090C
FOCUS = 0x009A090A
ZOOM = 0x009A090D
FLAGS_CHANGED, VALUE_CHANGED = 2, 1
INACTIVE = 0x0010


def profile(name):
    with open(os.path.join(EMULATOR, "profiles", name + ".json")) as f:
        return json.load(f)


@pytest.fixture
def bed(tmp_path):
    """A config with a run directory, and how to run commands on it."""
    class Bed:
        config = tmp_path / "camera.json"
        run_dir = tmp_path / "run"
        started = []

        def write(self, devices):
            self.config.write_text(json.dumps({"run_dir": str(self.run_dir), "devices": devices}))

        def run(self, *command, timeout=60):
            return subprocess.run([RUN, str(self.config), "--", *command], capture_output=True, text=True,
                                  timeout=timeout)

        def start(self, *command):
            process = subprocess.Popen([RUN, str(self.config), "--", *command], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.started.append(process)
            return process

        def stream(self, *options):
            """camera-stream, once its first frame has come."""
            process = self.start(STREAM, *options)
            line = process.stdout.readline()
            assert line.startswith("streaming "), process.stderr.read()
            return process

        def session(self):
            return Session(self.start("python3", os.path.join(HERE, "v4l2_session.py")))

        def plug(self, index, *node):
            result = subprocess.run([RUN, "--plug", str(self.config), str(index), *node], capture_output=True,
                                    text=True, timeout=30)
            assert result.returncode == 0, result.stderr

        def pull(self, index):
            result = subprocess.run([RUN, "--pull", str(self.config), str(index)], capture_output=True,
                                    text=True, timeout=30)
            assert result.returncode == 0, result.stderr

    bed = Bed()
    bed.write([{"index": 0, "profile": "webcam-1080p"}])
    yield bed
    for process in bed.started:
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()


class Session:
    def __init__(self, process):
        self.process = process
        assert json.loads(process.stdout.readline()) == {"ready": True}, process.stderr.read()

    def __call__(self, op, **fields):
        self.process.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, self.process.stderr.read()
        return json.loads(line)


def ctl(bed, *options):
    result = bed.run("v4l2-ctl", "-d", "/dev/video0", *options)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_processes_share_control_values_and_events(bed):
    watcher = bed.session()
    fd = watcher("open", path="/dev/video0")["fd"]
    for control in (FOCUS, ZOOM):
        assert watcher("subscribe", fd=fd, control=control) == {"ok": True}

    # Each write comes from a process of its own; the watcher's poll() waits for it and wakes.
    cases = [
        # (writes, the events the watcher gets: control, changes, value, inactive)
        (["focus_automatic_continuous=0"], [(FOCUS, FLAGS_CHANGED | VALUE_CHANGED, 40, False)]),
        (["focus_absolute=150"], [(FOCUS, VALUE_CHANGED, 150, False)]),
        (["zoom_absolute=300"], [(ZOOM, VALUE_CHANGED, 300, False)]),
        (["focus_automatic_continuous=1"], [(FOCUS, FLAGS_CHANGED | VALUE_CHANGED, 40, True)]),
        (["focus_absolute=200"], []),  # refused while autofocus runs: no change, no event
    ]
    for writes, expected in cases:
        bed.run("v4l2-ctl", "-d", "/dev/video0", *[f"--set-ctrl={w}" for w in writes])
        got = []
        for _ in expected:
            event = watcher("wait_event", fd=fd, timeout_ms=10000)
            assert "timeout" not in event, f"no event after {writes}"
            got.append((event["id"], event["changes"], event["value"], bool(event["flags"] & INACTIVE)))
        assert got == expected, writes
        assert watcher("wait_event", fd=fd, timeout_ms=300) == {"timeout": True}, writes

    # The values are the camera's: a third process reads them, and they outlive every open.
    assert ctl(bed, "-C", "zoom_absolute") == "zoom_absolute: 300\n"
    watcher("close", fd=fd)
    assert ctl(bed, "-C", "focus_automatic_continuous", "-C", "zoom_absolute") == \
        "focus_automatic_continuous: 1\nzoom_absolute: 300\n"


def test_the_stream_owner_makes_the_other_opens_busy(bed):
    owner = bed.stream("--format", "MJPG", "--size", "1280x720")
    other = bed.session()
    fd = other("open", path="/dev/video0")["fd"]
    # uvcvideo: format, rate, input and buffer requests need the stream; asking and reading do not.
    cases = [
        ("S_FMT", {"width": 640, "height": 480, "fourcc": "YUYV"}, {"errno": "EBUSY"}),
        ("S_PARM", {"fps": 15}, {"errno": "EBUSY"}),
        ("S_INPUT", {}, {"errno": "EBUSY"}),
        ("REQBUFS", {"count": 2}, {"errno": "EBUSY"}),
        ("REQBUFS", {"count": 0}, {"errno": "EBUSY"}),
        ("TRY_FMT", {"width": 640, "height": 480, "fourcc": "YUYV"},
         {"ok": True, "width": 640, "height": 480, "fourcc": "YUYV"}),
        ("G_FMT", {}, {"ok": True, "width": 1280, "height": 720, "fourcc": "MJPG"}),
        ("S_CTRL", {"control": FOCUS_AUTO, "value": 0}, {"ok": True, "value": 0}),
        ("S_CTRL", {"control": FOCUS, "value": 100}, {"ok": True, "value": 100}),
        ("G_CTRL", {"control": FOCUS}, {"ok": True, "value": 100}),
    ]
    for name, arguments, expected in cases:
        assert other("call", fd=fd, ioctl=name, **arguments) == expected, name
    busy = bed.run("v4l2-ctl", "-d", "/dev/video0", "--stream-mmap", "--stream-count=2")
    assert "VIDIOC_REQBUFS returned -1 (Device or resource busy)" in busy.stderr

    # Once the owner has gone (its standard input closes), the stream is free.
    owner.stdin.close()
    assert owner.wait(timeout=10) == 0
    assert other("call", fd=fd, ioctl="REQBUFS", count=2) == {"ok": True}
    assert other("call", fd=fd, ioctl="S_FMT", width=640, height=480, fourcc="YUYV")["errno"] == "EBUSY"
    assert other("call", fd=fd, ioctl="REQBUFS", count=0) == {"ok": True}
    assert other("call", fd=fd, ioctl="S_FMT", width=640, height=480, fourcc="YUYV")["ok"]


def test_a_killed_owner_gives_up_the_stream(bed):
    owner = bed.stream()
    busy = bed.run("v4l2-ctl", "-d", "/dev/video0", "--stream-mmap", "--stream-count=2")
    assert "VIDIOC_REQBUFS returned -1 (Device or resource busy)" in busy.stderr  # v4l2-ctl exits 0
    owner.send_signal(signal.SIGKILL)
    owner.wait(timeout=10)
    stream = bed.run("v4l2-ctl", "-d", "/dev/video0", "--stream-mmap", "--stream-count=3")
    assert stream.returncode == 0, stream.stderr
    assert stream.stderr.count("<") == 3


def test_the_stand_in_resets_the_controls_as_a_browser_does(bed):
    ctl(bed, "--set-ctrl=focus_automatic_continuous=0", "--set-ctrl=zoom_absolute=200")
    ctl(bed, "--set-ctrl=focus_absolute=150")
    owner = bed.stream("--reset-controls")
    assert ctl(bed, "-C", "focus_automatic_continuous", "-C", "zoom_absolute") == \
        "focus_automatic_continuous: 1\nzoom_absolute: 100\n"
    owner.send_signal(signal.SIGTERM)
    assert owner.wait(timeout=10) == 0
    assert re.fullmatch(r"frames [1-9]\d*\n", owner.stdout.read())


def test_a_watch_of_a_node_sees_the_opens_and_closes_of_every_process(bed):
    # As the kernel gives for a device node: an open and a close, whoever makes them, and nothing for
    # the ioctls between them.
    bed.write([{"index": 0, "profile": "webcam-1080p"}, {"index": 2, "profile": "webcam-4k", "plugged": False}])
    program = bed.session()
    opens_and_closes = ["IN_OPEN", "IN_CLOSE_WRITE", "IN_CLOSE_NOWRITE"]
    assert program("watch", path="/dev/video0", events=opens_and_closes)["watch"] > 0
    assert program("watch", path="/dev/video2", events=opens_and_closes)["watch"] == -1  # not plugged
    ctl(bed, "--set-ctrl=zoom_absolute=200", "-C", "zoom_absolute")
    assert program("watched", timeout_ms=5000)["events"] == [["IN_OPEN", ""], ["IN_CLOSE_WRITE", ""]]
    stream = bed.stream()
    assert program("watched", timeout_ms=5000)["events"] == [["IN_OPEN", ""]]
    stream.stdin.close()
    assert stream.wait(timeout=10) == 0
    assert program("watched", timeout_ms=5000)["events"] == [["IN_CLOSE_WRITE", ""]]


@pytest.mark.parametrize("kind, after_stream, after_streaming_write", [
    # what the camera does when a stream starts: the values then, after focus 150 with autofocus off
    # written while it was idle, and after focus 200 written while it streamed and another stream
    ("kept", "150 0", "200 0"),
    ("idle_writes_lost", "40 1", "200 0"),  # the firmware keeps only what was written while streaming
    ("defaults", "40 1", "40 1"),  # every stream start: the power-up values
])
def test_cameras_that_forget_their_values_when_a_stream_starts(bed, kind, after_stream, after_streaming_write):
    bed.write([{"index": 0, "profile": "webcam-1080p", "controls_at_stream_start": kind}])
    watcher = bed.session()
    fd = watcher("open", path="/dev/video0")["fd"]
    assert watcher("subscribe", fd=fd, control=FOCUS) == {"ok": True}

    def focus():
        values = dict(line.split(": ") for line in ctl(bed, "-C", "focus_absolute,focus_automatic_continuous")
                      .splitlines())
        return f"{values['focus_absolute']} {values['focus_automatic_continuous']}"

    ctl(bed, "--set-ctrl=focus_automatic_continuous=0")
    ctl(bed, "--set-ctrl=focus_absolute=150")
    while "timeout" not in watcher("wait_event", fd=fd, timeout_ms=300):
        pass
    first = bed.stream()
    assert focus() == after_stream
    # The firmware's change says nothing to the driver: no control event.
    assert watcher("wait_event", fd=fd, timeout_ms=300) == {"timeout": True}
    ctl(bed, "--set-ctrl=focus_automatic_continuous=0")
    ctl(bed, "--set-ctrl=focus_absolute=200")
    first.stdin.close()
    assert first.wait(timeout=10) == 0
    second = bed.stream()
    assert focus() == after_streaming_write
    second.stdin.close()
    assert second.wait(timeout=10) == 0


def test_cameras_are_plugged_in_pulled_out_and_plugged_in_again(bed):
    bed.write([{"index": 0, "profile": "webcam-1080p"}, {"index": 2, "profile": "webcam-4k", "plugged": False}])
    four_k = profile("webcam-4k")
    by_id = f"/dev/v4l/by-id/usb-046d_{four_k['name'].replace(' ', '_')}_{four_k['serial']}-video-index0"
    by_path = "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0"
    program = bed.session()
    assert program("watch", path="/dev")["watch"] > 0
    assert [n for n in program("listdir", path="/dev")["names"] if n.startswith("video")] == ["video0"]
    assert program("open", path="/dev/video2") == {"errno": "ENOENT"}

    bed.plug(2)
    assert program("watched", timeout_ms=5000)["events"] == [["IN_CREATE", "video2"], ["IN_ATTRIB", "video2"]]
    assert [n for n in program("listdir", path="/dev")["names"] if n.startswith("video")] == ["video0", "video2"]
    assert program("realpath", path=by_id) == {"path": "/dev/video2", "exists": True}
    assert program("realpath", path=by_path) == {"path": "/dev/video2", "exists": True}
    usb = "/sys/class/video4linux/video2/device/../"
    for name, value in (("idVendor", "046d"), ("idProduct", "085e"), ("serial", four_k["serial"]),
                        ("speed", "5000")):
        assert program("read", path=usb + name) == {"text": value + "\n"}, name
    fd = program("open", path=by_id)["fd"]
    assert program("call", fd=fd, ioctl="S_CTRL", control=ZOOM, value=300)["ok"]

    bed.pull(2)
    assert program("watched", timeout_ms=5000)["events"] == [["IN_DELETE", "video2"]]
    assert program("call", fd=fd, ioctl="G_CTRL", control=ZOOM) == {"errno": "ENODEV"}
    assert program("open", path="/dev/video2") == {"errno": "ENOENT"}
    assert program("realpath", path=by_id)["exists"] is False
    assert program("read", path=usb + "idVendor") == {"errno": "ENOENT"}

    # Back, on another node, with its controls at their defaults; the old descriptor stays dead.
    bed.plug(2, "--node", "5")
    assert ["IN_CREATE", "video5"] in program("watched", timeout_ms=5000)["events"]
    assert program("realpath", path=by_id) == {"path": "/dev/video5", "exists": True}
    assert program("call", fd=fd, ioctl="G_CTRL", control=ZOOM) == {"errno": "ENODEV"}
    fresh = program("open", path="/dev/video5")["fd"]
    assert program("call", fd=fresh, ioctl="G_CTRL", control=ZOOM) == {"ok": True, "value": 100}
    devices = bed.run("v4l2-ctl", "--list-devices")
    assert f"{four_k['name']} (usb-0000:00:14.0-2):\n\t/dev/video5\n" in devices.stdout, devices.stdout


def test_a_pulled_camera_ends_a_stream_and_wakes_a_waiting_poll(bed):
    owner = bed.stream()
    waiting = bed.session()
    fd = waiting("open", path="/dev/video0")["fd"]
    assert waiting("subscribe", fd=fd, control=FOCUS) == {"ok": True}
    bed.pull(0)
    assert owner.wait(timeout=10) == 1
    assert "No such device" in owner.stderr.read()
    event = waiting("wait_event", fd=fd, timeout_ms=10000)
    assert event.get("errno") == "ENODEV" and event["revents"] & 0x18 == 0x18, event  # POLLERR | POLLHUP


# v4l2-compliance 1.22.1's further failures on an open that does not own the stream: uvcvideo
# refuses it the format, rate, input and buffer calls (EBUSY) while another process streams, and a
# real camera gives these same failures then (the tool's maintainer quotes the S_FMT one for a UVC
# camera streamed by v4l2-ctl).
BUSY_FAILURES = {
    "v4l2-test-formats.cpp(452): expected EINVAL, but got 16 when getting format for buftype 1",  # S_FMT
    "v4l2-test-formats.cpp(1395): ret && node->has_frmintervals",  # S_PARM
    "v4l2-test-formats.cpp(1806): doioctl(node, VIDIOC_S_FMT, &fmt)",  # scaling
    "v4l2-test-formats.cpp(1954): testBasicScaling(node, fmt)",
    "v4l2-test-buffers.cpp(573): ret && ret != EINVAL (got 16)",  # REQBUFS
    "v4l2-test-input-output.cpp(492): could not set input to 0",  # S_INPUT
}


@pytest.mark.parametrize("name", PROFILES)
def test_v4l2_compliance_beside_a_streaming_process(bed, name):
    bed.write([{"index": 0, "profile": name}])
    owner = bed.stream()
    result = bed.run("v4l2-compliance", "-d", "/dev/video0", timeout=240)
    output = result.stdout + result.stderr
    totals = re.search(r"Total for \S+ device /dev/video0: (\d+), Succeeded: (\d+), Failed: (\d+), "
                       r"Warnings: (\d+)", output)
    assert totals, output[-2000:]
    print(f"{name}: {totals.group(0)}")
    failures = {line.strip()[len("fail: "):] for line in output.splitlines() if line.strip().startswith("fail: ")}
    expected = KNOWN_FAILURES[name] | BUSY_FAILURES
    assert failures <= expected, "\n".join(sorted(failures - expected))
    assert BUSY_FAILURES <= failures, "the stream's owner did not keep the stream"
    # Controls and their events work from the second process as from the first.
    for test in ("VIDIOC_QUERY_EXT_CTRL/QUERYMENU", "VIDIOC_QUERYCTRL", "VIDIOC_(UN)SUBSCRIBE_EVENT/DQEVENT",
                 "VIDIOC_G_FMT", "VIDIOC_TRY_FMT"):
        assert f"test {test}: OK\n" in output, test
    owner.send_signal(signal.SIGTERM)
    assert owner.wait(timeout=10) == 0, "the streaming process did not stream throughout"
