"""The arithmetic of the performance script: quantiles, the program's timing records, /proc
fields, the camera's counters over a window, and the figures made of them."""

import pytest

from perf_figures import (camera_opens, counters_at, enumeration_figures, first_paint_after, machine_text,
                          markdown_table, memcpy_ms, parse_measure_log, parse_perf_report, percentile, proc_cpu_seconds, proc_group,
                          peer_cell, replace_block, rss_mib, shown_figures, summary_row, window_figures)


@pytest.mark.parametrize("values, fraction, expected", [
    pytest.param([], 0.5, None, id="no values"),
    pytest.param([7.0], 0.95, 7.0, id="one value"),
    pytest.param([3, 1, 2], 0.5, 2, id="odd count, unsorted: the middle"),
    pytest.param([1, 2, 3, 4], 0.5, 2.5, id="even count: between the middle two"),
    pytest.param(list(range(1, 101)), 0.95, 95.05, id="95th of 1..100 interpolates"),
    pytest.param([5, 1, 9], 0.0, 1, id="0 is the least"),
    pytest.param([5, 1, 9], 1.0, 9, id="1 is the greatest"),
])
def test_percentile(values, fraction, expected):
    if expected is None:
        assert percentile(values, fraction) is None
    else:
        assert percentile(values, fraction) == pytest.approx(expected)


def test_percentile_refuses_a_fraction_outside_0_to_1():
    with pytest.raises(ValueError):
        percentile([1, 2], 95)


def test_measure_log_records_in_seconds():
    records = parse_measure_log("started 1000000000\nwindow_exposed 1500000000\n"
                                "start_pressed 2000000000\nstart_pressed 3000000000\n"
                                "frame 2100000000 2105000000 1\nframe 2133000000 2134000000 3\n")
    assert records["started"] == 1.0 and records["window_exposed"] == 1.5
    assert records["start_pressed"] == [2.0, 3.0]
    assert records["frames"] == [(2.1, 2.105, 1), (2.133, 2.134, 3)]


@pytest.mark.parametrize("text", [
    pytest.param("window_exposed 5\n", id="no start record"),
    pytest.param("started 1\nframe 1 2\n", id="a frame without its read count"),
    pytest.param("started 1\npainted 4\n", id="an unknown record"),
    pytest.param("started x\n", id="not a number"),
])
def test_measure_log_refuses_what_is_not_a_record(text):
    with pytest.raises(ValueError):
        parse_measure_log(text)


def test_a_program_that_never_showed_its_window_has_no_expose_record():
    assert parse_measure_log("started 7\n")["window_exposed"] is None


def test_proc_stat_fields_survive_a_name_with_spaces_and_parentheses():
    # pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    line = "4242 (frame loop (x)) S 1 4200 4200 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 4 0 99"
    assert proc_cpu_seconds(line, 100) == pytest.approx(3.0)
    assert proc_group(line) == 4200


def test_rss_from_proc_status():
    assert rss_mib("Name:\tvarnolde\nVmRSS:\t  204800 kB\nVmSwap:\t0 kB\n") == pytest.approx(200.0)
    with pytest.raises(ValueError):
        rss_mib("Name:\tvarnolde\n")


LINES = [
    {"op": "frames", "clock": 10.0, "produced": 30, "delivered": 30, "render_cpu_s": 0.3},
    {"op": "frames", "clock": 11.0, "produced": 60, "delivered": 58, "render_cpu_s": 0.6},
    {"op": "streamoff", "clock": 12.0, "produced": 90, "delivered": 86, "render_cpu_s": 0.9},
]


@pytest.mark.parametrize("clock, expected", [
    pytest.param(10.0, (30, 30, 0.3), id="on a line"),
    pytest.param(10.5, (45, 44, 0.45), id="half way between two lines"),
    pytest.param(11.75, (82.5, 79, 0.825), id="towards the streamoff totals"),
])
def test_camera_counters_between_log_lines(clock, expected):
    counters = counters_at(LINES, clock)
    assert (counters["produced"], counters["delivered"], counters["render_cpu_s"]) == pytest.approx(expected)


@pytest.mark.parametrize("clock", [pytest.param(9.0, id="before the first line"),
                                   pytest.param(12.5, id="after the last line")])
def test_camera_counters_are_not_guessed_outside_the_log(clock):
    with pytest.raises(ValueError):
        counters_at(LINES, clock)


