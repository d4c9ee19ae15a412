#!/usr/bin/env python3
"""Plots for docs/benchmarks.md, as SVG, from the raw files that bench/run leaves in its output
folder (no plotting package needed):

    bench/plots.py [DIR]       DIR defaults to build/bench; writes DIR/rtt-cdf.svg and
                               DIR/server-sessions.svg
"""
import math
import os
import re
import sys
from html import escape

W, H = 900, 520
LEFT, RIGHT, TOP, BOTTOM = 80, 80, 40, 60
COLOURS = ("#1f77b4", "#d62728", "#2ca02c", "#9467bd")


def nice_ticks(lo, hi, count=8):
    spacing = 10 ** math.floor(math.log10((hi - lo) / count))
    for m in (1, 2, 5, 10):
        if (hi - lo) / (spacing * m) <= count:
            spacing *= m
            break
    first = math.ceil(lo / spacing) * spacing
    return [first + i * spacing for i in range(int((hi - first) / spacing + 1e-9) + 1)]


def label(v):
    if v and abs(v) >= 1000 and v == int(v):
        return f"{v:,.0f}"
    return f"{v:g}"


class Axes:
    """One plot: x axis, a left y axis and an optional right one, lines in data units."""

    def __init__(self, title, xlabel, x, ylabel, y, y2label=None, y2=None, xlog=False):
        self.x, self.y, self.y2, self.xlog = x, y, y2, xlog
        self.out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
                    f'viewBox="0 0 {W} {H}" font-family="sans-serif" font-size="12">',
                    f'<rect width="{W}" height="{H}" fill="white"/>',
                    f'<text x="{W / 2}" y="22" text-anchor="middle" font-size="14">'
                    f'{escape(title)}</text>']
        x0, x1, y0, y1 = LEFT, W - RIGHT, H - BOTTOM, TOP
        self.out.append(f'<rect x="{x0}" y="{y1}" width="{x1 - x0}" height="{y0 - y1}" '
                        'fill="none" stroke="black"/>')
        xt = [10 ** e for e in range(math.ceil(math.log10(x[0])), math.floor(math.log10(x[1])) + 1)] \
            if xlog else nice_ticks(*x)
        for v in xt:
            px = self.px(v)
            self.out.append(f'<line x1="{px:.1f}" y1="{y1}" x2="{px:.1f}" y2="{y0}" stroke="#ddd"/>')
            self.out.append(f'<text x="{px:.1f}" y="{y0 + 16}" text-anchor="middle">{label(v)}</text>')
        for v in nice_ticks(*y):
            py = self.py(v, y)
            self.out.append(f'<line x1="{x0}" y1="{py:.1f}" x2="{x1}" y2="{py:.1f}" stroke="#ddd"/>')
            self.out.append(f'<text x="{x0 - 6}" y="{py + 4:.1f}" text-anchor="end">{label(v)}</text>')
        if y2:
            for v in nice_ticks(*y2):
                py = self.py(v, y2)
                self.out.append(f'<text x="{x1 + 6}" y="{py + 4:.1f}">{label(v)}</text>')
        self.out.append(f'<text x="{(x0 + x1) / 2}" y="{H - 18}" text-anchor="middle">'
                        f'{escape(xlabel)}</text>')
        self.out.append(f'<text transform="translate(22,{(y0 + y1) / 2}) rotate(-90)" '
                        f'text-anchor="middle">{escape(ylabel)}</text>')
        if y2label:
            self.out.append(f'<text transform="translate({W - 18},{(y0 + y1) / 2}) rotate(90)" '
                            f'text-anchor="middle">{escape(y2label)}</text>')
        self.keys = 0

    def px(self, v):
        lo, hi = self.x
        f = (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo)) if self.xlog \
            else (v - lo) / (hi - lo)
        return LEFT + f * (W - LEFT - RIGHT)

    @staticmethod
    def py(v, scale):
        lo, hi = scale
        return H - BOTTOM - (v - lo) / (hi - lo) * (H - TOP - BOTTOM)

    def line(self, points, title, dashed=False, right=False, marks=False):
        scale = self.y2 if right else self.y
        inside = [(x, y) for x, y in points if self.x[0] <= x <= self.x[1]]
        if not inside:
            return
        colour = COLOURS[self.keys % len(COLOURS)]
        path = " ".join(f"{self.px(x):.1f},{self.py(min(max(y, scale[0]), scale[1]), scale):.1f}"
                        for x, y in inside)
        dash = ' stroke-dasharray="6,4"' if dashed else ""
        self.out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" '
                        f'stroke-width="2"{dash}/>')
        if marks:
            for x, y in inside:
                self.out.append(f'<circle cx="{self.px(x):.1f}" cy="{self.py(y, scale):.1f}" '
                                f'r="3" fill="{colour}"/>')
        ky = TOP + 18 + 18 * self.keys
        kx = LEFT + 14
        self.out.append(f'<line x1="{kx}" y1="{ky - 4}" x2="{kx + 30}" y2="{ky - 4}" '
                        f'stroke="{colour}" stroke-width="2"{dash}/>')
        self.out.append(f'<text x="{kx + 36}" y="{ky}">{escape(title)}</text>')
        self.keys += 1

    def save(self, path):
        with open(path, "w") as f:
            f.write("\n".join(self.out + ["</svg>"]) + "\n")


