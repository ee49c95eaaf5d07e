#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the example solver out of tree against the
# installed package and runs it with the installed pelmo-run, with the build and source trees out
# of reach, so that anything installed that still points into them fails the test.
#
#   install_test.sh <build dir> <source dir> <cmake> <generator> <make program> <c++ compiler>
#                   [<build type> [<c++ flags>]]
# The example is built with the build type (default RelWithDebInfo) and C++ flags of the build,
# since the metering counts the instructions of the code as compiled.
set -euo pipefail
build_dir=$(realpath "$1") source_dir=$(realpath "$2")
cmake=$3 generator=$4 make_program=$5 cxx=$6 build_type=${7:-RelWithDebInfo} cxx_flags=${8:-}

work=$(mktemp -d /tmp/pelmo_install_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }
command -v readelf >/dev/null || fail "readelf (binutils) is needed"

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
cp -r "$source_dir/examples/exact_search" "$work/example"
# The solver authors' guide: its CMake block and its C++ blocks, as they stand, are a plug-in.
mkdir "$work/snippet"
awk '/^```cmake$/ {on = 1; next} /^```$/ {on = 0} on' "$source_dir/docs/solver-authors.md" \
  >"$work/snippet/CMakeLists.txt"
awk '/^```cpp$/ {on = 1; next} /^```$/ {on = 0} on' "$source_dir/docs/solver-authors.md" \
  >"$work/snippet/my_solver.cc"
awk '/^```cuda$/ {on = 1; next} /^```$/ {on = 0} on' "$source_dir/docs/solver-authors.md" \
  >"$work/snippet/nearest.cu"
[ -s "$work/snippet/CMakeLists.txt" ] && [ -s "$work/snippet/my_solver.cc" ] ||
  fail "the guide has no CMake or C++ block"
cp -r "$source_dir/examples/device_search" "$work/kernel-example"

# No installed binary may carry a run path into either tree, and no package file may name them.
while IFS= read -r -d '' file; do
  if head -c 4 "$file" | grep -q $'\x7fELF'; then
    paths=$(readelf -d "$file" 2>/dev/null | grep -E 'RPATH|RUNPATH' || true)
    case "$paths" in *"$build_dir"* | *"$source_dir"*) fail "$file has run path $paths" ;; esac
  fi
done < <(find "$prefix" -type f -print0)
if grep -rlF -e "$build_dir" -e "$source_dir" "$prefix/lib/cmake"; then
  fail "the package files above name the build or source tree"
fi

# The steps that must work with the installation alone.
cat >"$work/steps.sh" <<STEPS
set -euo pipefail
"$cmake" -S "$work/example" -B "$work/example-build" -G "$generator" \
  -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
"$cmake" --build "$work/example-build" >"$work/build.log"
"$cmake" -S "$work/snippet" -B "$work/snippet-build" -G "$generator" \
  -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/snippet-configure.log"
"$cmake" --build "$work/snippet-build" >"$work/snippet-build.log"
env -u LD_LIBRARY_PATH "$prefix/bin/pelmo-run" --plugin "$work/snippet-build/libmy_solver.so" \
  >"$work/snippet.out"
env -u LD_LIBRARY_PATH LD_DEBUG=files "$prefix/bin/pelmo-run" \
  --plugin "$work/example-build/libexact_search.so" --track num_queries=100 \
  >"$work/run.out" 2>"$work/run.err"
# A solver with a kernel of its own: its module built by pelmo_add_kernel_module from the package.
"$cmake" -S "$work/kernel-example" -B "$work/kernel-example-build" -G "$generator" \
  -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
"$cmake" --build "$work/kernel-example-build" >"$work/build.log"
env -u LD_LIBRARY_PATH "$prefix/bin/pelmo-run" \
  --plugin "$work/kernel-example-build/libdevice_search.so" \
  --kernels "$work/kernel-example-build/vector_search.so" >"$work/kernel-run.out" 2>&1
STEPS

# Out of reach: an empty folder mounted over both trees in a private mount namespace, where the
# system allows one; otherwise the loader's record of every file it opened is checked alone.
empty=$work/empty
mkdir "$empty"
if unshare -rm true 2>/dev/null; then
  hidden=yes
  unshare -rm bash -c "mount --bind '$empty' '$build_dir' && mount --bind '$empty' '$source_dir' &&
                       test -z \"\$(ls -A '$build_dir')\" && bash '$work/steps.sh'" ||
    { cat "$work"/{configure,build,snippet-configure,snippet-build}.log "$work"/run.* >&2 2>/dev/null || true; fail "the steps failed with the trees hidden"; }
else
  hidden=no
  bash "$work/steps.sh" ||
    { cat "$work"/{configure,build,snippet-configure,snippet-build}.log "$work"/run.* >&2 2>/dev/null || true; fail "the steps failed"; }
fi

if grep -E 'file=' "$work/run.err" | grep -F -e "$build_dir" -e "$source_dir"; then
  fail "the run loaded the files above from the build or source tree"
fi
grep -qE '^result +error: not written yet' "$work/snippet.out" ||
  { cat "$work/snippet.out"; fail "the guide's solver did not answer as written"; }
grep -qE '^solution +submitted by the plug-in' "$work/run.out" || { cat "$work/run.out"; fail "no submitted solution"; }
grep -qE '^evaluation +ok' "$work/run.out" || { cat "$work/run.out"; fail "the evaluation failed"; }

grep -qE '^evaluation +ok' "$work/kernel-run.out" ||
  { cat "$work/kernel-run.out"; fail "the solver with its own kernel module failed"; }
grep -qE '^device fuel used +[1-9][0-9]* units' "$work/kernel-run.out" ||
  { cat "$work/kernel-run.out"; fail "the solver's kernel was not metered on the device"; }

# A copy of the installation that lacks a part refuses to run, even with the build tree (which
# has that part) in reach.
cp -r "$prefix" "$work/partial"
rm "$work/partial/lib/pelmo/libvector_search.so"
if env -u LD_LIBRARY_PATH "$work/partial/bin/pelmo-run" >"$work/partial.out" 2>"$work/partial.err"; then
  fail "a copy without the plug-in ran: $(cat "$work/partial.out")"
fi
grep -q "cannot find the plug-in" "$work/partial.err" || fail "unexpected refusal: $(cat "$work/partial.err")"

# The same answer and the same metering as the build's own example on the same instance: the
# package meters and links a plug-in exactly as the build does.
figures='^(average distance|fuel consumed|runtime signature|host memory total|gpu fuel used)'
expected=$(env -u LD_LIBRARY_PATH "$build_dir/host/pelmo-run" \
  --plugin "$build_dir/examples/exact_search/libexact_search.so" --track num_queries=100 |
  grep -E "$figures")
actual=$(grep -E "$figures" "$work/run.out")
[ "$actual" = "$expected" ] || fail "installed example:
$actual
build's example:
$expected"
echo "install test passed (trees hidden: $hidden)"; echo "$actual"
