#!/usr/bin/python3
"""End-to-end performance of Varnolde against the emulated camera, and of the peers a Linux user
would pick instead, under Xvfb with the xcb platform. Prints one table (Markdown).

    make perf                    # builds build-perf (VARNOLDE_MEASURE=ON) and runs this
    tools/perf/perf-e2e.py --build build-perf --seconds 5 --modes 1280x720@30 --peers ffplay

For each camera mode, Varnolde is started through the end-to-end driver (tests/e2e), Start is
pressed, and after a warm-up the window of --seconds is measured: the frames the camera produced
and delivered (from the emulator's counters), the frames painted (the program's timing records),
the dequeue-to-paint latency of each painted frame, the resident memory, and the CPU time of the
program and of the X server (/proc/PID/stat) per delivered frame; the emulated camera renders
inside the reader's DQBUF, on the reader's thread, and its render time is taken off the reader's
CPU. The peers run the same emulated camera under tools/run-with-camera, each on its own Xvfb.
With --peaking, Varnolde runs each mode a second time with focus peaking on (key P), a row of
its own. Then the start-up: exec to the window shown and Start to the first frame painted, with no camera
and with two emulated cameras, and the enumeration's probes against one open alone.
With --doc, the summary beside the peers and the start-up table are also written between their
markers in that document (make perf: docs/performance.md), headed by the date, the machine and
the command.
"""

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from frames_on_screen import FramesOnScreen  # noqa: E402
from perf_figures import (STARTUP_HEADERS, SUMMARY_HEADERS, cell, counters_at,  # noqa: E402
                          enumeration_figures, first_paint_after, machine_text, markdown_table, memcpy_ms,
                          parse_measure_log, parse_perf_report, percentile, proc_cpu_seconds, proc_group,
                          replace_block, rss_mib, run_heading, shown_figures, summary_row, window_figures)

TICKS = os.sysconf("SC_CLK_TCK")
OPEN_TIMEOUT = 8.0  # seconds a peer has to open the camera at all
COUNTER_INTERVAL = 0.25  # seconds between the emulator's "frames" lines
SLOW_OPEN_MS = 400  # the slow start-up case: each emulated camera takes this long to open
MODES = ["1280x720@30", "1920x1080@30", "1920x1080@60", "3840x2160@30", "1920x1080@30mjpeg",
         "3840x2160@30mjpeg", "1920x1080@30 on 1366x768", "1920x1080@30mjpeg on 1366x768",
         "3840x2160@30mjpeg on 1920x1080"]
# The uncompressed rate of a camera that sends MJPEG at the mode's rate, as USB webcams give the
# same size uncompressed: a few frames per second.
MJPEG_CAMERA_YUYV_FPS = 5
WINDOW_GEOMETRY = "4000x2400x24"  # room for a 4K picture beside the controls


def camera_mode(mode):
    """The camera's part of a mode: "1920x1080@30mjpeg on 1366x768" is the camera's 1920x1080@30mjpeg
    shown on a screen of 1366x768, where the window fits the screen and the preview is scaled."""
    return mode.split(" on ")[0]


def screen_of(mode):
    """The X server's screen of a mode shown on a screen of its own ("1366x768x24"), or None."""
    parts = mode.split(" on ")
    return f"{parts[1]}x24" if len(parts) > 1 else None


def parse_mode(text):
    size, fps = camera_mode(text).removesuffix("mjpeg").split("@")
    width, height = size.split("x")
    return int(width), int(height), int(fps)


def is_mjpeg(mode):
    """A mode "WIDTHxHEIGHT@FPSmjpeg": the camera sends real JPEG frames at that rate (and the same
    size uncompressed, at MJPEG_CAMERA_YUYV_FPS)."""
    return camera_mode(mode).endswith("mjpeg")


