#!/usr/bin/env bash
# Builds the libFuzzer targets (asan preset: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes each from its checked-in corpus. Any
# crash, sanitizer report or broken property fails the run; the input that did
# it is kept and named.
#
#   fuzz/run.sh [target...]          every target KELBRA_FUZZ_SECONDS (default 12) seconds, one per core
#                                    at a time: CI's short run
#   fuzz/run.sh --soak [target...]   every target until it has run KELBRA_FUZZ_SOAK_RUNS inputs
#                                    (default 10,000,000) on KELBRA_FUZZ_JOBS parallel workers
#                                    (default 8), all of them within KELBRA_FUZZ_SOAK_SECONDS
#                                    (default 1200: 20 minutes); a target that falls short of its
#                                    inputs in its share of that time fails the soak.
source "$(dirname "$0")/../scripts/lib.sh"
install_missing "${KELBRA_PACKAGES_NATIVE[@]}" clang-19 libclang-rt-19-dev llvm
cd "$KELBRA_ROOT"

soak=false
if [ "${1:-}" = "--soak" ]; then
  soak=true
  shift
fi
seconds=${KELBRA_FUZZ_SECONDS:-12}
soak_runs=${KELBRA_FUZZ_SOAK_RUNS:-10000000}
soak_seconds=${KELBRA_FUZZ_SOAK_SECONDS:-1200}
# Each target may take what the ones before it left, less a minute kept for
# each one after it.
reserve_per_target=60
jobs=${KELBRA_FUZZ_JOBS:-8}

cmake --preset asan >/dev/null
cmake --build --preset asan --target kelbra_fuzz_targets

# Every target fuzz/CMakeLists.txt builds, unless some are named.
targets=("$@")
[ ${#targets[@]} -ne 0 ] || mapfile -t targets <build/asan/fuzz/targets.txt

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
[ -x /usr/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer

work=$(mktemp -d)
failed=()

# The inputs one worker's log says it ran.
executed() { sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$1"; }

report_failure() { # target, logs...
  local t=$1
  shift
  echo "fuzz_$t: FAILED"
  local log
  for log in "$@"; do grep -qE 'ERROR|property broken|deadly signal' "$log" && tail -40 "$log"; done
  ls "$work/$t-"* 2>/dev/null | sed 's/^/  failing input: /'
  failed+=("$t")
}

# A target's dictionary, fuzz/dict/<target>.dict, when it has one.
dict() { [ -f "fuzz/dict/$1.dict" ] && echo "-dict=fuzz/dict/$1.dict"; }

short_run() { # target
  local t=$1 log="$work/$1.log"
  # shellcheck disable=SC2046
  if "build/asan/fuzz/fuzz_$t" $(dict "$t") -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "$work/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    local runs
    runs=$(executed "$log")
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds}s, no failure (corpus $(ls "$work/$t" | wc -l) new)"
  else
    report_failure "$t" "$log"
  fi
}

# Workers share one scratch corpus, so what one finds the others build on.
soak_run() { # target, how many targets follow
  local t=$1 per_worker=$(((soak_runs + jobs - 1) / jobs))
  local limit=$((soak_deadline - $(date +%s) - reserve_per_target * $2))
  [ "$limit" -ge "$reserve_per_target" ] || limit=$reserve_per_target
  local pids=() logs=() rc=0 i
  local start
  start=$(date +%s%N)
  for ((i = 0; i < jobs; i++)); do
    logs+=("$work/$t.$i.log")
    # shellcheck disable=SC2046
    "build/asan/fuzz/fuzz_$t" $(dict "$t") -runs="$per_worker" -max_total_time="$limit" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$work/$t-$i-" "$work/$t" "fuzz/corpus/$t" >"${logs[i]}" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[i]}" || rc=1; done
  local ms=$((($(date +%s%N) - start) / 1000000)) total=0 log runs
  for log in "${logs[@]}"; do
    runs=$(executed "$log")
    total=$((total + ${runs:-0}))
  done
  [ "$ms" -gt 0 ] || ms=1
  local took="$((ms / 1000)).$((ms % 1000 / 100))s on $jobs workers"
  if [ $rc -ne 0 ]; then
    report_failure "$t" "${logs[@]}"
  elif [ "$total" -lt "$soak_runs" ]; then
    echo "fuzz_$t: FAILED: only $total of $soak_runs inputs in $took"
    failed+=("$t")
  else
    echo "fuzz_$t: $total inputs in $took ($((total * 1000 / ms)) a second," \
      "$((total * 1000 / ms / jobs)) per worker), no failure (corpus $(ls "$work/$t" | wc -l) new)"
  fi
}

# New inputs go to a scratch directory; the checked-in corpus is only read.
for t in "${targets[@]}"; do mkdir -p "$work/$t"; done
if $soak; then
  soak_deadline=$(($(date +%s) + soak_seconds))
  for i in "${!targets[@]}"; do soak_run "${targets[i]}" $((${#targets[@]} - i - 1)); done
else
  # Side by side, one target per core: each still runs its full time.
  for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    short_run "$t" >"$work/$t.result" &
  done
  wait
  for t in "${targets[@]}"; do
    cat "$work/$t.result"
    if grep -q "^fuzz_$t: FAILED" "$work/$t.result"; then failed+=("$t"); fi
  done
fi
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets that failed: ${failed[*]} (inputs kept in $work)"; exit 1; }
rm -rf "$work"
