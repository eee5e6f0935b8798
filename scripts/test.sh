#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs the whole suite.
# Usage: scripts/test.sh [address|thread]   (a sanitizer build goes to build-<name>)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$root/scripts/bootstrap.sh"
sanitize=${1:-}
dir="$root/build-tests${sanitize:+-$sanitize}"
configure_and_build "$dir" -DCORVELLIAN_WERROR=ON -DCORVELLIAN_SANITIZE="$sanitize"
cd "$dir"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
args=()
if [ "$sanitize" = thread ]; then
  # Qt, GLib and umockdev are not instrumented: their own hand-overs are suppressed, and the
  # bench smoke tests (umockdev's threads) are left out.
  export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1 ${TSAN_OPTIONS:-}"
  args+=(-LE '^bench$')
  # GCC 12's libtsan breaks the parent's own locking after QProcess's vfork-style clone: see
  # tests/tsan_clone.c.
  cc -O2 -shared -fPIC "$root/tests/tsan_clone.c" -o "$dir/tsan_clone.so" -ldl
  export LD_PRELOAD="$dir/tsan_clone.so${LD_PRELOAD:+:$LD_PRELOAD}"
fi
ctest --output-on-failure --timeout 300 -j "$(nproc)" "${args[@]}"
