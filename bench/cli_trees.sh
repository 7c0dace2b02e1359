#!/usr/bin/env bash
# The tthkit command over whole trees, side by side with rhash (one process
# walking, and a fan-out of one process per four files on every core), a
# fan-out of one-thread tthkit, and b3sum (a different hash, for scale). Each
# set is built in DIR, the TTH roots of every command must equal rhash's
# first, then the commands take turns for RUNS rounds, starting one further
# along each round. Per set a Markdown table: median and min-max wall time,
# the ratio to rhash's two forms, peak RSS and page faults (bench/peak.py).
# Then the memory rows (a check of a long list, a walk over many tiny files)
# and the stream check (seconds until a check's first line while its list is
# still open). Each set is removed before the next is built.
#
# Usage: bench/cli_trees.sh [TTHKIT_EXE]      (default build/bench/cli/tthkit)
# Environment: DIR (/dev/shm), RUNS (5), MEM_RUNS (RUNS), STREAM_RUNS (3),
# STREAM_SLEEP (3), LIB_SRC (/usr/lib: the tree copied for the every-size
# set), SCALE (1: divides every file and line count, for a quick run), SEED
# (1), SETS ("1m 4m 16m lib include list tiny stream").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=${1:-"$here/../build/bench/cli/tthkit"}
dir=${DIR:-/dev/shm}
runs=${RUNS:-5}
mem_runs=${MEM_RUNS:-$runs}
stream_runs=${STREAM_RUNS:-3}
stream_sleep=${STREAM_SLEEP:-3}
lib_src=${LIB_SRC:-/usr/lib}
scale=${SCALE:-1}
seed=${SEED:-1}
sets=" ${SETS:-1m 4m 16m lib include list tiny stream} "

