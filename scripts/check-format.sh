#!/usr/bin/env bash
# Fails when a tracked C++ file is not formatted as .clang-format says (the fix: clang-format -i).
# Usage: scripts/check-format.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format not found (apt-get install clang-format)"
  exit 2
fi
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  # The first differences of each file, so the log shows what is wrong without a local run.
  for f in "${bad[@]}"; do
    clang-format --dry-run -Werror "$f" 2>&1 | grep -m 3 -A 2 'error:' || true
  done
  printf 'check-format: %d of %d files differ from .clang-format:\n' "${#bad[@]}" "${#files[@]}"
  printf '  %s\n' "${bad[@]}"
  echo "check-format: run clang-format -i on them"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted ($(clang-format --version | head -1))"
