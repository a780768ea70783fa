#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with warnings as errors and runs CTest.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/
# A last argument --build-only builds the tree and runs nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --tests

dir="$root/build"
extra=()
# Sanitizer trees at -O1 with line tables only: the undefined-behaviour checks make -O2 with
# full debug information take several times as long to compile, and reports need only lines.
light=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-asan"
  extra=(-DTESSALOOM_SANITIZE=address,undefined -DTESSALOOM_BENCH=OFF "${light[@]}")
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "${1:-}" = "--tsan" ]; then
  dir="$root/build-tsan"
  extra=(-DTESSALOOM_SANITIZE=thread -DTESSALOOM_BENCH=OFF "${light[@]}")
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
fi
"$root/scripts/build.sh" "$dir" "${extra[@]}"
if [ "${!#}" = "--build-only" ]; then exit 0; fi
cd "$dir"
# The tests mostly wait on stand-ins and timers (the plain suite keeps a core busy a sixth of
# its time), so twice as many run as there are cores; the boot-loader and boot ROM suites, whose
# stand-ins answer within the clients' budgets only on an uncrowded machine, run with at most one
# other beside them (tests/CMakeLists.txt).
jobs=$(($(nproc) * 2))
# The Ansible tests (the collection's logic against a stand-in updater, and three hosts over SSH)
# run in the plain tree only: under a sanitizer their Ansible would take the cores the timed
# suites need, and the network tests already run the same updater commands there.
exclude=()
[ "$dir" = "$root/build" ] || exclude=(-LE ansible)
# TESSALOOM_CTEST_LOG names a file that gets CTest's output too (CI reads its skipped tests).
if [ -n "${TESSALOOM_CTEST_LOG:-}" ]; then
  ctest --output-on-failure -j"$jobs" --timeout 300 "${exclude[@]}" | tee "$TESSALOOM_CTEST_LOG"
else
  ctest --output-on-failure -j"$jobs" --timeout 300 "${exclude[@]}"
fi