def camera_config(mode, log=None, count=1, open_delay_ms=0):
    width, height, fps = parse_mode(mode)
    if is_mjpeg(mode):
        picture = {"formats": [
            {"fourcc": "YUYV", "frames": [{"sizes": [[width, height]], "fps": [MJPEG_CAMERA_YUYV_FPS]}]},
            {"fourcc": "MJPG", "frames": [{"sizes": [[width, height]], "fps": [fps]}]}]}
    else:
        picture = {"sizes": [[width, height]], "fps": fps}
    config = {"frames_log_interval": COUNTER_INTERVAL,
              "devices": [{"index": i, "name": f"Perf Cam {i}", **picture, "open_delay_ms": open_delay_ms}
                          for i in range(count)]}
    if log:
        config["log"] = log
    return config


def read(path):
    with open(path) as f:
        return f.read()


def cpu_of(pid):
    return proc_cpu_seconds(read(f"/proc/{pid}/stat"), TICKS)


def sample(pid, x_pid):
    """(time, CPU seconds of pid, CPU seconds of the X server) at one moment."""
    return time.monotonic(), cpu_of(pid), cpu_of(x_pid) if x_pid else None


def group_cpu(group):
    """CPU seconds of the live processes of a process group."""
    total = 0.0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                text = read(f"/proc/{entry}/stat")
            except OSError:
                continue
            if proc_group(text) == group:
                total += proc_cpu_seconds(text, TICKS)
    return total


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def streaming_lines(log, before):
    """The counter lines of the open that streamed last before `before` (its streamon onwards)."""
    streamons = [e["clock"] for e in log if e["op"] == "streamon" and e.get("ok") and e["clock"] <= before]
    if not streamons:
        return []
    since = max(streamons)
    return [e for e in log if e["clock"] >= since and "delivered" in e]


def display_frame_memcpy_ms(width, height, copies=40):
    """A memcpy of one display frame (32-bit pixels), timed on this machine now: the median of
    `copies` copies after two to warm the pages and caches."""
    import ctypes

    size = width * height * 4
    source = ctypes.create_string_buffer(b"\x5a" * size, size)
    target = ctypes.create_string_buffer(size)
    times = []
    for i in range(copies + 2):
        began = time.perf_counter()
        ctypes.memmove(target, source, size)
        if i >= 2:
            times.append(time.perf_counter() - began)
    return memcpy_ms(times)


