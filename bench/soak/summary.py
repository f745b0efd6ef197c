"""Summary of a soak run: the samples over time (at most 20 rows), the growth of the worker's
RSS and descriptors between the first and the last quarter of the run (after a warm-up), and
a verdict. Usage: summary.py samples.csv sim.json sim-exit-status"""
import csv
import json
import statistics
import sys


def main():
    rows = list(csv.DictReader(open(sys.argv[1])))
    sim = json.load(open(sys.argv[2])) if len(sys.argv) > 2 else {}
    simrc = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if len(rows) < 4:
        print("too few samples for a verdict")
        return 1
    step = -(-len(rows) // 20)
    print(f"{'s':>6} {'worker':>8} {'RSS kB':>8} {'fds':>4} {'sup kB':>7} {'fds':>4}")
    for r in rows[::step] + ([rows[-1]] if (len(rows) - 1) % step else []):
        print(f"{r['seconds']:>6} {r['worker_pid']:>8} {r['worker_rss_kb']:>8} "
              f"{r['worker_fds']:>4} {r['supervisor_rss_kb']:>7} {r['supervisor_fds']:>4}")
    workers = {r["worker_pid"] for r in rows}
    # The first tenth is warm-up (joins, caches filling); then first and last quarter of the rest.
    body = rows[len(rows) // 10:]
    q = max(1, len(body) // 4)
    first, last = body[:q], body[-q:]

    def med(part, key):
        return statistics.median(int(r[key]) for r in part)

    rss0, rss1 = med(first, "worker_rss_kb"), med(last, "worker_rss_kb")
    fd0, fd1 = med(first, "worker_fds"), med(last, "worker_fds")
    srss0, srss1 = med(first, "supervisor_rss_kb"), med(last, "supervisor_rss_kb")
    minutes = (int(rows[-1]["seconds"]) - int(rows[0]["seconds"])) / 60 or 1
    print(f"\nworker RSS, median of first/last quarter: {rss0:.0f} -> {rss1:.0f} kB "
          f"({rss1 - rss0:+.0f} kB; {(rss1 - rss0) / minutes:+.1f} kB/min over {minutes:.1f} min)")
    print(f"worker descriptors: {fd0:.0f} -> {fd1:.0f}")
    print(f"supervisor RSS: {srss0:.0f} -> {srss1:.0f} kB")
    print(f"worker processes seen: {len(workers)} (more than one means a restart)")
    if sim:
        print(f"uplinks {sim.get('uplinks')}  app rx {sim.get('app_rx')}  downlinks "
              f"{sim.get('downlinks')}  errors {sim.get('errors')}  (simulator exit {simrc})")
    flat = (rss1 - rss0 <= max(1024, rss0 * 0.05) and fd1 <= fd0 and len(workers) == 1
            and srss1 - srss0 <= 256)
    print("verdict:", "FLAT" if flat else "GROWING or RESTARTED")
    return 0 if flat and simrc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