[ -x "$exe" ] || { echo "cli_trees: $exe is not an executable (cmake --workflow --preset bench)" >&2; exit 1; }
for tool in rhash b3sum sha256sum python3; do
  command -v $tool >/dev/null || { echo "cli_trees: $tool not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "cli_trees: GNU time not installed (apt-get install time)" >&2; exit 1; }

# The commands' shell snippets read these.
T=$(realpath "$exe")
J=$(nproc)
export T J

scratch=$(mktemp -d "$dir/tthkit-trees.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

count() { local n=$(($1 / scale)); echo $((n > 0 ? n : 1)); }

# Whether DIR can take MIB more and still leave a tenth and 512 MiB to others.
room() {
  local avail
  avail=$(df -Pk "$dir" | awk 'NR == 2 { print int($4 / 1024) }')
  [ "$avail" -ge $(($1 + $1 / 10 + 512)) ]
}

# make_random DEST COUNT MIB: COUNT files of MIB MiB, seeded random content,
# a hundred to a directory.
make_random() {
  python3 - "$@" "$seed" <<'EOF'
import os, random, sys
dest, count, mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random("%s/%dx%d" % (seed, count, mib))
for i in range(count):
    sub = os.path.join(dest, "d%03d" % (i // 100))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d" % i), "wb") as f:
        for _ in range(mib):
            f.write(rng.randbytes(1 << 20))
EOF
}

# make_tiny DEST COUNT DIRS SIZES: COUNT files spread over DIRS directories,
# file i holding SIZES[i % len] seeded random bytes (SIZES like "0,1").
make_tiny() {
  python3 - "$@" "$seed" <<'EOF'
import os, random, sys
dest, count, dirs, sizes, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
sizes = [int(s) for s in sizes.split(",")]
rng = random.Random("%s/tiny%d" % (seed, count))
for d in range(dirs):
    os.makedirs(os.path.join(dest, "d%03d" % d), exist_ok=True)
for i in range(count):
    with open(os.path.join(dest, "d%03d" % (i % dirs), "f%06d" % i), "wb") as f:
        f.write(rng.randbytes(sizes[i % len(sizes)]))
EOF
}

# cycle SRC DST LINES: DST holds LINES lines, SRC's lines over and over.
cycle() {
  python3 - "$@" <<'EOF'
import sys
with open(sys.argv[1], "rb") as f:
    lines = f.readlines()
full, part = divmod(int(sys.argv[3]), len(lines))
with open(sys.argv[2], "wb") as f:
    for _ in range(full):
        f.writelines(lines)
    f.writelines(lines[:part])
EOF
}

# "ROOT  NAME" lines of any of the TTH commands as "NAME<tab>ROOT", sorted.
norm() { awk '{ print substr($0, 42) "\t" toupper(substr($0, 1, 39)) }' | LC_ALL=C sort; }

# check_roots NAME SNIPPET...: every snippet prints the roots the first does.
check_roots() {
  local name=$1 want=$scratch/want got=$scratch/got; shift
  sh -c "$1" | norm >"$want" || { echo "cli_trees: '$1' failed on $name" >&2; exit 1; }
  [ -s "$want" ] || { echo "cli_trees: no roots from '$1' on $name" >&2; exit 1; }
  for snippet in "${@:2}"; do
    sh -c "$snippet" | norm >"$got" || { echo "cli_trees: '$snippet' failed on $name" >&2; exit 1; }
    if ! cmp -s "$want" "$got"; then
      echo "cli_trees: '$snippet' and '$1' disagree on $name:" >&2
      diff "$want" "$got" | head -5 >&2
      exit 1
    fi
  done
  rm -f "$want" "$got"
}

# rounds NAME N PEAK_ARGS: N rounds over the arrays labels and snippets, in
# turns, one row a run in $scratch/NAME.rows.
rounds() {
  local name=$1 n=$2 flags=$3 rows=$scratch/$1.rows out k i
  : >"$rows"
  for ((r = 0; r < n; ++r)); do
    for ((k = 0; k < ${#snippets[@]}; ++k)); do
      i=$(((r + k) % ${#snippets[@]}))
      # shellcheck disable=SC2086
      out=$(python3 "$here/peak.py" $flags -- sh -c "${snippets[$i]}") ||
        { echo "cli_trees: '${snippets[$i]}' failed on $name" >&2; exit 1; }
      printf '%s\t%s\n' "${labels[$i]}" "$out" >>"$rows"
    done
  done
}

describe() {
  find "$1" -type f -printf '%s\n' |
    awk '{ n++; b += $1 } END { printf "%d files, %.1f MiB", n, b / 1048576 }'
}

cpu() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6, $9 }' /proc/stat; }

# The tree set: five commands, roots checked, RUNS rounds, one table.
tree_set() {
  local name=$1 title=$2
  export D=$3
  labels=("tthkit -r" "rhash -r --tth" "rhash fan-out" "tthkit -j 1 fan-out" "b3sum")
  snippets=('exec "$T" -r "$D"'
            'exec rhash -r --tth "$D"'
            'find "$D" -type f -print0 | xargs -0 -P"$J" -n 4 rhash --tth'
            'find "$D" -type f -print0 | xargs -0 -P"$J" -n 4 "$T" -j 1'
            'find "$D" -type f -print0 | xargs -0 b3sum')
  echo "cli_trees: $name: checking the roots" >&2
  check_roots "$name" "${snippets[1]}" "${snippets[0]}" "${snippets[2]}" "${snippets[3]}"
  echo "cli_trees: $name: $runs rounds" >&2
  rounds "$name" "$runs" ""
  echo; echo "### $title ($(describe "$D"))"; echo
  python3 "$here/tree_table.py" "$scratch/$name.rows" --ref "rhash -r --tth" --ref "rhash fan-out"
  rm -rf "$D"
}

random_set() {
  local name=$1 n mib=$3
  n=$(count "$2")
  if ! room $((n * mib)); then
    echo; echo "### $n x $mib MiB: skipped, $dir lacks room for $((n * mib)) MiB"
    return
  fi
  echo "cli_trees: $name: writing $n files of $mib MiB" >&2
  make_random "$scratch/$name" "$n" "$mib"
  tree_set "$name" "$n x $mib MiB" "$scratch/$name"
}

# A copy of a system tree without its symlinks: rhash follows links to files
# (and fails on broken ones) where tthkit -r and find -type f skip them. Names
# holding a backslash or a newline go too: rhash takes a backslash for a
# directory separator, and tthkit escapes both in its lines.
copy_set() {
  local name=$1 src=$2 mib
  if [ ! -d "$src" ]; then echo; echo "### copy of $src: skipped, no such directory"; return; fi
  mib=$(du -sm "$src" 2>/dev/null | cut -f1)
  if ! room "$mib"; then
    echo; echo "### copy of $src: skipped, $dir lacks room for $mib MiB"
    return
  fi
  echo "cli_trees: $name: copying $src ($mib MiB)" >&2
  if ! cp -a "$src" "$scratch/$name"; then
    rm -rf "${scratch:?}/$name"
    echo; echo "### copy of $src: skipped, cp -a failed"
    return
  fi
  find "$scratch/$name" -type l -delete
  find "$scratch/$name" \( -name '*\\*' -o -name "*"$'\n'"*" \) -prune -exec rm -rf {} +
  tree_set "$name" "copy of $src without symlinks and names holding \\ or newline" "$scratch/$name"
}

echo "## tthkit over trees, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "- command: \`$T\` ($("$T" --version | head -1)); $(rhash --version | head -1); $(b3sum --version | head -1); $(sha256sum --version | head -1)"
echo "- machine: \`nproc\` $J, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(free -g | awk '/^Mem:/ { print $2 }') GiB"
echo "- load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- rounds: $runs for the sets, $mem_runs for the memory rows, $stream_runs for the stream check; commands take turns"
echo "- \`tthkit -r\` = \`tthkit -r DIR\`; \`rhash -r --tth\` = \`rhash -r --tth DIR\`;"
echo "  \`rhash fan-out\` = \`find DIR -type f -print0 | xargs -0 -P$J -n 4 rhash --tth\`;"
echo "  \`tthkit -j 1 fan-out\` = \`find DIR -type f -print0 | xargs -0 -P$J -n 4 tthkit -j 1\`;"
echo "  \`b3sum\` = \`find DIR -type f -print0 | xargs -0 b3sum\`"
echo "- ratio columns: that command's median over this one's (above 1 is faster); peak RSS is the"
echo "  largest single process of the tree, faults (minor + major) the whole tree's, both medians"
read -r busy0 idle0 steal0 < <(cpu)

case $sets in *" 1m "*) random_set 1m 1000 1 ;; esac
case $sets in *" 4m "*) random_set 4m 250 4 ;; esac
case $sets in *" 16m "*) random_set 16m 100 16 ;; esac
case $sets in *" lib "*) copy_set lib "$lib_src" ;; esac
case $sets in *" include "*) copy_set include /usr/include ;; esac

# The check: a long list naming a few small files over and over, so the check
# holds the list (or not) and reads little.
if [[ $sets == *" list "* || $sets == *" stream "* ]]; then
  check=$scratch/check
  nfiles=$(count 1000)
  nlines=$(count 2000000)
  echo "cli_trees: list: $nfiles files of 1 KiB, lists of $nlines lines" >&2
  make_tiny "$check/c" "$nfiles" 10 1024
  (cd "$check" && "$T" c/*/* >one.tth && sha256sum c/*/* >one.sha256)
  cycle "$check/one.tth" "$check/long.tth" "$nlines"
  cycle "$check/one.sha256" "$check/long.sha256" "$nlines"
fi

if [[ $sets == *" list "* ]]; then
  labels=("tthkit -c LIST" "sha256sum -c LIST")
  snippets=('exec "$T" -c long.tth' 'exec sha256sum -c long.sha256')
  echo "cli_trees: list: $mem_runs rounds" >&2
  (cd "$check" && rounds list "$mem_runs" "")
  echo; echo "### check of a $nlines-line list over $nfiles files of 1 KiB"; echo
  python3 "$here/tree_table.py" "$scratch/list.rows" --ref "sha256sum -c LIST"
fi

if [[ $sets == *" tiny "* ]]; then
  ntiny=$(count 150000)
  ndirs=$(count 300)
  echo "cli_trees: tiny: writing $ntiny files" >&2
  make_tiny "$scratch/tiny" "$ntiny" "$ndirs" 0,1
  export D=$scratch/tiny
  labels=("tthkit -r" "rhash -r --tth")
  snippets=('exec "$T" -r "$D"' 'exec rhash -r --tth "$D"')
  check_roots tiny "${snippets[1]}" "${snippets[0]}"
  echo "cli_trees: tiny: $mem_runs rounds" >&2
  rounds tiny "$mem_runs" ""
  echo; echo "### walk of $ntiny files of 0 or 1 byte in $ndirs directories"; echo
  python3 "$here/tree_table.py" "$scratch/tiny.rows" --ref "rhash -r --tth"
  rm -rf "$D"
fi

if [[ $sets == *" stream "* ]]; then
  export S=$stream_sleep
  labels=("tthkit -c, $nfiles lines" "sha256sum -c, $nfiles lines"
          "tthkit -c, $nlines lines" "sha256sum -c, $nlines lines")
  snippets=('(cat one.tth; sleep "$S") | "$T" -c | cat'
            '(cat one.sha256; sleep "$S") | sha256sum -c | cat'
            '(cat long.tth; sleep "$S") | "$T" -c | cat'
            '(cat long.sha256; sleep "$S") | sha256sum -c | cat')
  echo "cli_trees: stream: $stream_runs rounds" >&2
  (cd "$check" && rounds stream "$stream_runs" --first-line)
  echo; echo "### stream: \`(cat LIST; sleep $S) | CHECK -c | cat\`, seconds until the first line"; echo
  python3 "$here/tree_table.py" "$scratch/stream.rows"
fi

read -r busy1 idle1 steal1 < <(cpu)
echo
echo "- load after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v b=$((busy1 - busy0)) -v i=$((idle1 - idle0)) -v s=$((steal1 - steal0)) 'BEGIN {
  t = b + i + s; if (t == 0) t = 1
  printf "- CPU time over the run, all processes (ours too): %.0f%% busy, %.1f%% steal\n", 100 * b / t, 100 * s / t }'
