#!/usr/bin/env bash
# The scaling curve of thex_tiger_root_mem: 1, 2, 4, 8 and 15 threads over
# 1 MiB and 1 GiB in memory, REPS repetitions interleaved at random, medians
# against one thread and against librhash's TTH in the same run. Writes the
# table to stdout and the plot to OUT (bench/scaling.png) with gnuplot.
# Usage: bench/scaling.sh [BUILD_DIR]; environment: REPS (5), OUT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build/bench"}
bench=$build/bench/tthkit_bench
reps=${REPS:-5}
out=${OUT:-"$here/scaling.png"}

[ -x "$bench" ] || { echo "scaling: $bench not built (cmake --workflow --preset bench)" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "scaling: gnuplot not installed (apt-get install gnuplot-nox)" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$bench" --benchmark_filter='^(tth_scale/|tth/rhash/(1048576|1073741824)$)' --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 --benchmark_format=json >"$scratch/run.json"

# threads, then per size: median GB/s and the speedup over one thread
python3 - "$scratch/run.json" "$scratch/curve.dat" <<'PY'
import json, statistics, sys
run = json.load(open(sys.argv[1]))
seen = {}
for b in run["benchmarks"]:
    if b.get("run_type") == "aggregate" or b.get("error_occurred"):
        continue
    seen.setdefault(b["run_name"], []).append(b["bytes_per_second"])
med = {k: statistics.median(v) for k, v in seen.items()}
curve = {}
for name, v in med.items():
    if name.startswith("tth_scale/t"):
        _, t, size = name.split("/")[:3]
        curve.setdefault(int(t[1:]), {})[int(size)] = v
sizes = [1 << 20, 1 << 30]
print("| threads | " + " | ".join(f"{s >> 20} MiB GB/s | vs 1 thread | vs librhash" for s in sizes) + " |")
print("|---:|" + "---:|---:|---:|" * len(sizes))
with open(sys.argv[2], "w") as dat:
    for t in sorted(curve):
        cells, cols = [], [str(t)]
        for s in sizes:
            v = curve[t].get(s)
            one = curve.get(1, {}).get(s)
            rh = med.get(f"tth/rhash/{s}")
            cells.append(f"{v / 1e9:.2f} | {v / one:.2f} | {v / rh:.2f}" if v and one and rh else "- | - | -")
            cols.append(f"{v / one:.3f}" if v and one else "?")
        print(f"| {t} | " + " | ".join(cells) + " |")
        dat.write(" ".join(cols) + "\n")
PY

gnuplot <<GP
set terminal pngcairo size 720,480 noenhanced
set output "$out"
set title "thex_tiger_root_mem: speedup over one thread (medians of $reps)"
set xlabel "threads"
set ylabel "speedup"
set key top left
set grid
set xrange [0:16]
set yrange [0:16]
set xtics (1, 2, 4, 8, 15)
plot x title "ideal" with lines dashtype 2 lc rgb "gray", \
     "$scratch/curve.dat" using 1:3 title "1 GiB" with linespoints lw 2 pt 7, \
     "$scratch/curve.dat" using 1:2 title "1 MiB" with linespoints lw 2 pt 5
GP
echo "scaling: plot in $out" >&2
