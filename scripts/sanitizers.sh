#!/usr/bin/env bash
# The test suite under clang's sanitizers; any report fails the run.
#  - asan preset: every test under AddressSanitizer + UndefinedBehaviorSanitizer
#    (leaks included, no recovery), except the tests that load the library
#    into a host program of their own (Python, Mono, an installed consumer), which
#    cannot take a sanitizer runtime; the native run covers those.
#  - tsan preset: the suites with threads (the core's, the robustness suite,
#    the FIAS transport's, the desk journal's, the key service's queues and
#    the encoders' owner lock, the MQTT client's network thread:
#    CTest label threads) under ThreadSanitizer; no test found is an error, so
#    a renamed suite cannot drop out unseen.
# clang 19: clang 14 cannot compile libstdc++ 12's <expected>, which the
# emulator uses.
source "$(dirname "$0")/lib.sh"
install_missing "${KELBRA_PACKAGES_NATIVE[@]}" clang-19 libclang-rt-19-dev llvm
cd "$KELBRA_ROOT"
jobs=$(test_jobs)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j "$jobs"

echo "== ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target kelbra_tests kelbra_robustness_tests kelbra_fias_tcp_tests kelbra_desk_tests \
  kelbra_service_tests kelbra_util_tests kelbra_mqtt_tests
ctest --preset tsan -j "$jobs" --no-tests=error
