#!/usr/bin/env bash
# Times `tthkit --update` of a timed list of FILES files of FILE_KIB each in
# which CHANGED files changed (new bytes, a new time), against hashing the
# whole tree again (`tthkit --mtime -r`), taking turns, RUNS rounds: on the
# disk cold (the page cache dropped before each run: root only, else skipped
# with a note) and warm. Median and min-max of each and the ratios. The
# updated list must be the one a whole run writes first.
# Usage: bench/cli_update.sh [BUILD_DIR]
# Environment: FILES (10000), FILE_KIB (64), CHANGED (10), DIR (/var/tmp), RUNS (5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

build=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/bench"}
tthkit=$build/cli/tthkit
case $tthkit in /*) ;; *) tthkit=$PWD/$tthkit ;; esac  # the runs happen in the scratch directory
files=${FILES:-10000}
file_kib=${FILE_KIB:-64}
changed=${CHANGED:-10}
dir=${DIR:-/var/tmp}
runs=${RUNS:-5}

[ -x "$tthkit" ] || { echo "cli_update: $tthkit not built (cmake --workflow --preset bench)" >&2; exit 1; }
scratch=$(mktemp -d "$dir/tthkit-cli-update.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
# A hundred files a directory, as a collection has them.
mkdir tree
head -c "$((files * file_kib * 1024))" /dev/urandom | split -a 5 -d -b "$((file_kib * 1024))" - tree/f
for ((d = 0; d < (files + 99) / 100; ++d)); do
  mkdir "tree/d$d"
  mv $(printf "tree/f%05d " $(seq $((d * 100)) $((d * 100 + 99 < files - 1 ? d * 100 + 99 : files - 1)))) "tree/d$d/"
done
touch -d '1 hour ago' tree/*/*
"$tthkit" --mtime -r tree >listed
# The changed files, spread over the tree: new bytes, a time of their own.
step=$((files / changed))
for ((i = 0; i < changed; ++i)); do
  n=$((i * step + 7))
  f=tree/d$((n / 100))/$(printf "f%05d" "$n")
  head -c "$((file_kib * 1024))" /dev/urandom >"$f"
done
"$tthkit" --mtime -r tree >want
cp listed L
"$tthkit" --update=L -r tree 2>/dev/null || true
cmp L want

can_drop=0
if [ "$(id -u)" = 0 ] && sync && { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then can_drop=1; fi
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# shellcheck source=bench/stats.sh
. "$here/stats.sh"
t() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo $(((e - s) / 1000)); }
update() { cp listed L; t "$tthkit" --update=L -r tree; }
whole() { t "$tthkit" --mtime -r tree; }

places=(warm)
[ "$can_drop" = 1 ] && places=(cold warm) || echo "cold disk skipped: dropping the page cache needs root"
for place in "${places[@]}"; do
  declare -a times=()
  for ((r = 0; r < runs; ++r)); do
    [ "$place" = cold ] && drop
    times[0]+="$(update) "
    [ "$place" = cold ] && drop
    times[1]+="$(whole) "
  done
  echo; echo "== $files files of $file_kib KiB in $dir, $changed changed, disk $place, $runs rounds in turns"
  base=$(echo "${times[1]}" | stats | cut -d' ' -f1)
  names=("--update" "--mtime -r (all)")
  printf '%-18s %9s %19s %12s\n' run median "min-max (s)" "all/this"
  for i in 0 1; do
    read -r med lo hi < <(echo "${times[$i]}" | stats)
    awk -v n="${names[$i]}" -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$base" \
      'BEGIN { printf "%-18s %8.4fs %9.4f-%-9.4f %11.1fx\n", n, m, lo, hi, b / m }'
  done
done
echo; echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
