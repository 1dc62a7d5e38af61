"""The arithmetic of the end-to-end performance script (perf-e2e.py), without processes or X.

Times are seconds on CLOCK_MONOTONIC (Python's time.monotonic()) unless a name says otherwise.
"""

import math


def percentile(values, fraction):
    """The `fraction` (0 to 1) quantile of `values`, interpolating linearly between the two
    nearest ranks; None for no values."""
    if not values:
        return None
    if not 0.0 <= fraction <= 1.0:
        raise ValueError(f"fraction {fraction} is not within 0 and 1")
    ordered = sorted(values)
    rank = fraction * (len(ordered) - 1)
    below = math.floor(rank)
    above = min(below + 1, len(ordered) - 1)
    return ordered[below] + (ordered[above] - ordered[below]) * (rank - below)


def parse_measure_log(text):
    """The program's timing records (a build with VARNOLDE_MEASURE, see bench/measure/measure_log.h):
    {"started": s, "window_exposed": s or None, "start_pressed": [s...],
     "frames": [(dequeued s, painted s, frames read)...]}."""
    records = {"started": None, "window_exposed": None, "start_pressed": [], "frames": []}
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split()
        if not fields:
            continue
        kind, values = fields[0], fields[1:]
        try:
            if kind in ("started", "window_exposed") and len(values) == 1:
                records[kind] = int(values[0]) / 1e9
            elif kind == "start_pressed" and len(values) == 1:
                records["start_pressed"].append(int(values[0]) / 1e9)
            elif kind == "frame" and len(values) == 3:
                records["frames"].append((int(values[0]) / 1e9, int(values[1]) / 1e9, int(values[2])))
            else:
                raise ValueError
        except ValueError:
            raise ValueError(f"line {number} of the measure log is not a record: {line!r}") from None
    if records["started"] is None:
        raise ValueError("the measure log has no start record")
    return records


def proc_cpu_seconds(stat_text, ticks_per_second):
    """User plus system CPU time of a process from its /proc/PID/stat line."""
    # The command name (field 2) is in parentheses and may hold spaces: count from after it.
    after_name = stat_text[stat_text.rindex(")") + 2:].split()
    utime, stime = int(after_name[11]), int(after_name[12])  # fields 14 and 15
    return (utime + stime) / ticks_per_second


def proc_group(stat_text):
    """The process group of a process, from its /proc/PID/stat line."""
    return int(stat_text[stat_text.rindex(")") + 2:].split()[2])  # field 5


def rss_mib(status_text):
    """VmRSS of a /proc/PID/status text, in MiB."""
    for line in status_text.splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise ValueError("no VmRSS line")


COUNTERS = ("produced", "delivered", "render_cpu_s")


def counters_at(frame_lines, clock):
    """The emulator's counters (produced, delivered, render_cpu_s) at `clock`, interpolated
    linearly between the two log lines around it. `frame_lines` are the emulator's log lines of
    one open that carry the counters ("frames", "streamoff", "close"), in log order."""
    lines = sorted((line for line in frame_lines if all(k in line for k in COUNTERS)),
                   key=lambda line: line["clock"])
    for before, after in zip(lines, lines[1:]):
        if before["clock"] <= clock <= after["clock"]:
            span = after["clock"] - before["clock"]
            share = 0.0 if span == 0 else (clock - before["clock"]) / span
            return {k: before[k] + (after[k] - before[k]) * share for k in COUNTERS}
    raise ValueError(f"no two counter lines of the camera's log lie around the time {clock:.3f}")


def window_figures(counters_start, counters_end, cpu_seconds, x_cpu_seconds, seconds):
    """The camera's and the reader's figures over a measured window: frames produced and
    delivered, the reader's CPU per delivered frame without the emulated camera's rendering, and
    the X server's CPU per delivered frame (ms)."""
    produced = counters_end["produced"] - counters_start["produced"]
    delivered = counters_end["delivered"] - counters_start["delivered"]
    render = counters_end["render_cpu_s"] - counters_start["render_cpu_s"]
    figures = {"seconds": seconds, "produced": produced, "delivered": delivered,
               "delivered_per_s": delivered / seconds, "render_ms": None, "cpu_ms": None,
               "x_cpu_ms": None}
    if delivered > 0:
        figures["render_ms"] = 1000 * render / delivered
        figures["cpu_ms"] = 1000 * (cpu_seconds - render) / delivered
        if x_cpu_seconds is not None:
            figures["x_cpu_ms"] = 1000 * x_cpu_seconds / delivered
    return figures


