#!/usr/bin/env bash
# Fuzzes the catalog's parsers and rules with libFuzzer, outside the CMake build: the sources are
# compiled here with clang++ directly against the system Qt Core.
# Usage: scripts/fuzz-catalog.sh [runs per target, default 3000000] [target...]
#   targets: compare_versions listing_order listing_xml key_path metadata_cache (default: all).
#   FUZZ_SECONDS=N bounds each target by time instead (the run count then defaults to unlimited).
#   Findings land in build-fuzz-catalog/<target>/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${FUZZ_SECONDS:-0} # 0: no time bound
if [ "$seconds" -gt 0 ]; then runs=${1:--1}; else runs=${1:-3000000}; fi
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(compare_versions listing_order listing_xml key_path metadata_cache)

cxx=${CXX_FUZZ:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "fuzz-catalog: clang++ not found (apt-get install clang libclang-rt-14-dev)"
  exit 2
fi
qt_flags=$(pkg-config --cflags --libs Qt6Core)

out="$root/build-fuzz-catalog"
mkdir -p "$out"
src="$root/src/catalog"
declare -A sources=(
  [compare_versions]="$src/Versions.cpp $src/aws_object.cpp"
  [listing_order]="$src/Versions.cpp $src/aws_object.cpp"
  [listing_xml]="$src/ListingXml.cpp"
  [key_path]="$src/DownloadFile.cpp"
  [metadata_cache]="$src/MetadataCache.cpp $root/src/common/Diag.cpp $root/src/common/DiagFile.cpp")
declare -A maxlen=([compare_versions]=256 [listing_order]=512 [listing_xml]=4096 [key_path]=512 [metadata_cache]=4096)

for t in "${targets[@]}"; do
  [ -n "${sources[$t]:-}" ] || { echo "fuzz-catalog: unknown target $t"; exit 2; }
  bin="$out/fuzz_$t"
  # shellcheck disable=SC2086 # word splitting of the source and Qt flag lists is intended
  "$cxx" -std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DQT_NO_KEYWORDS -I"$src" -I"$root/src/device" -I"$root/src/common" \
    "$root/tests/fuzz/catalog/fuzz_$t.cpp" ${sources[$t]} $qt_flags -o "$bin"
  # Work on a copy of the seed corpus so the tree stays clean.
  mkdir -p "$out/$t/corpus" "$out/$t/artifacts"
  cp -n "$root/tests/fuzz/catalog/corpus/$t/"* "$out/$t/corpus/" 2>/dev/null || true
  echo "fuzz-catalog: $t, $runs runs, time bound $seconds s (0: none)"
  "$bin" -runs="$runs" -max_total_time="$seconds" -max_len="${maxlen[$t]}" -print_final_stats=1 \
    -artifact_prefix="$out/$t/artifacts/" "$out/$t/corpus" 2>"$out/$t/log.txt" || {
      tail -40 "$out/$t/log.txt"; echo "fuzz-catalog: $t FAILED"; exit 1; }
  # The last status line carries the coverage (cov) and corpus size the run ended with.
  { grep -E "^#[0-9]+[[:space:]].*cov: " "$out/$t/log.txt" | tail -1 || true
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$out/$t/log.txt"; } | sed "s/^/fuzz-catalog: $t: /"
done
