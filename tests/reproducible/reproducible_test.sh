#!/usr/bin/env bash
# Builds the example solver twice against two installations of the package and compares the two
# plug-ins byte for byte.
#
#   reproducible_test.sh <build dir> <source dir> <cmake> <generator> <make program> <c++ compiler>
#                        [<c++ flags>]
set -euo pipefail
build_dir=$(realpath "$1") source_dir=$(realpath "$2")
cmake=$3 generator=$4 make_program=$5 cxx=$6 cxx_flags=${7:-}

work=$(mktemp -d /tmp/pelmo_reproducible_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "reproducible test: $*" >&2; exit 1; }

# Verifier A and verifier B: their own prefix, checkout path, build folder and build type.
build() {  # <prefix> <checkout> <build folder> <build type>
  "$cmake" --install "$build_dir" --prefix "$1" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install $1 failed"; }
  mkdir -p "$(dirname "$2")"
  cp -r "$source_dir/examples/exact_search" "$2"
  "$cmake" -S "$2" -B "$3" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$4" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_PREFIX_PATH="$1" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configuring $2 failed"; }
  "$cmake" --build "$3" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "building $2 failed"; }
}
build "$work/a/pelmo" "$work/a/src/exact_search" "$work/a/build" RelWithDebInfo
build "$work/verifier-b/opt/pelmo-package" "$work/verifier-b/checkout/solver" \
  "$work/verifier-b/out/build-release" Release

a=$work/a/build/libexact_search.so b=$work/verifier-b/out/build-release/libexact_search.so
if ! cmp -s "$a" "$b"; then
  cmp "$a" "$b" >&2 || true
  for dir in "$work/a" "$work/verifier-b"; do
    grep -c -F -a "$dir" "$a" "$b" >&2 || true
  done
  fail "the two builds differ"
fi
# Neither names a path of its build.
if grep -q -F -a -e "$work" "$a"; then fail "$a names a path of its build"; fi
readelf -n "$a" | grep -q "Pelmo" || fail "$a has no build note"
# Flags that would change the plug-in's code are refused when the project is configured, a
# per-source option as well as the project's C++ flags.
refused() {  # <what> <cmake arguments>...
  local what=$1; shift
  if "$cmake" -S "$work/a/src/exact_search" -B "$work/refused" -G "$generator" \
    -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$work/a/pelmo" "$@" >"$work/refused.log" 2>&1; then
    fail "configuring with $what was not refused"
  fi
  grep -q "pinned flags" "$work/refused.log" || { cat "$work/refused.log" >&2; fail "$what: no refusal"; }
  rm -rf "$work/refused"
}
refused "-march=native" "-DCMAKE_CXX_FLAGS=$cxx_flags -O3 -march=native"
echo 'set_source_files_properties(exact_search.cc PROPERTIES COMPILE_OPTIONS -O0)' \
  >>"$work/a/src/exact_search/CMakeLists.txt"
refused "a per-source option" "-DCMAKE_CXX_FLAGS=$cxx_flags"
echo "reproducible test passed: $(sha256sum "$a" | cut -d' ' -f1)"