def shown_figures(frames, start, end):
    """Of the frames the program painted (the measure log's (dequeued, painted, frames read)),
    those dequeued within [start, end], as the camera's delivered count is: how many, the frames
    the loop read over them, and the dequeue-to-paint latencies in ms."""
    inside = [frame for frame in frames if start <= frame[0] <= end]
    latencies = [1000 * (painted - dequeued) for dequeued, painted, _ in inside]
    read = inside[-1][2] - inside[0][2] + 1 if inside else 0
    return {"shown": len(inside), "read": read, "latencies_ms": latencies}


def first_paint_after(frames, moment):
    """The time of the first paint after `moment`, or None."""
    paints = [painted for _, painted, _ in frames if painted >= moment]
    return min(paints) if paints else None


def camera_opens(log, before):
    """The opens of emulated cameras that succeeded before `before`, as (opened, closed) times
    (closed None while still open), paired by file descriptor in log order."""
    opens, pending = [], {}
    for e in log:
        if e["clock"] > before:
            break
        if e["op"] == "open" and e.get("ok"):
            pending[(e["device"], e["fd"])] = len(opens)
            opens.append([e["clock"], None])
        elif e["op"] == "close" and (e["device"], e["fd"]) in pending:
            opens[pending.pop((e["device"], e["fd"]))][1] = e["clock"]
    return [tuple(pair) for pair in opens]


def enumeration_figures(log, before):
    """Of the camera opens before `before` (the enumeration's probes): how many, the seconds from
    the first open to the last close, and the longest single open-to-close."""
    opens = [pair for pair in camera_opens(log, before) if pair[1] is not None]
    if not opens:
        return {"opens": 0, "span_s": None, "longest_s": None}
    return {"opens": len(opens), "span_s": max(c for _, c in opens) - min(o for o, _ in opens),
            "longest_s": max(c - o for o, c in opens)}


def cell(value, digits=2, suffix=""):
    """A table cell: the value rounded, or a dash for none."""
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.{digits}f}{suffix}"
    return f"{value}{suffix}"


def markdown_table(headers, rows):
    """A Markdown table of `rows` (lists of cells) under `headers`."""
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    for row in rows:
        if len(row) != len(headers):
            raise ValueError(f"a row of {len(row)} cells under {len(headers)} headers")
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(lines)


def parse_perf_report(text, limit=10):
    """The hottest entries of `perf report --stdio --no-children -g none -t '|'` sorted by comm,dso
    (and sym): a list of (percent, thread, shared object[, symbol]), hottest first, at most `limit`.
    Code without a symbol (a library built without its symbol table) is summed per thread and
    object as "(no symbol)". Lines that are not entries (comments, blank lines) are skipped."""
    shares = {}
    for line in text.splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) not in (3, 4) or not fields[0].endswith("%"):
            continue
        try:
            percent = float(fields[0][:-1])
        except ValueError:
            continue
        if len(fields) == 4:
            fields[3] = fields[3].split("] ", 1)[-1]  # without perf's [k] / [.] mark
            if fields[3].startswith("0x"):
                fields[3] = "(no symbol)"
        key = tuple(fields[1:])
        shares[key] = shares.get(key, 0.0) + percent
    entries = sorted(((round(percent, 2), *key) for key, percent in shares.items()), key=lambda e: -e[0])
    return entries[:limit]


def memcpy_ms(copy_seconds):
    """The median of timed copies, in ms: the reference a frame's CPU time is given against."""
    return 1000 * percentile(copy_seconds, 0.5) if copy_seconds else None


# The tables of docs/performance.md that the script writes: each stands between its two marker
# lines, which the document keeps.
def block_markers(name):
    return (f"<!-- {name}: written by tools/perf/perf-e2e.py --doc; edits inside are overwritten -->",
            f"<!-- end of {name} -->")


