#!/usr/bin/env bash
# Times the tthkit command (every core, and -j 1) against `rhash --tth` and
# b3sum (a different, faster hash, there for scale) on one big file and on
# many small ones: the commands take turns, RUNS rounds, then median and
# min-max of each and the ratio to rhash. The roots must agree with rhash's
# first. Usage: bench/cli_bench.sh [BUILD_DIR]
# Environment: SIZE_MIB (1024), FILES (10000), FILE_KIB (4), DIR (/dev/shm),
# RUNS (7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

build=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bench"}
tthkit=$build/cli/tthkit
size_mib=${SIZE_MIB:-1024}
files=${FILES:-10000}
file_kib=${FILE_KIB:-4}
dir=${DIR:-/dev/shm}
runs=${RUNS:-7}

[ -x "$tthkit" ] || { echo "cli_bench: $tthkit not built (cmake --workflow --preset bench)" >&2; exit 1; }
for tool in rhash b3sum; do
  command -v $tool >/dev/null || { echo "cli_bench: $tool not installed (apt-get install $tool)" >&2; exit 1; }
done

scratch=$(mktemp -d "$dir/tthkit-cli-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
big=$scratch/big
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$big"
mkdir "$scratch/small"
head -c "$((files * file_kib * 1024))" /dev/urandom |
  split -a 5 -d -b "$((file_kib * 1024))" - "$scratch/small/f"
small=("$scratch"/small/f*)

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

roots() { "$@" | awk '{ print toupper($1) }' | md5sum; }
for set in big small; do
  if [ $set = big ]; then args=("$big"); else args=("${small[@]}"); fi
  if [ "$(roots "$tthkit" "${args[@]}")" != "$(roots rhash --tth "${args[@]}")" ] ||
     [ "$(roots "$tthkit" -j 1 "${args[@]}")" != "$(roots rhash --tth "${args[@]}")" ]; then
    echo "cli_bench: roots differ from rhash's on the $set set" >&2
    exit 1
  fi
done

names=("tthkit" "tthkit -j 1" "rhash --tth" "b3sum")
cmds=("$tthkit" "$tthkit -j 1" "rhash --tth" "b3sum")

# median, min and max in seconds
# shellcheck source=bench/stats.sh
. "$here/stats.sh"

for set in big small; do
  if [ $set = big ]; then
    args=("$big"); bytes=$(stat -c %s "$big")
    echo; echo "== one file of $size_mib MiB in $dir"
  else
    args=("${small[@]}"); bytes=$((files * file_kib * 1024))
    echo; echo "== $files files of $file_kib KiB in $dir"
  fi
  declare -a times=()
  for ((r = 0; r < runs; ++r)); do
    for i in "${!cmds[@]}"; do
      start=$(date +%s%N)
      ${cmds[$i]} "${args[@]}" >/dev/null
      end=$(date +%s%N)
      times[$i]+="$(((end - start) / 1000)) "
    done
  done
  rhash_median=$(echo "${times[2]}" | stats | cut -d' ' -f1)
  printf '%-12s %9s %19s %9s %9s\n' command median "min-max (s)" MB/s "vs rhash"
  for i in "${!cmds[@]}"; do
    read -r med lo hi < <(echo "${times[$i]}" | stats)
    awk -v n="${names[$i]}" -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$bytes" -v r="$rhash_median" \
      'BEGIN { printf "%-12s %8.4fs %9.4f-%-9.4f %9.1f %8.2fx\n", n, m, lo, hi, b / m / 1e6, r / m }'
  done
done
echo; echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
