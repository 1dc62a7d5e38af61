#!/usr/bin/python3
"""What taking a camera's frames in its own format costs, per frame: through cv::VideoCapture
(conversion off: OpenCV copies each frame twice inside `read`), straight from the driver's
mapped buffers (DQBUF, read the frame, QBUF), and through the program's capture on those buffers. Runs capture_read_cost (built beside the program,
tools/perf/) on the emulated camera and prints one Markdown table:

    tools/perf/capture-read-cost.py --build build --frames 300 --modes 1920x1080@30 1920x1080@30mjpeg

CPU per frame is the process's CPU over the measured frames minus the emulated camera's rendering
and encoding over the same window (its counters in the emulator's log), given in ms and in
memcpys of the display frame (width x height x 4 bytes) timed in the same run.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from perf_figures import cell, counters_at, markdown_table  # noqa: E402

COUNTER_INTERVAL = 0.25
WAYS = ["opencv", "mmap", "varnolde"]


def camera_config(mode, log):
    """One camera offering the mode; an MJPEG mode offers YUYV at the same size too, at 5 fps,
    as USB webcams do."""
    size, rest = mode.split("@")
    width, height = (int(v) for v in size.split("x"))
    mjpeg = rest.endswith("mjpeg")
    fps = int(rest.removesuffix("mjpeg"))
    formats = [{"fourcc": "YUYV", "frames": [{"sizes": [[width, height]], "fps": [5 if mjpeg else fps]}]}]
    if mjpeg:
        formats.append({"fourcc": "MJPG", "frames": [{"sizes": [[width, height]], "fps": [fps]}]})
    config = {"log": log, "frames_log_interval": COUNTER_INTERVAL,
              "devices": [{"index": 0, "name": "Read Cost Cam", "formats": formats}]}
    return config, width, height, fps, "MJPG" if mjpeg else "YUYV"


def run(tool, way, mode, warmup, frames):
    tmp = tempfile.mkdtemp(prefix="varnolde-read-cost-")
    log_path = os.path.join(tmp, "camera-log.jsonl")
    config, width, height, fps, fourcc = camera_config(mode, log_path)
    config_path = os.path.join(tmp, "camera.json")
    with open(config_path, "w") as f:
        json.dump(config, f)
    env = dict(os.environ, CAMERA_EMULATOR_LIB=os.path.join(os.path.dirname(os.path.dirname(tool)),
                                                           "camera-emulator", "libcamera_emulator.so"),
               OPENCV_LOG_LEVEL="SILENT")
    out = subprocess.run([os.path.join(REPO, "tools", "run-with-camera"), config_path, "--", tool, way,
                          "0", fourcc, str(width), str(height), str(fps), str(warmup), str(frames)],
                         env=env, check=True, capture_output=True, text=True).stdout
    window = json.loads(out.strip().splitlines()[-1])
    with open(log_path) as f:
        log = [json.loads(line) for line in f if line.strip()]
    streamon = max(e["clock"] for e in log if e["op"] == "streamon" and e.get("ok"))
    lines = [e for e in log if e["clock"] >= streamon and "delivered" in e]
    start, end = counters_at(lines, window["begin"]), counters_at(lines, window["end"])
    render = end["render_cpu_s"] - start["render_cpu_s"]
    delivered = end["delivered"] - start["delivered"]
    return {"cpu_ms": 1000 * (window["cpu_s"] - render) / window["frames"],
            "render_ms": 1000 * render / window["frames"], "delivered": delivered,
            "bytes": window["bytes"], "width": width, "height": height}


def memcpy_ms(width, height, copies=40):
    import ctypes
    import time
    size = width * height * 4
    source = ctypes.create_string_buffer(b"\x5a" * size, size)
    target = ctypes.create_string_buffer(size)
    times = []
    for i in range(copies + 2):
        began = time.perf_counter()
        ctypes.memmove(target, source, size)
        if i >= 2:
            times.append(time.perf_counter() - began)
    return 1000 * sorted(times)[len(times) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--modes", nargs="+", default=["1920x1080@30", "1920x1080@30mjpeg"])
    parser.add_argument("--warmup", type=int, default=30)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--runs", type=int, default=1, help="runs per way and mode, taken in turn")
    args = parser.parse_args()
    tool = os.path.join(os.path.abspath(args.build), "tools", "perf", "capture_read_cost")
    rows = []
    for mode in args.modes:
        results = {way: [] for way in WAYS}
        for _ in range(args.runs):
            for way in WAYS:
                results[way].append(run(tool, way, mode, args.warmup, args.frames))
        first = results[WAYS[0]][0]
        copy = memcpy_ms(first["width"], first["height"])
        cpu = {way: sorted(r["cpu_ms"] for r in found)[len(found) // 2] for way, found in results.items()}
        rows.append([mode, cell(cpu["opencv"], 3), cell(cpu["mmap"], 3), cell(cpu["varnolde"], 3),
                     cell(cpu["opencv"] - cpu["mmap"], 3), cell(copy, 3), cell((cpu["opencv"] - cpu["mmap"]) / copy, 2),
                     cell(sorted(r["render_ms"] for r in results["mmap"])[0], 3),
                     str(first["bytes"])])
    print(markdown_table(["mode", "OpenCV read ms/frame", "driver's buffers ms/frame",
                          "Varnolde's capture on them ms/frame", "saved ms",
                          "memcpy of display frame ms", "saved in memcpys", "camera render ms (taken off)",
                          "frame bytes"], rows))
    print(f"\nload average: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
