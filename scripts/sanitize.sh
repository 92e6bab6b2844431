#!/usr/bin/env bash
# Builds the tests under a sanitizer (scripts/tree.sh) and runs them: "address" runs every test with
# the address and undefined-behaviour sanitizers, "thread" the tests of concurrent code (base, the
# clients, the long connection, the bridge, the end-to-end tests) with the thread sanitizer. A
# sanitizer report fails the run, also one from a program that a test starts.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh address|thread}
scripts/tree.sh "$kind"
case $kind in
  address) build=${BUILD_DIR:-build}-asan ;;
  thread) build=${BUILD_DIR:-build}-tsan ;;
esac

# Reports go to files as well as failing the process, so that one in a child program that its
# test does not look at still counts.
logs=$(realpath -m "$build")/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="detect_leaks=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan"
# ctest starts the tests that took longest first, where it has their times: a tree not run yet takes
# those of the plain tree, whose order they keep.
costs=Testing/Temporary/CTestCostData.txt
if [ ! -f "$build/$costs" ] && [ -f "${BUILD_DIR:-build}/$costs" ]; then
  mkdir -p "$build/${costs%/*}"
  cp "${BUILD_DIR:-build}/$costs" "$build/$costs"
fi
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=$?
if compgen -G "$logs/*" >/dev/null; then
  for f in "$logs"/*; do
    echo "=== $kind sanitizer report: $f"
    cat "$f"
  done
  status=1
fi
exit $status
