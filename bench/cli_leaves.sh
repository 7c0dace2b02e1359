#!/usr/bin/env bash
# Times `tthkit -c` over a list without leaves against the same list with
# leaves (64 KiB, Direct Connect's, 1 KiB), and with times (--mtime, which
# must cost within 3 %): the lists take turns, RUNS
# rounds, then median and min-max of each and its ratio to the list without
# leaves. One big file, and many of a few chunks. Every check must pass first.
# Usage: bench/cli_leaves.sh [BUILD_DIR]
# Environment: SIZE_MIB (1024), FILES (2000), FILE_KIB (512), DIR (/dev/shm), RUNS (9).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

build=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bench"}
tthkit=$build/cli/tthkit
case $tthkit in /*) ;; *) tthkit=$PWD/$tthkit ;; esac  # the runs happen in the scratch directory
size_mib=${SIZE_MIB:-1024}
files=${FILES:-2000}
file_kib=${FILE_KIB:-512}
dir=${DIR:-/dev/shm}
runs=${RUNS:-9}

[ -x "$tthkit" ] || { echo "cli_leaves: $tthkit not built (cmake --workflow --preset bench)" >&2; exit 1; }

scratch=$(mktemp -d "$dir/tthkit-cli-leaves.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >big
mkdir small
head -c "$((files * file_kib * 1024))" /dev/urandom | split -a 5 -d -b "$((file_kib * 1024))" - small/f

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

forms=(none 64K dc 1K mtime)
for set in big small; do
  if [ $set = big ]; then args=(big); else args=(-r small); fi
  "$tthkit" "${args[@]}" >"$set.none"
  for f in 64K dc 1K; do "$tthkit" --leaves="$f" "${args[@]}" >"$set.$f"; done
  "$tthkit" --mtime "${args[@]}" >"$set.mtime"
  for f in "${forms[@]}"; do
    "$tthkit" -c --strict --quiet "$set.$f" || { echo "cli_leaves: $set.$f does not check" >&2; exit 1; }
  done
done

# shellcheck source=bench/stats.sh
. "$here/stats.sh"

for set in big small; do
  if [ $set = big ]; then echo; echo "== -c, one file of $size_mib MiB in $dir"
  else echo; echo "== -c, $files files of $file_kib KiB in $dir"; fi
  declare -a times=()
  for ((r = 0; r < runs; ++r)); do
    for i in "${!forms[@]}"; do
      start=$(date +%s%N)
      "$tthkit" -c --quiet "$set.${forms[$i]}" >/dev/null
      end=$(date +%s%N)
      times[$i]+="$(((end - start) / 1000)) "
    done
  done
  base=$(echo "${times[0]}" | stats | cut -d' ' -f1)
  printf '%-14s %9s %19s %14s\n' leaves median "min-max (s)" "vs no leaves"
  for i in "${!forms[@]}"; do
    read -r med lo hi < <(echo "${times[$i]}" | stats)
    awk -v n="${forms[$i]}" -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$base" \
      'BEGIN { printf "%-14s %8.4fs %9.4f-%-9.4f %13.3fx\n", n, m, lo, hi, m / b }'
  done
  unset times
done
echo; echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
