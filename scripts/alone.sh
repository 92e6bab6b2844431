#!/usr/bin/env bash
# Checks that every source compiles alone, which the unity units of the other trees hide: in
# build-alone/ (BUILD_DIR overrides the stem), configured as the address tree is (the one with every
# source) but without unity units, each unit of compile_commands.json (the code, the tests, the
# fakes, the benchmarks, the fuzz targets and the generated records, as CMake lists them, new
# sources included) is compiled for syntax only (scripts/alone.py), from the precompiled header as
# the trees compile it. Where the address tree is configured (CI builds it first), the sources it
# compiled alone already are not compiled again: the first of each of its unity units, and those
# of targets without them, and the generated records, which one template writes (the first of
# them is the first of its unit there).
#   scripts/alone.sh [--part K/N]   (only the K-th of every N units: CI runs the halves in two stages)
set -euo pipefail
cd "$(dirname "$0")/.."
stem=${BUILD_DIR:-build}
build=$stem-alone
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-} -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE=-O1 \
  -DVELK_SANITIZE=address -DVELK_FUZZ=ON -DCMAKE_UNITY_BUILD=OFF >/dev/null
# The units read generated headers and start from the precompiled ones: make those, and compile
# nothing else.
mapfile -t generated < <(ninja -C "$build" -t targets all |
  awk -F': ' '$2 == "CUSTOM_COMMAND" && $1 !~ /^\// && $1 ~ /\.(h|hh|hpp|inc|c|cc|cpp|cxx)$/ { print $1 }')
ninja -C "$build" "${generated[@]}" velk_pch velk_test_pch
unity=()
[ -f "$stem-asan/compile_commands.json" ] && unity=("$stem-asan/compile_commands.json")
exec python3 scripts/alone.py "$@" "$build/compile_commands.json" "${unity[@]}"
