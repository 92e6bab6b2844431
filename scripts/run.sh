#!/usr/bin/env bash
# Sets everything up, builds, and starts velk-feishu with the arguments given. The velk host starts
# the plugin itself; run by hand it needs VELK_SOCKET and the host's token on standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
scripts/build.sh >&2
exec "${BUILD_DIR:-build}/plugins/feishu/cmd/velk-feishu/velk-feishu" "$@"
