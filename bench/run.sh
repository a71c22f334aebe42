#!/usr/bin/env bash
# A short benchmark run and the instruction counts against their table. It
# reports; only a benchmark that cannot run fails it, since machines differ.
source "$(dirname "$0")/../scripts/lib.sh"
install_missing "${KELBRA_PACKAGES_NATIVE[@]}" libbenchmark-dev libboost-dev valgrind python3
build_native --target kelbra_bench kelbra_bench_one kelbra_fias_round_trip kelbra_desk_bench kelbra_fias_chain \
  kelbra_bench_mqtt_desk kelbra_bench_service
"$KELBRA_ROOT/build/native/bench/kelbra_bench" --benchmark_min_time=0.01
"$KELBRA_ROOT/build/native/bench/kelbra_fias_round_trip" 2000
"$KELBRA_ROOT/build/native/bench/kelbra_bench_service" --jobs 200
"$KELBRA_ROOT/build/native/bench/kelbra_bench_service" --jobs 200 --desk
# The desk's cost per verified key, its journal on this disk with fsync on.
"$KELBRA_ROOT/build/native/bench/kelbra_desk_bench" 500 "$KELBRA_ROOT/build"
# KR -> KA through the FIAS front end, the queue and the desk: on this disk, and
# in memory (/dev/shm), which leaves out what the journals' commits cost.
"$KELBRA_ROOT/build/native/bench/kelbra_fias_chain" 300 "$KELBRA_ROOT/build"
[ -d /dev/shm ] && "$KELBRA_ROOT/build/native/bench/kelbra_fias_chain" 300 /dev/shm
# 20 desks behind a Mosquitto broker, over the stub encoder (docs/performance.md, MQTT chain).
/usr/bin/python3 "$KELBRA_ROOT/bench/mqtt_chain.py" --desk "$KELBRA_ROOT/build/native/bench/kelbra_bench_mqtt_desk" --requests 2000
/usr/bin/python3 "$KELBRA_ROOT/bench/instructions.py" "$KELBRA_ROOT/build/native/bench/kelbra_bench_one" --jobs "$(nproc)"