def test_window_figures_take_the_camera_rendering_off_the_readers_cpu():
    start = {"produced": 100, "delivered": 100, "render_cpu_s": 1.0}
    end = {"produced": 700, "delivered": 600, "render_cpu_s": 4.0}
    figures = window_figures(start, end, cpu_seconds=5.5, x_cpu_seconds=1.0, seconds=20.0)
    assert figures["produced"] == 600 and figures["delivered"] == 500
    assert figures["delivered_per_s"] == pytest.approx(25.0)
    assert figures["render_ms"] == pytest.approx(6.0)
    assert figures["cpu_ms"] == pytest.approx(5.0)  # (5.5 - 3.0) s over 500 frames
    assert figures["x_cpu_ms"] == pytest.approx(2.0)


def test_window_figures_without_delivered_frames_have_no_per_frame_figures():
    same = {"produced": 10, "delivered": 10, "render_cpu_s": 0.1}
    figures = window_figures(same, same, cpu_seconds=1.0, x_cpu_seconds=1.0, seconds=5.0)
    assert figures["cpu_ms"] is None and figures["x_cpu_ms"] is None and figures["render_ms"] is None


FRAMES = [(0.90, 1.01, 10), (1.00, 1.004, 11), (1.033, 1.040, 12), (1.100, 1.103, 14), (1.199, 1.25, 15),
          (1.21, 1.22, 16)]


def test_shown_frames_are_those_dequeued_inside_the_window():
    # Frame 10 was painted in the window but dequeued before it; frame 15 the other way round.
    shown = shown_figures(FRAMES, 1.0, 1.2)
    assert shown["shown"] == 4
    assert shown["read"] == 5  # frames 11 to 15: frame 13 was read and never painted
    assert shown["latencies_ms"] == pytest.approx([4.0, 7.0, 3.0, 51.0])
    assert shown_figures(FRAMES, 3.0, 4.0) == {"shown": 0, "read": 0, "latencies_ms": []}


def test_first_paint_after_a_start_press():
    assert first_paint_after(FRAMES, 1.0) == pytest.approx(1.004)
    assert first_paint_after(FRAMES, 1.005) == pytest.approx(1.01)
    assert first_paint_after(FRAMES, 3.0) is None


ENUMERATION_LOG = [
    {"op": "open", "clock": 1.000, "device": 3, "fd": -1, "ok": False},
    {"op": "open", "clock": 1.010, "device": 0, "fd": 7, "ok": True},
    {"op": "open", "clock": 1.012, "device": 1, "fd": 8, "ok": True},
    {"op": "close", "clock": 1.030, "device": 1, "fd": 8, "ok": True},
    {"op": "close", "clock": 1.050, "device": 0, "fd": 7, "ok": True},
    {"op": "open", "clock": 2.000, "device": 0, "fd": 7, "ok": True},
]


def test_camera_opens_pair_by_descriptor_and_leave_out_refusals():
    assert camera_opens(ENUMERATION_LOG, 10.0) == [(1.010, 1.050), (1.012, 1.030), (2.000, None)]


def test_enumeration_figures_cover_the_opens_before_the_window_showed():
    figures = enumeration_figures(ENUMERATION_LOG, 1.5)
    assert figures["opens"] == 2
    assert figures["span_s"] == pytest.approx(0.040)
    assert figures["longest_s"] == pytest.approx(0.040)
    assert enumeration_figures(ENUMERATION_LOG, 0.5) == {"opens": 0, "span_s": None, "longest_s": None}


def test_markdown_table_rows_must_fit_the_headers():
    assert markdown_table(["a", "b"], [[1, "x"]]) == "| a | b |\n|---|---|\n| 1 | x |"
    with pytest.raises(ValueError):
        markdown_table(["a", "b"], [[1]])


def test_frames_on_screen_counts_the_batches_that_cover_a_frame():
    from frames_on_screen import Batches
    batches = Batches(min_area=100 * 100)
    batches.add(0, 0, 200, 100, more=False)  # a whole frame in one rectangle
    batches.add(0, 0, 200, 50, more=True)  # a frame drawn in two halves: one frame
    batches.add(0, 50, 200, 50, more=False)
    batches.add(500, 500, 300, 20, more=False)  # a status line: too small
    batches.add(0, 0, 10, 10, more=True)  # two small corners far apart span a frame's box
    batches.add(190, 190, 10, 10, more=False)
    assert batches.frames == 3


