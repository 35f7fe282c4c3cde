#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset with the release's clang, ASan+UBSan) and runs each for a
# bounded time, starting from the seed corpora in tests/fuzz/corpus/<target>. What a run finds is
# kept under build/fuzz/: new inputs in corpus/<target>, crashing inputs in artifacts/<target>.
#   tests/fuzz/run.sh [seconds per target, default 60] [target ...]
# Targets: base64 settings json poll_response http_request (all when none is named).
source "$(dirname "$0")/../../scripts/lib.sh"  # CLANG_VERSION: this release's clang
SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(base64 settings json poll_response http_request)

cd "$ROOT"
BUILD="$ROOT/build/fuzz"
[ -f "$BUILD/build.ninja" ] || cmake --preset fuzz -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" >/dev/null
cmake --build "$BUILD" --parallel 2 --target "${TARGETS[@]/#/fuzz_}" | grep -Ev '^\[[0-9]+/[0-9]+\]' || true

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=0
printf '%-14s %12s %8s %8s  %s\n' target executions seconds corpus result
for target in "${TARGETS[@]}"; do
  work="$BUILD/corpus/$target" artifacts="$BUILD/artifacts/$target" log="$BUILD/logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  options=(-max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$artifacts/")
  [ -f "$ROOT/tests/fuzz/$target.dict" ] && options+=(-dict="$ROOT/tests/fuzz/$target.dict")
  result=ok
  # A wall-clock bound on top of libFuzzer's own, in case the target itself hangs.
  timeout --kill-after=10 $((SECONDS_PER_TARGET + 60)) \
    "$BUILD/tests/fuzz/fuzz_$target" "${options[@]}" "$work" "$ROOT/tests/fuzz/corpus/$target" >"$log" 2>&1 || result=FAILED
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  took="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)"
  printf '%-14s %12s %8s %8s  %s\n' "$target" "${runs:-?}" "${took:-?}" "$(ls "$work" | wc -l)" "$result"
  if [ "$result" != ok ]; then
    failed=1
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20 || true
    echo "full log: $log"
  fi
done
exit $failed
