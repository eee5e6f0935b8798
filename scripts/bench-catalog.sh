#!/usr/bin/env bash
# Builds and runs the store-client benchmark and prints its figures: checks against a loopback store
# delaying every answer by 0, 20 and 80 ms (20, 200, 2,000 objects; cold and warm; requests and added
# threads per check)
# beside boto3, listFirmware over 200 objects against s3rver beside boto3, a 20 MB download beside curl.
# Usage: scripts/bench-catalog.sh [build dir, default build-bench] [bench_catalog args...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=${1:-$root/build-bench}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCORVELLIAN_CRT_PREFIX="$crt_prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j2 --target bench_catalog >/dev/null
"$dir/tests/benchmarks/catalog/bench_catalog" "$@"
