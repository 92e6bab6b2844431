#!/usr/bin/env bash
# Configures and builds everything into build/ (BUILD_DIR overrides).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
# RelWithDebInfo is the configuration CI tests and the run command runs, and the one in which
# warnings are errors (CMakeLists.txt): keep the three the same.
# A unity build: the sources of a target are compiled sixteen to a unit, so that the headers they
# share (the standard library, gtest, the fakes) are read once a unit rather than once a source. A
# later -DCMAKE_UNITY_BUILD=OFF in CMAKE_ARGS compiles each source alone.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build" ${NINJA_ARGS:-}
