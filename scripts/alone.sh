#!/usr/bin/env bash
# Checks that every source compiles alone, which the unity units and the precompiled headers of the
# other trees hide: in build-alone/ (BUILD_DIR overrides the stem), configured without either, each
# unit of compile_commands.json (the code, the tests, the fakes, the benchmarks, the fuzz targets and
# the generated records, as CMake lists them, new sources included) is compiled for syntax only
# (scripts/alone.py). The tree is configured as the address tree is, the one with every source.
# A syntax check takes at most three fifths of the processor time of compiling the objects; a
# precompiled header would save only an eighth of it, and hide a missing include of the standard
# library, simdjson or fmt.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}-alone
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-} -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE=-O1 \
  -DVELK_SANITIZE=address -DVELK_FUZZ=ON -DCMAKE_UNITY_BUILD=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
# The units read generated headers: make what the custom commands write as sources and headers, and
# compile nothing.
mapfile -t generated < <(ninja -C "$build" -t targets all |
  awk -F': ' '$2 == "CUSTOM_COMMAND" && $1 !~ /^\// && $1 ~ /\.(h|hh|hpp|inc|c|cc|cpp|cxx)$/ { print $1 }')
if [ ${#generated[@]} -gt 0 ]; then
  ninja -C "$build" "${generated[@]}"
fi
exec python3 scripts/alone.py "$build/compile_commands.json"
