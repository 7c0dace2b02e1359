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
if [ -z "${WINEPREFIX:-}" ]; then
  tmp=${TMPDIR:-/tmp}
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
exec wine "$@"
