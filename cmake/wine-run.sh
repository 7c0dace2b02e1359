#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly and without a display, in a
# prefix of its own: made with mktemp and wineboot on first use and shared by
# every later run (the path is kept in $TTHKIT_WINEPREFIX_FILE, by default
# in the system's temporary directory per user). Set WINEPREFIX to use
# another one.
#   wine-run.sh program.exe [args...]
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
tmp=${TMPDIR:-/tmp}
if [ -z "${WINEPREFIX:-}" ]; then
  record=${TTHKIT_WINEPREFIX_FILE:-$tmp/tthkit-wineprefix-$(id -u)}
  exec 9>>"$record.lock"
  flock 9
  prefix=$(cat "$record" 2>/dev/null || true)
  if [ -z "$prefix" ] || [ ! -f "$prefix/system.reg" ]; then
    prefix=$(mktemp -d "$tmp/tthkit-wine.XXXXXX")
    WINEPREFIX=$prefix wineboot -i >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver -w
    echo "$prefix" >"$record"
  fi
  flock -u 9
  exec 9>&-
  export WINEPREFIX=$prefix
fi

# The first program of a session starts Wine's own services, which inherit
# its output and hold it open until the server ends, a few seconds after the
# last program: a reader waiting for the end of the output would wait that
# long. The output goes through files instead, copied out when the program
# has ended; standard output and error that were one stream stay one.
out=$(mktemp "$tmp/tthkit-wine-out.XXXXXX")
err=$(mktemp "$tmp/tthkit-wine-err.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
one_stream=0
[ /proc/self/fd/1 -ef /proc/self/fd/2 ] && one_stream=1

# About one run in a thousand, Wine itself dies of SIGSEGV (status 139) after
# the program has ended and written all it had to; a fault of the program
# ends with its exception code instead (0xc0000005 shows as 5). Only Wine's
# own crash is run again, its output dropped.
for attempt in 1 2 3; do
  set +e
  if [ $one_stream = 1 ]; then
    wine "$@" >"$out" 2>&1
  else
    wine "$@" >"$out" 2>"$err"
  fi
  status=$?
  set -e
  { [ $status -eq 139 ] && [ $attempt -lt 3 ]; } || break
  : >"$out"
  : >"$err"
done
cat "$out"
[ $one_stream = 1 ] || cat "$err" >&2
exit $status
