#!/usr/bin/env bash
# The driver's test: from an empty corpus it finds the planted fault of the self-test target, ends
# with a failure and keeps the input; the kept input then fails a replay on its own.
set -uo pipefail
bin=$1
# The crashes here are planted: their reports must not go where the tree's real ones are collected.
unset ASAN_OPTIONS UBSAN_OPTIONS
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
if "$bin" -seed=1 -runs=2000000 -artifact_prefix="$work/" "$work/corpus" 2>"$work/log"; then
  echo "the planted fault was not found" >&2
  exit 1
fi
crash=$(ls "$work"/crash-* 2>/dev/null | head -n 1)
if [ -z "$crash" ] || [ "$(head -c 4 "$crash")" != FUZZ ]; then
  echo "no crash input kept" >&2
  cat "$work/log" >&2
  exit 1
fi
if "$bin" -artifact_prefix="$work/again-" "$crash" 2>/dev/null; then
  echo "the kept input does not fail on its own" >&2
  exit 1
fi
