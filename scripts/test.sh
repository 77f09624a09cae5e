#!/usr/bin/env bash
# Sets up, configures, builds and runs every test (beside a throwaway PostgreSQL server of their own,
# tests/support/with_postgres.sh), then the gates: the Debian package built and
# checked, the tests again under AddressSanitizer and UndefinedBehaviorSanitizer, static analysis,
# and a bounded fuzz run.
# Any failure or finding stops the run with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Some tests run the programs as an unprivileged user, as another user of the machine would: as root
# in a private folder (mktemp -d makes one), that user must be able to pass through to the checkout.
# Only the right to pass through is given, never to list or read.
if [ "$(id -u)" -eq 0 ]; then
  dir=$root
  while [ "$dir" != / ]; do
    mode=$(stat -c %A -- "$dir")
    case ${mode:9:1} in
      x | t) ;;
      *) chmod o+x -- "$dir" && echo "test: let other users pass through $dir, for the tests that run as one" ;;
    esac
    dir=$(dirname -- "$dir")
  done
fi
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
summary=()

gate() {
  local name=$1
  shift
  echo "== gate: $name"
  local start=$SECONDS
  TIMEFORMAT="== gate: $name took %0R s (user %0U s, system %0S s)"
  time "$@"
  summary+=("$(printf '%-16s %4d s' "$name" $((SECONDS - start)))")
}

setup() { scripts/setup.sh; }

tests() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build
  tests/support/with_postgres.sh ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
}

# The Debian package, built from a clean folder as an administrator would build it, then checked.
package() {
  scripts/package.sh build-package
  tests/package/check_package.sh build-package/purgewell_*.deb build-package
}

# Clang, so the same run also proves the code builds without warnings with Clang.
sanitizers() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPURGEWELL_SANITIZE=ON "${clang[@]}"
  cmake --build build-asan
  (source scripts/sanitizer_env.sh &&
    tests/support/with_postgres.sh ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs")
}

# Our sources and the code the tests' verdicts rest on (tests/support, tests/fuzz). The test cases
# themselves run in full under the sanitizers in every run, which checks them more closely than
# the analyzer could, and their test macros are where the analysis spends its time.
static_analysis() {
  local sources="^$root/(db|run|app|tools|bench|tests/support|tests/fuzz)/"
  # A pattern that matched nothing would pass in silence.
  grep -Eq "\"file\": \"${sources#^}" build-asan/compile_commands.json || { echo "no sources to analyse" >&2; return 1; }
  run-clang-tidy -p build-asan -j "$jobs" -quiet "$sources"
}

fuzz() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPURGEWELL_FUZZ=ON "${clang[@]}"
  cmake --build build-fuzz --target fuzz_targets
  (source scripts/sanitizer_env.sh && ctest --test-dir build-fuzz --output-on-failure --no-tests=error -j "$jobs")
}

gate setup setup
gate tests tests
gate package package
gate sanitizers sanitizers
gate static-analysis static_analysis
gate fuzz fuzz

echo "== gates (seconds on $jobs cores):"
printf '   %s\n' "${summary[@]}"
echo "gates: ${#summary[@]} passed, 0 failed"
