#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   bash scripts/test.sh            # all tests
#   TW_SANITIZE=address,undefined bash scripts/test.sh   # under ASan + UBSan (build-asan/)
#   TW_SANITIZE=thread bash scripts/test.sh              # under TSan (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# TW_JOBS caps the build and the test run on a shared machine.
jobs=${TW_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build
# Line tables only: the build is half the time of the test command.
extra=("-DTW_DEBUG_INFO=lines")
timeout=300
if [ -n "${TW_SANITIZE:-}" ]; then
  case "$TW_SANITIZE" in
    thread) build=build-tsan ;;
    *) build=build-asan ;;
  esac
  # Line tables still place every report; full -g would double the build.
  extra=("-DTW_SANITIZE=$TW_SANITIZE" "-DTW_BUILD_BENCH=OFF" "-DTW_DEBUG_INFO=lines")
  # Instrumented tests run several times slower (the tests' own limit too).
  timeout=900
  # Undefined behaviour fails the test instead of only printing a line.
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp ${LSAN_OPTIONS:-}"
  # GCC 12's leak checker guesses the layout of a loaded library's thread
  # storage from its address and, on this glibc, sometimes takes a range that
  # is none: its scan then crashes at exit. Such storage goes unscanned.
  export ASAN_OPTIONS="intercept_tls_get_addr=0 ${ASAN_OPTIONS:-}"
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" > /dev/null
cmake --build "$build" -j "$jobs"
# No display is needed by these tests; window tests start their own Xvfb.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout $timeout ${TW_CTEST_ARGS:-}
