#!/usr/bin/env bash
# Configures and builds everything into build/ (BUILD_DIR overrides).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
# RelWithDebInfo is the configuration CI tests and the run command runs, and the one in which
# warnings are errors (CMakeLists.txt): keep the three the same.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build" ${NINJA_ARGS:-}