def profile(pids, seconds):
    """Where each process spends its CPU over `seconds`: perf record on each (sampling at about
    1 kHz, the whole process with its threads), then the hottest entries of each by thread, shared
    object and symbol. {name: entries} or {name: "reason"} where perf could not record."""
    if shutil.which("perf") is None:
        return {name: "perf is not installed (Debian package: linux-perf)" for name in pids}
    tmp = tempfile.mkdtemp(prefix="varnolde-profile-")
    try:
        recorders = {name: subprocess.Popen(["perf", "record", "-q", "-F", "997", "-e", "cpu-clock", "-p",
                                             str(pid), "-o", os.path.join(tmp, f"{i}.data"), "--", "sleep",
                                             str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                     for i, (name, pid) in enumerate(pids.items())}
        found = {}
        for i, (name, recorder) in enumerate(recorders.items()):
            _, errors = recorder.communicate(timeout=seconds + 60)
            if recorder.returncode != 0:
                found[name] = f"perf record failed: {errors.decode(errors='replace').strip()[-200:]}"
                continue
            reports = []
            for keys, limit in (("comm,dso", 8), ("comm,dso,sym", 12)):
                report = subprocess.run(["perf", "report", "-i", os.path.join(tmp, f"{i}.data"), "--stdio",
                                         "--no-children", "--sort", keys, "-g", "none", "-t", "|"],
                                        capture_output=True, text=True, timeout=120)
                reports.append(parse_perf_report(report.stdout, limit=limit))
            found[name] = reports
        return found
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# --- Varnolde ---

def shown_area(width, height):
    """The least screen area a frame's update covers: a quarter of the frame, as a viewer may scale
    the picture down to its window."""
    return width * height // 4


def run_varnolde(mode, seconds, warmup, profile_seconds=0, peaking=False):
    import varnolde_driver

    width, height, fps = parse_mode(mode)
    tmp = tempfile.mkdtemp(prefix="varnolde-perf-")
    measure_path = os.path.join(tmp, "measure.txt")
    os.environ["VARNOLDE_MEASURE_LOG"] = measure_path
    try:
        with varnolde_driver.Session(camera_config(mode), screen=screen_of(mode)) as s:
            x_pid = s._xvfb.pid
            s.wait_status("Ready", timeout=30)
            if not screen_of(mode):
                # The frame at its own size, as the mode says, whatever room the window has.
                s.key("s")
                s.wait_status("Actual size: ON")
            s.press("Start")
            s.wait_status("Camera 0 started", timeout=30)
            s.wait_preview(timeout=30)
            if peaking:
                s.key("p")  # focus peaking on, before the warm-up
            rss_first = rss_mib(read(f"/proc/{s.pid}/status"))
            # A scaled preview lies within its screen.
            screen_size = screen_of(mode)
            shown_width, shown_height = ((min(width, int(screen_size.split("x")[0])),
                                          min(height, int(screen_size.split("x")[1])))
                                         if screen_size else (width, height))
            screen = FramesOnScreen(s.display, shown_area(shown_width, shown_height))
            screen.start()
            time.sleep(warmup)
            rss_start = rss_mib(read(f"/proc/{s.pid}/status"))
            bus_group = varnolde_driver._bus[0].pid  # the driver's D-Bus and accessibility buses
            bus0 = group_cpu(bus_group)
            t0, cpu0, x0 = sample(s.pid, x_pid)
            screen0 = screen.frames
            time.sleep(seconds)
            t1, cpu1, x1 = sample(s.pid, x_pid)
            screen_shown = screen.frames - screen0
            screen.stop()
            bus1 = group_cpu(bus_group)
            rss_end = rss_mib(read(f"/proc/{s.pid}/status"))
            time.sleep(3 * COUNTER_INTERVAL)  # a counter line after the window
            log = s.control_log()
            # After the window, so that the sampling's own cost is not in the figures above.
            profiles = profile({"Varnolde": s.pid, "X server": x_pid}, profile_seconds) if profile_seconds else {}
            status = s.close(timeout=30)
        if status != 0:
            raise RuntimeError(f"Varnolde ended with status {status}")
        measure = parse_measure_log(read(measure_path))
    finally:
        del os.environ["VARNOLDE_MEASURE_LOG"]
        shutil.rmtree(tmp, ignore_errors=True)
    lines = streaming_lines(log, t0)
    figures = window_figures(counters_at(lines, t0), counters_at(lines, t1), cpu1 - cpu0, x1 - x0, t1 - t0)
    shown = shown_figures(measure["frames"], t0, t1)
    figures.update(shown)
    figures["shown_ratio"] = shown["shown"] / figures["delivered"] if figures["delivered"] else None
    figures["latency_median_ms"] = percentile(shown["latencies_ms"], 0.5)
    figures["latency_p95_ms"] = percentile(shown["latencies_ms"], 0.95)
    figures["interval_ms"] = 1000 / fps
    figures["rss"] = (rss_first, rss_start, rss_end)
    figures["screen_shown"] = screen_shown
    figures["bus_cpu_ms"] = 1000 * (bus1 - bus0) / figures["delivered"] if figures["delivered"] else None
    figures["profiles"] = profiles
    return figures


# --- the peers ---

def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# The Debian package of each peer's program, where its name differs.
PACKAGES = {"ffplay": "ffmpeg", "qv4l2": "qv4l2", "v4l2-ctl": "v4l-utils"}

RECEIVE_ONLY = "v4l2-ctl --stream-mmap (receives the frames, shows none)"

PEERS = {
    # name: (command for a mode, extra environment, keys to send once its window shows)
    "ffplay": (lambda w, h, fps: ["ffplay", "-hide_banner", "-loglevel", "error", "-f", "v4l2",
                                  "-video_size", f"{w}x{h}", "-framerate", str(fps), "-i", "/dev/video0"],
               {}, None),
    "ffplay (SDL software renderer)": (lambda w, h, fps: ["ffplay", "-hide_banner", "-loglevel", "error",
                                                         "-f", "v4l2", "-video_size", f"{w}x{h}",
                                                         "-framerate", str(fps), "-i", "/dev/video0"],
                                       {"SDL_RENDER_DRIVER": "software"}, None),
    "qv4l2": (lambda w, h, fps: ["qv4l2", "-d", "/dev/video0"], {"QT_QPA_PLATFORM": "xcb"}, None),
    "qv4l2 -R (raw mode, without libv4l2)": (lambda w, h, fps: ["qv4l2", "-R", "-d", "/dev/video0"],
                                             {"QT_QPA_PLATFORM": "xcb"}, None),
    "guvcview": (lambda w, h, fps: ["guvcview", "-d", "/dev/video0", "-x", f"{w}x{h}", "-F", str(fps),
                                    "-f", "YUYV", "-a", "none"], {}, None),
    # guvcview's one renderer is SDL 2's (Debian builds it without SFML): its default driver
    # (OpenGL, drawn by Mesa's software rasteriser on Xvfb) and its software one, as for ffplay.
    "guvcview (SDL software renderer)": (lambda w, h, fps: ["guvcview", "-d", "/dev/video0", "-x", f"{w}x{h}",
                                                           "-F", str(fps), "-f", "YUYV", "-a", "none"],
                                         {"SDL_RENDER_DRIVER": "software"}, None),
    # Not a viewer: it only dequeues and requeues the frames, showing none. Its CPU per frame is
    # the least any program pays to receive the camera's frames (the wake-ups and the calls around
    # each buffer), the floor under every other row.
    RECEIVE_ONLY: (lambda w, h, fps: ["v4l2-ctl", "-d", "/dev/video0",
                                      f"--set-fmt-video=width={w},height={h},pixelformat=YUYV",
                                      f"--set-parm={fps}", "--stream-mmap", "--stream-count=1000000"],
                   {}, None),
}


def run_peer(name, mode, seconds, warmup, emulator, profile_seconds=0, start_timeout=20):
    """The peer's figures over the window, or {"failed": reason}."""
    import varnolde_driver

    make_command, extra_env, _ = PEERS[name]
    width, height, fps = parse_mode(mode)

    def command(w, h, rate):
        """The peer's command, asking for MJPEG where the mode sends it."""
        words = make_command(w, h, rate)
        if is_mjpeg(mode) and words[0] == "ffplay":
            words[words.index("v4l2") + 1:words.index("v4l2") + 1] = ["-input_format", "mjpeg"]
        if is_mjpeg(mode):
            words = [word.replace("YUYV", "MJPG") if word == "YUYV" or word.startswith("--set-fmt-video")
                     else word for word in words]
        return words

    words = command(width, height, fps)
    if shutil.which(words[0]) is None:
        return {"failed": f"{words[0]} is not installed (Debian package: "
                          f"{PACKAGES.get(words[0], words[0])})"}
    tmp = tempfile.mkdtemp(prefix="varnolde-peer-")
    log_path = os.path.join(tmp, "camera-log.jsonl")
    config_path = os.path.join(tmp, "camera.json")
    with open(config_path, "w") as f:
        json.dump(camera_config(mode, log=log_path), f)
    env = dict(os.environ, CAMERA_EMULATOR_LIB=emulator, HOME=tmp, XDG_CONFIG_HOME=tmp,
               XDG_RUNTIME_DIR=tmp, **extra_env)
    for variable in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
        env.pop(variable, None)
    xvfb, display = varnolde_driver.start_xvfb(env, WINDOW_GEOMETRY)
    env["DISPLAY"] = display
    output_path = os.path.join(tmp, "output.txt")
    output = open(output_path, "w")
    peer = subprocess.Popen([os.path.join(REPO, "tools", "run-with-camera"), config_path, "--",
                             *command(width, height, fps)], env=env, stdin=subprocess.DEVNULL,
                            stdout=output, stderr=subprocess.STDOUT, cwd=tmp, start_new_session=True)
    try:
        began = time.monotonic()
        streaming = False
        while time.monotonic() < began + start_timeout and peer.poll() is None:
            log = read_log(log_path)
            if any(e["op"] == "frames" for e in log):
                streaming = True
                break
            # A peer that has not even tried to open the camera by now never will.
            if time.monotonic() > began + OPEN_TIMEOUT and not any(e["op"] == "open" for e in log):
                break
            time.sleep(0.2)
        opened = any(e["op"] == "open" and e.get("ok") for e in read_log(log_path))
        if name.startswith("qv4l2") and opened and not streaming and peer.poll() is None:
            # qv4l2 opens the device and waits for "Start Capturing" (Ctrl+V).
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(peer.pid),
                            "--name", ".", "windowfocus", "--sync", "key", "ctrl+v"],
                           env=env, timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + start_timeout
            while time.monotonic() < deadline and peer.poll() is None:
                if any(e["op"] == "frames" for e in read_log(log_path)):
                    streaming = True
                    break
                time.sleep(0.2)
        if not streaming:
            return {"failed": diagnose(read_log(log_path), peer, output_path)}
        screen = FramesOnScreen(display, shown_area(width, height))
        screen.start()
        time.sleep(warmup)
        t0, cpu0, x0 = sample(peer.pid, xvfb.pid)
        shown0 = screen.frames
        time.sleep(seconds)
        t1, cpu1, x1 = sample(peer.pid, xvfb.pid)
        shown = screen.frames - shown0
        screen.stop()
        time.sleep(3 * COUNTER_INTERVAL)
        log = read_log(log_path)
        if peer.poll() is not None:
            return {"failed": f"ended during the run: {diagnose(log, peer, output_path)}"}
        lines = streaming_lines(log, t0)
        try:
            figures = window_figures(counters_at(lines, t0), counters_at(lines, t1), cpu1 - cpu0, x1 - x0,
                                     t1 - t0)
        except ValueError as error:  # the peer stopped or restarted streaming within the window
            return {"failed": f"no camera counters over the whole window: {error}"}
        figures["shown"] = shown
        figures["shown_ratio"] = shown / figures["delivered"] if figures["delivered"] else None
        figures["profiles"] = profile({"X server": xvfb.pid}, profile_seconds) if profile_seconds else {}
        return figures
    finally:
        stop(peer)
        stop(xvfb)
        output.close()
        shutil.rmtree(tmp, ignore_errors=True)


def diagnose(log, peer, output_path):
    """Why a peer did not stream the emulated camera, from the camera's log and its output."""
    output = read(output_path).strip().splitlines()
    tail = " / ".join(line.strip() for line in output[-3:]) or "no output"
    ended = peer.poll()
    state = f"exited with status {ended}" if ended is not None else "still running"
    opens = [e for e in log if e["op"] == "open"]
    if not opens:
        return (f"never opened /dev/video0 through the C library's open(), where the emulator "
                f"intercepts it ({state}; its output: {tail})")
    refused = [e for e in log if e.get("ok") is False]
    if refused:
        first = refused[0]
        return f"the camera refused {first['op']} ({first.get('error')}) ({state}; output: {tail})"
    ops = sorted({e["op"] for e in log})
    return f"opened the camera but never streamed (calls seen: {', '.join(ops)}; {state}; output: {tail})"


# --- start-up ---

def run_startup(cameras, press_start, open_delay_ms=0):
    import varnolde_driver

    tmp = tempfile.mkdtemp(prefix="varnolde-perf-")
    measure_path = os.path.join(tmp, "measure.txt")
    os.environ["VARNOLDE_MEASURE_LOG"] = measure_path
    camera = camera_config("1280x720@30", count=cameras, open_delay_ms=open_delay_ms) if cameras else None
    result = {}
    try:
        with varnolde_driver.Session(camera) as s:
            launched = s.launched_at
            s.wait_status("Ready", timeout=30)
            if press_start:
                s.press("Start")
                if cameras:
                    s.wait_status("Camera 0 started", timeout=30)
                    s.wait_preview(timeout=30)
                else:
                    time.sleep(2)
                    result["status_after_start"] = s.status()
                    result["box_after_start"] = s.dialog()
                    if result["box_after_start"]:
                        s.dismiss()
                    # Picking the listed entry by hand restarts the preview on it.
                    s.pick("camera", "0: Default")
                    try:
                        result["box_after_pick"] = s.wait_dialog(timeout=5)
                        s.dismiss()
                    except TimeoutError:
                        result["box_after_pick"] = None
                    result["status_after_pick"] = s.status()
                result["camera_entries"] = s.combo_items("camera")
            log = s.control_log()
            s.close(timeout=30)
        measure = parse_measure_log(read(measure_path))
    finally:
        del os.environ["VARNOLDE_MEASURE_LOG"]
        shutil.rmtree(tmp, ignore_errors=True)
    exposed = measure["window_exposed"]
    result["exec_to_main_s"] = measure["started"] - launched
    result["exec_to_window_s"] = exposed - launched if exposed else None
    if measure["start_pressed"]:
        pressed = measure["start_pressed"][-1]
        painted = first_paint_after(measure["frames"], pressed)
        result["start_to_first_frame_s"] = painted - pressed if painted else None
    if cameras and exposed:
        enumeration = enumeration_figures(log, exposed)
        result["enumeration_s"] = enumeration["span_s"]
        result["one_open_s"] = enumeration["longest_s"]
        result["enumeration_opens"] = enumeration["opens"]
    return result


def median_of(runs, key):
    values = [run[key] for run in runs if run.get(key) is not None]
    return statistics.median(values) if values else None


# --- the report ---

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build-perf"),
                        help="a build directory configured with -DVARNOLDE_MEASURE=ON")
    parser.add_argument("--seconds", type=float, default=20.0, help="the measured window per mode")
    parser.add_argument("--warmup", type=float, default=2.0, help="seconds of preview before the window")
    parser.add_argument("--modes", nargs="+", default=MODES, help="camera modes, WIDTHxHEIGHT@FPS, with \"mjpeg\" after it for a camera sending JPEG frames, and \" on WIDTHxHEIGHT\" (one argument, quoted) for Varnolde alone on a screen of that size, where the preview is scaled to fit; Varnolde shows the other modes at actual size")
    parser.add_argument("--peers", nargs="*", default=list(PEERS), help="peers to run (none: --peers)")
    parser.add_argument("--profile", type=float, default=5, metavar="SECONDS",
                        help="after each mode's window, where Varnolde's and the X server's CPU goes (perf record; 0: none)")
    parser.add_argument("--peaking", action="store_true",
                        help="also run Varnolde with focus peaking on, a row of its own per mode")
    parser.add_argument("--startup-runs", type=int, default=3, help="start-ups per case (0: none)")
    parser.add_argument("--doc", metavar="MARKDOWN",
                        help="also write the summary beside the peers and the start-up table between "
                             "their markers in this document (docs/performance.md)")
    args = parser.parse_args()
    if args.doc:
        # A document without the markers is refused now, not after the half-hour run.
        for name in ["end-to-end summary"] + (["start-up"] if args.startup_runs > 0 else []):
            try:
                replace_block(read(args.doc), name, "")
            except (OSError, ValueError) as error:
                sys.exit(f"--doc {args.doc}: {error}")

    program = os.path.join(os.path.abspath(args.build), "varnolde")
    emulator = os.path.join(os.path.abspath(args.build), "tools", "camera-emulator", "libcamera_emulator.so")
    for path in (program, emulator):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: build with -DVARNOLDE_MEASURE=ON first (make perf)")
    os.environ["VARNOLDE_BINARY"] = program
    os.environ["CAMERA_EMULATOR_LIB"] = emulator
    os.environ.setdefault("OPENCV_LOG_LEVEL", "SILENT")
    os.environ["VARNOLDE_E2E_SCREEN"] = WINDOW_GEOMETRY

    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_before = os.getloadavg()
    rows = []
    peer_notes = {}
    bus_figures = []
    screen_counts = []
    profiles = {}
    copies = {}
    summary_rows = []
    for mode in args.modes:
        width, height, fps = parse_mode(mode)
        ours = run_varnolde(mode, args.seconds, args.warmup, args.profile)
        profiles[mode] = ours["profiles"]
        copies[mode] = display_frame_memcpy_ms(width, height)
        runs = [("Varnolde", ours)]
        if args.peaking:
            runs.append(("Varnolde, peaking on", run_varnolde(mode, args.seconds, args.warmup, peaking=True)))

        def per_memcpy(cpu_ms, mode=mode):
            return cell(cpu_ms / copies[mode], 1) if cpu_ms is not None and copies[mode] else "-"

        def per_shown(per_delivered_ms, figures):
            # The X server's work is per picture put on the screen: a viewer that shows half the
            # frames it is given costs it half as much per delivered frame.
            if per_delivered_ms is None or not figures["shown"]:
                return "-"
            return cell(per_delivered_ms * figures["delivered"] / figures["shown"])

        for name, run in runs:
            p95 = run["latency_p95_ms"]
            rows.append([mode, name, cell(run["produced"], 0), cell(run["delivered"], 0),
                         cell(run["shown"]), cell(100 * run["shown_ratio"], 1, "%") if run["shown_ratio"] else "-",
                         cell(run["latency_median_ms"], 1), cell(p95, 1)
                         + (" ok" if p95 is not None and p95 <= 1000 / fps else " MISSED"),
                         "/".join(f"{v:.0f}" for v in run["rss"]), cell(run["cpu_ms"]), per_memcpy(run["cpu_ms"]),
                         cell(run["render_ms"]), cell(run["x_cpu_ms"]), per_shown(run["x_cpu_ms"], run)])
        viewers = {}
        bus_figures.append(f"{mode} {cell(ours['bus_cpu_ms'], 3)}")
        screen_counts.append(f"{mode} {ours['screen_shown']} (its own count {ours['shown']})")
        # The peers show the camera's mode unscaled: their rows are those of the mode alone.
        for peer in [] if screen_of(mode) else args.peers:
            figures = run_peer(peer, mode, args.seconds, args.warmup, emulator, args.profile)
            if "failed" in figures:
                peer_notes.setdefault(peer, figures["failed"])
                rows.append([mode, peer] + ["-"] * 7 + ["could not run (see below)", "-", "-", "-", "-"])
                continue
            profiles[mode].update({f"{peer}'s X server": figures["profiles"]["X server"]}
                                  if figures["profiles"] else {})
            ratio = figures["shown_ratio"]
            if peer == RECEIVE_ONLY:
                figures["shown"], ratio = 0, None
            else:
                viewers[peer] = figures
            rows.append([mode, peer, cell(figures["produced"], 0), cell(figures["delivered"], 0),
                         cell(figures["shown"]) + "*" if peer != RECEIVE_ONLY else "none",
                         cell(100 * ratio, 1, "%") if ratio is not None else "-",
                         "-", "-", "-", cell(figures["cpu_ms"]), per_memcpy(figures["cpu_ms"]),
                         cell(figures["render_ms"]), cell(figures["x_cpu_ms"]), per_shown(figures["x_cpu_ms"], figures)])
        summary_rows.append(summary_row(mode, ours, copies[mode], viewers))

    headers = ["mode", "program", "produced", "delivered", "shown", "shown/delivered (goal >= 98%)",
               "dequeue-to-paint median ms", "p95 ms (goal <= 1 frame)", "RSS MiB first frame/window start/end",
               "CPU ms per delivered frame, camera rendering taken off", "the same in memcpys of the display frame",
               "camera rendering ms per frame",
               "X server CPU ms per delivered frame", "X server CPU ms per shown frame"]
    load_after_modes = os.getloadavg()
    print(f"Varnolde end to end, {started}, {args.seconds:g} s per mode after {args.warmup:g} s of warm-up, "
          f"load average before {load_before[0]:.2f}, after {load_after_modes[0]:.2f}")
    print()
    print(markdown_table(headers, rows))
    print("\nThe driver's D-Bus session and accessibility buses (which Varnolde runs with, the peers "
          "without), CPU ms per delivered frame in Varnolde's windows: " + ", ".join(bus_figures))
    print("\n* The peers' frames shown are counted by the X server: the updates of the screen (its "
          "Damage reports) that cover at least a quarter of a frame's area. Varnolde's, counted the same "
          "way: " + ", ".join(screen_counts) + ".")
    print("\nA memcpy of the display frame (width x height x 4 bytes), timed in this run after each mode: "
          + ", ".join(f"{mode} {cell(ms, 3)} ms" for mode, ms in copies.items()) + ".")
    for peer, note in peer_notes.items():
        print(f"\n{peer}: {note}")
    for mode, found in profiles.items():
        for name, reports in found.items():
            print(f"\nWhere {name}'s CPU goes at {mode} ({args.profile:g} s of perf record after the window; "
                  "shares of its samples):\n")
            if isinstance(reports, str):
                print(reports)
                continue
            by_object, by_symbol = reports
            print(markdown_table(["share", "thread", "shared object"], [[f"{e[0]:.1f}%", *e[1:]] for e in by_object]))
            print()
            print(markdown_table(["share", "thread", "shared object", "symbol"],
                                 [[f"{e[0]:.1f}%", e[1], e[2], e[3][:90]] for e in by_symbol]))

    command = "tools/perf/perf-e2e.py " + " ".join(shlex.quote(a) for a in sys.argv[1:])
    machine = machine_text(read("/proc/cpuinfo"), read("/proc/meminfo"), os.cpu_count())
    blocks = {"end-to-end summary": run_heading(started, command, machine, load_before[0], load_after_modes[0])
              + "\n\n" + markdown_table(SUMMARY_HEADERS, summary_rows)}

    if args.startup_runs > 0:
        # The slow case: each camera takes SLOW_OPEN_MS to open, as real webcams' first opens do.
        # Probes run one after another would put two of those before the window, parallel ones one.
        cases = [("no camera", 0, 0), ("one emulated camera", 1, 0), ("two emulated cameras", 2, 0),
                 (f"two emulated cameras, each open taking {SLOW_OPEN_MS} ms", 2, SLOW_OPEN_MS)]
        startup_rows = []
        startup_table = []
        notes = []
        startup_began = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        startup_load = os.getloadavg()
        for title, cameras, delay in cases:
            runs = [run_startup(cameras, press_start=True, open_delay_ms=delay)
                    for _ in range(args.startup_runs)]
            startup_rows.append([title, cell(median_of(runs, "exec_to_main_s"), 3),
                                 cell(median_of(runs, "exec_to_window_s"), 3),
                                 cell(median_of(runs, "start_to_first_frame_s"), 3),
                                 cell(median_of(runs, "enumeration_s"), 4),
                                 cell(median_of(runs, "one_open_s"), 4),
                                 cell(runs[0].get("enumeration_opens"))])
            startup_table.append([title, cell(median_of(runs, "exec_to_window_s"), 3),
                                  cell(median_of(runs, "start_to_first_frame_s"), 3)])
            if not cameras:
                first = runs[0]
                notes.append(f"No camera: the camera box lists {first.get('camera_entries')}; Start with nothing "
                             f"picked: status {first.get('status_after_start')!r}, box {first.get('box_after_start')}; "
                             f"\"0: Default\" picked (which restarts the preview on it): status {first.get('status_after_pick')!r}, box "
                             f"{first.get('box_after_pick')}. No frame is painted, so Start to first frame "
                             f"cannot be measured.")
        print()
        print(f"Start-up, medians of {args.startup_runs} runs (seconds; the camera at 1280x720@30):")
        print()
        print(markdown_table(["case", "exec to main", "exec to window shown", "Start to first frame painted",
                              "enumeration: first open to last close", "longest single open to close",
                              "camera opens before the window showed"],
                             startup_rows))
        for note in notes:
            print("\n" + note)
        blocks["start-up"] = (run_heading(startup_began, command, machine, startup_load[0], os.getloadavg()[0])
                              + f" Medians of {args.startup_runs} runs, in seconds.\n\n"
                              + markdown_table(STARTUP_HEADERS, startup_table))

    if args.doc:
        document = read(args.doc)
        for name, content in blocks.items():
            document = replace_block(document, name, content)
        with open(args.doc, "w") as f:
            f.write(document)
        print(f"\nWritten into {args.doc}: " + ", ".join(blocks))


if __name__ == "__main__":
    main()
