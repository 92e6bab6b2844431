#!/usr/bin/env bash
# Configures and builds one sanitizer tree beside build/ (BUILD_DIR overrides the stem): "address"
# in build-asan/ (address and undefined-behaviour sanitizers, with the fuzz targets), "thread" in
# build-tsan/ (thread sanitizer). The targets to build follow the kind (default: the tests).
# Sanitizer trees compile at -O1 without debug information and keep assertions: they are built to
# run the tests once, not to be debugged.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/tree.sh address|thread [ninja targets...]}
shift
case $kind in
  address)
    build=${BUILD_DIR:-build}-asan
    opts=(-DVELK_SANITIZE=address -DVELK_FUZZ=ON)
    ;;
  thread)
    build=${BUILD_DIR:-build}-tsan
    # The record and route tests are single-threaded checks of tables: nothing for this sanitizer.
    opts=(-DVELK_SANITIZE=thread "-DVELK_SKIP_TESTS=records_test;routes_test")
    ;;
  *)
    echo "tree: unknown kind $kind (address or thread)" >&2
    exit 2
    ;;
esac
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(velk_tests)
# A unity build, as scripts/build.sh makes.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE=-O1 "${opts[@]}" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build" ${NINJA_ARGS:-} "${targets[@]}"
