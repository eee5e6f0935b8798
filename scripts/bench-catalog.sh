#!/usr/bin/env bash
# Builds and runs the store-client benchmark (listFirmware over 200 objects against a fixed-response
# server and s3rver, beside boto3; a 20 MB download beside curl) and prints its figures.
# Usage: scripts/bench-catalog.sh [build dir, default build-bench] [bench_catalog args...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=${1:-$root/build-bench}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCORVELLIAN_CRT_PREFIX="$crt_prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j2 --target bench_catalog >/dev/null
"$dir/tests/benchmarks/catalog/bench_catalog" "$@"
