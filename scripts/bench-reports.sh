#!/usr/bin/env bash
# Builds and runs the `history --store` benchmark and prints its figures: 10,000 reports read back
# from a loopback store answering every request after 20 ms (goal: 3 s), with the requests sent.
# Usage: scripts/bench-reports.sh [build dir, default build-bench] [bench_reports args...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=${1:-$root/build-bench}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCORVELLIAN_CRT_PREFIX="$crt_prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j2 --target bench_reports >/dev/null
"$dir/tests/benchmarks/catalog/bench_reports" "$@"
