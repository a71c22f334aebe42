#!/usr/bin/env bash
# Builds the libFuzzer targets (asan preset: clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes each from its checked-in corpus for
# KELBRA_FUZZ_SECONDS (default 12) seconds. Any crash, sanitizer report or
# broken property fails the run; the input that did it is kept and named.
# A soak: KELBRA_FUZZ_SECONDS=1800 fuzz/run.sh [target...]
source "$(dirname "$0")/../scripts/lib.sh"
install_missing "${KELBRA_PACKAGES_NATIVE[@]}" clang-19 libclang-rt-19-dev llvm
cd "$KELBRA_ROOT"

seconds=${KELBRA_FUZZ_SECONDS:-12}
cmake --preset asan -DKELBRA_WERROR=ON >/dev/null
cmake --build --preset asan --target kelbra_fuzz_targets

# Every target fuzz/CMakeLists.txt builds, unless some are named.
targets=("$@")
[ ${#targets[@]} -ne 0 ] || mapfile -t targets <build/asan/fuzz/targets.txt

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
[ -x /usr/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer

work=$(mktemp -d)
failed=()
for t in "${targets[@]}"; do
  # New inputs go to a scratch directory; the checked-in corpus is only read.
  mkdir -p "$work/$t"
  log="$work/$t.log"
  if "build/asan/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "$work/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds}s, no failure (corpus $(ls "$work/$t" | wc -l) new)"
  else
    echo "fuzz_$t: FAILED"
    tail -40 "$log"
    ls "$work/$t-"* 2>/dev/null | sed 's/^/  failing input: /'
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets that failed: ${failed[*]} (inputs kept in $work)"; exit 1; }
rm -rf "$work"
