#!/usr/bin/env bash
# Everything CI runs, in order: set-up, the build and its tests (scripts/test.sh), the address and
# undefined-behaviour sanitizers' tree, the tests under those sanitizers, the fuzz targets (their
# seeds, then a short fuzzing run each), and the tests of concurrent code under the thread
# sanitizer. Beside each sanitizer's tests, half the sources that its unity units compile after
# another are compiled alone (scripts/alone.sh), on the processor time those tests leave idle.
# Every stage runs even after one failed; the run fails when any did, and ends with the time each
# stage took.
set -uo pipefail
cd "$(dirname "$0")/.."
names=() times=() cpus=() results=()
# cpu sets CPU to the processor seconds that finished child processes have used so far. times must
# run in this shell itself, not in a subshell, which has children of its own.
timesfile=$(mktemp)
trap 'rm -f "$timesfile"' EXIT
cpu() {
  times >"$timesfile"
  CPU=$(tail -n 1 "$timesfile" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }')
}
row() {
  names+=("$1")
  times+=("$2")
  cpus+=("$3")
  if [ "$4" -eq 0 ]; then results+=(ok); else results+=("FAILED ($4)"); fi
}
stage() {
  local name=$1
  shift
  echo "=== $name"
  local start=$SECONDS cpu0 status=0
  cpu
  cpu0=$CPU
  "$@" || status=$?
  cpu
  row "$name" $((SECONDS - start)) $((CPU - cpu0)) $status
}
# beside runs a check beside a stage: beside CHECK-NAME CHECK... -- STAGE-NAME STAGE... The check
# starts first, at the lowest priority, so that it takes only the processor time that the stage's
# tests leave idle while they wait on the plugin; what it prints comes once both have ended, and
# each has its own row.
beside() {
  local name=$1 out pid cpu0 took used status
  shift
  local check=()
  while [ "$1" != -- ]; do
    check+=("$1")
    shift
  done
  shift
  out=$(mktemp)
  cpu
  cpu0=$CPU
  # The subshell counts the check's processor time itself, as the stage's row may hold it too.
  (
    start=$SECONDS status=0 timesfile=$out.times
    nice -n 19 "${check[@]}" >"$out" 2>&1 || status=$?
    cpu
    echo "$((SECONDS - start)) $CPU $status" >"$out.row"
  ) &
  pid=$!
  stage "$@"
  wait "$pid"
  cpu
  read -r took used status <"$out.row"
  cpus[${#cpus[@]} - 1]=$((CPU - cpu0 - used))
  echo "=== $name (beside $1)"
  cat "$out"
  rm -f "$out" "$out.row" "$out.times"
  row "$name" "$took" "$used" "$status"
}
stage "tests" scripts/test.sh
stage "address sanitizer build" scripts/tree.sh address velk_tests velk_fuzz
beside "sources compiled alone, 1/2" scripts/alone.sh --part 1/2 -- "address sanitizer tests" scripts/sanitize.sh address
stage "fuzzing" scripts/fuzz.sh
stage "thread sanitizer build" scripts/tree.sh thread
beside "sources compiled alone, 2/2" scripts/alone.sh --part 2/2 -- "thread sanitizer tests" scripts/sanitize.sh thread

failed=0
echo "=== stages (wall clock, processor time)"
for i in "${!names[@]}"; do
  printf '%-26s %4d:%02d %5d:%02d  %s\n' "${names[$i]}" $((times[i] / 60)) $((times[i] % 60)) \
    $((cpus[i] / 60)) $((cpus[i] % 60)) "${results[$i]}"
  [ "${results[$i]}" = ok ] || failed=1
done
cpu
printf '%-26s %4d:%02d %5d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60)) $((CPU / 60)) $((CPU % 60))
exit $failed
