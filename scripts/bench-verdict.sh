#!/usr/bin/env bash
# Builds and runs the verdict benchmark and prints its figures: plug → "Update available!" in a
# running window, and `check --json` as a new process (start to exit, and less the process start-up),
# against an emulated device and a store 20 ms away holding 200 objects, metadata cache warm and cold,
# medians of 7.
# Usage: scripts/bench-verdict.sh [build dir, default build-bench] [bench_plug_verdict args...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=${1:-$root/build-bench}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCORVELLIAN_CRT_PREFIX="$crt_prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j2 --target bench_plug_verdict >/dev/null
umockdev-wrapper "$dir/tests/benchmarks/cli/bench_plug_verdict" "$@"
