"""The pictures scripts/bench writes beside its JSON, as plain SVG (no plotting library).

    delivery.svg  delivered echo tasks per second against the hard limit: the agent, the
                  protocol floor and the raw durable chain (bars at the median, whiskers from
                  the slowest to the fastest run)
    latency.svg   the distribution of the latency of one task, agent beside floor: for each
                  series the share of tasks (y) done within x milliseconds, echo tasks on the
                  left, component tasks on the right

write_all(results, directory) writes those whose figures are in `results` and returns their
file names. Also usable alone: python3 bench/bench_plots.py results.json [DIRECTORY].
"""
import json
import math
import os
import sys
from xml.sax.saxutils import escape

COLOURS = {"agent": "#1f5fa8", "floor": "#d9822b", "raw chain": "#7a7a7a"}
FONT = 'font-family="DejaVu Sans, Arial, sans-serif"'


class Svg:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.parts = []

    def add(self, text):
        self.parts.append(text)

    def text(self, x, y, words, size=12, anchor="start", rotate=None, weight="normal"):
        turn = f' transform="rotate({rotate} {x:.1f} {y:.1f})"' if rotate else ""
        self.add(f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" font-weight="{weight}" '
                 f'{FONT}{turn}>{escape(words)}</text>')

    def line(self, x1, y1, x2, y2, colour="#000", width=1, dash=None):
        dashes = f' stroke-dasharray="{dash}"' if dash else ""
        self.add(f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{colour}" '
                 f'stroke-width="{width}"{dashes}/>')

    def rect(self, x, y, w, h, colour):
        self.add(f'<rect x="{x:.1f}" y="{y:.1f}" width="{w:.1f}" height="{h:.1f}" fill="{colour}"/>')

    def polyline(self, points, colour, width=2, dash=None):
        dashes = f' stroke-dasharray="{dash}"' if dash else ""
        coords = " ".join(f"{x:.1f},{y:.1f}" for x, y in points)
        self.add(f'<polyline points="{coords}" fill="none" stroke="{colour}" stroke-width="{width}"{dashes}/>')

    def write(self, path):
        with open(path, "w") as out:
            out.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{self.width}" height="{self.height}" '
                      f'viewBox="0 0 {self.width} {self.height}">\n<rect width="100%" height="100%" fill="#fff"/>\n')
            out.write("\n".join(self.parts))
            out.write("\n</svg>\n")


def nice_step(top, ticks=5):
    """A round tick step (1, 2 or 5 times a power of ten) that covers `top` in about `ticks` steps."""
    raw = max(top, 1e-9) / ticks
    power = 10 ** math.floor(math.log10(raw))
    for factor in (1, 2, 5, 10):
        if factor * power >= raw:
            return factor * power
    return 10 * power


def legend(svg, x, y, names):
    for i, name in enumerate(names):
        svg.line(x, y + 18 * i, x + 22, y + 18 * i, COLOURS[name], 6)
        svg.text(x + 28, y + 18 * i + 4, name)


def delivery(results, path):
    entries = sorted(results["throughput"].items(), key=lambda item: int(item[0]))
    series = [("agent", "agent"), ("floor", "floor"), ("raw chain", "raw_chain")]
    svg = Svg(640, 380)
    left, top, right, bottom = 70, 40, 480, 320
    highest = max(entry[key]["max"] for _, entry in entries for _, key in series if key in entry)
    step = nice_step(highest)
    ceiling = step * math.ceil(highest / step)
    svg.text(left, 24, "Delivered echo tasks per second against the hard limit", 14, weight="bold")

    def y_of(value):
        return bottom - (bottom - top) * value / ceiling

    for n in range(int(round(ceiling / step)) + 1):
        value = n * step
        svg.line(left, y_of(value), right, y_of(value), "#ddd")
        svg.text(left - 6, y_of(value) + 4, f"{value:g}", 11, "end")
    svg.text(18, (top + bottom) / 2, "tasks per second", 12, "middle", rotate=-90)
    group = (right - left) / len(entries)
    bar = group * 0.8 / len(series)
    for g, (limit, entry) in enumerate(entries):
        x0 = left + g * group + group * 0.1
        for b, (name, key) in enumerate(series):
            if key not in entry:
                continue
            figures = entry[key]
            x = x0 + b * bar
            svg.rect(x + 2, y_of(figures["median"]), bar - 4, bottom - y_of(figures["median"]), COLOURS[name])
            middle = x + bar / 2
            svg.line(middle, y_of(figures["min"]), middle, y_of(figures["max"]), "#000", 1.5)
            svg.line(middle - 5, y_of(figures["min"]), middle + 5, y_of(figures["min"]), "#000", 1.5)
            svg.line(middle - 5, y_of(figures["max"]), middle + 5, y_of(figures["max"]), "#000", 1.5)
            svg.text(middle, y_of(figures["max"]) - 5, f"{figures['median']:.0f}", 10, "middle")
        svg.text(left + g * group + group / 2, bottom + 18, f"hard limit {limit}", 12, "middle")
    svg.line(left, bottom, right, bottom)
    svg.line(left, top, left, bottom)
    legend(svg, right + 20, top + 10, [name for name, _ in series])
    svg.text(right + 20, top + 80, "bars: median of the runs", 10)
    svg.text(right + 20, top + 94, "whiskers: slowest to fastest", 10)
    svg.write(path)


