#!/usr/bin/env bash
# The tthkit command where files live: on the machine's own disk cold (the
# page cache dropped before each run) and warm, in /dev/shm, and on seekfs (a
# FUSE disk that seeks and says nothing of it), beside `tthkit -j 1`, rhash
# (one process and a fan-out on every core), a cat fan-out (what the device
# gives), and for one big file dd, cat and b3sum. Three trees: one big file,
# many 4 MiB files, many small files. The roots must equal rhash's first in
# each place, then the commands take turns for RUNS rounds (cold, warm and
# /dev/shm in the same rounds); per place and tree a Markdown table of median,
# min-max, MB/s, each command against tthkit, peak RSS and faults, then the
# ratios the disk readers are judged on. Two more measures: the page cache's
# growth over a cold `tthkit -c` of a tree, and the user/system split of
# `tthkit -j 1` and `rhash --tth` on the big file in /dev/shm.
#
# Usage: bench/cli_disks.sh [BUILD_DIR]          (default build/bench)
# Environment: RUNS (5); SIZE_MIB (1024), MID_FILES (250, of 4 MiB),
# SMALL_FILES (10000), SMALL_KIB (4); DISK_DIR (/var/tmp: a directory on the
# disk), SHM_DIR (/dev/shm); PLACES ("cold warm shm seekfs"); seekfs trees:
# SEEK_BIG_MIB (256), SEEK_MID_FILES (40), SEEK_SMALL_FILES (200), and its own
# SEEKFS_SEEK_MS (8), SEEKFS_MBPS (150); SEEKFS_SRC (/work/shared/tools/seekfs.c);
# CACHE_MIB (2048: the tree of the cache growth, 0 leaves it out), CACHE_RUNS
# (3); STRACE (1: a `strace -c` of each command of the system-time measure).
# Cold runs and seekfs need root (to drop the caches) and seekfs needs FUSE
# (fuse3, libfuse3-dev, cc); without them those places are skipped with a note.
# Dropping the caches slows every other program on the machine for a moment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

build=${1:-"$here/../build/bench"}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
mid_files=${MID_FILES:-250}
small_files=${SMALL_FILES:-10000}
small_kib=${SMALL_KIB:-4}
disk_dir=${DISK_DIR:-/var/tmp}
shm_dir=${SHM_DIR:-/dev/shm}
places=" ${PLACES:-cold warm shm seekfs} "
seek_big_mib=${SEEK_BIG_MIB:-256}
seek_mid_files=${SEEK_MID_FILES:-40}
seek_small_files=${SEEK_SMALL_FILES:-200}
seekfs_src=${SEEKFS_SRC:-/work/shared/tools/seekfs.c}
cache_mib=${CACHE_MIB:-2048}
cache_runs=${CACHE_RUNS:-3}
use_strace=${STRACE:-1}

T=$(realpath "$build/cli/tthkit" 2>/dev/null || true)
[ -x "$T" ] || { echo "cli_disks: $build/cli/tthkit not built (cmake --workflow --preset bench)" >&2; exit 1; }
for tool in rhash python3; do
  command -v $tool >/dev/null || { echo "cli_disks: $tool not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "cli_disks: GNU time not installed (apt-get install time)" >&2; exit 1; }
J=$(nproc)
export T J

# median, min and max in seconds of microseconds
# shellcheck source=bench/stats.sh
. "$here/stats.sh"

notes=()
note() { notes+=("$1"); echo "cli_disks: $1" >&2; }

# Whether the page cache can be dropped: root, and /proc/sys writable.
can_drop=0
if [ "$(id -u)" = 0 ] && sync && { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then can_drop=1; fi
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }

scratch=$(mktemp -d "$shm_dir/tthkit-disks.XXXXXX")
disk=$(mktemp -d "$disk_dir/tthkit-disks.XXXXXX")
mnt=""
cleanup() {
  if [ -n "$mnt" ] && mountpoint -q "$mnt"; then fusermount3 -u "$mnt" || umount -l "$mnt" || true; fi
  rm -rf "$scratch" "$disk"
  [ -z "$mnt" ] || rmdir "$mnt" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ $places == *" cold "* && $can_drop = 0 ]]; then
  note "cold disk skipped: dropping the page cache needs root"; places=${places/ cold / }
