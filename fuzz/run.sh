#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan, UBSan) and runs each for a
# bounded time from its committed seeds, with a fixed seed; prints how many
# inputs each ran. New inputs go to a scratch corpus, never to fuzz/corpus/.
# A crashing input is kept under build/fuzz/artifacts/: add it to the target's
# corpus as a regression case once the fault is fixed.
#   fuzz/run.sh [target...]      FUZZ_SECONDS (20), FUZZ_SEED (1)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
seed=${FUZZ_SEED:-1}

# The longest input each target is given: the capacity loops are quadratic,
# and the tree hash wants several leaves and more than one block; the stream
# several of its 64 KiB blocks.
declare -A max_len=(
  [base32touint8]=512 [ctrlesctostr]=512 [utf8towcs]=256 [wcstoutf8]=512
  [getopt]=512 [tiger_bp]=4096 [thex_tiger_root]=20480 [thex_stream]=270000 [listline]=1024
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(base32touint8 ctrlesctostr utf8towcs wcstoutf8 getopt tiger_bp thex_tiger_root
                                     thex_stream listline)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  log=$scratch/$t.log
  rc=0
  "$bin/fuzz_$t" -seed="$seed" -max_total_time="$seconds" -max_len="${max_len[$t]:-1024}" \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$scratch/$t" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ $rc -ne 0 ]; then
    failed=1
    echo "fuzz $t: FAILED (exit $rc) after ${execs:-?} executions"
    grep -v '^#' "$log" | tail -40
  else
    printf 'fuzz %-16s %10s executions in %ss (seed %s)\n' "$t" "$execs" "$seconds" "$seed"
  fi
done
exit $failed
