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
    # Through a memory handle; "-portable" with the portable lanes kernel.
    for name in sorted(m):
        if not name.startswith(("tth/tthkit/", "tth/tthkit-portable/")):
            continue
        who, size = name.split("/")[1:3]
        ours = m[name]
        line = f"tth   {size:>10}: {who} {ours / 1e6:7.1f}"
        if f"tth/rhash/{size}" in m:
            line += f"  rhash {m[f'tth/rhash/{size}'] / 1e6:7.1f}  -> {ours / m[f'tth/rhash/{size}']:.2f}x rhash"
        if f"tiger/tthkit/{size}" in m:
            line += f", {ours / m[f'tiger/tthkit/{size}']:.2f}x our tiger"
        print(line)
    # The parallel roots: names end in /real_time, their figures are wall time.
    def fig(name):
        return m.get(name) or m.get(name + "/real_time")

    for size in sorted({int(n.split("/")[2]) for n in m if n.startswith("tth_mem/")}):
        rh = fig(f"tth/rhash/{size}")
        for kind, label in (("tthkit_t1", "one core"), ("tthkit_t1-portable", "one core, portable kernel"),
                            ("tthkit_all", "all cores")):
            ours = fig(f"tth_mem/{kind}/{size}")
            if ours is None:
                continue
            line = f"tth_mem {label:>25} {size:>10}: tthkit {ours / 1e6:8.1f}"
            if rh:
                line += f"  rhash {rh / 1e6:7.1f}  -> {ours / rh:.2f}x rhash"
            print(line)
    # The lanes kernels against one leaf at a time.
    single = m.get("tiger_bp/tthkit/1024")
    for name in sorted(m):
        if name.startswith("lanes/"):
            line = f"{name:<26}: {m[name] / 1e6:7.1f}"
            if single:
                line += f"  -> {m[name] / single:.2f}x tiger_bp/1024 ({single / 1e6:.1f})"
            print(line)
    for size in sorted({int(n.split("/")[2]) for n in m if n.startswith("tth_file/")}):
        ours, rh = fig(f"tth_file/tthkit/{size}"), fig(f"tth_file/rhash/{size}")
        if ours is None:
            continue
        line = f"tth_file all cores {size:>10}: tthkit {ours / 1e6:8.1f}"
        if rh:
            line += f"  rhash_file {rh / 1e6:7.1f}  -> {ours / rh:.2f}x rhash_file"
        print(line)
    scale = {}
    for n in m:
        if n.startswith("tth_scale/t"):
            parts = n.split("/")
            scale.setdefault(int(parts[2]), {})[int(parts[1][1:])] = m[n]
    for size, by_threads in sorted(scale.items()):
        rh = fig(f"tth/rhash/{size}")
        one = by_threads.get(1)
        for t, v in sorted(by_threads.items()):
            line = f"tth_scale {size:>10} {t:>2} threads: {v / 1e6:8.1f}"
            if one:
                line += f"  {v / one:5.2f}x one thread"
            if rh:
                line += f"  {v / rh:5.2f}x rhash"
            print(line)
    for name in sorted(m):
        if not name.startswith(("tiger", "tth", "lanes")):
            print(f"{name:>22}: {m[name] / 1e6:7.1f}")


if __name__ == "__main__":
    main(sys.argv[1:])
