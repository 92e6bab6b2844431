#!/usr/bin/env bash
# Sets everything up, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# Most of the tests wait on the plugin and its fakes rather than the processor (a 2-core run keeps
# about a third of it busy): twice as many run at once as there are cores.
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$((2 * $(nproc)))"
