#!/usr/bin/env bash
# Makes cli/tthkit.1 from the command's --help and cli/tthkit.h2m, so that the
# page and the help are one text. A test fails while the page is behind.
# Usage: tools/make_man.sh PATH/TO/tthkit [OUT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$1
out=${2:-$root/cli/tthkit.1}
version=$("$exe" --version | sed 's/^tthkit //')
help2man --no-info --no-discard-stderr -N \
  --include="$root/cli/tthkit.h2m" --version-string="$version" -o "$out" "$exe"
