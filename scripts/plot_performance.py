#!/usr/bin/python3
"""Draws the plots of docs/performance.md from the benchmarks' JSON output.

    scripts/plot_performance.py --data-path AFTER.json... [--before BEFORE.json...]
        [--python PYTHON.json] [--out docs/performance]

AFTER.json and BEFORE.json come from bench_data_path_bench --json (the same benchmark
built on two versions of the library, run side by side); several files of one version
are merged, a later file's figures replacing an earlier one's. PYTHON.json comes from
bench/python_bus_bench.py --json. Writes receive.png, echo.png, paced.png,
transmit.png and, with --python, python.png into the output folder, and prints the
table of figures the plots show (Markdown).
"""

import argparse
import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def load(paths):
    if not paths:
        return None
    figures = {}
    for path in paths:
        with open(path) as f:
            figures.update(json.load(f)["figures"])
    return figures


def bars(ax, labels, series, ylabel, title, fmt="{:.2f}"):
    """Grouped bars: series is a list of (name, values)."""
    width = 0.8 / len(series)
    for i, (name, values) in enumerate(series):
        xs = [x + (i - (len(series) - 1) / 2) * width for x in range(len(labels))]
        drawn = ax.bar(xs, values, width, label=name)
        ax.bar_label(drawn, labels=[fmt.format(v) for v in values], fontsize=7, padding=2)
    ax.set_xticks(range(len(labels)))
    ax.set_xticklabels(labels)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.margins(y=0.12)
    if len(series) > 1:
        ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=len(series), frameon=False)


def versions(after, before):
    return [("before", before), ("after", after)] if before else [("this version", after)]


def plot_receive(out, after, before):
    keys = [
        ("1 ch", "receive.channels_1"),
        ("4 ch", "receive.channels_4"),
        ("4 ch by packet", "receive.channels_4_by_packet"),
        ("30 ch", "receive.channels_30"),
    ]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    bars(
        left,
        [k for k, _ in keys],
        [(name, [f[key] / 1e6 for _, key in keys]) for name, f in versions(after, before)],
        "million frames/s",
        "Receive flat out (raw TCP sink: %.0f M/s)" % (after["receive.raw"] / 1e6),
        "{:.1f}",
    )
    bars(
        right,
        [k for k, _ in keys],
        [
            (name, [f[key] / f["receive.channels_1"] if f["receive.channels_1"] else 0 for _, key in keys])
            for name, f in versions(after, before)
        ],
        "ratio to 1 channel",
        "Many channels as fast as one",
    )
    right.axhline(0.8, color="grey", linestyle=":", linewidth=1)
    fig.tight_layout()
    fig.savefig(out / "receive.png", dpi=110)


def plot_echo(out, after, before):
    labels = ["quiet p50", "quiet p99", "streaming p50", "streaming p99"]
    keys = ["echo.quiet.%s_p50_us", "echo.quiet.%s_p99_us", "echo.streaming.%s_p50_us", "echo.streaming.%s_p99_us"]
    series = [("raw socket", [after[k % "raw"] for k in keys])]
    series += [("library, " + name, [f[k % "library"] for k in keys]) for name, f in versions(after, before)]
    fig, ax = plt.subplots(figsize=(8, 4))
    bars(ax, labels, series, "microseconds", "Echo round trip", "{:.0f}")
    ax.set_yscale("log")
    fig.tight_layout()
    fig.savefig(out / "echo.png", dpi=110)


def plot_paced(out, after, before):
    styles = [("reader per channel", "paced.reader_per_channel"), ("one sweeping thread", "paced.sweep")]
    fig, ax = plt.subplots(figsize=(8, 4))
    labels = []
    library = []
    readers = []
    for name, f in versions(after, before):
        for style, key in styles:
            labels.append(f"{style}\n{name}")
            library.append(f[key + ".library_percent"])
            readers.append(f[key + ".readers_percent"])
    # The machine's price of the hand-off alone: a raw socket's reader waking 30
    # blocked threads as often as the library woke its readers.
    if "paced.floor.library_percent" in after:
        labels.append("same wake-ups,\nno library (floor)")
        library.append(after["paced.floor.library_percent"])
        readers.append(after["paced.floor.readers_percent"])
    xs = range(len(labels))
    ax.bar(xs, library, label="library threads (floor: the socket's reader)")
    drawn = ax.bar(xs, readers, bottom=library, label="reader threads")
    ax.bar_label(drawn, labels=["%.1f %%" % (a + b) for a, b in zip(library, readers)], fontsize=8)
    ax.axhline(10, color="grey", linestyle=":", linewidth=1)
    ax.set_xticks(list(xs))
    ax.set_xticklabels(labels, fontsize=8)
    ax.set_ylabel("% of one core")
    ax.set_title("640,000 frames/s over 30 channels")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "paced.png", dpi=110)


def plot_transmit(out, after, before):
    labels = ["prebuilt packets"]
    keys = ["transmit.raw"]
    if "transmit.raw_encoding" in after:
        labels.append("encoded each batch")
        keys.append("transmit.raw_encoding")
    series = [(name, [f["transmit.library"] / f[k] if k in f else 0 for k in keys]) for name, f in versions(after, before)]
    fig, ax = plt.subplots(figsize=(6, 4))
    bars(ax, labels, series, "YCAN_Transmit / raw socket", "Transmit, 600-frame batches, against a raw send of")
    ax.axhline(0.9, color="grey", linestyle=":", linewidth=1)
    fig.tight_layout()
    fig.savefig(out / "transmit.png", dpi=110)