def test_perf_report_entries_hottest_first_within_the_limit():
    text = """# Samples: 277  of event 'cpu-clock'
#
# Overhead  Command  Shared Object  Symbol
 2.17%  |frame-loop     |libvarnolde.so   |[.] varnolde::fill_display_image(cv::Mat const&, bool, QImage&)
 69.68% |Xvfb     |[kernel.kallsyms]   |[k] read_zero
 11.55% |QXcb Event Queue |libc.so.6  |[.] __memmove_avx_unaligned_erms

not an entry | at all
"""
    entries = parse_perf_report(text, limit=2)
    assert entries == [(69.68, "Xvfb", "[kernel.kallsyms]", "read_zero"),
                       (11.55, "QXcb Event Queue", "libc.so.6", "__memmove_avx_unaligned_erms")]
    assert parse_perf_report(text)[2][3] == "varnolde::fill_display_image(cv::Mat const&, bool, QImage&)"
    assert parse_perf_report("# only comments\n") == []


def test_memcpy_reference_is_the_median_copy_in_ms():
    assert memcpy_ms([0.004, 0.001, 0.002]) == pytest.approx(2.0)
    assert memcpy_ms([]) is None


DOCUMENT = """# Figures

<!-- e2e: written by tools/perf/perf-e2e.py --doc; edits inside are overwritten -->
old table
<!-- end of e2e -->

Prose that stays.
"""


def test_replace_block_replaces_only_between_its_markers():
    written = replace_block(DOCUMENT, "e2e", "| new | table |\n")
    assert "old table" not in written
    assert written.startswith("# Figures\n\n<!-- e2e: written")
    assert "-->\n| new | table |\n<!-- end of e2e -->\n\nProse that stays.\n" in written
    assert replace_block(written, "e2e", "again") == replace_block(DOCUMENT, "e2e", "again")


@pytest.mark.parametrize("document", [
    pytest.param(DOCUMENT.replace("<!-- end of e2e -->", ""), id="no end marker"),
    pytest.param("# Figures\n", id="no markers"),
    pytest.param(DOCUMENT + DOCUMENT, id="the markers twice"),
    pytest.param("<!-- end of e2e -->\n" + DOCUMENT.replace("<!-- end of e2e -->", ""), id="end before start"),
])
def test_replace_block_refuses_a_document_without_one_pair_of_markers(document):
    with pytest.raises(ValueError):
        replace_block(document, "e2e", "table")


def test_machine_text():
    cpuinfo = ("processor\t: 0\nmodel name\t: AMD EPYC 9R45\nflags\t\t: fpu sse avx2 avx512f avx512bw\n"
               "processor\t: 1\nmodel name\t: AMD EPYC 9R45\n")
    assert machine_text(cpuinfo, "MemTotal:       25165824 kB\n", 2) == "AMD EPYC 9R45, 2 cores (AVX-512), 24 GiB"
    assert machine_text("model name : Old\nflags : sse2\n", "", 4) == "Old, 4 cores (no AVX2)"


def peer(cpu_ms, produced=300, delivered=300, shown=300, x_cpu_ms=0.5):
    return {"cpu_ms": cpu_ms, "produced": produced, "delivered": delivered, "shown": shown,
            "shown_ratio": shown / delivered if delivered else None, "x_cpu_ms": x_cpu_ms}


def test_summary_row_takes_the_peer_with_least_cpu_and_the_least_x_server_apart():
    ours = {**peer(0.8, x_cpu_ms=0.4), "latency_p95_ms": 2.04}
    peers = {"ffplay": peer(12.0, delivered=300, shown=150, x_cpu_ms=0.3),  # 0.6 per shown frame
             "guvcview": peer(7.0, delivered=216, shown=216, x_cpu_ms=0.55),
             "qv4l2": {"cpu_ms": None}}  # could not run
    assert summary_row("3840x2160@30", ours, 0.2, peers) == [
        "3840x2160@30", "0.80", "4.0", "0.200", "100.0%", "2.0",
        "guvcview 7.00, 216 of 300 delivered", "0.40", "0.55 (guvcview)"]


def test_summary_row_with_no_peer_and_a_peer_that_shows_half():
    ours = {**peer(1.2), "latency_p95_ms": None}
    assert summary_row("1280x720@30", ours, None, {})[1:] == ["1.20", "-", "-", "100.0%", "-", "-", "0.50", "-"]
    assert peer_cell("ffplay", peer(18.15, produced=600, delivered=599, shown=296)) == "ffplay 18.15, shows 49%"
