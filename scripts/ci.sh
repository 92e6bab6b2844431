#!/usr/bin/env bash
# Everything CI runs, in order: set-up, the build and its tests (scripts/test.sh), the address and
# undefined-behaviour sanitizers' tree, every source compiled alone that its unity units compile
# after another (scripts/alone.sh), the tests under those sanitizers, the fuzz targets (their seeds,
# then a short fuzzing run each), and the tests of concurrent code under the thread sanitizer.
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
stage() {
  local name=$1
  shift
  echo "=== $name"
  local start=$SECONDS cpu0 status=0
  cpu
  cpu0=$CPU
  "$@" || status=$?
  cpu
  names+=("$name")
  times+=($((SECONDS - start)))
  cpus+=($((CPU - cpu0)))
  if [ $status -eq 0 ]; then results+=(ok); else results+=("FAILED ($status)"); fi
}
stage "tests" scripts/test.sh
stage "address sanitizer build" scripts/tree.sh address velk_tests velk_fuzz
stage "sources compiled alone" scripts/alone.sh
stage "address sanitizer tests" scripts/sanitize.sh address
stage "fuzzing" scripts/fuzz.sh
stage "thread sanitizer build" scripts/tree.sh thread
stage "thread sanitizer tests" scripts/sanitize.sh thread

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
