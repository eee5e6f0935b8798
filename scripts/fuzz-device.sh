#!/usr/bin/env bash
# Fuzzes the device link's parsers (info packet, USB ids) with libFuzzer, outside the CMake build:
# the parser sources are plain C++ and are compiled here with clang++ directly.
# Usage: scripts/fuzz-device.sh [runs per target, default 3000000] [target...]
#   targets: info_packet usb_id (default: both).
#   FUZZ_SECONDS=N bounds each target by time instead (the run count then defaults to unlimited).
#   Findings land in build-fuzz-device/<target>/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${FUZZ_SECONDS:-0} # 0: no time bound
if [ "$seconds" -gt 0 ]; then runs=${1:--1}; else runs=${1:-3000000}; fi
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(info_packet usb_id)

cxx=${CXX_FUZZ:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "fuzz-device: clang++ not found (apt-get install clang)"
  exit 2
fi

out="$root/build-fuzz-device"
mkdir -p "$out"
src="$root/src/device"
declare -A sources=([info_packet]="$src/InfoPacket.cpp" [usb_id]="$src/UsbIds.cpp")
declare -A maxlen=([info_packet]=4200 [usb_id]=64)

for t in "${targets[@]}"; do
  [ -n "${sources[$t]:-}" ] || { echo "fuzz-device: unknown target $t"; exit 2; }
  bin="$out/fuzz_$t"
  "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$src" "$root/tests/fuzz/device/fuzz_$t.cpp" ${sources[$t]} -o "$bin"
  # Work on a copy of the seed corpus so the tree stays clean.
  mkdir -p "$out/$t/corpus" "$out/$t/artifacts"
  cp -n "$root/tests/fuzz/device/corpus/$t/"* "$out/$t/corpus/" 2>/dev/null || true
  echo "fuzz-device: $t, $runs runs, time bound $seconds s (0: none)"
  "$bin" -runs="$runs" -max_total_time="$seconds" -max_len="${maxlen[$t]}" -print_final_stats=1 \
    -artifact_prefix="$out/$t/artifacts/" "$out/$t/corpus" 2>"$out/$t/log.txt" || {
      tail -40 "$out/$t/log.txt"; echo "fuzz-device: $t FAILED"; exit 1; }
  # The last status line carries the coverage (cov) and corpus size the run ended with.
  { grep -E "^#[0-9]+[[:space:]].*cov: " "$out/$t/log.txt" | tail -1 || true
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$out/$t/log.txt"; } | sed "s/^/fuzz-device: $t: /"
done
