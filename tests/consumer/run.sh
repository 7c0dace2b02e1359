#!/usr/bin/env bash
# Builds and installs the library into a scratch prefix, static and then
# shared, and builds a user's program three ways: find_package against the
# installed tree, a plain compiler command with pkg-config, and the source
# tree added as a subproject. Each program's root of a few fixture files must
# equal `rhash --tth`. Also checks what gets installed, what the shared
# library exports, and that a parent project gets none of our flags.
#   tests/consumer/run.sh        (scratch in build/consumer/)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v rhash >/dev/null || need+=(rhash)
command -v nm >/dev/null || need+=(binutils)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gcrypt.h ] || need+=(libgcrypt20-dev)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

scratch=$root/build/consumer
rm -rf "$scratch"
mkdir -p "$scratch/files"

fail() { echo "consumer: $*" >&2; exit 1; }

# Fixtures across the leaf and block edges, and one of several MiB.
sizes=(0 1 1023 1024 1025 8193 3145731)
for n in "${sizes[@]}"; do
  { yes "tthkit consumer fixture $n" || true; } | head -c "$n" >"$scratch/files/f$n.bin"
done

# check_program <label> <program> [runner...]: its roots against rhash's,
# its version against the project's.
version=$(sed -n 's/^project(tthkit VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
check_program() {
  local label=$1 program=$2
  shift 2
  local f out want got
  for n in "${sizes[@]}"; do
    f=$scratch/files/f$n.bin
    out=$("$@" "$program" "$f") || fail "$label: exit $? on $f"
    got=$(head -n1 <<<"$out" | cut -d' ' -f1)
    want=$(rhash --tth "$f" | cut -d' ' -f1 | tr a-z A-Z)
    [ "$got" = "$want" ] || fail "$label: $f: $got, rhash says $want"
    got=$(sed -n 2p <<<"$out")
    [ "$got" = "tthkit $version" ] || fail "$label: version line: $got"
  done
  echo "consumer: $label: ${#sizes[@]} roots as rhash's, version $version"
}

# no_flags_leak <label> <build dir>: the consumer's own compile line carries
# no warning, sanitizer or architecture flag of ours and no bare-name lib/.
no_flags_leak() {
  local line
  line=$(grep -o '"command": "[^"]*consumer\.cpp[^"]*"' "$2/compile_commands.json") ||
    fail "$1: no compile line for consumer.cpp"
  if grep -Eq -- ' -W| -Werror| -fsanitize| -m32|-I[^ ]*/lib( |")' <<<"$line"; then
    fail "$1: flags leak into the user's program: $line"
  fi
}

for kind in static shared; do
  shared=OFF
  [ $kind = shared ] && shared=ON
  build=$scratch/$kind
  prefix=$scratch/$kind-prefix
  echo "== consumer: $kind library"
  # The shared build also builds the tests, which reach the internals the
  # shared library hides: they must still link (they run in the test preset).
  tests=OFF
  [ $kind = shared ] && tests=ON
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_SHARED_LIBS=$shared -DTTHKIT_TEST=$tests >/dev/null
  cmake --build "$build" >"$scratch/build-$kind.log" || { cat "$scratch/build-$kind.log"; exit 1; }
  # Installed elsewhere than configured: the package and tthkit.pc must
  # find their prefix from where they lie.
  cmake --install "$build" --prefix "$prefix" >/dev/null

  libdir=$(find "$prefix" -name tthkit.pc -printf '%h\n' | head -n1)
  [ -n "$libdir" ] || fail "$kind: no tthkit.pc installed"
  libdir=$(dirname "$libdir")
  for h in api base32 errors escape getopt progress rofile thex tiger utf8 version; do
    [ -f "$prefix/include/tthkit/$h.h" ] || fail "$kind: include/tthkit/$h.h not installed"
  done
  for h in platform rofile_backend tiger_lanes tiger_sbox bytes; do
    [ ! -e "$prefix/include/tthkit/$h.h" ] || fail "$kind: internal $h.h installed"
  done
  # Each installed header stands alone (needs no internal one) and is clean
  # under a user's strict warnings.
  for h in "$prefix"/include/tthkit/*.h; do
    echo "#include <tthkit/$(basename "$h")>" |
      g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
      fail "$kind: $(basename "$h") does not compile on its own"
  done
  [ -x "$prefix/bin/tthkit" ] || fail "$kind: the command is not installed"
  got=$("$prefix/bin/tthkit" --version) || fail "$kind: tthkit --version: exit $?"
  [ "$got" = "tthkit $version" ] || fail "$kind: tthkit --version says $got"
  [ -f "$libdir/cmake/tthkit/tthkitConfig.cmake" ] || fail "$kind: no tthkitConfig.cmake"
  [ -f "$libdir/cmake/tthkit/tthkitConfigVersion.cmake" ] || fail "$kind: no version file"

  if [ $kind = shared ]; then
    so=$libdir/libtthkit.so
    [ -f "$so" ] || fail "no $so"
    # Only the public interface leaves the library: names right in namespace
    # tth, none of the inner namespaces (platform, thex_internal) or kernels.
    exported=$(nm -DC --defined-only "$so" | cut -d' ' -f3-)
    if grep -Ev '^tth::[A-Za-z0-9_]+(\(.*\))?$' <<<"$exported" | grep -q . ||
       grep -Eq 'tiger_bp_lanes|tiger_kernel|tiger_sbox' <<<"$exported"; then
      echo "$exported" >&2
      fail "libtthkit.so exports more than the public interface"
    fi
    for want in 'tth::version()' 'tth::errstate' 'tth::optind' 'tth::thex_tiger_root('; do
      grep -qF "$want" <<<"$exported" || fail "libtthkit.so does not export $want"
    done
    echo "consumer: libtthkit.so exports $(wc -l <<<"$exported") symbols, all public"
    # The shared library's users see TTHKIT_SHARED through their api.h.
    grep -q '^#define TTHKIT_SHARED' "$prefix/include/tthkit/api.h" ||
      fail "the installed api.h of a shared build does not define TTHKIT_SHARED"
  fi

  # 1. find_package against the installed tree.
  cmake -S tests/consumer -B "$scratch/$kind-find" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$scratch/$kind-find" >/dev/null
  no_flags_leak "$kind find_package" "$scratch/$kind-find"
  check_program "$kind find_package" "$scratch/$kind-find/consumer"

  # 2. pkg-config and one compiler command.
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  pc_flags=$(pkg-config --cflags --libs tthkit)
  [ "$(pkg-config --modversion tthkit)" = "$version" ] || fail "$kind: tthkit.pc version"
  # shellcheck disable=SC2086
  g++ -std=c++20 -o "$scratch/$kind-pc-consumer" tests/consumer/consumer.cpp $pc_flags
  unset PKG_CONFIG_PATH
  check_program "$kind pkg-config" "$scratch/$kind-pc-consumer" env LD_LIBRARY_PATH="$libdir"
done

# 3. The source tree as a subproject of the user's project.
echo "== consumer: subproject"
sub=$scratch/subproject
cmake -S tests/consumer -B "$sub" -G Ninja -DCONSUMER_TTHKIT_SOURCE="$root" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$sub" >/dev/null
no_flags_leak subproject "$sub"
# The library alone: no report program, command, tests, benchmarks or fuzzers.
for program in selftest tthkit test_thex tthkit_bench; do
  [ -z "$(find "$sub" -type f -name "$program" -perm -u+x)" ] || fail "subproject built $program"
done
# Our warnings stay on our sources, non-fatal there.
grep -q -- '-Wall' "$sub/compile_commands.json" || fail "subproject: the library lost its warnings"
if grep -q -- '-Werror' "$sub/compile_commands.json"; then
  fail "subproject: warnings are fatal in a parent's build"
fi
check_program subproject "$sub/consumer"

rm -rf "$scratch"
echo "consumer: all three ways agree with rhash"
