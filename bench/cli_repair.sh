#!/usr/bin/env bash
# Times `tthkit -c --repair-from` mending 3 damaged blocks of 64 KiB in one
# big file against the check of the same damaged file alone, taking turns,
# RUNS rounds: median, min-max and the ratio. Before the rounds, one repair
# under strace counts the bytes read from the copy (pread64 on its
# descriptor), which must be about the 3 blocks. The copy is a real file
# beside the original (a sparse one would read as zeros); both in DIR.
# Usage: bench/cli_repair.sh [BUILD_DIR]
# Environment: SIZE_MIB (4096), DIR (/dev/shm), RUNS (7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

build=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bench"}
tthkit=$build/cli/tthkit
case $tthkit in /*) ;; *) tthkit=$PWD/$tthkit ;; esac  # the runs happen in the scratch directory
size_mib=${SIZE_MIB:-4096}
dir=${DIR:-/dev/shm}
runs=${RUNS:-7}

[ -x "$tthkit" ] || { echo "cli_repair: $tthkit not built (cmake --workflow --preset bench)" >&2; exit 1; }

scratch=$(mktemp -d "$dir/tthkit-cli-repair.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir copy
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >copy/big
cp copy/big big
"$tthkit" --leaves big >list

# Three blocks spread over the file, 16 bytes each changed.
blocks=(3 $((size_mib * 16 / 2)) $((size_mib * 16 - 2)))
damage() {
  for b in "${blocks[@]}"; do
    printf 'DAMAGEDDAMAGED!!' | dd of=big bs=1 seek=$((b * 65536 + 100)) conv=notrunc status=none
  done
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

damage
if "$tthkit" -c list >/dev/null 2>&1; then echo "cli_repair: the damage does not show" >&2; exit 1; fi
if command -v strace >/dev/null; then
  strace -f -y -e trace=pread64 -o trace "$tthkit" -c list --repair-from=copy >/dev/null 2>&1 ||
    { echo "cli_repair: the repair failed" >&2; exit 1; }
  read_copy=$(grep -F "<$scratch/copy/big>" trace | sed -n 's/.*= \([0-9]*\)$/\1/p' | awk '{s += $1} END {print s + 0}')
  echo "bytes read from the copy: $read_copy ($(( ${#blocks[@]} * 65536 )) in the damaged blocks)"
else
  echo "strace not installed: bytes read from the copy not counted"
  "$tthkit" -c list --repair-from=copy >/dev/null 2>&1
fi
cmp big copy/big || { echo "cli_repair: the repaired file differs from the copy" >&2; exit 1; }

# shellcheck source=bench/stats.sh
. "$here/stats.sh"

declare -a times=()
for ((r = 0; r < runs; ++r)); do
  for i in 0 1; do
    damage
    start=$(date +%s%N)
    if [ $i = 0 ]; then "$tthkit" -c list >/dev/null 2>&1 || true
    else "$tthkit" -c list --repair-from=copy >/dev/null 2>&1; fi
    end=$(date +%s%N)
    times[$i]+="$(((end - start) / 1000)) "
  done
done
cmp big copy/big || { echo "cli_repair: the repaired file differs from the copy" >&2; exit 1; }
echo
echo "== -c of one file of $size_mib MiB in $dir, 3 blocks of 64 KiB damaged"
base=$(echo "${times[0]}" | stats | cut -d' ' -f1)
printf '%-18s %9s %19s %10s\n' run median "min-max (s)" "vs check"
for i in 0 1; do
  read -r med lo hi < <(echo "${times[$i]}" | stats)
  name=$([ $i = 0 ] && echo "check alone" || echo "check and repair")
  awk -v n="$name" -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$base" \
    'BEGIN { printf "%-18s %8.4fs %9.4f-%-9.4f %9.3fx\n", n, m, lo, hi, m / b }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
