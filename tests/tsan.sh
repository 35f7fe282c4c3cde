#!/usr/bin/env bash
# The tests of the modules that share data between threads (queue, server, pairing, poller)
# under ThreadSanitizer: the tsan preset, just these test programs, each run whole. Any race
# report fails the run.
#   tests/tsan.sh [gtest filter, default all]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARGETS=(unit_queue integration_queue integration_server unit_pairing integration_pairing unit_poller
  integration_poller)

cd "$ROOT"
BUILD="$ROOT/build/tsan"
[ -f "$BUILD/build.ninja" ] || cmake --preset tsan >/dev/null
cmake --build "$BUILD" --parallel 2 --target "${TARGETS[@]}" | grep -Ev '^\[[0-9]+/[0-9]+\]' || true

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
failed=0
for target in "${TARGETS[@]}"; do
  log="$BUILD/logs/$target.log"
  mkdir -p "$(dirname "$log")"
  started=$SECONDS
  result=ok
  (cd "$BUILD/tests" && timeout --kill-after=10 900 "./$target" --gtest_filter="${1:-*}") >"$log" 2>&1 ||
    result=FAILED
  printf '%-22s %-40s %4d s  %s\n' "$target" "$(grep -E '^\[  PASSED  \]' "$log" | tail -1 | cut -c14-)" \
    $((SECONDS - started)) "$result"
  if [ "$result" != ok ]; then
    failed=1
    grep -E 'WARNING: ThreadSanitizer|SUMMARY|^\[  FAILED  \]' "$log" | head -20 || true
    echo "full log: $log"
  fi
done
exit $failed
