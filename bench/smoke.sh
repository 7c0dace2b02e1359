#!/usr/bin/env bash
# Builds the bench preset and runs everything once, briefly: the benchmarks on
# small sizes (each checks its digest against ours first) and tthroot on small
# files against `rhash --tth`. Asserts no timing. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v rhash >/dev/null || need+=(rhash)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)  # scaling.sh draws with it
command -v b3sum >/dev/null || need+=(b3sum)
[ -x /usr/bin/time ] || need+=(time)  # cli_trees.sh counts RSS and faults with it
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/gcrypt.h ] || need+=(libgcrypt20-dev)
[ -f /usr/include/rhash.h ] || need+=(librhash-dev)
[ -f /usr/include/cryptopp/tiger.h ] || need+=(libcrypto++-dev)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
  else
    echo "smoke: missing ${need[*]}; going on without them" >&2
  fi
fi

cmake --workflow --preset bench
build=build/bench

out=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$out" "$scratch"' EXIT

"$build/bench/tthkit_bench" --benchmark_min_time=0.01 --benchmark_filter='/(24|64|1024|1048576)(/real_time)?$' | tee "$out"
if grep -q 'ERROR OCCURRED' "$out"; then
  echo "smoke: a benchmark reported an error" >&2
  exit 1
fi
for name in tth/tthkit tth_mem/tthkit_t1 tth_mem/tthkit_all tth_scale/t15 tth_file/tthkit; do
  grep -q "^$name/1048576[ /]" "$out" || { echo "smoke: the $name benchmark did not run" >&2; exit 1; }
done

# Sizes around the leaf, block and pairing boundaries.
tthroot=$build/bench/tthroot
for n in 0 1 1024 1025 3072 8191 8192 9217 100000; do
  f=$scratch/f$n
  head -c "$n" /dev/urandom >"$f"
  for mode in -m -d; do
    ours=$("$tthroot" "$mode" "$f" | awk '{ print $1 }')
    if command -v rhash >/dev/null; then
      theirs=$(rhash --tth "$f" | awk '{ print toupper($1) }')
    elif [ "$n" = 0 ]; then
      theirs=LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ
    else
      theirs=$ours
    fi
    if [ "$ours" != "$theirs" ]; then
      echo "smoke: tthroot $mode on $n bytes: $ours, rhash $theirs" >&2
      exit 1
    fi
  done
done
if "$tthroot" -m "$scratch/missing" 2>/dev/null; then
  echo "smoke: tthroot succeeded on a missing file" >&2
  exit 1
fi
# The command's benchmark on a few small inputs: it checks the roots against
# rhash's before it times anything.
if command -v rhash >/dev/null && command -v b3sum >/dev/null; then
  SIZE_MIB=8 FILES=100 RUNS=1 DIR=$scratch bash bench/cli_bench.sh "$build" >/dev/null
fi
# Checking with leaves, and a cached tree, on a few small inputs: every list
# must check and every cached run give the same roots before they are timed.
SIZE_MIB=4 FILES=20 FILE_KIB=64 RUNS=1 DIR=$scratch bash bench/cli_leaves.sh "$build" >/dev/null
FILES=100 SIZE_MIB=4 RUNS=1 DIR=$scratch bash bench/cli_cache.sh "$build" >/dev/null
# --update of a list where a few files changed: the updated list must be what a
# whole run writes before anything is timed.
FILES=200 FILE_KIB=4 CHANGED=10 RUNS=1 DIR=$scratch bash bench/cli_update.sh "$build" >/dev/null
# The tree benchmark on a thousandth of its sets: every command's roots must be
# rhash's, and each check must pass, before anything is timed.
if command -v rhash >/dev/null && command -v b3sum >/dev/null && [ -x /usr/bin/time ]; then
  SCALE=1000 RUNS=1 STREAM_RUNS=1 STREAM_SLEEP=0 LIB_SRC=/usr/include/linux SETS="1m 16m lib list tiny stream" \
    DIR=$scratch bash bench/cli_trees.sh "$build/cli/tthkit" >/dev/null
fi
# The command where files live, on tiny trees: the roots in each place must be
# rhash's first. Without root (no cache to drop) or FUSE those places are
# skipped with a note.
if command -v rhash >/dev/null && [ -x /usr/bin/time ]; then
  SIZE_MIB=4 MID_FILES=3 SMALL_FILES=20 SEEK_BIG_MIB=1 SEEK_MID_FILES=2 SEEK_SMALL_FILES=5 CACHE_MIB=4 \
    RUNS=1 STRACE=0 DISK_DIR=$scratch SHM_DIR=$scratch bash bench/cli_disks.sh "$build" >/dev/null
fi
echo "smoke: passed"
