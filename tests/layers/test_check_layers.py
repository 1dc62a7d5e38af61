"""The layer check finds what it is there to find, and passes a tree that keeps the layers."""

import os
import subprocess
import sys

import pytest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def run_check(root, core, window, widgets=""):
    files = {**core, **window}
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    if widgets:
        (root / "widgets").mkdir(exist_ok=True)
        (root / "widgets" / widgets).write_text("")
    result = subprocess.run(
        [sys.executable, CHECK, "--root", str(root), "--widgets-headers", str(root / "widgets"),
         "--core", *[str(root / n) for n in core], "--window", *[str(root / n) for n in window]],
        capture_output=True, text=True)
    return result.returncode, result.stdout


WINDOW = {
    "app/webcam_app.h": '#include "input/key_event.h"\n#include <QObject>\n',
    "preview/preview_label.h": "#include <QLabel>\n",
    "input/keys.cpp": '#include "app/webcam_app.h"\nvoid varnolde::WebcamApp::_on_key() {}\n',
}
CORE = {
    "input/key_event.h": "#include <string>\n",
    "input/key_table.cpp": '#include "input/key_event.h"\n#include <QString>\n',
}


@pytest.mark.parametrize("core_extra, window_extra, expected", [
    ({}, {}, None),
    ({"input/key_table.h": '#include "app/webcam_app.h"\n'}, {},
     "input/key_table.h:1: a core file includes the window's app/webcam_app.h"),
    ({"preview/frame_pass.cpp": '#include <string>\n#  include "preview/preview_label.h"\n'}, {},
     "preview/frame_pass.cpp:2: a core file includes the window's preview/preview_label.h"),
    ({"controls/rules.cpp": "#include <QLabel>\n"}, {},
     "controls/rules.cpp:1: a core file includes the Qt Widgets header <QLabel>"),
    ({"controls/rules.cpp": "#include <QtWidgets/QComboBox>\n"}, {},
     "controls/rules.cpp:1: a core file includes the Qt Widgets header <QtWidgets/QComboBox>"),
    ({"preview/frame_pass.cpp": '#include "bench/measure/measure_log.h"\n'}, {},
     "preview/frame_pass.cpp:1: the product includes bench/measure/measure_log.h"),
    ({}, {"app/main_gui.cpp": '#ifdef X\n#include "bench/measure/measure_log.h"\n#endif\n'},
     "app/main_gui.cpp:2: the product includes bench/measure/measure_log.h"),
    ({}, {"camera/combo_text.cpp": '#include "app/webcam_app.h"\nvoid f() {}\n'},
     "camera/combo_text.cpp:1: includes app/webcam_app.h but implements no WebcamApp operation"),
], ids=["layers kept", "core includes the application header",
        "core includes a widget of its own folder", "core includes a Qt widget",
        "core includes a Qt widget by module path", "core includes bench",
        "window includes bench under a condition", "plain-type user includes the application header"])
def test_check_layers(tmp_path, core_extra, window_extra, expected):
    code, output = run_check(tmp_path, {**CORE, **core_extra}, {**WINDOW, **window_extra}, "QLabel")
    if expected is None:
        assert (code, output) == (0, "")
    else:
        assert code == 1
        assert output.splitlines() == [expected]