def latency(results, path):
    kinds = [kind for kind in ("echo", "component") if kind in results["latency"]]
    panel_width = 360
    svg = Svg(60 + panel_width * len(kinds) + 40 * (len(kinds) - 1) + 30, 400)
    svg.text(60, 24, "Latency of one task: poll answer carrying the offer to the completion's arrival", 14,
             weight="bold")
    for p, kind in enumerate(kinds):
        left = 60 + p * (panel_width + 40)
        right, top, bottom = left + panel_width, 60, 320
        figures = results["latency"][kind]
        everything = sorted(figures["agent"]["samples_ms"] + figures["floor"]["samples_ms"])
        # Up to the 99.5th percentile of both, so one outlier does not squeeze the rest.
        edge = everything[min(len(everything) - 1, int(len(everything) * 0.995))] if everything else 1
        step = nice_step(edge)
        ceiling = step * math.ceil(edge / step)

        def x_of(ms):
            return left + (right - left) * min(ms, ceiling) / ceiling

        def y_of(share):
            return bottom - (bottom - top) * share

        for n in range(int(round(ceiling / step)) + 1):
            svg.line(x_of(n * step), top, x_of(n * step), bottom, "#eee")
            svg.text(x_of(n * step), bottom + 16, f"{n * step:g}", 11, "middle")
        for share in (0, 0.25, 0.5, 0.75, 0.9, 1):
            svg.line(left, y_of(share), right, y_of(share), "#ddd")
            svg.text(left - 6, y_of(share) + 4, f"{share:g}", 10, "end")
        title = "echo task" if kind == "echo" else "component task (fs.read)"
        svg.text((left + right) / 2, top - 12, title, 13, "middle", weight="bold")
        svg.text((left + right) / 2, bottom + 36, "milliseconds", 12, "middle")
        if p == 0:
            svg.text(18, (top + bottom) / 2, "share of tasks done within x", 12, "middle", rotate=-90)
        for name in ("agent", "floor"):
            samples = sorted(figures[name]["samples_ms"])
            if not samples:
                continue
            points = [(x_of(samples[0]), y_of(0))]
            for i, value in enumerate(samples):
                points.append((x_of(value), y_of(i / len(samples))))
                points.append((x_of(value), y_of((i + 1) / len(samples))))
            svg.polyline(points, COLOURS[name])
            svg.line(x_of(figures[name]["p50_ms"]), bottom, x_of(figures[name]["p50_ms"]), y_of(0.5), COLOURS[name], 1,
                     "4,3")
        svg.line(left, bottom, right, bottom)
        svg.line(left, top, left, bottom)
        floor_name = "floor" if kind == "echo" else "floor, raw spawn"
        for i, (name, label) in enumerate((("agent", "agent"), ("floor", floor_name))):
            f = figures[name]
            svg.line(left + 120, bottom - 70 + 16 * i, left + 140, bottom - 70 + 16 * i, COLOURS[name], 4)
            svg.text(left + 145, bottom - 66 + 16 * i, f"{label}: p50 {f['p50_ms']:.2f}, p99 {f['p99_ms']:.2f}", 10)
    svg.write(path)


def write_all(results, directory):
    written = []
    if results.get("throughput"):
        delivery(results, os.path.join(directory, "delivery.svg"))
        written.append("delivery.svg")
    if results.get("latency"):
        latency(results, os.path.join(directory, "latency.svg"))
        written.append("latency.svg")
    return written


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: bench_plots.py results.json [DIRECTORY]")
    with open(sys.argv[1]) as source:
        loaded = json.load(source)
    target = sys.argv[2] if len(sys.argv) == 3 else os.path.dirname(os.path.abspath(sys.argv[1]))
    print("\n".join(write_all(loaded, target)))
