#!/usr/bin/env bash
# Runs the `; RUN:` lines of one .ll test of the pass, as LLVM's lit would: %s is the test file,
# %pass the plugin; `opt` and `FileCheck` are the given tools, `llc` the one beside that opt.
# usage: run_filecheck.sh OPT FILECHECK PASS TEST
set -euo pipefail
opt=$1 filecheck=$2 pass=$3 test=$4
found=0
while IFS= read -r line; do
  command=${line#*RUN: }
  command=${command//%pass/$pass}
  command=${command//%s/$test}
  command=$(sed -e "s#\(^\|| *\)opt #\1$opt #g" -e "s#| *llc #| $(dirname "$opt")/llc #g" \
                -e "s#| *FileCheck #| $filecheck #g" <<<"$command")
  echo "$command"
  bash -o pipefail -c "$command"
  found=1
done < <(grep '^; RUN: ' "$test")
[ "$found" = 1 ] || { echo "no RUN line in $test" >&2; exit 2; }
