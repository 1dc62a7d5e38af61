#!/usr/bin/env python3
"""Checks the includes of the program's two layers.

Fails, naming the file and the line, when
- a core file includes a window file, or a Qt Widgets header;
- a product file includes anything under bench/;
- a file outside app/ includes the application class's header without implementing one of its
  operations (plain types live in their subsystem's folders).

    check_layers.py --root SRC --widgets-headers DIR --core FILE... --window FILE...
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
APP_HEADER = "app/webcam_app.h"


def includes(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1), match.group(2)


def is_widgets_header(kind, name, widgets_headers):
    if kind != "<":
        return False
    if name.startswith("QtWidgets/"):
        return True
    return bool(widgets_headers) and os.path.isfile(os.path.join(widgets_headers, name))


def problems(root, core, window, widgets_headers):
    def relative(path):
        return os.path.relpath(os.path.abspath(path), root).replace(os.sep, "/")

    core = sorted(relative(p) for p in core)
    window = sorted(relative(p) for p in window)
    window_set = set(window)
    found = []
    for path in core + window:
        full = os.path.join(root, path)
        text = open(full, encoding="utf-8").read()
        for number, kind, name in includes(full):
            where = f"{path}:{number}"
            if name.startswith("bench/"):
                found.append(f"{where}: the product includes {name}")
            if path in core and kind == '"' and name in window_set:
                found.append(f"{where}: a core file includes the window's {name}")
            elif (name == APP_HEADER and not path.startswith("app/")
                    and "WebcamApp::" not in text):
                found.append(f"{where}: includes {APP_HEADER} but implements no WebcamApp operation")
            if path in core and is_widgets_header(kind, name, widgets_headers):
                found.append(f"{where}: a core file includes the Qt Widgets header <{name}>")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True)
    parser.add_argument("--widgets-headers", default="")
    parser.add_argument("--core", nargs="+", required=True)
    parser.add_argument("--window", nargs="+", required=True)
    args = parser.parse_args()
    found = problems(os.path.abspath(args.root), args.core, args.window, args.widgets_headers)
    for problem in found:
        print(problem)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
