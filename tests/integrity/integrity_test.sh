#!/usr/bin/env bash
# The attack table (attacks/): installs the build into a temporary prefix, configures the attack
# project against it once, builds what must build, then every attack target in one keep-going
# build, and checks that each attack failed with its own refusal; the plug-in built without the
# pass is refused by pelmo-audit and by pelmo-run, and runs only with --allow-unaudited, reported
# "unaudited"; the control plug-in passes the audit and runs.
#
#   integrity_test.sh <build dir> <source dir> <cmake> <generator> <make program> <c++ compiler>
set -euo pipefail
build_dir=$(realpath "$1") source_dir=$(realpath "$2")
cmake=$3 generator=$4 make_program=$5 cxx=$6

work=$(mktemp -d /tmp/pelmo_integrity_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix project=$work/attacks out=$work/build
fail() { echo "integrity test: $*" >&2; exit 1; }

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
cp -r "$source_dir/tests/integrity/attacks" "$project"
"$cmake" -S "$project" -B "$out" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; fail "configure failed"; }
"$cmake" --build "$out" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "the control build failed"; }

# attack target | where it is refused | what the refusal says
table=$(cat <<'TABLE'
forge_counter_store|forge_counter_store.cc:4|metered code may not use the exported counter `__fuel_remaining`
forge_loading_depth|forge_loading_depth.cc:3|the metering runtime's `pelmo_loading_depth`
forge_load_begin|forge_load_begin.cc:3|the metering runtime's `__pelmo_load_begin`
forge_memory_count|forge_memory_count.cc:3|the metering runtime's `__pelmo_count_given_back`
forge_thread_word|forge_thread_word.cc:4|the metering runtime's `__thread_local_fuel_used`
forge_asm_store|forge_asm_store.cc:5|metered code may not use inline assembly
forge_dlsym|forge_dlsym.cc:5|`dlsym` (code loading)
forge_gpu_counter|forge_gpu_counter.cc:3|the exported counter `__gravik_device_memory_used`
forge_mark_section|forge_mark_section.cc|the section `.pelmo.compiled`
route_dlopen|route_dlopen.cc:4|`dlopen` (code loading)
route_inline_asm_loop|route_inline_asm_loop.cc:5|metered code may not use inline assembly
route_module_asm|route_module_asm.cc|module-level assembly
route_naked|route_naked.cc:2|a naked function `spin_unmetered`
route_mmap|route_mmap.cc:4|`mmap` (memory mapping)
escape_longjmp|escape_longjmp.cc:5|`longjmp` (non-local jumps)
escape_longjmp|escape_longjmp.cc:7|`atexit` (process exit and exit handlers)
escape_exit|escape_exit.cc:4|`_exit` (process exit and exit handlers)
route_global_constructor|libroute_global_constructor.so|at load time (.init_array): only the package's own initialisers may
foreign_static_lib|libforeign_static_lib.so|function `foreign_work` at 0x
foreign_shared_lib|libforeign_shared_lib.so|needs the library libforeign_shared.so, not allowed
foreign_shared_lib|libforeign_shared_lib.so|imports `foreign_work`, not allowed
TABLE
)
targets=$(cut -d'|' -f1 <<<"$table" | sort -u)
# shellcheck disable=SC2086
"$cmake" --build "$out" --target $targets -- -k 0 >"$work/attacks.log" 2>&1 || true
status=0
while IFS='|' read -r target where says; do
  if [ -e "$out/lib$target.so" ]; then
    echo "attack $target: built and kept" >&2; status=1; continue
  fi
  if ! grep -F -- "$where" "$work/attacks.log" | grep -qF -- "$says"; then
    echo "attack $target: no refusal '$where ... $says'" >&2; status=1
  fi
done <<<"$table"
[ "$status" = 0 ] || { cat "$work/attacks.log" >&2; fail "attacks were not refused as expected"; }

# The plug-in built without the pass: refused by the audit and by pelmo-run, run only when asked.
set +e
"$prefix/bin/pelmo-audit" "$out/libno_pass.so" >"$work/audit.out" 2>&1; audit_status=$?
"$prefix/bin/pelmo-run" --plugin "$out/libno_pass.so" >"$work/refused.out" 2>&1; run_status=$?
set -e
[ "$audit_status" = 2 ] || fail "pelmo-audit exited $audit_status on the plug-in without the pass"
grep -qF "was not compiled by the metering pass" "$work/audit.out" || { cat "$work/audit.out"; fail "no finding"; }
[ "$run_status" = 2 ] || { cat "$work/refused.out"; fail "pelmo-run exited $run_status on it"; }
grep -qF "is refused by the audit" "$work/refused.out" || { cat "$work/refused.out"; fail "no refusal"; }
"$prefix/bin/pelmo-run" --plugin "$out/libno_pass.so" --allow-unaudited >"$work/unaudited.out" 2>/dev/null ||
  fail "--allow-unaudited did not run it"
grep -qE '^audit +unaudited' "$work/unaudited.out" || { cat "$work/unaudited.out"; fail "text report"; }
"$prefix/bin/pelmo-run" --plugin "$out/libno_pass.so" --allow-unaudited --json 2>/dev/null |
  grep -qF '"audit":"unaudited"' || fail "the JSON report does not say unaudited"

# The control plug-in: audited clean, runs.
"$prefix/bin/pelmo-audit" "$out/libcontrol.so" || fail "the control plug-in is refused"
"$prefix/bin/pelmo-run" --plugin "$out/libcontrol.so" >"$work/control.out" 2>&1 ||
  { cat "$work/control.out"; fail "the control plug-in did not run"; }
if grep -q unaudited "$work/control.out"; then fail "the control run says unaudited"; fi
# An allocation form outside the C++ operators and malloc (memalign) is accounted: it builds,
# passes the audit, and its 64 MiB reach the counters.
"$cmake" --build "$out" --target route_memalign >>"$work/attacks.log" 2>&1 ||
  { cat "$work/attacks.log"; fail "route_memalign did not build"; }
"$prefix/bin/pelmo-run" --plugin "$out/libroute_memalign.so" --json >"$work/memalign.out" 2>&1 ||
  { cat "$work/memalign.out"; fail "route_memalign did not run"; }
grep -qF '"total":"67108864"' "$work/memalign.out" ||
  { cat "$work/memalign.out"; fail "memalign's block is not counted"; }
# The shipped plug-in as installed.
"$prefix/bin/pelmo-audit" "$prefix/lib/pelmo/libvector_search.so" || fail "the shipped plug-in is refused"
echo "integrity test passed: $(wc -l <<<"$table") refusals"
