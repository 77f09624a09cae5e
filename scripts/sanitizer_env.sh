# The sanitizers' run-time settings for the gate builds; sourced by scripts/test.sh and scripts/fuzz.sh,
# and by hand before running ctest in build-asan: source scripts/sanitizer_env.sh
purgewell_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$purgewell_root/tests/sanitizer/lsan.supp"
export QT_QPA_PLATFORM=offscreen
unset purgewell_root
