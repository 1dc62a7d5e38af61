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
import importlib.util
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from perf_figures import cell, counters_at, markdown_table  # noqa: E402

WAYS = ["opencv", "mmap", "varnolde"]

# The performance script's cameras and its memcpy of a display frame, so that both measure alike.
_spec = importlib.util.spec_from_file_location("perf_e2e", os.path.join(HERE, "perf-e2e.py"))
perf_e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(perf_e2e)


def run(tool, way, mode, warmup, frames):
    tmp = tempfile.mkdtemp(prefix="varnolde-read-cost-")
    log_path = os.path.join(tmp, "camera-log.jsonl")
    config = perf_e2e.camera_config(mode, log=log_path)
    width, height, fps = perf_e2e.parse_mode(mode)
    fourcc = "MJPG" if perf_e2e.is_mjpeg(mode) else "YUYV"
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
        copy = perf_e2e.display_frame_memcpy_ms(first["width"], first["height"])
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
