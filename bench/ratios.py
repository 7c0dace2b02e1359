#!/usr/bin/env python3
"""Ratios of our throughput to the peers' from tthkit_bench's JSON output.

Usage: tthkit_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
           --benchmark_format=json > run.json; bench/ratios.py [--best] run.json

Figures of one run are compared, repetitions interleaved at random, so that a
busy machine slows every side alike: by default the median of each
benchmark's repetitions; with --best its fastest, which on a shared host is
the figure least disturbed by its neighbours.
"""
import json
import statistics
import sys


def summaries(run, pick):
    seen = {}
    for b in run["benchmarks"]:
        if b.get("run_type") == "aggregate" or "error_occurred" in b and b["error_occurred"]:
            continue
        seen.setdefault(b["run_name"], []).append(b["bytes_per_second"])
    return {name: pick(v) for name, v in seen.items()}


def main(args):
    best = "--best" in args
    path = [a for a in args if a != "--best"][0]
    with open(path) as f:
        run = json.load(f)
    ctx = run["context"]
    what = "best of the repetitions" if best else "medians"
    print(f"{ctx.get('num_cpus')} cpus, {ctx.get('mhz_per_cpu')} MHz; {what} in MB/s")
    m = summaries(run, max if best else statistics.median)
    sizes = sorted({int(name.rsplit("/", 1)[1]) for name in m if name.startswith("tiger/tthkit/")})
    for size in sizes:
        ours = m.get(f"tiger/tthkit/{size}")
        peers = {p: m[f"tiger/{p}/{size}"] for p in ("gcrypt", "rhash", "cryptopp") if f"tiger/{p}/{size}" in m}
        line = f"tiger {size:>10}: tthkit {ours / 1e6:7.1f}"
        for p, v in peers.items():
            line += f"  {p} {v / 1e6:7.1f}"
        if peers:
            best = max(peers, key=peers.get)
            line += f"  -> {ours / peers[best]:.2f}x {best}"
        print(line)
    for name in sorted(m):
        if not name.startswith("tth/tthkit/"):
            continue
        size = name.rsplit("/", 1)[1]
        ours = m[name]
        line = f"tth   {size:>10}: tthkit {ours / 1e6:7.1f}"
        if f"tth/rhash/{size}" in m:
            line += f"  rhash {m[f'tth/rhash/{size}'] / 1e6:7.1f}  -> {ours / m[f'tth/rhash/{size}']:.2f}x rhash"
        if f"tiger/tthkit/{size}" in m:
            line += f", {ours / m[f'tiger/tthkit/{size}']:.2f}x our tiger"
        print(line)
    for name in sorted(m):
        if not name.startswith(("tiger", "tth")):
            print(f"{name:>22}: {m[name] / 1e6:7.1f}")


if __name__ == "__main__":
    main(sys.argv[1:])
