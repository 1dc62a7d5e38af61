#!/usr/bin/env bash
# Makes the README's screenshot: the Varnolde window under Xvfb with the demo's emulated camera
# running, its focus stepped by hand to the sharp point, peaking and the magnifier on, saved as a
# PNG.
#
# tools/screenshot.sh [BUILD_DIR] [OUTPUT]     (defaults: build, docs/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=$(realpath -m "${2:-docs/screenshot.png}")
[ -x "$build/varnolde" ] || { echo "no program at $build/varnolde: build it first" >&2; exit 1; }
mkdir -p "$(dirname "$out")"

VARNOLDE_BINARY="$build/varnolde" \
CAMERA_EMULATOR_LIB="$build/tools/camera-emulator/libcamera_emulator.so" \
/usr/bin/python3 - "$out" <<'PY'
import json, sys, time
sys.path.insert(0, "tests/e2e")
from varnolde_driver import Session, wait_until

with open("tools/camera-emulator/demo.json") as f:
    demo = json.load(f)
with Session(demo) as s:
    s.wait_status("Ready")
    s.press("Start")
    s.wait_status("Camera 0 started")
    s.wait_preview()
    s.key(*["KP_0"] * 10)  # focus by hand, ten steps down to where the demo camera is sharp
    wait_until(lambda: s.status() == "Focus 150", 10, "the manual focus 150")
    s.key("p", "l")  # peaking, and the magnifier on the middle of the picture
    wait_until(lambda: s.status() == "Magnifier: ON", 10, "the magnifier")
    s.move_pointer(1700, 900)  # the pointer off the preview, where no control shows a tip
    time.sleep(2)  # the sharpness meter settles on the new focus
    s.screenshot(sys.argv[1])
    s.close()
print(f"wrote {sys.argv[1]}")
PY
