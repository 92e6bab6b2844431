#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (in the address tree, scripts/tree.sh) and runs each: first its
# seeds in fuzz/corpus/<target>/, then new inputs for FUZZ_SECONDS (15 unless set), FUZZ_JOBS
# targets at a time (one per core unless set). A crash, a hang or runaway memory fails the run; the
# input is kept in build-asan/fuzz/artifacts/<target>/. Inputs that reached new code go to
# build-asan/fuzz/found/<target>/, which later runs start from as well.
#
#   scripts/fuzz.sh [target...]        every target, or the ones named (e.g. "url frame")
#
# A target with inputs in fuzz/crashes/<target>/ fails on them today: it is not fuzzed while any of
# them still fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}-asan
seconds=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-$(nproc)}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
scripts/tree.sh address $(printf 'fuzz_%s ' "${targets[@]}")

work=$(realpath -m "$build/fuzz")
mkdir -p "$work/logs"
run() {
  local t=$1 bin=$work/fuzz_$1
  local found=$work/found/$t art=$work/artifacts/$t
  mkdir -p "$found" "$art"
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$art/" "${dict[@]}" \
    "$found" "fuzz/corpus/$t"
}

started=() failed=() passed=() known=()
for t in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$t" ]; then
    echo "fuzz: $t has no seeds in fuzz/corpus/$t" >&2
    exit 2
  fi
  if compgen -G "fuzz/crashes/$t/*" >/dev/null; then
    if ! "$work/fuzz_$t" -artifact_prefix="$work/logs/$t." fuzz/crashes/"$t"/* >"$work/logs/$t.crashes" 2>&1; then
      echo "fuzz: $t: not fuzzed, it still fails on fuzz/crashes/$t/ ($work/logs/$t.crashes)"
      known+=("$t")
      continue
    fi
    echo "fuzz: $t: the inputs in fuzz/crashes/$t/ pass now; move them to fuzz/corpus/$t/"
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$work/logs/$t.status"
  (
    status=0
    run "$t" >"$work/logs/$t" 2>&1 || status=$?
    echo $status >"$work/logs/$t.status"
  ) &
  started+=("$t")
done
wait
for t in "${started[@]}"; do
  if [ "$(cat "$work/logs/$t.status")" = 0 ]; then
    passed+=("$t")
    echo "fuzz: $t: $(grep -E '^==fuzz== (ran|done)' "$work/logs/$t" | tr '\n' ' ')"
  else
    failed+=("$t")
    echo "fuzz: $t FAILED; its log follows" >&2
    tail -n 80 "$work/logs/$t" >&2
  fi
done
echo "fuzz: ${#passed[@]} passed, ${#failed[@]} failed, ${#known[@]} skipped"
[ ${#failed[@]} -eq 0 ]
