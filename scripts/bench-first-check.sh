#!/usr/bin/env bash
# Builds and runs the first-check benchmark and prints its figures: a new process checks a store 20 ms
# away holding 200 objects whose metadata the cache already has, split into process start-up, settings,
# store client set-up and the check itself; then how often one such process reads the CA bundle.
# Usage: scripts/bench-first-check.sh [build dir, default build-bench] [bench_first_check args...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
dir=${1:-$root/build-bench}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCORVELLIAN_CRT_PREFIX="$crt_prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j2 --target bench_first_check >/dev/null
bench="$dir/tests/benchmarks/catalog/bench_first_check"
"$bench" "$@"
if command -v strace >/dev/null; then
  # Opens of the system CA bundle over a whole run (every child included); an http:// store needs none.
  log=$(mktemp)
  strace -f -qq -e trace=openat -o "$log" "$bench" --rounds 1 >/dev/null
  runs=3 # the cache-filling child and one of each kind
  opens=$(grep -c 'ca-certificates.crt\|/usr/lib/ssl/cert.pem' "$log" || true)
  echo "bench-first-check: CA bundle opened $opens times over $runs processes against an http:// store"
  rm -f "$log"
fi