fi
if [ "$(stat -f -c %T "$disk")" = tmpfs ]; then
  note "DISK_DIR $disk_dir is tmpfs: the disk places read memory"
fi
has_b3sum=0
if command -v b3sum >/dev/null; then has_b3sum=1; else note "b3sum not installed: its rows are left out"; fi

# make_tree DIR COUNT BYTES: COUNT files of BYTES random bytes in DIR.
make_tree() {
  mkdir -p "$1"
  if [ "$2" = 1 ]; then
    head -c "$3" /dev/urandom >"$1/big"
  else
    head -c "$(($2 * $3))" /dev/urandom | split -a 5 -d -b "$3" - "$1/f"
  fi
}

# "ROOT  NAME" lines of any of the TTH commands as "NAME<tab>ROOT", sorted.
norm() { awk '{ print substr($0, 42) "\t" toupper(substr($0, 1, 39)) }' | LC_ALL=C sort; }

# check_roots PLACE TREE SNIPPET...: each snippet prints the first one's roots.
check_roots() {
  local where="$1 $2" want=$scratch/want got=$scratch/got; shift 2
  sh -c "$1" | norm >"$want" || { echo "cli_disks: '$1' failed on $where" >&2; exit 1; }
  [ -s "$want" ] || { echo "cli_disks: no roots from '$1' on $where" >&2; exit 1; }
  for snippet in "${@:2}"; do
    sh -c "$snippet" | norm >"$got" || { echo "cli_disks: '$snippet' failed on $where" >&2; exit 1; }
    cmp -s "$want" "$got" || { echo "cli_disks: '$snippet' and '$1' disagree on $where" >&2; exit 1; }
  done
  rm -f "$want" "$got"
}

# The commands of a tree: labels and shell snippets over $D (the tree's
# directory) or $F (its one file).
commands() {
  if [ "$1" = big ]; then
    labels=("tthkit" "tthkit -j 1" "rhash --tth" "dd bs=4M" "cat")
    snippets=('exec "$T" "$F"' 'exec "$T" -j 1 "$F"' 'exec rhash --tth "$F"'
              'exec dd if="$F" of=/dev/null bs=4M status=none' 'exec cat "$F"')
    if [ $has_b3sum = 1 ]; then labels+=("b3sum"); snippets+=('exec b3sum "$F"'); fi
  else
    labels=("tthkit" "tthkit -j 1" "rhash --tth" "rhash fan-out" "cat fan-out")
    snippets=('exec "$T" -r "$D"' 'exec "$T" -j 1 -r "$D"' 'exec rhash -r --tth "$D"'
              'find "$D" -type f -print0 | xargs -0 -P"$J" -n 4 rhash --tth'
              'find "$D" -type f -print0 | xargs -0 -P"$J" -n 4 cat')
  fi
}

# run_one ROWS LABEL SNIPPET: one timed run, "label<tab>wall_us rss_KiB faults"
# appended to ROWS.
run_one() {
  local out
  out=$(python3 "$here/peak.py" -- sh -c "$3") || { echo "cli_disks: '$3' failed ($1)" >&2; exit 1; }
  # shellcheck disable=SC2086
  set -- "$1" "$2" $out
  printf '%s\t%s %s %s\n' "$2" "$(awk -v s="$3" 'BEGIN { printf "%d", s * 1e6 }')" "$4" "$5" >>"$1"
}

