#!/usr/bin/env python3
"""Turns the load benchmark's raw results into table.txt and load.png (when matplotlib exists)."""
import json
import os
import sys


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main(out):
    lines = []
    head = ("devices", "offered/s", "uplinks/s", "app rx %", "cpu us/up", "p50 ms", "p99 ms",
            "p99.9 ms", "early500 %", "missed", "RSS MB")
    lines.append("%7s %9s %9s %8s %9s %7s %7s %8s %10s %6s %6s" % head)
    series = {}
    for n in (1000, 10000):
        r = load(os.path.join(out, "results-%d.json" % n))
        if r is None:
            lines.append("%7d  (no results)" % n)
            continue
        for s in r["steps"]:
            rx = 100.0 * s["app_rx"] / s["uplinks"] if s["uplinks"] else 0.0
            early = "-" if s["early500_share"] < 0 else "%.2f" % (100.0 * s["early500_share"])
            cpu = "-" if s["cpu_us_per_uplink"] < 0 else "%.1f" % s["cpu_us_per_uplink"]
            rss = "-" if s["rss_kb"] < 0 else "%.1f" % (s["rss_kb"] / 1024.0)
            lines.append("%7d %9.0f %9.0f %8.2f %9s %7.2f %7.2f %8.2f %10s %6d %6s" % (
                n, s["offered"], s["uplinks_per_s"], rx, cpu, s["p50_ms"], s["p99_ms"],
                s["p999_ms"], early, s["missed"], rss))
            series.setdefault(n, []).append(s)
        lines.append("%7s errors %d, missing %d" % ("", r["errors"], r["missing"]))

    cg = os.path.join(out, "callgrind.txt")
    try:
        rows = [l.split() for l in open(cg) if l.strip() and l[0].isdigit()]
        if len(rows) == 2 and int(rows[1][2]) > int(rows[0][2]):
            ipu = (int(rows[1][1]) - int(rows[0][1])) / (int(rows[1][2]) - int(rows[0][2]))
            lines.append("")
            lines.append("instructions per uplink (callgrind, difference of two runs): %.0f" % ipu)
    except (OSError, ValueError, IndexError):
        pass

    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "table.txt"), "w") as f:
        f.write(text)
    sys.stdout.write(text)

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("load.png skipped: python3-matplotlib is not installed")
        return
    fig, (a, b) = plt.subplots(1, 2, figsize=(11, 4))
    for n, steps in sorted(series.items()):
        x = [s["uplinks_per_s"] for s in steps]
        a.plot(x, [s["p50_ms"] for s in steps], "o-", label="p50, %d devices" % n)
        a.plot(x, [s["p99_ms"] for s in steps], "s--", label="p99, %d devices" % n)
        b.plot(x, [100.0 * max(s["early500_share"], 0) for s in steps], "o-",
               label="%d devices" % n)
    a.set_xlabel("uplinks/s")
    a.set_ylabel("uplink to MQTT beyond 200 ms gather, ms")
    a.set_yscale("log")
    a.legend()
    b.set_xlabel("uplinks/s")
    b.set_ylabel("class A downlinks >= 500 ms before RX1, %")
    b.set_ylim(0, 105)
    b.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "load.png"), dpi=100)
    print("wrote", os.path.join(out, "load.png"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "run/bench")
