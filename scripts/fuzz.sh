#!/usr/bin/env bash
# Runs one fuzz target for longer: scripts/fuzz.sh TARGET [SECONDS]  (targets: tests/fuzz/corpus/*).
# New inputs are kept in build-fuzz/tests/fuzz/work/TARGET/corpus, crashes beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-600}
[ -d "tests/fuzz/corpus/$target" ] || { echo "fuzz: no target $target (see tests/fuzz/corpus/)" >&2; exit 2; }
# Several targets may be started at once; they share one build folder.
mkdir -p build-fuzz
(
  flock 9
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPURGEWELL_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz --target "fuzz_$target"
) 9>build-fuzz/.lock
source scripts/sanitizer_env.sh
work="build-fuzz/tests/fuzz/work/$target"
mkdir -p "$work/corpus"
exec "build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "tests/fuzz/corpus/$target"
