#!/usr/bin/env bash
# Times `tthkit -r --cache` over FILES files of SIZE_MIB in all: a run
# without the cache, a first run that fills a new cache, and a second run
# that finds every file in it, taking turns, RUNS rounds; then median and
# min-max of each and the ratios. The roots of every run must agree first.
# Usage: bench/cli_cache.sh [BUILD_DIR]
# Environment: FILES (10000), SIZE_MIB (2048), DIR (/dev/shm), RUNS (7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

build=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bench"}
tthkit=$build/cli/tthkit
case $tthkit in /*) ;; *) tthkit=$PWD/$tthkit ;; esac  # the runs happen in the scratch directory
files=${FILES:-10000}
size_mib=${SIZE_MIB:-2048}
dir=${DIR:-/dev/shm}
runs=${RUNS:-7}

[ -x "$tthkit" ] || { echo "cli_cache: $tthkit not built (cmake --workflow --preset bench)" >&2; exit 1; }
scratch=$(mktemp -d "$dir/tthkit-cli-cache.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir tree
head -c "$((size_mib * 1024 * 1024))" /dev/urandom | split -a 5 -d -b "$((size_mib * 1024 * 1024 / files))" - tree/f
# Files changed in the last two seconds are not kept (their time may not move again).
touch -d '1 hour ago' tree/*

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$tthkit" -r tree >want
"$tthkit" -r --cache=check.sqlite tree | cmp - want
"$tthkit" -r --cache=check.sqlite tree | cmp - want

# shellcheck source=bench/stats.sh
. "$here/stats.sh"
t() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(((e - s) / 1000)); }

declare -a times=()
for ((r = 0; r < runs; ++r)); do
  rm -f c.sqlite c.sqlite-wal c.sqlite-shm
  times[0]+="$(t "$tthkit" -r tree) "
  times[1]+="$(t "$tthkit" -r --cache=c.sqlite tree) "
  times[2]+="$(t "$tthkit" -r --cache=c.sqlite tree) "
done
names=("no cache" "first, --cache" "second, --cache")
echo; echo "== -r over $files files, $size_mib MiB in all, in $dir"
base=$(echo "${times[0]}" | stats | cut -d' ' -f1)
first=$(echo "${times[1]}" | stats | cut -d' ' -f1)
printf '%-16s %9s %19s %12s %12s\n' run median "min-max (s)" "vs no cache" "first/this"
for i in 0 1 2; do
  read -r med lo hi < <(echo "${times[$i]}" | stats)
  awk -v n="${names[$i]}" -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$base" -v f="$first" \
    'BEGIN { printf "%-16s %8.4fs %9.4f-%-9.4f %11.3fx %11.1fx\n", n, m, lo, hi, m / b, f / m }'
done
echo; echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
