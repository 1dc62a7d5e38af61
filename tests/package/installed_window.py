"""The installed program's window, read through the end-to-end driver (run by package_test.sh).

installed_window.py PROGRAM FIND_PICTURE PICTURE

Starts PROGRAM on a private X server with no camera and checks what a user sees first: the
window titled "Varnolde" with the status "Ready" (not "numpad2.jpg not found"), the window icon,
and the keypad picture PICTURE shown unscaled in the window; then closes it as a window manager
would and expects a clean exit.
"""

import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from varnolde_driver import Session  # noqa: E402


def main(program, find_picture, picture):
    os.environ["VARNOLDE_BINARY"] = program
    failures = []
    with tempfile.TemporaryDirectory(prefix="varnolde-installed-") as tmp, Session(None) as s:
        print(f"window title {s.title()!r}, status {s.status()!r}")
        if s.title() != "Varnolde":
            failures.append(f"the window is titled {s.title()!r}")
        try:
            s.wait_status("Ready")
        except AssertionError as error:
            failures.append(str(error))

        icon = subprocess.run(["xprop", "-display", s.display, "-name", "Varnolde", "_NET_WM_ICON"],
                              capture_output=True, text=True, timeout=20).stdout.splitlines()
        print(icon[0][:80] if icon else "no _NET_WM_ICON")
        if not icon or "Icon (128 x 128)" not in icon[0]:
            failures.append("the window has no 128x128 icon")

        shot = os.path.join(tmp, "window.png")
        s.screenshot(shot)
        if subprocess.run([find_picture, shot, picture], timeout=60).returncode != 0:
            failures.append("the keypad picture is not shown in the window")

        status = s.close()
        if status != 0:
            failures.append(f"the program ended with status {status} on the close request")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
