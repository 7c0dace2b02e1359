#!/usr/bin/env bash
# Times tthroot (mapped and descriptor backends) against `rhash --tth` on one
# file: the commands take turns, RUNS rounds, then median and min-max of each.
# The roots must agree first. Usage: bench/file_bench.sh [BUILD_DIR]
# Environment: SIZE_MIB (1024), DIR (/dev/shm), RUNS (5), FILE (an existing
# file to hash instead of a generated one; it is only read).
set -euo pipefail

build=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bench"}
tthroot=$build/bench/tthroot
size_mib=${SIZE_MIB:-1024}
dir=${DIR:-/dev/shm}
runs=${RUNS:-5}

[ -x "$tthroot" ] || { echo "file_bench: $tthroot not built (cmake --workflow --preset bench)" >&2; exit 1; }
command -v rhash >/dev/null || { echo "file_bench: rhash not installed (apt-get install rhash)" >&2; exit 1; }

if [ -n "${FILE:-}" ]; then
  file=$FILE
else
  file=$(mktemp "$dir/tthkit-bench.XXXXXX")
  trap 'rm -f "$file"' EXIT
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
fi
bytes=$(stat -c %s "$file")

root_of() { "$@" "$file" | awk '{ print toupper($1) }'; }
mapped=$(root_of "$tthroot" -m)
described=$(root_of "$tthroot" -d)
theirs=$(root_of rhash --tth)
if [ "$mapped" != "$theirs" ] || [ "$described" != "$theirs" ]; then
  echo "file_bench: roots differ: mapped $mapped, descriptor $described, rhash $theirs" >&2
  exit 1
fi
echo "file: $file, $bytes bytes, root $theirs"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"

names=("tthroot -m" "tthroot -d" "rhash --tth")
cmds=("$tthroot -m" "$tthroot -d" "rhash --tth")
declare -a times
for ((r = 0; r < runs; ++r)); do
  for i in "${!cmds[@]}"; do
    start=$(date +%s%N)
    ${cmds[$i]} "$file" >/dev/null
    end=$(date +%s%N)
    times[$i]+="$(((end - start) / 1000)) "
  done
done

# median, min and max in seconds, throughput of the median, ratio to rhash
stats() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.3f %.3f %.3f\n", m / 1e6, v[1] / 1e6, v[NR] / 1e6 }'; }
rhash_median=$(echo "${times[2]}" | stats | cut -d' ' -f1)
printf '%-12s %9s %17s %9s %9s\n' command median "min-max (s)" MB/s "vs rhash"
for i in "${!cmds[@]}"; do
  read -r med lo hi < <(echo "${times[$i]}" | stats)
  awk -v n="${names[$i]}" -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$bytes" -v r="$rhash_median" \
    'BEGIN { printf "%-12s %8.3fs %8.3f-%-8.3f %9.1f %8.2fx\n", n, m, lo, hi, b / m / 1e6, r / m }'
done
