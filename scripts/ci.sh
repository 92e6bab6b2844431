#!/usr/bin/env bash
# Everything CI runs, in order: set-up, the build and its tests (scripts/test.sh), the tests under the
# address and undefined-behaviour sanitizers, the fuzz targets (their seeds, then a short fuzzing
# run each), and the tests of concurrent code under the thread sanitizer. Every stage runs even
# after one failed; the run fails when any did, and ends with the time each stage took.
set -uo pipefail
cd "$(dirname "$0")/.."
names=() times=() results=()
stage() {
  local name=$1
  shift
  echo "=== $name"
  local start=$SECONDS status=0
  "$@" || status=$?
  names+=("$name")
  times+=($((SECONDS - start)))
  if [ $status -eq 0 ]; then results+=(ok); else results+=("FAILED ($status)"); fi
}
stage "tests" scripts/test.sh
stage "address sanitizer build" scripts/tree.sh address velk_tests velk_fuzz
stage "address sanitizer tests" scripts/sanitize.sh address
stage "fuzzing" scripts/fuzz.sh
stage "thread sanitizer build" scripts/tree.sh thread
stage "thread sanitizer tests" scripts/sanitize.sh thread

failed=0
echo "=== stages"
for i in "${!names[@]}"; do
  printf '%-26s %4d:%02d  %s\n' "${names[$i]}" $((times[i] / 60)) $((times[i] % 60)) "${results[$i]}"
  [ "${results[$i]}" = ok ] || failed=1
done
printf '%-26s %4d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
exit $failed