def plot_python(out, py):
    buses = ["ternlink", "virtual", "udp_multicast"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    bars(
        left,
        ["receive", "send"],
        [(bus, [py[f"python.{bus}.receive"] / 1e3, py[f"python.{bus}.send"] / 1e3]) for bus in buses],
        "thousand messages/s",
        "python-can Bus.recv / Bus.send",
        "{:.0f}",
    )
    bars(
        right,
        ["p50", "p99"],
        [(bus, [py[f"python.{bus}.echo_p50_us"], py[f"python.{bus}.echo_p99_us"]]) for bus in buses],
        "microseconds",
        "Round trip of one message",
        "{:.0f}",
    )
    right.set_yscale("log")
    fig.tight_layout()
    fig.savefig(out / "python.png", dpi=110)


def table(after, before):
    rows = [
        ("receive, raw TCP sink (frames/s)", "receive.raw", "{:,.0f}"),
        ("receive, 1 channel (frames/s)", "receive.channels_1", "{:,.0f}"),
        ("receive, 4 channels (frames/s)", "receive.channels_4", "{:,.0f}"),
        ("receive, 4 channels by packet (frames/s)", "receive.channels_4_by_packet", "{:,.0f}"),
        ("receive, 30 channels (frames/s)", "receive.channels_30", "{:,.0f}"),
        ("frames lost in those receive runs", "receive.lost_frames", "{:,.0f}"),
        ("8 devices x 4 channels (frames/s)", "multi.devices_8_channels_4", "{:,.0f}"),
        ("TCP server, 1 channel (frames/s)", "server.channels_1", "{:,.0f}"),
        ("echo p50, quiet (us)", "echo.quiet.library_p50_us", "{:.1f}"),
        ("echo p99, quiet (us)", "echo.quiet.library_p99_us", "{:.1f}"),
        ("echo p50, while another device streams (us)", "echo.streaming.library_p50_us", "{:.1f}"),
        ("echo p99, while another device streams (us)", "echo.streaming.library_p99_us", "{:.1f}"),
        ("transmit (frames/s)", "transmit.library", "{:,.0f}"),
        ("transmit, raw socket (frames/s)", "transmit.raw", "{:,.0f}"),
        ("transmit, raw socket encoding each batch (frames/s)", "transmit.raw_encoding", "{:,.0f}"),
        ("worst case, reader per channel: library (% core)", "paced.reader_per_channel.library_percent", "{:.2f}"),
        ("worst case, reader per channel: readers (% core)", "paced.reader_per_channel.readers_percent", "{:.2f}"),
        ("worst case, reader per channel (ns per frame)", "paced.reader_per_channel.ns_per_frame", "{:.0f}"),
        ("worst case, sweeping thread: library (% core)", "paced.sweep.library_percent", "{:.2f}"),
        ("worst case, sweeping thread: readers (% core)", "paced.sweep.readers_percent", "{:.2f}"),
        ("worst case, reads with frames per reader and second", "paced.reader_per_channel.wakes_per_reader_per_second",
         "{:.0f}"),
        ("floor, no library: socket reader (% core)", "paced.floor.library_percent", "{:.2f}"),
        ("floor, no library: 30 woken threads (% core)", "paced.floor.readers_percent", "{:.2f}"),
        ("floor, no library: wake-ups per thread and second", "paced.floor.wakes_per_reader_per_second", "{:.0f}"),
        ("floor: the waker's CPU per wake-up (us)", "paced.floor.waker_us_per_wake", "{:.1f}"),
        ("floor: the woken thread's CPU per wake-up (us)", "paced.floor.woken_us_per_wake", "{:.1f}"),
        ("idle TCP client (% core per device)", "idle.client_percent_per_device", "{:.4f}"),
        ("idle TCP server (% core per device)", "idle.server_percent_per_device", "{:.4f}"),
    ]
    heads = ["figure"] + (["before", "after"] if before else ["value"])
    lines = ["| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for label, key, fmt in rows:
        if key not in after:
            continue
        cells = [label] + [fmt.format(f[key]) if f and key in f else "-" for _, f in versions(after, before)]
        lines.append("| " + " | ".join(cells) + " |")
    ratios = [
        ("4 channels / 1 channel", "receive.channels_4", "receive.channels_1"),
        ("30 channels / 1 channel", "receive.channels_30", "receive.channels_1"),
        ("1 channel / raw sink", "receive.channels_1", "receive.raw"),
        ("transmit / raw socket", "transmit.library", "transmit.raw"),
        ("transmit / raw socket encoding each batch", "transmit.library", "transmit.raw_encoding"),
    ]
    for label, num, den in ratios:
        if num in after and den in after:
            cells = [label] + ["%.2f" % (f[num] / f[den]) if f and f.get(den) else "-" for _, f in versions(after, before)]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-path", nargs="+", required=True)
    parser.add_argument("--before", nargs="+")
    parser.add_argument("--python", nargs="+")
    parser.add_argument("--out", default="docs/performance")
    args = parser.parse_args()
    after = load(args.data_path)
    before = load(args.before)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    if "receive.channels_1" in after:
        plot_receive(out, after, before)
    if "echo.quiet.library_p50_us" in after:
        plot_echo(out, after, before)
    if "paced.sweep.library_percent" in after:
        plot_paced(out, after, before)
    if "transmit.library" in after:
        plot_transmit(out, after, before)
    if args.python:
        plot_python(out, load(args.python))
    print(table(after, before))


if __name__ == "__main__":
    main()
