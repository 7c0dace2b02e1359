#!/usr/bin/env bash
# Times one file hashed in PARTS parts by as many tthkit processes at once
# (each --part with its share of the cores) and the records combined,
# against one tthkit run over the whole file: the two take turns, RUNS
# rounds, then median and min-max of each and the ratio whole / parts. The
# combined root must equal the whole run's first.
# Usage: bench/cli_parts.sh [BUILD_DIR]
# Environment: SIZE_MIB (4096), PARTS (8), DIR (/dev/shm), RUNS (5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

build=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bench"}
tthkit=$build/cli/tthkit
size_mib=${SIZE_MIB:-4096}
parts=${PARTS:-8}
dir=${DIR:-/dev/shm}
runs=${RUNS:-5}

[ -x "$tthkit" ] || { echo "cli_parts: $tthkit not built (cmake --workflow --preset bench)" >&2; exit 1; }
[ $((size_mib % parts)) -eq 0 ] || { echo "cli_parts: SIZE_MIB must be a multiple of PARTS" >&2; exit 1; }

scratch=$(mktemp -d "$dir/tthkit-cli-parts.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
big=$scratch/big
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$big"
bytes=$(stat -c %s "$big")
part_bytes=$((bytes / parts))
threads=$((($(nproc) + parts - 1) / parts))

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

in_parts() {
  local i
  for ((i = 0; i < parts; ++i)); do
    "$tthkit" -j "$threads" --part="$((i * part_bytes))+$part_bytes" "$big" >"$scratch/$i.part" &
  done
  wait
  "$tthkit" --combine "$scratch"/*.part
}

if [ "$(in_parts)" != "$("$tthkit" "$big")" ]; then
  echo "cli_parts: the combined root differs from the whole file's" >&2
  exit 1
fi

# shellcheck source=bench/stats.sh
. "$here/stats.sh"
whole_times="" part_times=""
for ((r = 0; r < runs; ++r)); do
  start=$(date +%s%N); "$tthkit" "$big" >/dev/null; end=$(date +%s%N)
  whole_times+="$(((end - start) / 1000)) "
  start=$(date +%s%N); in_parts >/dev/null; end=$(date +%s%N)
  part_times+="$(((end - start) / 1000)) "
done
echo; echo "== one file of $size_mib MiB in $dir, $parts parts by $parts processes of -j $threads"
whole_median=$(echo "$whole_times" | stats | cut -d' ' -f1)
printf '%-12s %9s %19s %9s %9s\n' run median "min-max (s)" MB/s "vs whole"
for name in whole parts; do
  if [ $name = whole ]; then t=$whole_times; else t=$part_times; fi
  read -r med lo hi < <(echo "$t" | stats)
  awk -v n="$name" -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$bytes" -v w="$whole_median" \
    'BEGIN { printf "%-12s %8.4fs %9.4f-%-9.4f %9.1f %8.2fx\n", n, m, lo, hi, b / m / 1e6, w / m }'
done
echo; echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