# rounds TREE PLACE...: RUNS rounds; in each, every place runs every command,
# starting one further along each round. Cold runs drop the cache first;
# warm ones follow a read that fills it.
rounds() {
  local tree=$1 r k i place; shift
  for ((r = 0; r < runs; ++r)); do
    echo "cli_disks: $tree: round $((r + 1)) of $runs" >&2
    for place in "$@"; do
      set_place "$place" "$tree"
      [ "$place" != warm ] || find "$D" -type f -print0 | xargs -0 cat >/dev/null
      for ((k = 0; k < ${#snippets[@]}; ++k)); do
        i=$(((r + k) % ${#snippets[@]}))
        case $place in cold | seekfs) drop ;; esac
        run_one "$scratch/rows.$place.$tree" "${labels[$i]}" "${snippets[$i]}"
      done
    done
  done
}

# set_place PLACE TREE: D and F for that tree in that place.
set_place() {
  case $1 in
    cold | warm) D=$disk/$2 ;;
    shm) D=$scratch/$2 ;;
    seekfs) D=$mnt/$2 ;;
  esac
  F=$D/big
  export D F
}

# column ROWS LABEL FIELD: that field of every run of LABEL, space-separated.
column() { awk -F'\t' -v l="$2" -v f="$3" '$1 == l { split($2, v, " "); printf "%s ", v[f] }' "$1"; }
median_of() { column "$@" | stats | cut -d' ' -f1; }

# table ROWS BYTES: one Markdown row a command; "vs tthkit" is tthkit's median
# over this command's (above 1, this command is faster than tthkit).
table() {
  local rows=$1 bytes=$2 ref label med lo hi rss faults
  ref=$(median_of "$rows" tthkit 1)
  echo "| command | median s | min-max s | MB/s | vs \`tthkit\` | peak RSS MB | page faults |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for label in "${labels[@]}"; do
    read -r med lo hi < <(column "$rows" "$label" 1 | stats)
    # stats divides by a million: RSS in bytes gives MB, faults in millionths give faults.
    rss=$(column "$rows" "$label" 2 | awk '{ for (i = 1; i <= NF; ++i) printf "%.0f ", $i * 1024 }' | stats | cut -d' ' -f1)
    faults=$(column "$rows" "$label" 3 | awk '{ for (i = 1; i <= NF; ++i) printf "%.0f ", $i * 1e6 }' | stats | cut -d' ' -f1)
    awk -v n="$label" -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$bytes" -v r="$ref" -v rss="$rss" -v f="$faults" \
      'BEGIN { printf "| `%s` | %.3f | %.3f-%.3f | %.0f | %.2f | %.1f | %d |\n", n, m, lo, hi, b / m / 1e6, r / m, rss, f }'
  done
}

# ratio LINE_LABEL ROWS_A LABEL_A ROWS_B LABEL_B: one line of the summary,
# both medians and B's over A's (below 1, A takes longer).
summary=()
ratio() {
  local a b
  [ -s "$2" ] && [ -s "$4" ] || return 0
  a=$(median_of "$2" "$3" 1); b=$(median_of "$4" "$5" 1)
  [ -n "$a" ] && [ -n "$b" ] || return 0
  summary+=("$(awk -v t="$1" -v a="$a" -v b="$b" 'BEGIN { printf "- %s: %.3f s against %.3f s, %.2fx", t, a, b, b / a }')")
}

describe() {
  find "$1" -type f -printf '%s\n' |
    awk '{ n++; b += $1 } END { if (n == 1) printf "one file of %.0f MiB", b / 1048576;
                               else printf "%d files, %.1f MiB", n, b / 1048576 }'
}
bytes_of() { find "$1" -type f -printf '%s\n' | awk '{ b += $1 } END { print b + 0 }'; }

# Whether DIR can take MIB more and still leave a tenth and 512 MiB to others.
room() {
  local avail
  avail=$(df -Pk "$1" | awk 'NR == 2 { print int($4 / 1024) }')
  [ "$avail" -ge $(($2 + $2 / 10 + 512)) ]
}

# tree NAME COUNT BYTES: the tree in /dev/shm, copied to the disk.
declare -A tree_bytes
write_tree() {
  echo "cli_disks: $1: writing $2 files of $3 bytes" >&2
  make_tree "$scratch/$1" "$2" "$3"
  tree_bytes[$1]=$(bytes_of "$scratch/$1")
  if [[ $places == *" cold "* || $places == *" warm "* ]]; then
    cp -r "$scratch/$1" "$disk/$1"
    sync
  fi
}

echo "## tthkit where files live, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "- command: \`$T\` ($("$T" --version | head -1)); $(rhash --version | head -1)$([ $has_b3sum = 0 ] || echo "; $(b3sum --version | head -1)")"
echo "- machine: \`nproc\` $J, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(free -g | awk '/^Mem:/ { print $2 }') GiB"
disk_dev=$(df -P "$disk" | awk 'NR == 2 { print $1 }')
echo "- disk: \`$disk_dir\` on $disk_dev ($(stat -f -c %T "$disk")), rotational flag $(cat "/sys/class/block/$(basename "$disk_dev")/queue/rotational" 2>/dev/null || echo unknown)"
echo "- load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- rounds: $runs, commands in turns; cold and seekfs runs each after \`sync; echo 3 > /proc/sys/vm/drop_caches\`, warm ones after a read of the tree"
echo "- \`tthkit\` = \`tthkit -r DIR\` (\`tthkit FILE\` for one file); \`rhash --tth\` = \`rhash -r --tth DIR\`;"
echo "  \`rhash fan-out\` = \`find DIR -type f -print0 | xargs -0 -P$J -n 4 rhash --tth\`, \`cat fan-out\` the same with cat"

big_bytes=$((size_mib * 1024 * 1024))
mid_bytes=$((4 * 1024 * 1024))
small_bytes=$((small_kib * 1024))
trees=(big mid small)
total_mib=$((size_mib + mid_files * 4 + small_files * small_kib / 1024 + 1))

home_places=()
for place in cold warm shm; do [[ $places != *" $place "* ]] || home_places+=("$place"); done
if [ ${#home_places[@]} -gt 0 ]; then
  if ! room "$shm_dir" "$total_mib" || { [[ $places == *" cold "* || $places == *" warm "* ]] && ! room "$disk_dir" "$total_mib"; }; then
    note "disk and /dev/shm trees skipped: $total_mib MiB do not fit with room to spare"
    home_places=()
  fi
fi
if [ ${#home_places[@]} -gt 0 ]; then
  write_tree big 1 "$big_bytes"
  write_tree mid "$mid_files" "$mid_bytes"
  write_tree small "$small_files" "$small_bytes"
  for tree in "${trees[@]}"; do
    commands "$tree"
    for place in "${home_places[@]}"; do
      # cold and warm read the same files: check them once
      [[ $place != cold || " ${home_places[*]} " != *" warm "* ]] || continue
      set_place "$place" "$tree"
      echo "cli_disks: $tree: checking the roots in $place" >&2
      check_roots "$place" "$tree" 'exec rhash -r --tth "$D"' 'exec "$T" -r "$D"' 'exec "$T" -j 1 -r "$D"' \
        'find "$D" -type f -print0 | xargs -0 -P"$J" -n 4 rhash --tth'
    done
    rounds "$tree" "${home_places[@]}"
  done
  for tree in "${trees[@]}"; do
    commands "$tree"
    for place in "${home_places[@]}"; do
      set_place "$place" "$tree"
      case $place in cold) where="the disk, cold" ;; warm) where="the disk, warm" ;; shm) where="$shm_dir" ;; esac
      echo; echo "### $(describe "$D"), $where"; echo
      table "$scratch/rows.$place.$tree" "${tree_bytes[$tree]}"
    done
  done
fi

# seekfs: its own smaller trees in /dev/shm behind the mount.
if [[ $places == *" seekfs "* ]]; then
  if [ $can_drop = 0 ]; then
    note "seekfs skipped: its pages are cached too, and dropping them needs root"
  elif [ ! -e /dev/fuse ] || ! command -v fusermount3 >/dev/null || ! command -v cc >/dev/null ||
       ! pkg-config --exists fuse3 2>/dev/null || [ ! -f "$seekfs_src" ]; then
    note "seekfs skipped: needs /dev/fuse, fusermount3, cc, libfuse3-dev and $seekfs_src"
  elif ! cc -O2 "$seekfs_src" $(pkg-config --cflags --libs fuse3) -lpthread -o "$scratch/seekfs"; then
    note "seekfs skipped: $seekfs_src did not build"
  else
    back=$scratch/seek
    mkdir -p "$back"
    echo "cli_disks: seekfs: writing its trees" >&2
    make_tree "$back/big" 1 $((seek_big_mib * 1024 * 1024))
    make_tree "$back/mid" "$seek_mid_files" "$mid_bytes"
    make_tree "$back/small" "$seek_small_files" "$small_bytes"
    mnt=$(mktemp -d /tmp/tthkit-seekfs.XXXXXX)
    "$scratch/seekfs" "$back" "$mnt"
    for tree in "${trees[@]}"; do
      commands "$tree"
      set_place seekfs "$tree"
      echo "cli_disks: $tree: checking the roots on seekfs" >&2
      drop
      check_roots seekfs "$tree" 'exec rhash -r --tth "$D"' 'exec "$T" -j 1 -r "$D"'
      tree_bytes[seek.$tree]=$(bytes_of "$back/$tree")
      rounds "$tree" seekfs
      echo; echo "### $(describe "$back/$tree"), seekfs (seek ${SEEKFS_SEEK_MS:-8} ms, ${SEEKFS_MBPS:-150} MB/s)"; echo
      table "$scratch/rows.seekfs.$tree" "${tree_bytes[seek.$tree]}"
    done
    fusermount3 -u "$mnt"
    rmdir "$mnt"
    mnt=""
  fi
fi

name_of() { case $1 in big) echo "1 x $size_mib MiB" ;; mid) echo "$mid_files x 4 MiB" ;; small) echo "$small_files x $small_kib KiB" ;; esac; }
for tree in "${trees[@]}"; do
  r=$scratch/rows
  n=$(name_of "$tree")
  if [ $tree = big ]; then
    ratio "cold disk, $n: \`tthkit\` against \`rhash --tth\`" $r.cold.$tree tthkit $r.cold.$tree "rhash --tth"
    ratio "cold disk, $n: \`tthkit\` against \`dd bs=4M\`" $r.cold.$tree tthkit $r.cold.$tree "dd bs=4M"
    [ $has_b3sum = 0 ] || ratio "cold disk, $n: \`tthkit\` against \`b3sum\`" $r.cold.$tree tthkit $r.cold.$tree b3sum
  else
    ratio "cold disk, $n: \`tthkit\` against the rhash fan-out" $r.cold.$tree tthkit $r.cold.$tree "rhash fan-out"
    ratio "cold disk, $n: \`tthkit\` against the cat fan-out" $r.cold.$tree tthkit $r.cold.$tree "cat fan-out"
  fi
  ratio "$n: \`tthkit\` on the warm disk against \`tthkit\` in $shm_dir" $r.warm.$tree tthkit $r.shm.$tree tthkit
done
for tree in "${trees[@]}"; do
  r=$scratch/rows.seekfs.$tree
  [ -s "$r" ] || continue
  n=$(describe "$scratch/seek/$tree")
  ratio "seekfs, $n: \`tthkit\` against \`tthkit -j 1\`" $r tthkit $r "tthkit -j 1"
  [ $tree = big ] || ratio "seekfs, $n: \`tthkit\` against the rhash fan-out" $r tthkit $r "rhash fan-out"
done
if [ ${#summary[@]} -gt 0 ]; then
  echo; echo "### The ratios to judge by (the other's median over tthkit's: below 1, tthkit is slower)"; echo
  printf '%s\n' "${summary[@]}"
fi

# Page cache growth: a cold `tthkit -c` of a list of a tree on the disk,
# Cached: in /proc/meminfo before and after. Other programs move it too.
cached_kib() { awk '/^Cached:/ { print $2 }' /proc/meminfo; }
if [ "$cache_mib" -gt 0 ]; then
  if [ $can_drop = 0 ]; then
    note "page cache growth skipped: dropping the cache needs root"
  elif ! room "$disk_dir" "$cache_mib"; then
    note "page cache growth skipped: $disk_dir lacks room for $cache_mib MiB"
  else
    rm -rf "${disk:?}"/{big,mid,small}
    files=$(((cache_mib + 3) / 4))
    echo "cli_disks: cache: writing $files files of 4 MiB to the disk" >&2
    make_tree "$disk/cache" "$files" "$mid_bytes"
    cache_bytes=$(bytes_of "$disk/cache")
    (cd "$disk" && "$T" -r cache >"$scratch/cache.tth")
    growth=""
    for ((r = 0; r < cache_runs; ++r)); do
      drop
      before=$(cached_kib)
      (cd "$disk" && "$T" -c "$scratch/cache.tth" >/dev/null) || { echo "cli_disks: the cache tree did not check" >&2; exit 1; }
      after=$(cached_kib)
      growth+="$(((after - before) * 1024)) "
    done
    read -r med lo hi < <(echo "$growth" | stats)
    echo; echo "### Page cache growth over a cold \`tthkit -c\` of $(describe "$disk/cache") on the disk"; echo
    awk -v m="$med" -v lo="$lo" -v hi="$hi" -v b="$cache_bytes" -v n="$cache_runs" 'BEGIN {
      printf "- `Cached:` grew by %.0f MB (median of %d; %.0f-%.0f), %.0f%% of the tree (%.0f MB)\n",
        m, n, lo, hi, 100 * m * 1e6 / b, b / 1e6 }'
    rm -rf "${disk:?}/cache"
  fi
fi

# System time on the big file in /dev/shm: user, system, faults and context
# switches of each command, RUNS rounds in turns.
if [ -f "$scratch/big/big" ]; then
  F=$scratch/big/big
  sys_labels=("tthkit -j 1" "rhash --tth" "tthkit")
  sys_cmds=("$T -j 1" "rhash --tth" "$T")
  for ((r = 0; r < runs; ++r)); do
    for ((k = 0; k < ${#sys_cmds[@]}; ++k)); do
      i=$(((r + k) % ${#sys_cmds[@]}))
      # shellcheck disable=SC2086
      /usr/bin/time -o "$scratch/usage" -f '%e %U %S %R %F %w %c' ${sys_cmds[$i]} "$F" >/dev/null
      printf '%s\t%s\n' "${sys_labels[$i]}" "$(tail -1 "$scratch/usage")" >>"$scratch/rows.sys"
    done
  done
  echo; echo "### User and system time on $(describe "$scratch/big") in $shm_dir (medians of $runs)"; echo
  echo "| command | wall s | user s | system s | minor faults | major faults | voluntary switches | involuntary switches |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for label in "${sys_labels[@]}"; do
    cells=()
    for field in 1 2 3 4 5 6 7; do
      cells+=("$(column "$scratch/rows.sys" "$label" $field | awk '{ for (i = 1; i <= NF; ++i) printf "%.0f ", $i * 1e6 }' | stats | cut -d' ' -f1)")
    done
    awk -v n="$label" -v c="${cells[*]}" 'BEGIN { split(c, v, " ")
      printf "| `%s` | %.3f | %.2f | %.2f | %d | %d | %d | %d |\n", n, v[1], v[2], v[3], v[4], v[5], v[6], v[7] }'
  done
  if [ "$use_strace" = 1 ] && command -v strace >/dev/null; then
    for ((k = 0; k < 2; ++k)); do
      echo; echo "\`strace -c -f ${sys_labels[$k]}\`, the calls that took most:"; echo; echo '```'
      # shellcheck disable=SC2086
      strace -c -f -o "$scratch/strace" ${sys_cmds[$k]} "$F" >/dev/null
      head -8 "$scratch/strace"
      echo '```'
    done
  fi
fi

echo
echo "- load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${notes[@]}"; do echo "- note: $n"; done