def samples(path):
    with open(path) as f:
        return sorted(float(v) for v in f if v.strip())


def cdf(values):
    """One point for each distinct value: (value, fraction at or below it), sorted input."""
    n = len(values)
    points = [(values[0], 0.0)] if values else []
    for i, v in enumerate(values):
        if len(points) > 1 and points[-1][0] == v:
            points[-1] = (v, (i + 1) / n)
        else:
            points.append((v, (i + 1) / n))
    return points


def rtt_plot(d):
    ax = Axes("Loopback round trip: kwDllNode ping (reported RTT) against a bare UDP echo",
              "round trip (us)", (0, 40), "fraction of pings at or below", (0, 1))
    for tag, name, dashed in (("unpinned", "unpinned", False), ("pinned", "one CPU", True)):
        for kind, who in (("lib", "kwDllNode"), ("echo", "bare UDP echo")):
            path = os.path.join(d, f"rtt-{tag}-{kind}.txt")
            if os.path.exists(path):
                ax.line(cdf(samples(path)), f"{who}, {name}", dashed)
    ax.save(os.path.join(d, "rtt-cdf.svg"))


def sessions_plot(d):
    """Lines "sessions N rss R per_session P ... share_at_15s S" of loadgen hold."""
    rows = []
    with open(os.path.join(d, "hold.txt")) as f:
        for line in f:
            if line.startswith("sessions "):
                v = dict(re.findall(r"(\w+) ([\d.]+)", line))
                rows.append((float(v["sessions"]), float(v["rss"]) / 1048576,
                             float(v["share_at_15s"])))
    if not rows:
        return
    top_mem = max(r[1] for r in rows) * 1.1
    top_cpu = max(max(r[2] for r in rows) * 1.1, 0.01)
    ax = Axes("kwserver: resident memory and CPU against held sessions (a keepalive every 15 s each)",
              "sessions held", (rows[0][0] * 0.9, rows[-1][0] * 1.1), "resident memory (MiB)",
              (0, top_mem), "server CPU share at one keepalive per session per 15 s (1 = one core)",
              (0, top_cpu), xlog=True)
    ax.line([(r[0], r[1]) for r in rows], "resident memory", marks=True)
    ax.line([(r[0], r[2]) for r in rows], "CPU share (right axis)", right=True, marks=True)
    ax.save(os.path.join(d, "server-sessions.svg"))


def main():
    d = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    rtt_plot(d)
    if os.path.exists(os.path.join(d, "hold.txt")):
        sessions_plot(d)


if __name__ == "__main__":
    main()
