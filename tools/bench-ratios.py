#!/usr/bin/env python3
"""Table of the frame pass against memcpy and the plain OpenCV road, from one run of
bench/frame_pass_bench with --benchmark_format=json (medians when run with repetitions).
Times are CPU time per iteration: on a shared machine the wall-clock time also counts the
time the benchmark waited for a core.

    build/bench/frame_pass_bench --benchmark_repetitions=9 \\
        --benchmark_report_aggregates_only=true --benchmark_format=json > run.json
    tools/bench-ratios.py run.json

A run of bench/yuyv_frame_bench gives the table of the YUYV road instead.
"""
import json
import sys


def times(run):
    """CPU time per iteration in microseconds by benchmark name; the median of repetitions."""
    result = {}
    for b in run["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" or name not in result:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            result[name] = b["cpu_time"] * scale
    return result


def frames(t):
    """(width, height, "w/h", memcpy time, mirror "1" or "0") for each size, smallest first."""
    for name in sorted((n for n in t if n.startswith("memcpy/")),
                       key=lambda n: int(n.split("/")[1])):
        size = name.split("/", 1)[1]
        w, h = size.split("/")
        for mirror in ("1", "0"):
            yield w, h, size, t[name], mirror


def display_sizes(t):
    """("w/h", memcpy time) for each size of a YUYV run, smallest first."""
    for name in sorted((n for n in t if n.startswith("memcpy/")), key=lambda n: int(n.split("/")[1])):
        yield name.split("/", 1)[1], t[name]


def yuyv_table(t):
    """The YUYV road (bench/yuyv_frame_bench) against memcpy of the display frame and OpenCV's
    conversion followed by the BGR sweep."""
    print("| frame | memcpy (us) | YUYV sweep (us) | x memcpy | cvtColor + BGR sweep (us) "
          "| x memcpy | speed-up | YUYV pass (us) | x memcpy | cvtColor + copy + pass (us) "
          "| x memcpy | speed-up |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for size, base in display_sizes(t):
        sweep, old_sweep = t.get(f"yuyv_sweep/{size}"), t.get(f"opencv_sweep/{size}")
        ours, old = t.get(f"yuyv_pass/{size}"), t.get(f"opencv_pass/{size}")
        if None in (sweep, old_sweep, ours, old):
            continue
        print(f"| {size.replace('/', 'x')} | {base:.0f} | {sweep:.0f} | {sweep / base:.2f} "
              f"| {old_sweep:.0f} | {old_sweep / base:.2f} | {old_sweep / sweep:.1f} "
              f"| {ours:.0f} | {ours / base:.2f} | {old:.0f} | {old / base:.2f} | {old / ours:.1f} |")
    print()
    print("| frame | memcpy (us) | YUYV pass (us) | with peaking (us) | peaking's cost x memcpy "
          "| painted after the fill (us) | x memcpy |")
    print("|---|---|---|---|---|---|---|")
    for size, base in display_sizes(t):
        ours, peaking = t.get(f"yuyv_pass/{size}"), t.get(f"yuyv_pass_peaking/{size}")
        after = t.get(f"yuyv_pass_peaking_after/{size}")
        if None in (ours, peaking, after):
            continue
        print(f"| {size.replace('/', 'x')} | {base:.0f} | {ours:.0f} | {peaking:.0f} "
              f"| {(peaking - ours) / base:.2f} | {after:.0f} | {(after - ours) / base:.2f} |")


def main(path):
    with open(path) as f:
        t = times(json.load(f))
    if any(name.startswith(("yuyv_sweep/", "yuyv_pass/")) for name in t):
        yuyv_table(t)
        return
    print("| frame | mirror | memcpy (us) | frame pass (us) | x memcpy | plain OpenCV (us) "
          "| x memcpy | speed-up | of which sharpness (us) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for w, h, size, base, mirror in frames(t):
        sharp = t.get(f"sharpness/{size}")
        ours = t.get(f"frame_pass/{size}/{mirror}")
        plain = t.get(f"plain_opencv/{size}/{mirror}")
        if ours is None or plain is None:
            continue
        print(f"| {w}x{h} | {'on' if mirror == '1' else 'off'} | {base:.0f} | {ours:.0f} "
              f"| {ours / base:.2f} | {plain:.0f} | {plain / base:.2f} | {plain / ours:.1f} "
              f"| {'-' if sharp is None else f'{sharp:.0f}'} |")
    print()
    print("| frame | mirror | memcpy (us) | frame pass (us) | with peaking (us) | peaking's cost "
          "x memcpy | peaking over noise (us) | x memcpy | with magnifier (us) "
          "| magnifier's cost x memcpy |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for w, h, size, base, mirror in frames(t):
        ours = t.get(f"frame_pass/{size}/{mirror}")
        peaking = t.get(f"frame_pass_peaking/{size}/{mirror}")
        noise = t.get(f"frame_pass_peaking_noise/{size}/{mirror}")
        magnifier = t.get(f"frame_pass_magnifier/{size}/{mirror}")
        if None in (ours, peaking, noise, magnifier):
            continue
        print(f"| {w}x{h} | {'on' if mirror == '1' else 'off'} | {base:.0f} | {ours:.0f} "
              f"| {peaking:.0f} | {(peaking - ours) / base:.2f} | {noise:.0f} "
              f"| {(noise - ours) / base:.2f} | {magnifier:.0f} "
              f"| {(magnifier - ours) / base:.3f} |")

    print()
    print("| frame | memcpy of the display image (us) | display image pass (us) "
          "| with peaking (us) | peaking's cost x memcpy |")
    print("|---|---|---|---|---|")
    for name in sorted((n for n in t if n.startswith("memcpy_display/")),
                       key=lambda n: int(n.split("/")[1])):
        size = name.split("/", 1)[1]
        w, h = size.split("/")
        base = t[name]
        plain = t.get(f"display_pass/{size}")
        peaking = t.get(f"display_pass_peaking/{size}")
        if None in (plain, peaking):
            continue
        print(f"| {w}x{h} | {base:.0f} | {plain:.0f} | {peaking:.0f} "
              f"| {(peaking - plain) / base:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1])
