#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every suite:
# native tests, sanitizers, fuzzing, the Windows DLL under Wine, packages and
# a short benchmark run. Ends with one summary line.
source "$(dirname "$0")/lib.sh"
# Everything the stages need, in one apt-get run: they then find it installed.
install_missing "${KELBRA_PACKAGES_ALL[@]}" "${KELBRA_PACKAGES_WEB[@]}" $(node_packages)

logs=$(mktemp -d)
passed=0
failed=0
failures=()
timings=()

# CPU seconds (user + system) of this shell's finished children, so far.
children_cpu() {
  local stat
  stat=$(</proc/$$/stat)
  read -r -a stat <<<"${stat##*) }"
  echo $(((stat[13] + stat[14]) / $(getconf CLK_TCK)))
}
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Runs one stage, keeps its output, and adds up the tests its CTest runs counted.
stage() {
  local name=$1
  shift
  echo "=== $name"
  local log="$logs/$name.log"
  local rc=0 started cpu
  started=$(date +%s)
  cpu=$(children_cpu)
  "$@" 2>&1 | tee "$log" || rc=$?
  timings+=("$(printf '%-22s %8s wall %8s CPU' "$name" "$(minutes $(($(date +%s) - started)))" \
    "$(minutes $(($(children_cpu) - cpu)))")")
  case $rc in
    0) echo "=== $name: ok" ;;
    77) echo "=== $name: SKIPPED (what it needs is missing here)" ;;
    *) echo "=== $name: FAILED"; failures+=("$name") ;;
  esac
  local line
  while read -r line; do
    # "100% tests passed, 0 tests failed out of 223"
    local total fails
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  done < <(grep -E 'tests passed, [0-9]+ tests? failed out of' "$log" || true)
  local n count
  # pytest: "==== 1 failed, 4 passed, 1 skipped in 2.89s ====" (errors count as failed)
  while read -r line; do
    for count in passed failed errors error; do
      n=$(sed -nE "s/.*[ =]([0-9]+) $count[, ].*/\1/p" <<<"$line")
      [ -n "$n" ] || continue
      if [ "$count" = passed ]; then passed=$((passed + n)); else failed=$((failed + n)); fi
    done
  done < <(grep -E '^=+ .*[0-9]+ (passed|failed|errors?)\b.* in [0-9.]+s.* =+$' "$log" || true)
  # node's test runner (TAP): "# pass 9" and "# fail 0"
  n=$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
  passed=$((passed + n))
  n=$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
  failed=$((failed + n))
}

native_tests() {
  build_native
  ctest --preset native -j "$(test_jobs)"
}

# The C and C++ files as scripts/format.sh leaves them (clang-format-19).
stage format bash "$KELBRA_ROOT/scripts/format.sh" --check
stage native native_tests
for script in scripts/time-travel.sh scripts/sanitizers.sh fuzz/run.sh tests/abi/run.sh scripts/packages.sh tests/service/web/run.sh tests/service/openapi/run.sh bench/run.sh; do
  if [ -f "$KELBRA_ROOT/$script" ]; then
    stage "$(basename "$(dirname "$script")")-$(basename "$script" .sh)" bash "$KELBRA_ROOT/$script"
  fi
done

echo "=== time per stage ($(nproc) cores)"
printf '%s\n' "${timings[@]}"
if [ ${#failures[@]} -ne 0 ]; then
  echo "failed stages: ${failures[*]}"
  failed=$((failed > 0 ? failed : ${#failures[@]}))
fi
echo "total: $passed passed, $failed failed"
[ ${#failures[@]} -eq 0 ]
