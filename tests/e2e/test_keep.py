"""Keep without the window: varnolde-keeper on the shared emulated camera puts kept settings back
after a replug and after a browser-like program resets the camera while it streams; two identical
cameras sharing a serial keep their own focus by port; with nothing kept the keeper does not stay
and a replug leaves the camera's defaults."""

import json
import os
import subprocess
import sys
import time

import pytest

from varnolde_driver import Session, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
RUN = os.path.join(REPO, "tools", "run-with-camera")
BINARY = os.environ.get("VARNOLDE_BINARY", os.path.join(REPO, "build", "varnolde"))
KEEPER = os.path.join(os.path.dirname(BINARY), "varnolde-keeper")
LIBRARY = os.environ.get("CAMERA_EMULATOR_LIB", os.path.join(REPO, "build", "tools", "camera-emulator",
                                                             "libcamera_emulator.so"))
STREAM = os.path.join(os.path.dirname(LIBRARY), "camera-stream")
FAKE_LOGIND = os.path.join(HERE, "fake_logind.py")
# webcam-1080p's USB identity.
CAMERA = "046d:08e5"
SERIAL = "9D46D6AF"


@pytest.fixture
def bed(tmp_path):
    class Bed:
        config = tmp_path / "camera.json"
        environment = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"),
                           XDG_RUNTIME_DIR=str(tmp_path), XDG_STATE_HOME=str(tmp_path / "state"))
        keep_file = tmp_path / "config" / "varnolde" / "kept-settings"
        started = []

        log = tmp_path / "camera.jsonl"

        def cameras(self, *indexes, unplugged=(), **quirks):
            self.config.write_text(json.dumps({"run_dir": str(tmp_path / "run"), "log": str(self.log), "devices": [
                {"index": index, "profile": "webcam-1080p", "plugged": index not in unplugged, **quirks}
                for index in indexes]}))

        def logged(self):
            return [json.loads(line) for line in self.log.read_text().splitlines() if line]

        def keep(self, cameras):
            text = "varnolde-kept-settings 1\n"
            for key, values in cameras.items():
                text += f"\n[{key}]\n" + "".join(f"{name}={value}\n" for name, value in values.items())
            self.keep_file.parent.mkdir(parents=True)
            self.keep_file.write_text(text)

        def start(self, *command):
            return self.started_process([RUN, str(self.config), "--", *command])

        def started_process(self, command):
            process = subprocess.Popen(command, env=self.environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            self.started.append(process)
            return process

        def keeper(self):
            process = self.start(KEEPER)
            line = process.stderr.readline()
            assert "keeping" in line, line
            return process

        def focus(self, node=0):
            result = subprocess.run([RUN, str(self.config), "--", "v4l2-ctl", "-d", f"/dev/video{node}", "-C",
                                     "focus_absolute,focus_automatic_continuous"], env=self.environment,
                                    capture_output=True, text=True, timeout=30)
            assert result.returncode == 0, result.stderr
            values = dict(line.split(": ") for line in result.stdout.split("\n") if line)
            return int(values["focus_absolute"]), int(values["focus_automatic_continuous"])

        def within(self, seconds, wanted, node=0):
            """The focus and autofocus state once they are `wanted`, or the last reading at the end."""
            end = time.monotonic() + seconds
            while True:
                reading = self.focus(node)
                if reading == wanted or time.monotonic() > end:
                    return reading
                time.sleep(0.1)

        def replug(self, *indexes, verbs=("--pull", "--plug")):
            for verb in verbs:
                for index in indexes:
                    result = subprocess.run([RUN, verb, str(self.config), str(index)], env=self.environment,
                                            capture_output=True, text=True, timeout=30)
                    assert result.returncode == 0, result.stderr

    bed = Bed()
    yield bed
    for process in bed.started:
        if process.poll() is None:
            process.terminate()
        process.communicate(timeout=10)


def test_kept_focus_comes_back_after_a_replug_and_a_browsers_reset(bed):
    bed.cameras(0)
    bed.keep({f"{CAMERA} serial {SERIAL}": {"focus_auto": 0, "focus_absolute": 150}})
    bed.keeper()
    assert bed.within(2, (150, 0)) == (150, 0)

    # Replugged with no window open: the camera powers up with its defaults.
    bed.replug(0)
    assert bed.within(2, (150, 0)) == (150, 0)

    # A browser's capture resets every control to its default as it opens, then streams.
    stream = bed.start(STREAM, "--reset-controls")
    assert stream.stdout.readline().startswith("streaming "), stream.stderr.read()
    assert bed.within(2, (150, 0)) == (150, 0)
    assert stream.poll() is None  # still streaming


def test_two_identical_cameras_with_one_serial_keep_their_own_focus_by_port(bed):
    # Index 0 hangs on port 1-1, index 2 on port 1-2; both carry the profile's one serial.
    bed.cameras(0, 2)
    bed.keep({f"{CAMERA} port 1-1": {"focus_auto": 0, "focus_absolute": 150},
              f"{CAMERA} port 1-2": {"focus_auto": 0, "focus_absolute": 200}})
    bed.keeper()
    bed.replug(0, 2)
    assert bed.within(2, (150, 0), node=0) == (150, 0)
    assert bed.within(2, (200, 0), node=2) == (200, 0)


def test_a_camera_kept_by_its_serial_stays_kept_when_an_identical_one_is_plugged_in_beside_it(bed):
    # Kept while it was the only one, as the window files it: by its serial, and by its serial on
    # the port it was on (index 0 hangs on port 1-1).
    bed.cameras(0, 2, unplugged=(2,))
    kept = {"focus_auto": 0, "focus_absolute": 150}
    bed.keep({f"{CAMERA} serial {SERIAL}": kept, f"{CAMERA} serial {SERIAL} port 1-1": kept})
    bed.keeper()
    assert bed.within(2, (150, 0)) == (150, 0)

    # The second camera, with the same serial, on port 1-2: both are now known by their ports.
    bed.replug(2, verbs=("--plug",))
    bed.replug(0)
    assert bed.within(2, (150, 0), node=0) == (150, 0)
    assert bed.focus(node=2) == (40, 1)  # not kept: as it powered up


def test_with_nothing_kept_the_keeper_ends_and_a_replug_leaves_the_defaults(bed):
    bed.cameras(0)
    keeper = bed.start(KEEPER)
    assert keeper.wait(timeout=10) == 0
    assert not bed.keep_file.exists()
    bed.replug(0)
    time.sleep(1)
    assert bed.focus()[1] == 1  # autofocus on, as the camera powers up


@pytest.mark.parametrize("quirk", ["idle_writes_lost", "defaults"])
def test_kept_focus_holds_again_once_a_camera_that_forgets_at_stream_start_streams(bed, quirk):
    # idle_writes_lost: the values written while the camera was idle (the keeper's, at its start)
    # are gone once a stream starts. defaults: every stream start brings back the power-up values.
    # Neither says a word to the driver: only the open of the node shows.
    bed.cameras(0, controls_at_stream_start=quirk)
    bed.keep({f"{CAMERA} serial {SERIAL}": {"focus_auto": 0, "focus_absolute": 150}})
    bed.keeper()
    assert bed.within(2, (150, 0)) == (150, 0)
    # The keeper's own switch of autofocus comes back to it as a control event, and half a second
    # later it looks again: let that pass, so that only the opens can bring the values back.
    time.sleep(0.7)

    stream = bed.start(STREAM)
    assert stream.stdout.readline().startswith("streaming "), stream.stderr.read()
    assert bed.within(2, (150, 0)) == (150, 0)
    assert stream.poll() is None  # still streaming
    # The camera did forget, and the kept values were written again after it did.
    ops = bed.logged()
    forgot = next(i for i, op in enumerate(ops) if op["op"] == "controls_at_stream_start")
    assert ops[forgot]["kind"] == quirk
    assert any(op["op"] == "set" and op.get("control") == "focus_absolute" and op.get("applied") == 150
               for op in ops[forgot:])


def test_kept_settings_are_written_again_after_a_resume(bed):
    # logind on a bus of the test's own, which the keeper takes for the system bus.
    logind = bed.started_process([sys.executable, FAKE_LOGIND])
    address = logind.stdout.readline().strip()
    assert logind.stdout.readline() == "ready\n", logind.stderr.read()
    bed.environment["DBUS_SYSTEM_BUS_ADDRESS"] = address
    bed.cameras(0)
    bed.keep({f"{CAMERA} serial {SERIAL}": {"focus_auto": 0, "focus_absolute": 150}})
    bed.keeper()
    assert bed.within(2, (150, 0)) == (150, 0)

    def signal(line):
        logind.stdin.write(line + "\n")
        logind.stdin.flush()
        assert logind.stdout.readline() == "sent\n"

    def written_since(moment):
        return [op["control"] for op in bed.logged() if op["op"] == "set" and op["clock"] > moment]

    # A camera that kept its node over the sleep: nothing else happens, yet the kept values are
    # written again, in case it lost them.
    time.sleep(0.7)  # the keeper's look after its own first writes has passed
    signal("sleep")
    signal("resume")
    resumed = time.monotonic()
    time.sleep(1.5)
    assert written_since(resumed) == ["focus_auto", "focus_absolute"]

    # A camera that lost its power over the sleep comes back as a new device, at its defaults.
    signal("sleep")
    bed.replug(0)
    signal("resume")
    assert bed.within(2, (150, 0)) == (150, 0)
    assert "the machine resumed" in (bed.keep_file.parent.parent.parent / "state" / "varnolde" / "keeper.log").read_text()


def keepers_of(config_home):
    """The ids of the varnolde-keeper processes that keep the settings under `config_home`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                program = os.path.basename(f.read().split(b"\0")[0])
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if program == b"varnolde-keeper" and f"XDG_CONFIG_HOME={config_home}".encode() in environment:
            found.append(int(pid))
    return found


def test_keep_turned_on_in_the_window_brings_focus_back_after_a_replug_with_the_window_closed(bed, monkeypatch):

    for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME"):
        monkeypatch.setenv(name, bed.environment[name])
    bed.cameras(0)
    camera = json.loads(bed.config.read_text())
    try:
        with Session(dict(camera, log=str(bed.log) + ".window")) as s:
            s.press("Start")
            s.wait_status("Camera 0 started", timeout=10)
            s.wait_preview()
            s.key("k")
            s.wait_status("Keep settings on")
            assert s.checked("Keep settings") is True
            # Up or down from where autofocus left the lens, in steps of 5: autofocus goes off.
            steps = (150 - int(s.focus_text())) // 5
            s.key(*["d" if steps > 0 else "a"] * abs(steps))
            s.wait_status("Focus 150")
            assert s.checked("Autofocus") is False
            wait_until(lambda: "focus_absolute=150" in bed.keep_file.read_text(), 2, "the kept focus in the file")
            assert s.close() == 0
        assert len(keepers_of(bed.environment["XDG_CONFIG_HOME"])) == 1  # started by the window, still there

        bed.replug(0)
        assert bed.within(2, (150, 0)) == (150, 0)
    finally:
        # Keep off everywhere: with nothing kept, the keeper ends by itself.
        if bed.keep_file.exists():
            bed.keep_file.unlink()
        try:
            wait_until(lambda: not keepers_of(bed.environment["XDG_CONFIG_HOME"]), 5, "the keeper to end")
        finally:
            for pid in keepers_of(bed.environment["XDG_CONFIG_HOME"]):
                os.kill(pid, 9)
