"""The standard V4L2 tools of Debian's v4l-utils on the emulated camera, as on a real one: v4l2-ctl
lists, describes and streams it, and v4l2-compliance (the V4L2 maintainers' test suite for drivers)
passes on every camera profile except for the failures listed in KNOWN_FAILURES, which a real UVC
camera shows too on a current kernel (see the emulator's README)."""

import json
import os
import re
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.dirname(HERE)
RUN = os.path.join(os.path.dirname(os.path.dirname(EMULATOR)), "tools", "run-with-camera")
PROFILES = sorted(name[:-5] for name in os.listdir(os.path.join(EMULATOR, "profiles")) if name.endswith(".json"))

# v4l2-compliance 1.22.1's failures that the cameras we imitate show on a current kernel too.
LOCKED_MANUAL_CONTROLS = {
    # uvcvideo refuses writes to a manual control while its automatic mode runs (EACCES); the
    # tool writes every control, focus_absolute and exposure_time_absolute among them.
    "v4l2-test-controls.cpp(489): s_ctrl returned an error (13)",
    "v4l2-test-controls.cpp(736): s_ext_ctrls returned an error (13)",
}
KNOWN_FAILURES = {name: set(LOCKED_MANUAL_CONTROLS) for name in PROFILES}
# The kernel names NV12 "Y/UV 4:2:0"; the tool still expects the older "Y/CbCr 4:2:0".
KNOWN_FAILURES["webcam-4k"] |= {
    "v4l2-test-formats.cpp(263): fmtdesc.description mismatch: was 'Y/UV 4:2:0', expected 'Y/CbCr 4:2:0'"}


def run_on_camera(tmp_path, devices, *command, timeout=240):
    config = tmp_path / "camera.json"
    config.write_text(json.dumps({"devices": devices}))
    env = dict(os.environ)
    return subprocess.run([RUN, str(config), "--", *command], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("profile", PROFILES)
def test_v4l2_compliance_passes_but_for_the_known_failures(tmp_path, profile):
    result = run_on_camera(tmp_path, [{"index": 0, "profile": profile}],
                           "v4l2-compliance", "-d", "/dev/video0", "-s")
    output = result.stdout + result.stderr
    totals = re.search(r"Total for \S+ device /dev/video0: (\d+), Succeeded: (\d+), Failed: (\d+), "
                       r"Warnings: (\d+)", output)
    assert totals, output[-2000:]
    print(f"{profile}: {totals.group(0)}")
    failures = {line.strip()[len("fail: "):] for line in output.splitlines() if line.strip().startswith("fail: ")}
    assert failures <= KNOWN_FAILURES[profile], "\n".join(sorted(failures - KNOWN_FAILURES[profile]))
    assert int(totals.group(3)) <= len(KNOWN_FAILURES[profile])


def test_v4l2_ctl_lists_describes_and_streams_the_camera(tmp_path):
    camera = [{"index": 0, "profile": "webcam-1080p"},
              {"index": 1, "profile": "webcam-1080p", "metadata_node": True},
              {"index": 2, "profile": "laptop-camera"}]
    with open(os.path.join(EMULATOR, "profiles", "webcam-1080p.json")) as f:
        name = json.load(f)["name"]

    devices = run_on_camera(tmp_path, camera, "v4l2-ctl", "--list-devices")
    assert devices.returncode == 0, devices.stderr
    assert f"{name} (usb-0000:00:14.0-1):\n\t/dev/video0\n\t/dev/video1\n" in devices.stdout

    formats = run_on_camera(tmp_path, camera, "v4l2-ctl", "-d", "/dev/video0", "--list-formats-ext")
    assert formats.returncode == 0, formats.stderr
    assert "'YUYV' (YUYV 4:2:2)" in formats.stdout and "'MJPG' (Motion-JPEG, compressed)" in formats.stdout
    assert "Size: Discrete 1920x1080\n\t\t\tInterval: Discrete 0.033s (30.000 fps)" in formats.stdout

    controls = run_on_camera(tmp_path, camera, "v4l2-ctl", "-d", "/dev/video0", "--list-ctrls-menus")
    assert controls.returncode == 0 and not controls.stderr, controls.stderr
    assert re.search(r"focus_absolute 0x009a090a \(int\) +: min=0 max=250 step=5 default=0 value=\d+ "
                     r"flags=inactive", controls.stdout), controls.stdout
    assert "\t\t\t\t3: Aperture Priority Mode" in controls.stdout

    stream = run_on_camera(tmp_path, camera, "v4l2-ctl", "-d", "/dev/video2", "--stream-mmap",
                           "--stream-count=10", timeout=60)
    assert stream.returncode == 0, stream.stderr
    assert stream.stderr.count("<") == 10  # one mark per frame, on stderr