def replace_block(document, name, content):
    """`document` with the text between the markers of block `name` replaced by `content`.
    Refuses a document without exactly one pair of them in order, so that a run never writes
    its figures somewhere nobody reads them."""
    begin, end = block_markers(name)
    if document.count(begin) != 1 or document.count(end) != 1:
        raise ValueError(f"the document has not exactly one pair of the markers of {name!r}")
    head, rest = document.split(begin)
    if end not in rest:
        raise ValueError(f"the end marker of {name!r} comes before its start")
    _, tail = rest.split(end)
    return f"{head}{begin}\n{content.strip()}\n{end}{tail}"


def machine_text(cpuinfo, meminfo, cores):
    """The machine a run was made on, as the document gives it: the processor's model, its
    cores and the memory, from /proc/cpuinfo and /proc/meminfo."""
    model = next((line.split(":", 1)[1].strip() for line in cpuinfo.splitlines()
                  if line.startswith("model name")), "unknown processor")
    flags = next((line.split(":", 1)[1].split() for line in cpuinfo.splitlines()
                  if line.startswith("flags")), [])
    widest = "AVX-512" if "avx512bw" in flags else "AVX2" if "avx2" in flags else "no AVX2"
    memory_kib = next((int(line.split()[1]) for line in meminfo.splitlines()
                       if line.startswith("MemTotal:")), None)
    memory = f", {memory_kib / 1024 / 1024:.0f} GiB" if memory_kib else ""
    return f"{model}, {cores} cores ({widest}){memory}"


def run_heading(started, command, machine, load_before, load_after):
    """The line above a written table: when, what and where it was measured."""
    return (f"Measured {started} on {machine}, load average {load_before:.2f} before and "
            f"{load_after:.2f} after, by `{command}`.")


def peer_cell(name, figures):
    """A peer's CPU per delivered frame, with what it missed: frames the camera produced that it
    did not take, frames it took and did not show."""
    text = f"{name} {figures['cpu_ms']:.2f}"
    produced, delivered = figures.get("produced"), figures.get("delivered")
    if produced and delivered is not None and delivered < 0.98 * produced:
        text += f", {delivered:.0f} of {produced:.0f} delivered"
    ratio = figures.get("shown_ratio")
    if ratio is not None and ratio < 0.98:
        text += f", shows {100 * ratio:.0f}%"
    return text


def summary_row(mode, ours, memcpy_ms_of_mode, peers):
    """One mode of the summary beside the peers: Varnolde's CPU per delivered frame, in memcpys
    of the display frame, what it showed, its p95 dequeue to paint; the peer with the least CPU
    per delivered frame; the X server's CPU per shown frame for Varnolde and the least of it for
    a peer. `peers` maps a name to its figures; peers that did not run are left out."""
    def x_per_shown(figures):
        if figures.get("x_cpu_ms") is None or not figures.get("shown"):
            return None
        return figures["x_cpu_ms"] * figures["delivered"] / figures["shown"]

    ran = {name: f for name, f in peers.items() if f.get("cpu_ms") is not None}
    lowest = min(ran.items(), key=lambda item: item[1]["cpu_ms"]) if ran else None
    x_peers = [(x_per_shown(f), name) for name, f in ran.items() if x_per_shown(f) is not None]
    x_lowest = min(x_peers) if x_peers else None
    cpu = ours.get("cpu_ms")
    return [mode, cell(cpu),
            cell(cpu / memcpy_ms_of_mode, 1) if cpu is not None and memcpy_ms_of_mode else "-",
            cell(memcpy_ms_of_mode, 3),
            cell(100 * ours["shown_ratio"], 1, "%") if ours.get("shown_ratio") is not None else "-",
            cell(ours.get("latency_p95_ms"), 1),
            peer_cell(*lowest) if lowest else "-",
            cell(x_per_shown(ours)),
            f"{x_lowest[0]:.2f} ({x_lowest[1]})" if x_lowest else "-"]


SUMMARY_HEADERS = ["mode", "Varnolde CPU ms per frame", "x memcpy (goal 3)", "memcpy ms",
                   "shown of delivered", "p95 dequeue to paint ms", "lowest peer, CPU ms per frame",
                   "X server ms per shown frame, Varnolde", "X server, lowest of the peers"]
STARTUP_HEADERS = ["case", "exec to window shown", "Start to first frame painted"]
